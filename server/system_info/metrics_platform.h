#pragma once
// The host's current resource use: CPU busy share, RAM installed and in use,
// and per-GPU utilisation and memory, with a primary GPU whose figures stand
// for the GPU side in one-value reports. Negative figures mean unavailable;
// memory is in GiB (2^30 bytes), percentages run from 0 to 100.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace nimbo {

struct GpuDeviceMetrics {
    std::string id;      // "corvane:<bus id>", "nvidia:<uuid>" or "nvidia:index:<n>"
    std::string vendor;  // "corvane" or "nvidia"
    std::string name;
    std::string memory_type = "unknown";  // "dedicated", "shared" or "unknown"
    double gpu_percent = -1;
    double memory_total_gb = -1;
    double memory_used_gb = -1;
};

struct GpuMetrics {
    double usage_percent = -1;           // the primary GPU's
    double memory_used_gb = -1;          // the primary GPU's
    std::string primary_gpu_id;          // empty when there is no GPU
    std::vector<GpuDeviceMetrics> gpus;  // primary first
};

// The caller's CPU sampling state; counters are in the system's tick unit,
// and a total of 0 means no reading has been taken.
struct CpuSampleState {
    std::mutex mutex;
    uint64_t previous_total = 0;
    uint64_t previous_idle = 0;
};

class SystemMetricsPlatform {
public:
    virtual ~SystemMetricsPlatform() = default;
    virtual std::string platform_name() = 0;
    // Busy share since the previous call with the same state (0 on the first
    // and when no time passed; always within 0 to 100); -1 when the counters
    // cannot be read, leaving the state unchanged. Holds `mutex` throughout.
    virtual double cpu_usage_percent(std::mutex& mutex, uint64_t& previous_total, uint64_t& previous_idle) = 0;
    // In use, rounded to one decimal; 0 when unknown.
    virtual double memory_used_gb() = 0;
    // Installed, not rounded; 0 when unknown.
    virtual double memory_total_gb() = 0;
    // What the process's cgroup memory limits still let it take; -1 when none is set.
    virtual double memory_headroom_gb() { return -1; }
    // Each runs a whole GPU collection.
    virtual double gpu_usage_percent() = 0;
    virtual double gpu_memory_used_gb() = 0;
    virtual GpuMetrics gpu_metrics() = 0;
    virtual double npu_usage_percent() = 0;
};

using GpuSampleSource = std::function<std::vector<GpuDeviceMetrics>()>;

struct MetricsSources {
    std::string root = "/";                  // below which /proc and /sys are read
    GpuSampleSource corvane_samples;         // empty: the DRM devices below `root`
    GpuSampleSource nvidia_samples;          // empty: the process-wide NVML collector
    std::function<int64_t()> steady_now_ns;  // empty: the steady clock
};

// A GPU keeps its identity, name and capacity in the output for 300 seconds
// after the last sample that named it.
class LinuxMetricsPlatform : public SystemMetricsPlatform {
public:
    explicit LinuxMetricsPlatform(MetricsSources sources = {});

    std::string platform_name() override { return "Linux"; }
    double cpu_usage_percent(std::mutex& mutex, uint64_t& previous_total, uint64_t& previous_idle) override;
    double memory_used_gb() override;
    double memory_total_gb() override;
    double memory_headroom_gb() override;
    double gpu_usage_percent() override { return gpu_metrics().usage_percent; }
    double gpu_memory_used_gb() override { return gpu_metrics().memory_used_gb; }
    GpuMetrics gpu_metrics() override;
    double npu_usage_percent() override { return -1; }

private:
    void expire_and_reset(int64_t now);
    void apply_sample(const GpuDeviceMetrics& sample, int64_t now);

    MetricsSources sources_;
    std::mutex mutex_;  // guards the two maps, which hold the same ids
    std::map<std::string, GpuDeviceMetrics> gpu_cache_;
    std::map<std::string, int64_t> last_seen_;  // steady-clock ns of the last sample naming the id
};

// The Linux platform over `root` ("/" on a real machine, a fixture tree in tests).
std::unique_ptr<SystemMetricsPlatform> create_metrics_platform(const std::string& root = "/");

// a before b: larger known capacity first, then smaller id.
bool gpu_order_before(const GpuDeviceMetrics& a, const GpuDeviceMetrics& b);

}  // namespace nimbo
