#pragma once
// The one object that installs, updates and removes the programs that run
// models. Every backend load calls install_backend before it starts its
// child, and so do the install route and a changed bin setting. An install
// resolves the version (the pin of resources/backend_versions.json, a tag
// named in the backend's bin setting, or the newest release for "latest"),
// falls back to what is installed while offline, without fetching or without
// the download service, and otherwise installs the release asset.
//
// Concurrency: one mutex per recipe and backend key is held for the whole of
// one install or uninstall of that backend (installs of different backends run
// in parallel); the lock-map mutex only guards finding that entry; the
// latest-tag mutex guards the cache of newest releases and is never held
// across a request. Lock order: install lock, then latest-tag mutex. The
// versions document never changes after construction and is read unlocked.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/backends/install/install_steps.h"
#include "server/recipes/backend_install_params.h"
#include "server/recipes/backend_ops.h"
#include "server/service_errors.h"
#include "server/utils/http/http_client.h"

namespace nimbo {

// Ordered (name, value) pairs a child gets on top of the server's environment.
using EnvOverrides = std::vector<std::pair<std::string, std::string>>;

// Where a backend's release is shown: the release page (or container page),
// the asset file name (or image reference) and the version (or short digest).
struct BackendReleaseInfo {
    std::string release_url{};
    std::string download_filename{};
    std::string version{};
};

// What an install's caller hands it beside what to install. What stops it:
// `job`, the wait for the install job it becomes (may be null); `transfer`,
// the caller's cancellation (its client's check, its flag), a wait for
// another install of the same backend and the downloads. `source`, the
// release source the caller's request or job names ("github",
// "modelscope"); empty: the backend_source setting's.
struct InstallCaller {
    const std::atomic<bool>* job = nullptr;
    utils::HttpRequestCancel transfer{};
    std::string source{};
};

// What an install's release asset is resolved for: the release source and
// the corvane GPU family a request names; empty: the backend_source
// setting's and this host's detected family.
struct AssetTarget {
    std::string source{};
    std::string gpu_family{};
};

class BackendManager {
public:
    // The work of one install job, given the job's progress callback and cancel token.
    using JobBody = std::function<void(const backends::DownloadProgressCallback&, const utils::CancelToken&)>;
    // Starts the job of the id (or joins the one running) and blocks until it
    // ends; throws its failure, or "load cancelled" once the flag is set.
    using JobRunner = std::function<void(const std::string& id, const std::string& kind, const std::string& label,
                                         const JobBody& body, const std::atomic<bool>* cancel)>;
    // The models whose running child was started from a file below the directory.
    using UsageProbe = std::function<std::vector<std::string>(const std::string& install_dir)>;

    // Reads the versions file (empty: resources/backend_versions.json); an
    // unreadable file logs "Could not load backend_versions.json: <why>" and
    // leaves an empty document.
    explicit BackendManager(const std::string& versions_path = "");
    virtual ~BackendManager();
    BackendManager(const BackendManager&) = delete;
    BackendManager& operator=(const BackendManager&) = delete;

    static void set_instance(BackendManager* manager);
    static BackendManager* instance();

    // Without a runner, installs never run as jobs.
    void set_job_runner(JobRunner runner);
    // Without a probe, uninstall finds no model in the way.
    void set_usage_probe(UsageProbe probe);

    // Returns when the backend is usable; throws runtime_error when it is not.
    // An empty progress callback makes it a job "backend:<recipe>:<key>" when a
    // job runner is set; `caller.job` aborts the wait for that job. Waiting
    // for another install of the same backend ends with "Download cancelled"
    // once `caller.transfer` asks to stop, which stops the downloads too. The
    // files come from `caller.source`, the job's too.
    virtual void install_backend(const std::string& recipe, const std::string& backend, bool force = false,
                                 const backends::DownloadProgressCallback& progress = {},
                                 const InstallCaller& caller = {});
    // Pulls the pinned image and writes the version record (Linux only).
    void install_container_backend(const std::string& recipe, const std::string& key, bool force,
                                   const backends::DownloadProgressCallback& progress);
    // Removes the backend's install directory (or its images), under the
    // backend's install lock. Refuses with "Cannot uninstall <recipe>:<key>
    // while the model <name> runs from it; unload it first" while a loaded
    // model's child runs from that directory.
    // `cancel` cuts the retries of a removal short.
    void uninstall_backend(const std::string& recipe, const std::string& backend,
                           const utils::HttpRequestCancel& cancel = {});

