/*
 * Runs a session that keeps one model for one client, reading requests as JSON lines and answering
 * with events. It reads an open line, opens the model on a separate task, then takes one line at a
 * time, and each evaluate passes the Sequence checks before it reaches the model. The client has
 * to wait for each answer: input that arrives while the model opens or evaluates ends the session.
 * Signals, the end of input, time limits and failed requests end it as well. A failure with no
 * event of its own leaves as an exception.
 */
#include "decision/harness/resident.h"

#include <malloc.h>
#include <signal.h>

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "decision/harness/sequence.h"
#include "decision/local/model_store.h"
#include "decision/tagged.h"
#include "rt/harness_events.h"
#include "rt/memory.h"
#include "rt/select.h"
#include "rt/task.h"
#include "support/paths.h"

namespace tovra::decision::harness {

namespace {

using local::resident::ResidentMevaro;

constexpr std::size_t kLineLimit = 3'000'000;
// The position of each name is the index from_json switches on: 0 is open, 1 is evaluate, and the
// default branch takes 2, shutdown. Reordering the names means reordering the cases.
constexpr std::array<std::string_view, 3> kMessageTypes = {"open", "evaluate", "shutdown"};

// ---- events ----

// Adds "version", "id", "sessionId" and "generation" at the end of `head`.
json::Value with_tail(json::Value head, const json::Value& id, const std::string& session, std::uint64_t generation) {
  head["version"] = 1;
  head["id"] = id;
  head["sessionId"] = session;
  head["generation"] = generation;
  return head;
}

// {"version":1,"type":type,"id":id,"sessionId":S,"generation":G}.
json::Value versioned(std::string_view type, const json::Value& id, const std::string& session,
                      std::uint64_t generation) {
  json::Value event = json::Value::object();
  event["version"] = 1;
  event["type"] = type;
  event["id"] = id;
  event["sessionId"] = session;
  event["generation"] = generation;
  return event;
}

json::Value typed(std::string_view type) {
  json::Value event = json::Value::object();
  event["type"] = type;
  return event;
}

json::Value typed_error(const std::string& message) {
  json::Value event = typed("error");
  event["message"] = message;
  return event;
}

// ---- waiting for a line ----

enum class LineWait { Line, End, Limit, Signal };

// Waits for a whole line, the end of input, the deadline or either signal,
// picking at random among those ready at the same moment. The reader's
// errors pass through.
LineWait wait_line(harness_client::BufReader& input, rt::SignalWatch& term, rt::SignalWatch& intr,
                   rt::Clock::time_point deadline, std::string& line) {
  // The deadline is a fixed point in time, so a partly received line goes round the loop again
  // without gaining time.
  for (;;) {
    // The position of each source is its case number below: 0 input, 1 deadline, 2 SIGTERM, 3
    // SIGINT. A line that arrives just at the deadline can therefore win or lose.
    const std::vector<rt::ReadySource> sources = {input.ready_source(), rt::on_timer(deadline), rt::on_fd(term.fd()),
                                                  rt::on_fd(intr.fd())};
    switch (rt::pick_random(rt::select(sources))) {
      case 0: {
        harness_client::LineAttempt attempt = harness_client::try_read_line(input, kLineLimit);
        if (attempt.kind == harness_client::LineAttempt::line) {
          line = std::move(attempt.text);
          return LineWait::Line;
        }
        if (attempt.kind == harness_client::LineAttempt::end) return LineWait::End;
        break;  // part of a line: wait for the rest
      }
      case 1:
        return LineWait::Limit;
      case 2:
        term.take();
        return LineWait::Signal;
      default:
        intr.take();
        return LineWait::Signal;
    }
  }
}

// ---- the session ----

class Session {
 public:
  // Streams and watches are held by reference and must outlive the session; the limits are copied.
  Session(harness_client::BufReader& input, rt::SignalWatch& term, rt::SignalWatch& intr, rt::Output& output,
          const ResidentLimits& limits)
      : input_(input), term_(term), intr_(intr), output_(output), limits_(limits) {}

