/*
 * Turns a parsed chat command into one harness run and shows its progress on the terminal.
 * cli_chat settles the connection, model, prompt and project folder in that order, and the first
 * failure throws before run_chat is called. run_chat then hands its events to print_chat_event
 * through the callback. Answer text goes to standard output and tool notices to standard error, so
 * a redirected answer stays free of notices.
 */
#include "main/chat_command.h"

#include <filesystem>
#include <system_error>

#include "config/registry.h"
#include "harness_client/chat.h"
#include "main/process.h"
#include "main/provider_commands.h"
#include "rt/terminal.h"
#include "support/error.h"
#include "support/text.h"

namespace tovra::main {

namespace {

// The member `key` when it is a string, else `fallback`.
std::string text_member(const json::Value& event, const char* key, const char* fallback) {
  // A member of another type counts as absent, so an odd event yields the fallback instead of a
  // type error from get.
  auto it = event.find(key);
  return it != event.end() && it->is_string() ? it->get<std::string>() : fallback;
}

}  // namespace

std::string read_prompt(const std::optional<std::string>& prompt) {
  if (prompt) return *prompt;
  return with_context("Could not read the prompt.", [] { return read_stdin(); });
}

std::optional<std::string> open_project_folder(const std::optional<std::string>& project) {
  if (!project) return std::nullopt;
  std::error_code ec;
  const std::filesystem::path path = std::filesystem::canonical(*project, ec);
  if (ec) throw os_error("Could not open the project folder.", ec.value());
  return text::utf8_lossy(path.native());
}

void print_chat_event(const json::Value& event) {
  const std::string type = text_member(event, "type", "");
  if (type == "delta") {
    auto text = event.find("text");
    // Output writes are unbuffered: each delta is out when this returns. One
    // that cannot be written ends the run: nobody would see the rest.
    if (text != event.end() && text->is_string()) print_text(rt::for_stream(1, text->get<std::string>()));
  } else if (type == "tool_start") {
    const std::string line = "[" + text_member(event, "name", "tool") + "] " + text_member(event, "summary", "");
    write_stderr(rt::for_stream(2, line) + "\n");
  }
}

void cli_chat(const Chat& args) {
  const config::Connection connection = config::find(args.connection);
  // A given model wins even when it is empty: it is then refused below, not replaced by the
  // connection's model_id.
  const std::string model = args.model ? *args.model : connection.model_id;
  if (model.empty()) throw Error("Pass --model with a model ID from `tovra models`.");
  // Read after the model check, so a missing model is reported without first waiting for standard
  // input to end.
  std::string prompt = read_prompt(args.prompt);
  if (text::is_blank(prompt)) throw Error("Enter a prompt.");
  std::optional<std::string> project = open_project_folder(args.project);

  provider::ChatRequest request;
  request.connection_id = connection.id.to_string();
  request.model = model;
  request.messages.push_back(provider::Message{"user", std::move(prompt), {}});
  request.effort = args.effort;
  request.speed = args.speed;
  request.project_path = std::move(project);
  request.max_turns = args.max_turns;

  harness_client::run_chat(request, [](json::Value event) { print_chat_event(event); });
  print_text("\n");
}

}  // namespace tovra::main
