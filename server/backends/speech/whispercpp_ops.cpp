/*
 * Finds the weight file of a whisper checkpoint by walking a directory and filtering on file
 * names, and tells which checkpoint role has a layout of its own. Both resolvers share one walk,
 * but one takes the smallest path of the full list and the other stops at the first hit, so they
 * can pick different files from the same directory.
 */
#include "server/backends/speech/whispercpp_ops.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "server/model_registry/registry_files.h"
#include "server/utils/paths/path_utils.h"

namespace nimbo::backends::whispercpp {

namespace {

namespace fs = std::filesystem;

constexpr const char* kNpuCacheRole = "npu_cache";

// Every model file below the directory, in walk order: depth first, directory
// links not followed, unreadable directories skipped. A status that cannot be
// read for another reason than absence throws the file system's error.
std::vector<std::string> model_files_below(const fs::path& dir, bool first_only) {
    std::vector<std::string> found;
    const auto options = fs::directory_options::skip_permission_denied;
    for (fs::recursive_directory_iterator it(dir, options), end; it != end; ++it) {
        std::error_code ec;
        const fs::file_status status = it->status(ec);
        // A dangling link, or a file removed during the walk, reads as absent and is passed over
        // by the next line.
        if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("status", it->path(), ec);
        if (ec || !fs::is_regular_file(status)) continue;
        if (!is_whisper_model_file_name(utils::path_to_utf8(it->path().filename()))) continue;
        found.push_back(utils::path_to_utf8(it->path()));
        if (first_only) break;
    }
    return found;
}

}  // namespace

bool is_whisper_model_file_name(const std::string& file_name) {
    const size_t bin = file_name.find(".bin");
    if (bin == std::string::npos) return false;
    // The search starts at ".bin", so "a.bin.tmp" is refused while "a.tmp.bin" passes.
    for (const char* suffix : {".partial", ".download", ".tmp", ".incomplete"}) {
        if (file_name.find(suffix, bin) != std::string::npos) return false;
    }
    // Unlike the suffixes, this is looked for in the whole name, before ".bin" as well.
    return file_name.find("-encoder") == std::string::npos;
}

std::string WhisperCppOps::resolve_checkpoint_path(const ModelInfo& model, const CheckpointPathRequest& request) const {
    if (!request.variant.empty()) return BackendOps::resolve_checkpoint_path(model, request);
    const fs::path dir = utils::utf8_to_path(request.repo_cache_dir);
    std::error_code ec;
    if (!fs::exists(dir, ec)) return request.repo_cache_dir;
    // The whole list is needed: directory order is unspecified, and the smallest path gives the
    // same answer on each file system.
    std::vector<std::string> files = model_files_below(dir, false);
    if (files.empty()) return request.repo_cache_dir;
    return *std::min_element(files.begin(), files.end());
}

std::string WhisperCppOps::resolve_model_file(const std::string& local_path) const {
    const fs::path path = utils::utf8_to_path(local_path);
    std::error_code ec;
    // A path whose existence cannot be read counts as absent too.
    if (!fs::exists(path, ec)) return {};
    std::vector<std::string> files = model_files_below(path, true);
    return files.empty() ? std::string() : files.front();
}

const models::ArtifactLayout* WhisperCppOps::checkpoint_role_handler(const CheckpointRoleRef& ref) const {
    return ref.role == kNpuCacheRole ? models::sibling_layout() : nullptr;
}

bool WhisperCppOps::handles_checkpoint_role(const std::string& role) const { return role == kNpuCacheRole; }

const BackendOps& whispercpp_backend_ops() {
    static const WhisperCppOps ops;
    return ops;
}

}  // namespace nimbo::backends::whispercpp
