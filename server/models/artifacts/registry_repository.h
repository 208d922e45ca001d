#pragma once
// The registry-backed repository the registry factories make (listing,
// download URLs, the active revision in the hub cache, download planning),
// and the routing facts of a model. The registries themselves are described
// in model_registry/registry_descriptors.h.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "nimbo/model_type.h"
#include "server/model_registry/model_registry.h"
#include "server/model_registry/registry_clients.h"
#include "server/model_registry/registry_descriptors.h"
#include "server/models/artifacts/artifact_sources.h"

namespace nimbo::models {

// A revision text; is_commit only for exactly 40 hexadecimal characters.
struct RevisionRef {
    std::string name{};
    bool is_commit = false;
};

// The files of a repository at a revision, as a repository returns them.
struct RepoListing {
    std::string repo_id{};
    std::string commit{};  // what the registry resolved the revision to
    bool commit_is_sha = false;
    std::string revision{};
    std::vector<RepoFile> files{};                     // in the registry's order
    std::shared_ptr<const nlohmann::json> metadata{};  // the registry's listing document, unchanged
};

struct DownloadUrlRequest {
    std::string repo_id{};
    std::string revision{};
    bool commit_is_sha = false;
    std::string file{};
};

struct UpdateCheck {
    bool update_available = false;
    std::string local_commit{};
    std::string remote_commit{};
    std::vector<std::string> changed_files{};  // left empty here
};

// True for exactly 40 hexadecimal characters.
bool is_commit_sha(const std::string& text);

// An artifact source whose bytes live in a repository on a remote registry
// and are downloaded into the hub cache.
class FetchableRepository : public ArtifactSource {
public:
    using ArtifactSource::ArtifactSource;
    virtual std::string host() const = 0;
    virtual RevisionRef default_revision() const = 0;
    // An empty revision is the registry's default. A remote call, which `cancel` ends.
    virtual RepoListing list_files(const std::string& repo_id, const std::string& revision,
                                   const utils::CancelToken& cancel) const = 0;
    virtual std::string download_url(const DownloadUrlRequest& request) const = 0;
    virtual bool checks_updates() const = 0;
    // refs/main of the repository's cache directory.
    virtual RevisionRef local_revision(const std::string& repo_id) const = 0;
    virtual void record_revision(const std::string& repo_id, const std::string& commit) const = 0;
    virtual UpdateCheck check_update(const std::string& repo_id, const RepoListing& listing) const = 0;
    virtual void activate_revision(const std::string& repo_id, const std::string& commit) const = 0;
    virtual std::string cache_dir_name(const std::string& repo_id) const = 0;
    // Whether search may be called; false here.
    virtual bool supports_search() const;
    // Throws std::logic_error here: ask supports_search first.
    virtual RegistrySearchPage search(const std::string& query, uint64_t limit, RegistrySearchFormat format) const;
};

// The one repository class, for both registries, reached through the
// registry client of the reference's host. Operations that need the host
// throw std::logic_error "A registry source needs a host in its ArtifactRef"
// without one. Registry failures pass through unchanged.
class RegistryBackedRepository final : public FetchableRepository {
public:
    RegistryBackedRepository(ArtifactRef ref, SourcePlacement placement);

    ArtifactSourceKind kind() const override { return ArtifactSourceKind::Registry; }
    // The resolved path when known, else the file the layout gives for the
    // variant in the active snapshot, else the active snapshot directory.
    std::string location() const override;
    Presence presence() const override;
    // Lists the repository (a remote call) and plans it; the layout is not prepared.
    AcquisitionPlan acquisition_plan() const override;
    ArtifactOwnership ownership() const override { return {.owner = ArtifactOwnership::Store}; }
    utils::HttpHeaders request_headers() const override;

    std::string host() const override;
    RevisionRef default_revision() const override;
    RepoListing list_files(const std::string& repo_id, const std::string& revision,
                           const utils::CancelToken& cancel) const override;
    std::string download_url(const DownloadUrlRequest& request) const override;
    bool checks_updates() const override { return true; }
    RevisionRef local_revision(const std::string& repo_id) const override;
    void record_revision(const std::string& repo_id, const std::string& commit) const override;
    UpdateCheck check_update(const std::string& repo_id, const RepoListing& listing) const override;
    void activate_revision(const std::string& repo_id, const std::string& commit) const override;
    std::string cache_dir_name(const std::string& repo_id) const override;
    bool supports_search() const override;
    RegistrySearchPage search(const std::string& query, uint64_t limit, RegistrySearchFormat format) const override;

    // <hub cache>/<cache_dir_name(repo_id)>.
    std::filesystem::path repository_dir(const std::string& repo_id) const;

    // The files the reference needs from the listing, placed by the layout at
    // the location: "main" (or no role) selects CHECKPOINT:VARIANT, another
    // role exactly its variant's file. Throws std::runtime_error "Checkpoint
    // file not found in repository ..." and "Refusing to plan a download into
    // '<commit>' for repository ..." (an unsafe commit), and the selection's
    // refusals. Writes nothing.
    static DownloadPlan plan_download(const FetchableRepository& repository, const ArtifactRef& ref,
                                      const ArtifactLayout& layout, const SnapshotLocation& location,
                                      const RepoListing& listing);

    const ArtifactLayout* layout;  // null: the hub layout
    std::string main_path;
    std::string resolved_path;
    std::string recipe;

private:
    const ArtifactLayout& active_layout() const;
    const ModelRegistry& client() const;
};

std::unique_ptr<FetchableRepository> make_registry_backed_repository(ArtifactRef ref, SourcePlacement placement);

// What a routing policy needs to know of one model.
struct RoutingModelFacts {
    ModelType model_type = ModelType::Llm;
    bool zero_shot = false;
    bool systemone = false;
    std::string unavailable_reason{};  // empty when usable here
};

// systemone: a classification model labelled "systemone" whose recipe
// supports that label; zero_shot: systemone, or a classification model
// labelled "zero-shot". The reason is left empty.
RoutingModelFacts make_routing_model_facts(ModelType type, const std::vector<std::string>& labels,
                                           const std::string& recipe);

}  // namespace nimbo::models
