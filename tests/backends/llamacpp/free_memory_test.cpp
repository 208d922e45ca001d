// The free-memory probe: vendor and device choice, the GPU readings, and the
// answer with its unified, reliable and free-RAM details.

#include "server/backends/llamacpp/free_memory.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/fixed_system_info.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_temp_dir.h"

namespace {

using namespace nimbo::backends::llamacpp;
using nimbo::GpuInfo;

TEST(DetectGpuVendor, Table) {
    struct Case {
        std::string backend, device;
        GpuVendor vendor;
    } cases[] = {
        {"tessar-stable", "auto", GpuVendor::Tessar},
        {"vulkan", "", GpuVendor::None},
        {"", "CUDA1", GpuVendor::Cuda},
        {"CUDA", "tessar0", GpuVendor::Cuda},
        {"cpu", "Tessar0", GpuVendor::Tessar},
        {"Metal", "", GpuVendor::Metal},
        {"auto", "", GpuVendor::None},
        {"", "", GpuVendor::None},
    };
    for (const auto& c : cases) EXPECT_EQ(detect_gpu_vendor(c.backend, c.device), c.vendor) << c.backend << c.device;
}

TEST(ParseDeviceSelection, Table) {
    struct Case {
        std::string device;
        bool matches, valid;
        std::vector<int> indices;
    } cases[] = {
        {"vulkan0", false, true, {}}, {"cuda", true, true, {}},
        {"CUDA1", true, true, {1}},   {"cuda0,cuda2", true, true, {0, 2}},
        {"cudax", true, false, {}},   {"cuda0,vulkan1", true, false, {}},
        {"cuda-1", true, false, {}},  {"cuda99999999999", true, false, {}},
        {"cuda0,", true, false, {}},
    };
    for (const auto& c : cases) {
        const DeviceSelection s = parse_device_selection(c.device, "CUDA");
        EXPECT_EQ(s.matches_prefix, c.matches) << c.device;
        EXPECT_EQ(s.valid, c.valid) << c.device;
        EXPECT_EQ(s.indices, c.indices) << c.device;
    }
}

GpuInfo nvidia(int index, const std::string& uuid, double total, double used) {
    GpuInfo g;
    g.available = true;
    g.index = index;
    g.uuid = uuid;
    g.vram_gb = total;
    g.vram_used_gb = used;
    return g;
}

TEST(CudaGpuMemory, DeviceOptionAndVisibleDevices) {
    // Index 1 has the less free memory (10 GB against 20).
    const std::vector<GpuInfo> gpus = {nvidia(0, "GPU-aaaa-1", 24, 4), nvidia(1, "GPU-aaaa-2", 12, 2)};
    struct Case {
        std::string device;
        std::optional<std::string> visible;
        double total;
        std::string label;
    } cases[] = {
        {"", std::nullopt, 24, "NVIDIA"},
        {"cuda1", std::nullopt, 12, "NVIDIA CUDA1"},
        {"cuda0", "1,0", 12, "NVIDIA CUDA0"},  // device 0 is the GPU whose index is 1
        {"cuda0,cuda1", std::nullopt, 12, "NVIDIA CUDA1"},
        {"cudax", "1", 24, "NVIDIA"},  // an unusable option ignores the visibility list
        {"", "", 0, ""},
        {"", "-1", 0, ""},
        {"", "GPU-aaaa-2", 12, "NVIDIA"},
        {"", "GPU-aaaa", 0, ""},  // two GPUs match the prefix
        {"cuda5", std::nullopt, 0, ""},
    };
    for (const auto& c : cases) {
        const GpuMemoryReading r = query_cuda_gpu_memory(gpus, c.device, true, c.visible);
        EXPECT_EQ(r.total_gb, c.total) << c.device << " / " << c.visible.value_or("(unset)");
        EXPECT_EQ(r.label, c.label) << c.device << " / " << c.visible.value_or("(unset)");
    }
    // Without honouring, the visibility list is not read.
    EXPECT_EQ(query_cuda_gpu_memory(gpus, "", false, "").total_gb, 24);
}

GpuInfo corvane(double vram, double vram_used, double shared, double shared_used) {
    GpuInfo g;
    g.available = true;
    g.vram_gb = vram;
    g.vram_used_gb = vram_used;
    g.virtual_mem_gb = shared;
    g.virtual_mem_used_gb = shared_used;
    return g;
}

TEST(TessarGpuMemory, IntegratedIsUnifiedAndDiscreteComesFirst) {
    const GpuInfo igpu = corvane(0.5, 0.1, 16, 1.0);
    const GpuInfo dgpu = corvane(16, 2, 32, -1);
    GpuMemoryReading r = query_tessar_gpu_memory(igpu, {}, "auto");
    EXPECT_EQ(r.label, "Corvane iGPU");
    EXPECT_TRUE(r.unified);
    EXPECT_DOUBLE_EQ(r.total_gb, 16.5);
    EXPECT_DOUBLE_EQ(r.used_gb, 1.1);

    r = query_tessar_gpu_memory(igpu, {dgpu}, "");
    EXPECT_EQ(r.label, "Corvane dGPU");
    EXPECT_FALSE(r.unified);
    EXPECT_EQ(r.total_gb, 16);

    r = query_tessar_gpu_memory(igpu, {dgpu}, "tessar0,tessar1");
    EXPECT_EQ(r.label, "Corvane Tessar1");  // 14 GB free against 15.4
    EXPECT_EQ(query_tessar_gpu_memory(igpu, {dgpu}, "tessarx").total_gb, 0);
    EXPECT_EQ(query_tessar_gpu_memory(GpuInfo{}, {}, "").total_gb, 0);
}

class FakeSystem : public nimbo::testing::FixedSystemInfo {
public:
    GpuInfo integrated_gpu_info() override { return integrated; }
    std::vector<GpuInfo> discrete_gpu_info() override { return discrete; }
    std::vector<GpuInfo> nvidia_gpu_info() override { return nvidia_gpus; }
    GpuInfo metal_info() override { return {}; }

