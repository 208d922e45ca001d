/*
 * Installs, uninstalls and resolves versions of the backends that recipes name. A request is
 * checked against the recipe catalog, mapped from backend name to version key, and then run under
 * one mutex per recipe and key, either directly or inside a job that calls install_backend() again
 * with a progress callback. Release backends go through install_locked(), which may keep an
 * existing copy when fetching is barred or fails; container backends pull an image and record its
 * pin in the install directory. Both kinds take their default version from the pins in versions_,
 * which a user setting can override for releases only. The cached system information is dropped
 * after each install or uninstall that got as far as its lock.
 */
#include "server/backends/backend_manager.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "server/backends/backend_registry.h"
#include "server/backends/install/install_steps.h"
#include "server/backends/install/install_swap.h"
#include "server/backends/install/release_install.h"
#include "server/backends/install/release_sources.h"
#include "server/backends/install/release_urls.h"
#include "server/backends/install/tessar_runtime.h"
#include "server/backends/install/version_pins.h"
#include "server/config/runtime_config.h"
#include "server/recipes/artifact_services.h"
#include "server/recipes/recipe_catalog.h"
#include "server/system_info/backend_locations.h"
#include "server/system_info/backend_policy.h"
#include "server/system_info/backend_support.h"
#include "server/system_info/host_probes.h"
#include "server/system_info/install_facts.h"
#include "server/system_info/system_info.h"
#include "server/utils/http/cancellable_lock.h"
#include "server/utils/json/json_file.h"
#include "server/utils/lifetime/scope_exit.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"
#include "server/utils/process/container_manager.h"
#include "server/utils/text/text.h"

namespace nimbo {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kTag = "BackendManager";

// A recipe that installs nothing: unknown, or one without a backend to install.
std::string unknown_recipe_message(const std::string& recipe) {
    return backends::find_recipe_def(recipe) ? "Recipe '" + recipe + "' installs no backend"
                                             : "Unknown recipe '" + recipe + "'";
}
constexpr int kProbeTimeoutSeconds = 2;
constexpr int kRemoveAttempts = 5;
// The wait comes between attempts only, so five failed attempts sleep four times, 2 seconds in
// all.
constexpr auto kRemoveRetryDelay = std::chrono::milliseconds(500);
// Where the pages of container images live; the release host's own registry
// pages hang off its web origin.
constexpr const char* kDockerHubHost = "docker.io/";
constexpr const char* kDockerHubWeb = "https://hub.docker.com";
constexpr const char* kReleaseRegistryHost = "ghcr.io/";

// Not owned. set_instance() stores it, and the destructor clears it only while it still points at
// the manager being destroyed.
BackendManager* g_instance = nullptr;

// Recipe "demo" and key "gpu" give "demo:gpu". The same text is the key of the lock map, the name
// of the job and the file in progress records, so a change here reaches all of them.
std::string pair_name(const std::string& recipe, const std::string& key) { return recipe + ":" + key; }

// One record: 1 of 1 files, 100 percent, complete; the answer is ignored.
void report_already_installed(const std::string& recipe, const std::string& key,
                              const backends::DownloadProgressCallback& progress) {
    if (!progress) return;
    progress(models::DownloadProgress{
        .file = pair_name(recipe, key), .file_index = 1, .total_files = 1, .percent = 100, .complete = true});
}

// Asks the host that the download would use: the mirror's endpoint for the modelscope source,
// otherwise the release web host. The short timeout bounds how long an install with a usable copy
// waits before it settles for that copy.
bool download_service_reachable(const std::string& source) {
    const std::string base =
        backends::is_modelscope(source)
            ? backends::modelscope_endpoint_or_default(backends::modelscope_endpoint_from_env()) + "/"
            : backends::release_web_base();
    return utils::HttpClient::is_reachable(base, kProbeTimeoutSeconds, utils::HttpsOnly, true);
}

std::string container_page(const std::string& reference) {
    if (reference.starts_with(kDockerHubHost))
        return std::string(kDockerHubWeb) + "/r/" + reference.substr(std::string(kDockerHubHost).size());
    if (reference.starts_with(kReleaseRegistryHost)) {
        const std::string rest = reference.substr(std::string(kReleaseRegistryHost).size());
        // The first slash parts the owner from the package: "ghcr.io/acme/tool" gives
        // "/orgs/acme/packages/container/package/tool" under the release web base. Without a slash
        // there is no package to link to.
        const size_t slash = rest.find('/');
        if (slash == std::string::npos) return "";
        return backends::release_web_base() + "/orgs/" + rest.substr(0, slash) + "/packages/container/package/" +
               rest.substr(slash + 1);
    }
    return "";
}

// Removes the tree with up to five attempts. `cancel` cuts the retries short.
void remove_install_dir(const fs::path& dir, const utils::HttpRequestCancel& cancel) {
    // The returned path decides how a failure ends. If it differs from dir, the install has
    // already left its place and leftovers only earn a warning; if it equals dir, the install is
    // still there and the function throws.
    const fs::path tree = backends::move_aside_for_removal(dir);
    std::error_code ec;
    for (int attempt = 1; attempt <= kRemoveAttempts; ++attempt) {
        ec.clear();
        fs::remove_all(tree, ec);
        std::error_code exists_error;
        // An error still counts as success when the tree is gone afterwards, for example because
        // something else deleted the last entries meanwhile.
        if (!ec || !fs::exists(tree, exists_error)) return;
        // No sleep follows the last attempt. A cancel during the sleep leaves the loop with ec
        // still holding the last error, so it ends in the same warning or exception as running out
        // of attempts.
        if (attempt < kRemoveAttempts && !utils::sleep_unless_cancelled(kRemoveRetryDelay, cancel)) break;
    }
    if (tree != dir) {
        // The install is gone already; the next start clears the rest.
        LOG_WARNING(kTag) << "Could not remove all of " << utils::path_to_utf8(tree) << ": " << ec.message();
        return;
    }
    throw std::runtime_error("Failed to remove " + utils::path_to_utf8(dir) + ": " + ec.message());
}

}  // namespace

