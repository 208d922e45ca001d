/*
 * Turns the devices JSON into the recipes JSON in one pass over the backend rows, then adds
 * metadata from the recipe definitions. A row that fits the operating system goes through device
 * matching, an install check and a verdict, which container and driver checks may replace.
 * Variants sharing a backend name compete for one entry by rank, and the default backend is
 * settled row by row as entries are stored. Settings must be read before the pass and metadata
 * added after it, since it reads the chosen default. Free functions build the device list and
 * rerun container checks later.
 */
#include "server/system_info/recipe_availability.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "server/config/runtime_config.h"
#include "server/recipes/recipe_catalog.h"
#include "server/system_info/backend_locations.h"
#include "server/system_info/backend_rows.h"
#include "server/system_info/field_readers.h"
#include "server/system_info/gpu_family.h"
#include "server/system_info/gpu_identification.h"
#include "server/system_info/host_probes.h"
#include "server/system_info/install_facts.h"
#include "server/system_info/nvidia_gpus.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"

namespace nimbo {

using json = nlohmann::json;
using system_info_detail::json_true;

namespace {

constexpr const char* kKernelHelpPage = "https://nimbari.ai/help/kv501_linux.html";

using DevicePair = std::pair<std::string, NameSet>;  // device type and its family patterns

// Accepts an array of GPUs or a single object under the type key; an absent key or another JSON
// type adds nothing. Array elements without a name are skipped, while a lone object is taken even
// with an empty name.
void add_gpu_list(std::vector<DetectedDevice>& found, const json& devices, const std::string& type) {
    const auto list = devices.find(type);
    if (list == devices.end()) return;
    if (list->is_array()) {
        for (const json& gpu : *list) {
            if (!json_true(gpu, "available")) continue;
            // value() uses its default only for an absent key; a name that is not a string throws
            // out of detect_devices.
            const std::string name = gpu.value("name", "");
            if (!name.empty()) found.push_back({type, name, gpu.value("family", "")});
        }
    } else if (list->is_object() && json_true(*list, "available")) {
        found.push_back({type, list->value("name", ""), list->value("family", "")});
    }
}

// Joins in the set's own order, so linux followed by windows reads "Linux/Windows".
std::string joined_os_names(const NameSet& os) {
    std::string text;
    for (const std::string& name : os) {
        if (!text.empty()) text += "/";
        text += os_display_name(name);
    }
    return text;
}

// The state, message and action of one entry, and whether the row still
// counts as supported for the default choice.
struct Verdict {
    std::string state;
    std::string message;
    std::string action;
    // Empty when no version is known; the entry then gets no version member at all.
    std::optional<std::string> version;
    // Kept apart from state: a container backend whose setup checks fail ends as "action_required"
    // with this still true, so it can become the default.
    bool supported = false;
};

// Whether a row's backend can run here and whether it is installed.
struct RowState {
    bool supported = false;  // a device it needs is here (for "system", its binary)
    bool installed = false;
};

// Sorts the device types a row lists into three outcomes: missing when no device of the type was
// detected, unmatched when some were but none passed the family checks, matched when at least one
// passed.
struct DeviceMatch {
    std::vector<std::string> matched;  // device types, each once
    std::vector<DevicePair> missing;
    std::vector<DevicePair> unmatched;
};

// Serves a single build() call, because the result is moved out at the end. It keeps a reference
// to the devices JSON, so the caller's object must outlive it.
class RecipesBuilder {
public:
    // detected_ is computed from os_, which works because members are initialised in the order of
    // their declaration. Moving detected_ above os_ in the class would pass on a string that is
    // not yet constructed.
    explicit RecipesBuilder(const json& devices)
        : devices_(devices),
          os_(current_os_name()),
          config_(RuntimeConfig::instance()),
          detected_(detect_devices(devices, os_)) {}

