/*
 * Serves a model's files from a remote registry through the hub cache. The host in the reference
 * picks the registry client, list_files turns its answer into a RepoListing, and plan_download
 * turns that listing into a target directory plus a URL, size and hash per selected file, writing
 * nothing itself. On disk, refs/main in the repository's cache directory is the shared state:
 * local_revision reads it, record_revision writes it, and location and check_update depend on it.
 * A static initialiser fills the registry and factory tables at startup; make_routing_model_facts
 * stands apart and uses none of this.
 */
#include "server/models/artifacts/registry_repository.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <map>
#include <stdexcept>

#include "server/model_registry/registry_probe.h"
#include "server/model_registry/registry_search.h"
#include "server/models/artifacts/artifact_transfer.h"
#include "server/models/artifacts/repository_factory.h"
#include "server/recipes/backend_ops.h"
#include "server/recipes/recipe_catalog.h"
#include "server/utils/paths/path_utils.h"
#include "server/utils/text/text.h"

namespace nimbo::models {
namespace {

bool contains(const std::vector<std::string>& labels, const char* label) {
    return std::find(labels.begin(), labels.end(), label) != labels.end();
}

}  // namespace

// The lambda takes unsigned char because std::isxdigit is undefined for negative values, which a
// plain char of non-ASCII text can hold. Upper-case digits pass; a branch name like "main" or a
// shortened hash fails on length alone.
bool is_commit_sha(const std::string& text) {
    return text.size() == 40 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

bool FetchableRepository::supports_search() const { return false; }

RegistrySearchPage FetchableRepository::search(const std::string&, uint64_t, RegistrySearchFormat) const {
    throw std::logic_error("This artifact source does not search; ask supports_search() first");
}

// The layout is a borrowed pointer, copied and not owned, so the object behind it must outlive
// this repository.
RegistryBackedRepository::RegistryBackedRepository(ArtifactRef ref, SourcePlacement placement)
    : FetchableRepository(std::move(ref)),
      layout(placement.layout),
      main_path(std::move(placement.main_path)),
      resolved_path(std::move(placement.resolved_path)),
      recipe(std::move(placement.recipe)) {}

const ArtifactLayout& RegistryBackedRepository::active_layout() const { return layout ? *layout : *hf_hub_layout(); }

// client() and cache_dir_name() both come through here, and repository_dir() through the latter,
// so even purely local work such as local_revision needs a host.
std::string RegistryBackedRepository::host() const {
    if (!ref.host) throw std::logic_error("A registry source needs a host in its ArtifactRef");
    return *ref.host;
}

const ModelRegistry& RegistryBackedRepository::client() const { return registry_for(RegistryId{host()}); }

std::filesystem::path RegistryBackedRepository::repository_dir(const std::string& repo_id) const {
    return utils::utf8_to_path(utils::get_hf_cache_dir()) / utils::utf8_to_path(cache_dir_name(repo_id));
}

// The first non-empty answer wins. A resolved path is returned without a look at the disk and
// without needing a host; otherwise the commit in refs/main decides which snapshot the layout
// searches.
std::string RegistryBackedRepository::location() const {
    if (!resolved_path.empty()) return resolved_path;
    const std::filesystem::path repo_dir = repository_dir(ref.repository);
    const SnapshotLocation where{utils::path_to_utf8(repo_dir), local_revision(ref.repository).name, main_path};
    std::string path = active_layout().file_path(where, ref.variant);
    if (!path.empty()) return path;
    // May be empty as well, which presence() reports as having no active snapshot.
    return utils::path_to_utf8(backends::hf_snapshot_dir(repo_dir));
}

Presence RegistryBackedRepository::presence() const {
    const std::string path = location();
    if (path.empty()) return {.reason = "no active snapshot for " + ref.repository};
    return probe_path_presence(path, stored_file_probe(recipe), "");
}

AcquisitionPlan RegistryBackedRepository::acquisition_plan() const {
    // A remote call with a default token, so the caller of this method has no handle to cancel it.
    // ref.revision may be empty and then means the registry's default.
    const RepoListing listing = list_files(ref.repository, ref.revision, {});
    // Files are placed under the commit the registry resolved, not the name asked for: "main"
    // resolved to commit X lands in the snapshot of X. The revision stands in only when the
    // registry reports no commit.
    const SnapshotLocation where{utils::path_to_utf8(repository_dir(ref.repository)),
                                 listing.commit.empty() ? listing.revision : listing.commit, main_path};
    return {.kind = AcquisitionPlan::Download, .plan = plan_download(*this, ref, active_layout(), where, listing)};
}

utils::HttpHeaders RegistryBackedRepository::request_headers() const { return client().auth_headers(); }

RevisionRef RegistryBackedRepository::default_revision() const { return {client().default_revision(), false}; }

RepoListing RegistryBackedRepository::list_files(const std::string& repo_id, const std::string& revision,
                                                 const utils::CancelToken& cancel) const {
    RepoFileList files = client().list_repo_files(repo_id, revision, cancel);
    // Tested before the initialiser below moves files.commit away; a moved-from string has no
    // dependable content.
    const bool sha = is_commit_sha(files.commit);
    return {.repo_id = repo_id,
            .commit = std::move(files.commit),
            .commit_is_sha = sha,
            .revision = std::move(files.revision),
            .files = std::move(files.files),
            .metadata = std::move(files.raw)};
}

std::string RegistryBackedRepository::download_url(const DownloadUrlRequest& request) const {
    return client().download_url(request.repo_id, request.revision, request.file);
}

RevisionRef RegistryBackedRepository::local_revision(const std::string& repo_id) const {
    std::string name = backends::read_hf_ref_main(repository_dir(repo_id));
    // Must come before the move in the return statement, for the same reason as in list_files.
    const bool commit = is_commit_sha(name);
    return {std::move(name), commit};
}

void RegistryBackedRepository::record_revision(const std::string& repo_id, const std::string& commit) const {
    backends::write_hf_ref_main(repository_dir(repo_id), commit);
}

// Compares names only, not files. An empty commit on either side, as with a repository that has no
// refs/main yet, counts as no update rather than as a difference.
UpdateCheck RegistryBackedRepository::check_update(const std::string& repo_id, const RepoListing& listing) const {
    UpdateCheck check{.local_commit = local_revision(repo_id).name, .remote_commit = listing.commit};
    check.update_available =
        !check.local_commit.empty() && !check.remote_commit.empty() && check.local_commit != check.remote_commit;
    return check;
}

// Rewriting refs/main is the whole switch: location() reads it on each call, so the next call
// already looks in the new commit's snapshot unless a resolved path was given.
void RegistryBackedRepository::activate_revision(const std::string& repo_id, const std::string& commit) const {
    record_revision(repo_id, commit);
}

std::string RegistryBackedRepository::cache_dir_name(const std::string& repo_id) const {
    return repo_cache_dir_name(repo_id, RegistryId{host()});
}

// A host with no registered descriptor yields null and therefore false, not an error.
bool RegistryBackedRepository::supports_search() const {
    const RegistryDescriptor* descriptor = find_registry_descriptor(host());
    return descriptor && descriptor->search;
}

RegistrySearchPage RegistryBackedRepository::search(const std::string& query, uint64_t limit,
                                                    RegistrySearchFormat format) const {
    return search_repositories(host(), query, limit, format);
}

DownloadPlan RegistryBackedRepository::plan_download(const FetchableRepository& repository, const ArtifactRef& ref,
                                                     const ArtifactLayout& layout, const SnapshotLocation& location,
                                                     const RepoListing& listing) {
    std::vector<std::string> names;
    // Holds pointers into listing.files, valid because the listing outlives this call. Should a
    // path occur twice, emplace keeps the first entry's size and hash.
    std::map<std::string, const RepoFile*> index;
    for (const RepoFile& file : listing.files) {
        if (file.is_directory) continue;
        names.push_back(file.path);
        index.emplace(file.path, &file);
    }
    std::vector<std::string> selected;
    // The main role goes through variant selection, which can pick several files, such as a whole
    // shard set. Any other role names one file in full, and it must match a listed path exactly.
    if (ref.role.empty() || ref.role == "main") {
        selected = select_variant_files(ref.repository, ref.variant, names);
    } else {
        if (!index.count(ref.variant))
            throw std::runtime_error("Checkpoint file not found in repository " + ref.repository + ": " + ref.variant);
        selected = {ref.variant};
    }
    DownloadPlan plan{.download_path = layout.snapshot_dir(location)};
    // An empty directory is the layout's refusal of the commit name. Stopping here keeps a plan
    // without a target from reaching the transfer.
    if (plan.download_path.empty())
        throw std::runtime_error("Refusing to plan a download into '" + location.commit + "' for repository " +
                                 ref.repository);
    // URLs ask for the listing's revision first and its commit second, the reverse of the
    // preference acquisition_plan() uses for the directory.
    const std::string revision = listing.revision.empty() ? listing.commit : listing.revision;
    // One refused name throws and so rejects the whole plan; skipping it would leave a model with
    // a file missing.
    for (const std::string& name : selected) {
        // A listing is the registry's word: a name that would leave the snapshot is never planned.
        if (!utils::is_safe_relative_path(name))
            throw std::runtime_error("Refusing to plan '" + name + "' outside the snapshot of repository " +
                                     ref.repository);
        // Nor one the download's own records use, which the transfer would refuse after its manifest is written.
        if (is_bookkeeping_name(name))
            throw std::runtime_error("Refusing to download '" + name + "' of repository " + ref.repository +
                                     ": the server keeps that name for its own download records");
        PlannedFile file{.name = name,
                         .url = repository.download_url({ref.repository, revision, listing.commit_is_sha, name})};
        // A selected name that is not in the index is still planned, just without a size or hash
        // from the listing.
        if (const auto it = index.find(name); it != index.end()) {
            file.size = it->second->size;
            file.hash = {it->second->hash_kind, it->second->hash};
        }
        plan.files.push_back(std::move(file));
    }
    return plan;
}

std::unique_ptr<FetchableRepository> make_registry_backed_repository(ArtifactRef ref, SourcePlacement placement) {
    return std::make_unique<RegistryBackedRepository>(std::move(ref), std::move(placement));
}

namespace {

// Both registries and their repository factory, before the program's entry.
[[maybe_unused]] const bool registered_at_start = [] {
    for (RegistryDescriptor descriptor : {make_hugging_face_descriptor(), make_model_scope_descriptor()}) {
        // Copied first, because the next line moves the descriptor and its token away while the
        // factory still has to be registered under the same token.
        const std::string token = descriptor.token;
        register_registry_descriptor(std::move(descriptor));
        register_repository_factory(token, make_registry_backed_repository);
    }
    return true;
}();

}  // namespace

// For a type other than Classification the labels are ignored and both flags stay false. Labels
// {"systemone"} with a supporting recipe set both flags; with a recipe that lacks support they set
// neither, and adding "zero-shot" then sets only zero_shot.
RoutingModelFacts make_routing_model_facts(ModelType type, const std::vector<std::string>& labels,
                                           const std::string& recipe) {
    RoutingModelFacts facts;
    facts.model_type = type;
    if (type != ModelType::Classification) return facts;
    facts.systemone = contains(labels, "systemone") && backends::recipe_supports_label(recipe, "systemone");
    facts.zero_shot = facts.systemone || contains(labels, "zero-shot");
    return facts;
}

}  // namespace nimbo::models
