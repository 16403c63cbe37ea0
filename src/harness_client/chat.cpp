/*
 * Runs a chat in a child process and turns its output into callbacks and then a plain return or an
 * exception. run_chat resolves the connection and key, starts the harness found beside the running
 * executable, writes the run to its stdin as one JSON line and reads back one JSON event per line.
 * Progress events go to on_event as they come; a terminal event ends the reading, and the exit
 * status is then weighed together with it.
 */
#include "harness_client/chat.h"

#include <filesystem>
#include <optional>

#include "config/registry.h"
#include "harness/input.h"
#include "provider/credential.h"
#include "rt/child.h"
#include "rt/fd.h"
#include "rt/line_reader.h"
#include "support/error.h"
#include "support/paths.h"

namespace tovra::harness_client {

namespace {

constexpr const char* kHarnessFile = "tovra-harness";

bool is_progress(const std::string& type) {
  return type == "delta" || type == "usage" || type == "activity" || type == "tool_start" || type == "tool_end";
}

rt::Child start_harness() {
  const std::filesystem::path dir = paths::own_executable_dir();
  if (dir.empty()) throw Error("Missing executable directory");
  const std::string program = (dir / kHarnessFile).string();
  rt::ChildOptions options;
  options.program = program;
  options.args = {program, "chat"};
  options.stdin_mode = rt::Stdio::piped;
  options.stdout_mode = rt::Stdio::piped;
  // Whatever the child prints to stderr is discarded, so failures reach the caller only through
  // events and the exit status.
  options.stderr_mode = rt::Stdio::null;
  options.keep_ignored_signals = true;
  try {
    return rt::Child::spawn(options);
  } catch (const Error& e) {
    throw e.context("Could not start tovra-harness. Build both binaries with make build.");
  }
}

}  // namespace

void run_chat(const provider::ChatRequest& request, const ChatEventCallback& on_event) {
  config::Connection connection = config::find(request.connection_id);
  if (config::is_decision_kind(connection.provider)) throw Error("Choose an LLM provider for chat.");
  std::optional<std::string> key;
  // A kTovra connection runs without a key. For other kinds the lookup comes before the child
  // starts, so a failed lookup leaves no process behind.
  if (connection.provider != config::ProviderKind::kTovra) key = provider::credential(connection, std::nullopt);

  rt::Child child = start_harness();
  // Both pipes must be taken out before child is moved into exit_waiter below.
  rt::UniqueFd input = std::move(child.stdin_pipe());
  std::optional<BufReader> output(std::in_place, std::make_unique<FdSource>(std::move(child.stdout_pipe())));
  // Dropping the waiter (a failure at once, or cancellation) hands the child
  // to the background reaper; the pipes close with this frame.
  rt::Task<rt::ExitStatus> waiter = rt::exit_waiter(std::move(child));

  const harness::Input run_input{request, std::move(connection), std::move(key)};
  rt::write_all(input.get(), run_input.to_json() + "\n");

  std::optional<std::optional<Error>> outcome;  // set by a terminal event
  while (!outcome) {
    std::optional<std::string> line = read_line(*output, kEventLineLimit);
    // Output ended without a terminal event. outcome stays empty, and the error is chosen once the
    // exit status is known.
    if (!line) break;
    json::Value event = with_context("Invalid harness event.", [&] { return json::parse(*line); });
    auto type = event.is_object() ? event.find("type") : event.end();
    if (!event.is_object() || type == event.end() || !type->is_string()) throw Error("Unexpected harness event.");
    const std::string kind = type->get<std::string>();
    if (is_progress(kind)) {
      on_event(std::move(event));
    } else if (kind == "result") {
      // Sets the outer optional and leaves the inner one empty, which means success. Assigning
      // std::nullopt instead would clear the outer one, and the loop would go on reading.
      outcome.emplace(std::nullopt);
    } else if (kind == "error") {
      auto message = event.find("message");
      outcome.emplace(Error(message != event.end() && message->is_string() ? message->get<std::string>()
                                                                           : "The harness failed."));
    } else if (kind == "cancelled") {
      outcome.emplace(Error("The run was cancelled."));
    } else {
      throw Error("Unexpected harness event.");
    }
  }

  // The output goes before the wait: a child still writing after its
  // terminal line would otherwise block on a full pipe and never exit.
  input.reset();
  output.reset();
  const rt::ExitStatus status = waiter.join().get();
  if (!status.success()) {
    // An error the harness reported takes precedence over the bare exit status. After a "result"
    // the inner optional is empty, so a failing exit still throws the general error below.
    if (outcome && *outcome) throw **outcome;
    throw Error("tovra-harness exited unexpectedly.");
  }
  if (!outcome) throw Error("The harness disconnected before completing the response.");
  if (*outcome) throw **outcome;
}

}  // namespace tovra::harness_client
