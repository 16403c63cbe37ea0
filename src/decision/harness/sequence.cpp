/*
 * Decides which requests a session may run, and runs one admitted request under its time limit.
 * Sequence keeps the model name, the ids already used and the last generation, and admit makes its
 * tests before it changes any of them. The wait loop first looks for anything that should stop the
 * request, then submits it and waits for the reply beside the same sources.
 */
#include "decision/harness/sequence.h"

#include <vector>

#include "rt/select.h"
#include "support/text.h"

namespace tovra::decision::harness {

namespace {

constexpr std::size_t kMaxIdBytes = 128;

}  // namespace

// The limit counts bytes, not characters: 64 two-byte letters fit, 65 do not.
void validate_resident_id(std::string_view id) {
  if (id.size() > kMaxIdBytes || text::is_blank(id)) throw Error("Resident request IDs require 1 to 128 bytes.");
}

Sequence::Sequence(std::string model, const std::string& session_id) : model_(std::move(model)) {
  validate_resident_id(session_id);
  // The session id counts as used, so no request or shutdown can take it.
  used_.insert(session_id);
}

void Sequence::admit(std::uint8_t version, const std::string& id, std::uint64_t generation,
                     const DecisionRequest& request) {
  validate_resident_id(id);
  // With last_generation_ at 63, 64 passes; afterwards 65 is over the limit and 64 is no longer
  // next, so nothing more is admitted.
  if (version != 1 || generation > kMaxRequests || generation != last_generation_ + 1)
    throw Error("Resident requests require version 1 and the next generation, up to 64 requests.");
  if (used_.contains(id)) throw Error("Resident request IDs cannot be replayed.");
  if (request.model != model_) throw Error("Resident decisions cannot change the session model.");
  request.validate();
  used_.insert(id);
  last_generation_ = generation;
}

RequestOutcome run_resident_request(harness_client::BufReader& input, rt::SignalWatch& term, rt::SignalWatch& intr,
                                    rt::Clock::time_point limit, local::resident::ResidentMevaro& model,
                                    const DecisionRequest& request) {
  using Kind = RequestOutcome::Kind;
  // These values are the positions in sources, and front() takes the first ready one, so a signal
  // beats a reply that is ready with it.
  enum Source : std::size_t { kTerm, kIntr, kInput, kLimit, kWork };
  std::optional<local::resident::ResidentMevaro::Reply> reply;
  for (;;) {
    std::vector<rt::ReadySource> sources = {rt::on_fd(term.fd()), rt::on_fd(intr.fd()), input.ready_source(),
                                            rt::on_timer(limit)};
    // Before the work starts, one source that is always ready turns the
    // wait into a look at what is ready now.
    if (reply) sources.push_back(rt::on_fd(reply->ready_fd()));
    else sources.push_back(rt::ReadySource{-1, 0, std::nullopt, [] { return true; }});
    const std::size_t first = rt::select(sources).front();

    RequestOutcome out;
    switch (first) {
      case kTerm:
        term.take();
        out.kind = Kind::Terminated;
        return out;
      case kIntr:
        intr.take();
        out.kind = Kind::Interrupted;
        return out;
      case kInput:
        out.kind = Kind::StdinActivity;
        try {
          out.bytes = input.read_byte() ? 1 : 0;
        } catch (const Error& e) {
          out.error = e;
        }
        return out;
      case kLimit:
        out.kind = Kind::TimedOut;
        return out;
      default:
        break;
    }
    if (!reply) {
      try {
        request.validate();
        reply.emplace(model.submit(request));
      } catch (const Error& e) {
        out.error = e;
        return out;
      }
      continue;
    }
    try {
      // The response is stored only once it fits the request, so an outcome never holds both a
      // response and an error.
      DecisionResponse response = reply->take();
      response.validate_for(request);
      out.response = std::move(response);
    } catch (const Error& e) {
      out.error = e;
    }
    return out;
  }
}

local::resident::ResidentMevaro admission_task(std::string model_id, local::ModelStore store) {
  // The root token takes the open out of the caller's cancellation.
  rt::CancelScope uncancellable(rt::CancelToken::root());
  return local::resident::ResidentMevaro::open(model_id, store);
}

}  // namespace tovra::decision::harness
