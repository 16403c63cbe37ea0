// Whether processes a test started (or made start) have ended, and running
// the program as a user without privileges.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tovra::test {

// The fields of /proc/PID/stat after the command name: the state letter,
// the parent, the group, the session... Empty when `pid` is gone, "?" when
// its entry cannot be read as one.
inline std::string stat_after_name(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return "";
  const std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() ? text.substr(close + 2) : "?";
}

// The state letter of `pid` in /proc ('R', 'S', 'T' when stopped, 'Z'...),
// 0 when it is gone ('?' when its entry cannot be read as one).
inline char process_state(pid_t pid) {
  const std::string fields = stat_after_name(pid);
  return fields.empty() ? 0 : fields[0];
}

// The session `pid` is in, 0 when it cannot be read.
inline pid_t session_of(pid_t pid) {
  std::istringstream fields(stat_after_name(pid));
  char state = 0;
  long parent = 0, group = 0, session = 0;
  return fields >> state >> parent >> group >> session ? pid_t(session) : 0;
}

// True once `pid` is gone or a zombie (its new parent may not reap it).
inline bool process_ended(pid_t pid) {
  const char state = process_state(pid);
  return state == 0 || state == 'Z';
}

// Whether `holds()` is true within `limit`, asked every 10 ms.
template <class F>
bool eventually(F holds, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The text of field `name` ("VmRSS", "SigCgt") in /proc/PID/status, after
// its colon and the white space behind it; empty when there is none.
inline std::string status_field(pid_t pid, std::string_view name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':') {
      const std::size_t value = line.find_first_not_of(" \t", name.size() + 1);
      return value == std::string::npos ? std::string() : line.substr(value);
    }
  }
  return {};
}

// The resident size of `pid` in bytes (VmRSS); 0 when it cannot be read.
inline std::size_t resident_size(pid_t pid) {
  const std::string kib = status_field(pid, "VmRSS");
  return kib.empty() ? 0 : std::stoull(kib) * 1024;
}

// For a long-lived role after a request: the first resident size of `pid`
// at most `bound` within `limit`, or the last one seen when none was.
inline std::size_t resident_size_within(pid_t pid, std::size_t bound, std::chrono::milliseconds limit) {
  std::size_t size = 0;
  eventually([&] { return (size = resident_size(pid)) <= bound; }, limit);
  return size;
}

// Whether process_ended(pid) holds within `limit`.
inline bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  return eventually([pid] { return process_ended(pid); }, limit);
}

// The user a test runs the program as to see what a user without privileges
// meets: nobody when the tests run as root (as CI does), else the tests' own.
inline constexpr uid_t kNobody = 65534;
inline uid_t unprivileged_uid() { return ::geteuid() == 0 ? kNobody : ::geteuid(); }

// `argv` run as unprivileged_uid(): setpriv in front when the tests are root.
inline std::vector<std::string> as_unprivileged(std::vector<std::string> argv) {
  if (::geteuid() != 0) return argv;
  std::vector<std::string> out = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// Makes `path` and everything below it unprivileged_uid()'s own, so a
// program run as_unprivileged can work there; the tests keep their access.
inline void give_to_unprivileged(const std::filesystem::path& path) {
  if (::geteuid() != 0) return;
  (void)::lchown(path.c_str(), kNobody, kNobody);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path))
    (void)::lchown(entry.path().c_str(), kNobody, kNobody);
}

}  // namespace tovra::test
