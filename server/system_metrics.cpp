/*
 * Turns the byte counts of DeviceProperties into the GiB figures of the metrics interface.
 */
#include "server/system_metrics.h"

#include <cmath>

#include "server/utils/wmi_helper.h"

namespace nimbo {

namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

class LinuxMetricsPlatform final : public SystemMetricsPlatform {
public:
    explicit LinuxMetricsPlatform(const std::string& root) : device_(root) {}

    double memory_used_gb() override {
        const uint64_t total = device_.physical_memory_bytes();
        const uint64_t available = device_.available_memory_bytes();
        // Checked before the unsigned subtraction, which would wrap to a huge number if available
        // exceeded total.
        if (total == 0 || available == 0 || available > total) return 0;
        // Multiplying and dividing by 10 around the rounding keeps one decimal: 16 GiB total with
        // 9.74 available gives 6.26, returned as 6.3.
        return std::round(static_cast<double>(total - available) / kGiB * 10.0) / 10.0;
    }
    double memory_total_gb() override { return static_cast<double>(device_.physical_memory_bytes()) / kGiB; }
    // Not measured yet: unknown.
    double gpu_memory_used_gb() override { return -1; }

private:
    utils::DeviceProperties device_;
};

}  // namespace

std::unique_ptr<SystemMetricsPlatform> create_metrics_platform(const std::string& root) {
    return std::make_unique<LinuxMetricsPlatform>(root);
}

}  // namespace nimbo