namespace backends {

// Compares the backend's name as the catalog spells it, not its version key, so it has to run
// before the name is mapped to a key. Unknown recipes and unknown backends throw the same type
// with different messages.
void require_defined_backend(const std::string& recipe, const std::string& backend) {
    const RecipeDef* def = find_recipe_def(recipe);
    if (!def) throw UndefinedBackendError(unknown_recipe_message(recipe));
    for (const BackendVariant& variant : def->backends) {
        if (variant.name == backend) return;
    }
    throw UndefinedBackendError("Recipe '" + recipe + "' has no backend '" + backend + "'");
}

}  // namespace backends

// A versions file that cannot be loaded does not stop construction. versions_ then holds an empty
// object, so it can be dereferenced without a null check, and the failure shows up later, when
// get_pinned_version() finds no section for the recipe.
BackendManager::BackendManager(const std::string& versions_path) {
    const std::string path = versions_path.empty() ? backends::backend_versions_path() : versions_path;
    try {
        versions_ = std::make_unique<const json>(utils::load_json_file(path));
    } catch (const std::exception& e) {
        LOG_WARNING(kTag) << "Could not load backend_versions.json: " << e.what();
        versions_ = std::make_unique<const json>(json::object());
    }
}

BackendManager::~BackendManager() {
    // A newer manager may have been registered since; its pointer must survive the destruction of
    // this one.
    if (g_instance == this) g_instance = nullptr;
}

void BackendManager::set_instance(BackendManager* manager) { g_instance = manager; }

BackendManager* BackendManager::instance() { return g_instance; }

// Once set, installs that arrive without a progress callback are run as jobs. It is stored without
// a lock, so set it before other threads start installing.
void BackendManager::set_job_runner(JobRunner runner) { job_runner_ = std::move(runner); }

// Without a probe, refuse_while_in_use() lets every uninstall through.
void BackendManager::set_usage_probe(UsageProbe probe) { usage_probe_ = std::move(probe); }

std::string BackendManager::backend_version_key(const std::string& recipe, const std::string& backend) const {
    // Several callers pass in a key they already mapped, as install_locked() does through
    // resolve_install_params(), so mapping a key again must give the same key.
    return backends::backend_key(recipe, backend);
}

