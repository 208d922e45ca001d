#pragma once
// The per-recipe policy that the server consults about a recipe's models
// without starting a backend: where a model's files are on disk, whether they
// are present, who downloads them, which checkpoints and options are
// acceptable, what a backend reports about itself; and the hub-cache helpers.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nimbo/download_progress.h"
#include "server/recipes/model_info.h"
#include "server/utils/http/http_client.h"
#include "server/utils/process/container_manager.h"

namespace nimbo::models {
class ModelArtifactStore;
class ArtifactPresence;
class ArtifactFetchService;
class ArtifactLayout;
}  // namespace nimbo::models

namespace nimbo {

// Who fetches a model's files.
enum class DownloadPolicy : std::int32_t {
    Store = 0,    // the model store
    Backend = 1,  // the backend itself
    None = 2,     // nobody: the model has no artifacts
};

}  // namespace nimbo

namespace nimbo::backends {

// A recipe's own answer for a supported backend that is not installed, used
// instead of "installable" or "unsupported" in the recipes section.
struct AvailabilityOverride {
    std::string state;
    std::string message;
    std::string action;
    bool report_version = false;  // the entry shows the installed version too
};

using utils::SetupCheckFailure;

// The model services handed to the operations that need them; callers that
// only refresh facts pass it empty.
struct BackendOpsContext {
    const models::ArtifactPresence* artifact_store = nullptr;
    models::ArtifactFetchService* fetch_service = nullptr;
    utils::HttpRequestCancel cancel{};
};

// Inputs of the checkpoint path search; the model store builds one per
// checkpoint of a model.
struct CheckpointPathRequest {
    std::string repo_cache_dir{};  // the hub cache directory + "/" + the repository's cache directory name
    std::string repo_id{};         // the checkpoint before its first ':'
    std::string variant{};         // after the first ':'; empty when none
    std::string role{};            // "main", "mmproj", "draft" ...
    std::string checkpoint{};
    std::string registry_source{};  // "huggingface" or "modelscope"
};

struct CheckpointRoleRef {
    std::string model{};
    std::string role{};
};

// One device a backend lists: an identifier and a display text.
using BackendDevice = std::pair<std::string, std::string>;

// Progress of a download; returns false to stop it.
using DownloadProgressCallback = models::DownloadProgressCallback;

// The per-recipe policy. Immutable and shared by every thread; a recipe
// without its own policy gets default_backend_ops. Operations are in slot order.
class BackendOps {
public:
    virtual ~BackendOps() = default;
    // Fills facts of the model that the backend keeps (sizes, context window).
    virtual void refresh_model_info(ModelInfo& model, const BackendOpsContext& context) const;
    // GiB the recipe leaves for the context cache out of `available_gib`; the
    // base has no estimate.
    virtual std::optional<double> estimate_memory(const ModelInfo& model, double available_gib) const;
    // Adjusts a freshly parsed record in place; the base does nothing.
    virtual void adjust_model_info(ModelInfo& model) const;
    // Checks and completes the merged load options in place (the llama.cpp
    // recipes merge their default arguments); throws when the recipe refuses
    // them. The base accepts and keeps all.
    virtual void validate_load_options(const ModelInfo& model, models::RecipeOptions& options) const;
    // Empty when a load of the model with these effective options would start
    // its backend; otherwise why the load refuses them. The router asks before
    // every load, and the options POST before it saves, so an option the load
    // refuses is never stored. The base refuses nothing.
    virtual std::string check_load_options(const ModelInfo& model, const models::RecipeOptions& options) const;
    // The local path of a checkpoint, empty when not found. The base searches
    // the checkpoint's repository in the hub cache: the current snapshot, then
    // the whole repository.
    virtual std::string resolve_checkpoint_path(const ModelInfo& model, const CheckpointPathRequest& request) const;
    // The model file or directory inside a path given at registration; base: empty.
    virtual std::string resolve_model_file(const std::string& local_path) const;
    virtual bool accepts_download_source(const std::string& source) const;
    // The layout that places files of that role, or none (the base).
    virtual const models::ArtifactLayout* checkpoint_role_handler(const CheckpointRoleRef& ref) const;
    // The recipe resolves this role itself; base false.
    virtual bool handles_checkpoint_role(const std::string& role) const;
    // Empty when the checkpoint text is acceptable, else why not.
    virtual std::string validate_checkpoint(const std::string& checkpoint) const;
    // Models kept in the backend's own store.
    virtual std::vector<ModelInfo> list_backend_models(const BackendOpsContext& context) const;
    // Base: the context's artifact store says every checkpoint is on disk;
    // without a store, a model of a local origin whose every resolved path
    // exists (its files are where the row says, no store needed to find them).
    virtual bool is_model_downloaded(const ModelInfo& model, const BackendOpsContext& context) const;
    // Empty when the backend accepts the model, else why it refuses it; the
    // base accepts every model.
    virtual std::string validate_registration(const ModelInfo& model) const;
    // Base: Backend when the recipe's backend downloads its own models, else Store.
    virtual DownloadPolicy download_policy(const ModelInfo& model, const models::ModelArtifactStore* store) const;
    // Empty when a cached GGUF file is acceptable, else why not.
    virtual std::string validate_cached_gguf(const std::string& path) const;
    // Fetches the model's files; throws on failure. The base hands the model to
    // the context's fetch service and throws "No fetch service for " + the main
    // checkpoint without one.
    virtual void download_model(const ModelInfo& model, bool force, const DownloadProgressCallback& progress,
                                const BackendOpsContext& context) const;
    virtual void delete_model(const ModelInfo& model) const;
    virtual bool owns_model_store() const;
    // The version to report for a backend, from its version-file text (empty
    // for the "system" backend); the base reports the text unchanged.
    virtual std::string resolve_backend_version(const std::string& backend, const std::string& version) const;
    // Whether the backend counts as installed, given whether its executable
    // was found, and why not; the base answers the flag and no message.
    virtual std::pair<bool, std::string> install_state(const std::string& backend, bool found) const;
    // The devices the backend lists; the base lists none.
    virtual std::optional<std::vector<BackendDevice>> list_devices(const std::string& backend) const;
    // Given the builder's install message and the suggested install command;
    // the base has no override.
    virtual std::optional<AvailabilityOverride> availability_override(const std::string& backend,
                                                                      const std::string& install_message,
                                                                      const std::string& install_hint) const;
    // What keeps this host from running the backend; the base finds nothing.
    virtual std::optional<SetupCheckFailure> host_setup_problem(const std::string& backend) const;
    // Whether a body that keeps its long strings in the request's text goes to
    // the backend's child as it is, the strings resolved as it goes out; the
    // base: false, so they are put in place before the backend reads the body.
    virtual bool sends_long_strings_in_text() const;
};

// The shared instance of the base behaviour.
const BackendOps& default_backend_ops();

// The recipe's policy from the backend registry, else the default one; never
// fails.
const BackendOps& get_backend_ops(std::string_view recipe);

// The current snapshot directory of a repository in the hub cache (its
// "refs/main" commit under "snapshots"), or an empty path.
std::filesystem::path hf_snapshot_dir(const std::filesystem::path& repo_dir);

// The commit recorded in "refs/main", trimmed; empty when missing, unreadable
// or not a safe single path component.
std::string read_hf_ref_main(const std::filesystem::path& repo_dir);

// Records the commit in "refs/main" (no line end), creating "refs"; an unsafe
// commit text is never written. A failing directory creation throws.
void write_hf_ref_main(const std::filesystem::path& repo_dir, const std::string& commit);

}  // namespace nimbo::backends
