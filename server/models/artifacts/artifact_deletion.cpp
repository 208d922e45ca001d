// The store's removals of a model's files: who else holds bytes in a
// repository (sharing analysis), the cleanup of an interrupted download and
// of orphaned files, and the deletion of a model's artifacts. Nothing here
// removes a byte another model of the set still reads.

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "server/model_registry/model_registry.h"
#include "server/models/artifacts/artifact_store.h"
#include "server/models/artifacts/artifact_transfer.h"
#include "server/models/artifacts/model_files.h"
#include "server/models/store/store.h"
#include "server/recipes/backend_ops.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"

namespace fs = std::filesystem;
using nimbo::utils::path_to_utf8;
using nimbo::utils::utf8_to_path;

namespace nimbo::models {
namespace {

// Log tag shared by the member functions and by the free functions below, so that each removal is
// logged under the same name.
constexpr const char* kTag = "ModelArtifactStore";

// The name a repository folder takes while a delete removes it.
constexpr std::string_view kRemovingSuffix = ".nimbari-removing";

// Builds a sibling in the same parent folder, so the rename in remove_repository_dir stays inside
// one directory: "hub/a" becomes "hub/.a.nimbari-removing". remove_cut_off_deletes finds these
// folders by the leading dot and the suffix, so the two functions must change together.
fs::path removing_name(const fs::path& repo_dir) {
    return repo_dir.parent_path() / ("." + path_to_utf8(repo_dir.filename()) + std::string(kRemovingSuffix));
}

// Moves the folder off its name before its files go: a kill part way leaves no
// half repository a model resolves to, only the moved folder the next start removes.
void remove_repository_dir(const fs::path& dir, const std::string& label) {
    const fs::path aside = removing_name(dir);
    std::error_code ec;
    // A delete that was cut off earlier may have left a folder under this name, and a rename onto
    // a non-empty folder fails. The result in `ec` is overwritten by the rename on the next line.
    fs::remove_all(aside, ec);
    fs::rename(dir, aside, ec);
    // If the rename failed, the folder is deleted under its own name instead. remove_all then sets
    // `ec` anew, so a failed rename alone never throws; a folder that is already gone also passes,
    // because remove_all reports no error for a missing path.
    const fs::path& doomed = ec ? dir : aside;
    fs::remove_all(doomed, ec);
    if (ec) throw std::system_error(ec, "Failed to remove " + label + " '" + path_to_utf8(dir) + "'");
}

// Takes the 8 characters of ".partial" off, so "m.gguf.partial" gives "m.gguf", the form in which
// manifests and variants name a file. Other names come back unchanged.
std::string without_partial(const std::string& name) {
    return name.ends_with(".partial") ? name.substr(0, name.size() - 8) : name;
}

// `model` supplies only the registry token; the repository is passed apart, because an extra role
// may live in another repository than the main checkpoint.
fs::path repository_cache_dir(const fs::path& root, const std::string& repo, const ModelInfo& model) {
    return root / utf8_to_path(repo_cache_dir_name(repo, RegistryId{model_registry_token(model)}));
}

// Every file the models of the set resolve to (whole shard sets, links
// followed), as canonical keys.
std::set<fs::path> files_read_by(const std::map<std::string, ModelInfo>& models, const std::string& except,
                                 const ModelArtifactStore& store) {
    std::set<fs::path> keys;
    for (const auto& [name, model] : models) {
        // cleanup_orphaned_cache passes an empty name here so that the whole set counts as
        // readers, while a deletion leaves out the model being deleted.
        if (name == except) continue;
        // Resolving writes into the model it is given and the map is const, hence the copy. Paths
        // already resolved are kept as they are.
        ModelInfo copy = model;
        if (copy.resolved_paths.empty()) store.resolve_model_paths(copy);
        for (const auto& [role, path] : copy.resolved_paths) {
            if (path.empty()) continue;
            std::set<fs::path> members;
            collect_checkpoint_files(utf8_to_path(path), utf8_to_path(path).parent_path(), members);
            // The resolved path goes in even if the shard collection found nothing, so a file from
            // an incomplete or unusual set still counts as read.
            members.insert(utf8_to_path(path));
            for (const fs::path& member : members) follow_symlink_chain(member, keys);
        }
    }
    return keys;
}

// A removal of a whole tree that would take the model cache itself, or files
// another model reads, is refused: such a path can only come from a checkpoint
// that names the cache or another model's repository.
void refuse_shared_tree(const fs::path& path, const fs::path& root, const std::map<std::string, ModelInfo>& models,
                        const ModelInfo& model, const ModelArtifactStore& store) {
    std::error_code ec;
    // The weak form accepts a path whose tail does not exist. Target and cache root are both
    // brought to canonical form, so links or ".." in either cannot hide that they are the same
    // folder.
    const fs::path target = fs::weakly_canonical(path, ec);
    const fs::path cache = fs::weakly_canonical(root, ec);
    // The inner path is the first argument: this asks whether the cache lies inside the target.
    // With the cache at /m/hub, removing /m/hub or /m is refused, while /m/hub/x goes on to the
    // next test.
    if (!root.empty() && (target == cache || utils::is_path_lexically_within(cache, target)))
        throw std::runtime_error("Refusing to remove '" + path_to_utf8(path) +
                                 "': it is the model cache, not a file of " + model.name);
    // Equality covers a single file, containment a folder. If another model reads
    // /m/hub/up/a.gguf, removing /m/hub/up is refused and removing /m/hub/up/b.gguf is allowed.
    for (const fs::path& other : files_read_by(models, model.name, store))
        if (other == target || utils::is_path_lexically_within(other, target))
            throw std::runtime_error("Refusing to remove '" + path_to_utf8(path) + "': another model reads " +
                                     path_to_utf8(other));
}

}  // namespace

// --- sharing analysis ---------------------------------------------------------------------------

LeftoverFiles find_download_leftovers(const fs::path& repo_dir) {
    LeftoverFiles found;
    std::error_code ec;
    fs::recursive_directory_iterator it(repo_dir, fs::directory_options::skip_permission_denied, ec);
    // A folder that cannot be opened, such as a missing one, counts as having no leftovers. An
    // error later in the walk throws instead, because a half-read list would hide files of other
    // models from the callers.
    if (ec) return found;
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) throw fs::filesystem_error("recursive_directory_iterator::operator++", repo_dir, ec);
        const fs::path& path = it->path();
        if (path.filename() == ".download_manifest.json")
            found.manifests.push_back(path);
        else if (path.extension() == ".partial")
            (transfer_in_progress(path.parent_path() / path.stem()) ? found.live : found.partials).push_back(path);
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops as if the
    // tree were finished. This check tells the two cases apart.
    if (ec) throw fs::filesystem_error("recursive_directory_iterator::operator++", repo_dir, ec);
    return found;
}

