#pragma once
// The folders of one running server, held against a second server started on
// them by mistake: that one would take the first's downloads, staging trees
// and running jobs for what an interrupted run left, and write its own older
// view of settings, models and jobs over the first's. The hold is an flock on
// a lock file in each folder, let go when the process ends however it ends;
// the file names its holder for the second server's refusal.

#include <string>
#include <utility>
#include <vector>

#include "server/utils/lifetime/unique_fd.h"

namespace nimbo::utils {

enum class FileLock { Held, Busy, Foreign, Unavailable };

// An flock taken without waiting on the file at `path` (created when
// missing), held while the descriptor is open. Busy when another open of the
// file holds it, in this process or another; Foreign when the file is not
// this user's own file with no second name (anyone may make files where locks
// of the whole machine live); Unavailable when it cannot be opened or locked,
// errno then saying why.
std::pair<FileLock, UniqueFd> try_lock_file(const std::string& path);

class FolderLock {
public:
    // The server holding a folder, as its lock file names it (0 for what it has not written yet).
    struct Holder {
        long long pid = 0;
        int port = 0;
    };

    // Takes the lock of every folder (created when missing; a folder named
    // twice is locked once) and records this process's PID and `port` in
    // each. When another process holds one, none is kept and busy_dir names
    // it. A folder whose lock file cannot be made (a read-only folder) is
    // left unlocked rather than stopping the start.
    static FolderLock take(const std::vector<std::string>& dirs, int port);

    // The folder another process holds; empty when every folder is this one's.
    const std::string& busy_dir() const { return busy_dir_; }
    const Holder& holder() const { return holder_; }

    static constexpr const char* kFileName = ".nimbarid.lock";

private:
    std::vector<UniqueFd> held_;
    std::string busy_dir_;
    Holder holder_;
};

}  // namespace nimbo::utils
