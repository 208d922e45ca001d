#pragma once
// One metrics sample per NVIDIA GPU from the NVIDIA management library,
// loaded at run time and kept loaded while it works. After a failed load or
// a failed initialisation no new load is attempted for 30 seconds.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/system_info/metrics_platform.h"

namespace nimbo {

namespace nvidia_metrics_detail {

using NvmlDevice = void*;
using NvmlInitFn = int (*)();
using NvmlShutdownFn = int (*)();
using NvmlGetCountFn = int (*)(unsigned int*);
using NvmlGetHandleFn = int (*)(unsigned int, NvmlDevice*);
using NvmlGetTextFn = int (*)(NvmlDevice, char*, unsigned int);

struct NvmlUtilization {
    unsigned int gpu;
    unsigned int memory;
};
struct NvmlMemory {
    unsigned long long total;
    unsigned long long free;
    unsigned long long used;
};
using NvmlGetUtilizationFn = int (*)(NvmlDevice, NvmlUtilization*);
using NvmlGetMemoryFn = int (*)(NvmlDevice, NvmlMemory*);

// The loaded library and its entry points; unloaded with the last owner.
struct NvmlLibrary {
    explicit NvmlLibrary(const std::string& library);
    ~NvmlLibrary();
    NvmlLibrary(const NvmlLibrary&) = delete;
    NvmlLibrary& operator=(const NvmlLibrary&) = delete;

    void* handle = nullptr;
    NvmlInitFn nvmlInit = nullptr;
    NvmlShutdownFn nvmlShutdown = nullptr;
    NvmlGetCountFn nvmlDeviceGetCount = nullptr;
    NvmlGetHandleFn nvmlDeviceGetHandleByIndex = nullptr;
    NvmlGetTextFn nvmlDeviceGetName = nullptr;
    NvmlGetTextFn nvmlDeviceGetUUID = nullptr;                     // optional
    NvmlGetUtilizationFn nvmlDeviceGetUtilizationRates = nullptr;  // optional
    NvmlGetMemoryFn nvmlDeviceGetMemoryInfo = nullptr;             // optional
    bool usable = false;                                           // loaded, and the first five entry points found
};

struct NvmlDeviceInfo {
    unsigned int index = 0;
    std::string uuid;  // empty when NVML gave none
    std::string name;  // never empty
    double gpu_percent = -1;
    double memory_total_gb = -1;
    double memory_used_gb = -1;
};

// Initialises NVML, walks its devices and shuts it down again; nothing when
// NVML did not initialise or count its devices.
std::optional<std::vector<NvmlDeviceInfo>> enumerate_nvml_devices(const NvmlLibrary& library, bool want_utilisation);
GpuDeviceMetrics nvml_device_to_metrics(const NvmlDeviceInfo& device);

}  // namespace nvidia_metrics_detail

class NvmlCollector {
public:
    // `library` is what dlopen is asked for; `steady_now_ns` empty: the steady clock.
    explicit NvmlCollector(std::string library = "libnvidia-ml.so.1", std::function<int64_t()> steady_now_ns = {});

    // Samples in ascending NVML index order; empty when NVML is missing or fails.
    std::vector<GpuDeviceMetrics> collect();
    std::vector<nvidia_metrics_detail::NvmlDeviceInfo> query_devices(bool want_utilisation);
    // The cached library, a freshly loaded one, or null while waiting to retry.
    std::shared_ptr<nvidia_metrics_detail::NvmlLibrary> acquire();
    // How many times a load was attempted.
    int load_attempts();

private:
    std::string library_;
    std::function<int64_t()> now_;
    std::mutex mutex_;  // guards the three below; a load runs under it
    std::shared_ptr<nvidia_metrics_detail::NvmlLibrary> cached_;
    int64_t retry_at_ = 0;
    int load_attempts_ = 0;
};

// The process-wide collector over the system's NVML.
std::vector<GpuDeviceMetrics> collect_nvidia_gpu_samples();

}  // namespace nimbo
