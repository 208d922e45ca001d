/*
 * Resolves where the checkpoint files of a model lie on disk, checks that they are complete, and
 * removes cached files that models no longer need. Path resolution writes one path per role into
 * the model record and the completeness check reads those paths, so resolution has to come first.
 * When files the store is to download are incomplete, the extra models directory may supply the
 * same repositories instead. The free functions inspect a repository cache, where files under
 * snapshots can be symlinks into blobs, and delete from it. Cleanup after an update gathers the
 * previous files, protects what the given models resolve to, and deletes the rest.
 */
#include "server/models/artifacts/artifact_store.h"

#include <algorithm>
#include <system_error>

#include "nimbo/model_origin.h"
#include "server/gguf/gguf_facts.h"
#include "server/gguf/gguf_variants.h"
#include "server/models/artifacts/model_files.h"
#include "server/models/catalog/scan_catalog.h"
#include "server/recipes/backend_ops.h"
#include "server/recipes/recipe_catalog.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"
#include "server/utils/text/text.h"

namespace fs = std::filesystem;

namespace nimbo::models {
namespace {

constexpr const char* kTag = "ModelArtifactStore";

using utils::path_to_utf8;
using utils::utf8_to_path;

// An empty function object stands for a directory that is not configured; calling it would throw
// std::bad_function_call.
std::string text_of(const std::function<std::string()>& source) { return source ? source() : std::string(); }

// The parent made weakly canonical, joined with the file name, lexically
// normal; the path lexically normal when the parent cannot be resolved.
fs::path canonical_key(const fs::path& path) {
    std::error_code ec;
    // Just the parent is resolved, so a symlink keeps its own name: snapshots/abc/m.gguf stays
    // that path even when it links to a blob, while linked directories above it are seen through.
    const fs::path parent = fs::weakly_canonical(path.parent_path(), ec);
    if (ec) return path.lexically_normal();
    return (parent / path.filename()).lexically_normal();
}

// Compares file identity, so two spellings of one directory, or a link to it, are equal. A path
// that cannot be examined equals nothing.
bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
}

// "abc/sub/m.gguf" gives "abc". The guard is needed because begin() of an empty path is its end
// and must not be dereferenced.
std::string first_component(const fs::path& relative) {
    return relative.empty() ? std::string() : path_to_utf8(*relative.begin());
}

}  // namespace

// The two directories are kept as functions and asked at each use, so a changed setting takes
// effect without building a new store.
ModelArtifactStore::ModelArtifactStore(std::function<std::string()> models_dir, SourceBinder bind_source,
                                       std::function<std::string()> extra_models_dir)
    : models_dir_(std::move(models_dir)),
      bind_source_(std::move(bind_source)),
      extra_models_dir_(std::move(extra_models_dir)) {}

std::string ModelArtifactStore::models_dir_text() const { return text_of(models_dir_); }

std::string ModelArtifactStore::extra_dir_text() const { return text_of(extra_models_dir_); }

std::unique_ptr<ArtifactSource> ModelArtifactStore::bind_source(const ModelInfo& model, const std::string& role) const {
    return bind_source_(model, role);
}

void ModelArtifactStore::write_ref_main(const fs::path& repo_dir, const std::string& commit) const {
    backends::write_hf_ref_main(repo_dir, commit);
}

std::string ModelArtifactStore::read_ref_main(const fs::path& repo_dir) const {
    return backends::read_hf_ref_main(repo_dir);
}

// --- presence -----------------------------------------------------------------------------------

bool ModelArtifactStore::complete(const ModelInfo& model) const {
    // Needs the resolved paths to be filled in already. A model whose roles are all handled by the
    // backend, or that has no checkpoints, counts as complete.
    const backends::BackendOps& ops = backends::get_backend_ops(model.recipe);
    for (const auto& [role, checkpoint] : model.checkpoints) {
        if (ops.handles_checkpoint_role(role)) continue;
        const Presence presence = probe_path_presence(
            model.resolved_checkpoint_path(role),
            is_local_source(model.source) ? cached_file_probe(model.recipe) : stored_file_probe(model.recipe), "");
        if (presence.present) continue;
        // The path comes back empty when nothing exists there, so a model that was simply not
        // downloaded yet fails quietly. The warning is for files that exist but are still being
        // written or were refused.
        if (!presence.path.empty())
            LOG_WARNING(kTag) << presence.reason << "; marking model as not downloaded: " << presence.path;
        return false;
    }
    return true;
}

