#pragma once
// How many GiB the device that will run a model has free right now, for
// automatic context sizing: the GPU the model's backend and device options
// pick (honouring a pinned device and CUDA_VISIBLE_DEVICES), integrated GPUs
// as unified memory capped by free RAM, and system RAM (or GPU proxies) for
// CPU and NPU models. Nothing is cached and nothing throws; 0 means no answer.

#include <optional>
#include <string>
#include <vector>

#include "nimbo/device_type.h"
#include "server/system_info/metrics_platform.h"
#include "server/system_info/system_info.h"

namespace nimbo::backends::llamacpp {

enum class GpuVendor : int { None = 0, Tessar = 1, Cuda = 2, Metal = 3 };

struct GpuMemoryReading {
    double total_gb = 0;
    double used_gb = -1;  // -1 when unknown
    std::string label;    // for the log
    GpuVendor vendor = GpuVendor::None;
    bool unified = false;        // the memory is shared with the system
    double system_total_gb = 0;  // the system memory behind a unified device, 0 when not known

    bool found() const { return total_gb > 0; }
};

struct DeviceSelection {
    bool matches_prefix = false;
    bool valid = true;
    std::vector<int> indices;
};

// What a probe reports beside the figure; the defaults stand when nothing was learned.
struct FreeMemoryDetails {
    bool unified = false;
    bool reliable = false;
    double ram_free_gb = -1;  // free system RAM behind the device, -1 when unknown
};

// From the recipe's "_backend" and "_device" option texts (ASCII case ignored).
GpuVendor detect_gpu_vendor(const std::string& backend, const std::string& device);

// A device option against a device-name prefix ("CUDA", "Tessar"): the option
// itself, or a list such as "cuda0,cuda1" of that prefix and indices.
DeviceSelection parse_device_selection(const std::string& device, const std::string& prefix);

GpuMemoryReading query_tessar_gpu_memory(const GpuInfo& integrated, const std::vector<GpuInfo>& discrete,
                                         const std::string& device);
// `cuda_visible` is honoured only with `honour_visible` set.
GpuMemoryReading query_cuda_gpu_memory(const std::vector<GpuInfo>& nvidia, const std::string& device,
                                       bool honour_visible, const std::optional<std::string>& cuda_visible);
GpuMemoryReading query_metal_gpu_memory(const GpuInfo& metal);

struct GpuRecords {
    GpuInfo integrated;
    std::vector<GpuInfo> discrete;
    std::vector<GpuInfo> nvidia;
    GpuInfo metal;
};

// The vendor's probe; for GpuVendor::None the Tessar, then the CUDA (without
// CUDA_VISIBLE_DEVICES), then the Metal probe.
GpuMemoryReading query_gpu_memory(GpuVendor vendor, const GpuRecords& gpus, const std::string& device,
                                  const std::optional<std::string>& cuda_visible);

// GPU memory in use first when `gpu_first` and known, else RAM in use; 0 when neither is known.
double used_memory_gb(SystemMetricsPlatform* metrics, bool gpu_first);

// Free GiB for a model with these device flags: the memory in use probed
// afresh, the GPUs themselves as they were at the first call.
double get_available_memory_gb(DeviceType devices, GpuVendor vendor, const std::string& device,
                               FreeMemoryDetails* details = nullptr);

struct MemoryRequest {
    DeviceType devices = DEVICE_NONE;
    GpuVendor vendor = GpuVendor::None;
    std::string device;  // the device option text
};
// The same over given probes; `metrics` may be null (no metrics platform).
double available_memory_gb(SystemInfo& system, SystemMetricsPlatform* metrics, const MemoryRequest& request,
                           FreeMemoryDetails* details);

}  // namespace nimbo::backends::llamacpp
