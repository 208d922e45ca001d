/*
 * Keeps a walk from repeating directories by recording device and inode pairs, first for the root
 * and its ancestors, then for each directory it lets in.
 */
#include "server/models/folder_walk.h"

#include <sys/stat.h>

#include <system_error>

namespace fs = std::filesystem;

namespace nimbo::models {
namespace {

bool identity_of(const fs::path& path, std::pair<dev_t, ino_t>& id) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    id = {st.st_dev, st.st_ino};
    return true;
}

}  // namespace

FolderWalk::FolderWalk(const fs::path& root) {
    std::error_code ec;
    const fs::path given = fs::absolute(root, ec).lexically_normal();
    const fs::path resolved = fs::canonical(root, ec);
    for (const fs::path& start : {given, ec ? fs::path() : resolved}) {
        for (fs::path at = start; !at.empty(); at = at.parent_path()) {
            if (std::pair<dev_t, ino_t> id; identity_of(at, id)) entered_.insert(id);
            if (at == at.parent_path()) break;
        }
    }
}

// The depth is tested first, so a directory refused as too deep is not recorded and may still be
// entered by a shorter way.
bool FolderWalk::enter(const fs::path& directory, int depth) {
    std::pair<dev_t, ino_t> id;
    return depth <= kDeepestModelFolder && identity_of(directory, id) && entered_.insert(id).second;
}

}  // namespace nimbo::models
