/*
 * Supplies the base policy that applies where a recipe does not override an operation, plus two
 * helpers that read a hub cache directory. The base keeps no state, so one shared const instance
 * can serve every caller. Questions about files go to the artifact store in the context or to the
 * recipe table, and the rest return neutral answers.
 */
#include "server/backends/backend_ops.h"

#include <fstream>
#include <system_error>

#include "server/backends/recipe_catalog.h"
#include "server/models/artifact_store.h"
#include "server/utils/path_utils.h"

namespace fs = std::filesystem;

namespace nimbo::backends {
namespace {

// The error_code overload keeps a failed lookup, such as a denied directory, from throwing; it
// counts as not existing.
bool exists_quietly(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// The early return matters: with npos as the start, substr would throw on blank text.
std::string trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

void BackendOps::refresh_model_info(ModelInfo&, const BackendOpsContext&) const {}

// Without an artifact store in the context the answer is false, so a caller that passes an empty
// context cannot conclude that files are missing.
bool BackendOps::is_model_downloaded(const ModelInfo& model, const BackendOpsContext& context) const {
    return context.artifact_store && context.artifact_store->complete(model);
}

// A recipe that is not in the table falls to Store, the same as one whose flag is off.
DownloadPolicy BackendOps::download_policy(const ModelInfo& model, const models::ModelArtifactStore*) const {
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
    static const BackendOps ops;
    return ops;
}

const BackendOps& get_backend_ops(std::string_view) { return default_backend_ops(); }

// An empty path covers both a ref that cannot be read and a commit whose snapshot directory is
// absent. With "abc" in refs/main, the result is <repo_dir>/snapshots/abc if that exists.
fs::path hf_snapshot_dir(const fs::path& repo_dir) {
    const std::string commit = read_hf_ref_main(repo_dir);
    if (commit.empty()) return {};
    const fs::path candidate = repo_dir / "snapshots" / utils::utf8_to_path(commit);
    return exists_quietly(candidate) ? candidate : fs::path();
}

std::string read_hf_ref_main(const fs::path& repo_dir) {
    std::ifstream in(repo_dir / "refs" / "main");
    if (!in) return {};
    std::string line;
    std::getline(in, line);
    // Only the first line counts, and trimming drops the carriage return that getline leaves from
    // a CRLF file.
    const std::string commit = trim(line);
    // The text becomes a directory name in hf_snapshot_dir, so a value that is not a single path
    // component must not get through.
    return utils::is_safe_path_component(commit) ? commit : std::string();
}

}  // namespace nimbo::backends