// The map's own mutex is held only for the lookup. The unique_ptr keeps each mutex at a fixed
// address while the map grows, so the returned reference stays valid after that lock is released,
// provided the entry is not erased.
std::mutex& BackendManager::install_lock(const std::string& recipe, const std::string& key) {
    std::lock_guard<std::mutex> lock(lock_map_mutex_);
    std::unique_ptr<std::mutex>& entry = install_locks_[pair_name(recipe, key)];
    if (!entry) entry = std::make_unique<std::mutex>();
    return *entry;
}

// --- Install -------------------------------------------------------------------

void BackendManager::install_backend(const std::string& recipe, const std::string& backend, bool force,
                                     const backends::DownloadProgressCallback& progress, const InstallCaller& caller) {
    // Runs before a job is started or a lock entry is made, so a misspelt name fails at once in
    // the caller's own thread.
    backends::require_defined_backend(recipe, backend);
    const std::string key = backend_version_key(recipe, backend);
    LOG_DEBUG(kTag) << "Installing " << pair_name(recipe, key);
    // The job's body comes back into this method with the job's progress callback, which is what
    // lets it pass this test. An empty callback there would start yet another job.
    if (!progress && job_runner_ && key != "system") {
        run_as_job(recipe, backend, key, force, caller);
        return;
    }
    // A "system" backend has nothing to download, so it returns without taking the lock or
    // dropping the cache.
    if (key == "system") return;
    // A stream or job waiting for another install of this backend still ends
    // when its client goes or its job is cancelled.
    std::unique_lock<std::mutex> lock(install_lock(recipe, key), std::defer_lock);
    if (!utils::lock_unless_cancelled(lock, caller.transfer))
        throw NimboException(ErrorKind::Cancelled, "Download cancelled");
    // Runs on every way out from here, exceptions included. It is declared after the lock and so
    // destroyed before it: the cache is dropped while this backend is still locked.
    utils::ScopeExit invalidate([] { invalidate_system_info_cache(); });
    if (backends::find_container_spec(recipe, key)) {
        install_container_backend(recipe, key, force, progress);
        return;
    }
    // Resolved once, so the reachability check, the choice of version, the download and the
    // runtime step all work with the same source.
    const std::string source = backends::resolve_backend_source(caller.source);
    install_locked({.recipe = recipe,
                    .backend = backend,
                    .key = key,
                    .force = force,
                    .progress = progress,
                    .cancel = caller.transfer,
                    .source = source});
}

void BackendManager::run_as_job(const std::string& recipe, const std::string& backend, const std::string& key,
                                bool force, const InstallCaller& caller) {
    // The job thread installs the backend as named, so rules that look the
    // backend up by its name (not its key) see the same name as a direct
    // install, and from the source its caller named.
    JobBody body = [this, source = caller.source, recipe, backend, force](
                       const backends::DownloadProgressCallback& job_progress, const utils::CancelToken& job_cancel) {
        // The job may run after the caller has returned, so the names and the source are captured
        // by value; only the manager is held by pointer and must outlive the job. The job's cancel
        // token becomes the transfer token, which ends both the wait for the lock and the
        // download.
        install_backend(recipe, backend, force, job_progress, {.transfer = job_cancel, .source = source});
    };
    // For recipe "demo" and key "gpu" the job's id is "backend:demo:gpu" and its name "demo:gpu".
    job_runner_("backend:" + pair_name(recipe, key), "backend", pair_name(recipe, key), body, caller.job);
}

// The steps after the release download: the GPU platform runtime of the
// stable Tessar channel, with a repair when the backend's state says its
// runtime must be updated (looked up by the backend's name, as the rows name it).
std::vector<backends::InstallStep> BackendManager::runtime_steps(const LockedInstall& install) const {
    std::vector<backends::InstallStep> steps;
    // Any other recipe or channel gets an empty list, and the install then ends with the release
    // download.
    if (!backends::recipe_has_tessar_channels(install.recipe) || install.key != "tessar-stable") return steps;
    const std::string os = current_os_name();
    if (!backends::will_install_basaltyn(os, *versions_)) return steps;
    bool repair = false;
    // Rows are matched on the backend's name, not its key. One matching row in the state
    // "update_required" is enough to ask for a repair.
    for (const auto& [name, rows] : collect_backend_status_rows()) {
        if (name != install.recipe) continue;
        for (const BackendStatusRow& row : rows)
            repair = repair || (row.backend == install.backend && row.state == "update_required");
    }
    // A runtime already present for this architecture is left alone unless a repair is due.
    if (!repair && backends::is_basaltyn_installed_for_current_arch(*versions_)) return steps;
    const backends::RuntimeFetch fetch{.source = install.source, .cancel = install.cancel};
    // The step runs after this function has returned, so os, repair and fetch are copied into it,
    // while the versions are read through the manager.
    steps.push_back({"Basaltyn runtime", [this, os, repair, fetch](const backends::DownloadProgressCallback& progress) {
                         backends::run_basaltyn_runtime_step(os, *versions_, repair, progress, fetch);
                     }});
    return steps;
}