    json build() {
        read_configured_backends();
        // config_ may be null; both flags are then false and no backend counts as configured.
        prefer_system_ = config_ && config_->recipe_bool_option("llamacpp", "prefer_system");
        no_fetch_ = config_ && config_->no_fetch_executables();
        // Row order carries meaning: among equally placed variants or default candidates, the
        // earlier row wins.
        for (const RecipeBackendRow& row : recipe_backend_rows()) evaluate(row);
        add_recipe_metadata();
        return std::move(recipes_);
    }

private:
    // Records the backend named in the settings for a recipe, provided one of that recipe's rows
    // offers it. choose_default treats the record as final.
    void read_configured_backends() {
        if (!config_) return;
        std::set<std::string> seen;
        for (const RecipeBackendRow& row : recipe_backend_rows()) {
            // A recipe can have several rows, so this limits the lookup, and any warning, to one
            // per recipe.
            if (!seen.insert(row.recipe).second) continue;
            // The option is looked up under the canonical name, but the result is stored under the
            // row's own recipe name, which is the key choose_default searches by.
            const std::string setting = config_->recipe_string_option(canonical_recipe_name(row.recipe), "backend");
            if (setting.empty() || setting == "auto") continue;
            const auto& rows = recipe_backend_rows();
            const bool known = std::any_of(rows.begin(), rows.end(), [&](const RecipeBackendRow& r) {
                return r.recipe == row.recipe && r.backend == setting;
            });
            if (known) {
                configured_[row.recipe] = setting;
            } else {
                LOG_WARNING("Server") << "Ignoring unknown configured backend '" << setting << "' for recipe '"
                                      << row.recipe << "'; falling back to RECIPE_DEFS preference order.";
            }
        }
    }

    // Builds and stores the entry of one row, then offers the row as the default. The entry has to
    // be stored first, because choose_default reads its state back.
    void evaluate(const RecipeBackendRow& row) {
        const bool container = backends::find_container_spec(row.recipe, row.backend) != nullptr;
        // Outside Linux a container backend gets no entry at all, unlike other backends, which are
        // listed with the systems they require.
        if (container && os_ != "linux") return;
        if (!row.os.count(os_)) {
            json entry = {{"devices", json::array()},
                          {"state", "unsupported"},
                          {"message", "Requires " + joined_os_names(row.os)},
                          {"action", ""},
                          {"can_uninstall", true}};
            add_row_members(entry, row);
            // Rank 0 places a variant for another system below one that fits this system but lacks
            // a device. Returning here also keeps the row out of the default choice, even when it
            // is the configured backend.
            put_entry(row, std::move(entry), 0);
            return;
        }
        const DeviceMatch match = match_devices(row, channel_for(row));
        std::string message;
        // Besides the result, the check can leave a text in message, which later explains why the
        // backend is not installed.
        const bool installed = is_backend_installed(row.recipe, row.backend, message);
        bool supported = !match.matched.empty();
        if (row.backend == "system") {
            // For "system" the binary alone decides, whatever devices matched. Supported and
            // installed are then equal, so such a row never reaches installable_verdict.
            supported = installed;
            if (!installed && message.empty()) {
                const std::string exe = recipe_executable_name(row.recipe);
                message = (exe.empty() ? std::string("binary") : exe) + " not found in PATH";
            }
        }
        Verdict verdict = decide(row, match, {.supported = supported, .installed = installed}, message);
        // Limited to backends that are otherwise usable: an unsupported one keeps its own message
        // and causes no host probe.
        if (container && verdict.supported) apply_container_checks(row, verdict);
        // Runs after the other checks, so a driver problem overwrites the state they chose and
        // also removes the row from the automatic default choice.
        if (auto problem = nvidia_driver_problem(row, devices_, os_, verdict.supported)) {
            verdict.state = problem->state;
            verdict.message = problem->message;
            verdict.action = problem->action;
            verdict.supported = false;
        }
        json entry = {{"state", verdict.state},
                      {"message", verdict.message},
                      {"action", verdict.action},
                      {"devices", match.matched}};
        if (verdict.version) entry["version"] = *verdict.version;
        // The exchange empties the member while handing its value over; otherwise the next row
        // would inherit this container's check ids.
        if (setup_checks_) entry["setup_checks"] = *std::exchange(setup_checks_, std::nullopt);
        add_row_members(entry, row);
        put_entry(row, std::move(entry), 1);
        choose_default(row, verdict.supported && !gpu_runtime_without_gpu(row, match));
    }

