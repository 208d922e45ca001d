/*
 * Exercises the Linux metrics platform: CPU load, memory, cgroup headroom and GPU readings.
 * File-based figures come from a fixture root whose files are rewritten between calls, while GPU
 * samples and the clock can be replaced by callbacks. CPU load and the memory of vanished GPUs
 * depend on earlier calls, so the order of calls within those tests matters. A reading of -1
 * stands for unavailable, whereas memory totals fall back to 0.
 */
#include "server/system_info/metrics_platform.h"

#include <gtest/gtest.h>

#include <cmath>

#include "server/system_info/drm_gpu_sampling.h"
#include "tests/system_info/machine_tree.h"

namespace nimbo {
namespace {

using testing::MachineTree;

MetricsSources on_root(const std::string& root) {
    MetricsSources sources;
    sources.root = root;
    return sources;
}

// Builds one GPU sample. The vendor is the id up to its first colon, so "corvane:0000:03:00.0"
// gives "corvane"; a total of -1 marks an unknown capacity.
GpuDeviceMetrics sample(const std::string& id, double total, double percent, double used,
                        const std::string& type = "dedicated") {
    GpuDeviceMetrics gpu;
    gpu.id = id;
    gpu.vendor = id.substr(0, id.find(':'));
    gpu.name = id + " name";
    gpu.memory_type = type;
    gpu.memory_total_gb = total;
    gpu.gpu_percent = percent;
    gpu.memory_used_gb = used;
    return gpu;
}

// A platform over a fixture root with scripted GPU samples and clock.
struct Scripted {
    // The callbacks capture this and read the members on each call, so a test can change samples
    // or time after construction. A copied or moved Scripted would keep callbacks pointing at the
    // old object. The default root does not exist, which keeps the real machine's files out.
    explicit Scripted(const std::string& root = "/nonexistent")
        : platform(MetricsSources{.root = root,
                                  .corvane_samples = [this] { return corvane; },
                                  .nvidia_samples = [this] { return nvidia; },
                                  .steady_now_ns = [this] { return now; }}) {}
    void advance_seconds(int64_t seconds) { now += seconds * 1'000'000'000; }

    std::vector<GpuDeviceMetrics> corvane, nvidia;
    int64_t now = 5'000'000'000;
    // Kept last so the samples and the clock are initialized before the platform that reads them
    // through its callbacks.
    LinuxMetricsPlatform platform;
};

TEST(CpuUsage, FirstCallPrimesAndLaterCallsMeasureTheInterval) {
    MachineTree tree;
    // The fields add up to 1000. Idle time is the fourth field plus the fifth (I/O wait), 700 +
    // 100 = 800, and the per-CPU line below is ignored.
    tree.write("proc/stat", "cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 1 2 3 4\n");
    LinuxMetricsPlatform platform(on_root(tree.root()));
    CpuSampleState state;
    EXPECT_EQ(platform.cpu_usage_percent(state.mutex, state.previous_total, state.previous_idle), 0);
    EXPECT_EQ(state.previous_total, 1000u);
    EXPECT_EQ(state.previous_idle, 800u);
    // The counters have not moved, so the interval is zero and the result must be 0, not a
    // division by zero.
    EXPECT_EQ(platform.cpu_usage_percent(state.mutex, state.previous_total, state.previous_idle), 0);
    // The total is now 1800 and idle 1400. Of the 800 ticks since the last call 600 were idle,
    // leaving 200 / 800 = 25 percent.
    tree.write("proc/stat", "cpu  200 0 200 1300 100 0 0 0 0 0\n");
    EXPECT_DOUBLE_EQ(platform.cpu_usage_percent(state.mutex, state.previous_total, state.previous_idle), 25);
}

TEST(CpuUsage, CountersThatStepBackStayWithinZeroAndHundred) {
    MachineTree tree;
    tree.write("proc/stat", "cpu  1000 0 1000 8000 0 0 0 0 0 0\n");
    LinuxMetricsPlatform platform(on_root(tree.root()));
    CpuSampleState state;
    platform.cpu_usage_percent(state.mutex, state.previous_total, state.previous_idle);
    // A CPU taken offline: the total falls.
    tree.write("proc/stat", "cpu  900 0 900 7000 0 0 0 0 0 0\n");
    EXPECT_EQ(platform.cpu_usage_percent(state.mutex, state.previous_total, state.previous_idle), 0);
    // Idle falls while the total rises.
    tree.write("proc/stat", "cpu  1900 0 900 6900 0 0 0 0 0 0\n");
    // Against the previous reading of 8800, the total rose by 900 while idle fell by 100.
    // Unclamped, that would give 1000 / 900, or 111 percent.
    const double busy = platform.cpu_usage_percent(state.mutex, state.previous_total, state.previous_idle);
    EXPECT_GE(busy, 0);
    EXPECT_LE(busy, 100);
    // Unreadable counters: -1, and the next reading measures from the last good one.
    tree.write("proc/stat", "garbage\n");
    EXPECT_EQ(platform.cpu_usage_percent(state.mutex, state.previous_total, state.previous_idle), -1);
    // 1900 + 900 + 6900 = 9700, the last readable sample: a failed read must leave the stored
    // counters alone.
    EXPECT_EQ(state.previous_total, 9700u);
}

TEST(Memory, UsedIsRoundedTotalIsNot) {
    MachineTree tree;
    // 31.75 GiB installed, 7.25 GiB in use.
    tree.write("proc/meminfo", "MemTotal:       33292288 kB\nMemFree: 1 kB\nMemAvailable:   25690112 kB\n");
    LinuxMetricsPlatform platform(on_root(tree.root()));
    EXPECT_DOUBLE_EQ(platform.memory_total_gb(), 31.75);
    // Used memory is MemTotal minus MemAvailable, 7602176 kB or exactly 7.25 GiB, and the half
    // rounds up to 7.3. Going by MemFree, 1 kB here, would give nearly the full 31.75.
    EXPECT_DOUBLE_EQ(platform.memory_used_gb(), 7.3);
    // Leaves 7591690 kB in use, just under 7.24 GiB, which rounds down to 7.2.
    tree.write("proc/meminfo", "MemTotal:       33292288 kB\nMemAvailable:   25700598 kB\n");
    EXPECT_DOUBLE_EQ(platform.memory_used_gb(), 7.2);
    MachineTree empty;
    LinuxMetricsPlatform none(on_root(empty.root()));
    EXPECT_EQ(none.memory_total_gb(), 0);
    EXPECT_EQ(none.memory_used_gb(), 0);
    EXPECT_EQ(none.npu_usage_percent(), -1);
}

TEST(Memory, FromMeminfoThroughTheFactory) {
    MachineTree root;
    // 16 GiB installed, 6.04 GiB available: 9.96 GiB in use, reported as 10.0.
    root.write("proc/meminfo", "MemTotal:       16777216 kB\nMemFree:  1000 kB\nMemAvailable:    6333399 kB\n");
    const auto metrics = create_metrics_platform(root.root());
    EXPECT_DOUBLE_EQ(metrics->memory_total_gb(), 16.0);
    EXPECT_DOUBLE_EQ(metrics->memory_used_gb(), 10.0);

    // No cgroup files exist yet, so there is no limit to measure headroom against. The same
    // platform object sees them once written below, so they are not read just at construction.
    EXPECT_EQ(metrics->memory_headroom_gb(), -1);

    // A cgroup limit of 2 GiB holding 0.5 GiB leaves 1.5, whatever the machine has free.
    root.write("proc/self/cgroup", "0::/box\n");
    // The mount point from this line joined with the "/box" path from proc/self/cgroup leads to
    // sys/fs/cgroup/box under the root, where the limit and current use are read.
    root.write("proc/self/mountinfo", "30 25 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n");
    root.write("sys/fs/cgroup/box/memory.max", "2147483648\n");
    root.write("sys/fs/cgroup/box/memory.current", "536870912\n");
    EXPECT_DOUBLE_EQ(metrics->memory_headroom_gb(), 1.5);
    // The cgroup limit affects headroom alone; the total still describes the machine.
    EXPECT_DOUBLE_EQ(metrics->memory_total_gb(), 16.0);

    MachineTree empty;
    const auto none = create_metrics_platform(empty.root());
    EXPECT_EQ(none->memory_total_gb(), 0);
    EXPECT_EQ(none->memory_used_gb(), 0);
}

TEST(GpuMetrics, PrimaryIsTheLargestCapacityThenTheSmallestId) {
    Scripted s;
    // The smaller card is fully busy and the larger nearly idle, which shows that load plays no
    // part in choosing the primary.
    s.corvane = {sample("corvane:0000:03:00.0", 8, 100, 7)};
    s.nvidia = {sample("nvidia:GPU-a", 16, 10, 2), sample("nvidia:GPU-b", -1, 50, 1)};
    GpuMetrics metrics = s.platform.gpu_metrics();
    ASSERT_EQ(metrics.gpus.size(), 3u);
    EXPECT_EQ(metrics.primary_gpu_id, "nvidia:GPU-a");
    // The top-level figures are copied from the primary GPU, not summed or averaged over the
    // three.
    EXPECT_EQ(metrics.usage_percent, 10);
    EXPECT_EQ(metrics.memory_used_gb, 2);
    EXPECT_EQ(metrics.gpus[1].id, "corvane:0000:03:00.0");
    EXPECT_EQ(metrics.gpus[2].id, "nvidia:GPU-b");  // unknown capacity last

    Scripted equal;
    equal.corvane = {sample("corvane:0000:03:00.0", 8, 1, 1)};
    equal.nvidia = {sample("nvidia:GPU-a", 8, 1, 1)};
    // With equal capacity the ids are compared as text, and "corvane" sorts before "nvidia".
    EXPECT_EQ(equal.platform.gpu_metrics().primary_gpu_id, "corvane:0000:03:00.0");
}

TEST(GpuMetrics, MissingGpusKeepTheirIdentityForThreeHundredSeconds) {
    Scripted s;
    s.nvidia = {sample("nvidia:GPU-a", 16, 10, 2)};
    // The result is ignored; this call lets the platform remember the GPU before it disappears.
    s.platform.gpu_metrics();
    s.nvidia.clear();
    s.advance_seconds(299);
    GpuMetrics metrics = s.platform.gpu_metrics();
    ASSERT_EQ(metrics.gpus.size(), 1u);
    EXPECT_EQ(metrics.gpus[0].name, "nvidia:GPU-a name");
    EXPECT_EQ(metrics.gpus[0].memory_total_gb, 16);
    // Name and capacity are kept, but the live readings become -1 so that stale load is not shown
    // as current.
    EXPECT_EQ(metrics.gpus[0].gpu_percent, -1);
    EXPECT_EQ(metrics.gpus[0].memory_used_gb, -1);
    s.advance_seconds(1);
    EXPECT_EQ(s.platform.gpu_metrics().gpus.size(), 1u);  // exactly 300 s keeps it
    // Now 301 seconds since the GPU was last sampled. The calls at 299 and 300 seconds still
    // listed it, yet did not restart the period.
    s.advance_seconds(1);
    metrics = s.platform.gpu_metrics();
    EXPECT_TRUE(metrics.gpus.empty());
    EXPECT_EQ(metrics.usage_percent, -1);
    EXPECT_EQ(metrics.primary_gpu_id, "");
}

TEST(GpuMetrics, OutOfRangeValuesCountAsUnavailable) {
    Scripted s;
    s.corvane = {sample("corvane:0000:03:00.0", 8, 40, 1, "shared")};
    s.platform.gpu_metrics();
    // Neither the negative total nor the "unknown" type replaces the 8 and "shared" remembered
    // from the first call. Load and used memory have no such fallback: 150 percent and NaN both
    // become -1.
    s.corvane = {sample("corvane:0000:03:00.0", -3, 150, std::nan(""), "unknown")};
    const GpuMetrics metrics = s.platform.gpu_metrics();
    EXPECT_EQ(metrics.gpus[0].gpu_percent, -1);
    EXPECT_EQ(metrics.gpus[0].memory_used_gb, -1);
    EXPECT_EQ(metrics.gpus[0].memory_total_gb, 8);
    EXPECT_EQ(metrics.gpus[0].memory_type, "shared");
}

TEST(DrmSampling, CorvaneCardsWithTheirCounters) {
    MachineTree tree;
    tree.add_corvane_devices(true);
    tree.add_pci("0000:05:00.0", "0x1c4b", "0x1111", "0x030000", "corvanegpu");
    tree.add_pci("0000:01:00.0", "0x10de", "0x2204", "0x030000", "nvidia");
    tree.add_drm_card("card0", "0000:c3:00.0", true);
    tree.add_drm_card("card1", "0000:03:00.0", true);
    tree.add_drm_card("card2", "0000:05:00.0", false);  // drives displays only
    // Has a render node but belongs to another vendor, so it must be left out.
    tree.add_drm_card("card3", "0000:01:00.0", true);
    // DRM lists connectors beside the cards, and this entry also starts with "card0"; it must not
    // be taken for another GPU.
    tree.write("sys/class/drm/card0-DP-1/status", "connected\n");
    const std::string integrated = "sys/bus/pci/devices/0000:c3:00.0/";
    tree.write(integrated + "gpu_busy_percent", "12\n");
    tree.write(integrated + "mem_info_vram_used", "268435456\n");
    tree.write(integrated + "mem_info_gtt_used", "1073741824\n");
    const std::string discrete = "sys/bus/pci/devices/0000:03:00.0/";
    tree.write(discrete + "gpu_busy_percent", "99\n");
    tree.write(discrete + "mem_info_vram_used", "2147483648\n");

    const std::vector<GpuDeviceMetrics> samples = collect_corvane_gpu_samples(tree.root());
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[0].id, "corvane:0000:c3:00.0");
    EXPECT_EQ(samples[0].name, "Corvane Brevik 780M Graphics");
    EXPECT_EQ(samples[0].memory_type, "shared");
    // For shared memory VRAM and GTT are added: 0.5 + 16 GiB in total, 0.25 + 1 GiB in use. The
    // discrete card below counts just its VRAM.
    EXPECT_DOUBLE_EQ(samples[0].memory_total_gb, 16.5);
    EXPECT_DOUBLE_EQ(samples[0].memory_used_gb, 1.25);
    EXPECT_DOUBLE_EQ(samples[0].gpu_percent, 12);
    // Samples follow the card numbers, not the bus addresses, so c3:00.0 on card0 precedes 03:00.0
    // on card1.
    EXPECT_EQ(samples[1].id, "corvane:0000:03:00.0");
    EXPECT_EQ(samples[1].memory_type, "dedicated");
    EXPECT_DOUBLE_EQ(samples[1].memory_total_gb, 24);
    EXPECT_DOUBLE_EQ(samples[1].memory_used_gb, 2);