// For each other model that names this repository, collects the files it resolves to and the files
// on disk that its variants match, then decides whether it really holds anything here. Non-empty
// `paths` in the result makes callers remove file by file instead of dropping the folder.
// `own_files` must hold lexically normal paths, since they are compared as such.
RepositoryHoldings other_model_holdings(const ModelRepository& repository, const std::set<fs::path>& own_files,
                                        const std::map<std::string, ModelInfo>& models,
                                        const std::function<void(ModelInfo&)>& resolve) {
    const ModelInfo& model = repository.model;
    const std::string& repo_id = repository.repo_id;
    const fs::path& repo_dir = repository.dir;
    RepositoryHoldings holdings;
    const LeftoverFiles leftovers = find_download_leftovers(repo_dir);
    // These two flags steer the last decision in the loop over models: an unreadable manifest
    // could belong to anyone, and a manifest that names its model makes guessing by file name
    // unnecessary.
    bool unreadable = false;
    bool any_named = false;
    std::vector<std::string> listed;
    std::vector<ManifestSummary> manifests;
    for (const fs::path& path : leftovers.manifests) {
        ManifestSummary summary = read_download_manifest(path);
        unreadable = unreadable || !summary.ok;
        any_named = any_named || !summary.model_name.empty();
        listed.insert(listed.end(), summary.files.begin(), summary.files.end());
        manifests.push_back(std::move(summary));
    }
    // A partial counts as a listed file under its final name, so an interrupted download is seen
    // even when no manifest mentions it.
    for (const fs::path& partial : leftovers.partials)
        listed.push_back(without_partial(display_relative_path(partial, repo_dir)));
    const std::vector<fs::path> content = list_regular_files(repo_dir);

    for (const auto& [name, other] : models) {
        if (name == model.name || !other.source.empty()) continue;
        try {
            if (model_registry_token(other) != repository.token) continue;
        } catch (const std::exception&) {
            // A model whose registry cannot be worked out is passed over, so its exception does
            // not stop the removal of a different model.
            continue;
        }
        std::vector<std::string> variants;
        for (const auto& [role, checkpoint] : other.checkpoints)
            if (checkpoint_repo(checkpoint) == repo_id) variants.push_back(checkpoint_variant(checkpoint));
        // Empty variants are pushed too, so an empty list means that no checkpoint of this model
        // names the repository, not that it names it without a file.
        if (variants.empty()) continue;
        ModelInfo copy = other;
        if (resolve) resolve(copy);
        std::set<fs::path> held;
        std::set<fs::path> extra;
        for (const auto& [role, checkpoint] : other.checkpoints) {
            const std::string resolved = copy.resolved_checkpoint_path(role);
            if (checkpoint_repo(checkpoint) != repo_id || resolved.empty() ||
                !utils::path_exists(utf8_to_path(resolved)))
                continue;
            std::set<fs::path> files;
            collect_checkpoint_files(utf8_to_path(resolved), repo_dir, files);
            for (const fs::path& file : files) {
                // A resolved checkpoint can lead to files outside this folder; only those inside
                // it matter for what may be removed here.
                if (!utils::is_path_within(file, repo_dir)) continue;
                held.insert(file.lexically_normal());
                // `held` takes files both models read, `extra` only those this model does not read
                // itself. The difference counts below: a shared file alone does not prove that the
                // other model was ever downloaded.
                if (!own_files.count(file.lexically_normal())) extra.insert(file.lexically_normal());
            }
        }
        // Adds files that match the other model's variants by name although it does not resolve to
        // them. Without this they would look like nobody's and go with the folder.
        for (const fs::path& file : content)
            if (!own_files.count(file) && !held.count(file) &&
                any_name_matches(variants, display_relative_path(file, repo_dir)))
                extra.insert(file);
        // A model that is not downloaded and has no files of its own needs evidence from the
        // leftovers. If the only manifest is readable and names B, then B is a holder and C is
        // not, even if C's variant matches a listed file. Names are compared only when no manifest
        // names a model.
        if (extra.empty() && !other.downloaded) {
            bool holder = unreadable;
            for (const ManifestSummary& summary : manifests) holder = holder || summary.model_name == other.name;
            if (!holder && !any_named)
                for (const std::string& name_listed : listed)
                    holder = holder || any_name_matches(variants, name_listed);
            if (!holder) continue;
        }
        // Once a model counts as a holder, its shared files are protected too, and its variants go
        // to classify_download_leftovers as the variants of others.
        holdings.paths.insert(held.begin(), held.end());
        holdings.paths.insert(extra.begin(), extra.end());
        holdings.variants.insert(holdings.variants.end(), variants.begin(), variants.end());
    }
    return holdings;
}

