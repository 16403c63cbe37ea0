#include "yk_cpu.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

namespace yk_cpu {

namespace {

// The first line of a file, or nothing when it cannot be read.
bool first_line(const std::string & path, std::string & line) {
  std::ifstream in(path);
  return in.is_open() && static_cast<bool>(std::getline(in, line));
}

// The whole CPUs a `cpu.max` line ("QUOTA PERIOD", or "max PERIOD" for
// none) allows; no limit when it is absent or unreadable.
int64_t quota_cpus(const std::string & file) {
  std::string line;
  if (!first_line(file, line)) return std::numeric_limits<int64_t>::max();
  std::istringstream fields(line);
  std::string quota;
  int64_t period = 0;
  fields >> quota >> period;
  if (quota == "max" || period <= 0) return std::numeric_limits<int64_t>::max();
  try {
    return std::stoll(quota) / period;
  } catch (const std::exception &) {
    return std::numeric_limits<int64_t>::max();
  }
}

// The least of the CPU quotas of the process's cgroup (v2, the "0::" line)
// and of every group above it: a parent's quota binds its children too.
int64_t cgroup_cpus(const Places & places) {
  std::ifstream list(places.cgroup_list);
  std::string line, path;
  while (std::getline(list, line)) {
    if (line.rfind("0::", 0) == 0) {
      path = line.substr(3);
      break;
    }
  }
  if (path.empty() || path[0] != '/') return std::numeric_limits<int64_t>::max();
  int64_t cpus = std::numeric_limits<int64_t>::max();
  for (;;) {
    cpus = std::min(cpus, quota_cpus(places.cgroup_root + (path == "/" ? "" : path) + "/cpu.max"));
    if (path == "/") break;
    const size_t slash = path.find_last_of('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  return cpus;
}

}  // namespace

int32_t threads_for(const std::vector<int> & allowed, const Places & places) {
  std::set<std::string> cores;
  for (const int cpu : allowed) {
    std::string siblings;
    if (!first_line(places.cpu_dir + "/cpu" + std::to_string(cpu) + "/topology/thread_siblings", siblings)) {
      siblings = "cpu" + std::to_string(cpu);
    }
    cores.insert(siblings);
  }
  const int64_t threads = std::min<int64_t>(static_cast<int64_t>(cores.size()), cgroup_cpus(places));
  return static_cast<int32_t>(std::clamp<int64_t>(threads, 1, std::numeric_limits<int32_t>::max()));
}

int32_t inference_threads() {
  std::vector<int> allowed;
  // The mask's size is not known beforehand: grow the set until it fits.
  for (int n = 1024; n <= (1 << 20); n *= 2) {
    cpu_set_t * set = CPU_ALLOC(n);
    if (set == nullptr) break;
    const size_t size = CPU_ALLOC_SIZE(n);
    const bool read = sched_getaffinity(0, size, set) == 0;
    const bool too_small = !read && errno == EINVAL;
    for (int cpu = 0; read && cpu < n; ++cpu) {
      if (CPU_ISSET_S(cpu, size, set)) allowed.push_back(cpu);
    }
    CPU_FREE(set);
    if (!too_small) break;
  }
  if (allowed.empty()) {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    for (long cpu = 0; cpu < std::max(1L, online); ++cpu) allowed.push_back(static_cast<int>(cpu));
  }
  return threads_for(allowed);
}

}  // namespace yk_cpu
