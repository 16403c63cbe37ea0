// The batch loop of the Net families with one row per question and marker
// slots (Vesk, GLiClass); not part of the library's API.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal.h"
#include "mevaro_runner/engine.h"
#include "mevaro_runner/error.h"
#include "mevaro_runner/net.h"

namespace mevaro_runner::detail {

// Each question's kind as its row's qtype, in question order. A count other than `rows` is
// the Model error "the encoding does not match the questions". May throw;
// callers run it guarded.
Result<std::vector<std::int64_t>> question_kinds(const engine::QuestionMap& questions, std::size_t rows);

// Adds every row's tokens (`ids`) and truncation to `out`; returns the rows'
// lengths for engine::batches.
template <class Row>
std::vector<std::uint64_t> count_rows(const std::vector<Row>& rows, engine::RunOutput& out) {
  std::vector<std::uint64_t> lengths;
  lengths.reserve(rows.size());
  for (const auto& row : rows) {
    lengths.push_back(row.ids.size());
    out.tokens += row.ids.size();
    out.truncated = out.truncated || row.truncated;
  }
  return lengths;
}

// How one family batches its rows.
struct MarkerBatching {
  std::uint64_t max_tokens = 0;  // engine::batches limits over the rows' lengths
  std::uint64_t max_rows = 0;
  std::size_t min_width = 0;  // net::batch_inputs' narrowest width
  std::int64_t pad = 0;
  std::uint64_t min_markers = 1;
  // Asked of Net::run; the first is "logits", one logit per marker slot.
  std::vector<std::string> outputs;
};

// Takes the outputs of the batch of rows [start, end), in `outputs` order,
// once "logits" has passed its check.
using ReadMarkerBatch =
    std::function<Result<void>(std::size_t start, std::size_t end, const std::vector<net::FloatArray>& outputs)>;

// Cuts `rows` (in question order) into contiguous batches with
// engine::batches over `lengths`, builds each batch's inputs with
// net::batch_inputs and runs them through `net`, one batch at a time. Output
// "logits" must have at least the batch's rows and as many columns as its
// longest marker list, else the Model error "logits has shape {} for {rows}
// rows of up to {markers} markers", raised before anything is read. The
// first failure ends the loop.
Result<void> score_marker_rows(const net::Net& net, const std::vector<net::BatchRow>& rows,
                               const std::vector<std::uint64_t>& lengths, const MarkerBatching& batching,
                               const ReadMarkerBatch& read) noexcept;

// score_marker_rows over one row per question: each row's ids and its
// `markers` list, with its question's kind as qtype (question_kinds, whose
// count check comes first); the rows' tokens and truncation are added to
// `out` (count_rows). May throw; callers run it guarded.
template <class Row>
Result<void> score_question_rows(const net::Net& net, const std::vector<Row>& rows,
                                 const std::vector<std::uint64_t> Row::*markers, const engine::QuestionMap& questions,
                                 const MarkerBatching& batching, engine::RunOutput& out, const ReadMarkerBatch& read) {
  auto kinds = question_kinds(questions, rows.size());
  if (!kinds.ok()) return std::move(kinds).error();
  const std::vector<std::uint64_t> lengths = count_rows(rows, out);
  std::vector<net::BatchRow> flat;
  flat.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i)
    flat.push_back(net::BatchRow{&rows[i].ids, &(rows[i].*markers), (*kinds)[i]});
  return score_marker_rows(net, flat, lengths, batching, read);
}

}  // namespace mevaro_runner::detail