// Sorts partials and manifests into those the caller may remove for this model (`files`) and the
// mere fact that something else is there (`foreign`). It deletes nothing itself. In doubt an item
// becomes foreign, which also keeps the caller from removing the folder as a whole.
DownloadLeftovers classify_download_leftovers(const ModelRepository& repository, const std::string& variant,
                                              const std::vector<std::string>& other_variants, bool whole_repository) {
    const ModelInfo& model = repository.model;
    const fs::path& repo_dir = repository.dir;
    DownloadLeftovers result;
    const LeftoverFiles leftovers = find_download_leftovers(repo_dir);
    // A download under way, here or in another server on the same model cache, keeps its files and its manifest.
    std::set<fs::path> live_dirs;
    for (const fs::path& partial : leftovers.live) live_dirs.insert(partial.parent_path());
    // A single running transfer is enough to mark the repository as foreign, even if every other
    // leftover belongs to this model.
    result.foreign = !live_dirs.empty();
    std::vector<ManifestSummary> manifests;
    bool named_for_model = false;
    std::vector<std::string> own_listed;
    std::vector<std::string> others_listed;
    for (const fs::path& path : leftovers.manifests) {
        ManifestSummary summary = read_download_manifest(path);
        // A manifest without a model name feeds neither list; it is judged by its files in the
        // second loop below.
        if (summary.model_name == model.name) {
            named_for_model = true;
            own_listed.insert(own_listed.end(), summary.files.begin(), summary.files.end());
        } else if (!summary.model_name.empty()) {
            others_listed.insert(others_listed.end(), summary.files.begin(), summary.files.end());
        }
        manifests.push_back(std::move(summary));
    }
    const auto matches = [](const std::string& name, const std::vector<std::string>& selectors) {
        for (const std::string& selector : selectors)
            if (file_matches_selector(name, selector)) return true;
        return false;
    };
    for (const fs::path& partial : leftovers.partials) {
        const std::string name = without_partial(display_relative_path(partial, repo_dir));
        // The order of these tests is the rule: a listing in another model's manifest beats one in
        // this model's, and both beat matching by name. A partial that is listed nowhere and fits
        // the variants of both models is this model's only if some manifest carries its name;
        // otherwise it is left alone.
        bool mine;
        if (matches(name, others_listed))
            mine = false;
        else if (matches(name, own_listed))
            mine = true;
        else if (whole_repository && !matches(name, other_variants))
            mine = true;
        else if (!file_matches_selector(name, variant))
            mine = false;
        else if (named_for_model)
            mine = true;
        else
            mine = !matches(name, other_variants);
        if (mine)
            result.files.push_back(partial);
        else
            result.foreign = true;
    }
    // The summaries were pushed in the order of `leftovers.manifests`, one for each path, so the
    // same index gives a manifest's content and its path. Skipping an entry in the first loop
    // would break this pairing.
    for (size_t i = 0; i < manifests.size(); ++i) {
        const ManifestSummary& summary = manifests[i];
        bool mine = false;
        // Tested first, so that a manifest next to a running transfer stays even when it names
        // this very model.
        if (live_dirs.count(leftovers.manifests[i].parent_path())) {
            mine = false;
        } else if (summary.ok && summary.model_name == model.name) {
            mine = true;
        } else if (summary.ok && !summary.files.empty()) {
            // Without this model's name, the files decide. One file that fits another variant
            // keeps the manifest; otherwise it goes if the whole repository is this model's or at
            // least one file fits its variant. A manifest that cannot be read, or that has neither
            // this name nor any files, ends up foreign.
            bool other_match = false;
            bool own_match = false;
            for (const std::string& file : summary.files) {
                other_match = other_match || matches(file, other_variants);
                own_match = own_match || file_matches_selector(file, variant);
            }
            mine = !other_match && (whole_repository || own_match);
        }
        if (mine)
            result.files.push_back(leftovers.manifests[i]);
        else
            result.foreign = true;
    }
    return result;
}

