/*
 * Supplies the neutral answers a recipe gets where it overrides nothing, plus the reading and
 * writing of a hub cache's "refs/main". The path search runs from resolve_checkpoint_path through
 * hf_snapshot_dir, which turns the recorded commit into a snapshot directory, to find_variant,
 * which looks there first and in the whole repository afterwards. The class keeps no state; what
 * the methods need arrives in the request, the context or the disk. Not finding something is
 * reported as an empty value, while a download without a fetch service throws.
 */
#include "server/recipes/backend_ops.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "nimbo/model_origin.h"
#include "server/recipes/artifact_services.h"
#include "server/recipes/recipe_catalog.h"
#include "server/utils/paths/path_utils.h"
#include "server/utils/text/text.h"

namespace fs = std::filesystem;

namespace nimbo::backends {
namespace {

// The hit of one walk entry: a file named `variant`, or `variant` inside a directory.
std::optional<fs::path> walk_hit(const fs::directory_entry& entry, const fs::path& variant) {
    // The error_code overloads make an entry that cannot be examined a miss instead of an
    // exception. Both tests follow symbolic links, so a link to a file counts as the file.
    std::error_code ec;
    if (entry.is_regular_file(ec) && entry.path().filename() == variant) return entry.path();
    // Also serves a variant with a folder part: "q4/m.gguf" never equals a bare file name, but
    // matches here at the directory that holds "q4".
    if (entry.is_directory(ec) && utils::path_exists(entry.path() / variant)) return entry.path() / variant;
    return std::nullopt;
}

// Walks `dir` in the file system's order, skipping directories that cannot be read.
std::optional<fs::path> walk_for(const fs::path& dir, const fs::path& variant) {
    // One error code serves construction and every step, so a missing `dir` or a failing step ends
    // the walk with no hit.
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        if (auto hit = walk_hit(*it, variant)) return hit;
    }
    return std::nullopt;
}

std::string find_variant(const CheckpointPathRequest& request, const fs::path& repo_dir, const fs::path& snapshot) {
    const fs::path variant = utils::utf8_to_path(request.variant);
    if (!snapshot.empty()) {
        // The walk visits only what lies below the snapshot, never the snapshot itself as an
        // entry, so "q4/m.gguf" at its top level is found by this direct test alone.
        if (utils::path_exists(snapshot / variant)) return utils::path_to_utf8(snapshot / variant);
        if (auto hit = walk_for(snapshot, variant)) return utils::path_to_utf8(*hit);
    }
    // Only the checkpoint's own repository: a file of the same name in the main
    // repository (left from when the model took this role from there) is not it.
    if (utils::path_exists(repo_dir)) {
        // Reached without a current snapshot or when it lacks the file; other commits' snapshots
        // are searched too, and the first hit in file system order wins.
        if (auto hit = walk_for(repo_dir, variant)) return utils::path_to_utf8(*hit);
    }
    return {};
}

}  // namespace

void BackendOps::refresh_model_info(ModelInfo&, const BackendOpsContext&) const {}

std::optional<double> BackendOps::estimate_memory(const ModelInfo&, double) const { return std::nullopt; }

void BackendOps::validate_load_options(const ModelInfo&, models::RecipeOptions&) const {}

std::string BackendOps::check_load_options(const ModelInfo&, const models::RecipeOptions&) const { return ""; }

std::string BackendOps::resolve_checkpoint_path(const ModelInfo& model, const CheckpointPathRequest& request) const {
    // A role that a layout places is not searched for here. The call is virtual, so a recipe
    // overriding only checkpoint_role_handler changes this answer as well.
    if (checkpoint_role_handler({.model = model.name, .role = request.role})) return {};
    const fs::path repo_dir = utils::utf8_to_path(request.repo_cache_dir);
    const fs::path snapshot = hf_snapshot_dir(repo_dir);
    if (request.variant.empty()) {
        if (!snapshot.empty()) return utils::path_to_utf8(snapshot);
        // Snapshots exist but "refs/main" leads to none of them: report not found rather than pass
        // off the repository's root as the model.
        if (utils::is_directory(repo_dir / "snapshots")) return {};
        // Without a "snapshots" directory the path goes back as given, with no check that it
        // exists.
        return request.repo_cache_dir;
    }
    return find_variant(request, repo_dir, snapshot);
}

std::string BackendOps::resolve_model_file(const std::string&) const { return {}; }

