#include "server/system_info/backend_policy.h"

#include <algorithm>
#include <mutex>

#include "server/recipes/recipe_catalog.h"
#include "server/system_info/backend_locations.h"
#include "server/utils/process/container_manager.h"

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

}  // namespace

std::string recipe_executable_name(const std::string& recipe) {
    const backends::RecipeDef* def = backends::find_recipe_def(recipe);
    if (def == nullptr) return "";
    std::string name = def->executable;
    // The table spells some programs in their Windows form.
    for (const char* suffix : {".exe", ".bat"}) {
        if (name.ends_with(suffix)) name.resize(name.size() - std::string(suffix).size());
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

bool container_images_present(const std::string& recipe, const std::string& backend) {
    return !backends::held_container_images(utils::ContainerManager::instance(), recipe, backend).empty();
}

SetupFailures probe_container_host() {
    utils::ContainerManager& manager = utils::ContainerManager::instance();
    // First, so the Podman facts it caches are the ones the base list reads.
    const std::optional<SetupCheckFailure> podman = manager.podman_setup_problem();
    std::vector<SetupCheckFailure> failures = manager.host_setup_failures();
    if (failures.empty() && podman) failures.push_back(*podman);
    if (failures.empty()) return std::nullopt;
    return failures;
}

SetupFailures run_container_setup_checks(const std::string& recipe, const std::string& backend,
                                         const SetupFailures& host) {
    std::vector<SetupCheckFailure> failures = host.value_or(std::vector<SetupCheckFailure>{});
    if (auto own = backends::get_backend_ops(recipe).host_setup_problem(backend)) failures.push_back(*own);
    if (failures.empty()) {
        const backends::ContainerSpec* spec = backends::find_container_spec(recipe, backend);
        const bool needs_kfd =
            spec && std::find(spec->devices.begin(), spec->devices.end(), "/dev/kfd") != spec->devices.end();
        if (needs_kfd)
            if (auto selinux = utils::ContainerManager::instance().selinux_setup_problem())
                failures.push_back(*selinux);
    }
    if (failures.empty()) return std::nullopt;
    return failures;
}

std::string setup_failures_message(const std::vector<SetupCheckFailure>& failures) {
    return utils::setup_check_messages(failures);
}

std::string setup_failures_action(const std::vector<SetupCheckFailure>& failures) {
    return utils::setup_check_fix_text(failures);
}

std::vector<std::string> setup_failures_check_ids(const std::vector<SetupCheckFailure>& failures) {
    return utils::setup_check_ids(failures);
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
