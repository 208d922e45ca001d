#pragma once
// The model ingest: how models enter the local store. It registers user
// models (rows of user_models.json) and collections, pulls a model by name
// (registering it when new, downloading what is missing), fetches a model's
// files one repository at a time, and serves the backends as their artifact
// fetch service: the registry download that lists, plans, executes under a
// download manifest and finalises the cache (refs/main, provenance, removal
// of the previous version's files).
//
// The model manager creates one instance and outlives it. It keeps no state
// beyond one mutex per registry repository, which keeps two fetches of one
// repository from running at once: a second fetch waits, watching its
// cancel token, and then finds the first one's files present.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/model_registry/model_registry.h"
#include "server/models/artifacts/artifact_transfer.h"
#include "server/recipes/artifact_services.h"
#include "server/recipes/model_info.h"
#include "server/service_errors.h"

namespace nimbo::models {

class ArtifactSourceBinder;
class ChangeNotifier;
class CollectionIngest;
class ModelArtifactStore;
class ModelStore;
class UserCatalogFile;

// A pull of a name the store does not know, outside the "user." namespace.
class UnknownModelError : public NimboException {
public:
    explicit UnknownModelError(const std::string& message) : NimboException(ErrorKind::UnknownModel, message) {}
};

// A checkpoint file that is missing or unusable; `role` names the checkpoint.
class MissingCheckpointError : public NimboException {
public:
    MissingCheckpointError(const std::string& message, std::string role)
        : NimboException(ErrorKind::MissingCheckpoint, message), role(std::move(role)) {}
    std::string role;
};

// "Model '<name>': <reason>" for a definition whose labels do not fit its recipe.
class InvalidModelDefinitionError : public NimboException {
public:
    explicit InvalidModelDefinitionError(const std::string& message)
        : NimboException(ErrorKind::InvalidModelDefinition, message) {}
};

// A delete that found a download of its model still running after it asked the download to stop.
class ModelDownloadBusyError : public NimboException {
public:
    explicit ModelDownloadBusyError(const std::string& message) : NimboException(ErrorKind::Busy, message) {}
};

struct IngestDeps {
    ModelArtifactStore* store = nullptr;
    // The registry the default source setting designates now; nothing for none.
    std::function<std::optional<RegistryId>()> resolve_registry{};
    std::function<bool()> is_auto_source{};
    UserCatalogFile* user_catalog = nullptr;
    ModelStore* models = nullptr;
    ChangeNotifier* notifier = nullptr;
    // Saves the model's recipe options (model, is_admin).
    std::function<void(ModelInfo&, bool)> save_options{};
    ArtifactSourceBinder* binder = nullptr;
};

// One pull of a model by name: its definition (empty for a model the set
// knows), and how far the pull goes.
struct PullRequest {
    std::string name{};
    nlohmann::json definition = nlohmann::json::object();
    bool do_not_upgrade = false;  // a model already on disk is not refreshed
    DownloadProgressCallback progress{};
    bool register_only = false;             // register (and save options), download nothing
    bool allow_without_checkpoint = false;  // a new registration may lack a checkpoint
    bool replace_existing = false;          // a "user." definition replaces the registered one
    utils::CancelToken cancel{};
    bool is_admin = false;
};

class ModelIngest final : public ArtifactFetchService {
public:
    explicit ModelIngest(IngestDeps deps);
    ~ModelIngest() override;
    ModelIngest(const ModelIngest&) = delete;
    ModelIngest& operator=(const ModelIngest&) = delete;

    // The model's registry_source, else the designated registry, else Hugging Face.
    RegistryId registry_id_for(const ModelInfo& model) const;
    std::string registry_token_for(const ModelInfo& model) const override { return registry_id_for(model).token; }
    const ArtifactSourceBinder* source_binder() const override { return deps_.binder; }
    // The registry download.
    void fetch(const ModelInfo& model, const std::function<bool(const DownloadProgress&)>& progress,
               const utils::HttpRequestCancel& cancel) override;
    void download_from_registry(const ModelInfo& model, const DownloadProgressCallback& progress,
                                const utils::CancelToken& cancel);

    // Registers (when new), refreshes the registry of a built-in model that
    // pins none, saves requested options, and downloads what is missing.
    void pull(const PullRequest& request);

    // Brings the model's files onto the disk under its repository's fetch
    // lock and checks the result; progress sees the final report last.
    void fetch_model(const ModelInfo& model, bool do_not_upgrade, const DownloadProgressCallback& progress,
                     const utils::CancelToken& cancel);
    // Asks every running fetch of the model (by its key) to stop, as its own
    // cancel would, and waits for them to end; false when one still runs
    // after `wait`.
    bool stop_fetches(const std::string& name, std::chrono::milliseconds wait);