// --- cleanup --------------------------------------------------------------------------------------

bool ModelArtifactStore::cleanup_incomplete_download(const ModelInfo& model,
                                                     const std::map<std::string, ModelInfo>& models) const {
    // Works on the main checkpoint's repository only. False means nothing was removed: no
    // repository in the checkpoint, no folder, or no leftover that belongs to this model.
    const std::string repo = checkpoint_repo(model.checkpoint("main"));
    if (repo.empty()) return false;
    const fs::path root = utf8_to_path(models_dir_text());
    const fs::path dir = repository_cache_dir(root, repo, model);
    if (!utils::path_exists(dir)) return false;
    const std::set<fs::path> own = repo_checkpoint_paths(model, repo, dir);
    const ModelRepository repository{.model = model, .repo_id = repo, .token = model_registry_token(model), .dir = dir};
    const RepositoryHoldings holdings =
        other_model_holdings(repository, own, models, [this](ModelInfo& other) { resolve_model_paths(other); });
    const std::string variant = checkpoint_variant(model.checkpoint("main"));
    // Both conditions are needed: no other model may name the repository, and the checkpoint must
    // ask for all of it. With a variant such as "Q4.gguf" this is false, and each partial has to
    // match by manifest or name.
    const bool whole =
        !repo_used_by_other_model(repo, repository.token, model, models) && (variant.empty() || variant == "*");
    const DownloadLeftovers leftovers = classify_download_leftovers(repository, variant, holdings.variants, whole);
    // Three independent signs of bytes that are not this model's: foreign files in the snapshots,
    // foreign leftovers, and files held by other models. Any one of them rules out removing the
    // whole folder.
    const bool other_bytes = snapshots_have_foreign_files(dir, variant, manifest_files_for_model(dir, model)) ||
                             leftovers.foreign || !holdings.paths.empty();
    if (other_bytes) {
        bool removed = false;
        for (const fs::path& file : leftovers.files) {
            // The list was made before the loop, so a file may have gone in the meantime; that is
            // no error and does not count as removed.
            if (!utils::path_exists(file)) continue;
            LOG_INFO(kTag) << "Removing leftover of an interrupted download: " << path_to_utf8(file);
            remove_file_or_throw(
                file, file.extension() == ".partial" ? "incomplete model download partial" : "stale download manifest");
            prune_empty_parents(file, dir);
            removed = true;
        }
        return removed;
    }
    LOG_INFO(kTag) << "Removing incomplete model cache: " << path_to_utf8(dir);
    // Reached only when no sign of foreign bytes was found, so finished files, partials and
    // manifests go together.
    remove_repository_dir(dir, "incomplete model cache");
    return true;
}