    // A GPU runtime that found no GPU here, only the CPU it can fall back on,
    // is listed but never the automatic choice: it would be downloaded to run
    // on the CPU, or not at all.
    static bool gpu_runtime_without_gpu(const RecipeBackendRow& row, const DeviceMatch& match) {
        // A row listing "cpu" and "nvidia_gpu" counts as a GPU runtime; if only its "cpu" matched,
        // the function returns true. A row listing just "cpu" is never held back.
        const bool gpu_runtime =
            std::any_of(row.devices.begin(), row.devices.end(), [](const auto& entry) { return entry.first != "cpu"; });
        const bool gpu_found = std::any_of(match.matched.begin(), match.matched.end(),
                                           [](const std::string& type) { return type != "cpu"; });
        return gpu_runtime && !gpu_found;
    }

    // The channel is used by the family rules alone, so a row without rules or without channels
    // gets an empty one. With no configuration the channel is "stable".
    std::string channel_for(const RecipeBackendRow& row) const {
        if (row.family_rules.empty() || row.backend != "tessar" || !backends::recipe_has_tessar_channels(row.recipe))
            return "";
        return config_ ? config_->tessar_channel(row.recipe) : "stable";
    }

    // A device counts when both the row's family patterns and its family rules accept it; the
    // rules also see the system and the channel. If one of two NVIDIA GPUs passes, the type is
    // matched and does not appear in unmatched.
    DeviceMatch match_devices(const RecipeBackendRow& row, const std::string& channel) const {
        DeviceMatch match;
        for (const auto& [type, patterns] : row.devices) {
            bool any_of_type = false, any_matched = false;
            for (const DetectedDevice& device : detected_) {
                if (device.type != type) continue;
                any_of_type = true;
                if (!family_matches(device.family, patterns) ||
                    !family_rule_allows(row.family_rules, device.family, os_, channel))
                    continue;
                any_matched = true;
                if (std::find(match.matched.begin(), match.matched.end(), type) == match.matched.end())
                    match.matched.push_back(type);
            }
            if (!any_of_type) match.missing.push_back({type, patterns});
            if (any_of_type && !any_matched) match.unmatched.push_back({type, patterns});
        }
        return match;
    }

    // An installed backend whose devices are absent is still "unsupported", and its version is not
    // reported.
    Verdict decide(const RecipeBackendRow& row, const DeviceMatch& match, RowState state,
                   const std::string& message) const {
        if (state.supported && state.installed) return version_verdict(row);
        if (state.supported) return installable_verdict(row, message);
        return {"unsupported", unsupported_message(row, match, state.installed, message), "", std::nullopt, false};
    }

    // Handles a backend that can run here but is not installed. An availability override for it is
    // taken as it stands and bypasses the rules below.
    Verdict installable_verdict(const RecipeBackendRow& row, const std::string& message) const {
        const std::string hint = backend_install_hint(row.recipe, row.backend);
        if (auto override = backend_availability_override(row.recipe, row.backend, message, hint)) {
            Verdict verdict{override->state, override->message, override->action, std::nullopt, true};
            if (override->report_version) verdict.version = known_version(row);
            return verdict;
        }
        Verdict verdict;
        // Stays true when fetching is disabled and the state reads "unsupported": put_entry then
        // ranks the entry 1, yet the row remains a candidate for the default.
        verdict.supported = true;
        verdict.state = no_fetch_ ? "unsupported" : "installable";
        const char* fallback =
            no_fetch_ ? "Automatic backend install is disabled." : "Backend is supported but not installed.";
        verdict.message = message.empty() ? fallback : message;
        verdict.action = hint;
        const backends::RecipeDef* def = backends::find_recipe_def(row.recipe);
        // The help page replaces the install hint when the install check left a message and the
        // kernel lacks the fix. With an empty message the kernel is not tested.
        if (row.backend == "tessar" && def && def->tessar_kernel_check && !message.empty() && kernel_missing_cwsr_fix())
            verdict.action = std::string("Visit ") + kKernelHelpPage;
        return verdict;
    }

