/*
 * Forwards each JSON event, by move, to the shared harness writer.
 */
#include "decision/harness/emit.h"

#include "rt/harness_events.h"

namespace tovra::decision::harness {

void emit(json::Value value) noexcept { tovra::harness::emit(std::move(value)); }

}  // namespace tovra::decision::harness