// The caller must hold the backend's install lock. The cases are tried from cheapest to dearest: a
// configured program, an install that must do without fetching, an unreachable service, and last
// the download. The first three can end the install with a completed progress record and nothing
// changed on disk.
void BackendManager::install_locked(const LockedInstall& install) {
    const auto& [recipe, backend, key, force, progress, cancel, source] = install;
    const BackendInstallParams* params = backends::find_install_params(recipe);
    if (!params) throw backends::UndefinedBackendError(unknown_recipe_message(recipe));
    const std::string install_dir = backends::backend_install_dir(recipe, key);
    const std::string custom = backends::resolve_custom_backend_binary(recipe, key, params->executable);
    // The user's own program is what runs: nothing to download beside it.
    if (!custom.empty() && !force) {
        LOG_DEBUG(kTag) << "Using the configured " << pair_name(recipe, key) << " program " << custom;
        report_already_installed(recipe, key, progress);
        return;
    }
    // A configured program gets this far only with force, and force also rules out every fallback
    // below. An unforced install therefore has only the executable found in the install directory
    // to fall back on.
    std::string installed = custom;
    if (installed.empty()) installed = backends::find_executable_in_tree(install_dir, params->executable);

    if (const RuntimeConfig* config = RuntimeConfig::instance();
        config && (config->offline() || config->no_fetch_executables())) {
        const bool offline = config->offline();
        // Force asks for a new download and an empty path means there is nothing to run, so
        // neither can be met without fetching. Otherwise the installed copy is reported as a
        // finished install.
        if (force || installed.empty()) {
            throw std::runtime_error(offline
                                         ? "Cannot install " + pair_name(recipe, key) + ": offline mode"
                                         : "Fetching executable artifacts is disabled for " + pair_name(recipe, key));
        }
        LOG_WARNING(kTag) << (offline ? "offline mode" : "Fetching executable artifacts is disabled")
                          << "; using installed " << pair_name(recipe, key) << " backend at " << installed;
        report_already_installed(recipe, key, progress);
        return;
    }
    // Checked only when there is a copy to fall back on. With force, or with nothing installed,
    // the download goes ahead and reports its own failure.
    if (!force && !installed.empty() && !download_service_reachable(source)) {
        LOG_WARNING(kTag) << "The backend download service is not reachable; using installed " << pair_name(recipe, key)
                          << " backend at " << installed << " and deferring update";
        report_already_installed(recipe, key, progress);
        return;
    }

    // This stands outside the try block, so an error here, such as a missing pin, reaches the
    // caller even when an installed copy exists.
    const ReleaseAsset asset = resolve_install_params(recipe, key, {.source = source});
    // The list is made before the download because the progress records are built with it.
    const std::vector<backends::InstallStep> steps = runtime_steps(install);
    std::error_code ec;
    // Noted before the download can create the directory, so the cleanup below removes only what
    // this attempt made and leaves an older install's directory in place.
    const bool dir_existed = fs::exists(utils::utf8_to_path(install_dir), ec);
    backends::InstallProgress records(progress, steps);
    bool downloaded = false;
    try {
        backends::install_from_github(*params,
                                      {.version = asset.release_tag,
                                       .repository = asset.repository,
                                       .asset = asset.asset_name,
                                       .key = key,
                                       .extract = asset.extract,
                                       .cancel = cancel,
                                       .source = source},
                                      records.download_callback());
        // From here on an exception comes from a runtime step, not from the download, and the
        // handler below rethrows it.
        downloaded = true;
        records.run_steps();
    } catch (const std::exception& e) {
        // A failed step never falls back: the release is in place, its runtime is not.
        if (downloaded || installed.empty() || force) {
            // For a first install this also removes a finished download whose runtime step failed,
            // so the next attempt starts from nothing.
            if (!dir_existed) backends::remove_tree_quietly(utils::utf8_to_path(install_dir));
            throw;
        }
        LOG_WARNING(kTag) << "Backend update for " << pair_name(recipe, key) << " failed (" << e.what()
                          << "); falling back to installed backend";
        // Reached only when the download of an unforced install failed and an older executable
        // exists. The caller sees a completed install; the failure is only in the log.
        report_already_installed(recipe, key, progress);
    }
}