    MachineTree none;
    EXPECT_TRUE(collect_corvane_gpu_samples(none.root()).empty());
}

TEST(ThisMachine, ReportsCpuAndRam) {
    const std::unique_ptr<SystemMetricsPlatform> platform = create_metrics_platform();
    EXPECT_EQ(platform->platform_name(), "Linux");
    EXPECT_GT(platform->memory_total_gb(), 0.1);
    EXPECT_GT(platform->memory_used_gb(), 0);
    // Used memory is rounded to a tenth and the total is not, so on a nearly full machine it can
    // exceed the total by up to 0.05.
    EXPECT_LE(platform->memory_used_gb(), platform->memory_total_gb() + 0.05);
    CpuSampleState state;
    EXPECT_EQ(platform->cpu_usage_percent(state.mutex, state.previous_total, state.previous_idle), 0);
    // Follows the priming call at once, so the interval may hold few or no ticks; just the range
    // can be checked.
    const double busy = platform->cpu_usage_percent(state.mutex, state.previous_total, state.previous_idle);
    EXPECT_GE(busy, 0);
    EXPECT_LE(busy, 100);
    EXPECT_EQ(platform->npu_usage_percent(), -1);
    // Accepts both 0 and the -1 used for an unavailable reading.
    EXPECT_LE(platform->gpu_memory_used_gb(), 0);  // no GPU here
}

}  // namespace
}  // namespace nimbo
