#include "server/system_info/backend_support.h"

#include <algorithm>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "server/recipes/recipe_backend_support.h"
#include "server/recipes/recipe_catalog.h"
#include "server/system_info/backend_locations.h"
#include "server/system_info/backend_rows.h"
#include "server/system_info/field_readers.h"
#include "server/system_info/gpu_identification.h"
#include "server/system_info/host_probes.h"
#include "server/system_info/install_facts.h"
#include "server/system_info/recipe_availability.h"
#include "server/system_info/system_info.h"

namespace nimbo {

using json = nlohmann::json;
using system_info_detail::json_text;

namespace {

std::string state_of(const json& entry) { return json_text(entry, "state", "unsupported"); }

const json* member(const json& object, const std::string& key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const json* recipe_entry(const json& document, const std::string& recipe) {
    const json* recipes = member(document, "recipes");
    return recipes ? member(*recipes, recipe) : nullptr;
}

// The settings' validation and the load options' defaults ask these.
const bool kBackendSupportInstalled = [] {
    set_recipe_backend_support({
        .supported = [](const std::string& recipe) { return get_supported_backends(recipe).backends; },
        .variant_for_this_os = is_backend_variant_for_this_os,
    });
    return true;
}();

}  // namespace

SupportedBackends get_supported_backends(const std::string& recipe) {
    return supported_backends_in(*system_info_snapshot(), recipe);
}

SupportedBackends supported_backends_in(const json& document, const std::string& recipe) {
    SupportedBackends result;
    const json* entry = recipe_entry(document, recipe);
    if (entry == nullptr) return {{}, "Recipe '" + recipe + "' not found"};
    const json* backends = member(*entry, "backends");
    if (backends == nullptr) return {{}, "No backends found for recipe '" + recipe + "'"};
    const std::string preferred = json_text(*entry, "default_backend");
    if (const json* chosen = member(*backends, preferred); chosen && state_of(*chosen) != "unsupported")
        result.backends.push_back(preferred);
    for (const RecipeBackendRow& row : recipe_backend_rows()) {
        if (row.recipe != recipe || row.backend == preferred) continue;
        const json* backend = member(*backends, row.backend);
        if (backend == nullptr) continue;
        if (state_of(*backend) != "unsupported") {
            if (std::find(result.backends.begin(), result.backends.end(), row.backend) == result.backends.end())
                result.backends.push_back(row.backend);
        } else if (result.reason.empty() && member(*backend, "message")) {
            result.reason = json_text(*backend, "message");
        }
    }
    if (result.backends.empty() && result.reason.empty())
        result.reason = "No supported backend found for recipe '" + recipe + "'";
    return result;
}

std::string recipe_unsupported_reason(const std::string& recipe) {
    const backends::RecipeDef* def = backends::find_recipe_def(recipe);
    if (def && def->backends.empty()) return "";
    SupportedBackends supported = get_supported_backends(recipe);
    return supported.backends.empty() ? supported.reason : "";
}

std::string recipe_model_availability(const std::string& recipe, const json& document) {
    const json* entry = recipe_entry(document, recipe);
    if (entry == nullptr) return "";
    const json* backends = member(*entry, "backends");
    if (backends == nullptr || !backends->is_object()) return "";
    std::string guest;
    std::string backend_name;
    for (const auto& [name, backend] : backends->items()) {
        const std::string state = state_of(backend);
        if (state == "unsupported") continue;
        if (json_text(backend, "tier") != "guest" || is_installed_state(state)) return "";
        if (guest.empty()) {
            guest = recipe + ":" + name;
            backend_name = name;
        }
    }
    if (guest.empty()) return "";
    return "This model runs only on the guest backend " + guest + ", which is not installed. Install it with " +
           "`POST /v1/install {\"recipe\": \"" + recipe + "\", \"backend\": \"" + backend_name +
           "\"}` to use this model.";
}

std::vector<std::pair<std::string, std::vector<BackendStatusRow>>> collect_backend_status_rows() {
    return backend_status_rows_in(get_system_info_with_cache());
}

std::vector<std::pair<std::string, std::vector<BackendStatusRow>>> backend_status_rows_in(const json& document) {
    std::vector<std::pair<std::string, std::vector<BackendStatusRow>>> result;
    const json* recipes = member(document, "recipes");
    if (recipes == nullptr || !recipes->is_object()) return result;
    for (const auto& [recipe, entry] : recipes->items()) {
        std::vector<BackendStatusRow> rows;
        const json* backends = member(entry, "backends");
        std::set<std::string> seen;
        for (const RecipeBackendRow& row : recipe_backend_rows()) {
            if (backends == nullptr || !backends->is_object()) break;
            if (row.recipe != recipe || !seen.insert(row.backend).second) continue;
            const json* backend = member(*backends, row.backend);
            if (backend == nullptr) continue;
            rows.push_back({row.backend, state_of(*backend), json_text(*backend, "version"),
                            json_text(*backend, "message"), json_text(*backend, "action")});
        }
        result.emplace_back(recipe, std::move(rows));
    }
    return result;
}

NpuBackendState get_npu_backend_state() { return npu_backend_state_in(get_system_info_with_cache()); }

NpuBackendState npu_backend_state_in(const json& document) {
    const json* rvb = recipe_entry(document, "rvb");
    const json* backends = rvb ? member(*rvb, "backends") : nullptr;
    const json* npu = backends ? member(*backends, "npu") : nullptr;
    if (npu == nullptr) return {"unsupported", "", "RVB recipe not found in system info", ""};
    return {state_of(*npu), json_text(*npu, "version"), json_text(*npu, "message"), json_text(*npu, "action")};
}

std::string describe_incompatible_backend(const std::string& recipe, const std::string& backend) {
    std::optional<std::string> text;
    for (const RecipeBackendRow& row : recipe_backend_rows()) {
        if (row.recipe != recipe || row.backend != backend) continue;
        std::string names;
        for (const auto& [type, patterns] : row.devices) {
            for (const std::string& pattern : patterns) {
                if (!names.empty()) names += ", ";
                names += display_text(architecture_descriptions(), pattern);
            }
        }
        text = "No compatible device detected for " + recipe + " (" + backend + " backend)";
        if (!names.empty()) *text += ". Requires: " + names;
        *text += ".";
    }
    return text.value_or("Unsupported recipe/backend combination: " + recipe + "/" + backend);
}

bool is_backend_supported_here(const std::string& recipe, const std::string& backend, const std::string& family) {
    std::string name = backend, channel;
    if (backend.rfind("tessar-", 0) == 0) {
        channel = backend.substr(7);
        name = "tessar";
    }
    const auto& rows = recipe_backend_rows();
    const auto row = std::find_if(rows.begin(), rows.end(),
                                  [&](const RecipeBackendRow& r) { return r.recipe == recipe && r.backend == name; });
    if (row == rows.end()) return false;
    const auto gpus = row->devices.find("corvane_gpu");
    if (gpus == row->devices.end() || !family_matches(family, gpus->second)) return false;
    const FamilyRule* rule = find_family_rule(row->family_rules, family);
    if (rule == nullptr) return true;
    if (!rule->os.empty() && !rule->os.count(current_os_name())) return false;
    if (!channel.empty() && !rule->channels.empty()) return rule->channels.count(channel) > 0;
    return true;
}

bool is_backend_variant_for_this_os(const std::string& recipe, const std::string& backend) {
    const backends::RecipeDef* def = backends::find_recipe_def(recipe);
    if (def == nullptr || backends::find_backend_variant(*def, backend, current_os_name()) == nullptr) return false;
    std::string ignored;
    return is_backend_installed(recipe, backend, ignored);
}

bool refresh_container_setup_states(json& recipes) {
    if (!recipes.is_object()) return false;
    bool fixed = false;
    std::optional<SetupFailures> host;
    for (auto& [recipe, entry] : recipes.items()) {
        const backends::RecipeDef* def = backends::find_recipe_def(recipe);
        if (def == nullptr || def->container_specs.empty() || !entry.is_object() || !entry.contains("backends"))
            continue;
        for (auto& [backend, state_entry] : entry["backends"].items()) {
            const std::string before = state_of(state_entry);
            if (before == "unsupported" || !backends::find_container_spec(recipe, backend)) continue;
            if (!host) host = probe_container_host();
            const SetupFailures failures = run_container_setup_checks(recipe, backend, *host);
            if (!apply_setup_check_failures(state_entry, failures) && before == "action_required") fixed = true;
        }
    }
    return fixed;
}

}  // namespace nimbo