  // The order matters: the Sequence constructor checks the session id before a model store is
  // built, and admitting needs session_ for its events. A false or empty result means the session
  // is over and any event it owed is already written.
  void run() {
    ResidentMessage::Open open{};
    if (!opening(open)) return;
    session_ = open.id;
    sequence_.emplace(open.model, open.id);
    local::ModelStore store = local::ModelStore::from_configuration(std::move(open.model_store));
    std::optional<ResidentMevaro> model = admitting(open.model, std::move(store));
    if (!model) return;
    idle(*model);
  }

 private:
  void emit(const json::Value& event) { tovra::harness::emit_to(output_, event); }

  // False when a signal ended the session before its open line.
  bool opening(ResidentMessage::Open& open) {
    std::string line;
    // Failures up to the end of this method throw instead of writing an event; there is no session
    // id yet to put in one.
    switch (wait_line(input_, term_, intr_, rt::Clock::now() + limits_.open, line)) {
      case LineWait::Limit: throw Error("Resident open request exceeded its 60-second idle limit.");
      case LineWait::Signal: return false;
      case LineWait::End: throw Error("Missing resident open request.");
      case LineWait::Line: break;
    }
    ResidentMessage message =
        with_context("Invalid resident open request.", [&] { return ResidentMessage::from_json_text(line); });
    auto* o = std::get_if<ResidentMessage::Open>(&message.kind);
    if (!o) throw Error("Open the resident decision session first.");
    if (o->version != 1) throw Error("Resident decisions require protocol version 1.");
    open = std::move(*o);
    return true;
  }

  // Opens the model on its own task while this thread watches for signals, input and the time
  // limit. Returns nothing once a cancelled or error event has ended the session; throws when the
  // open failed or ran out of time.
  std::optional<ResidentMevaro> admitting(const std::string& model_id, local::ModelStore store) {
    // The lambda owns its model id and store, because a detached task can outlive this call.
    rt::Task<ResidentMevaro> task = rt::spawn(
        "resident-admit", [model_id, store = std::move(store)]() mutable { return admission_task(model_id, store); });
    const rt::Clock::time_point limit = rt::Clock::now() + limits_.admission;
    const json::Value id = session_;
    // Positions are again the case numbers: 0 and 1 the signals, 2 input, 3 the limit, 4 the
    // finished task. front() takes the first ready one, so if the task finishes while an early
    // request waits in the input, the session ends with the serial error instead of opened.
    const std::vector<rt::ReadySource> sources = {rt::on_fd(term_.fd()), rt::on_fd(intr_.fd()), input_.ready_source(),
                                                  rt::on_timer(limit), rt::on_fd(task.ready_fd())};
    const std::size_t first = rt::select(sources).front();
    if (first != 4) task.detach();  // the open runs on unobserved
    switch (first) {
      case 0:
      case 1:
        // Admission events carry generation 0, since requests are numbered from 1.
        emit(versioned("cancelled", id, session_, 0));
        return std::nullopt;
      case 2: {
        // Starts as true so that a read error, swallowed below, counts as unexpected input. Only
        // the end of input makes it false and the event cancelled.
        bool byte = true;
        try {
          byte = input_.read_byte().has_value();
        } catch (const Error&) {
        }
        emit(byte ? with_tail(typed_error("Resident requests must be serial; stdin changed during admission."), id,
                              session_, 0)
                  : with_tail(typed("cancelled"), id, session_, 0));
        return std::nullopt;
      }
      case 3:
        throw Error("The resident model admission exceeded its 120-second limit.");
      default:
        break;
    }
    rt::TaskOutcome<ResidentMevaro> outcome = task.join();
    if (outcome.failed()) {
      // Rethrowing sorts the failure by type: an Error leaves unchanged, while another
      // std::exception becomes an Error with a fixed message and what() as its detail.
      try {
        std::rethrow_exception(outcome.error);
      } catch (const Error&) {
        throw;
      } catch (const std::exception& e) {
        throw Error("The resident admission worker stopped unexpectedly.", {e.what()});
      }
    }
    if (!outcome.returned()) throw Error("The resident admission worker stopped unexpectedly.");
    ResidentMevaro model = std::move(*outcome.value);
    // The client has to wait for this line before its first evaluate, as earlier input ends the
    // session.
    json::Value opened = versioned("opened", id, session_, 0);
    opened["model"] = model.label();
    opened["modelDirectory"] = paths::utf8_text(model.directory());
    opened["loaded"] = false;
    emit(opened);
    return model;
  }

