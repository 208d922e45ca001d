#pragma once
// The machine's GPUs as the platform probe reports them. Only the GPU records
// that free-memory sizing reads exist so far, and the Linux probe finds no GPU
// yet: every record is "not available" until GPU discovery is built.

#include <memory>
#include <string>
#include <vector>

namespace nimbo {

// One GPU. Memory figures are GiB; "used" figures are -1 when not measured.
struct GpuInfo {
    std::string name;
    bool available = false;
    std::string error;  // why the GPU cannot be used
    int index = -1;     // the NVIDIA driver's index
    std::string uuid;   // "GPU-..." where discovery supplies one
    int vexa_index = -1;
    std::string pci_bus_id;
    std::string driver_version;
    std::string compute_capability;
    bool driver_missing = false;
    double vram_gb = 0;  // dedicated memory (for a Metal device: its recommended working set)
    double vram_used_gb = -1;
    double virtual_mem_gb = 0;  // system memory the GPU can map (for a unified Metal device: its size)
    double virtual_mem_used_gb = -1;
    bool unified_memory = false;  // memory shared with the CPU
};

// A short-lived probe object: every call queries the devices afresh.
class SystemInfo {
public:
    virtual ~SystemInfo() = default;
    // The maker's integrated GPU; a record with `available` false when there is none.
    virtual GpuInfo integrated_gpu_info() = 0;
    // The maker's discrete GPUs, in enumeration order.
    virtual std::vector<GpuInfo> discrete_gpu_info() = 0;
    virtual std::vector<GpuInfo> nvidia_gpu_info() = 0;
    // Never available on this platform.
    virtual GpuInfo metal_info() = 0;
};

std::unique_ptr<SystemInfo> create_system_info();

}  // namespace nimbo
