#include "server/system_info.h"

namespace nimbo {

namespace {

class LinuxSystemInfo final : public SystemInfo {
public:
    GpuInfo integrated_gpu_info() override { return {}; }
    std::vector<GpuInfo> discrete_gpu_info() override { return {}; }
    std::vector<GpuInfo> nvidia_gpu_info() override { return {}; }
    GpuInfo metal_info() override { return {}; }
};

}  // namespace

std::unique_ptr<SystemInfo> create_system_info() { return std::make_unique<LinuxSystemInfo>(); }

}  // namespace nimbo
