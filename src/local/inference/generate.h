// One completion of a local chat model for the loopback model server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "local/models/store.h"
#include "rt/channel.h"

namespace tovra::local::inference {

// One text message of a loopback request.
struct TextMessage {
  std::string role;
  std::string content;
};

struct Usage {
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  bool truncated = false;  // the limit was reached

  friend bool operator==(const Usage&, const Usage&) = default;
};

// Runs model `id` of `store` on `messages` (roles "system", "user",
// "assistant") with context size `context`, at most `limit` output tokens,
// and JSON-constrained output when `json_format`; sends every piece of
// visible text on `deltas` as it is generated, and drops `deltas` before it
// returns. Holds the api_engines() lock for the whole call: the engine of `id`
// is reused when its context matches, else replaced by a new one loaded with
// `context`, which stays registered afterwards.
//
// Throws the engine's errors, "Invalid local model message role.",
// "Generation cancelled" when the receiver of `deltas` is gone before the
// run ends or right after, the shim's and native errors unchanged, and
// "Missing local input usage", "Missing local output usage" or "Missing
// local finish reason" for a result without those members. Cancellable:
// the run is abandoned and the shim stops at its next test.
Usage generate(const models::ModelStore& store, std::string_view id, const std::vector<TextMessage>& messages,
               rt::Sender<std::string> deltas, uint64_t context, uint64_t limit, bool json_format);

}  // namespace tovra::local::inference
