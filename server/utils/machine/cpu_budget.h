#pragma once
// How many CPUs this process may keep busy: the CPUs of its affinity (a
// taskset, a container's cpuset), bounded by a cgroup CPU quota where one is
// set (a container's --cpus, a systemd CPUQuota). Every call reads afresh.

#include <string>

namespace nimbo::utils {

// The CPUs of the process's affinity (sched_getaffinity), at least 1; the
// machine's count when the affinity cannot be read.
int affinity_cpu_count();

// The CPUs the tightest cgroup CPU quota on the way from this process's
// cgroup up to its hierarchy's root allows, rounded up (a quota of 1.5 CPUs
// is 2); 0 when none is set or none can be read. Both cgroup v2 (cpu.max)
// and v1 (cpu.cfs_quota_us over cpu.cfs_period_us) are read, found through
// /proc/self/cgroup and /proc/self/mountinfo under `root` ("/" on a real
// machine, a fixture tree in tests), the mount points taken under it too.
int cgroup_cpu_limit(const std::string& root = "/");

// affinity_cpu_count bounded by cgroup_cpu_limit: at least 1.
int usable_cpu_count();

}  // namespace nimbo::utils