    // The installed version as the version rules show it: shortened, and
    // nothing when it is unknown.
    std::optional<std::string> known_version(const RecipeBackendRow& row) const {
        const std::string v = backends::short_image_digest(installed_backend_version(row.recipe, row.backend));
        if (v.empty() || v == "unknown") return std::nullopt;
        return v;
    }

    // Checks for a required update before an optional one, so "update_required" hides a newer
    // upstream release. All outcomes keep supported true, since the backend is installed and its
    // device is present.
    Verdict version_verdict(const RecipeBackendRow& row) const {
        const std::optional<std::string> v = known_version(row);
        // Shortened in the same way as the installed version, so that image digests are compared
        // in one form.
        std::string e = backends::short_image_digest(expected_backend_version(row.recipe, row.backend));
        const std::string bin =
            backends::get_backend_bin_setting(row.recipe, backends::backend_key(row.recipe, row.backend));
        // A setting other than empty, "builtin" or "latest" replaces the expected version. An
        // absolute path clears it, which skips the comparison below; any other text becomes the
        // version to match.
        if (!bin.empty() && bin != "builtin" && bin != "latest") e = utils::is_absolute_path(bin) ? "" : bin;
        const bool latest = tracks_latest_release(row.recipe, row.backend);
        bool current = true;
        // An unknown installed version fails against any expected one. A backend that tracks the
        // latest release may be ahead, so 1.3 passes where 1.2 is expected; others must satisfy
        // version_matches_pin.
        if (!e.empty()) current = v && (latest ? compare_versions(*v, e) >= 0 : version_matches_pin(*v, e));
        const std::string hint = backend_install_hint(row.recipe, row.backend);
        if (!current) return {"update_required", "Backend update is required before use.", hint, v, true};
        if (latest && v) {
            // When no release tag is known the string is empty, no update is offered and the
            // result is "installed".
            const std::string tag = latest_release_tag(row.recipe, row.backend).value_or("");
            if (!tag.empty() && compare_versions(*v, tag) == -1)
                return {"update_available", "Newer upstream release available: " + tag, hint, v, true};
        }
        return {"installed", "", "", v, true};
    }

    std::string unsupported_message(const RecipeBackendRow& row, const DeviceMatch& match, bool installed,
                                    const std::string& message) const {
        if (row.backend == "system" && !installed) return message;
        // Both lists are empty only if the row names no devices, since a matched type would have
        // made it supported.
        if (match.missing.empty() && match.unmatched.empty()) return "No compatible device";
        // A device of the type that is present but of the wrong family is an
        // unsupported GPU; a type that is absent is named as a requirement.
        if (!match.unmatched.empty()) {
            const DevicePair& pair = match.unmatched.front();
            if (pair.first == "corvane_gpu" || pair.first == "nvidia_gpu") return unsupported_gpu_message(pair.first);
            return requirement_message(pair);
        }
        return requirement_message(match.missing.front());
    }

