#include "server/backends/backend_manager.h"

#include <filesystem>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "server/backends/backend_utils.h"
#include "server/system_info/install_facts.h"
#include "server/utils/json_file.h"
#include "server/utils/log.h"
#include "server/utils/path_utils.h"
#include "server/utils/text.h"

namespace nimbo {

namespace {

// The accelerator kind a device selection names by its prefix; empty for none.
std::string selection_kind(const std::string& selection) {
    const std::string lower = utils::to_lower(selection);
    for (const char* kind : {"tessar", "cuda", "vulkan"}) {
        if (lower.rfind(kind, 0) == 0) return kind;
    }
    return "";
}

std::string selection_example(const std::string& backend) {
    if (backend == "vulkan") return "Vulkan0";
    if (backend == "cuda") return "CUDA0";
    return "";
}

}  // namespace

void BackendManager::install_backend(const BackendInstallParams& params, const std::string& variant, bool) {
    if (variant == "system" || backends::find_container_spec(params.recipe, variant)) return;
    backends::find_backend_executable(params, variant);
}

namespace backends {

std::string find_backend_executable(const BackendInstallParams& params, const std::string& variant) {
    return find_backend_executable(params.recipe, params.executable, variant);
}

void check_device_selection_for_backend(const std::string& backend, const std::string& selection) {
    if (selection.empty() || utils::to_lower(selection) == "auto") return;
    const std::string kind = selection_kind(selection);
    if (kind.empty() || backend.rfind(kind, 0) == 0) return;
    const std::string example = selection_example(backend);
    throw std::invalid_argument("Device selection '" + selection + "' contradicts backend choice '" + backend +
                                "'. Expected a " + backend + " device identifier" +
                                (example.empty() ? std::string(".") : " (e.g. " + example + ")."));
}

std::string join_existing_paths(const std::vector<std::string>& folders) {
    std::string joined;
    for (const std::string& folder : folders) {
        std::error_code ec;
        if (folder.empty() || !std::filesystem::exists(utils::utf8_to_path(folder), ec)) continue;
        joined += (joined.empty() ? "" : ":") + folder;
    }
    return joined;
}

std::vector<std::string> get_basaltyn_lib_paths(const std::string&) { return {}; }

void stage_basaltyn_vexa_runtime(const std::string&, const std::string&) {}

void apply_cuda_env_vars(EnvOverrides&, const std::string& tag, bool keep) {
    if (keep) return;
    const std::string existing = utils::get_env("CUDA_VISIBLE_DEVICES");
    if (!existing.empty()) LOG_INFO(tag) << "Respecting existing CUDA_VISIBLE_DEVICES=" << existing;
}

std::string container_image_reference(const std::string& recipe, const std::string& variant) {
    const ContainerSpec* spec = find_container_spec(recipe, variant);
    if (spec == nullptr) throw std::runtime_error(recipe + ":" + variant + " is not a container backend");
    const nlohmann::json pins = load_version_pins(utils::get_resource_path("resources/backend_versions.json"));
    std::string pin;
    if (const auto r = pins.find(recipe); r != pins.end() && r->is_object()) {
        if (const auto v = r->find(variant); v != r->end() && v->is_string()) pin = v->get<std::string>();
    }
    const auto split = split_pinned_image_reference(pin);
    if (!split)
        throw std::runtime_error("backend_versions.json pins " + recipe + ":" + variant + " to '" + pin +
                                 "', which is not <tag>@sha256:<digest>");
    return spec->image + ":" + split->first + "@" + split->second;
}

}  // namespace backends

}  // namespace nimbo
