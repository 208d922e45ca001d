#pragma once
// The Linux probe of the host: processor, memory and system text from /proc,
// /sys and /etc; corvane GPUs and the NPU from the PCI devices of sysfs, with
// their DRM memory counters and the GPU probe program's device numbers; the
// NVIDIA GPUs from nvidia-smi, else sysfs. Every file is read below a root
// directory, so tests describe a machine with a fixture tree.

#include <string>
#include <vector>

#include "server/system_info/gpu_probe.h"
#include "server/system_info/system_info.h"

namespace nimbo {

class LinuxSystemInfo : public SystemInfo {
public:
    // `probe` runs the GPU probe program; null: the process-wide one.
    explicit LinuxSystemInfo(std::string root = "/", GpuProbeRunner* probe = nullptr);

    nlohmann::json base_info() override;
    CpuInfo cpu_info() override;
    GpuInfo integrated_gpu_info() override;
    std::vector<GpuInfo> discrete_gpu_info() override;
    std::vector<GpuInfo> nvidia_gpu_info() override;
    NpuInfo npu_info() override;
    GpuInfo metal_info() override { return {}; }
    std::string os_version() override;
    std::string npu_family() override;

    // Every corvane display device of the kind ("integrated" or "discrete");
    // one unavailable "No Corvane <kind> GPU found" record when there is none.
    std::vector<GpuInfo> query_corvane_gpus(const std::string& kind);

private:
    std::string root_;
    GpuProbeRunner& probe_;
};

}  // namespace nimbo
