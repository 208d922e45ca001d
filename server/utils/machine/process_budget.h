#pragma once
// How much of the machine this process may use: the CPUs it may keep busy
// (those of its affinity, a taskset or a container's cpuset, bounded by a
// cgroup CPU quota where one is set: a container's --cpus, a systemd
// CPUQuota), and the memory its cgroups still let it take (a container's
// --memory, a systemd MemoryMax). Every call reads afresh.

#include <cstdint>
#include <optional>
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

// The bytes the tightest cgroup memory limit on the same way up still leaves
// this process: the limit less what the cgroup holds that the kernel cannot
// simply drop (its use less its inactive file cache), at least 0. Empty when
// no limit is set or none can be read. v2's memory.max and v1's
// memory.limit_in_bytes are read, found as for the CPU quota.
std::optional<uint64_t> cgroup_memory_headroom(const std::string& root = "/");

}  // namespace nimbo::utils
