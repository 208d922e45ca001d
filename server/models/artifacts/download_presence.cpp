#include "server/models/artifacts/download_presence.h"

#include <system_error>

#include "server/utils/paths/path_utils.h"

namespace fs = std::filesystem;

namespace nimbo::models {
namespace {

constexpr const char* kManifestName = ".download_manifest.json";

// Whether the directory is a snapshot directory or lies below one, told from
// the path alone: most model files lie outside any, and need no look at the disk.
bool inside_snapshot(const fs::path& directory) {
    for (fs::path dir = directory; !dir.empty();) {
        const fs::path parent = dir.parent_path();
        if (parent.filename() == "snapshots") return true;
        if (parent == dir) return false;
        dir = parent;
    }
    return false;
}

}  // namespace

fs::path find_download_manifest(const fs::path& directory) {
    if (!inside_snapshot(directory)) return {};
    fs::path found;
    for (fs::path dir = directory; !dir.empty();) {
        if (found.empty() && utils::path_exists(dir / kManifestName)) found = dir / kManifestName;
        const fs::path parent = dir.parent_path();
        if (parent.filename() == "snapshots") return found;
        if (parent == dir) break;
        dir = parent;
    }
    return {};
}

std::string partial_download_reason(const std::string& path) {
    if (path.empty()) return {};
    const fs::path file = utils::utf8_to_path(path);
    const bool is_dir = utils::is_directory(file);
    const fs::path manifest = find_download_manifest(is_dir ? file : file.parent_path());
    if (!manifest.empty()) return "download in progress: " + utils::path_to_utf8(manifest);
    if (is_dir) return {};
    const std::string partial = path + ".partial";
    if (utils::path_exists(utils::utf8_to_path(partial))) return "download in progress: " + partial;
    return {};
}

}  // namespace nimbo::models
