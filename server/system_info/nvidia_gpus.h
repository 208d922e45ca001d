#pragma once
// The NVIDIA GPUs of this machine and the questions asked about them: the
// list for the devices section (nvidia-smi, else the PCI devices of sysfs),
// the driver check for backends that need an NVIDIA GPU, the CUDA build and
// visible GPUs for CUDA backends, and the share of GPU memory in use.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/system_info/backend_rows.h"
#include "server/system_info/system_info.h"

namespace nimbo {

// One line of nvidia-smi's GPU list.
struct NvidiaSmiGpu {
    int32_t index = -1;
    std::string uuid;
    std::string name;
    std::string compute_cap;  // "8.9"
    std::string driver_version;
    double memory_total_gb = 0.0;  // 0 when not parsable
    double memory_used_gb = -1.0;  // -1 when not parsable
};

// Lines of "index, uuid, name, compute_cap, driver, total MiB, used MiB". The
// last four fields are split off from the right, so a name holding ", "
// stays whole; a line without them is skipped.
std::vector<NvidiaSmiGpu> parse_nvidia_smi_gpus(const std::string& output);
// nvidia-smi from PATH with a 10-second limit; empty when missing or failing.
std::vector<NvidiaSmiGpu> query_nvidia_smi_gpus();
// The first GPU's total memory in GiB rounded to one decimal; 0 when unknown.
double nvidia_smi_total_memory_gb();

// The devices section's NVIDIA records: nvidia-smi's list, else the NVIDIA
// display devices under `root`/sys (those without the NVIDIA driver marked
// driver_missing), else one unavailable "No NVIDIA discrete GPU found".
std::vector<GpuInfo> probe_nvidia_gpus(const std::string& root);

// Dotted decimal parts (1 to 9 digits each); empty when malformed.
std::vector<unsigned> parse_version_numbers(const std::string& version);
// True when both parse and `a` is older; missing parts count as 0.
bool version_older_than(const std::string& a, const std::string& b);

struct BackendStateOverride {
    std::string state;
    std::string message;
    std::string action;
};

// For a row that needs only an NVIDIA GPU: "unsupported" when every
// available GPU lacks its driver, "action_required" when llama.cpp's CUDA
// backend meets a driver older than the system's minimum; nothing otherwise.
std::optional<BackendStateOverride> nvidia_driver_problem(const RecipeBackendRow& row, const nlohmann::json& devices,
                                                          const std::string& os, bool supported);

// The highest supported CUDA architecture among the available NVIDIA GPUs of
// the cached devices section; empty when there is none.
std::string highest_nvidia_arch();
std::string highest_nvidia_arch_in(const nlohmann::json& document);

enum class NvidiaRestriction {
    None,         // every available GPU has the architecture: no restriction needed
    Uuids,        // restrict to `uuids`
    Unavailable,  // GPUs of other architectures are present and no matching GPU has a UUID
};

struct NvidiaGpuSelection {
    NvidiaRestriction restriction = NvidiaRestriction::None;
    std::string uuids;  // comma-separated, for Uuids
};

// Which GPUs a CUDA child built for `arch` should see.
NvidiaGpuSelection available_nvidia_gpu_uuids(const std::string& arch);
NvidiaGpuSelection available_nvidia_gpu_uuids_in(const nlohmann::json& document, const std::string& arch);

// The used share (0 to 1) of the fullest GPU's memory: nvidia-smi when it is
// on PATH, else the DRM devices' VRAM counters; -1 when unknown.
double query_nvidia_memory();
// The largest used/total of "used, total" lines, capped at 1; -1 for none.
double parse_nvidia_memory_fraction(const std::string& output);
// The largest mem_info_vram_used / mem_info_vram_total of the DRM cards below `drm_dir`; -1.
double drm_vram_usage_fraction(const std::string& drm_dir);

}  // namespace nimbo
