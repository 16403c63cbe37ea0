/*
 * Runs the decision harness in one of two modes: a resident session that ends the process itself,
 * or a single evaluation. For an evaluation, run() accepts the input, starts the work as a task
 * and races it against cancellation and a time limit, then writes one terminal event. The reader
 * and signal watches made by accept_input() stay alive through the race, which waits on them.
 */
#include "entrypoints/decision.h"

#include <signal.h>

#include <chrono>

#include "decision/harness/evaluation.h"
#include "decision/harness/resident.h"
#include "decision/harness_input.h"
#include "entrypoints/harness_race.h"
#include "rt/harness_events.h"
#include "rt/line_reader.h"
#include "rt/process.h"
#include "rt/signal.h"
#include "rt/task.h"

namespace tovra::entrypoints::decision {

namespace {

// Counted from the start of the race, so time spent waiting for the input line is not included.
constexpr auto kEvaluationLimit = std::chrono::seconds(120);

json::Value error_event(const std::string& message) {
  json::Value event = json::Value::object();
  event["type"] = "error";
  event["message"] = message;
  return event;
}

[[noreturn]] void run_resident_session() {
  try {
    tovra::decision::harness::run_resident();
  } catch (const std::exception&) {
    json::Value event = json::Value::object();
    event["version"] = 1;
    event["type"] = "error";
    // The failure belongs to the session and not to one request, so the id is null.
    event["id"] = nullptr;
    event["message"] = failure_of(std::current_exception()).message();
    write_terminal(event);
    rt::end_process(1);
  }
  // The model's worker and an unfinished admission may still run: the
  // process ends without waiting for them.
  rt::end_process(0);
}

// Everything that comes before the race; any failure is the caller's to
// report.
struct Accepted {
  // Kept after the line is read because the race watches this same reader for further bytes or the
  // end of input.
  std::unique_ptr<harness_client::BufReader> reader;
  tovra::decision::HarnessInput input;
  // Held by pointer so that run() can declare an empty Accepted outside its try block and fill it
  // inside.
  std::unique_ptr<rt::SignalWatch> term, intr;
};

Accepted accept_input() {
  Accepted a;
  a.reader = std::make_unique<harness_client::BufReader>(std::make_unique<harness_client::PrivateStdin>());
  auto line = harness_client::read_line(*a.reader, kInputLineLimit);
  if (!line) throw Error("Missing decision request.");
  a.input = with_context("Invalid decision request.",
                         [&] { return tovra::decision::HarnessInput::from_json_text(*line); });
  a.input.validate();
  // Watched only once the input is valid: a signal that comes earlier is not turned into a
  // cancelled event.
  a.term = std::make_unique<rt::SignalWatch>(SIGTERM);
  a.intr = std::make_unique<rt::SignalWatch>(SIGINT);
  return a;
}

}  // namespace

cmdline::Command Cli::command() {
  auto root = cmdline::program("Tovra decision harness. Private NDJSON input/output; no listener.");
  root.subcommand_required = true;
  root.subcommands = {
      cmdline::command("evaluate", "Evaluate typed questions. Keep stdin open; closing it cancels the request"),
      cmdline::command("resident", "Keep one local ONNX engine resident. Versioned, serial private requests only")};
  return root;
}

bool Cli::parse(int argc, char** argv) {
  auto grammar = command();
  auto m = cmdline::parse(grammar, argc, argv);
  if (m.subcommand == "evaluate") return false;
  if (m.subcommand == "resident") return true;
  auto bin = cmdline::program_name(argc, argv);
  if (m.subcommand.empty()) cmdline::fail(grammar, bin, "a subcommand is required but one was not provided");
  cmdline::fail(grammar, bin, "the subcommand '" + m.subcommand + "' wasn't recognized");
}

void run(int argc, char** argv) {
  // The resident session does not return, so everything below belongs to `evaluate`.
  if (Cli::parse(argc, argv)) run_resident_session();

  Accepted accepted;
  try {
    accepted = accept_input();
  } catch (const std::exception&) {
    // tovra::Error and any library failure alike end with one error line.
    write_terminal(error_event(failure_of(std::current_exception()).message()));
    // Refused input ends with status 1. A failure of the evaluation itself is reported as an error
    // event further down, and run() then returns normally.
    rt::end_process(1);
  }
  // Must be read before the input is moved into the task below.
  bool local = std::holds_alternative<tovra::decision::HarnessBackend::Mevaro>(accepted.input.backend.kind);

  auto work = rt::spawn("decision-run", [input = std::move(accepted.input)]() mutable {
    return tovra::decision::harness::run_evaluation(std::move(input));
  });
  auto winner = race(work.ready_fd(), *accepted.reader, *accepted.term, *accepted.intr,
                     rt::Clock::now() + kEvaluationLimit);
  json::Value event;
  if (winner == RaceWinner::Work) {
    auto outcome = work.join();
    if (outcome.returned()) {
      event = json::Value::object();
      event["type"] = "result";
      event["result"] = outcome.value->to_value();
    } else {
      // A task that neither returned nor failed was cancelled, and has no exception to take a
      // message from.
      event = error_event(outcome.failed() ? failure_of(outcome.error).message() : "The decision request was cancelled.");
    }
  } else {
    event = winner == RaceWinner::Limit ? error_event("The decision request exceeded its 120-second limit.")
                                        : json::Value::object({{"type", "cancelled"}});
    // A local model may be inside a native call that cannot stop at once: its
    // process ends right after the line instead of waiting for it.
    if (local) {
      // Only asks the task to stop, without joining it. The event has to be written before
      // end_process(), which does not come back to the write at the end.
      work.abort("cancelled");
      write_terminal(event);
      rt::end_process(0);
    }
    // Other backends are joined first, so their work has ended when the line appears.
    work.abort_and_join("cancelled");
  }
  write_terminal(event);
}

}  // namespace tovra::entrypoints::decision