    GpuInfo integrated;
    std::vector<GpuInfo> discrete;
    std::vector<GpuInfo> nvidia_gpus;
};

class FakeMetrics : public nimbo::SystemMetricsPlatform {
public:
    FakeMetrics(double total, double used, double gpu_used, double headroom = -1)
        : total_(total), used_(used), gpu_used_(gpu_used), headroom_(headroom) {}
    double memory_used_gb() override { return used_; }
    double memory_total_gb() override { return total_; }
    double memory_headroom_gb() override { return headroom_; }
    double gpu_memory_used_gb() override { return gpu_used_; }
    std::string platform_name() override { return "Fake"; }
    double cpu_usage_percent(std::mutex&, uint64_t&, uint64_t&) override { return 0; }
    double gpu_usage_percent() override { return -1; }
    nimbo::GpuMetrics gpu_metrics() override { return {}; }
    double npu_usage_percent() override { return -1; }

private:
    double total_, used_, gpu_used_, headroom_;
};

TEST(AvailableMemory, AnswersAndTheirDetails) {
    nimbo::testing::LogCapture logs;
    FakeSystem system;
    FakeMetrics metrics(32, 20, -1);
    FreeMemoryDetails details;

    // An integrated GPU only: unified, never above RAM total - RAM in use.
    system.integrated = corvane(0.5, 0.1, 16, 1.0);
    EXPECT_DOUBLE_EQ(available_memory_gb(system, &metrics, {nimbo::DEVICE_GPU, GpuVendor::Tessar, "auto"}, &details),
                     12.0);
    EXPECT_TRUE(details.unified);
    EXPECT_TRUE(details.reliable);
    EXPECT_DOUBLE_EQ(details.ram_free_gb, 12.0);
    EXPECT_TRUE(
        logs.contains("get_available_memory_gb: GPU (Corvane iGPU) total=16.50 GB, used=1.10 GB → 12.00 GB "
                      "available "));

    // A discrete GPU whose usage nobody knows.
    system.integrated = {};
    system.discrete = {corvane(16, -1, 32, -1)};
    EXPECT_EQ(available_memory_gb(system, &metrics, {nimbo::DEVICE_GPU, GpuVendor::Tessar, ""}, &details), 0);
    EXPECT_FALSE(details.reliable);
    EXPECT_TRUE(logs.contains("get_available_memory_gb: no reliable GPU/RAM usage; using context fallback"));

    // With its usage known: total - used, and the free RAM beside it.
    system.discrete = {corvane(16, 6, 32, -1)};
    EXPECT_DOUBLE_EQ(available_memory_gb(system, &metrics, {nimbo::DEVICE_GPU, GpuVendor::None, ""}, &details), 10.0);
    EXPECT_FALSE(details.unified);
    EXPECT_DOUBLE_EQ(details.ram_free_gb, 12.0);

    // An explicit vendor that is not there.
    EXPECT_EQ(available_memory_gb(system, &metrics, {nimbo::DEVICE_GPU, GpuVendor::Cuda, ""}, &details), 0);
    EXPECT_TRUE(logs.contains("get_available_memory_gb: selected GPU vendor unavailable"));

    // CPU models: physical RAM.
    EXPECT_DOUBLE_EQ(available_memory_gb(system, &metrics, {nimbo::DEVICE_CPU, GpuVendor::None, ""}, &details), 12.0);
    EXPECT_TRUE(details.reliable);
    EXPECT_TRUE(
        logs.contains("get_available_memory_gb: CPU/NPU (physical RAM) total=32.00 GB, used=20.00 GB → "
                      "12.00 GB available "));

    // No metrics: the discrete GPU's shared memory stands in.
    system.discrete = {corvane(16, 6, 24, -1)};
    EXPECT_DOUBLE_EQ(available_memory_gb(system, nullptr, {nimbo::DEVICE_NPU, GpuVendor::None, ""}, &details), 24.0);
    EXPECT_TRUE(logs.contains("(Corvane dGPU GTT proxy)"));

    system.discrete = {};
    EXPECT_EQ(available_memory_gb(system, nullptr, {nimbo::DEVICE_CPU, GpuVendor::None, ""}, &details), 0);
    EXPECT_FALSE(details.reliable);
    EXPECT_TRUE(logs.contains("get_available_memory_gb: could not determine memory, returning 0.0"));
}

// A server in a container has the RAM its cgroup still lets it take, however
// much the machine has free; a discrete GPU's own memory is not the cgroup's.
TEST(AvailableMemory, TheProcessesCgroupLimitBoundsTheFreeRam) {
    struct Case {
        const char* what;
        GpuInfo integrated;
        std::vector<GpuInfo> discrete;
        nimbo::DeviceType devices;
        double headroom;
        double available;
        double ram_free;
    } cases[] = {
        {"a CPU model under a tight limit", {}, {}, nimbo::DEVICE_CPU, 5, 5, -1},
        {"a CPU model under a limit wider than the free RAM", {}, {}, nimbo::DEVICE_CPU, 20, 12, -1},
        {"a CPU model with nothing left", {}, {}, nimbo::DEVICE_CPU, 0, 0, -1},
        {"an integrated GPU's unified memory", corvane(0.5, 0.1, 16, 1.0), {}, nimbo::DEVICE_GPU, 4, 4, 4},
        {"a discrete GPU keeps its own memory", {}, {corvane(16, 6, 32, -1)}, nimbo::DEVICE_GPU, 3, 10, 3},
    };
    for (const Case& c : cases) {
        FakeSystem system;
        system.integrated = c.integrated;
        system.discrete = c.discrete;
        FakeMetrics metrics(32, 20, -1, c.headroom);
        FreeMemoryDetails details;
        EXPECT_DOUBLE_EQ(available_memory_gb(system, &metrics, {c.devices, GpuVendor::None, ""}, &details), c.available)
            << c.what;
        EXPECT_DOUBLE_EQ(details.ram_free_gb, c.ram_free) << c.what;
    }
}

TEST(AvailableMemory, ThisMachinesRamAnswersForCpuAndGpuWithoutVendor) {
    FreeMemoryDetails details;
    EXPECT_GT(get_available_memory_gb(nimbo::DEVICE_CPU, GpuVendor::None, "", &details), 0);
    EXPECT_TRUE(details.reliable);
    // No GPU is found here, so a GPU model without a vendor falls back to RAM.
    EXPECT_GT(get_available_memory_gb(nimbo::DEVICE_GPU, GpuVendor::None, ""), 0);
    EXPECT_EQ(get_available_memory_gb(nimbo::DEVICE_GPU, GpuVendor::Cuda, ""), 0);
}

}  // namespace
