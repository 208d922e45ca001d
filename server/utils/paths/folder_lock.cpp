/*
 * Locks one file in each given folder and leaves this process's PID and port in it.
 * FolderLock::take creates the folder, skips one it has already seen, locks through try_lock_file
 * and then writes the record. The first busy folder ends the pass and gives up the locks gained so
 * far, while a folder that cannot be locked for another reason is passed over.
 */
#include "server/utils/paths/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <utility>

#include "server/utils/paths/path_utils.h"

namespace nimbo::utils {
namespace {

// One byte of the buffer stays zero to end the text for sscanf; a record without both numbers
// yields a holder of zeros.
FolderLock::Holder read_holder(int fd) {
    char text[64] = {0};
    FolderLock::Holder holder;
    if (::pread(fd, text, sizeof(text) - 1, 0) <= 0) return holder;
    if (std::sscanf(text, "%lld %d", &holder.pid, &holder.port) != 2) return {};
    return holder;
}

void write_holder(int fd, int port) {
    const std::string record = std::to_string(::getpid()) + " " + std::to_string(port) + "\n";
    // Emptied first, since a shorter record would otherwise keep the tail of a longer one.
    if (::ftruncate(fd, 0) == 0) {
        [[maybe_unused]] const ssize_t n = ::pwrite(fd, record.data(), record.size(), 0);
    }
}

}  // namespace

std::pair<FileLock, UniqueFd> try_lock_file(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) return {FileLock::Unavailable, UniqueFd()};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return {FileLock::Unavailable, UniqueFd()};
    // Checked on the open descriptor, so the answer concerns the very file that is locked next.
    if (!is_own_sole_file(st)) return {FileLock::Foreign, UniqueFd()};
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return {errno == EWOULDBLOCK ? FileLock::Busy : FileLock::Unavailable, UniqueFd()};
    return {FileLock::Held, std::move(fd)};
}

FolderLock FolderLock::take(const std::vector<std::string>& dirs, int port) {
    FolderLock lock;
    // Two locks of one file in one process would shut each other out.
    std::set<std::pair<dev_t, ino_t>> seen;
    for (const std::string& dir : dirs) {
        try {
            create_directories_checked(utf8_to_path(dir));
        } catch (const std::exception&) {
            continue;
        }
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0 || !seen.insert({st.st_dev, st.st_ino}).second) continue;
        const std::string path = path_to_utf8(utf8_to_path(dir) / kFileName);
        auto [state, fd] = try_lock_file(path);
        if (state == FileLock::Unavailable || state == FileLock::Foreign) continue;
        if (state == FileLock::Busy) {
            // Dropping the descriptors lets go of the folders locked earlier in this pass.
            lock.held_.clear();
            lock.busy_dir_ = dir;
            const UniqueFd record(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
            if (record) lock.holder_ = read_holder(record.get());
            return lock;
        }
        write_holder(fd.get(), port);
        lock.held_.push_back(std::move(fd));
    }
    return lock;
}

}  // namespace nimbo::utils
