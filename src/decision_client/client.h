// The parent's side of a decision request: the decision harness started as
// a child process, given the input as one line and read for one answer.
#pragma once

#include <cstddef>
#include <filesystem>

#include "decision/harness_input.h"
#include "decision/response.h"

namespace tovra::decision_client {

// The longest answer line read from the child, its newline included.
inline constexpr std::size_t kAnswerLineLimit = 2'000'000;

// Answers `input` in a child "`harness` evaluate" (standard error
// discarded): validates the input (its error unchanged; no child started),
// writes it as one line and keeps the child's standard input open, reads one
// answer line, then closes the input, waits for the child's exit (dropping
// whatever it still writes meanwhile) and interprets the line. Throws
// tovra::Error: the input's validate() error; "Could not start
// tovra-decision-harness." (the system's error as cause); the system's
// message when the input cannot be written; the line reader's
// errors (at once, without waiting for the child); "The decision harness
// disconnected before answering."; "Invalid decision harness event."; the
// child's own error message, else "The decision harness failed."; "The
// decision request was cancelled."; the response reader's message and the
// error of validate_for for a "result" from a child that exited with status
// 0; "The decision harness returned an unexpected event." for anything else.
// Cancellable at every wait: the child's pipes are then closed, which
// cancels its work; it is never killed, and a background reaper collects
// it. Thread-safe; every call has its own child.
decision::DecisionResponse evaluate(const std::filesystem::path& harness, decision::HarnessInput input);

}  // namespace tovra::decision_client