    // Gives as much detail as is known. A GPU of compute capability "6.1" has the family "sm_61"
    // and yields "Unsupported GPU: sm_61 (compute capability 6.1)"; with neither known, the bare
    // text remains.
    std::string unsupported_gpu_message(const std::string& type) const {
        std::string fam, cc;
        for (const DetectedDevice& device : detected_) {
            if (device.type == type && !device.family.empty()) {
                fam = device.family;
                break;
            }
        }
        // DetectedDevice carries no compute capability, so it is read from the raw section.
        // contains() must come first, because operator[] on a const object is undefined for an
        // absent key.
        if (type == "nvidia_gpu" && devices_.contains("nvidia_gpu") && devices_["nvidia_gpu"].is_array()) {
            for (const json& gpu : devices_["nvidia_gpu"]) {
                const std::string capability = gpu.value("compute_capability", "");
                if (json_true(gpu, "available") && !capability.empty()) {
                    cc = capability;
                    break;
                }
            }
        }
        if (!fam.empty() && !cc.empty()) return "Unsupported GPU: " + fam + " (compute capability " + cc + ")";
        if (!fam.empty()) return "Unsupported GPU: " + fam;
        if (!cc.empty()) return "Unsupported GPU (compute capability " + cc + ")";
        return "Unsupported GPU";
    }

    // Names just the first family pattern, even if the row accepts several; without patterns the
    // device type stands alone.
    static std::string requirement_message(const DevicePair& pair) {
        const std::string type = display_text(device_type_names(), pair.first);
        if (pair.second.empty()) return "Requires " + type;
        return "Requires " + display_text(architecture_descriptions(), *pair.second.begin()) + " " + type;
    }

    // Probes the host on first need and reuses the result for later container rows. The scratch
    // object lets apply_setup_check_failures, which refresh_action_required_states uses too, fill
    // in the texts before they are copied to the verdict.
    void apply_container_checks(const RecipeBackendRow& row, Verdict& verdict) {
        if (!host_failures_) host_failures_ = probe_container_host();
        const SetupFailures failures = run_container_setup_checks(row.recipe, row.backend, *host_failures_);
        json scratch = json::object();
        if (!apply_setup_check_failures(scratch, failures)) return;
        verdict.state = scratch["state"];
        verdict.message = scratch["message"];
        verdict.action = scratch["action"];
        setup_checks_ = scratch["setup_checks"];
    }

    // Also called for rows of another system, so those entries carry the same members. Tier and
    // format come from the row; the descriptive members appear only if the recipe definition has
    // metadata for this backend.
    static void add_row_members(json& entry, const RecipeBackendRow& row) {
        entry["tier"] = backends::backend_tier_name(row.tier);
        entry["format"] = backends::backend_format_name(row.format);
        const backends::RecipeDef* def = backends::find_recipe_def(row.recipe);
        if (!def) return;
        const auto meta = def->backend_metadata.find(row.backend);
        if (meta == def->backend_metadata.end()) return;
        entry["description"] = meta->second.description;
        entry["author"] = meta->second.author;
        entry["publisher"] = meta->second.publisher;
        entry["license"] = meta->second.license;
        entry["project_url"] = meta->second.project_url;
    }

    // Several variants of one backend name resolve to the best-placed one,
    // the first among equals.
    void put_entry(const RecipeBackendRow& row, json entry, int rank_flag) {
        // A state other than "unsupported" ranks 2, unsupported on this system 1, and another
        // system 0. If variants arrive with ranks 0, 1 and 1, the second replaces the first and
        // the third is dropped.
        const int rank = entry["state"] != "unsupported" ? 2 : rank_flag;
        // The newline keeps pairs apart that would otherwise join to the same text, such as "ab"
        // with "c" and "a" with "bc".
        const std::string key = row.recipe + "\n" + row.backend;
        if (const auto it = ranks_.find(key); it != ranks_.end() && it->second >= rank) return;
        json& recipe = recipes_[row.recipe];
        // operator[] creates a null for a recipe met for the first time; this turns it into an
        // object that can hold backends.
        if (!recipe.is_object()) recipe = {{"backends", json::object()}};
        recipe["backends"][row.backend] = std::move(entry);
        ranks_[key] = rank;
    }