void BackendManager::install_container_backend(const std::string& recipe, const std::string& key, bool force,
                                               const backends::DownloadProgressCallback& progress) {
    const std::string name = pair_name(recipe, key);
    if (current_os_name() != "linux") throw std::runtime_error(name + " is a container backend, which runs on Linux");
    // An absent list and an empty list of failures both let the install go on.
    if (const SetupFailures failures = run_container_setup_checks(recipe, key, probe_container_host());
        failures && !failures->empty()) {
        throw std::runtime_error("Cannot install " + name + ": " + utils::format_setup_check_failures(*failures));
    }
    const backends::ContainerSpec* spec = backends::find_container_spec(recipe, key);
    if (!spec) throw std::runtime_error(name + " has no container image");
    // Checked before the engine is asked for anything, so an image outside the allowed set is
    // neither looked up nor pulled.
    if (!utils::is_allowed_container_image(spec->image))
        throw std::runtime_error(name + " names the image " + spec->image +
                                 ", which is not one Nimbari pulls container backends from");
    const std::string pinned = get_pinned_version(recipe, key);
    const std::string reference = backends::container_image_reference(recipe, key);
    const std::string dir = backends::backend_install_dir(recipe, key);
    utils::ContainerManager& engine = utils::ContainerManager::instance();
    // Both halves are needed: the record may outlive an image deleted from the engine, and an
    // image may be present without a record of this pin. The record is written with a line feed,
    // hence the trimmed read.
    if (!force && backends::read_trimmed_version_record(dir) == pinned && engine.image_exists(reference)) {
        report_already_installed(recipe, key, progress);
        return;
    }
    // Comes after the test above, so a host that may not fetch still succeeds when the pinned
    // image is there. There is no fallback to an older image.
    if (const RuntimeConfig* config = RuntimeConfig::instance();
        config && (config->offline() || config->no_fetch_executables())) {
        throw std::runtime_error(config->offline() ? "Cannot install " + name + ": offline mode"
                                                   : "Fetching executable artifacts is disabled for " + name);
    }
    // Pulled before the install directory is touched, so a pull that throws leaves the earlier
    // version record as it was.
    engine.pull(reference, progress);
    // Listed before the version record is replaced, but removed only after the new one is in
    // place.
    const std::vector<std::string> previous = backends::container_image_candidates(recipe, key);
    const fs::path target = utils::utf8_to_path(dir);
    // For a target named "gpu" this is ".gpu.staging" in the same parent directory, which lets a
    // plain rename put it in place.
    const fs::path staging = target.parent_path() / ("." + utils::path_to_utf8(target.filename()) + ".staging");
    // Clears what an interrupted install may have left, so the new directory holds nothing but the
    // new record.
    backends::remove_tree_quietly(staging);
    std::error_code ec;
    fs::create_directories(staging, ec);
    if (ec || !backends::write_version_record(utils::path_to_utf8(staging), pinned + "\n"))
        throw std::runtime_error("Failed to write the version marker in " + utils::path_to_utf8(staging));
    // A rename cannot replace a directory that has entries, so the old one goes first. Either step
    // leaves its error in ec, and the check after them reports both.
    fs::remove_all(target, ec);
    if (!ec) fs::rename(staging, target, ec);
    if (ec) throw std::runtime_error("Failed to replace " + dir + ": " + ec.message());
    for (const std::string& image : previous) {
        // The candidates may include the image just pulled, which has to stay.
        if (image != reference) engine.remove_image(image);
    }
    LOG_INFO(kTag) << "Installed " << name << " as " << reference;
}

// --- Uninstall -----------------------------------------------------------------

