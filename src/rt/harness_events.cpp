#include "rt/harness_events.h"

#include "support/json_write.h"

namespace tovra::harness_client {

nlohmann::ordered_json terminal(const std::optional<Error>& outcome) {
  nlohmann::ordered_json event = nlohmann::ordered_json::object();
  if (!outcome) {
    event["type"] = "result";
    event["result"] = nlohmann::ordered_json::object();
  } else {
    event["type"] = "error";
    event["message"] = outcome->message();
  }
  return event;
}

}  // namespace tovra::harness_client

namespace tovra::harness {

void emit_to(rt::Output& out, const nlohmann::ordered_json& event) noexcept {
  try {
    out.write_line(json::dump_line(event));
  } catch (...) {
    // Out of memory while formatting: the event is dropped like a failed write.
  }
}

void emit(nlohmann::ordered_json event) noexcept { emit_to(rt::stdout_writer(), event); }

}  // namespace tovra::harness