    void choose_default(const RecipeBackendRow& row, bool supported) {
        json& recipe = recipes_[row.recipe];
        if (const auto it = configured_.find(row.recipe); it != configured_.end()) {
            // A configured backend is chosen even when it is unsupported. The return below applies
            // to the recipe's other rows too, so there is no automatic substitute if the
            // configured one never gets here.
            if (it->second == row.backend) recipe["default_backend"] = row.backend;
            return;
        }
        if (!supported || (row.backend == "system" && !prefer_system_)) return;
        // This is the entry that won in put_entry, which may come from another variant of the same
        // backend.
        const json& stored = recipe["backends"][row.backend];
        const std::string state = stored.value("state", "unsupported");
        const bool installed_state = is_installed_state(state);
        // The first eligible row becomes the default, and the first one in an installed state may
        // replace it once. With rows that are installable, installed and installed, the default
        // moves to the second and stays there.
        if (recipe.contains("default_backend") && !(installed_state && !installed_default_.count(row.recipe))) return;
        recipe["default_backend"] = row.backend;
        if (installed_state) installed_default_.insert(row.recipe);
    }

    void add_recipe_metadata() {
        int order = 0;
        for (const backends::RecipeDef* def : backends::recipe_defs()) {
            // Counts skipped definitions as well, so a recipe's number does not depend on the
            // machine. If the second of three is absent, the others keep 0 and 2.
            const int position = order++;
            const auto it = recipes_.find(def->name);
            // A recipe has no entry when all its rows were dropped, as container backends are
            // outside Linux.
            if (it == recipes_.end() || !it->is_object()) continue;
            describe_recipe(*it, *def, position);
        }
    }

    static void describe_recipe(json& recipe, const backends::RecipeDef& def, int order) {
        recipe["order"] = order;
        recipe["display_name"] = def.display_name;
        recipe["selectable_backend"] = def.selectable_backend;
        recipe["uses_ctx_size"] = def.uses_ctx_size;
        recipe["modality"] = backends::modality_display_name(def);
        recipe["supported_modes"] = def.supported_modes;
        bool experimental = false;
        // Only the default backend's tier decides; a recipe without a default is not experimental.
        // The lookup finds an entry because a default is set after its entry is stored.
        if (recipe.contains("default_backend")) {
            const json& entry = recipe["backends"][recipe["default_backend"].get<std::string>()];
            experimental = entry.value("tier", "core") != "core";
        }
        recipe["experimental"] = experimental;
        recipe["web_display_name"] = def.web_display_name.empty() ? def.display_name : def.web_display_name;
        recipe["slot_policy"] = backends::slot_policy_name(def.slot_policy);
        recipe["support"] = support_list(def);
        recipe["options"] = option_list(def);
    }

    // Lists what the definition declares, regardless of this machine, so it includes variants for
    // other systems and absent devices.
    static json support_list(const backends::RecipeDef& def) {
        json list = json::array();
        for (const backends::BackendVariant& variant : def.backends) {
            json devices = json::array();
            for (const auto& [type, families] : variant.devices)
                devices.push_back({{"device", type}, {"families", families}});
            list.push_back({{"backend", variant.name},
                            {"tier", backends::backend_tier_name(variant.tier)},
                            {"format", backends::backend_format_name(variant.format)},
                            {"os", variant.os},
                            {"devices", std::move(devices)},
                            {"device_summary", variant.device_summary}});
        }
        return list;
    }

    static json option_list(const backends::RecipeDef& def) {
        json list = json::array();
        for (const backends::RecipeOption& option : def.options) {
            list.push_back({{"name", option.name},
                            {"cli_flag", option.cli_flag},
                            {"default", option.default_value},
                            {"type_name", option.type_name},
                            {"help", option.help},
                            {"group", option.group},
                            {"user_configurable", option.user_configurable}});
        }
        return list;
    }