// Looks for files of an extra role that lie in the main checkpoint's folder although the role
// names another repository. With main "a/m:x.gguf" and an extra role "b/p:y.gguf", a "y.gguf"
// under the folder of a/m is an orphan unless some model reads it. A dry run fills the same report
// and removes nothing.
OrphanReport ModelArtifactStore::cleanup_orphaned_cache(const StoreSnapshot& snapshot, bool dry_run) const {
    OrphanReport report;
    const std::string root = models_dir_text();
    // A file another model resolves to is never an orphan, whatever its name.
    const std::set<fs::path> read_by_models = files_read_by(snapshot.models, std::string(), *this);
    for (const auto& [name, model] : snapshot.models) {
        if (model.checkpoints.size() < 2) continue;
        const std::string main_repo = checkpoint_repo(model.checkpoint("main"));
        if (main_repo.empty()) continue;
        const fs::path main_dir =
            utf8_to_path(root + "/" + repo_cache_dir_name(main_repo, RegistryId{model_registry_token(model)}));
        if (!utils::path_exists(main_dir)) continue;
        const backends::BackendOps& ops = backends::get_backend_ops(model.recipe);
        for (const auto& [role, checkpoint] : model.checkpoints) {
            // Roles for which the backend supplies its own layout are left out, since their files
            // may be placed differently from the plain repository folders compared here.
            if (role == "main" || ops.checkpoint_role_handler({.model = model.name, .role = role})) continue;
            const std::string variant = checkpoint_variant(checkpoint);
            // A role in the main repository rightly has its file there, and an empty variant gives
            // no file name to search for.
            if (checkpoint_repo(checkpoint) == main_repo || variant.empty()) continue;
            std::error_code ec;
            fs::recursive_directory_iterator it(main_dir, fs::directory_options::skip_permission_denied, ec);
            for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
                std::error_code status_error;
                const fs::file_status status = it->status(status_error);
                if (status_error && status_error != std::errc::no_such_file_or_directory)
                    throw fs::filesystem_error("directory_entry::status", it->path(), status_error);
                // status() follows links, so a link to a regular file qualifies, while a dangling
                // link is passed over rather than reported as an error.
                if (!fs::is_regular_file(status)) continue;
                // A plain variant must equal the file name. One with a folder, such as
                // "vae/y.gguf", can never equal a file name, so it is searched for within the
                // whole path.
                const bool match = it->path().filename().string() == variant ||
                                   (variant.find('/') != std::string::npos &&
                                    path_to_utf8(it->path()).find(variant) != std::string::npos);
                if (!match) continue;
                std::set<fs::path> keys;
                // Produces keys the same way as files_read_by, so a candidate is also recognised
                // as read when a model reaches the same bytes through a different link.
                follow_symlink_chain(it->path(), keys);
                bool read = false;
                for (const fs::path& key : keys) read = read || read_by_models.count(key) > 0;
                if (read) continue;
                std::error_code size_error;
                // Taken before the removal, when the file can still be measured. If that fails,
                // the file is reported with size 0 and still handled.
                const uint64_t size = fs::file_size(it->path(), size_error);
                OrphanedFile file{model.name, role, checkpoint_repo(checkpoint), path_to_utf8(it->path()),
                                  size_error ? 0 : size};
                report.total_bytes += file.size;
                report.files.push_back(file);
                if (!dry_run) {
                    LOG_INFO(kTag) << "Removing orphaned file: " << file.path;
                    std::error_code remove_error;
                    fs::remove(it->path(), remove_error);
                    if (remove_error) throw fs::filesystem_error("remove", it->path(), remove_error);
                }
                // At most one file is reported per role and call. Leaving here also avoids
                // advancing the iterator from an entry that was just removed.
                break;
            }
            if (ec) throw fs::filesystem_error("recursive_directory_iterator::operator++", main_dir, ec);
        }
    }
    return report;
}

