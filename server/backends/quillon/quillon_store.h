#pragma once
// The Quillon bundle store: bundles live in the model-hub cache in the hub
// layout, one directory per downloaded revision under the bundle
// repository's "snapshots/", with "refs/main" naming the last completed one.
// A revision directory is complete when it holds the completion marker
// ".nimbari-quillon.json" of this store's format, or, without a marker, when
// every file the lock names is in place with the lock's size and digest. The
// download lists the repository at the store's format tag, fetches the card
// and lock, then every listed file and every origin file (linking verified
// copies the cache already holds under their origin repositories), checks
// the bundle's own files against the lock, and writes the marker and
// "refs/main". Every operation runs on its caller's thread and takes no
// lock; they share state only through the file system.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "nimbo/download_progress.h"
#include "server/recipes/quillon_bundle.h"
#include "server/utils/http/http_client.h"

namespace nimbo {
class ModelManager;
struct ModelInfo;
}  // namespace nimbo

namespace nimbo::models {
class FetchableRepository;
struct ArtifactRef;
struct RepoListing;
struct DownloadPlan;
}  // namespace nimbo::models

namespace nimbo::backends::quillon {

// The store's format version, also the tag bundle repositories are listed at.
inline constexpr const char* kQuillonStoreFormat = "v0.2.0";
inline constexpr const char* kQuillonMarker = ".nimbari-quillon.json";

// <hub cache>/models--org--name. The id is not checked.
std::filesystem::path quillon_repo_cache_dir(const std::string& repo_id);

// The newest complete bundle directory of the checkpoint's repository: the
// "refs/main" snapshot when complete, else the other snapshot directories
// newest first; empty when none. A directory found complete without a marker
// gets its origin files placed and the marker (revision: its name), so its
// files are hashed once, not on every lookup. Throws std::invalid_argument
// "Not an org/name repository id: " + id.
std::filesystem::path quillon_bundle_dir(const std::string& checkpoint);

// The completeness rule above. Never throws.
bool quillon_bundle_complete(const std::filesystem::path& dir);

// A local copy of the origin file in its origin repository's cache (the
// pinned snapshot, the blob named by its digest, the current snapshot) whose
// size and SHA-256 match the lock; empty when none.
std::filesystem::path find_cached_origin_file(const QuillonOriginFile& file);

// True when the file is at its place in `bundle_dir` with its size, or was
// linked (or copied) there from a verified cached copy.
bool place_origin_file(const QuillonOriginFile& file, const std::filesystem::path& bundle_dir);

// A regular file of exactly that size and, when `digest` is not empty, that
// digest of the algorithm ("sha256", "git-sha1" ...).
bool quillon_file_matches(const std::filesystem::path& path, int64_t size, const std::string& algorithm,
                          const std::string& digest);

// Removes a regular file of another size; errors are ignored.
void remove_if_size_differs(const std::filesystem::path& path, int64_t size);

// The whole file parsed strictly; throws "Cannot read " + path, or the JSON
// library's parse error.
nlohmann::json read_quillon_json(const std::filesystem::path& path);

// The reference that selects the bundle repository on the registry; throws
// "Quillon bundles download from Hugging Face only" for any other registry,
// and std::invalid_argument for a repository that is not org/name.
models::ArtifactRef quillon_bundle_ref(const std::string& checkpoint, const std::string& registry_token);

// One download of one bundle repository, run once.
class QuillonBundleDownload {
public:
    // `device_key` empty: no check of the bundle's device support.
    QuillonBundleDownload(std::unique_ptr<models::FetchableRepository> repository,
                          models::DownloadProgressCallback progress, utils::CancelToken cancel, std::string device_key);
    ~QuillonBundleDownload();

    // Every failure is an exception; a download that fails after the listing
    // leaves the directory without a marker and keeps what it fetched.
    void run();

    const std::filesystem::path& bundle_dir() const { return bundle_dir_; }

private:
    // At the format tag, else (with an info line) at the default branch.
    models::RepoListing list_bundle() const;
    void execute_plan(const models::DownloadPlan& plan, bool with_progress) const;
    // Each bundle file against the lock; a failing one is removed and refused.
    void check_lock(const QuillonBundle& bundle) const;
    void write_marker(const QuillonBundle& bundle, const std::string& commit) const;

    std::unique_ptr<models::FetchableRepository> repository_;
    std::string repo_id_;
    models::DownloadProgressCallback progress_;
    utils::CancelToken cancel_;
    std::string device_key_;
    std::filesystem::path repo_dir_;
    std::filesystem::path bundle_dir_;
};

// The download of a server load: the model's registry and repository through
// the manager (a default binder when it has none), no progress, the load's
// cancellation and the device key.
void download_bundle_for_load(const ModelManager* manager, const std::string& checkpoint, const ModelInfo& model,
                              const std::string& device_key, const utils::CancelToken& cancel);

// Removes the checkpoint's whole repository directory (every revision);
// a missing one is no error. Throws the id check's std::invalid_argument, or
// "Failed to remove the Quillon bundle for " + checkpoint + ": " + reason.
void remove_quillon_bundle(const std::string& checkpoint);

}  // namespace nimbo::backends::quillon
