// Install progress events and where they go.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "decision/local/catalog.h"
#include "support/json.h"

namespace tovra::models_service {

// Receives each progress event (one JSON object). The agent forwards it to
// the app with the request id, the terminal prints it, inline requests drop
// it. Called on the installing thread, in order; must not block for long.
using ProgressSink = std::function<void(json::Value event)>;

// The terminal rendering: each event written to standard output as one
// compact JSON line and flushed at once; a failed write is ignored.
ProgressSink terminal_progress();

// Hands {"type":"progress","downloaded","total","status"} to `sink`.
void report_progress(const ProgressSink& sink, std::uint64_t downloaded, std::uint64_t total, std::string_view status);

// The folding of one decision model's file events into model events.
struct ModelProgress {
  const ProgressSink& sink;
  // The catalog sizes of the model's files already handled in this install.
  const std::uint64_t& base;
  const decision::local::Manifest& manifest;
};

// Hands {"type":"progress","status","downloaded":base+downloaded,"total":
// manifest size} to the sink, with a file's "ready" shown as "checking": a
// decision model is ready only when all its files are.
void report_model_progress(const ModelProgress& context, std::uint64_t downloaded, std::uint64_t total,
                           std::string_view status);

// {"type":"progress","status":"ready","downloaded":size,"total":size}: the
// last event of a decision model install.
json::Value model_ready_event(const decision::local::Manifest& manifest);

}  // namespace tovra::models_service
