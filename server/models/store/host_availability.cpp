/*
 * Measures the machine once per probe and condenses it into the HostAvailability record that the
 * host-fit filter judges models by. A probe reads the settings first, then takes one
 * system-information document, derives the memory pool, RAM and names from it, and finally asks
 * about the recipes of the candidate models. The small JSON readers turn missing or mistyped
 * members into defaults, so a partial document yields zeros and "Unknown" instead of an exception.
 * Two things outlive a probe: the shared facts object and the flag that limits the summary log to
 * one time per process.
 */
#include "server/models/store/host_availability.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <sstream>

#include <nlohmann/json.hpp>

#include "server/config/runtime_config.h"
#include "server/recipes/recipe_catalog.h"
#include "server/system_info/backend_support.h"
#include "server/system_info/system_info.h"
#include "server/utils/log/log.h"

using nlohmann::json;

namespace nimbo::models {
namespace {

constexpr const char* kTag = "ModelManager";

// The type is checked before get, which would throw on a mismatch; a string "true" or a number 1
// therefore counts as false.
bool true_member(const json& object, const char* key) {
    if (!object.is_object()) return false;
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

// The fallback covers a missing or non-string member, while a string that is present but empty is
// returned as it is.
std::string string_member(const json& object, const char* key, const std::string& fallback = {}) {
    if (!object.is_object()) return fallback;
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

double number_member(const json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_number() ? it->get<double>() : 0.0;
}

std::string fixed1(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f", value);
    return buffer;
}

// The gtt setting outranks the device kind. Without it, a corvane_gpu entry that doesn't state
// "integrated" is treated as integrated, and an explicit false makes it count dedicated memory
// alone.
DeviceMemoryRule rule_for(const std::string& kind, const json& device, bool gtt) {
    if (gtt) return DeviceMemoryRule::DedicatedPlusShared;
    if (kind == "corvane_gpu") {
        const auto it = device.find("integrated");
        if (it == device.end() || (it->is_boolean() && it->get<bool>())) return DeviceMemoryRule::LargerOfBoth;
    }
    return DeviceMemoryRule::Dedicated;
}

// Takes the maximum over devices and never a sum, since the result stands for one pool: two cards
// of 24 GB give 24, not 48.
double largest_pool(const json& devices, bool gtt) {
    double largest = 0;
    if (!devices.is_object()) return largest;
    for (const auto& [key, value] : devices.items()) {
        const std::string kind = key;
        auto consider = [&](const json& device) {
            if (device.is_object()) largest = std::max(largest, device_memory_gb(device, rule_for(kind, device, gtt)));
        };
        if (value.is_array() || value.is_object()) {
            for (const json& inner : value) consider(inner);
        } else {
            consider(value);
        }
    }
    return largest;
}

// The leading blank lets the caller append the text straight to the GPU name. A missing driver is
// tested first because it explains the absence of the other fields; a compute figure without a
// family reads as "unsupported arch".
std::string nvidia_detail(const json& gpu) {
    if (true_member(gpu, "driver_missing")) return " (NVIDIA driver not installed or not loaded)";
    const std::string family = string_member(gpu, "family");
    const std::string compute = string_member(gpu, "compute_capability");
    if (!compute.empty()) return " (compute " + compute + ", " + (family.empty() ? "unsupported arch" : family) + ")";
    if (!family.empty()) return " (" + family + ")";
    return " (arch unknown -- nvidia-smi may have failed)";
}

// A string is taken out directly because dump would put quotes around it; other JSON types are
// shown as their JSON text.
std::string error_text(const json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// The system-information service: its cached document and its support queries.
class SystemInfoFacts final : public HostSystemFacts {
public:
    json system_info() override { return get_system_info_with_cache(); }
    std::string recipe_unsupported_reason(const std::string& recipe) override {
        // The namespace qualifier is required: the bare name would find this member function first
        // and call itself without end.
        return nimbo::recipe_unsupported_reason(recipe);
    }
    std::string recipe_model_availability(const std::string& recipe, const json& info) override {
        return nimbo::recipe_model_availability(recipe, info);
    }
};

}  // namespace

std::shared_ptr<HostSystemFacts> host_system_facts() {
    // A function-local static is initialized once even when threads race here, so callers share
    // one object.
    static const std::shared_ptr<HostSystemFacts> facts = make_linux_host_system_facts();
    return facts;
}

std::shared_ptr<HostSystemFacts> make_linux_host_system_facts() { return std::make_shared<SystemInfoFacts>(); }

// With "vram_gb" 8 and "virtual_mem_gb" 24, the rules give 32 for DedicatedPlusShared, 24 for
// LargerOfBoth and 8 for Dedicated.
double device_memory_gb(const json& device, DeviceMemoryRule rule) {
    if (!device.is_object()) return 0;
    const double dedicated = number_member(device, "vram_gb");
    const double shared = number_member(device, "virtual_mem_gb");
    switch (rule) {
    case DeviceMemoryRule::DedicatedPlusShared:
        return dedicated + shared;
    case DeviceMemoryRule::LargerOfBoth:
        return std::max(dedicated, shared);
    case DeviceMemoryRule::Dedicated:
        break;
    }
    return dedicated;
}

// Scans number, blanks and unit in turn: "31.8 GB" gives 31.8, "32768 MB" gives 32 and "2tb" gives
// 2048. A unit such as "GiB" matches none of the three and gives 0, which callers read as unknown
// RAM.
double parse_memory_size_gb(const std::string& text) {
    size_t i = 0;
    auto skip_blanks = [&] {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    };
    skip_blanks();
    const size_t number_start = i;
    while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.')) ++i;
    // Text that doesn't start with a digit or a dot, including a minus sign, ends here as unknown.
    if (i == number_start) return 0;
    double number = 0;
    std::istringstream(text.substr(number_start, i - number_start)) >> number;
    skip_blanks();
    std::string unit;
    while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i])))
        unit += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i++])));
    if (unit == "gb") return number;
    if (unit == "mb") return number / 1024.0;
    if (unit == "tb") return number * 1024.0;
    return 0;
}

