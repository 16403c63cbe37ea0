// The rules every request of a resident decision session passes before it
// runs, and the two pieces that run work for the session under its limits.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "decision/local/model_store.h"
#include "decision/local/resident/resident_mevaro.h"
#include "decision/request.h"
#include "decision/response.h"
#include "rt/cancel.h"
#include "rt/line_reader.h"
#include "rt/signal.h"

namespace tovra::decision::harness {

// Returns normally for an id of at most 128 bytes that is not blank (empty
// or only Unicode white space); else throws "Resident request IDs require 1
// to 128 bytes.".
void validate_resident_id(std::string_view id);

// The session's memory of its model, of every id it used and of the last
// generation it admitted. Owned by the session alone; not thread-safe.
class Sequence {
 public:
  // Throws the id error for an invalid session id.
  Sequence(std::string model, const std::string& session_id);

  // Admits an evaluate request or throws, changing nothing, with the first
  // failing test: the id error; "Resident requests require version 1 and
  // the next generation, up to 64 requests."; "Resident request IDs cannot
  // be replayed."; "Resident decisions cannot change the session model.";
  // the request's validate() error. On success records the id and the
  // generation.
  void admit(std::uint8_t version, const std::string& id, std::uint64_t generation, const DecisionRequest& request);

  bool used(const std::string& id) const { return used_.contains(id); }
  std::uint64_t last_generation() const noexcept { return last_generation_; }

  static constexpr std::uint64_t kMaxRequests = 64;

 private:
  std::string model_;
  std::set<std::string> used_;
  std::uint64_t last_generation_ = 0;
};

// What ended the wait for one resident request.
struct RequestOutcome {
  enum class Kind { Terminated, Interrupted, StdinActivity, TimedOut, Evaluated };
  Kind kind = Kind::Evaluated;
  // StdinActivity: the bytes read (1, or 0 at the end of input) unless
  // `error` holds the read failure. Evaluated: the response, or `error`.
  std::size_t bytes = 0;
  std::optional<DecisionResponse> response;
  std::optional<Error> error;
};

// Runs one admitted request on `model` and waits, testing at each wake-up in
// this order: SIGTERM, SIGINT, one byte of `input` (bytes already buffered
// count, and the byte is consumed), `limit`, the evaluation. The evaluation
// (validate, the model's work, validate_for) starts only if nothing else is
// ready at the first look, so a request whose successor is already
// buffered never reaches the model. A losing evaluation is abandoned: the
// model's worker is not interrupted and its reply is dropped. Cancellable.
RequestOutcome run_resident_request(harness_client::BufReader& input, rt::SignalWatch& term, rt::SignalWatch& intr,
                                    rt::Clock::time_point limit, local::resident::ResidentMevaro& model,
                                    const DecisionRequest& request);

// The body of the task that opens the session's model: ResidentMevaro::open
// with `model_id` and `store`, run to its end (it does not honour
// cancellation).
local::resident::ResidentMevaro admission_task(std::string model_id, local::ModelStore store);

}  // namespace tovra::decision::harness
