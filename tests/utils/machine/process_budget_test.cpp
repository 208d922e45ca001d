// The CPU quota and the memory limits of the process's cgroups, read from
// fixture trees of /proc/self and the cgroup mounts.

#include "server/utils/machine/process_budget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace {

using Files = std::map<std::string, std::string>;

// In a mountinfo line the fourth field is the directory of the filesystem that is mounted, the
// fifth is the mount point, and the filesystem type follows the lone dash.
const char kV2Mounts[] = "30 25 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
// Version 1 has one mount per controller set, told apart by the options at the end of the line.
// The cpu line also has an optional "shared:9" field before the dash, so the type cannot be found
// by counting fields from the left.
const char kV1Mounts[] =
    "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:9 - cgroup cgroup rw,cpu,cpuacct\n"
    "40 36 0:36 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n";

// Builds a fresh tree for each case, so no file of one case leaks into the next. The keys are
// relative to the temporary root, while the mount points inside the fixtures are absolute; the
// code under test has to look them up below the root it is given.
int limit_of(const Files& files) {
    nimbo::testing::ScopedTempDir root;
    for (const auto& [path, text] : files) nimbo::testing::write_file(root / path, text);
    return nimbo::utils::cgroup_cpu_limit(root.str());
}

// An empty result means that no limit was found, whereas zero means that a limit exists and is
// used up.
std::optional<uint64_t> headroom_of(const Files& files) {
    nimbo::testing::ScopedTempDir root;
    for (const auto& [path, text] : files) nimbo::testing::write_file(root / path, text);
    return nimbo::utils::cgroup_memory_headroom(root.str());
}