std::vector<std::string> host_summary_lines(const json& devices, double system_ram_gb, double largest_memory_pool_gb) {
    std::vector<std::string> lines = {"Backend availability:"};
    const bool npu =
        devices.is_object() && devices.contains("corvane_npu") && true_member(devices.at("corvane_npu"), "available");
    lines.push_back(std::string("  - NPU hardware: ") + (npu ? "Yes" : "No"));
    // This maximum is the same formula as the limit in the filter's memory_reason, so the two must
    // change together or the log will announce a wrong limit. With 32 GB of RAM and a 24 GB pool
    // it prints 25.6.
    if (system_ram_gb > 0)
        lines.push_back("  - System RAM: " + fixed1(system_ram_gb) + " GB (max model size: " +
                        fixed1(std::max(largest_memory_pool_gb, 0.8 * system_ram_gb)) + " GB)");
    if (largest_memory_pool_gb > 0) lines.push_back("  - Largest memory pool: " + fixed1(largest_memory_pool_gb));
    if (!devices.is_object()) return lines;
    if (const auto nvidia = devices.find("nvidia_gpu"); nvidia != devices.end() && nvidia->is_array()) {
        for (const json& gpu : *nvidia) {
            if (true_member(gpu, "available"))
                lines.push_back("  - NVIDIA GPU: " + string_member(gpu, "name", "unknown") + nvidia_detail(gpu));
            else if (gpu.is_object() && gpu.contains("error"))
                lines.push_back("  - NVIDIA GPU: detection error: " + error_text(gpu.at("error")));
        }
    }
    // This key sits beside the device list, so its error is reported even when there is no
    // "nvidia_gpu" array.
    if (const auto error = devices.find("nvidia_gpu_error"); error != devices.end())
        lines.push_back("  - NVIDIA GPU: detection error: " + error_text(*error));
    return lines;
}

HostAvailability probe_backend_availability(const std::map<std::string, ModelInfo>& models) {
    return probe_backend_availability(models, *host_system_facts());
}

HostAvailability probe_backend_availability(const std::map<std::string, ModelInfo>& models, HostSystemFacts& facts) {
    HostAvailability out;
    // Without a configuration instance both settings keep their default of false, and the machine
    // is probed in full.
    if (const RuntimeConfig* config = RuntimeConfig::instance()) {
        out.disable_model_filtering = config->disable_model_filtering();
        out.enable_dgpu_gtt = config->enable_dgpu_gtt();
    }
    // Leaves before the machine is read, which also keeps the once-only summary available for a
    // later probe that has filtering on.
    if (out.disable_model_filtering) return out;
    if (out.enable_dgpu_gtt) {
        LOG_INFO(kTag) << "enable_dgpu_gtt has been set to true.";
        LOG_INFO(kTag) << "     Models are being filtered assuming GTT memory.";
        LOG_INFO(kTag) << "     Using GTT on a dGPU will have a significant performance impact.";
    }

    const json info = facts.system_info();
    // A missing "devices" member becomes a null value, which largest_pool and host_summary_lines
    // both accept as no devices.
    const json devices = info.is_object() && info.contains("devices") ? info.at("devices") : json();
    out.largest_memory_pool_gb = largest_pool(devices, out.enable_dgpu_gtt);
    const std::string memory = string_member(info, "Physical Memory");
    out.system_ram_gb = memory.empty() ? 0 : parse_memory_size_gb(memory);
    out.processor = string_member(info, "Processor", out.processor);
    out.os_version = string_member(info, "OS Version", out.os_version);

    static std::atomic<bool> summary_logged{false};
    // The atomic exchange lets exactly one caller see false, so concurrent probes don't log the
    // summary twice.
    if (!summary_logged.exchange(true))
        for (const std::string& line : host_summary_lines(devices, out.system_ram_gb, out.largest_memory_pool_gb))
            LOG_INFO(kTag) << line;

    for (const auto& [name, model] : models) {
        // Models share recipes, so the support queries run once per recipe, not once per model.
        if (out.recipes.count(model.recipe)) continue;
        RecipeHostFit fit;
        fit.unsupported_reason = facts.recipe_unsupported_reason(model.recipe);
        // Availability is asked only of a supported recipe, so at most one of the two reasons is
        // filled.
        if (fit.unsupported_reason.empty())
            fit.availability_reason = facts.recipe_model_availability(model.recipe, info);
        const backends::RecipeDef* def = backends::find_recipe_def(model.recipe);
        // A recipe without a definition counts as not streaming, so its models are judged by their
        // full size.
        fit.streams_from_disk = def && def->streams_from_disk;
        out.recipes.emplace(model.recipe, std::move(fit));
    }
    return out;
}

}  // namespace nimbo::models
