#include "yk_cpu.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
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

constexpr int64_t kNoLimit = std::numeric_limits<int64_t>::max();

// `text` as a decimal number, when it is one and nothing else.
bool whole_number(const std::string & text, int64_t & value) {
  const char * end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  return !text.empty() && error == std::errc() && stop == end;
}

// The whole CPUs a quota of `quota` microseconds every `period` allows; a
// negative quota (v1's -1) or a period that is not positive is no limit.
int64_t whole_cpus(int64_t quota, int64_t period) { return quota < 0 || period <= 0 ? kNoLimit : quota / period; }

// The whole CPUs a v2 group's `cpu.max` ("QUOTA PERIOD", or "max PERIOD"
// for none) allows.
int64_t v2_cpus(const std::string & group) {
  std::string line, quota, period, more;
  int64_t q = 0, p = 0;
  if (!first_line(group + "/cpu.max", line)) return kNoLimit;
  std::istringstream fields(line);
  if (!(fields >> quota >> period) || fields >> more || !whole_number(quota, q) || !whole_number(period, p)) {
    return kNoLimit;
  }
  return whole_cpus(q, p);
}

// The whole CPUs a v1 group's `cpu.cfs_quota_us` (-1 for none) over its
// `cpu.cfs_period_us` allows.
int64_t v1_cpus(const std::string & group) {
  std::string quota, period;
  int64_t q = 0, p = 0;
  if (!first_line(group + "/cpu.cfs_quota_us", quota) || !first_line(group + "/cpu.cfs_period_us", period) ||
      !whole_number(quota, q) || !whole_number(period, p)) {
    return kNoLimit;
  }
  return whole_cpus(q, p);
}

// Whether the comma-separated `list` has `name` as one of its items.
bool listed(const std::string & list, const std::string & name) {
  std::istringstream items(list);
  for (std::string item; std::getline(items, item, ',');) {
    if (item == name) return true;
  }
  return false;
}

// A mountinfo path with its octal escapes ("\040" for a space) decoded.
std::string unescaped(const std::string & field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    const auto octal = [&](size_t at) { return at < field.size() && field[at] >= '0' && field[at] <= '7'; };
    if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// A mounted cgroup hierarchy: the group at its root, where it is mounted,
// "cgroup" (v1) or "cgroup2", and its super options (v1's controllers).
struct Mount {
  std::string root, point, type, options;
};

// The cgroup mounts among mountinfo's lines, "ID PARENT MAJOR:MINOR ROOT
// POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER_OPTIONS"; lines of another
// shape are skipped.
std::vector<Mount> cgroup_mounts(const std::string & mountinfo) {
  std::vector<Mount> mounts;
  std::ifstream in(mountinfo);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string word; words >> word;) fields.push_back(word);
    if (fields.size() < 10) continue;
    const auto dash = std::find(fields.begin() + 6, fields.end(), "-");
    if (fields.end() - dash != 4 || (dash[1] != "cgroup" && dash[1] != "cgroup2")) continue;
    mounts.push_back({unescaped(fields[3]), unescaped(fields[4]), dash[1], dash[3]});
  }
  return mounts;
}

// The process's groups from its cgroup list ("ID:CONTROLLERS:PATH" lines):
// in v2 (the "0::PATH" line) and in the v1 hierarchy of the cpu controller;
// empty where there is none.
struct Groups {
  std::string v2, v1_cpu;
};

Groups process_groups(const std::string & cgroup_list) {
  Groups groups;
  std::ifstream in(cgroup_list);
  for (std::string line; std::getline(in, line);) {
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      groups.v2 = line.substr(second + 1);
    } else if (listed(controllers, "cpu")) {
      groups.v1_cpu = line.substr(second + 1);
    }
  }
  return groups;
}

// The least of the quotas (`cpus` of a folder) of `group` and of every group
// above it up to `mount`'s root: a parent's quota binds its children too.
// The mount shows its root's subtree, so the root is taken off the group's
// path; inside a cgroup namespace the path is "/", the mount's root itself.
// A group the mount does not show has no quota that can be read.
int64_t least_quota(const Mount & mount, std::string group, int64_t (*cpus)(const std::string &)) {
  if (group.empty() || group[0] != '/' || (group + "/").find("/../") != std::string::npos) return kNoLimit;
  if (mount.root != "/") {
    const size_t n = mount.root.size();
    if (group.compare(0, n, mount.root) == 0 && (group.size() == n || group[n] == '/')) {
      group.erase(0, n);
    } else if (group != "/") {
      return kNoLimit;
    }
  }
  if (group == "/") group.clear();
  int64_t least = kNoLimit;
  for (;;) {
    least = std::min(least, cpus(mount.point + group));
    if (group.empty()) return least;
    group.erase(group.find_last_of('/'));
  }
}

// The tightest CPU quota of the process's groups in either cgroup version.
int64_t cgroup_cpus(const Places & places) {
  const Groups groups = process_groups(places.cgroup_list);
  int64_t least = kNoLimit;
  for (const Mount & mount : cgroup_mounts(places.mountinfo)) {
    if (mount.type == "cgroup2") {
      least = std::min(least, least_quota(mount, groups.v2, v2_cpus));
    } else if (listed(mount.options, "cpu")) {
      least = std::min(least, least_quota(mount, groups.v1_cpu, v1_cpus));
    }
  }
  return least;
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