    // The release asset an install for `target` would fetch. Throws
    // "[BackendManager] Unknown recipe: <r>", the missing-pin messages, "No
    // install params function for recipe: <r>" and the "latest" refusals.
    ReleaseAsset resolve_install_params(const std::string& recipe, const std::string& backend,
                                        const AssetTarget& target = {});
    // "tessar-<channel>" for "tessar" of a recipe with channels; else the name.
    std::string backend_version_key(const std::string& recipe, const std::string& backend) const;
    // The pin; empty for "system". Throws "backend_versions.json is missing
    // '<recipe>' section" or "... is missing version for: <recipe>:<key>".
    std::string get_pinned_version(const std::string& recipe, const std::string& backend) const;
    // The newest release tag of the backend's repository; empty when it
    // cannot be had, and while the backend_source setting is the mirror.
    std::string get_or_resolve_latest_tag(const std::string& recipe, const std::string& backend);
    // The newest release tag of a repository on the release host, cached for
    // the process; empty while offline or not fetching, or on any failure.
    std::string fetch_latest_github_tag(const std::string& repository);
    // Never throws; fields that cannot be had stay empty.
    BackendReleaseInfo release_url(const std::string& recipe, const std::string& backend);

private:
    std::mutex& install_lock(const std::string& recipe, const std::string& key);
    // One install, as install_backend makes it; `source` is resolved.
    struct LockedInstall {
        const std::string& recipe;
        const std::string& backend;
        const std::string& key;
        bool force = false;
        const backends::DownloadProgressCallback& progress;
        const utils::HttpRequestCancel& cancel;
        const std::string& source;
    };
    std::vector<backends::InstallStep> runtime_steps(const LockedInstall& install) const;
    void install_locked(const LockedInstall& install);
    void run_as_job(const std::string& recipe, const std::string& backend, const std::string& key, bool force,
                    const InstallCaller& caller);
    // The version an install takes: the pin, a tag of the bin setting or the
    // newest release of the pin's repository; `source` is resolved.
    struct VersionChoice {
        const std::string& recipe;
        const std::string& key;
        const std::string& pinned;
        const std::string& repository;
        const std::string& source;
    };
    std::string resolve_user_version(const VersionChoice& choice);
    void refuse_while_in_use(const std::string& recipe, const std::string& key, const std::string& dir) const;
    void uninstall_container_backend(const std::string& recipe, const std::string& key);

    JobRunner job_runner_;
    UsageProbe usage_probe_;
    std::mutex lock_map_mutex_;
    std::unordered_map<std::string, std::unique_ptr<std::mutex>> install_locks_;  // guarded by lock_map_mutex_
    std::unique_ptr<const nlohmann::json> versions_;                              // never null
    std::mutex latest_mutex_;
    std::unordered_map<std::string, std::string> latest_tags_;  // guarded by latest_mutex_
};

namespace backends {

// A recipe that does not exist, or a backend its recipe does not define: the
// caller's mistake (InvalidRequest); the message unchanged.
class UndefinedBackendError : public NimboException {
public:
    explicit UndefinedBackendError(const std::string& message) : NimboException(ErrorKind::InvalidRequest, message) {}
};

// Throws UndefinedBackendError "Unknown recipe '<r>'" or "Recipe '<r>' has no
// backend '<b>'" unless the recipe exists and lists the backend: names end up
// in directories that are created and removed.
void require_defined_backend(const std::string& recipe, const std::string& backend);

// The program of the variant: a bin setting, else the install directory, else
// (for "system") the search path; an absolute path. Throws runtime_error
// "<exe> not found in install directory: <dir>" or "<exe> not found in PATH".
std::string find_backend_executable(const BackendInstallParams& params, const std::string& variant);

// "<image>:<tag>@sha256:<digest>" of a container variant's pin in the
// versions file. Throws runtime_error "<recipe>:<variant> is not a container
// backend" or "backend_versions.json pins <x> to '<v>', which is not
// <tag>@sha256:<digest>".
std::string container_image_reference(const std::string& recipe, const std::string& variant);

}  // namespace backends

}  // namespace nimbo
