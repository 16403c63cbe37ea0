/*
 * Runs one decision request in one child process and turns its exit status and single answer line
 * into a response or an Error. evaluate() sets the order: validate, spawn, write, read the line,
 * close the child's input, wait for the exit, interpret. The answer is judged last because
 * interpret() accepts a result only together with a successful exit.
 */
#include "decision_client/client.h"

#include <memory>
#include <optional>
#include <string>

#include "rt/child.h"
#include "rt/fd.h"
#include "rt/line_reader.h"
#include "rt/select.h"
#include "support/error.h"

namespace tovra::decision_client {

namespace {

rt::Child start_harness(const std::filesystem::path& harness) {
  rt::ChildOptions options;
  options.program = harness.string();
  options.args = {harness.string(), "evaluate"};
  options.stdin_mode = rt::Stdio::piped;
  options.stdout_mode = rt::Stdio::piped;
  options.stderr_mode = rt::Stdio::null;
  options.keep_ignored_signals = true;
  try {
    return rt::Child::spawn(options);
  } catch (const Error& e) {
    throw e.context("Could not start tovra-decision-harness.");
  }
}

decision::DecisionResponse interpret(const std::string& line, const rt::ExitStatus& status,
                                     const decision::DecisionRequest& request) {
  const json::Value event = with_context("Invalid decision harness event.", [&] { return json::parse(line); });
  // Yields null for a value that is not an object as well as for an absent key, so an answer such
  // as `[]` ends as an unexpected event.
  const auto member = [&](const char* key) -> const json::Value* {
    if (!event.is_object()) return nullptr;
    auto it = event.find(key);
    return it == event.end() ? nullptr : &*it;
  };
  const json::Value* type = member("type");
  const std::string kind = type && type->is_string() ? type->get<std::string>() : std::string();
  if (kind == "error") {
    const json::Value* message = member("message");
    throw Error(message && message->is_string() ? message->get<std::string>() : "The decision harness failed.");
  }
  if (kind == "cancelled") throw Error("The decision request was cancelled.");
  // The exit status matters only for a result: an error or a cancellation is reported whatever the
  // status, while a result from a child that failed falls through to the unexpected event.
  if (kind == "result" && status.success()) {
    const json::Value* result = member("result");
    decision::DecisionResponse response = decision::DecisionResponse::from_json(result ? *result : json::Value());
    // A response that reads well must still fit the questions asked, which is why the request is
    // kept until here.
    response.validate_for(request);
    return response;
  }
  throw Error("The decision harness returned an unexpected event.");
}

// Waits for the child's exit while reading and dropping whatever it still
// writes after its answer, so a full pipe can never keep it from ending.
rt::ExitStatus wait_draining(rt::Task<rt::ExitStatus>& waiter, harness_client::BufReader& output) {
  bool open = true;
  while (open && !waiter.finished()) {
    const rt::ReadySource sources[] = {rt::on_fd(waiter.ready_fd()), output.ready_source()};
    // Source 0 is the waiter and source 1 the output. The loop stops when the last index reported
    // is the waiter's; otherwise the output is read first.
    if (rt::select(sources).back() == 0) break;
    try {
      const std::string_view bytes = output.fill_buf();
      open = !bytes.empty();
      output.consume(bytes.size());
    } catch (const Error&) {
      // A read error only ends the draining; the exit status is still awaited below.
      open = false;
    }
  }
  return waiter.join().get();
}

}  // namespace

decision::DecisionResponse evaluate(const std::filesystem::path& harness, decision::HarnessInput input) {
  input.validate();
  const decision::DecisionRequest request = input.request;

  rt::Child child = start_harness(harness);
  // Both pipe ends are taken out before the child itself is moved into the waiter.
  rt::UniqueFd to_child = std::move(child.stdin_pipe());
  harness_client::BufReader from_child(std::make_unique<harness_client::FdSource>(std::move(child.stdout_pipe())));
  // Dropping the waiter (an early failure, or cancellation) hands the child
  // to the background reaper; the pipes close with this frame.
  rt::Task<rt::ExitStatus> waiter = rt::exit_waiter(std::move(child));

  rt::write_all(to_child.get(), input.to_json() + "\n");
  const std::optional<std::string> line = harness_client::read_line(from_child, kAnswerLineLimit);
  // Closed before the wait: a child that reads until the end of its input would otherwise not
  // exit, and the wait would not end.
  to_child.reset();
  const rt::ExitStatus status = wait_draining(waiter, from_child);
  if (!line) throw Error("The decision harness disconnected before answering.");
  return interpret(*line, status, request);
}

}  // namespace tovra::decision_client
