/*
 * Drives NvmlCollector against a fake NVML library whose behaviour is picked through the
 * FAKE_NVML_MODE environment variable. The tests call collect() and check the samples, while
 * load_attempts() shows whether the library was opened again or kept. Retry timing is tested with
 * a clock moved by hand, so nothing sleeps. One test skips the library and checks how a single
 * device's data becomes a sample id.
 */
#include "server/system_info/nvidia_gpu_sampling.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "tests/support/scoped_temp_dir.h"

namespace nimbo {
namespace {

using testing::ScopedEnv;

// The fake library's count of NVML sessions still open.
int open_sessions() {
    // RTLD_NOLOAD finds only a library that is already in the process, so asking for the count
    // never loads the fake. A null handle therefore means no sessions.
    void* handle = dlopen(NIMBO_FAKE_NVML, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return 0;
    auto sessions = reinterpret_cast<int (*)()>(dlsym(handle, "fake_nvml_open_sessions"));
    // -1 marks a loaded library without the counter symbol, so it cannot pass for zero open
    // sessions.
    const int open = sessions ? sessions() : -1;
    // A successful RTLD_NOLOAD open still adds a reference, which would keep the library loaded
    // without this close.
    dlclose(handle);
    return open;
}

struct Clock {
    int64_t now = 1'000'000'000;
    // The returned function points at this Clock, so the Clock must outlive the collector that
    // holds it.
    std::function<int64_t()> function() {
        return [this] { return now; };
    }
    void advance_seconds(int64_t seconds) { now += seconds * 1'000'000'000; }
};

TEST(NvmlSampling, DevicesBecomeSamples) {
    ScopedEnv mode("FAKE_NVML_MODE", "");
    NvmlCollector collector(NIMBO_FAKE_NVML);
    const std::vector<GpuDeviceMetrics> samples = collector.collect();
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[0].id, "nvidia:GPU-8f2c");
    EXPECT_EQ(samples[0].vendor, "nvidia");
    EXPECT_EQ(samples[0].name, "NVIDIA GeForce RTX 4090");
    EXPECT_EQ(samples[0].memory_type, "unknown");
    EXPECT_DOUBLE_EQ(samples[0].gpu_percent, 37);
    EXPECT_DOUBLE_EQ(samples[0].memory_total_gb, 8);
    EXPECT_DOUBLE_EQ(samples[0].memory_used_gb, 2.5);
    EXPECT_EQ(samples[1].id, "nvidia:index:1");
    // No session stays open between collections, yet the library is kept: the second collect()
    // leaves the attempt count at 1.
    EXPECT_EQ(open_sessions(), 0);
    collector.collect();
    EXPECT_EQ(collector.load_attempts(), 1);
}

TEST(NvmlSampling, DeviceWithoutNameIsLeftOutAndNoDevicesKeepTheLibrary) {
    NvmlCollector collector(NIMBO_FAKE_NVML);
    {
        ScopedEnv mode("FAKE_NVML_MODE", "name_fail");
        const auto samples = collector.collect();
        ASSERT_EQ(samples.size(), 1u);
        EXPECT_EQ(samples[0].name, "NVIDIA L4");
    }
    ScopedEnv mode("FAKE_NVML_MODE", "none");
    EXPECT_TRUE(collector.collect().empty());
    EXPECT_TRUE(collector.collect().empty());
    EXPECT_EQ(collector.load_attempts(), 1);
}

TEST(NvmlSampling, FailedInitialisationWaitsThirtySecondsBeforeReloading) {
    Clock clock;
    NvmlCollector collector(NIMBO_FAKE_NVML, clock.function());
    ScopedEnv mode("FAKE_NVML_MODE", "init_fail");
    EXPECT_TRUE(collector.collect().empty());
    EXPECT_EQ(collector.load_attempts(), 1);
    clock.advance_seconds(10);
    EXPECT_TRUE(collector.collect().empty());
    EXPECT_EQ(collector.load_attempts(), 1);
    // 10 + 21 = 31 seconds after the failure, so the call at 10 seconds did not restart the wait.
    clock.advance_seconds(21);
    EXPECT_TRUE(collector.collect().empty());
    EXPECT_EQ(collector.load_attempts(), 2);
}

TEST(NvmlSampling, MissingOrIncompleteLibraryGivesNoSamples) {
    Clock clock;
    NvmlCollector absent("/nonexistent/libnvidia-ml.so.1", clock.function());
    EXPECT_TRUE(absent.collect().empty());
    clock.advance_seconds(10);
    EXPECT_TRUE(absent.collect().empty());
    EXPECT_EQ(absent.load_attempts(), 1);
    clock.advance_seconds(31);
    absent.collect();
    EXPECT_EQ(absent.load_attempts(), 2);

    NvmlCollector without_name(NIMBO_FAKE_NVML_WITHOUT_NAME, clock.function());
    EXPECT_FALSE(without_name.acquire());
    EXPECT_TRUE(without_name.collect().empty());
}

TEST(NvmlSampling, ConversionIds) {
    nvidia_metrics_detail::NvmlDeviceInfo info;
    EXPECT_EQ(nvidia_metrics_detail::nvml_device_to_metrics(info).id, "");
    info.name = "NVIDIA A10";
    info.index = 3;
    EXPECT_EQ(nvidia_metrics_detail::nvml_device_to_metrics(info).id, "nvidia:index:3");
    info.uuid = "GPU-x";
    EXPECT_EQ(nvidia_metrics_detail::nvml_device_to_metrics(info).id, "nvidia:GPU-x");
}

}  // namespace
}  // namespace nimbo
