// Tiny GGUF models for tests, written by the make_gguf fixture tool into a
// test's temporary folder. Include only from tests that link
// tovra_fixture_tools.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/run_command.h"

namespace tovra::test {

inline std::string llama_models_dir() { return TOVRA_LLAMA_MODELS_DIR; }
inline std::string vocab_file(const std::string& name) { return llama_models_dir() + "/ggml-vocab-" + name + ".gguf"; }
inline std::string template_file(const std::string& name) { return llama_models_dir() + "/templates/" + name + ".jinja"; }

// Runs make_gguf with `flags` writing `dir`/`name`; returns the path, or ""
// after recording a test failure.
inline std::string make_gguf(const std::filesystem::path& dir, const std::string& name,
                             const std::vector<std::string>& flags) {
  const std::string out = (dir / name).string();
  std::vector<std::string> argv = {TOVRA_MAKE_GGUF, "--out", out};
  argv.insert(argv.end(), flags.begin(), flags.end());
  auto made = run_command(argv);
  EXPECT_EQ(made.exit_code, 0) << command_text(argv) << "\n" << made.output;
  return made.exit_code == 0 ? out : "";
}

// Flags of a small scripted chat model: the qwen2 vocabulary with the Qwen2.5
// chat template, answering `say` (one token per piece) after the
// generation prompt, then ending its turn.
inline std::vector<std::string> qwen_chat_flags(const std::vector<std::string>& say,
                                                const std::string& arch = "qwen2") {
  std::vector<std::string> f = {"--arch", arch, "--vocab", vocab_file("qwen2"), "--chat-template",
                                template_file("Qwen-Qwen2.5-7B-Instruct"), "--layers", "1", "--embd", "32",
                                "--heads", "2", "--f16", "--default", "<|im_end|>"};
  for (const auto& s : say) {
    f.push_back("--say");
    f.push_back(s);
  }
  return f;
}

// Adds to the flags of a scripted qwen2 chat model an answer for where a
// grammar refuses the scripted one: "{" ranks second after every token and
// goes on as {"a":1}.
inline void add_json_runner_up(std::vector<std::string>& flags) {
  flags.insert(flags.end(), {"--after", "{", "--say", "\"a\"", "--say", ":", "--say", "1", "--say", "}",
                             "--runner-up", "{"});
}

}  // namespace tovra::test
