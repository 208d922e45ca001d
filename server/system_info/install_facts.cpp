#include "server/system_info/install_facts.h"

#include <filesystem>
#include <fstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/config/runtime_config.h"
#include "server/recipes/recipe_catalog.h"
#include "server/system_info/backend_locations.h"
#include "server/system_info/backend_policy.h"
#include "server/system_info/field_readers.h"
#include "server/system_info/gpu_family.h"
#include "server/utils/json/json_file.h"
#include "server/utils/paths/path_utils.h"
#include "server/utils/text/text.h"

namespace nimbo {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

std::string versions_file() { return utils::get_resource_path("resources/backend_versions.json"); }

const json& version_pins() {
    static const json pins = load_version_pins(versions_file());
    return pins;
}

const json& vllm_arch_overrides() {
    static const json overrides = load_vllm_arch_overrides(versions_file());
    return overrides;
}

std::vector<unsigned long long> digit_runs(const std::string& text) {
    std::vector<unsigned long long> numbers;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] < '0' || text[i] > '9') {
            ++i;
            continue;
        }
        unsigned long long value = 0;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            // A run too long for 64 bits saturates; such versions compare as equal-large.
            if (value < 1'000'000'000'000'000'000ULL) value = value * 10 + static_cast<unsigned>(text[i] - '0');
        }
        numbers.push_back(value);
    }
    return numbers;
}

std::string tessar_channel(const std::string& recipe) {
    const RuntimeConfig* config = RuntimeConfig::instance();
    return config ? config->tessar_channel(recipe) : "stable";
}

}  // namespace

json load_version_pins(const std::string& path) {
    try {
        json document = utils::load_json_file(path);
        return document.is_object() ? document : json::object();
    } catch (const std::exception&) {
        return json::object();
    }
}

json load_vllm_arch_overrides(const std::string& path) {
    const json pins = load_version_pins(path);
    const auto vllm = pins.find("vllm");
    if (vllm == pins.end() || !vllm->is_object()) return json::object();
    const auto overrides = vllm->find("tessar_arch_overrides");
    if (overrides == vllm->end() || !overrides->is_object()) return json::object();
    return *overrides;
}

bool is_backend_installed(const std::string& recipe, const std::string& backend, std::string& message) {
    const backends::RecipeDef* def = backends::find_recipe_def(recipe);
    if (backend == "tessar" && def && def->tessar_kernel_check && kernel_missing_cwsr_fix()) {
        message = "Linux kernel missing support";
        return false;
    }
    if (def && backends::find_container_spec(recipe, backend)) return container_images_present(recipe, backend);
    const std::string executable = recipe_executable_name(recipe);
    bool found = false;
    if (!executable.empty()) {
        try {
            backends::find_backend_executable(recipe, executable, backend);
            found = true;
        } catch (const std::exception&) {}
    }
    auto [installed, why] = backend_install_state(recipe, backend, found);
    if (!installed && !why.empty()) message = why;
    return installed;
}

std::string installed_backend_version(const std::string& recipe, const std::string& backend) {
    const bool installs = !recipe_executable_name(recipe).empty();
    std::string text;
    if (installs) {
        const std::string file = backends::backend_version_file_path(recipe, backend);
        if (!file.empty()) text = read_version_file(file);
    }
    std::string resolved = resolve_backend_version(recipe, backend, text);
    if (installs && resolved.empty()) return "unknown";
    return resolved;
}

std::string read_version_file(const std::string& path) {
    const fs::path file = utils::utf8_to_path(path);
    if (!fs::exists(file)) return "unknown";
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) return "unknown";
    const std::string version = utils::trim(line);
    return version.empty() ? "unknown" : version;
}

std::string expected_backend_version(const std::string& recipe, const std::string& backend) {
    const json& pins = version_pins();
    const auto section = pins.find(recipe);
    if (section == pins.end() || !section->is_object()) return "";
    std::string key = backend;
    if (backend == "tessar" && backends::recipe_has_tessar_channels(recipe)) key = "tessar-" + tessar_channel(recipe);
    const auto pin = section->find(key);
    if (pin == section->end() || !pin->is_string()) return "";
    if (key == "tessar" && backends::recipe_trait(recipe, &backends::RecipeDef::tessar_pin_per_gpu_family)) {
        const std::string asset_family = tessar_asset_family(get_corvane_gpu_family());
        const json& overrides = vllm_arch_overrides();
        const auto override_pin = asset_family.empty() ? overrides.end() : overrides.find(asset_family);
        if (override_pin != overrides.end() && override_pin->is_string() && !override_pin->get<std::string>().empty())
            return override_pin->get<std::string>();
    }
    return pin->get<std::string>();
}

int compare_versions(const std::string& a, const std::string& b) {
    if (a == b) return 0;
    const auto left = digit_runs(a);
    const auto right = digit_runs(b);
    if (left.empty() || right.empty()) return 0;
    for (size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
        const unsigned long long x = i < left.size() ? left[i] : 0;
        const unsigned long long y = i < right.size() ? right[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

bool version_matches_pin(const std::string& installed, const std::string& pinned) {
    if (installed == pinned) return true;
    return installed.size() > pinned.size() && installed.compare(0, pinned.size(), pinned) == 0 &&
           installed[pinned.size()] == '-';
}

bool tracks_latest_release(const std::string& recipe, const std::string& backend) {
    return backends::get_backend_bin_setting(recipe, backends::backend_key(recipe, backend)) == "latest";
}

std::string backend_install_hint(const std::string& recipe, const std::string& backend) {
    const RuntimeConfig* config = RuntimeConfig::instance();
    if (config && config->no_fetch_executables()) return "";
    return "POST /v1/install {\"recipe\": \"" + recipe + "\", \"backend\": \"" + backend + "\"}";
}

}  // namespace nimbo