    // Rows of user_models.json, written in one read-modify-write; throws
    // InvalidModelDefinitionError or BackendArgsAuthorizationError with nothing written.
    void register_user_models(const std::vector<std::pair<std::string, nlohmann::json>>& entries,
                              const std::string& source, bool is_admin);
    void register_local_model(const std::string& name, const nlohmann::json& definition, const std::string& source,
                              bool is_admin);
    // Removes a "user." model's row (the file is saved even without one).
    void forget_registered_model(const std::string& name);
    void remove_user_model_entry(const std::string& name);
    bool has_user_model_entry(const std::string& name) const;
    // What makes the name's user_models.json row one the model set never
    // offers (written by an older version or by hand): a key of the wrong
    // type, or a checkpoint naming a file outside the cache; empty when it has
    // no such row. Such a row is no registration to keep, and a new
    // definition or a delete takes its place.
    std::string unusable_row_problem(const std::string& name) const;
    bool holds_unusable_row(const std::string& name) const;
    ModelInfo model_info(const std::string& name) const;

    std::optional<std::string> validate_collection_definition(const std::string& name,
                                                              const nlohmann::json& definition) const;
    void apply_collection_manifest(ModelInfo& model) const;

    const IngestDeps& deps() const { return deps_; }

private:
    class Pull;
    class RegistryDownload;

    struct RunningFetch {
        std::atomic<bool> stop{false};
    };

    std::shared_ptr<std::mutex> fetch_lock_for(const std::string& key);
    std::shared_ptr<RunningFetch> begin_fetch(const std::string& name);
    void end_fetch(const std::shared_ptr<RunningFetch>& fetch);

    IngestDeps deps_;
    std::unique_ptr<CollectionIngest> collections_;
    std::mutex fetch_locks_mutex_;
    std::map<std::string, std::shared_ptr<std::mutex>> fetch_locks_;  // guarded by fetch_locks_mutex_
    std::mutex running_mutex_;
    std::condition_variable running_ended_;
    std::multimap<std::string, std::shared_ptr<RunningFetch>> running_;  // by model key; guarded by running_mutex_
};

// Why a model name cannot be registered: it holds a control character
// (newline, NUL, ESC ...) or is longer than 256 bytes; empty when it can.
std::string registration_name_problem(const std::string& name);
// Why a definition's recipe options cannot be stored: the
// backends::check_forbidden_args refusal of its first "*_args" text that
// holds a forbidden flag or names a file to read (the model has no directory
// yet); empty when none does. A flag that runs downloaded code is left to the
// load, which judges it by the admin's setting of that time.
std::string stored_options_problem(const nlohmann::json& definition);
// Why a definition's checkpoints could never be offered: the first one whose
// repository id or variant names a file outside the model cache, or whose
// repository could share another's cache folder (checkpoint_path_problem's
// rules), and what is wrong with it; empty when none does. The source is the
// one the row will carry; empty for the definition's own "source".
std::string definition_checkpoint_problem(const nlohmann::json& definition, const std::string& source);

// (bare name, row) of a definition: the row keys it carries, its recipe
// options, derived labels, "suggested" true and the source when given.
// Throws InvalidModelDefinitionError for a name, options or checkpoints refused above.
std::pair<std::string, nlohmann::json> user_model_entry(const std::string& name, const nlohmann::json& definition,
                                                        const std::string& source);
// The routing hints of the row whose values routing does not accept.
std::vector<std::string> invalid_routing_keys(const nlohmann::json& row);
// The registry token the definition's "source" / "registry_source" name; empty for none.
std::string definition_registry_token(const nlohmann::json& definition);
// A non-empty "recipe" and a non-empty checkpoint ("checkpoint", or a string of "checkpoints").
bool is_registrable_definition(const nlohmann::json& definition);
// Every checkpoint of the model binds to a file on this machine.
bool all_checkpoints_local(const ArtifactSourceBinder& binder, const ModelInfo& model);
// Passes every report on except the final one, which it answers true.
DownloadProgressCallback without_completion_report(DownloadProgressCallback progress);
// The ways the definition differs from the registered model, "; "-joined.
std::string registration_differences(const ModelInfo& model, const nlohmann::json& definition);
bool is_collection_router_entry(const nlohmann::json& document, const std::string& bare_name);

}  // namespace nimbo::models
