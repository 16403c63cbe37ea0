"""The threads the shim gives llama.cpp on a CPU, by the shim's own rule
(shim/yk_cpu.cpp), for bench/common.sh's physical_cores: llama-server is
given as many.

    cpu_threads.py [CPUS]

Prints the physical cores (distinct sibling sets) among CPUS, a taskset list
such as 0-3,6 (default: the CPUs this process may run on), at most the whole
CPUs of the tightest CPU quota of the process's cgroups, and at least 1. The
quotas are those of the process's group and of every group above it up to
its mount's root, in cgroup v2 (cpu.max) and in the v1 hierarchy of the cpu
controller (cpu.cfs_quota_us over cpu.cfs_period_us), each hierarchy found
through /proc/self/mountinfo. A file that cannot be read or parsed sets no
quota.
"""

import os
import re
import sys

NO_LIMIT = float("inf")


def cpu_list(text):
    """The CPUs of a taskset list such as 0-3,6."""
    out = set()
    for part in text.split(","):
        a, _, b = part.partition("-")
        out.update(range(int(a), int(b or a) + 1))
    return out


def first_line(path):
    """The first line of a file, or None when it cannot be read."""
    try:
        with open(path) as f:
            return f.readline().rstrip("\n")
    except OSError:
        return None


def number(text):
    """`text` as a decimal number, or None when it is not one and nothing else."""
    return int(text) if text is not None and re.fullmatch(r"-?[0-9]+", text) else None


def whole_cpus(quota, period):
    """The whole CPUs a quota of QUOTA microseconds every PERIOD allows; a
    negative quota (v1's -1) or a period that is not positive is no limit."""
    if quota is None or period is None or quota < 0 or period <= 0:
        return NO_LIMIT
    return quota // period


def v2_cpus(group):
    """A v2 group's cpu.max, "QUOTA PERIOD" ("max PERIOD" for none)."""
    fields = (first_line(group + "/cpu.max") or "").split()
    return whole_cpus(number(fields[0]), number(fields[1])) if len(fields) == 2 else NO_LIMIT


def v1_cpus(group):
    """A v1 group's cpu.cfs_quota_us (-1 for none) over its cpu.cfs_period_us."""
    return whole_cpus(number(first_line(group + "/cpu.cfs_quota_us")),
                      number(first_line(group + "/cpu.cfs_period_us")))


def unescaped(field):
    """A mountinfo path with its octal escapes ("\\040" for a space) decoded."""
    return re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), field)


def cgroup_mounts(mountinfo):
    """(root, mount point, type, super options) of the cgroup mounts among
    mountinfo's lines, "ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [OPTIONAL...]
    - TYPE SOURCE SUPER_OPTIONS"; lines of another shape are skipped."""
    try:
        with open(mountinfo) as f:
            lines = f.read().splitlines()
    except OSError:
        return
    for line in lines:
        fields = line.split()
        if len(fields) < 10 or "-" not in fields[6:]:
            continue
        dash = fields.index("-", 6)
        if len(fields) - dash == 4 and fields[dash + 1] in ("cgroup", "cgroup2"):
            yield unescaped(fields[3]), unescaped(fields[4]), fields[dash + 1], fields[dash + 3]


def process_groups(cgroup_list):
    """The process's group in v2 (the "0::PATH" line) and in the v1 hierarchy
    of the cpu controller ("ID:cpu,cpuacct:PATH"); None where there is none."""
    v2 = v1_cpu = None
    try:
        with open(cgroup_list) as f:
            lines = f.read().splitlines()
    except OSError:
        lines = []
    for line in lines:
        parts = line.split(":", 2)
        if len(parts) < 3:
            continue
        if parts[0] == "0" and parts[1] == "":
            v2 = parts[2]
        elif "cpu" in parts[1].split(","):
            v1_cpu = parts[2]
    return v2, v1_cpu


def least_quota(root, point, group, cpus):
    """The least of the quotas (`cpus` of a folder) of GROUP and of every
    group above it up to the mount's root. The mount at POINT shows ROOT's
    subtree, so ROOT is taken off the group's path; inside a cgroup namespace
    the path is "/", the mount's root itself. A group the mount does not show
    has no quota that can be read."""
    if not group or not group.startswith("/") or "/../" in group + "/":
        return NO_LIMIT
    if root != "/":
        if group == root or group.startswith(root + "/"):
            group = group[len(root):]
        elif group != "/":
            return NO_LIMIT
    if group == "/":
        group = ""
    least = NO_LIMIT
    while True:
        least = min(least, cpus(point + group))
        if not group:
            return least
        group = group[:group.rindex("/")]


def threads(allowed, cpu_dir="/sys/devices/system/cpu", cgroup_list="/proc/self/cgroup",
            mountinfo="/proc/self/mountinfo"):
    """The physical cores among ALLOWED, capped by the tightest quota, at least 1."""
    cores = len({open("%s/cpu%d/topology/thread_siblings" % (cpu_dir, c)).read() for c in allowed})
    v2, v1_cpu = process_groups(cgroup_list)
    least = NO_LIMIT
    for root, point, kind, options in cgroup_mounts(mountinfo):
        if kind == "cgroup2":
            least = min(least, least_quota(root, point, v2, v2_cpus))
        elif "cpu" in options.split(","):
            least = min(least, least_quota(root, point, v1_cpu, v1_cpus))
    return max(1, min(cores, least))


if __name__ == "__main__":
    print(threads(cpu_list(sys.argv[1]) if len(sys.argv) > 1 and sys.argv[1] else os.sched_getaffinity(0)))
