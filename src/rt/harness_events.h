// The chat harness's event lines: the terminal event of a run, and the one
// writer of events on standard output.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>

#include "rt/output.h"
#include "support/error.h"

namespace tovra::harness_client {

// The longest event line a chat harness may write, its newline included.
inline constexpr std::size_t kEventLineLimit = 1'000'000;

// The final event of a run: {"type":"result","result":{}} for success
// (nullopt), {"type":"error","message":<the error's own message>} for an
// error (its causes are left out).
nlohmann::ordered_json terminal(const std::optional<Error>& outcome);

}  // namespace tovra::harness_client

namespace tovra::harness {

// Writes `event` as one compact JSON line (json::dump_line) on standard
// output and flushes it. A "delta" event whose line, its newline included,
// would pass harness_client::kEventLineLimit is written as several "delta"
// events, in order and in one write, each its members with "text" cut to a
// piece: the pieces are as long as fit within the bound, cut between
// characters, and together are the text. (A delta whose other members leave
// no room is written whole.)
// Callable from any thread; lines never interleave. Every failure is dropped:
// the event is lost and nothing is reported. Text that is not valid UTF-8 is
// written with U+FFFD in its place rather than failing the line.
void emit(nlohmann::ordered_json event) noexcept;

// As emit, to `out` in place of standard output.
void emit_to(rt::Output& out, const nlohmann::ordered_json& event) noexcept;

}  // namespace tovra::harness
