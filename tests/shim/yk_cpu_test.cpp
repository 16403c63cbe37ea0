// The threads given to llama.cpp: the physical cores the process may run on,
// no more than its cgroups' CPU quotas allow.
#include "yk_cpu.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <fstream>
#include <map>
#include <thread>

#include "common/temp_dir.h"

namespace {

using tovra::test::TempDir;

// An ofstream does not create folders, so the parents are made first. A file already there is
// overwritten.
void write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// `text` with "@" standing for the folder, written as mountinfo writes a
// path (a space as \040, a backslash as \134).
std::string at_folder(const TempDir& dir, const std::string& text) {
  // A raw space in the folder's path would split a mountinfo line into one field too many. A
  // folder "/tmp/a b" is therefore written "/tmp/a\040b", which the reader has to decode before it
  // opens anything. Escapes already in `text` pass through unchanged, as only "@" is replaced.
  std::string folder;
  for (const char c : dir.path().string()) folder += c == ' ' ? "\\040" : c == '\\' ? "\\134" : std::string(1, c);
  std::string out;
  for (const char c : text) out += c == '@' ? folder : std::string(1, c);
  return out;
}

// A machine of four cores with two threads each: CPUs 2k and 2k+1 share a
// core, as their sibling masks say. CPU 8 has no topology to read. The
// process's cgroup list and mountinfo ("@" for the folder) are as given, and
// `files` (paths under the folder) hold a line each.
yk_cpu::Places machine(const TempDir& dir, const std::string& cgroup_list, const std::string& mountinfo,
                       const std::map<std::string, std::string>& files) {
  // Each mask is hexadecimal with one bit per CPU: "0c" is binary 1100, so CPUs 2 and 3 share a
  // core. Both siblings hold the same mask, which lets a core be counted once.
  const char* siblings[] = {"03", "03", "0c", "0c", "30", "30", "c0", "c0"};
  for (int cpu = 0; cpu < 8; ++cpu) write(dir / "cpu" / ("cpu" + std::to_string(cpu)) / "topology/thread_siblings", std::string(siblings[cpu]) + "\n");
  write(dir / "proc-cgroup", cgroup_list);
  // Only mountinfo has "@" replaced and the folder escaped. The paths in the cgroup list are
  // relative to a hierarchy, not to the file system.
  write(dir / "mountinfo", at_folder(dir, mountinfo));
  // The keys are real file names, without mountinfo's escapes: a mount point written
  // "@/my\040cgroup" has its files under "my cgroup/".
  for (const auto& [file, line] : files) write(dir / file, line + "\n");
  return yk_cpu::Places{(dir / "cpu").string(), (dir / "proc-cgroup").string(), (dir / "mountinfo").string()};
}

// Mounts as mountinfo lists them, "@" for the test's folder: this host's v1
// cpu controller alone (no optional fields), the usual v1 pair of cpu and
// cpuacct, the hybrid's cgroup2 (two optional fields) and v2 at the usual
// place.
const std::string kCpu = "32 31 0:29 / @/cpu rw,relatime - cgroup cgroup rw,cpu\n";
// "shared:9" is an optional field, and the lone "-" ends however many there are. As their number
// varies between these lines, the file system type can be found only by looking for the dash, not
// by counting fields from the start.
const std::string kCpuAcct = "33 25 0:28 / @/cpu,cpuacct rw,nosuid,relatime shared:9 - cgroup cgroup rw,cpu,cpuacct\n";
const std::string kUnified = "41 31 0:38 / @/unified rw,relatime shared:5 master:2 - cgroup2 cgroup2 rw\n";
const std::string kV2Root = "30 23 0:26 / @/cgroup rw,nosuid,relatime shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
// A container's view of its host's hierarchies: each mount's root is the
// container's group.
const std::string kContainerV1 = "50 40 0:28 /docker/abc @/cpu,cpuacct ro,nosuid - cgroup cgroup rw,cpu,cpuacct\n";
const std::string kContainerV2 = "50 40 0:26 /docker/abc @/sys/fs/cgroup ro,nosuid - cgroup2 cgroup2 rw\n";

// The machine with cgroup v2 alone, mounted at "@/cgroup", the process in
// `cgroup` and each group of `cpu_max` given that line as its cpu.max.
yk_cpu::Places v2_machine(const TempDir& dir, const std::string& cgroup,
                          const std::map<std::string, std::string>& cpu_max) {
  std::map<std::string, std::string> files;
  // The root group "/" adds nothing to the path, giving "cgroup/cpu.max"; a group "/a/b" gives
  // "cgroup/a/b/cpu.max".
  for (const auto& [group, line] : cpu_max) files["cgroup" + (group == "/" ? "" : group) + "/cpu.max"] = line;
  // Makes the mount point exist even when `cpu_max` is empty and no file would create it.
  std::filesystem::create_directories(dir / "cgroup");
  // The list also names a v1 cpu group, "/legacy", for which mountinfo has no mount. It must
  // neither limit the result nor be taken for the v2 group, which is the "0::" line.
  return machine(dir, "12:cpu,cpuacct:/legacy\n0::" + cgroup + "\n", kV2Root, files);
}

TEST(ShimThreads, PhysicalCoresWithinTheMaskCappedByTheCgroupQuota) {
  struct Case {
    const char* what;
    // CPUs are counted as cores: 0 and 1 share one, and 8, having no topology, is one by itself,
    // so {0, 1, 8} makes 2.
    std::vector<int> allowed;
    std::string cgroup;
    // Maps a group to its cpu.max line, quota then period. A group left out has no such file,
    // which must count as no limit.
    std::map<std::string, std::string> cpu_max;
    // The smaller of the cores and the quota divided by the period, rounded down but at least 1.
    // "350000 100000" is 3.5 CPUs and gives 3; "50000 100000" is 0.5 and gives 1 instead of 0.
    // With "/a" at 3 CPUs and "/a/b" at 1, the result is 1.
    int32_t threads;
  } cases[] = {
      {"every CPU, no quota file", {0, 1, 2, 3, 4, 5, 6, 7}, "/app.slice/run", {}, 4},
      {"both threads of two cores", {0, 1, 2, 3}, "/", {}, 2},
      {"one thread of each of three cores", {0, 2, 4}, "/", {}, 3},
      {"siblings only", {6, 7}, "/", {}, 1},
      {"a CPU without topology is a core", {0, 1, 8}, "/", {}, 2},
      {"no quota", {0, 1, 2, 3, 4, 5, 6, 7}, "/run", {{"/run", "max 100000"}}, 4},
      {"two CPUs of quota", {0, 1, 2, 3, 4, 5, 6, 7}, "/run", {{"/run", "200000 100000"}}, 2},
      {"part of a CPU rounds down", {0, 1, 2, 3, 4, 5, 6, 7}, "/run", {{"/run", "350000 100000"}}, 3},
      {"less than one CPU still runs", {0, 1, 2, 3, 4, 5, 6, 7}, "/run", {{"/run", "50000 100000"}}, 1},
      {"a parent's quota binds", {0, 1, 2, 3, 4, 5, 6, 7}, "/a/b/c", {{"/a", "100000 50000"}, {"/a/b/c", "max 100000"}}, 2},
      {"the tightest level wins", {0, 1, 2, 3, 4, 5, 6, 7}, "/a/b", {{"/a", "300000 100000"}, {"/a/b", "100000 100000"}}, 1},
      {"the namespace's root group", {0, 1, 2, 3, 4, 5, 6, 7}, "/", {{"/", "300000 100000"}}, 3},
      {"the mask below the quota", {0, 2}, "/run", {{"/run", "300000 100000"}}, 2},
      {"unreadable quota lines are no limit", {0, 2, 4}, "/run", {{"/run", "lots 100000"}}, 3},
      {"a zero period is no limit", {0, 2, 4}, "/run", {{"/run", "100000 0"}}, 3},
  };
  for (const Case& c : cases) {
    // A new folder for each case, so that no quota file of an earlier row can limit a later one.
    TempDir dir;
    EXPECT_EQ(yk_cpu::threads_for(c.allowed, v2_machine(dir, c.cgroup, c.cpu_max)), c.threads) << c.what;
  }
}

TEST(ShimThreads, WithoutACgroupListTheMaskAlone) {
  TempDir dir;
  // The quota of one CPU would give 1 thread if it were found. Without the list the process's
  // group is unknown, so the four cores of the mask stand.
  yk_cpu::Places places = v2_machine(dir, "/run", {{"/run", "100000 100000"}});
  places.cgroup_list = (dir / "missing").string();
  EXPECT_EQ(yk_cpu::threads_for({0, 2, 4, 6}, places), 4);
}

// The quota of whichever cgroup version is tightest caps the four cores, each
// hierarchy found where mountinfo says, each group read from the process's
// own up to its mount's root.
TEST(ShimThreads, TightestQuotaOfEitherCgroupVersionUpToTheMountsRoot) {
  struct Case {
    const char* what;
    // Lines of the form id:controllers:path. The controllers have to be compared as whole names,
    // since "cpu" is also the beginning of "cpuacct" and "cpuset".
    std::string cgroup_list;
    // A mount's root is taken off the group's path and the rest is looked up under the mount
    // point. With root "/docker/abc", the group "/docker/abc/job" is read at "job" and then at the
    // mount point, whose 200000 over 100000 gives 2. The root must match whole path components:
    // cutting "/docker/abc" off "/docker/abcdef" would leave "def" and lead to "@/cgdef".
    std::string mountinfo;
    // Many rows add decoys, quotas of one CPU in places that must not be read, such as another
    // controller's hierarchy or the folder above the mount point. Reading one turns the result
    // into 1, so the row fails. In v1 a quota needs both of its files, quota and period.
    std::map<std::string, std::string> files;
    // All eight CPUs are allowed, so 4 means that no quota was applied and anything lower comes
    // from one. Where v1 and v2 both have a quota the smaller counts: 3 and 2 CPUs give 2.
    int32_t threads;
  } cases[] = {
      {"v1: the group's quota",
       "4:cpu,cpuacct:/user.slice/run\n0::/user.slice/run\n",
       kCpuAcct,
       {{"cpu,cpuacct/cpu.cfs_quota_us", "-1"},
        {"cpu,cpuacct/cpu.cfs_period_us", "100000"},
        {"cpu,cpuacct/user.slice/run/cpu.cfs_quota_us", "200000"},
        {"cpu,cpuacct/user.slice/run/cpu.cfs_period_us", "100000"}},
       2},
      {"v1: -1 is no quota",
       "4:cpu,cpuacct:/run\n",
       kCpuAcct,
       {{"cpu,cpuacct/run/cpu.cfs_quota_us", "-1"}, {"cpu,cpuacct/run/cpu.cfs_period_us", "100000"}},
       4},
      {"v1: a parent group's quota binds",
       "4:cpu,cpuacct:/a/b\n",
       kCpuAcct,
       {{"cpu,cpuacct/a/cpu.cfs_quota_us", "150000"},
        {"cpu,cpuacct/a/cpu.cfs_period_us", "100000"},
        {"cpu,cpuacct/a/b/cpu.cfs_quota_us", "-1"},
        {"cpu,cpuacct/a/b/cpu.cfs_period_us", "100000"}},
       1},
      {"v1: the cpu controller mounted alone",
       "1:cpu:/g\n",
       kCpu,
       {{"cpu/g/cpu.cfs_quota_us", "300000"}, {"cpu/g/cpu.cfs_period_us", "100000"}},
       3},
      {"v1: not the cpuacct or cpuset hierarchy",
       "3:cpuset:/g\n2:cpuacct:/g\n1:cpu:/g\n",
       "34 31 0:31 / @/cpuset rw,relatime - cgroup cgroup rw,cpuset\n"
       "33 31 0:30 / @/cpuacct rw,relatime - cgroup cgroup rw,cpuacct\n" + kCpu,
       {{"cpuset/g/cpu.cfs_quota_us", "100000"},
        {"cpuset/g/cpu.cfs_period_us", "100000"},
        {"cpuacct/g/cpu.cfs_quota_us", "100000"},
        {"cpuacct/g/cpu.cfs_period_us", "100000"},
        {"cpu/g/cpu.cfs_quota_us", "300000"},
        {"cpu/g/cpu.cfs_period_us", "100000"}},
       3},
      {"v1: the group of the cpu controller's line, not cpuacct's or cpuset's",
       "2:cpuacct:/wrong\n1:cpu:/right\n3:cpuset:/wrong\n",
       kCpu,
       {{"cpu/wrong/cpu.cfs_quota_us", "100000"},
        {"cpu/wrong/cpu.cfs_period_us", "100000"},
        {"cpu/right/cpu.cfs_quota_us", "300000"},
        {"cpu/right/cpu.cfs_period_us", "100000"}},
       3},
      {"v2 wherever it is mounted",
       "0::/user.slice\n",
       "30 23 0:26 / @/elsewhere rw shared:4 - cgroup2 cgroup2 rw\n",
       {{"elsewhere/user.slice/cpu.max", "200000 100000"}},
       2},
      {"hybrid: v1 tighter",
       "1:cpu:/g\n0::/g\n",
       kCpu + kUnified,
       {{"cpu/g/cpu.cfs_quota_us", "100000"},
        {"cpu/g/cpu.cfs_period_us", "100000"},
        {"unified/g/cpu.max", "300000 100000"}},
       1},
      {"hybrid: v2 tighter",
       "1:cpu:/g\n0::/g\n",
       kCpu + kUnified,
       {{"cpu/g/cpu.cfs_quota_us", "300000"},
        {"cpu/g/cpu.cfs_period_us", "100000"},
        {"unified/g/cpu.max", "200000 100000"}},
       2},
      {"hybrid: neither has a quota",
       "1:cpu:/\n0::/\n",
       kCpu + kUnified,
       {{"cpu/cpu.cfs_quota_us", "-1"}, {"cpu/cpu.cfs_period_us", "100000"}},
       4},
      {"container: the mount's root is the container's group",
       "4:cpu,cpuacct:/docker/abc\n",
       kContainerV1,
       {{"cpu,cpuacct/cpu.cfs_quota_us", "200000"}, {"cpu,cpuacct/cpu.cfs_period_us", "100000"}},
       2},
      {"container: a group below the mount's root, the quota at the root",
       "4:cpu,cpuacct:/docker/abc/job\n",
       kContainerV1,
       {{"cpu,cpuacct/cpu.cfs_quota_us", "200000"},
        {"cpu,cpuacct/cpu.cfs_period_us", "100000"},
        {"cpu,cpuacct/job/cpu.cfs_quota_us", "-1"},
        {"cpu,cpuacct/job/cpu.cfs_period_us", "100000"}},
       2},
      {"container: the root taken off the path, nothing above the mount point read",
       "0::/docker/abc\n",
       kContainerV2,
       {{"sys/fs/cgroup/cpu.max", "200000 100000"},
        {"sys/fs/cgroup/docker/abc/cpu.max", "100000 100000"},
        {"sys/fs/cpu.max", "100000 100000"}},
       2},
      {"cgroup namespace: v2's \"/\" is the mount's root",
       "0::/\n",
       kContainerV2,
       {{"sys/fs/cgroup/cpu.max", "300000 100000"}},
       3},
      {"cgroup namespace: v1's \"/\" is the mount's root",
       "4:cpu,cpuacct:/\n",
       kContainerV1,
       {{"cpu,cpuacct/cpu.cfs_quota_us", "300000"}, {"cpu,cpuacct/cpu.cfs_period_us", "100000"}},
       3},
      {"a group outside the mount's root is not read",
       "4:cpu,cpuacct:/other/x\n",
       kContainerV1,
       {{"cpu,cpuacct/other/x/cpu.cfs_quota_us", "100000"}, {"cpu,cpuacct/other/x/cpu.cfs_period_us", "100000"}},
       4},
      {"a group whose name only begins with the mount's root is not read",
       "0::/docker/abcdef\n",
       "50 40 0:26 /docker/abc @/cg rw - cgroup2 cgroup2 rw\n",
       {{"cgdef/cpu.max", "100000 100000"}},
       4},
      {"a group above the namespace (\"..\") is not read",
       "0::/../other\n",
       kV2Root,
       {{"cgroup/cpu.max", "max 100000"}, {"other/cpu.max", "100000 100000"}},
       4},
      {"escaped paths in mountinfo",
       "0::/pod one/run\n",
       "30 23 0:26 /pod\\040one @/my\\040cgroup rw shared:4 - cgroup2 cgroup2 rw\n",
       {{"my cgroup/run/cpu.max", "200000 100000"}},
       2},
      {"mountinfo lines of another shape are skipped",
       "1:cpu:/g\n0::/g\n",
       "garbage\n"
       "32 31 0:29 / @/nodash rw,relatime cgroup cgroup rw,cpu\n"
       "33 31 0:30 / @/short rw shared:1 - cgroup2 cgroup2\n" + kCpu,
       {{"nodash/g/cpu.cfs_quota_us", "100000"},
        {"nodash/g/cpu.cfs_period_us", "100000"},
        {"short/g/cpu.max", "100000 100000"},
        {"cpu/g/cpu.cfs_quota_us", "300000"},
        {"cpu/g/cpu.cfs_period_us", "100000"}},
       3},
      {"cgroup list lines of another shape are skipped",
       "garbage\n1:cpu\n1:cpu:/g\n",
       kCpu,
       {{"cpu/g/cpu.cfs_quota_us", "300000"}, {"cpu/g/cpu.cfs_period_us", "100000"}},
       3},
      {"a v1 quota that is not a number is no quota",
       "1:cpu:/g\n",
       kCpu,
       {{"cpu/g/cpu.cfs_quota_us", "lots"}, {"cpu/g/cpu.cfs_period_us", "100000"}},
       4},
      {"a v1 quota with more than a number is no quota",
       "1:cpu:/g\n",
       kCpu,
       {{"cpu/g/cpu.cfs_quota_us", "100000 100000"}, {"cpu/g/cpu.cfs_period_us", "100000"}},
       4},
      {"a v1 zero period is no quota",
       "1:cpu:/g\n",
       kCpu,
       {{"cpu/g/cpu.cfs_quota_us", "100000"}, {"cpu/g/cpu.cfs_period_us", "0"}},
       4},
      {"a v1 group without a period is no quota", "1:cpu:/g\n", kCpu, {{"cpu/g/cpu.cfs_quota_us", "100000"}}, 4},
      {"a cpu.max of three fields is no quota", "0::/g\n", kV2Root, {{"cgroup/g/cpu.max", "100000 100000 1"}}, 4},
      {"no mounts, no quota", "1:cpu:/g\n0::/g\n", "", {{"cgroup/g/cpu.max", "100000 100000"}}, 4},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const yk_cpu::Places places = machine(dir, c.cgroup_list, c.mountinfo, c.files);
    // The row's description is printed on a failure, as the line number is the same for every row.
    EXPECT_EQ(yk_cpu::threads_for({0, 1, 2, 3, 4, 5, 6, 7}, places), c.threads) << c.what;
  }
}

// The mask is the calling thread's: a thread limited to one CPU gets one
// thread for llama.cpp, whatever the machine has.
TEST(ShimThreads, FollowsTheCallingThreadsAffinity) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  // Takes the lowest CPU this thread may use, because CPU 0 may be outside the mask. The search
  // ends because a successful call reports at least one CPU.
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  // Stays 0 if the affinity cannot be set, so the check below fails instead of passing untested.
  int32_t threads = 0;
  // The mask is narrowed on a thread of its own and goes away with it, leaving the test's thread
  // as it was. The join comes before `threads` is read, so the two threads never touch it at once.
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (sched_setaffinity(0, sizeof one, &one) == 0) threads = yk_cpu::inference_threads();
  }).join();
  EXPECT_EQ(threads, 1);
  // The full count depends on the machine and its quotas, so only the lower bound of 1 can be
  // checked here.
  EXPECT_GE(yk_cpu::inference_threads(), 1);
}

}  // namespace
