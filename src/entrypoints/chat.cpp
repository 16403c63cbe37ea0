#include "entrypoints/chat.h"

#include <signal.h>

#include "entrypoints/harness_race.h"
#include "harness/execute.h"
#include "harness/input.h"
#include "rt/harness_events.h"
#include "rt/line_reader.h"
#include "rt/signal.h"
#include "rt/task.h"
#include "tools/workspace.h"

namespace tovra::entrypoints::chat {

namespace {

// How long the end waits for the removal of the tools' temporary files,
// the most a disk that does not answer adds to it.
constexpr std::chrono::milliseconds kTemporaryFilesBound{2000};

}  // namespace

cmdline::Command Cli::command() {
  auto root = cmdline::program("Tovra chat harness. Private NDJSON input/output; no HTTP listener.");
  root.subcommand_required = true;
  root.subcommands = {cmdline::command(
      "chat",
      "Read one run configuration from stdin, then stream events. Keep stdin open; closing it cancels the run. For "
      "interactive use, prefer tovra chat --project")};
  return root;
}

void Cli::parse(int argc, char** argv) {
  auto grammar = command();
  auto m = cmdline::parse(grammar, argc, argv);
  if (m.subcommand.empty())
    cmdline::fail(grammar, cmdline::program_name(argc, argv), "a subcommand is required but one was not provided");
  if (m.subcommand != "chat")
    cmdline::fail(grammar, cmdline::program_name(argc, argv), "the subcommand '" + m.subcommand + "' wasn't recognized");
}

void run(int argc, char** argv) {
  Cli::parse(argc, argv);

  harness_client::BufReader reader(std::make_unique<harness_client::PrivateStdin>());
  auto line = harness_client::read_line(reader, kInputLineLimit);
  if (!line) throw Error("Missing harness request.");
  harness::Input input = with_context("Invalid harness request.", [&] { return harness::Input::from_json_text(*line); });

  // Until here SIGTERM and SIGINT end the process without output.
  rt::SignalWatch term(SIGTERM);
  rt::SignalWatch intr(SIGINT);

  auto work = rt::spawn("chat-run", [input = std::move(input)]() mutable { harness::execute(std::move(input)); });
  json::Value event;
  if (race(work.ready_fd(), reader, term, intr) == RaceWinner::Work) {
    auto outcome = work.join();
    std::optional<Error> failure;
    if (!outcome.returned()) failure = outcome.failed() ? failure_of(outcome.error) : Error("The run was cancelled.");
    event = harness_client::terminal(failure);
  } else {
    // The abandoned run is gone before the line is written.
    work.abort_and_join("cancelled");
    event = json::Value::object();
    event["type"] = "cancelled";
  }
  // A tool call dropped mid-flush (by the cancellation or the run's
  // deadline) leaves its temporary file to a worker that the process's end
  // would cut short: it goes now, before the line says the run is over.
  tools::remove_temporary_files(kTemporaryFilesBound);
  write_terminal(event);
}

}  // namespace tovra::entrypoints::chat
