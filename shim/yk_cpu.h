// How many threads the shim gives llama.cpp on a CPU, apart from llama.cpp
// so that it can be tested on its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace yk_cpu {

// Where the system describes its CPUs, the process's control groups and the
// mounts of their hierarchies: the real places by default.
struct Places {
  std::string cpu_dir = "/sys/devices/system/cpu";
  std::string cgroup_list = "/proc/self/cgroup";
  std::string mountinfo = "/proc/self/mountinfo";
};

// The physical cores among the CPUs numbered in `allowed` (CPUs that share a
// `thread_siblings` set count once; a CPU whose set cannot be read counts as
// a core of its own), at most the whole CPUs that the tightest CPU quota
// allows, and at least 1. The quotas are those of the process's group and of
// every group above it up to its mount's root, in cgroup v2 (`cpu.max`) and
// in the v1 hierarchy of the cpu controller (`cpu.cfs_quota_us` over
// `cpu.cfs_period_us`), each hierarchy found through `mountinfo`. A file
// that cannot be read or parsed sets no quota.
int32_t threads_for(const std::vector<int> & allowed, const Places & places = {});

// threads_for the CPUs the calling thread may run on (its affinity mask;
// every CPU of the machine where the mask cannot be read).
int32_t inference_threads();

}  // namespace yk_cpu
