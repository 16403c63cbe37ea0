// What both harness roles do once their input is accepted: race the work
// against the end of standard input, SIGTERM, SIGINT and an optional time
// limit, and write exactly one terminal line.
#pragma once

#include <cstddef>
#include <exception>
#include <optional>

#include "rt/cancel.h"
#include "rt/line_reader.h"
#include "rt/signal.h"
#include "support/error.h"
#include "support/json.h"

namespace tovra::entrypoints {

// The longest input line either harness accepts, its newline included.
inline constexpr size_t kInputLineLimit = 3'000'000;

enum class RaceWinner { Work, Cancelled, Limit };

// Waits until one branch is ready and returns the winner, chosen at random
// among branches ready at the same moment. `work_done_fd` becomes readable
// when the work has ended. Any byte or the end of `input` (or a read error)
// counts as cancellation, as does either signal.
RaceWinner race(int work_done_fd, const harness_client::BufReader& input, const rt::SignalWatch& term,
                const rt::SignalWatch& intr, std::optional<rt::Clock::time_point> limit = std::nullopt);

// The failure that a work branch ended with, as an Error: a tovra::Error
// as it is, anything else under its what() text.
Error failure_of(std::exception_ptr error);

// Writes `event` as the process's last line on standard output, as
// json::dump_line writes it: nothing
// written later by any thread reaches the output. Failures are ignored.
void write_terminal(const json::Value& event) noexcept;

}  // namespace tovra::entrypoints