  // Carries the last admitted generation: 0 before the first evaluate, 2 after two were admitted.
  // The id is null unless a shutdown message asked for the close.
  void closed(const json::Value& id, std::string_view reason) {
    json::Value event = versioned("closed", id, session_, sequence_->last_generation());
    event["reason"] = reason;
    emit(event);
  }

  // Serves lines until something ends the session. The limit starts afresh on each turn, so it
  // measures the wait since the previous answer, not the session's age. A malformed line, a second
  // open or a bad shutdown throws, and no closed event is written.
  void idle(ResidentMevaro& model) {
    for (;;) {
      std::string line;
      switch (wait_line(input_, term_, intr_, rt::Clock::now() + limits_.idle, line)) {
        case LineWait::Limit: return closed(nullptr, "idle_limit");
        case LineWait::Signal: return closed(nullptr, "cancelled");
        case LineWait::End: return closed(nullptr, "stdin_closed");
        case LineWait::Line: break;
      }
      // Up to the request's answer, written at the end of this turn.
      rt::RequestInProgress in_progress;
      ResidentMessage message =
          with_context("Invalid resident request.", [&] { return ResidentMessage::from_json_text(line); });
      if (std::holds_alternative<ResidentMessage::Open>(message.kind))
        throw Error("A resident session cannot be reopened or change its model store.");
      if (auto* shutdown = std::get_if<ResidentMessage::Shutdown>(&message.kind)) {
        // A shutdown id obeys the rules for request ids and must differ from the session id and
        // every admitted request id, since the sequence remembers them all.
        validate_resident_id(shutdown->id);
        if (shutdown->version != 1 || sequence_->used(shutdown->id))
          throw Error("Resident shutdown requires version 1 and a unique ID.");
        return closed(shutdown->id, "shutdown");
      }
      auto& evaluate = std::get<ResidentMessage::Evaluate>(message.kind);
      // On false the final event is already out, so no closed event follows.
      if (!evaluate_one(model, evaluate)) return;
    }
  }

  // True when the request was answered with a result and the session goes on.
  bool evaluate_one(ResidentMevaro& model, const ResidentMessage::Evaluate& evaluate) {
    const json::Value id = evaluate.id;
    const std::uint64_t generation = evaluate.generation;
    try {
      // A refusal ends the session, and its event repeats the generation the client sent: 5 when 5
      // arrives after 2.
      sequence_->admit(evaluate.version, evaluate.id, generation, evaluate.request);
    } catch (const Error& e) {
      json::Value refused = versioned("error", id, session_, generation);
      refused["message"] = e.message();
      emit(refused);
      return false;
    }
    RequestOutcome outcome = run_resident_request(input_, term_, intr_, rt::Clock::now() + limits_.request, model,
                                                  evaluate.request);
    using Kind = RequestOutcome::Kind;
    switch (outcome.kind) {
      case Kind::Evaluated:
        // An evaluation without a response holds an error, so outcome.error can be dereferenced
        // below. That failure ends the session too.
        if (outcome.response) {
          json::Value result = typed("result");
          result["result"] = outcome.response->to_value();
          emit(with_tail(std::move(result), id, session_, generation));
          return true;
        }
        emit(with_tail(typed_error(outcome.error->message()), id, session_, generation));
        return false;
      case Kind::TimedOut:
        emit(with_tail(typed_error("The decision request exceeded its 120-second limit."), id, session_, generation));
        return false;
      case Kind::Terminated:
      case Kind::Interrupted:
        emit(with_tail(typed("cancelled"), id, session_, generation));
        return false;
      case Kind::StdinActivity:
        // A byte read or a failed read is reported as a break of the serial rule; zero bytes with
        // no error is the end of input and gives cancelled.
        if (outcome.error || outcome.bytes > 0)
          emit(with_tail(typed_error("Resident requests must be serial; stdin changed during evaluation."), id,
                         session_, generation));
        else
          emit(with_tail(typed("cancelled"), id, session_, generation));
        return false;
    }
    return false;
  }

