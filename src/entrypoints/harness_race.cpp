/*
 * Supplies the closing steps of a harness run: race() waits for whatever ends it, failure_of()
 * turns a caught exception into an Error, and write_terminal() puts out the final event.
 */
#include "entrypoints/harness_race.h"

#include <vector>

#include "rt/output.h"
#include "rt/select.h"
#include "support/json_write.h"

namespace tovra::entrypoints {

RaceWinner race(int work_done_fd, const harness_client::BufReader& input, const rt::SignalWatch& term,
                const rt::SignalWatch& intr, std::optional<rt::Clock::time_point> limit) {
  // The order fixes the case numbers below: 0 work, 1 input, 2 SIGTERM, 3 SIGINT, 4 timer. The
  // timer is optional and must stay last, or the others would shift.
  std::vector<rt::ReadySource> sources = {rt::on_fd(work_done_fd), input.ready_source(), rt::on_fd(term.fd()),
                                          rt::on_fd(intr.fd())};
  if (limit) sources.push_back(rt::on_timer(*limit));
  switch (rt::pick_random(rt::select(sources))) {
    case 0: return RaceWinner::Work;
    case 4: return RaceWinner::Limit;
    default: return RaceWinner::Cancelled;
  }
}

Error failure_of(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const Error& e) {
    return e;
  } catch (const std::exception& e) {
    // Only the text survives here; the exception's type is lost.
    return Error(e.what());
  } catch (...) {
    return Error("The work ended abnormally.");
  }
}

void write_terminal(const json::Value& event) noexcept {
  try {
    rt::stdout_writer().write_last_line(json::dump_line(event));
  } catch (...) {
    // Out of memory while formatting: nothing can be written.
  }
}

}  // namespace tovra::entrypoints
