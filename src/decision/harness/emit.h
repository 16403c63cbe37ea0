// The one writer of the decision-harness roles' lines.
#pragma once

#include "support/json.h"

namespace tovra::decision::harness {

// Writes `value` as one compact JSON line on standard output under the
// standard-output lock and flushes it. Every write failure is ignored; lines
// from different threads never interleave. Thread-safe.
void emit(json::Value value) noexcept;

}  // namespace tovra::decision::harness