  harness_client::BufReader& input_;
  rt::SignalWatch& term_;
  rt::SignalWatch& intr_;
  rt::Output& output_;
  ResidentLimits limits_;
  std::string session_;
  // Optional because it needs the model and id of the open line; closed and evaluate_one
  // dereference it, so run fills it before calling idle.
  std::optional<Sequence> sequence_;
};

}  // namespace

// ---- ResidentMessage ----

ResidentMessage ResidentMessage::from_json(const json::Ref& value) {
  const std::size_t type =
      tagged::read_tag(value, "type", kMessageTypes, "internally tagged enum ResidentMessage");
  // These helpers build setters that write through a reference into the struct being read, so it
  // must stay in place until read_fields returns; only then is it moved into m.kind. Version
  // numbers are merely read here: a version 2 message parses and is refused later by the session.
  const auto version = [](std::uint8_t& out) { return [&out](const json::Ref& v) { out = json::read_u8(v); }; };
  const auto text = [](std::string& out) { return [&out](const json::Ref& v) { out = json::read_string(v); }; };
  ResidentMessage m;
  switch (type) {
    case 0: {
      Open o{};
      const tagged::Field fields[] = {
          {"version", json::Need::Required, version(o.version)},
          {"id", json::Need::Required, text(o.id)},
          {"model", json::Need::Required, text(o.model)},
          {"modelStore", json::Need::Required,
           [&](const json::Ref& v) { o.model_store = local::ModelStoreConfiguration::from_json(v); }},
      };
      tagged::read_fields(value, "type", "ResidentMessage::Open", fields, json::Unknown::Reject);
      m.kind = std::move(o);
      break;
    }
    case 1: {
      Evaluate e{};
      const tagged::Field fields[] = {
          {"version", json::Need::Required, version(e.version)},
          {"id", json::Need::Required, text(e.id)},
          {"generation", json::Need::Required, [&](const json::Ref& v) { e.generation = json::read_u64(v); }},
          {"request", json::Need::Required,
           [&](const json::Ref& v) { e.request = DecisionRequest::from_json(v, /*tag_indices=*/true); }},
      };
      tagged::read_fields(value, "type", "ResidentMessage::Evaluate", fields, json::Unknown::Reject);
      m.kind = std::move(e);
      break;
    }
    default: {
      Shutdown s{};
      const tagged::Field fields[] = {
          {"version", json::Need::Required, version(s.version)},
          {"id", json::Need::Required, text(s.id)},
      };
      tagged::read_fields(value, "type", "ResidentMessage::Shutdown", fields, json::Unknown::Reject);
      m.kind = std::move(s);
      break;
    }
  }
  return m;
}

ResidentMessage ResidentMessage::from_json_text(std::string_view text) {
  // The document must live until from_json is done with the Ref into it; the returned message owns
  // its strings.
  const json::Document doc(text);
  return from_json(doc.root());
}

// ---- entry points ----

void serve_resident(harness_client::BufReader& input, rt::SignalWatch& term, rt::SignalWatch& intr,
                    rt::Output& output, const ResidentLimits& limits) {
  Session(input, term, intr, output, limits).run();
}

void run_resident() {
  // Once a request near its bound has freed a block of tens of MB, glibc
  // raises its thresholds to match (mmap to the block, trim to twice it):
  // the next large requests are served from the model worker's arena, whose
  // top then keeps tens of MB free for the rest of the session, since no
  // free trims it below that threshold and malloc_trim never trims the top
  // of an arena other than the main one. A fixed threshold keeps them where
  // they are: blocks of 128 KB or more are mapped and unmapped on their own,
  // and an arena's free top beyond 4 MB goes back at the next large free.
  mallopt(M_TRIM_THRESHOLD, 4 << 20);
  rt::start_idle_trim();
  harness_client::BufReader input(std::make_unique<harness_client::PrivateStdin>());
  rt::SignalWatch term(SIGTERM);
  rt::SignalWatch intr(SIGINT);
  serve_resident(input, term, intr, rt::stdout_writer());
}

}  // namespace tovra::decision::harness
