// The threads given to llama.cpp: the physical cores the process may run on,
// no more than its cgroup's CPU quota allows.
#include "yk_cpu.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <fstream>
#include <map>
#include <thread>

#include "common/temp_dir.h"

namespace {

using tovra::test::TempDir;

void write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A machine of four cores with two threads each: CPUs 2k and 2k+1 share a
// core, as their sibling masks say. CPU 8 has no topology to read.
yk_cpu::Places machine(const TempDir& dir, const std::string& cgroup, const std::map<std::string, std::string>& cpu_max) {
  const char* siblings[] = {"03", "03", "0c", "0c", "30", "30", "c0", "c0"};
  for (int cpu = 0; cpu < 8; ++cpu) write(dir / "cpu" / ("cpu" + std::to_string(cpu)) / "topology/thread_siblings", std::string(siblings[cpu]) + "\n");
  write(dir / "proc-cgroup", "12:cpu,cpuacct:/legacy\n0::" + cgroup + "\n");
  std::filesystem::create_directories(dir / "cgroup");
  for (const auto& [group, line] : cpu_max) write(dir / "cgroup" / group.substr(1) / "cpu.max", line + "\n");
  return yk_cpu::Places{(dir / "cpu").string(), (dir / "proc-cgroup").string(), (dir / "cgroup").string()};
}

TEST(ShimThreads, PhysicalCoresWithinTheMaskCappedByTheCgroupQuota) {
  struct Case {
    const char* what;
    std::vector<int> allowed;
    std::string cgroup;
    std::map<std::string, std::string> cpu_max;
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
    TempDir dir;
    EXPECT_EQ(yk_cpu::threads_for(c.allowed, machine(dir, c.cgroup, c.cpu_max)), c.threads) << c.what;
  }
}

TEST(ShimThreads, WithoutACgroupListTheMaskAlone) {
  TempDir dir;
  yk_cpu::Places places = machine(dir, "/run", {{"/run", "100000 100000"}});
  places.cgroup_list = (dir / "missing").string();
  EXPECT_EQ(yk_cpu::threads_for({0, 2, 4, 6}, places), 4);
}

// The mask is the calling thread's: a thread limited to one CPU gets one
// thread for llama.cpp, whatever the machine has.
TEST(ShimThreads, FollowsTheCallingThreadsAffinity) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  int32_t threads = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (sched_setaffinity(0, sizeof one, &one) == 0) threads = yk_cpu::inference_threads();
  }).join();
  EXPECT_EQ(threads, 1);
  EXPECT_GE(yk_cpu::inference_threads(), 1);
}

}  // namespace
