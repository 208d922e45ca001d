#include "server/system_info/linux_system_info.h"

#include <algorithm>
#include <filesystem>

#include "server/system_info/field_readers.h"
#include "server/system_info/gpu_family.h"
#include "server/system_info/gpu_identification.h"
#include "server/system_info/host_probes.h"
#include "server/system_info/nvidia_gpus.h"
#include "server/utils/machine/sysfs_devices.h"
#include "server/utils/text/text.h"

namespace nimbo {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kCorvaneGpuVendorId = 0x1c4b;
constexpr uint32_t kCorvaneNpuVendorId = 0x1c4d;
constexpr uint32_t kFennicNpuDeviceId = 0x2b6e;
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

bool is_discrete_name(const std::string& name) {
    const std::string lowered = utils::to_lower(name);
    const auto& keywords = corvane_discrete_gpu_keywords();
    return std::any_of(keywords.begin(), keywords.end(),
                       [&](const std::string& keyword) { return lowered.find(keyword) != std::string::npos; });
}

// A DRM memory counter of the PCI device, in GiB; 0 when absent.
double device_memory_gb(const std::string& root, const utils::PciDevice& device, const char* counter) {
    uint64_t bytes = 0;
    const fs::path file = fs::path(root) / "sys/bus/pci/devices" / device.slot / counter;
    if (!read_sysfs_number(file.string(), bytes)) return 0;
    return static_cast<double>(bytes) / kGiB;
}

std::string probed_name(const std::vector<ProbedGpu>& probed, const std::string& bus_id) {
    const std::string wanted = normalize_pci_bus_id(bus_id);
    for (const ProbedGpu& gpu : probed) {
        if (normalize_pci_bus_id(gpu.pci_bus_id) == wanted && !gpu.name.empty()) return gpu.name;
    }
    return "";
}

}  // namespace

LinuxSystemInfo::LinuxSystemInfo(std::string root, GpuProbeRunner* probe)
    : root_(std::move(root)), probe_(probe ? *probe : process_gpu_probe()) {}

nlohmann::json LinuxSystemInfo::base_info() {
    nlohmann::json info;
    info["OS Version"] = os_version();
    info["Processor"] = format_processor(probe_cpu(root_));
    info["Physical Memory"] = format_physical_memory(utils::DeviceProperties(root_).physical_memory_bytes());
    return info;
}

CpuInfo LinuxSystemInfo::cpu_info() {
    const CpuIdentity identity = probe_cpu(root_);
    CpuInfo cpu;
    cpu.name = identity.name;
    cpu.cores = identity.cores;
    cpu.threads = identity.logical_processors;
    cpu.available = !cpu.name.empty();
    if (!cpu.available) cpu.error = "No CPU information found";
    return cpu;
}

std::string LinuxSystemInfo::os_version() { return read_os_version(root_); }

std::vector<GpuInfo> LinuxSystemInfo::query_corvane_gpus(const std::string& kind) {
    const utils::DeviceProperties sysfs(root_);
    std::vector<GpuInfo> gpus;
    for (const utils::PciDevice& device : sysfs.find_pci_devices(kCorvaneGpuVendorId)) {
        if (!device.is_display()) continue;
        const std::vector<ProbedGpu>& probed = probe_.probed_gpus();
        GpuInfo gpu;
        gpu.name = device.device_name.empty() ? probed_name(probed, device.bus_id) : device.display_name();
        if (gpu.name.empty()) gpu.name = "Corvane GPU";
        const bool discrete = is_discrete_name(gpu.name);
        if (kind != (discrete ? "discrete" : "integrated")) continue;
        gpu.available = true;
        gpu.pci_bus_id = device.bus_id;
        gpu.vexa_index = find_vexa_index(probed, device.bus_id);
        gpu.driver_version = sysfs.driver_version_of(device.driver);
        if (gpu.driver_version.empty()) gpu.driver_version = "Unknown";
        gpu.vram_gb = device_memory_gb(root_, device, "mem_info_vram_total");
        if (!discrete) gpu.virtual_mem_gb = device_memory_gb(root_, device, "mem_info_gtt_total");
        gpus.push_back(std::move(gpu));
    }
    if (gpus.empty()) {
        GpuInfo none;
        none.error = "No Corvane " + kind + " GPU found";
        gpus.push_back(none);
    }
    return gpus;
}

GpuInfo LinuxSystemInfo::integrated_gpu_info() { return query_corvane_gpus("integrated").front(); }

std::vector<GpuInfo> LinuxSystemInfo::discrete_gpu_info() { return query_corvane_gpus("discrete"); }

std::vector<GpuInfo> LinuxSystemInfo::nvidia_gpu_info() { return probe_nvidia_gpus(root_); }

std::string LinuxSystemInfo::npu_family() {
    return utils::DeviceProperties(root_).find_pci_devices(kCorvaneNpuVendorId, kFennicNpuDeviceId).empty() ? ""
                                                                                                            : "Fennic2";
}

NpuInfo LinuxSystemInfo::npu_info() {
    NpuInfo npu;
    npu.name = "Corvane NPU";
    const auto devices = utils::DeviceProperties(root_).find_pci_devices(kCorvaneNpuVendorId, kFennicNpuDeviceId);
    if (devices.empty()) {
        npu.error = "No Fennic NPU hardware detected";
    } else if (devices.front().driver.empty()) {
        npu.error = "NPU hardware found but driver not installed";
    } else {
        npu.available = true;
    }
    return npu;
}

std::unique_ptr<SystemInfo> create_system_info() { return std::make_unique<LinuxSystemInfo>(); }

}  // namespace nimbo