void BackendManager::refuse_while_in_use(const std::string& recipe, const std::string& key,
                                         const std::string& dir) const {
    if (!usage_probe_) return;
    // The probe is asked by install directory and answers with the models running from it. The
    // message names only the first, so unloading that one may bring up the next.
    const std::vector<std::string> users = usage_probe_(dir);
    if (!users.empty())
        throw std::runtime_error("Cannot uninstall " + pair_name(recipe, key) + " while the model " + users.front() +
                                 " runs from it; unload it first");
}

void BackendManager::uninstall_backend(const std::string& recipe, const std::string& backend,
                                       const utils::HttpRequestCancel& cancel) {
    backends::require_defined_backend(recipe, backend);
    const std::string key = backend_version_key(recipe, backend);
    LOG_DEBUG(kTag) << "Uninstalling " << pair_name(recipe, key);
    // Waits for a running install of the same backend to finish. The cancel token is not consulted
    // here; it only shortens the retries of the removal.
    std::lock_guard<std::mutex> lock(install_lock(recipe, key));
    utils::ScopeExit invalidate([] { invalidate_system_info_cache(); });
    if (backends::find_container_spec(recipe, key)) {
        uninstall_container_backend(recipe, key);
        return;
    }
    if (!backends::find_install_params(recipe)) throw backends::UndefinedBackendError(unknown_recipe_message(recipe));
    const std::string dir = backends::backend_install_dir(recipe, key);
    const fs::path path = utils::utf8_to_path(dir);
    std::error_code ec;
    const bool present = fs::exists(path, ec);
    // A missing directory is a normal answer, but an error such as a denied permission must not
    // pass for "nothing to uninstall".
    if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("exists", path, ec);
    // Uninstalling something that is not there succeeds, so the call can be repeated.
    if (!present) {
        LOG_DEBUG(kTag) << "Nothing to uninstall at: " << dir;
        return;
    }
    // Asked under the install lock and before the directory is moved, so a refusal leaves the
    // install as it was.
    refuse_while_in_use(recipe, key, dir);
    remove_install_dir(path, cancel);
    LOG_DEBUG(kTag) << "Removed: " << dir;
}

void BackendManager::uninstall_container_backend(const std::string& recipe, const std::string& key) {
    const utils::ContainerManager& engine = utils::ContainerManager::instance();
    // Goes through all candidate references, not just the pinned one, so images of earlier pins
    // are covered too.
    for (const std::string& image : backends::container_image_candidates(recipe, key)) engine.remove_image(image);
    const fs::path dir = utils::utf8_to_path(backends::backend_install_dir(recipe, key));
    std::error_code ec;
    // A directory that does not exist is no error for remove_all, so only a real failure to delete
    // throws below.
    fs::remove_all(dir, ec);
    if (ec) throw std::runtime_error("Failed to remove " + utils::path_to_utf8(dir) + ": " + ec.message());
}

// --- Versions --------------------------------------------------------------------

std::string BackendManager::get_pinned_version(const std::string& recipe, const std::string& backend) const {
    const std::string key = backend_version_key(recipe, backend);
    // Leaves before the lookup, so the versions file needs no entry for a "system" backend.
    if (key == "system") return "";
    const json& versions = *versions_;
    // A missing section, a missing key and a pin that is not a string all throw, so other backends
    // never get an empty string for want of a pin.
    const auto section = versions.find(recipe);
    if (section == versions.end() || !section->is_object())
        throw std::runtime_error("backend_versions.json is missing '" + recipe + "' section");
    const auto pin = section->find(key);
    if (pin == section->end() || !pin->is_string())
        throw std::runtime_error("backend_versions.json is missing version for: " + pair_name(recipe, key));
    return pin->get<std::string>();
}

