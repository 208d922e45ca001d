#pragma once
// The rule every walk of a user's model folder keeps, whether it follows links
// to directories or not (a bind mount loops as a link does): it enters no
// directory twice, by device and inode, never the folder itself or one of its
// ancestors again (a link to "/" or to the folder's parent would walk the whole
// file system), and goes no deeper than any model layout reaches.

#include <filesystem>
#include <set>
#include <utility>

#include <sys/types.h>

namespace nimbo::models {

// Levels of directories below a model folder that a walk enters: a hub cache
// inside the folder (hub/models--o--n/snapshots/<rev>/<dir>/file) takes six.
inline constexpr int kDeepestModelFolder = 16;

class FolderWalk {
public:
    // The root's identity and its ancestors' (as given and as resolved) count as entered.
    explicit FolderWalk(const std::filesystem::path& root);
    // True, once per directory, for a directory `depth` levels below the root
    // (1 for an entry of the root) that the walk may enter; links followed.
    bool enter(const std::filesystem::path& directory, int depth);

private:
    std::set<std::pair<dev_t, ino_t>> entered_;
};

}  // namespace nimbo::models
