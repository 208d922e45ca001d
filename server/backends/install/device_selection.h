#pragma once
// A model's device setting ("<recipe>_device") turned into what its backend
// child understands: the visibility variables of the GPU runtimes
// (CUDA_VISIBLE_DEVICES, VEXA_VISIBLE_DEVICES and TESSARRT_VISIBLE_DEVICES,
// GGML_VK_VISIBLE_DEVICES) or the name of a device the child itself reported.
// A selection is empty or "auto" (no choice), an index form ("cuda1",
// "tessar0", "Vulkan0", any letter case) or a GPU's UUID or PCI bus id.
// Selections that cannot be honoured are refused with std::invalid_argument
// before anything is added. The GPU lists come from the system information
// on every call; the server's own environment is read at the call.

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/utils/process/process_platform.h"

namespace nimbo::backends {

// One device of a child's own listing ("Vulkan0", its description).
struct ReportedDevice {
    std::string name;
    std::string description;
};

// One available GPU as the selection rules see it.
struct GpuEntry {
    int index = -1;
    std::string uuid;
    std::string pci_bus_id;
    std::string family;  // CUDA architecture of an NVIDIA GPU
};

// The available GPUs of "nvidia_gpu" (cuda: true; "index", else the position
// among all elements) or "corvane_gpu" (false; "vexa_index", -1 when missing)
// of a system-information document, in order.
std::vector<GpuEntry> available_gpu_entries(const nlohmann::json& system_info, bool cuda);
// How many "corvane_gpu" elements are available.
int available_corvane_gpu_count(const nlohmann::json& system_info);

// The digits after the lower-case `prefix`. Throws "GPU index out of range:
// <s>" or "Invalid GPU selection '<s>' (expected <p>0, <p>1, ...)".
int parse_gpu_selection_index(const std::string& selection, const std::string& prefix);

// A selection holding "-" or ":" is a UUID or PCI bus id: prefix + the index
// of the entry that has it (case ignored), else "Selected GPU <s> is not on
// this server". Other selections come back unchanged. Entries with a negative
// index are never matched.
std::string match_gpu_identifier(const std::string& selection, const std::string& prefix,
                                 const std::vector<GpuEntry>& entries);

// For CUDA-like ("cuda...") and Tessar-like ("tessar", "tessar-...") backends a
// UUID or PCI bus id becomes the index form; anything else passes unchanged.
std::string device_selector_for_backend(const std::string& selection, const std::string& backend,
                                        const nlohmann::json& system_info);
std::string device_selector_for_backend(const std::string& selection, const std::string& backend);

// The CUDA_VISIBLE_DEVICES value of an index-form selection: "0" for the only
// GPU, else the GPU's UUID. Throws "Selected GPU <s> is not available" and
// "Cannot safely select <s>: NVIDIA GPU UUID unavailable".
std::string cuda_visible_devices_value(const std::string& selection, const std::vector<GpuEntry>& entries);

// TESSARRT_VISIBLE_DEVICES=<uuid> and VEXA_VISIBLE_DEVICES=0, or
// VEXA_VISIBLE_DEVICES=<index>; with no known Vexa order only a host with one
// GPU can be served. Throws the "is not available" and "Cannot safely select
// <s>: this host has <n> Corvane GPUs and their Vexa device order is unknown.
// Use auto." refusals.
utils::EnvironmentOverrides tessar_visibility_env_vars(const std::string& selection,
                                                       const std::vector<GpuEntry>& entries, int available_count);

// Refuses a GPU whose architecture differs from a non-empty CUDA asset
// architecture: "Selected GPU <s> (<family>) does not match the installed
// sd.cpp CUDA asset architecture <arch>".
void check_cuda_asset_architecture(const std::string& selection, const std::string& asset_arch,
                                   const std::vector<GpuEntry>& entries);

// Appends the visibility variables of `backend` ("cuda", "tessar" or
// "tessar-stable", "vulkan") for the selection; an automatic selection adds
// only the CUDA defaults of apply_cuda_env_vars. Any other backend refuses a
// selection: "GPU selection '<s>' is not supported by backend '<b>'".
void apply_accelerator_device_env_vars(utils::EnvironmentOverrides& env, const std::string& tag,
                                       const std::string& backend, const std::string& selection,
                                       const std::string& cuda_asset_arch, const nlohmann::json& system_info);
void apply_accelerator_device_env_vars(utils::EnvironmentOverrides& env, const std::string& tag,
                                       const std::string& backend, const std::string& selection,
                                       const std::string& cuda_asset_arch);

// Without a device chosen already: an inherited CUDA_VISIBLE_DEVICES is
// respected (and logged); else the child sees only the available GPUs of the
// highest CUDA architecture, when the others differ.
void apply_cuda_env_vars(utils::EnvironmentOverrides& env, const std::string& tag, bool already_selected);

// Refuses a llama.cpp device selection of another accelerator kind than the
// backend: "Device selection '<s>' contradicts backend choice '<b>'. Expected
// a <b> device identifier (e.g. Vulkan0)." for a Tessar selection, the same
// without the example for CUDA and Vulkan selections.
void check_device_selection_for_backend(const std::string& backend, const std::string& selection);

// The reported name of the device prefix + index; throws "Selected GPU <s> is
// not available" with ": the backend reported no <p> devices" or ". The
// backend reported: <name> (<description>), ...".
std::string resolve_selected_gpu(const std::string& selection, const std::string& prefix,
                                 const std::vector<ReportedDevice>& devices);

// "name<TAB>description" lines of a child's device listing, in order.
std::vector<ReportedDevice> parse_backend_device_list(const std::string& text);

}  // namespace nimbo::backends
