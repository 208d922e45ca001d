/*
 * Gathers the platform's readings into one JSON document. Negative figures mean "unknown"
 * throughout and are turned into null at a single place. The CPU share is the exception to a plain
 * reading: it depends on a previous sample held by the context, which is handed over together with
 * its mutex because callers share it.
 */
#include "server/services/host_usage.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "server/system_info/metrics_platform.h"

namespace nimbo {

using json = nlohmann::json;

double cpu_usage_percent(const ServerContext& context) {
    if (!context.metrics_platform || !context.cpu_sample) return -1;
    CpuSampleState& sample = *context.cpu_sample;
    return context.metrics_platform->cpu_usage_percent(sample.mutex, sample.previous_total, sample.previous_idle);
}

// NaN fails the comparison as well and becomes null, while 0 stays a number: an idle device is not
// an unknown one.
json number_or_null(double value) { return value >= 0 ? json(value) : json(nullptr); }

nlohmann::ordered_json system_stats_json(const ServerContext& context) {
    using ojson = nlohmann::ordered_json;
    // Members keep the order in which they are assigned, so moving a line below changes the
    // document.
    ojson doc = ojson::object();
    doc["cpu_percent"] = number_or_null(cpu_usage_percent(context));
    SystemMetricsPlatform* platform = context.metrics_platform;
    doc["memory_gb"] = platform ? platform->memory_used_gb() : 0.0;
    // One snapshot, so the overall figures and the per-GPU records agree.
    const GpuMetrics gpu = platform ? platform->gpu_metrics() : GpuMetrics{};
    doc["gpu_percent"] = number_or_null(gpu.usage_percent);
    doc["vram_gb"] = number_or_null(gpu.memory_used_gb);
    doc["primary_gpu_id"] = gpu.primary_gpu_id.empty() ? ojson(nullptr) : ojson(gpu.primary_gpu_id);
    ojson gpus = ojson::array();
    for (const GpuDeviceMetrics& device : gpu.gpus) {
        gpus.push_back(ojson{{"id", device.id},
                             {"vendor", device.vendor},
                             {"name", device.name},
                             {"memory_type", device.memory_type},
                             {"gpu_percent", number_or_null(device.gpu_percent)},
                             {"memory_total_gb", number_or_null(device.memory_total_gb)},
                             {"memory_used_gb", number_or_null(device.memory_used_gb)}});
    }
    doc["gpus"] = std::move(gpus);
    // Without a platform the -1 passes through number_or_null and comes out as null.
    doc["npu_percent"] = number_or_null(platform ? platform->npu_usage_percent() : -1);
    return doc;
}

}  // namespace nimbo