// --- deletion ------------------------------------------------------------------------------------

void release_link_blob(const fs::path& path, const fs::path& repo_dir) {
    // Must run while the link still exists, because the link is the only way from here to the blob
    // that holds the bytes.
    std::error_code ec;
    // A regular file holds its own bytes and has no separate blob to release.
    if (!fs::is_symlink(fs::symlink_status(path, ec)) || ec) return;
    fs::path target = fs::read_symlink(path, ec);
    if (ec) return;
    // A relative link counts from the link's own folder, not from the working directory:
    // "../../blobs/1" in "r/snapshots/s" leads to "r/blobs/1".
    if (!target.is_absolute()) target = path.parent_path() / target;
    const fs::path canonical = fs::canonical(target, ec);
    // A dangling link has no canonical target, so there is no blob to release.
    if (ec) return;
    const bool exists = fs::exists(canonical, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("exists", canonical, ec);
    if (!exists) return;
    // The link is still on disk at this point, so it is passed along with the blob.
    remove_blob_if_unreferenced(canonical, repo_dir, path);
}

// Runs release_link_blob on a single file or on every entry of a tree. Callers must do this before
// they remove `path`; afterwards the links, and with them the way to the blobs, are gone.
void release_blobs_under(const fs::path& path, const fs::path& repo_dir) {
    if (!utils::path_exists(path)) return;
    std::error_code ec;
    // symlink_status does not follow links, so a link to a folder is treated as one link and the
    // folder behind it is not walked.
    if (!fs::is_directory(fs::symlink_status(path, ec))) {
        release_link_blob(path, repo_dir);
        return;
    }
    fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec))
        release_link_blob(it->path(), repo_dir);
    if (ec) throw fs::filesystem_error("recursive_directory_iterator::operator++", path, ec);
}