DownloadPolicy download_policy_for(const ModelArtifactStore* store, const ModelInfo& model) {
    return backends::get_backend_ops(model.recipe).download_policy(model, store);
}

// Overwrites each role's path from its checkpoint, so an earlier hit in the extra models directory
// is dropped and has to be found again below.
void ModelArtifactStore::resolve_model_paths(ModelInfo& model) const {
    for (const auto& [role, checkpoint] : model.checkpoints)
        model.resolved_paths[role] = resolve_checkpoint(model, role, checkpoint);
    // The extra directory is a fallback: a complete copy in the models directory wins. If the
    // search fails, the paths just written stay as they are.
    if (download_policy_for(this, model) == DownloadPolicy::Store && !complete(model))
        find_extra_dir_model(model, nullptr);
}

std::string ModelArtifactStore::resolve_checkpoint(const ModelInfo& model, const std::string& role,
                                                   const std::string& checkpoint) const {
    if (backends::is_collection_recipe(model.recipe)) return {};
    if (model.source == "local_path") return checkpoint;
    const std::string models_dir = models_dir_text();
    if (model.source == "local_upload") {
        // Backslashes become slashes because outside Windows a backslash is an ordinary file name
        // character: "up\m.gguf" has to turn into up/m.gguf below the models directory.
        std::string relative = checkpoint;
        std::replace(relative.begin(), relative.end(), '\\', '/');
        return path_to_utf8(utf8_to_path(models_dir) / utf8_to_path(relative));
    }
    return resolve_via_backend(model, role, checkpoint, models_dir);
}

// The base directory is a parameter so that the same backend lookup serves both the models
// directory and the extra models directory.
std::string ModelArtifactStore::resolve_via_backend(const ModelInfo& model, const std::string& role,
                                                    const std::string& checkpoint, const std::string& base_dir) const {
    const std::string token = model_registry_token(model);
    const std::string repo = checkpoint_repo(checkpoint);
    backends::CheckpointPathRequest request;
    request.repo_cache_dir = base_dir + "/" + repo_cache_dir_name(repo, RegistryId{token});
    request.repo_id = repo;
    request.variant = checkpoint_variant(checkpoint);
    request.role = role;
    request.checkpoint = checkpoint;
    request.registry_source = token;
    return backends::get_backend_ops(model.recipe).resolve_checkpoint_path(model, request);
}

// --- the extra models directory -----------------------------------------------------------------

bool ModelArtifactStore::find_extra_dir_model(ModelInfo& model, std::set<fs::path>* claimed) const {
    const std::string extra = extra_dir_text();
    // An empty source marks a model that comes from a registry; models with another source have
    // their own path rules and are not searched for here.
    if (extra.empty() || !model.source.empty() || backends::is_collection_recipe(model.recipe)) return false;
    const std::string main_repo = checkpoint_repo(model.checkpoint("main"));
    if (main_repo.empty()) return false;
    const fs::path extra_dir = utf8_to_path(extra);
    const std::string token = model_registry_token(model);
    const fs::path main_repo_dir = extra_dir / utf8_to_path(repo_cache_dir_name(main_repo, RegistryId{token}));
    // Turns down a missing main repository, or one that leads out of the extra directory, before
    // any checkpoint is resolved.
    if (!utils::is_directory(main_repo_dir) || !utils::is_path_within(main_repo_dir, extra_dir)) return false;

    // The check writes paths role by role, so it works on a copy. A failure halfway then leaves
    // the model's own paths untouched.
    ModelInfo copy = model;
    std::set<fs::path> collected;
    bool found = false;
    // An exception during the check counts as not found, but files collected before it was thrown
    // stay in the set and are still considered for claiming.
    try {
        found = check_extra_dir_copy(model, copy, extra, collected);
    } catch (const std::exception&) {
        found = false;
    }
    if (claimed) {
        // A usable copy claims all its files. After a failed check just the files named as shards
        // are claimed, so parts of an unfinished split set are reported while single files are
        // left unclaimed.
        for (const fs::path& path : collected)
            if (found || parse_shard_suffix(path.filename().string(), nullptr, nullptr, nullptr)) claimed->insert(path);
    }
    if (found) model.resolved_paths = copy.resolved_paths;
    return found;
}

