#include "server/system_info/backend_policy.h"

#include <algorithm>
#include <mutex>

#include "server/backends/recipe_catalog.h"

namespace nimbo {

namespace {

std::mutex& lookup_mutex() {
    static std::mutex m;
    return m;
}

LatestReleaseLookup& lookup_slot() {
    static LatestReleaseLookup lookup;
    return lookup;
}

bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::string recipe_executable_name(const std::string& recipe) {
    const backends::RecipeDef* def = backends::find_recipe_def(recipe);
    if (def == nullptr) return "";
    std::string name = def->executable;
    // The table spells some programs in their Windows form.
    for (const char* suffix : {".exe", ".bat"}) {
        if (ends_with(name, suffix)) name.resize(name.size() - std::string(suffix).size());
    }
    return name;
}

std::pair<bool, std::string> backend_install_state(const std::string& recipe, const std::string& backend, bool found) {
    return backends::get_backend_ops(recipe).install_state(backend, found);
}

std::string resolve_backend_version(const std::string& recipe, const std::string& backend,
                                    const std::string& file_version) {
    return backends::get_backend_ops(recipe).resolve_backend_version(backend, file_version);
}

std::optional<backends::AvailabilityOverride> backend_availability_override(const std::string& recipe,
                                                                            const std::string& backend,
                                                                            const std::string& install_message,
                                                                            const std::string& install_hint) {
    return backends::get_backend_ops(recipe).availability_override(backend, install_message, install_hint);
}

bool container_images_present(const std::string&, const std::string&) { return false; }

SetupFailures probe_container_host() { return std::nullopt; }

SetupFailures run_container_setup_checks(const std::string&, const std::string&, const SetupFailures& host) {
    return host;
}

std::string setup_failures_message(const std::vector<SetupCheckFailure>& failures) {
    std::string text;
    for (const SetupCheckFailure& failure : failures) {
        if (!text.empty()) text += "\n";
        text += failure.message;
    }
    return text;
}

std::string setup_failures_action(const std::vector<SetupCheckFailure>& failures) {
    std::vector<std::string> items;
    for (const SetupCheckFailure& failure : failures)
        items.insert(items.end(), failure.fix_steps.begin(), failure.fix_steps.end());
    std::vector<std::string> follow_ups;
    for (const SetupCheckFailure& failure : failures) {
        if (!failure.follow_up.empty() &&
            std::find(follow_ups.begin(), follow_ups.end(), failure.follow_up) == follow_ups.end())
            follow_ups.push_back(failure.follow_up);
    }
    items.insert(items.end(), follow_ups.begin(), follow_ups.end());
    if (items.size() == 1) return items.front();
    std::string text;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) text += "\n";
        text += std::to_string(i + 1) + ". " + items[i];
    }
    return text;
}

std::vector<std::string> setup_failures_check_ids(const std::vector<SetupCheckFailure>& failures) {
    std::vector<std::string> ids;
    for (const SetupCheckFailure& failure : failures) ids.push_back(failure.id);
    return ids;
}

void set_latest_release_lookup(LatestReleaseLookup lookup) {
    std::lock_guard lock(lookup_mutex());
    lookup_slot() = std::move(lookup);
}

std::optional<std::string> latest_release_tag(const std::string& recipe, const std::string& backend) {
    LatestReleaseLookup lookup;
    {
        std::lock_guard lock(lookup_mutex());
        lookup = lookup_slot();
    }
    if (!lookup) return std::nullopt;
    return lookup(recipe, backend);
}

}  // namespace nimbo