// Returns the tag of the first release listed, or an empty string when it cannot be learned. Only
// successes are cached, so a failed lookup is tried again on the next call.
std::string BackendManager::fetch_latest_github_tag(const std::string& repository) {
    {
        std::lock_guard<std::mutex> lock(latest_mutex_);
        // The cache comes before the offline test, so a tag resolved earlier is still returned
        // when fetching is barred. The lock is released before the request; two threads may then
        // both ask, and the later answer is stored.
        if (const auto hit = latest_tags_.find(repository); hit != latest_tags_.end()) return hit->second;
    }
    if (const RuntimeConfig* config = RuntimeConfig::instance();
        config && (config->no_fetch_executables() || config->offline()))
        return "";
    const std::string url = backends::release_api_base() + "/repos/" + repository + "/releases?per_page=1";
    LOG_DEBUG(kTag) << "Resolving 'latest' for " << repository << " via " << url;
    utils::HttpResponse response;
    try {
        response = backends::github_api_get(url);
    } catch (const std::exception& e) {
        LOG_WARNING(kTag) << "GitHub query for " << repository << " failed: " << e.what();
        return "";
    }
    // Only 200 to 299 count as success: 204 goes on to the parser, 304 or 403 gives an empty
    // string.
    if (response.status_code < 200 || response.status_code > 299) {
        LOG_WARNING(kTag) << "GitHub returned HTTP " << response.status_code << " for " << repository;
        return "";
    }
    std::string tag;
    try {
        const json releases = utils::parse_json_string(response.body);
        if (!releases.is_array() || releases.empty())
            throw std::runtime_error("expected a non-empty JSON array of releases");
        // at() and get() throw on a missing or non-string tag_name, which the handler turns into
        // the same empty result as malformed JSON.
        tag = releases.at(0).at("tag_name").get<std::string>();
    } catch (const std::exception& e) {
        LOG_WARNING(kTag) << "Failed to parse GitHub response for " << repository << ": " << e.what();
        return "";
    }
    {
        std::lock_guard<std::mutex> lock(latest_mutex_);
        latest_tags_[repository] = tag;
    }
    LOG_INFO(kTag) << "Resolved 'latest' for " << repository << " -> " << tag;
    return tag;
}

// A lookup for callers that can do without an answer: any standard exception, such as a missing
// pin, becomes a warning and an empty string.
std::string BackendManager::get_or_resolve_latest_tag(const std::string& recipe, const std::string& backend) {
    try {
        const std::string key = backend_version_key(recipe, backend);
        const BackendInstallParams* params = backends::find_install_params(recipe);
        if (!params || !params->asset) return "";
        // The asset function is called only to learn the repository, so the pinned version and an
        // empty GPU family will do.
        const std::string repository = params->asset(key, get_pinned_version(recipe, key), "").repository;
        // The mirror carries only pinned versions.
        if (backends::is_modelscope(backends::resolve_backend_source(""))) return "";
        return fetch_latest_github_tag(repository);
    } catch (const std::exception& e) {
        LOG_WARNING(kTag) << "get_or_resolve_latest_tag(" << pair_name(recipe, backend) << ") failed: " << e.what();
        return "";
    }
}

// Turns the user's setting into a version. Empty, "builtin" or an absolute path gives the pin,
// since a path names a program and not a release; "v1.2" is returned as it stands, without a check
// that it exists; "latest" is looked up, with the installed version as the fallback.
std::string BackendManager::resolve_user_version(const VersionChoice& choice) {
    const auto& [recipe, key, pinned, repository, source] = choice;
    const RuntimeConfig* config = RuntimeConfig::instance();
    if (!config) return pinned;
    const std::string value = backends::get_backend_bin_setting(recipe, key);
    if (value.empty() || value == "builtin" || utils::is_absolute_path(value)) return pinned;
    if (value != "latest") return value;
    const std::string installed = backends::read_trimmed_version_record(backends::backend_install_dir(recipe, key));
    // The mirror has no way to answer "latest", so the installed version is kept, and without one
    // the user is told which settings would work.
    if (backends::is_modelscope(source)) {
        if (installed.empty())
            throw std::runtime_error("Cannot resolve 'latest' release for " + repository +
                                     ": backend_source=modelscope mirrors only pinned versions. Set the backend's "
                                     "*_bin to 'builtin' or a pinned version tag.");
        LOG_WARNING(kTag) << "backend_source=modelscope cannot resolve 'latest'; reusing installed "
                          << pair_name(recipe, key) << " version " << installed;
        return installed;
    }
    const bool offline = config->offline();
    // Offline skips the call altogether, so even a tag cached earlier is not used and the
    // installed version wins.
    const std::string latest = offline ? "" : fetch_latest_github_tag(repository);
    if (!latest.empty()) return latest;
    // Nothing looked up and nothing installed leaves no version to name; falling back to the pin
    // would silently install something other than the "latest" that was asked for.
    if (installed.empty())
        throw std::runtime_error("Cannot resolve 'latest' for " + pair_name(recipe, key) + ": " +
                                 (offline ? "offline mode and no installed version found"
                                          : "GitHub lookup failed and no installed version found"));
    if (offline)
        LOG_WARNING(kTag) << "offline: reusing installed " << pair_name(recipe, key) << " version " << installed
                          << " for 'latest'";
    else
        LOG_WARNING(kTag) << "could not resolve 'latest' for " << pair_name(recipe, key)
                          << "; falling back to installed version " << installed;
    return installed;
}

