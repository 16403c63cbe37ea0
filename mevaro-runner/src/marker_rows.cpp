/*
 * Runs marker rows through the network batch by batch and hands each checked set of outputs to the
 * caller's reader. Batches are contiguous and taken in order, so a reader that appends its results
 * keeps them in row order.
 */
#include "marker_rows.h"

#include <algorithm>
#include <utility>

namespace mevaro_runner::detail {

Result<std::vector<std::int64_t>> question_kinds(const engine::QuestionMap& questions, std::size_t rows) {
  std::vector<std::int64_t> qtype;
  qtype.reserve(questions.size());
  for (const auto& entry : questions) qtype.push_back(static_cast<std::int64_t>(entry.second.kind));
  if (qtype.size() != rows) return Error::model("the encoding does not match the questions");
  return qtype;
}

Result<void> score_marker_rows(const net::Net& net, const std::vector<net::BatchRow>& rows,
                               const std::vector<std::uint64_t>& lengths, const MarkerBatching& batching,
                               const ReadMarkerBatch& read) noexcept {
  return guarded<void>([&]() -> Result<void> {
    for (const auto& [start, end] : engine::batches(lengths, batching.max_tokens, batching.max_rows)) {
      const std::size_t r = end - start;
      std::size_t markers = 0;
      std::vector<net::BatchRow> batch;
      batch.reserve(r);
      for (std::size_t i = start; i < end; ++i) {
        // The list is dereferenced without a null test, so each row must carry one, even if it is
        // empty.
        markers = std::max(markers, rows[i].markers->size());
        batch.push_back(rows[i]);
      }
      auto in = net::batch_inputs(batch, batching.min_width, batching.pad, batching.min_markers);
      if (!in.ok()) return std::move(in).error();
      auto outputs = net.run(std::move(in).value(), batching.outputs);
      if (!outputs.ok()) return std::move(outputs).error();
      // The check sets lower bounds, since min_markers can make the graph's output wider than the
      // longest list. Rows with 2, 5 and 4 markers need at least 3 rows and 5 columns.
      const net::FloatArray& logits = (*outputs)[0];
      // Too small an output is refused before anything is read from it.
      if (logits.rows < r || logits.cols < markers) {
        return shape_error("logits", logits, r, " of up to " + std::to_string(markers) + " markers");
      }
      if (auto got = read(start, end, *outputs); !got.ok()) return got;
    }
    return {};
  });
}

}  // namespace mevaro_runner::detail
