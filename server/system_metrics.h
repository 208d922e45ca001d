#pragma once
// The host's current resource use. Only the memory figures that free-memory
// sizing reads exist so far: RAM from /proc/meminfo; GPU memory in use is not
// measured yet and reads as unknown.

#include <memory>
#include <string>

namespace nimbo {

class SystemMetricsPlatform {
public:
    virtual ~SystemMetricsPlatform() = default;
    // RAM in use (total minus available) in GiB, rounded to 0.1; 0 when the query fails.
    virtual double memory_used_gb() = 0;
    // Physical RAM in GiB; 0 when the query fails.
    virtual double memory_total_gb() = 0;
    // GiB in use on the GPU; 0 or below when unknown.
    virtual double gpu_memory_used_gb() = 0;
};

// `root` is "/" on a real machine, a fixture tree in tests.
std::unique_ptr<SystemMetricsPlatform> create_metrics_platform(const std::string& root = "/");

}  // namespace nimbo