// One failing role rejects the whole copy, so the store's roles are not served half from one
// directory and half from the other. Files gathered before the failure remain in collected for the
// caller.
bool ModelArtifactStore::check_extra_dir_copy(const ModelInfo& model, ModelInfo& copy, const std::string& extra,
                                              std::set<fs::path>& collected) const {
    const fs::path extra_dir = utf8_to_path(extra);
    const std::string token = model_registry_token(model);
    const backends::BackendOps& ops = backends::get_backend_ops(model.recipe);
    // Two passes put "main" first whatever order the checkpoints iterate in: draft, main, mmproj
    // is checked as main, draft, mmproj. A failure in a later role therefore finds the main files
    // already collected.
    for (const bool main_pass : {true, false}) {
        for (const auto& [role, checkpoint] : model.checkpoints) {
            if ((role == "main") != main_pass || ops.handles_checkpoint_role(role)) continue;
            const std::string repo = checkpoint_repo(checkpoint);
            if (repo.empty()) return false;
            const fs::path repo_dir = extra_dir / utf8_to_path(repo_cache_dir_name(repo, RegistryId{token}));
            const std::string resolved = resolve_via_backend(model, role, checkpoint, extra);
            copy.resolved_paths[role] = resolved;
            if (resolved.empty()) return false;
            const fs::path path = utf8_to_path(resolved);
            // For recipes whose main file is a GGUF, existing is not enough: a directory or a file
            // of another type is refused. Case is ignored, so "M.GGUF" passes.
            if (backends::recipe_trait(model.recipe, &backends::RecipeDef::gguf_main_file) && role == "main" &&
                (utils::is_directory(path) || !backends::llamacpp::ends_with_ignore_case(resolved, ".gguf")))
                return false;
            // Two bounds hold here: the repository must lie in the extra directory, and the
            // resolved file in its own repository, not in a neighbouring one.
            if (!utils::is_path_within(repo_dir, extra_dir) || !utils::is_path_within(path, repo_dir)) return false;
            if (!collect_checkpoint_files(path, repo_dir, collected)) return false;
        }
    }
    // Runs last because it reads the paths recorded in the copy by the loop above.
    return complete(copy);
}

fs::path ModelArtifactStore::repository_dir_for(const ModelInfo& model, const std::string& repo_id,
                                                const std::string& cache_dir_name) const {
    const fs::path fallback = utf8_to_path(models_dir_text()) / utf8_to_path(cache_dir_name);
    const std::string extra = extra_dir_text();
    if (extra.empty() || !model.source.empty() || repo_id.empty()) return fallback;
    const fs::path extra_repo = utf8_to_path(extra) / utf8_to_path(cache_dir_name);
    // The extra directory's repository is chosen when at least one role from this repository
    // already resolves into it, so the answer depends on the model's paths being resolved.
    // Otherwise the models directory is used, whether or not the repository exists there.
    for (const auto& [role, checkpoint] : model.checkpoints) {
        if (checkpoint_repo(checkpoint) != repo_id) continue;
        const std::string resolved = model.resolved_checkpoint_path(role);
        if (!resolved.empty() && utils::is_path_within(utf8_to_path(resolved), extra_repo)) return extra_repo;
    }
    return fallback;
}

// --- provenance ---------------------------------------------------------------------------------

void ModelArtifactStore::record_processed_model(const fs::path& repo_dir, const ModelInfo& model,
                                                const ProvenanceUpdate& update, const std::string& role) const {
    models::record_processed_model(repo_dir, model, update, role);
}

std::string ModelArtifactStore::recorded_snapshot(const fs::path& repo_dir, const ModelInfo& model) const {
    return models::recorded_snapshot(repo_dir, model);
}

