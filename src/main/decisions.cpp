#include "main/decisions.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>

#include "config/credentials.h"
#include "config/registry.h"
#include "decision/harness_input.h"
#include "decision/local/catalog.h"
#include "decision/local/model_store.h"
#include "decision/request.h"
#include "decision_client/client.h"
#include "main/agent_methods.h"
#include "main/provider_commands.h"
#include "rt/fd.h"
#include "rt/output.h"
#include "support/json_write.h"
#include "support/paths.h"
#include "support/text.h"

namespace tovra::main {

namespace {

constexpr const char* kDecisionHarness = "tovra-decision-harness";

decision::HarnessInput input_for_connection(const std::string& selector, const json::Value& params) {
  const config::Connection connection = config::find(selector);
  auto it = params.find("request");
  decision::DecisionRequest request = decision::DecisionRequest::from_json(it == params.end() ? json::Value() : *it);

  decision::HarnessInput input;
  switch (connection.provider) {
    case config::ProviderKind::kMevaro:
      (void)decision::local::manifest(request.model);
      input.backend.kind = decision::HarnessBackend::Mevaro{};
      input.model_store = decision::local::ModelStore::configured().configuration();
      break;
    case config::ProviderKind::kQuov:
      if (request.model != "quov-latest") throw Error("Quov currently supports the quov-latest model.");
      // The child always posts to the service's own endpoint.
      input.backend.kind = decision::HarnessBackend::Quov{};
      input.api_key = config::key(connection.id);
      break;
    case config::ProviderKind::kOpenaiDecisions:
      if (request.model != "gpt-6-luna") throw Error("OpenAI Decisions currently supports gpt-6-luna.");
      input.backend.kind = decision::HarnessBackend::Openai{connection.base_url() + "/decisions"};
      input.api_key = config::key(connection.id);
      break;
    default:
      throw Error("Choose a decision-model connection.");
  }
  input.request = std::move(request);
  return input;
}

// The request file at `path`, read no further than the request's size
// limit: a file over it, or one that is not a regular file (a pipe or a
// device may never end), is refused as an oversized request before anything
// is parsed. Any other failure is the system's message alone.
std::string read_request_file(const std::string& path) {
  constexpr std::size_t kLimit = decision::DecisionRequest::kMaxBytes;
  const char* const kTooLarge = "Decision request exceeds its size limit.";
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  rt::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) throw Error(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw Error(os_error_text(errno));
  // A folder goes on to fail its read with the system's message.
  if (S_ISREG(st.st_mode) ? static_cast<std::uintmax_t>(st.st_size) > kLimit : !S_ISDIR(st.st_mode))
    throw Error(kTooLarge);
  std::string text;
  char buf[65536];
  while (text.size() <= kLimit) {
    const std::size_t want = std::min(sizeof buf, kLimit + 1 - text.size());
    const std::size_t n = rt::read_some(fd.get(), std::span<char>(buf, want));
    if (n == 0) break;
    text.append(buf, n);
  }
  // A file that grew while it was read.
  if (text.size() > kLimit) throw Error(kTooLarge);
  text::require_utf8(text);
  return text;
}

}  // namespace

json::Value evaluate_decision(const json::Value& params) {
  const std::filesystem::path dir = paths::own_executable_dir();
  if (dir.empty()) throw Error("Missing executable directory");
  const std::filesystem::path harness = dir / kDecisionHarness;

  decision::HarnessInput input;
  auto selector = params.is_object() ? params.find("connectionId") : params.end();
  if (params.is_object() && selector != params.end() && selector->is_string())
    input = input_for_connection(selector->get<std::string>(), params);
  else
    input = decision::HarnessInput::from_json(params);
  return decision_client::evaluate(harness, std::move(input)).to_value();
}

void cli_decide(const Decide& command) {
  const std::string text = command.request == "-" ? read_stdin() : read_request_file(command.request);
  const decision::DecisionRequest request = decision::DecisionRequest::from_json_text(text);

  json::Value params = json::Value::object();
  params["connectionId"] = config::find(command.connection).id.to_string();
  params["request"] = request.to_value();
  const Request agent_request{"cli-decision", "decisions.evaluate", std::move(params)};
  const json::Value result = std::get<json::Value>(handle_agent_request(agent_request, [](json::Value) {}));

  print_json(result);
}

}  // namespace tovra::main
