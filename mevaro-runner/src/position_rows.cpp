/*
 * Runs token rows through a session in padded batches and returns one line of floats per row. Rows
 * are ordered, grouped by their rounded lengths and copied into rectangular buffers before the
 * session is locked, which keeps the locked part down to running, checking and copying out. Each
 * batch remembers the original row indexes, and results are written back through them, so sorting
 * does not show in the result. The option variant adds an exact shape check and trims the lines
 * afterwards.
 */
#include "position_rows.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <string>
#include <utility>

#include "internal.h"

namespace mevaro_runner::detail {

namespace {

// The tensors of one batch, built before the session lock is taken.
struct Batch {
  std::vector<std::size_t> rows;  // row indexes, in batch order
  // Longest rounded row length in the batch; ids holds rows.size() * width cells, row after row.
  std::size_t width = 0;
  // Longest option-position list in the batch, 0 when no row has one.
  std::size_t slots = 0;
  std::vector<std::int64_t> ids;
  std::vector<std::int64_t> pos;
  std::vector<std::int64_t> positions;
  // Declared after the vectors they are made from, so they are destroyed first. Moving a Batch
  // keeps the vectors' heap buffers, so pointers into them stay valid.
  std::vector<onnx::OrtPtr<OrtValue>> tensors;
};

}  // namespace

// With length 130 and m 64, rest is 2 and add is 62, giving 192; 128 is returned as it is. An m of
// 0 or 1 returns the length unchanged, which also avoids dividing by zero.
std::uint64_t round_up(std::uint64_t length, std::uint64_t m) noexcept {
  if (m <= 1) return length;
  const std::uint64_t rest = length % m;
  if (rest == 0) return length;
  const std::uint64_t add = m - rest;
  // An absurd multiple fails at allocation, not with a tiny width.
  if (length > std::numeric_limits<std::uint64_t>::max() - add) return std::numeric_limits<std::uint64_t>::max();
  return length + add;
}

Result<std::vector<std::vector<float>>> score_rows(const net::Net& net, const std::vector<PositionRow>& rows,
                                                   const RowBatching& batching, const OutputCheck& check) noexcept {
  using Lines = std::vector<std::vector<float>>;
  return guarded<Lines>([&]() -> Result<Lines> {
    auto a = onnx::api();
    if (!a.ok()) return std::move(a).error();
    const OrtApi* ort = *a;
    // The number of input names decides whether a third tensor is built. With three names, a row
    // without a list gets a line of zeros.
    const bool with_positions = batching.inputs.size() == 3;

    std::vector<std::size_t> order(rows.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Neighbours of similar length share a batch, so less of it is padding.
    if (batching.sort) {
      std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        return rows[x].ids->size() < rows[y].ids->size();
      });
    }
    // Indexed by sorted place, not by row: lengths[k] belongs to rows[order[k]].
    std::vector<std::uint64_t> lengths;
    lengths.reserve(order.size());
    for (std::size_t i : order) lengths.push_back(round_up(rows[i].ids->size(), batching.seq_multiple));

    auto memory = cpu_memory(ort);
    if (!memory.ok()) return std::move(memory).error();

    std::vector<Batch> work;
    // start and end are places in `order`, with end excluded.
    for (const auto& [start, end] : engine::batches(lengths, batching.max_tokens, batching.max_rows)) {
      Batch b;
      for (std::size_t k = start; k < end; ++k) {
        const PositionRow& row = rows[order[k]];
        b.rows.push_back(order[k]);
        b.width = std::max<std::uint64_t>(b.width, lengths[k]);
        if (row.positions) b.slots = std::max(b.slots, row.positions->size());
      }
      const std::size_t n = b.rows.size();
      // Filling with pad first means that copying the ids leaves the tail padded. At width 4, row
      // 1 starts at cell 4; with 3 ids it fills cells 4 to 6 and cell 7 stays pad. The width is at
      // least every row's length, so a copy cannot run into the next row.
      b.ids.assign(n * b.width, batching.pad);
      b.pos.assign(n, 0);
      if (with_positions) b.positions.assign(n * b.slots, 0);
      for (std::size_t j = 0; j < n; ++j) {
        const PositionRow& row = rows[b.rows[j]];
        std::copy(row.ids->begin(), row.ids->end(), b.ids.begin() + static_cast<std::ptrdiff_t>(j * b.width));
        b.pos[j] = static_cast<std::int64_t>(row.pos);
        if (with_positions && row.positions) {
          for (std::size_t k = 0; k < row.positions->size(); ++k) {
            b.positions[j * b.slots + k] = static_cast<std::int64_t>((*row.positions)[k]);
          }
        }
      }
      const auto r = static_cast<std::int64_t>(n);
      const auto i64 = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
      // Run pairs names with tensors by index, so the calls below must add ids, then pos, then
      // positions, as batching.inputs lists them.
      auto add = [&](Result<onnx::OrtPtr<OrtValue>> made) -> Result<void> {
        if (!made.ok()) return std::move(made).error();
        b.tensors.push_back(std::move(made).value());
        return {};
      };
      if (auto e = add(tensor_over(ort, memory->get(), b.ids, {r, static_cast<std::int64_t>(b.width)}, i64));
          !e.ok()) {
        return std::move(e).error();
      }
      if (auto e = add(tensor_over(ort, memory->get(), b.pos, {r}, i64)); !e.ok()) return std::move(e).error();
      if (with_positions) {
        if (auto e = add(tensor_over(ort, memory->get(), b.positions, {r, static_cast<std::int64_t>(b.slots)}, i64));
            !e.ok()) {
          return std::move(e).error();
        }
      }
      work.push_back(std::move(b));
    }

    Lines out(rows.size());
    net::Outputs outputs;
    outputs.names = {batching.output};
    outputs.values.resize(1);
    // The lock is held for the whole loop, so the batches of concurrent runs never interleave.
    return net.with_session([&](const onnx::Session& session) -> Result<Lines> {
      for (auto& b : work) {
        std::vector<const OrtValue*> inputs;
        for (const auto& t : b.tensors) inputs.push_back(t.get());
        OrtValue* produced = nullptr;
        OrtStatus* status = ort->Run(session.get(), nullptr, batching.inputs.data(), inputs.data(), inputs.size(),
                                     &batching.output, 1, &produced);
        // Taken over before the status is tested, so the value is released on the error path too.
        // The reset also frees the previous batch's output, whose lines have been copied by then.
        outputs.values[0].reset(produced);
        if (auto r = detail::check(ort, status); !r.ok()) return std::move(r).error();
        auto array = net::output(outputs, batching.output);
        if (!array.ok()) return std::move(array).error();
        // The caller's check runs first, so its more specific message wins over the plain row
        // test.
        if (auto c = check(*array, b.rows.size(), b.slots); !c.ok()) return std::move(c).error();
        // The check guarantees a row per batch row; the column count is the array's own.
        if (array->rows < b.rows.size()) return shape_error(batching.output, *array, b.rows.size(), "");
        for (std::size_t j = 0; j < b.rows.size(); ++j) {
          out[b.rows[j]].assign(array->row(j), array->row(j) + array->cols);
        }
      }
      // `out` is captured by reference, so without the explicit move the result would be copied.
      return std::move(out);
    });
  });
}

Result<std::vector<std::vector<float>>> score_option_rows(const net::Net& net, const std::vector<PositionRow>& rows,
                                                          const RowBatching& batching) noexcept {
  using Lines = std::vector<std::vector<float>>;
  const char* name = batching.output;
  auto lines = score_rows(net, rows, batching,
                          [name](const net::FloatArray& a, std::size_t r, std::size_t slots) -> Result<void> {
                            if (a.rows == r && a.cols == slots) return {};
                            return shape_error(name, a, r, " of up to " + std::to_string(slots) + " options");
                          });
  if (!lines.ok()) return lines;
  return guarded<Lines>([&]() -> Result<Lines> {
    // positions is dereferenced untested, so each row must have a list. The check above made the
    // columns equal the longest list in the batch, so this shrinks or keeps a line: beside a row
    // with 5 options, one with 2 is cut from 5 to 2.
    for (std::size_t i = 0; i < rows.size(); ++i) (*lines)[i].resize(rows[i].positions->size());
    return std::move(lines).value();
  });
}

}  // namespace mevaro_runner::detail