fs::path ModelArtifactStore::active_snapshot_dir(const fs::path& repo_dir) const {
    return models::active_snapshot_dir(repo_dir);
}

void ModelArtifactStore::remove_unused_snapshot(const fs::path& repo_dir, const std::string& snapshot_dir,
                                                const std::string& commit) const {
    models::remove_unused_snapshot(repo_dir, snapshot_dir, commit);
}

// --- cache inspection ---------------------------------------------------------------------------

bool is_cache_bookkeeping_path(const fs::path& path, const fs::path& repo_dir) {
    // A path outside the repository is reported as bookkeeping too, which makes callers skip it.
    if (!utils::is_path_lexically_within(path, repo_dir)) return true;
    // Just the first component counts: refs/main is bookkeeping, snapshots/abc/refs/x is not.
    const std::string first = first_component(path.lexically_normal().lexically_relative(repo_dir.lexically_normal()));
    if (first == "refs" || first == "blobs") return true;
    return path.filename().string().rfind('.', 0) == 0;
}

std::string display_relative_path(const fs::path& path, const fs::path& base) {
    fs::path relative = path.lexically_relative(base);
    // An empty result means no relative path exists, and a leading ".." means the path lies
    // outside the base. Both fall back to the bare file name.
    if (relative.empty() || first_component(relative).rfind("..", 0) == 0) relative = path.filename();
    std::string text = path_to_utf8(relative);
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

std::vector<fs::path> list_regular_files(const fs::path& directory) {
    std::vector<fs::path> files;
    std::error_code ec;
    if (!fs::is_directory(directory, ec)) return files;
    fs::recursive_directory_iterator it(directory, fs::directory_options::skip_permission_denied, ec);
    if (ec) return files;
    for (const fs::directory_entry& entry : it) {
        std::error_code status_error;
        // This test follows symlinks, so a snapshot link to a blob is listed under its snapshot
        // name and a dangling link is left out. The blobs themselves drop out in the next check
        // when the directory is a repository.
        if (!entry.is_regular_file(status_error)) continue;
        if (is_cache_bookkeeping_path(entry.path(), directory) || entry.path().extension() == ".partial") continue;
        files.push_back(entry.path().lexically_normal());
    }
    return files;
}

// Gives names that belong together one common stem: "abc/m-Q4.gguf.partial" and "m-Q4.gguf" both
// give "m-Q4", and the shards of a split set share their base name.
std::string artifact_stem(const std::string& name) {
    std::string text = name;
    std::replace(text.begin(), text.end(), '\\', '/');
    if (const size_t slash = text.rfind('/'); slash != std::string::npos) text = text.substr(slash + 1);
    // Has to come before the other cuts: with ".partial" still attached, the last dot would be the
    // one before "partial" and ".gguf" would stay in the stem. The 8 is the length of ".partial".
    if (text.ends_with(".partial")) text.resize(text.size() - 8);
    std::string base;
    if (parse_shard_suffix(text, &base, nullptr, nullptr)) text = base;
    if (const size_t dot = text.rfind('.'); dot != std::string::npos) text.resize(dot);
    return text;
}

// Tries the strict comparisons first and the loose ones last, ignoring case. An empty selector
// matches nothing.
bool file_matches_selector(const std::string& candidate, const std::string& selector) {
    if (selector.empty()) return false;
    const std::string c = utils::to_lower(candidate);
    const std::string s = utils::to_lower(selector);
    // The added slash makes whole components match: "abc/q4/m.gguf" matches "m.gguf" and
    // "q4/m.gguf", but not "4/m.gguf".
    if (c == s || c.ends_with("/" + s)) return true;
    // A selector may also name the directory that holds the file, so "q4" matches "abc/q4/m.gguf".
    if (const size_t slash = c.rfind('/'); slash != std::string::npos) {
        const std::string directory = c.substr(0, slash);
        if (directory == s || directory.ends_with("/" + s)) return true;
    }
    // A selector with a slash names a place, so it must not reach the stem comparison, which
    // ignores directories. Otherwise "q8/m.gguf" would match "q4/m.gguf" through the shared stem
    // "m".
    if (s.find('/') != std::string::npos) return false;
    const std::string stem = artifact_stem(s);
    if (artifact_stem(c) == stem) return true;
    const size_t slash = candidate.find_last_of("/\\");
    const std::string last = slash == std::string::npos ? candidate : candidate.substr(slash + 1);
    // Lets a bare quantization name select a file: if gguf_quant_of reads Q4_K_M from the file
    // name, the selector "q4_k_m" matches.
    const std::string quant = utils::to_lower(gguf_quant_of(last));
    return !quant.empty() && quant == stem;
}

bool any_name_matches(const std::vector<std::string>& selectors, const std::string& candidate) {
    for (const std::string& selector : selectors)
        if (file_matches_selector(candidate, selector)) return true;
    return false;
}

// Works on the text of the paths without touching the disk. A caller that wants links respected
// has to pass the canonical form as well.
bool lexically_within_any(const std::set<fs::path>& roots, const fs::path& path) {
    for (const fs::path& root : roots)
        if (path.lexically_normal() == root.lexically_normal() || utils::is_path_lexically_within(path, root))
            return true;
    return false;
}

bool repo_used_by_other_model(const std::string& repo_id, const std::string& registry_token, const ModelInfo& model,
                              const std::map<std::string, ModelInfo>& models) {
    for (const auto& [name, other] : models) {
        // Models with a source of their own do not share the registry cache. The token test below
        // matters because the same repository id on another registry is a different repository.
        if (name == model.name || !other.source.empty()) continue;
        try {
            if (model_registry_token(other) != registry_token) continue;
        } catch (const std::exception&) {
            continue;
        }
        for (const auto& [role, checkpoint] : other.checkpoints)
            if (checkpoint_repo(checkpoint) == repo_id) return true;
    }
    return false;
}

bool snapshots_have_foreign_files(const fs::path& repo_dir, const std::string& selector,
                                  const std::vector<std::string>& further) {
    // An empty selector or "*" covers the whole repository, so no file in it can be foreign.
    if (selector.empty() || selector == "*") return false;
    const fs::path snapshots = repo_dir / "snapshots";
    std::error_code ec;
    if (!fs::is_directory(snapshots, ec)) return false;
    fs::recursive_directory_iterator it(snapshots, fs::directory_options::skip_permission_denied, ec);
    // When the snapshots cannot be read, the answer is that foreign files exist, so an unreadable
    // directory is not mistaken for one this model has to itself.
    if (ec) return true;
    for (const fs::directory_entry& entry : it) {
        std::error_code status_error;
        if (!entry.is_regular_file(status_error)) continue;
        const fs::path& path = entry.path();
        if (path.filename() == ".download_manifest.json" || path.extension() == ".partial" ||
            is_cache_bookkeeping_path(path, repo_dir))
            continue;
        // The name starts with the snapshot directory, as in "abc/m.gguf". Matching on trailing
        // components lets a selector without that prefix still hit.
        const std::string name = display_relative_path(path, snapshots);
        if (!file_matches_selector(name, selector) && !any_name_matches(further, name)) return true;
    }
    return false;
}

DeletionOwnership deletion_ownership(const ModelArtifactStore& store, const ModelInfo& model) {
    DeletionOwnership ownership;
    const backends::BackendOps& ops = backends::get_backend_ops(model.recipe);
    for (const auto& [role, checkpoint] : model.checkpoints) {
        if (ops.handles_checkpoint_role(role)) continue;
        // Store is the starting value and also the answer when binding throws, so a role whose
        // source cannot be determined is still listed for the store.
        ArtifactOwnership::Owner owner = ArtifactOwnership::Store;
        try {
            owner = store.bind_source(model, role)->ownership().owner;
        } catch (const std::exception&) {
            owner = ArtifactOwnership::Store;
        }
        // A role owned by the user enters neither field, so the result does not ask for those
        // files to be removed.
        if (owner == ArtifactOwnership::Store) ownership.store_roles.push_back(role);
        if (owner == ArtifactOwnership::Backend) ownership.backend_recipe = model.recipe;
    }
    return ownership;
}

std::set<fs::path> repo_checkpoint_paths(const ModelInfo& model, const std::string& repo_id, const fs::path& root) {
    std::set<fs::path> collected;
    for (const auto& [role, checkpoint] : model.checkpoints) {
        const std::string resolved = model.resolved_checkpoint_path(role);
        if (checkpoint_repo(checkpoint) != repo_id || resolved.empty()) continue;
        // The result is ignored on purpose of the set: files collected from an incomplete
        // checkpoint still count.
        collect_checkpoint_files(utf8_to_path(resolved), root, collected);
    }
    // Normalizing merges different spellings of one file and lets callers compare by text.
    std::set<fs::path> normal;
    for (const fs::path& path : collected) normal.insert(path.lexically_normal());
    return normal;
}

// For root/repo/snapshots/abc/sub/m.gguf the walk goes from sub up to abc, whose parent is
// snapshots, and answers root/repo. An empty path means the file is not in a snapshot of a
// repository directly below one of the roots.
fs::path repo_dir_of_snapshot_file(const std::vector<fs::path>& roots, const fs::path& path) {
    fs::path dir = path.parent_path();
    while (dir.parent_path().filename() != "snapshots") {
        // The parent of a filesystem root is the root itself, so this ends the climb for absolute
        // paths; the empty test ends it for relative ones.
        if (dir.empty() || dir == dir.parent_path()) return {};
        dir = dir.parent_path();
    }
    const fs::path repo_dir = dir.parent_path().parent_path();
    for (const fs::path& root : roots)
        if (!root.empty() && same_file(repo_dir.parent_path(), root)) return repo_dir;
    return {};
}

// Records every hop, not just the end: the link, each link in between and the final file, so a
// caller can protect all of them.
void follow_symlink_chain(const fs::path& path, std::set<fs::path>& out) {
    fs::path current = path;
    // The limit ends a cycle of links, which would otherwise loop forever.
    for (int step = 0; step < 40; ++step) {
        const fs::path normal = canonical_key(current);
        out.insert(normal);
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(normal, ec)) || ec) return;
        const fs::path target = fs::read_symlink(normal, ec);
        if (ec) return;
        // A relative target counts from the directory of the link: ../../blobs/h in
        // repo/snapshots/abc leads to repo/blobs/h. The parent is already canonical here, so ".."
        // climbs the real directories.
        current = target.is_absolute() ? target : normal.parent_path() / target;
    }
}

