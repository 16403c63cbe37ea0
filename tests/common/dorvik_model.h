// A tiny installed Dorvik model for tests: a GGUF from make_gguf with the
// pinned 151,925-token vocabulary and decision-slot logits fixed in its
// weights, beside the serving contract and the other files of the catalog
// entry, plus a manifest (and catalog text) that pins them. Include only from
// tests that link tovra_decision and tovra_fixture_tools.
//
// The vocabulary is llama.cpp's Qwen2 one (the byte-level BPE that Qwen3
// shares) cut to 151,925 tokens, with ids 151646-151668 renamed to Qwen3's
// added tokens (so "<think>" is one token, as in the real model) and
// 151669-151924 to "<|decision_000|>" ... "<|decision_255|>".
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/gguf_models.h"
#include "common/read_file.h"
#include "decision/local/catalog.h"
#include "decision/local/dorvik/contract.h"
#include "decision/local/dorvik/prompt.h"
#include "support/json.h"
#include "support/sha256.h"

namespace tovra::test {

// The logit the fixture model gives decision slot s, after any prompt.
inline float dorvik_slot_logit(std::size_t s) { return static_cast<float>((s * 37) % 23) / 4.0f - 2.0f; }

// The serving contract the program pins.
inline json::Value dorvik_contract() {
  json::Value c = json::Value::object();
  c["schema_version"] = "dorvik-decision-prompt-v3-stable-slots";
  c["decision_token_assignment"] = "presented_slot";
  c["max_runtime_choices"] = 255;
  c["null_token_index"] = 255;
  c["decision_prompt_enable_thinking"] = false;
  c["decision_tokens"] = json::Value::array();
  c["decision_token_ids"] = json::Value::array();
  for (std::size_t i = 0; i < 256; ++i) {
    c["decision_tokens"].push_back(decision::local::dorvik::decision_tokens(i, i + 1));
    c["decision_token_ids"].push_back(151669 + i);
  }
  return c;
}

// make_gguf flags of the fixture model. `renames` is written into `dir` as
// the --added-tokens file: Qwen3's added tokens, then the decision tokens,
// then `extra` lines ("ID TYPE TEXT") that override them.
inline std::vector<std::string> dorvik_gguf_flags(const std::filesystem::path& dir,
                                                  const std::vector<std::string>& extra = {},
                                                  const std::string& vocab_size = "151925") {
  const json::Value tokenizer = json::parse(read_file(TOVRA_QWEN3_TOKENIZER));
  std::ostringstream lines;
  for (const auto& t : tokenizer.at("added_tokens")) {
    const auto id = t.at("id").get<std::int64_t>();
    if (id >= 151646) lines << id << (t.at("special").get<bool>() ? " control " : " user ") << t.at("content").get<std::string>() << "\n";
  }
  for (std::size_t s = 0; s < 256; ++s) lines << 151669 + s << " user " << decision::local::dorvik::decision_tokens(s, s + 1) << "\n";
  for (const auto& e : extra) lines << e << "\n";
  const auto renames = dir / ("renames-" + std::to_string(std::hash<std::string>{}(lines.str())) + ".txt");
  std::ofstream(renames, std::ios::binary) << lines.str();

  std::string logits = "151669:";
  for (std::size_t s = 0; s < 256; ++s) {
    std::ostringstream v;
    v << dorvik_slot_logit(s);
    logits += (s ? "," : "") + v.str();
  }
  return {"--arch", "qwen3", "--vocab", vocab_file("qwen2"), "--vocab-size", vocab_size, "--layers", "1", "--embd",
          "8", "--heads", "2", "--ctx", "2048", "--no-chat-template", "--added-tokens", renames.string(),
          "--slot-logits", logits};
}

// Installs a Dorvik model into `dir` under the catalog entry's file names:
// the GGUF at `gguf` (copied), a tokenizer, the contract, a chat template, a
// licence and a notice. Returns the entry that pins exactly these files.
inline decision::local::Manifest install_dorvik(const std::filesystem::path& dir, const std::filesystem::path& gguf) {
  std::filesystem::create_directories(dir);
  decision::local::Manifest m;
  m.id = "dorvik-v3.1-0.6b-f16";
  m.name = "Dorvik 3.1 0.6B F16 (Experimental)";
  m.revision = "977dd19615ca452899988d03c1c4f7e29bdda3e5";
  m.engine = decision::local::Engine::Dorvik;
  m.entry_file = "dorvik-v3.1-0.6b-F16.gguf";
  auto add = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    m.files.push_back({name, "", bytes.size(), sha256_hex(bytes)});
    m.size += bytes.size();
  };
  add(*m.entry_file, read_file(gguf));
  add("dorvik-v3.1-0.6b.tokenizer.json", R"({"version":"1.0","note":"the GGUF carries the vocabulary"})");
  add(std::string(decision::local::dorvik::kServingContract), dorvik_contract().dump(2) + "\n");
  add("dorvik-v3.1-0.6b.chat_template.jinja", "{{ messages }}\n");
  add("dorvik-v3.1-0.6b.LICENSE", "test licence\n");
  add("dorvik-v3.1-0.6b.NOTICE", "test notice\n");
  return m;
}

// A catalog text whose only Dorvik entry is `m` (files without download
// locations), for the test build's catalog override.
inline std::string dorvik_catalog_text(const decision::local::Manifest& m) {
  json::Value files = json::Value::array();
  for (const auto& f : m.files) files.push_back({{"file", f.file}, {"url", ""}, {"size", f.size}, {"sha256", f.sha256}});
  json::Value entry = {{"id", m.id},       {"name", m.name},   {"engine", "dorvik"}, {"entry_file", *m.entry_file},
                       {"size", m.size},   {"revision", m.revision}, {"files", files}};
  return json::Value{{"models", json::Value::array({entry})}}.dump(2) + "\n";
}

}  // namespace tovra::test