// Quota divided by period gives the CPUs, rounded up: 150000 / 100000 is 1.5 and becomes 2, and
// 50000 / 100000 becomes 1, so a small quota never turns into the 0 that means no limit.
TEST(CpuBudget, TheTightestQuotaOnTheWayUpRoundedUp) {
    struct Case {
        const char* what;
        // A file left out is part of the case too. The first tree has no cpu.max for the parent
        // cgroup, and the child's quota must still count.
        Files files;
        // Zero stands for no limit, whether the quota is "max", -1, missing or unreadable. The
        // damaged case also has a period of 0, which must not be divided by.
        int cpus;
    } cases[] = {
        {"v2, a quota of 1.5 CPUs on the process's cgroup",
         {{"proc/self/cgroup", "0::/app/job\n"},
          {"proc/self/mountinfo", kV2Mounts},
          {"sys/fs/cgroup/app/job/cpu.max", "150000 100000\n"}},
         2},
        {"v2, a parent's quota is tighter than the child's none",
         {{"proc/self/cgroup", "0::/app/job\n"},
          {"proc/self/mountinfo", kV2Mounts},
          {"sys/fs/cgroup/app/job/cpu.max", "max 100000\n"},
          {"sys/fs/cgroup/app/cpu.max", "300000 100000\n"}},
         3},
        {"v2, no quota anywhere",
         {{"proc/self/cgroup", "0::/app\n"},
          {"proc/self/mountinfo", kV2Mounts},
          {"sys/fs/cgroup/app/cpu.max", "max 100000\n"}},
         0},
        {"v1 beside other controllers, found through the mount of cpu,cpuacct",
         {{"proc/self/cgroup", "4:memory:/x\n3:cpu,cpuacct:/docker/abc\n0::/\n"},
          {"proc/self/mountinfo", kV1Mounts},
          {"sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "200000\n"},
          {"sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"}},
         2},
        {"v1 without a quota (-1)",
         {{"proc/self/cgroup", "3:cpu,cpuacct:/\n"},
          {"proc/self/mountinfo", kV1Mounts},
          {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
          {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
         0},
        // In a container the mount shows the container's own cgroup as its root.
        {"a mount whose root is the process's cgroup",
         {{"proc/self/cgroup", "0::/system.slice/box\n"},
          {"proc/self/mountinfo", "30 25 0:26 /system.slice/box /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
          {"sys/fs/cgroup/cpu.max", "50000 100000\n"}},
         1},
        {"a cgroup outside the mount's root is read at the root",
         {{"proc/self/cgroup", "0::/../other\n"},
          {"proc/self/mountinfo", "30 25 0:26 /box /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
          {"sys/fs/cgroup/cpu.max", "400000 100000\n"}},
         4},
        {"no cgroup files", {}, 0},
        {"damaged figures",
         {{"proc/self/cgroup", "0::/app\n"},
          {"proc/self/mountinfo", kV2Mounts},
          {"sys/fs/cgroup/app/cpu.max", "lots 0\n"}},
         0},
    };
    // When the mount's root equals the cgroup's path, nothing remains to append and the files are
    // read at the mount point itself. The path "/../other" is not below "/box", so it ends there
    // as well and yields 400000 / 100000 = 4.
    for (const Case& c : cases) EXPECT_EQ(limit_of(c.files), c.cpus) << c.what;
}

// Headroom is the limit less the use, with the inactive file cache taken off the use first:
// 1000000 - (400000 - 100000) = 700000. The active file cache still counts as used. In the parent
// case the child has no limit, so 5000 - 3000 = 2000 decides.
TEST(MemoryBudget, TheTightestLimitOnTheWayUpLessWhatTheCgroupCannotDrop) {
    struct Case {
        const char* what;
        // The version 1 stat file has both "inactive_file" and "total_inactive_file", and only the
        // total may be used: 2147483648 - (1073741824 - 536870912) = 1610612736. Matching by the
        // end of the name would pick up the wrong figure of 1.
        Files files;
        // A plain 0 in the table makes an optional that holds zero, which differs from
        // std::nullopt. The case with 1500 used of 1000 relies on this: the result must stop at 0
        // and not wrap round to a huge unsigned number.
        std::optional<uint64_t> bytes;
    } cases[] = {
        {"v2, a limit less the use, the inactive file cache given back",
         {{"proc/self/cgroup", "0::/app/job\n"},
          {"proc/self/mountinfo", kV2Mounts},
          {"sys/fs/cgroup/app/job/memory.max", "1000000\n"},
          {"sys/fs/cgroup/app/job/memory.current", "400000\n"},
          {"sys/fs/cgroup/app/job/memory.stat", "anon 250000\nactive_file 50000\ninactive_file 100000\n"}},
         700000},
        {"v2, a parent's limit is tighter than the child's none",
         {{"proc/self/cgroup", "0::/app/job\n"},
          {"proc/self/mountinfo", kV2Mounts},
          {"sys/fs/cgroup/app/job/memory.max", "max\n"},
          {"sys/fs/cgroup/app/job/memory.current", "100\n"},
          {"sys/fs/cgroup/app/memory.max", "5000\n"},
          {"sys/fs/cgroup/app/memory.current", "3000\n"}},
         2000},
        {"v2, no limit anywhere",
         {{"proc/self/cgroup", "0::/app\n"},
          {"proc/self/mountinfo", kV2Mounts},
          {"sys/fs/cgroup/app/memory.max", "max\n"},
          {"sys/fs/cgroup/app/memory.current", "4096\n"}},
         std::nullopt},
        {"v2, a cgroup over its limit has nothing left",
         {{"proc/self/cgroup", "0::/app\n"},
          {"proc/self/mountinfo", kV2Mounts},
          {"sys/fs/cgroup/app/memory.max", "1000\n"},
          {"sys/fs/cgroup/app/memory.current", "1500\n"}},
         0},
        {"v1, found through the memory mount, the hierarchy's inactive file cache given back",
         {{"proc/self/cgroup", "4:memory:/docker/abc\n3:cpu,cpuacct:/\n0::/\n"},
          {"proc/self/mountinfo", kV1Mounts},
          {"sys/fs/cgroup/memory/docker/abc/memory.limit_in_bytes", "2147483648\n"},
          {"sys/fs/cgroup/memory/docker/abc/memory.usage_in_bytes", "1073741824\n"},
          {"sys/fs/cgroup/memory/docker/abc/memory.stat", "inactive_file 1\ntotal_inactive_file 536870912\n"}},
         1610612736},
        {"v1 without a limit (the largest page count)",
         {{"proc/self/cgroup", "4:memory:/\n"},
          {"proc/self/mountinfo", kV1Mounts},
          {"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"},
          {"sys/fs/cgroup/memory/memory.usage_in_bytes", "1073741824\n"}},
         std::nullopt},
        {"a limit whose use cannot be read leaves the whole limit",
         {{"proc/self/cgroup", "0::/app\n"},
          {"proc/self/mountinfo", kV2Mounts},
          {"sys/fs/cgroup/app/memory.max", "8192\n"}},
         8192},
        {"no cgroup files", {}, std::nullopt},
        {"damaged figures",
         {{"proc/self/cgroup", "0::/app\n"},
          {"proc/self/mountinfo", kV2Mounts},
          {"sys/fs/cgroup/app/memory.max", "plenty\n"},
          {"sys/fs/cgroup/app/memory.current", "-5\n"}},
         std::nullopt},
    };
    // Comparing the optionals checks presence and value together, so a missing limit cannot pass
    // for an exhausted one. The label is printed on failure, and the remaining cases still run.
    for (const Case& c : cases) EXPECT_EQ(headroom_of(c.files), c.bytes) << c.what;
}

}  // namespace