// --- removal ------------------------------------------------------------------------------------

void remove_file_or_throw(const fs::path& path, const std::string& label) {
    std::error_code ec;
    // Looks at the link itself, so a dangling symlink is still found and removed. A path that is
    // already gone is not an error.
    if (!fs::exists(fs::symlink_status(path, ec))) return;
    LOG_INFO(kTag) << "Removing " << label << ": " << path_to_utf8(path);
    fs::remove(path, ec);
    if (ec) throw std::system_error(ec, "Failed to remove " + label + " '" + path_to_utf8(path) + "'");
}

void remove_path_or_throw(const fs::path& path, const std::string& label) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (!fs::exists(status)) return;
    LOG_INFO(kTag) << "Removing " << label << ": " << path_to_utf8(path);
    // The status is that of the link, so a symlink to a directory goes to the plain remove and the
    // directory it points to keeps its contents.
    if (fs::is_directory(status))
        fs::remove_all(path, ec);
    else
        fs::remove(path, ec);
    if (ec) throw std::system_error(ec, "Failed to remove " + label + " '" + path_to_utf8(path) + "'");
}

void prune_empty_parents(const fs::path& removed, const fs::path& stop) {
    fs::path dir = removed.parent_path();
    for (int level = 0; level < 6; ++level) {
        if (dir.empty() || dir == stop) return;
        std::error_code ec;
        const fs::file_status status = fs::status(dir, ec);
        if (ec) return;
        if (fs::is_directory(status)) {
            fs::directory_iterator it(dir, ec);
            if (ec || it != fs::directory_iterator()) return;
        } else if (fs::file_size(dir, ec) != 0 || ec) {
            return;
        }
        // A failure needs no handling: the directory that stayed makes its parent non-empty, which
        // ends the next round.
        fs::remove(dir, ec);
        dir = dir.parent_path();
    }
}