    const json& devices_;
    const std::string os_;
    const RuntimeConfig* config_;
    const std::vector<DetectedDevice> detected_;
    // Recipe name to configured backend; names that no row offers are left out.
    std::map<std::string, std::string> configured_;
    bool prefer_system_ = false;
    bool no_fetch_ = false;
    // The outer optional tells whether the probe has run, so a probe that found no failures is not
    // repeated.
    std::optional<SetupFailures> host_failures_;  // gathered once per build
    std::optional<json> setup_checks_;            // of the entry being evaluated
    // Best rank stored so far, by the key put_entry builds.
    std::map<std::string, int> ranks_;
    std::set<std::string> installed_default_;  // recipes whose default is in an installed state
    json recipes_ = json::object();
};

}  // namespace

std::vector<DetectedDevice> detect_devices(const json& devices, const std::string& os) {
    std::vector<DetectedDevice> found;
    const json empty = json::object();
    // Input that is not an object is read as an empty section. Both operands are const lvalues, so
    // this binds a reference without a copy, and empty has to live as long as section.
    const json& section = devices.is_object() ? devices : empty;
    if (const auto cpu = section.find("cpu"); cpu != section.end() && cpu->is_object()) {
        found.push_back({"cpu", cpu->value("name", "CPU"), cpu->value("family", "")});
    } else {
        found.push_back({"cpu", "CPU", ""});
    }
    add_gpu_list(found, section, "corvane_gpu");
    add_gpu_list(found, section, "nvidia_gpu");
    if (const auto npu = section.find("corvane_npu");
        npu != section.end() && npu->is_object() && json_true(*npu, "available")) {
        found.push_back({"corvane_npu", npu->value("name", ""), npu->value("family", "")});
    }
    add_gpu_list(found, section, "metal");
    // Metal is presumed on macOS: if the section listed none, this entry lets rows that need it
    // match.
    if (os == "macos" &&
        std::none_of(found.begin(), found.end(), [](const DetectedDevice& d) { return d.type == "metal"; }))
        found.push_back({"metal", "Apple Metal", "metal"});
    return found;
}

// On macOS the result is true even for an empty section, because detect_devices adds a Metal entry
// there.
bool gpu_detected(const json& devices, const std::string& os) {
    const std::vector<DetectedDevice> found = detect_devices(devices, os);
    return std::any_of(found.begin(), found.end(), [](const DetectedDevice& device) { return device.type != "cpu"; });
}

json build_recipes_info(const json& devices) { return RecipesBuilder(devices).build(); }

bool is_installed_state(const std::string& state) {
    return state == "installed" || state == "update_available" || state == "update_required";
}

bool apply_setup_check_failures(json& entry, const SetupFailures& failures) {
    // A null value and an empty list both mean that nothing failed; the entry is then left
    // untouched.
    if (!failures || failures->empty()) return false;
    entry["state"] = "action_required";
    entry["message"] = setup_failures_message(*failures);
    entry["action"] = setup_failures_action(*failures);
    entry["setup_checks"] = setup_failures_check_ids(*failures);
    return true;
}

// Edits a finished document in place. An entry that now passes keeps its old state and texts, so
// the return value is the only sign of the change.
bool refresh_action_required_states(json& recipes) {
    if (!recipes.is_object()) return false;
    std::optional<SetupFailures> host;
    bool cleared = false;
    for (auto& [recipe, entry] : recipes.items()) {
        if (!entry.is_object() || !entry.contains("backends") || !entry["backends"].is_object()) continue;
        for (auto& [backend, state] : entry["backends"].items()) {
            if (!state.is_object() || !backends::find_container_spec(recipe, backend)) continue;
            const std::string current = state.value("state", std::string());
            // Skipping before the probe means that a document without usable container backends
            // costs no host probe.
            if (current == "unsupported") continue;
            if (!host) host = probe_container_host();
            if (apply_setup_check_failures(state, run_container_setup_checks(recipe, backend, *host))) continue;
            if (current == "action_required") cleared = true;
        }
    }
    return cleared;
}

std::string os_display_name(const std::string& os) {
    if (os == "windows") return "Windows";
    if (os == "linux") return "Linux";
    if (os == "macos") return "macOS";
    std::string name = os;
    // ASCII arithmetic that ignores the locale: "freebsd" becomes "Freebsd", and a name starting
    // with anything but a to z is unchanged.
    if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return name;
}

}  // namespace nimbo