// Chooses one way of deleting: the backend does it if it owns the model; a model whose main
// checkpoint does not resolve only gets its interrupted download cleaned; otherwise the store goes
// through its roles one at a time. The result's flags tell the caller which of these took place.
ArtifactDeletion ModelArtifactStore::delete_artifacts(const ModelInfo& model, const StoreSnapshot& snapshot) const {
    ArtifactDeletion result;
    const std::map<std::string, ModelInfo>& models = snapshot.models;
    const DeletionOwnership ownership = deletion_ownership(*this, model);
    if (!ownership.backend_recipe.empty()) {
        backends::get_backend_ops(ownership.backend_recipe).delete_model(model);
        result.backend_deleted = true;
        return result;
    }
    ModelInfo copy = model;
    resolve_model_paths(copy);
    // An unresolved main checkpoint means there is no finished file to start from, so the remains
    // of an interrupted download are all that is looked for.
    if (copy.resolved_checkpoint_path("main").empty()) {
        result.cleaned_partial_download = cleanup_incomplete_download(copy, models);
        return result;
    }
    if (ownership.store_roles.empty()) return result;
    const fs::path root = utf8_to_path(models_dir_text());
    // All roles are checked before anything is removed. A model that is not a user model and has a
    // single path outside the cache therefore loses none of its files.
    bool external = false;
    for (const std::string& role : ownership.store_roles) {
        const std::string resolved = copy.resolved_checkpoint_path(role);
        if (!resolved.empty() && !utils::is_path_within(utf8_to_path(resolved), root)) external = true;
    }
    // A prefix test: "user.a" qualifies, "my.user.a" does not. Such a model may mix both kinds of
    // path; its files in the cache are deleted and those outside are skipped in the loop below.
    const bool user_model = model.name.rfind("user.", 0) == 0;
    if (external && !user_model) {
        result.outside_managed_cache = true;
        return result;
    }
    const auto resolver = [this](ModelInfo& other) { resolve_model_paths(other); };
    for (const std::string& role : ownership.store_roles) {
        const std::string checkpoint = model.checkpoint(role);
        const std::string resolved = copy.resolved_checkpoint_path(role);
        if (resolved.empty()) continue;
        const fs::path resolved_path = utf8_to_path(resolved);
        if (!utils::is_path_within(resolved_path, root)) {
            result.outside_managed_cache = true;
            continue;
        }
        if (model.source == "local_upload") {
            // The check must come before the removal, which takes a whole folder if the path is
            // one.
            refuse_shared_tree(resolved_path, root, models, model, *this);
            remove_path_or_throw(resolved_path, "uploaded copy");
            prune_empty_parents(resolved_path, root);
            continue;
        }
        const std::string token = model_registry_token(model);
        const std::string repo = checkpoint_repo(checkpoint);
        // Without a repository id no folder name can be formed, so this stops before any path is
        // built from it.
        if (repo.empty()) throw std::runtime_error("Cannot delete a registered model with an invalid checkpoint.");
        const fs::path repo_dir = repository_cache_dir(root, repo, model);
        const std::string variant = checkpoint_variant(checkpoint);
        // Computed anew for each role, because an earlier turn of the loop may already have
        // removed files or a whole repository.
        const std::set<fs::path> own = repo_checkpoint_paths(copy, repo, repo_dir);
        const ModelRepository repository{.model = model, .repo_id = repo, .token = token, .dir = repo_dir};
        const RepositoryHoldings holdings = other_model_holdings(repository, own, models, resolver);
        // An extra role that another model reads is kept entirely. The main checkpoint goes on,
        // and its shared files are spared one by one further down.
        if (role != "main" && lexically_within_any(holdings.paths, resolved_path.lexically_normal())) {
            LOG_INFO(kTag) << "Keeping " << checkpoint << ", another downloaded model reads the same checkpoint";
            continue;
        }
        // Never treated as the whole repository here, so a partial must be in this model's
        // manifest or match its variant to be removed.
        const DownloadLeftovers leftovers = classify_download_leftovers(repository, variant, holdings.variants, false);
        if (!holdings.paths.empty() || leftovers.foreign) {
            LOG_INFO(kTag) << "Repository " << repo << " still holds other models' bytes, removing only this model's";
            // The files are gathered first and removed afterwards, so that the walk does not run
            // over a tree that is changing under it.
            std::set<fs::path> files;
            if (utils::is_directory(resolved_path)) {
                std::error_code ec;
                fs::recursive_directory_iterator it(resolved_path, fs::directory_options::skip_permission_denied, ec);
                for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
                    std::error_code status_error;
                    if (!it->is_regular_file(status_error)) {
                        if (status_error) break;
                        continue;
                    }
                    // Partials and bookkeeping files are not taken on the strength of their
                    // location; what may go of them was decided in `leftovers` and is removed
                    // after this loop.
                    if (is_cache_bookkeeping_path(it->path(), repo_dir) || it->path().extension() == ".partial")
                        continue;
                    files.insert(it->path().lexically_normal());
                }
            } else {
                collect_checkpoint_files(resolved_path, repo_dir, files);
            }
            for (const fs::path& file : files) {
                // Spares what other models hold, and skips files that have already gone.
                if (lexically_within_any(holdings.paths, file.lexically_normal()) || !utils::path_exists(file))
                    continue;
                // The blob is released first, since removing the file would also remove the link
                // that leads to it.
                release_blobs_under(file, repo_dir);
                remove_path_or_throw(file, "variant path");
                prune_empty_parents(file, repo_dir);
            }
            for (const fs::path& file : leftovers.files) {
                if (!utils::path_exists(file)) continue;
                remove_file_or_throw(file, "incomplete model download partial");
                prune_empty_parents(file, repo_dir);
            }
            continue;
        }
        // Two roles may share one repository, in which case the first turn has already removed the
        // folder.
        if (utils::path_exists(repo_dir)) {
            LOG_INFO(kTag) << "Removing repository cache: " << path_to_utf8(repo_dir);
            remove_repository_dir(repo_dir, "repository cache");
        }
    }
    // Reached with `external` set only for user models. The loop skipped the outside paths, but
    // the cache may still hold an interrupted download of the main repository.
    if (external) result.cleaned_partial_download = cleanup_incomplete_download(copy, models);
    return result;
}

// Finishes what remove_repository_dir began before it was cut off. Looks only at the direct
// children of `hub_dir`, where removing_name puts its folders. A missing `hub_dir` means no work,
// and a folder that cannot be removed is logged and left, so one failure does not stop the rest.
void remove_cut_off_deletes(const fs::path& hub_dir) {
    std::error_code ec;
    for (fs::directory_iterator it(hub_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = path_to_utf8(it->path().filename());
        std::error_code kind;
        // is_directory follows links, so the extra link test is needed to leave alone a link that
        // merely points to a folder.
        if (!name.starts_with(".") || !name.ends_with(kRemovingSuffix) || !it->is_directory(kind) ||
            it->is_symlink(kind))
            continue;
        std::error_code removed;
        fs::remove_all(it->path(), removed);
        if (removed)
            LOG_WARNING(kTag) << "Could not remove " << path_to_utf8(it->path())
                              << ", which a cut-off delete left: " << removed.message();
        else
            LOG_INFO(kTag) << "Removed " << path_to_utf8(it->path()) << ", which a cut-off delete left";
    }
}

}  // namespace nimbo::models