// Deletes the blob unless a snapshot link still leads to it. The blob has to be passed in
// canonical form, since it is compared by text with the canonical blobs directory. False means it
// was kept or could not be removed.
bool remove_blob_if_unreferenced(const fs::path& blob, const fs::path& repo_dir, const fs::path& skip) {
    std::error_code ec;
    const fs::path repo = fs::canonical(repo_dir, ec);
    if (ec) return false;
    const fs::path blobs = fs::weakly_canonical(repo_dir / "blobs", ec);
    if (ec) return false;
    // Refuses a blob outside this repository's own blobs directory, also when blobs is itself a
    // link leading out of the repository.
    if (!utils::is_path_lexically_within(blobs, repo) || !utils::is_path_lexically_within(blob, blobs)) return false;
    const fs::path snapshots = repo_dir / "snapshots";
    if (!fs::exists(snapshots, ec)) {
        if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("exists", snapshots, ec);
        return false;
    }
    fs::recursive_directory_iterator it(snapshots, fs::directory_options::skip_permission_denied, ec);
    if (ec) return false;
    const fs::path wanted = fs::weakly_canonical(blob, ec);
    for (const fs::directory_entry& entry : it) {
        // Lets a caller ask before deleting its own link, which must not count as a reference. An
        // empty path skips nothing.
        if (!skip.empty() && entry.path() == skip) continue;
        std::error_code entry_error;
        if (!fs::is_symlink(entry.symlink_status(entry_error)) || entry_error) continue;
        fs::path target = fs::read_symlink(entry.path(), entry_error);
        if (entry_error) continue;
        if (!target.is_absolute()) target = entry.path().parent_path() / target;
        // Requires the target to exist, so dangling links do not count as references. One live
        // link, such as a newer snapshot sharing an unchanged file, is enough to keep the blob.
        const fs::path resolved = fs::canonical(target, entry_error);
        if (!entry_error && resolved == wanted) return false;
    }
    LOG_INFO(kTag) << "Removing orphaned blob: " << path_to_utf8(blob);
    fs::remove(blob, ec);
    const bool removed = !ec;
    std::error_code parent_error;
    const fs::path parent = blob.parent_path();
    if (fs::exists(parent, parent_error) && fs::is_empty(parent, parent_error)) {
        std::error_code ignored;
        fs::remove(parent, ignored);
    }
    if (parent_error && parent_error != std::errc::no_such_file_or_directory)
        throw fs::filesystem_error("exists", parent, parent_error);
    return removed;
}