bool BackendOps::accepts_download_source(const std::string&) const { return false; }

const models::ArtifactLayout* BackendOps::checkpoint_role_handler(const CheckpointRoleRef&) const { return nullptr; }

bool BackendOps::handles_checkpoint_role(const std::string&) const { return false; }

std::string BackendOps::validate_checkpoint(const std::string&) const { return {}; }

std::string BackendOps::validate_cached_gguf(const std::string&) const { return {}; }

bool BackendOps::sends_long_strings_in_text() const { return false; }

void BackendOps::download_model(const ModelInfo& model, bool, const DownloadProgressCallback& progress,
                                const BackendOpsContext& context) const {
    if (context.fetch_service == nullptr) throw std::runtime_error("No fetch service for " + model.checkpoint("main"));
    const DownloadProgressCallback copy = progress;
    context.fetch_service->fetch(model, copy, context.cancel);
}

void BackendOps::delete_model(const ModelInfo&) const {}

std::optional<std::vector<BackendDevice>> BackendOps::list_devices(const std::string&) const { return std::nullopt; }

std::optional<SetupCheckFailure> BackendOps::host_setup_problem(const std::string&) const { return std::nullopt; }

bool BackendOps::is_model_downloaded(const ModelInfo& model, const BackendOpsContext& context) const {
    if (context.artifact_store) return context.artifact_store->complete(model);
    // The empty map needs its own test, since the loop below would pass it and report a model
    // without paths as downloaded.
    if (!models::is_local_source(model.source) || model.resolved_paths.empty()) return false;
    for (const auto& [role, path] : model.resolved_paths) {
        std::error_code error;
        if (path.empty() || !std::filesystem::exists(utils::utf8_to_path(path), error)) return false;
    }
    return true;
}

DownloadPolicy BackendOps::download_policy(const ModelInfo& model, const models::ModelArtifactStore*) const {
    // A recipe missing from the catalog falls to Store; None is never the base's answer.
    const RecipeDef* def = find_recipe_def(model.recipe);
    return def && def->backend_downloads_models ? DownloadPolicy::Backend : DownloadPolicy::Store;
}

bool BackendOps::owns_model_store() const { return false; }

std::vector<ModelInfo> BackendOps::list_backend_models(const BackendOpsContext&) const { return {}; }

void BackendOps::adjust_model_info(ModelInfo&) const {}

std::string BackendOps::validate_registration(const ModelInfo&) const { return {}; }

std::string BackendOps::resolve_backend_version(const std::string&, const std::string& version) const {
    return version;
}

std::pair<bool, std::string> BackendOps::install_state(const std::string&, bool found) const { return {found, ""}; }

std::optional<AvailabilityOverride> BackendOps::availability_override(const std::string&, const std::string&,
                                                                      const std::string&) const {
    return std::nullopt;
}

const BackendOps& default_backend_ops() {
    // Built on the first call, which C++ makes safe between threads, and kept until exit, so
    // callers may hold the reference.
    static const BackendOps ops;
    return ops;
}

fs::path hf_snapshot_dir(const fs::path& repo_dir) {
    const std::string commit = read_hf_ref_main(repo_dir);
    if (commit.empty()) return {};
    const fs::path candidate = repo_dir / "snapshots" / utils::utf8_to_path(commit);
    // The ref may name a commit whose snapshot is not on disk, hence the check.
    return utils::path_exists(candidate) ? candidate : fs::path();
}

std::string read_hf_ref_main(const fs::path& repo_dir) {
    std::ifstream in(repo_dir / "refs" / "main");
    if (!in) return {};
    std::string line;
    std::getline(in, line);
    const std::string commit = utils::trim(line);
    // The commit becomes a path component in hf_snapshot_dir; a text such as "../x" would lead out
    // of "snapshots".
    return utils::is_safe_path_component(commit) ? commit : std::string();
}

void write_hf_ref_main(const fs::path& repo_dir, const std::string& commit) {
    // Same test as on reading, made before "refs" is created, so a refused commit leaves the disk
    // untouched.
    if (!utils::is_safe_path_component(commit)) return;
    utils::create_directories_checked(repo_dir / "refs");
    std::ofstream out(repo_dir / "refs" / "main", std::ios::binary | std::ios::trunc);
    if (out) out << commit;
}

}  // namespace nimbo::backends
