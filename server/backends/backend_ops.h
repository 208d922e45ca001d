#pragma once
// The per-recipe policy the catalog consults about a recipe's models without
// starting a backend. Only the operations the catalog needs so far are here,
// and no recipe has a policy of its own yet: every recipe gets the default,
// whose behaviour is the base behaviour below.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nimbo/model_info.h"
#include "server/utils/http_client.h"

namespace nimbo::models {
class ModelArtifactStore;
class ArtifactFetchService;
class ModelIngest;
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

// One failed host check that blocks a backend.
struct SetupCheckFailure {
    std::string id;  // "container_tool", "device_groups", ...
    std::string message;
    std::vector<std::string> fix_steps;
    std::string follow_up;  // a step after all fix steps, such as a restart; may be empty
};

// The model services handed to the operations that need them; callers that
// only refresh facts pass it empty.
struct BackendOpsContext {
    const models::ModelArtifactStore* artifact_store = nullptr;
    models::ArtifactFetchService* fetch_service = nullptr;
    models::ModelIngest* ingest = nullptr;
    utils::HttpRequestCancel cancel;
};

class BackendOps {
public:
    virtual ~BackendOps() = default;
    // Fills facts of the model that the backend keeps (sizes, context window).
    virtual void refresh_model_info(ModelInfo& model, const BackendOpsContext& context) const;
    // Base: the context's artifact store says every checkpoint is on disk.
    virtual bool is_model_downloaded(const ModelInfo& model, const BackendOpsContext& context) const;
    // Base: Backend when the recipe's backend downloads its own models, else Store.
    virtual DownloadPolicy download_policy(const ModelInfo& model, const models::ModelArtifactStore* store) const;
    virtual bool owns_model_store() const;
    // Models kept in the backend's own store.
    virtual std::vector<ModelInfo> list_backend_models(const BackendOpsContext& context) const;
    // Adjusts a freshly parsed record in place; the base does nothing.
    virtual void adjust_model_info(ModelInfo& model) const;
    // Empty when the backend accepts the model, else why it refuses it; the
    // base accepts every model.
    virtual std::string validate_registration(const ModelInfo& model) const;
    // The version to report for a backend, from its version-file text (empty
    // for the "system" backend); the base reports the text unchanged.
    virtual std::string resolve_backend_version(const std::string& backend, const std::string& version) const;
    // Whether the backend counts as installed, given whether its executable
    // was found, and why not; the base answers the flag and no message.
    virtual std::pair<bool, std::string> install_state(const std::string& backend, bool found) const;
    // Given the builder's install message and the suggested install command;
    // the base has no override.
    virtual std::optional<AvailabilityOverride> availability_override(const std::string& backend,
                                                                      const std::string& install_message,
                                                                      const std::string& install_hint) const;
};

// The shared instance of the base behaviour.
const BackendOps& default_backend_ops();

// The recipe's policy, else the default one; never fails.
const BackendOps& get_backend_ops(std::string_view recipe);

// The current snapshot directory of a repository in the hub cache (its
// "refs/main" commit under "snapshots"), or an empty path.
std::filesystem::path hf_snapshot_dir(const std::filesystem::path& repo_dir);

// The commit recorded in "refs/main", trimmed; empty when missing, unreadable
// or not a safe single path component.
std::string read_hf_ref_main(const std::filesystem::path& repo_dir);

}  // namespace nimbo::backends