// --- superseded files ---------------------------------------------------------------------------

SupersededCleanupResult ModelArtifactStore::remove_superseded_files(
    const std::vector<std::string>& previous_paths, const std::map<std::string, ModelInfo>& models) const {
    std::vector<fs::path> roots = {utf8_to_path(models_dir_text())};
    if (const std::string extra = extra_dir_text(); !extra.empty()) roots.push_back(utf8_to_path(extra));

    std::vector<fs::path> gathered;
    for (const std::string& text : previous_paths) {
        if (text.empty() || !utils::path_exists(utf8_to_path(text))) continue;
        const fs::path path = utf8_to_path(text).lexically_normal();
        if (utils::is_directory(path)) {
            std::error_code ec;
            fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
            // Steps with an error code, so a read error ends this walk instead of throwing and
            // what was gathered so far is still used.
            for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
                std::error_code status_error;
                if (it->is_symlink(status_error) || it->is_regular_file(status_error))
                    gathered.push_back(it->path().lexically_normal());
            }
        } else {
            // A recorded path names one file, but a split GGUF set has several, so the members of
            // the set are gathered with it.
            for (const std::string& member : gguf_shard_paths(path_to_utf8(path)))
                gathered.push_back(utf8_to_path(member));
        }
    }

    struct Candidate {
        fs::path file;
        fs::path repo_dir;
    };
    std::vector<Candidate> candidates;
    std::set<fs::path> seen;
    std::set<std::string> affected;
    for (const fs::path& file : gathered) {
        const fs::path repo_dir = repo_dir_of_snapshot_file(roots, file);
        // Files outside a cached snapshot are not touched, and a file reached through two previous
        // paths is handled once.
        if (repo_dir.empty() || utils::is_directory(file) || !seen.insert(file).second) continue;
        const std::string commit = backends::read_hf_ref_main(repo_dir);
        const fs::path relative = file.lexically_relative(repo_dir / "snapshots");
        // The first component below snapshots is the commit. With refs/main at bbb,
        // snapshots/aaa/m.gguf becomes a candidate and snapshots/bbb/m.gguf does not. Without a
        // recorded commit old and current cannot be told apart, so the file stays.
        if (commit.empty() || relative.empty() || first_component(relative) == commit) continue;
        candidates.push_back({file, repo_dir});
        affected.insert(repo_dir.filename().string());
    }
    SupersededCleanupResult result;
    if (candidates.empty()) return result;

    // Three forms of protection: paths as the models spell them, every hop of their symlink
    // chains, and whole directories for models that resolve to one.
    std::set<fs::path> exact;
    std::set<fs::path> keys;
    std::set<fs::path> directories;
    for (const auto& [name, model] : models) {
        ModelInfo copy = model;
        bool uses_affected = false;
        try {
            const std::string token = model_registry_token(model);
            for (const auto& [role, checkpoint] : model.checkpoints)
                if (affected.count(repo_cache_dir_name(checkpoint_repo(checkpoint), RegistryId{token})))
                    uses_affected = true;
        } catch (const std::exception&) {
            uses_affected = false;
        }
        // Recorded paths of a model using an affected repository may still point into the old
        // snapshot and would protect it needlessly, so they are resolved again. The work is done
        // on a copy because the given models are const.
        if ((uses_affected && model.source.empty()) || model.resolved_paths.empty()) resolve_model_paths(copy);
        for (const auto& [role, text] : copy.resolved_paths) {
            if (text.empty()) continue;
            const fs::path path = utf8_to_path(text).lexically_normal();
            if (utils::is_directory(path)) {
                // Both the spelled and the canonical directory are kept, because the later test is
                // purely lexical and is made with both forms of the candidate.
                directories.insert(path);
                std::error_code ec;
                const fs::path canonical = fs::weakly_canonical(path, ec);
                if (!ec) directories.insert(canonical);
                continue;
            }
            for (const std::string& member : gguf_shard_paths(path_to_utf8(path))) {
                exact.insert(utf8_to_path(member));
                follow_symlink_chain(utf8_to_path(member), keys);
            }
        }
    }

    for (const Candidate& candidate : candidates) {
        const fs::path key = canonical_key(candidate.file);
        if (exact.count(candidate.file) || keys.count(key) || lexically_within_any(directories, candidate.file) ||
            lexically_within_any(directories, key)) {
            ++result.kept_files;
            continue;
        }
        std::error_code ec;
        fs::path target;
        // The blob behind the link has to be found before the link is deleted; afterwards nothing
        // leads to it.
        if (fs::is_symlink(fs::symlink_status(candidate.file, ec))) {
            target = fs::canonical(candidate.file, ec);
            if (ec) target.clear();
        }
        // Follows the link, so this is the size of the blob. It has to be read before the removal,
        // and a dangling link gives 0.
        uint64_t size = fs::file_size(candidate.file, ec);
        if (ec) size = 0;
        fs::remove(candidate.file, ec);
        // One file that cannot be removed is counted and the loop goes on with the others.
        if (ec) {
            ++result.failed_files;
            LOG_WARNING(kTag) << "Could not remove the previous version's " << path_to_utf8(candidate.file) << " ("
                              << ec.message() << "); it stays until the model is updated or deleted again";
            continue;
        }
        if (!target.empty()) {
            // Removing a link frees no space while its blob stays, so the size is cleared. With
            // two old links to one 4 GB blob, the first counts 0 because the second still refers
            // to it, and the second counts 4 GB.
            if (keys.count(canonical_key(target)) || !remove_blob_if_unreferenced(target, candidate.repo_dir, {}))
                size = 0;
        }
        prune_empty_parents(candidate.file, candidate.repo_dir / "snapshots");
        ++result.removed_files;
        result.removed_bytes += size;
    }
    return result;
}

}  // namespace nimbo::models
