#include "server/system_info/metrics_platform.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "server/system_info/drm_gpu_sampling.h"
#include "server/system_info/nvidia_gpu_sampling.h"
#include "server/utils/machine/process_budget.h"
#include "server/utils/machine/sysfs_devices.h"

namespace nimbo {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kGpuCacheLifetimeNs = 300'000'000'000;
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

struct CpuTimes {
    uint64_t total = 0;
    uint64_t idle = 0;
};

// The aggregate "cpu" line of /proc/stat; guest time is already in user time.
std::optional<CpuTimes> read_cpu_times(const std::string& root) {
    std::ifstream in(fs::path(root) / "proc/stat");
    std::string line;
    if (!std::getline(in, line) || line.rfind("cpu ", 0) != 0) return std::nullopt;
    std::istringstream fields(line.substr(4));
    uint64_t values[8] = {};
    int read = 0;
    while (read < 8 && fields >> values[read]) ++read;
    if (read < 4) return std::nullopt;
    CpuTimes times;
    for (int i = 0; i < read; ++i) times.total += values[i];
    times.idle = values[3] + (read > 4 ? values[4] : 0);  // idle and iowait
    return times;
}

bool valid_percent(double value) { return std::isfinite(value) && value >= 0 && value <= 100; }
bool valid_amount(double value) { return std::isfinite(value) && value >= 0; }

int64_t steady_now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

bool gpu_order_before(const GpuDeviceMetrics& a, const GpuDeviceMetrics& b) {
    if (a.memory_total_gb != b.memory_total_gb) return a.memory_total_gb > b.memory_total_gb;
    return a.id < b.id;
}

LinuxMetricsPlatform::LinuxMetricsPlatform(MetricsSources sources) : sources_(std::move(sources)) {
    const std::string root = sources_.root;
    if (!sources_.corvane_samples) sources_.corvane_samples = [root] { return collect_corvane_gpu_samples(root); };
    if (!sources_.nvidia_samples) sources_.nvidia_samples = collect_nvidia_gpu_samples;
    if (!sources_.steady_now_ns) sources_.steady_now_ns = steady_now;
}

double LinuxMetricsPlatform::cpu_usage_percent(std::mutex& mutex, uint64_t& previous_total, uint64_t& previous_idle) {
    std::lock_guard lock(mutex);
    const std::optional<CpuTimes> now = read_cpu_times(sources_.root);
    if (!now) return -1;
    const uint64_t old_total = previous_total;
    const uint64_t old_idle = previous_idle;
    previous_total = now->total;
    previous_idle = now->idle;
    if (old_total == 0) return 0;
    // Counters can step back (a CPU taken offline, a reset counter): work on
    // signed differences and keep the share within 0 to 100.
    const double elapsed = static_cast<double>(static_cast<int64_t>(now->total - old_total));
    const double idle = static_cast<double>(static_cast<int64_t>(now->idle - old_idle));
    if (elapsed <= 0) return 0;
    return std::clamp((elapsed - idle) * 100.0 / elapsed, 0.0, 100.0);
}

double LinuxMetricsPlatform::memory_used_gb() {
    const utils::DeviceProperties host(sources_.root);
    const uint64_t total = host.physical_memory_bytes();
    const uint64_t available = host.available_memory_bytes();
    if (total == 0 || available == 0 || available > total) return 0;
    return std::round(static_cast<double>(total - available) / kGiB * 10.0) / 10.0;
}

double LinuxMetricsPlatform::memory_total_gb() {
    return static_cast<double>(utils::DeviceProperties(sources_.root).physical_memory_bytes()) / kGiB;
}

double LinuxMetricsPlatform::memory_headroom_gb() {
    const std::optional<uint64_t> bytes = utils::cgroup_memory_headroom(sources_.root);
    return bytes ? static_cast<double>(*bytes) / kGiB : -1;
}

void LinuxMetricsPlatform::expire_and_reset(int64_t now) {
    for (auto it = gpu_cache_.begin(); it != gpu_cache_.end();) {
        if (now - last_seen_[it->first] > kGpuCacheLifetimeNs) {
            last_seen_.erase(it->first);
            it = gpu_cache_.erase(it);
            continue;
        }
        it->second.gpu_percent = -1;
        it->second.memory_used_gb = -1;
        ++it;
    }
}

void LinuxMetricsPlatform::apply_sample(const GpuDeviceMetrics& sample, int64_t now) {
    if (sample.id.empty()) return;
    last_seen_[sample.id] = now;
    GpuDeviceMetrics& cached = gpu_cache_[sample.id];
    cached.id = sample.id;
    if (!sample.vendor.empty()) cached.vendor = sample.vendor;
    if (!sample.name.empty()) cached.name = sample.name;
    if (!sample.memory_type.empty() && sample.memory_type != "unknown") cached.memory_type = sample.memory_type;
    if (valid_amount(sample.memory_total_gb)) cached.memory_total_gb = sample.memory_total_gb;
    if (valid_percent(sample.gpu_percent)) cached.gpu_percent = sample.gpu_percent;
    if (valid_amount(sample.memory_used_gb)) cached.memory_used_gb = sample.memory_used_gb;
}

GpuMetrics LinuxMetricsPlatform::gpu_metrics() {
    std::vector<GpuDeviceMetrics> samples = sources_.corvane_samples();
    std::vector<GpuDeviceMetrics> nvidia = sources_.nvidia_samples();
    samples.insert(samples.end(), nvidia.begin(), nvidia.end());

    std::lock_guard lock(mutex_);
    const int64_t now = sources_.steady_now_ns();
    expire_and_reset(now);
    for (const GpuDeviceMetrics& sample : samples) apply_sample(sample, now);
    GpuMetrics result;
    for (const auto& [id, gpu] : gpu_cache_) result.gpus.push_back(gpu);
    std::sort(result.gpus.begin(), result.gpus.end(), gpu_order_before);
    if (!result.gpus.empty()) {
        result.primary_gpu_id = result.gpus.front().id;
        result.usage_percent = result.gpus.front().gpu_percent;
        result.memory_used_gb = result.gpus.front().memory_used_gb;
    }
    return result;
}

std::unique_ptr<SystemMetricsPlatform> create_metrics_platform(const std::string& root) {
    MetricsSources sources;
    sources.root = root;
    return std::make_unique<LinuxMetricsPlatform>(std::move(sources));
}

}  // namespace nimbo
