#include "server/backends/install/device_selection.h"

#include <charconv>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "server/system_info/nvidia_gpus.h"
#include "server/system_info/system_info.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"
#include "server/utils/text/text.h"

namespace nimbo::backends {

namespace {

bool is_cuda_like(const std::string& backend) { return backend.starts_with("cuda"); }
bool is_tessar_like(const std::string& backend) { return backend == "tessar" || backend.starts_with("tessar-"); }
bool is_automatic(const std::string& selection) { return selection.empty() || selection == "auto"; }

[[noreturn]] void refuse(const std::string& message) { throw std::invalid_argument(message); }

const GpuEntry& entry_with_index(const std::string& selection, int index, const std::vector<GpuEntry>& entries) {
    for (const GpuEntry& entry : entries) {
        if (entry.index == index) return entry;
    }
    refuse("Selected GPU " + selection + " is not available");
}

std::vector<GpuEntry> indexed(std::vector<GpuEntry> entries) {
    std::erase_if(entries, [](const GpuEntry& e) { return e.index < 0; });
    return entries;
}

nlohmann::json current_system_info() { return *system_info_snapshot(); }

std::string string_member(const nlohmann::json& object, const char* name) {
    const auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const nlohmann::json* gpu_array(const nlohmann::json& system_info, bool cuda) {
    if (!system_info.is_object()) return nullptr;
    const auto devices = system_info.find("devices");
    if (devices == system_info.end() || !devices->is_object()) return nullptr;
    const auto list = devices->find(cuda ? "nvidia_gpu" : "corvane_gpu");
    return list != devices->end() && list->is_array() ? &*list : nullptr;
}

}  // namespace

std::vector<GpuEntry> available_gpu_entries(const nlohmann::json& system_info, bool cuda) {
    std::vector<GpuEntry> entries;
    const nlohmann::json* list = gpu_array(system_info, cuda);
    if (!list) return entries;
    int position = 0;
    for (const nlohmann::json& gpu : *list) {
        const int here = position++;
        if (!gpu.is_object() || !gpu.value("available", false)) continue;
        const char* index_key = cuda ? "index" : "vexa_index";
        const auto index = gpu.find(index_key);
        GpuEntry entry;
        entry.index = index != gpu.end() && index->is_number_integer() ? index->get<int>() : (cuda ? here : -1);
        entry.uuid = string_member(gpu, "uuid");
        entry.pci_bus_id = string_member(gpu, "pci_bus_id");
        entry.family = string_member(gpu, "family");
        entries.push_back(std::move(entry));
    }
    return entries;
}

int available_corvane_gpu_count(const nlohmann::json& system_info) {
    int count = 0;
    if (const nlohmann::json* list = gpu_array(system_info, false)) {
        for (const nlohmann::json& gpu : *list) count += gpu.is_object() && gpu.value("available", false) ? 1 : 0;
    }
    return count;
}

int parse_gpu_selection_index(const std::string& selection, const std::string& prefix) {
    const std::string lower = utils::to_lower(selection);
    if (lower.size() > prefix.size() && lower.starts_with(prefix) &&
        lower.find_first_not_of("0123456789", prefix.size()) == std::string::npos) {
        int index = 0;
        const auto [end, error] = std::from_chars(lower.data() + prefix.size(), lower.data() + lower.size(), index);
        if (error == std::errc::result_out_of_range) refuse("GPU index out of range: " + selection);
        return index;
    }
    refuse("Invalid GPU selection '" + selection + "' (expected " + prefix + "0, " + prefix + "1, ...)");
}

std::string match_gpu_identifier(const std::string& selection, const std::string& prefix,
                                 const std::vector<GpuEntry>& entries) {
    if (selection.find_first_of("-:") == std::string::npos) return selection;
    const std::string lower = utils::to_lower(selection);
    for (const GpuEntry& entry : entries) {
        if (entry.index < 0) continue;
        for (const std::string* id : {&entry.uuid, &entry.pci_bus_id}) {
            if (!id->empty() && utils::to_lower(*id) == lower) return prefix + std::to_string(entry.index);
        }
    }
    refuse("Selected GPU " + selection + " is not on this server");
}

std::string device_selector_for_backend(const std::string& selection, const std::string& backend,
                                        const nlohmann::json& system_info) {
    const bool cuda = is_cuda_like(backend);
    if (!cuda && !is_tessar_like(backend)) return selection;
    return match_gpu_identifier(selection, cuda ? "cuda" : "tessar", indexed(available_gpu_entries(system_info, cuda)));
}

std::string device_selector_for_backend(const std::string& selection, const std::string& backend) {
    if (!is_cuda_like(backend) && !is_tessar_like(backend)) return selection;
    return device_selector_for_backend(selection, backend, current_system_info());
}

std::string cuda_visible_devices_value(const std::string& selection, const std::vector<GpuEntry>& entries) {
    const int index = parse_gpu_selection_index(selection, "cuda");
    const GpuEntry& entry = entry_with_index(selection, index, entries);
    if (entries.size() == 1 && index == 0) return "0";
    if (entry.uuid.empty()) refuse("Cannot safely select " + selection + ": NVIDIA GPU UUID unavailable");
    return entry.uuid;
}

utils::EnvironmentOverrides tessar_visibility_env_vars(const std::string& selection,
                                                       const std::vector<GpuEntry>& entries, int available_count) {
    const int index = parse_gpu_selection_index(selection, "tessar");
    if (!entries.empty()) {
        const GpuEntry& entry = entry_with_index(selection, index, entries);
        if (!entry.uuid.empty()) return {{"TESSARRT_VISIBLE_DEVICES", entry.uuid}, {"VEXA_VISIBLE_DEVICES", "0"}};
        return {{"VEXA_VISIBLE_DEVICES", std::to_string(index)}};
    }
    if (index >= available_count) refuse("Selected GPU " + selection + " is not available");
    if (available_count > 1)
        refuse("Cannot safely select " + selection + ": this host has " + std::to_string(available_count) +
               " Corvane GPUs and their Vexa device order is unknown. Use auto.");
    return {{"VEXA_VISIBLE_DEVICES", "0"}};
}

void check_cuda_asset_architecture(const std::string& selection, const std::string& asset_arch,
                                   const std::vector<GpuEntry>& entries) {
    if (asset_arch.empty()) return;
    const GpuEntry& entry = entry_with_index(selection, parse_gpu_selection_index(selection, "cuda"), entries);
    if (entry.family != asset_arch)
        refuse("Selected GPU " + selection + " (" + (entry.family.empty() ? "unknown architecture" : entry.family) +
               ") does not match the installed sd.cpp CUDA asset architecture " + asset_arch);
}

void apply_accelerator_device_env_vars(utils::EnvironmentOverrides& env, const std::string& tag,
                                       const std::string& backend, const std::string& selection,
                                       const std::string& cuda_asset_arch, const nlohmann::json& system_info) {
    const bool automatic = is_automatic(selection);
    const std::string resolved = automatic ? selection : device_selector_for_backend(selection, backend, system_info);
    if (resolved != selection) LOG_INFO(tag) << "GPU " << selection << " is " << resolved;
    if (backend == "cuda") {
        if (automatic) {
            apply_cuda_env_vars(env, tag, false);
            return;
        }
        const std::vector<GpuEntry> gpus = indexed(available_gpu_entries(system_info, true));
        check_cuda_asset_architecture(resolved, cuda_asset_arch, gpus);
        const std::string value = cuda_visible_devices_value(resolved, gpus);
        env.emplace_back("CUDA_VISIBLE_DEVICES", value);
        LOG_INFO(tag) << "Selecting " << resolved << " via CUDA_VISIBLE_DEVICES=" << value;
    } else if (backend == "tessar" || backend == "tessar-stable") {
        if (automatic) return;
        const utils::EnvironmentOverrides pairs = tessar_visibility_env_vars(
            resolved, indexed(available_gpu_entries(system_info, false)), available_corvane_gpu_count(system_info));
        for (const auto& [name, value] : pairs) {
            env.emplace_back(name, value);
            LOG_INFO(tag) << "Selecting " << resolved << " via " << name << "=" << value;
        }
        if (const std::string ordinal = utils::get_env("GPU_DEVICE_ORDINAL"); !ordinal.empty())
            LOG_WARNING(tag) << "GPU_DEVICE_ORDINAL=" << ordinal << " is set and may hide the selected GPU";
    } else if (backend == "vulkan") {
        if (automatic) return;
        const int index = parse_gpu_selection_index(resolved, "vulkan");
        env.emplace_back("GGML_VK_VISIBLE_DEVICES", std::to_string(index));
        LOG_INFO(tag) << "Selecting Vulkan device index " << index << " via GGML_VK_VISIBLE_DEVICES";
    } else if (!automatic) {
        refuse("GPU selection '" + resolved + "' is not supported by backend '" + backend + "'");
    }
}

void apply_accelerator_device_env_vars(utils::EnvironmentOverrides& env, const std::string& tag,
                                       const std::string& backend, const std::string& selection,
                                       const std::string& cuda_asset_arch) {
    // Only CUDA and Tessar selections read the GPU lists (probing costs seconds the first time).
    const bool needs_gpus = !is_automatic(selection) && (is_cuda_like(backend) || is_tessar_like(backend));
    apply_accelerator_device_env_vars(env, tag, backend, selection, cuda_asset_arch,
                                      needs_gpus ? current_system_info() : nlohmann::json::object());
}

void apply_cuda_env_vars(utils::EnvironmentOverrides& env, const std::string& tag, bool already_selected) {
    if (already_selected) return;
    if (const std::string existing = utils::get_env("CUDA_VISIBLE_DEVICES"); !existing.empty()) {
        LOG_INFO(tag) << "Respecting existing CUDA_VISIBLE_DEVICES=" << existing;
        return;
    }
    const std::string arch = highest_nvidia_arch();
    if (arch.empty()) return;
    const NvidiaGpuSelection gpus = available_nvidia_gpu_uuids(arch);
    if (gpus.restriction != NvidiaRestriction::Uuids || gpus.uuids.empty()) return;
    env.emplace_back("CUDA_VISIBLE_DEVICES", gpus.uuids);
    LOG_INFO(tag) << "Restricting CUDA_VISIBLE_DEVICES to " << gpus.uuids << " for " << arch
                  << " CUDA asset; matching same-arch GPUs remain available for multi-GPU offload";
}

void check_device_selection_for_backend(const std::string& backend, const std::string& selection) {
    if (backend.empty() || backend == "auto" || backend == "system" || selection.empty()) return;
    const std::string b = utils::to_lower(backend);
    const std::string s = utils::to_lower(selection);
    const std::string head = "Device selection '" + selection + "' contradicts backend choice '" + backend +
                             "'. Expected a " + backend + " device identifier";
    if (s.starts_with("tessar") && !b.starts_with("tessar")) {
        const char* example = b.starts_with("vulkan") ? "Vulkan0"
                              : b.starts_with("cuda") ? "CUDA0"
                                                      : "a matching device";
        refuse(head + " (e.g. " + example + ").");
    }
    if ((s.starts_with("cuda") && !b.starts_with("cuda")) || (s.starts_with("vulkan") && !b.starts_with("vulkan")))
        refuse(head + ".");
}

std::string resolve_selected_gpu(const std::string& selection, const std::string& prefix,
                                 const std::vector<ReportedDevice>& devices) {
    const std::string wanted = prefix + std::to_string(parse_gpu_selection_index(selection, prefix));
    std::string listing;
    for (const ReportedDevice& device : devices) {
        const std::string lower = utils::to_lower(device.name);
        if (lower == wanted) return device.name;
        if (!lower.starts_with(prefix)) continue;
        if (!listing.empty()) listing += ", ";
        listing += device.name + (device.description.empty() ? "" : " (" + device.description + ")");
    }
    refuse(
        "Selected GPU " + selection + " is not available" +
        (listing.empty() ? ": the backend reported no " + prefix + " devices" : ". The backend reported: " + listing));
}

std::vector<ReportedDevice> parse_backend_device_list(const std::string& text) {
    std::vector<ReportedDevice> devices;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        const size_t tab = line.find('\t');
        if (line.empty() || tab == std::string::npos || tab == 0) continue;
        const std::string rest = line.substr(tab + 1);
        const size_t last = rest.find_last_not_of(" \t\r\n");
        devices.push_back({line.substr(0, tab), last == std::string::npos ? "" : rest.substr(0, last + 1)});
    }
    return devices;
}

}  // namespace nimbo::backends