// Calls the recipe's asset function twice. The first call, with the pin, yields the repository
// that a "latest" lookup needs; the second, with the version chosen from that, yields the names to
// download.
ReleaseAsset BackendManager::resolve_install_params(const std::string& recipe, const std::string& backend,
                                                    const AssetTarget& target) {
    const std::string key = backend_version_key(recipe, backend);
    const BackendInstallParams* params = backends::find_install_params(recipe);
    if (!params) throw backends::UndefinedBackendError(unknown_recipe_message(recipe));
    const std::string pinned = get_pinned_version(recipe, key);
    if (!params->asset) throw std::runtime_error("No install params function for recipe: " + recipe);
    const std::string repository = params->asset(key, pinned, target.gpu_family).repository;
    const std::string version = resolve_user_version({.recipe = recipe,
                                                      .key = key,
                                                      .pinned = pinned,
                                                      .repository = repository,
                                                      .source = backends::resolve_backend_source(target.source)});
    ReleaseAsset asset = params->asset(key, version, target.gpu_family);
    // An asset function may leave the tag empty when the release is tagged with the version
    // itself.
    if (asset.release_tag.empty()) asset.release_tag = version;
    return asset;
}

// Errors are swallowed, so callers must cope with empty fields. For a release backend they are
// filled only after resolving succeeded, all or none. With the setting "latest" this can send a
// request to GitHub.
BackendReleaseInfo BackendManager::release_url(const std::string& recipe, const std::string& backend) {
    BackendReleaseInfo info;
    try {
        const std::string key = backend_version_key(recipe, backend);
        if (const backends::ContainerSpec* spec = backends::find_container_spec(recipe, key)) {
            info.version = backends::short_image_digest(backends::get_pinned_backend_version(recipe, key));
            info.download_filename = backends::container_image_reference(recipe, key);
            // The page is built from the bare image name, because the full reference also carries
            // the tag and digest.
            info.release_url = container_page(spec->image);
            return info;
        }
        const ReleaseAsset asset = resolve_install_params(recipe, key);
        info.release_url = backends::release_web_base() + "/" + asset.repository + "/releases/tag/" + asset.release_tag;
        info.download_filename = asset.asset_name;
        info.version = asset.release_tag;
    } catch (const std::exception&) {}
    return info;
}

namespace backends {

std::string find_backend_executable(const BackendInstallParams& params, const std::string& variant) {
    return find_backend_executable(params.recipe, params.executable, variant);
}

std::string container_image_reference(const std::string& recipe, const std::string& variant) {
    const ContainerSpec* spec = find_container_spec(recipe, variant);
    if (spec == nullptr) throw std::runtime_error(recipe + ":" + variant + " is not a container backend");
    // Reads the pins from the resource file itself, not from a manager's versions_, so a manager
    // built with another versions path does not affect the reference.
    const json pins = load_version_pins(utils::get_resource_path("resources/backend_versions.json"));
    std::string pin;
    if (const auto r = pins.find(recipe); r != pins.end() && r->is_object()) {
        if (const auto v = r->find(variant); v != r->end() && v->is_string()) pin = v->get<std::string>();
    }
    const auto split = split_pinned_image_reference(pin);
    if (!split)
        throw std::runtime_error("backend_versions.json pins " + recipe + ":" + variant + " to '" + pin +
                                 "', which is not <tag>@sha256:<digest>");
    // Image "ghcr.io/acme/tool" with the pin "v2@sha256:<digest>" gives
    // "ghcr.io/acme/tool:v2@sha256:<digest>". The digest fixes the content even if the tag is
    // later moved.
    return spec->image + ":" + split->first + "@" + split->second;
}

}  // namespace backends

}  // namespace nimbo
