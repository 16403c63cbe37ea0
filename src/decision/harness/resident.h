// The resident decision session: one in-house model kept loaded for one
// outside client, answering a strictly serial, numbered series of requests
// over the process's private standard input and output.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "decision/local/model_store_configuration.h"
#include "decision/request.h"
#include "rt/line_reader.h"
#include "rt/output.h"
#include "rt/signal.h"
#include "support/json.h"

namespace tovra::decision::harness {

// One line from the client, tagged by "type".
struct ResidentMessage {
  struct Open {
    std::uint8_t version;
    std::string id;
    std::string model;
    local::ModelStoreConfiguration model_store;
  };
  struct Evaluate {
    std::uint8_t version;
    std::string id;
    std::uint64_t generation;
    DecisionRequest request;
  };
  struct Shutdown {
    std::uint8_t version;
    std::string id;
  };
  std::variant<Open, Evaluate, Shutdown> kind;

  // Reads the object ("type" anywhere; every field required; other keys and
  // repeated keys refused; inside an evaluate's request a question's type
  // may also be 0, 1 or 2) or the array [type, fields...]. Throws
  // tovra::Error with the reader's text.
  static ResidentMessage from_json(const json::Ref& value);
  // Parses one line (white space around the value allowed) and reads it.
  static ResidentMessage from_json_text(std::string_view text);
};

// The session's time limits.
struct ResidentLimits {
  std::chrono::milliseconds open{std::chrono::seconds(60)};
  std::chrono::milliseconds admission{std::chrono::seconds(120)};
  std::chrono::milliseconds idle{std::chrono::seconds(60)};
  std::chrono::milliseconds request{std::chrono::seconds(120)};
};

// The session over `input`, the two signal watches and `output`. Returns
// when the session ended in order (its last event written, if it owed one);
// throws tovra::Error when it failed without an event of its own. Threads
// it started (an admission in progress, the model's worker) may still run:
// end the process at once afterwards.
void serve_resident(harness_client::BufReader& input, rt::SignalWatch& term, rt::SignalWatch& intr,
                    rt::Output& output, const ResidentLimits& limits = {});

// serve_resident on the process's own standard input and output, with
// SIGTERM then SIGINT watched from the start.
void run_resident();

}  // namespace tovra::decision::harness
