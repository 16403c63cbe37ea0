// The batch loop of the families with their own session whose graphs take
// token rows and per-row positions (Ruxa, decision-endpoint, decider,
// guard); not part of the library's API.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "mevaro_runner/error.h"
#include "mevaro_runner/net.h"
#include "mevaro_runner/ort.h"

namespace mevaro_runner::detail {

// One row: its ids, its one position, and for families that have one its
// list of option positions. The pointers must outlive the call.
struct PositionRow {
  const std::vector<std::uint32_t>* ids = nullptr;
  std::uint64_t pos = 0;
  const std::vector<std::uint64_t>* positions = nullptr;
};

// How one family batches its rows.
struct RowBatching {
  bool sort = true;                // shortest rows first (stable), else row order
  std::uint64_t seq_multiple = 1;  // widths round up to a multiple of this (> 0)
  std::uint64_t max_tokens = 0;    // engine::batches limits over the rounded lengths
  std::uint64_t max_rows = 0;
  std::int64_t pad = 0;  // fills every cell after a row's ids
  // The graph's input names: ids [rows, width], position [rows], and with
  // option positions a third, [rows, slots] (0 after a row's list).
  std::vector<const char*> inputs;
  const char* output = nullptr;  // read as a two-dimensional float array
};

// Checks a batch's output before it is read: the array, the batch's row
// count and its slots (the longest option-position list, 0 without them).
using OutputCheck = std::function<Result<void>(const net::FloatArray&, std::size_t rows, std::size_t slots)>;

// `length` rounded up to a multiple of `m` (m > 0), saturating instead of
// wrapping.
std::uint64_t round_up(std::uint64_t length, std::uint64_t m) noexcept;

// Builds every batch's tensors, then takes the session lock of `net` and
// runs them one after another through its session, checking each output
// with `check`. Returns each row's whole output line, in row order. The lock
// is held for the whole loop and released when it ends or fails; a failure
// returns no rows.
Result<std::vector<std::vector<float>>> score_rows(const net::Net& net, const std::vector<PositionRow>& rows,
                                                   const RowBatching& batching, const OutputCheck& check) noexcept;

// score_rows for graphs with one output column per option position (every
// row has them): each batch's output must be exactly [rows, slots], else the
// Model error "{output} has shape {shape} for {rows} rows of up to {slots}
// options"; each row's line is cut to its own option count.
Result<std::vector<std::vector<float>>> score_option_rows(const net::Net& net, const std::vector<PositionRow>& rows,
                                                          const RowBatching& batching) noexcept;

}  // namespace mevaro_runner::detail
