#include "main/process.h"

#include "models_service/models_service.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "entrypoints/chat.h"
#include "entrypoints/decision.h"
#include "local/engines.h"
#include "main/cli.h"
#include "main/role.h"
#include "rt/fd.h"
#include "rt/harness_events.h"
#include "rt/process.h"
#include "rt/terminal.h"
#include "support/error.h"

namespace tovra::main {

void start_process() noexcept {
  ::signal(SIGPIPE, SIG_IGN);
  // SQLite sets itself up on first use, and two requests opening their
  // first database at once would race in that set-up: it is done here,
  // before any thread starts. A failure shows again at the first open.
  (void)::sqlite3_initialize();
  // ONNX Runtime reports to its vendor by default and leaves a device id in
  // TMPDIR; a local decision stays local. It reads this when it makes its
  // environment. Our own processes inherit it; shell commands get a cleared
  // environment, so they never see it.
  ::setenv("ORT_DISABLE_TELEMETRY", "1", 1);
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) (void)rt::point_at_null(fd);
  }
  rt::prepare_process_end();
}

std::optional<Error> run_caught(const std::function<void()>& body) {
  try {
    body();
  } catch (const Error& e) {
    return e;
  } catch (const std::exception& e) {
    // A library's own exception (allocation, threads, JSON) is still a
    // failure of the role, not a reason to abort without the ending.
    return Error(e.what());
  }
  return std::nullopt;
}

void write_stderr(const std::string& line) noexcept {
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(2, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

namespace {

// The ending of the command line and the chat harness: runs `body`, releases
// the engines, hands a failure to `report` and ends the process (status 1
// after a failure, else 0).
[[noreturn]] void run_role(const std::function<void()>& body, void (*report)(const Error&)) {
  auto failure = run_caught(body);
  // Engines are released before anything is reported, so a failing role
  // still frees every native handle first.
  local::shutdown();
  if (failure) {
    report(*failure);
    rt::end_process(1);
  }
  rt::end_process(0);
}

}  // namespace

void main(int argc, char** argv) {
  models_service::install_catalogs();
  const Role role = role_for(argc > 0 ? argv[0] : nullptr);
  // Both harnesses are handed an API key on their input; the command line
  // decides per command (run_cli).
  if (role != Role::CommandLine) rt::keep_memory_private();
  switch (role) {
    case Role::DecisionHarness:
      entrypoints::decision::run(argc, argv);
      rt::end_process(0);
    case Role::ChatHarness:
      run_role([&] { entrypoints::chat::run(argc, argv); },
               [](const Error& failure) { harness::emit(harness_client::terminal(failure)); });
    case Role::CommandLine:
      run_role([&] { run_cli(argc, argv); }, [](const Error& failure) { write_stderr(rt::for_stream(2, rt::failure_line(failure))); });
  }
  rt::end_process(1);
}

}  // namespace tovra::main
