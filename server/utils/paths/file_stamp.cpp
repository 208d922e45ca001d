/*
 * Turns the result of a stat into a stamp that can be compared, with a failed stat and an
 * unconvertible path both giving the default stamp. FileStamper keeps one folder between calls:
 * its first path gets a full stat, the second opens the folder, and later ones are looked up from
 * that descriptor. A path in another folder closes the descriptor and starts again.
 */
#include "server/utils/paths/file_stamp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <string_view>

#include "server/utils/paths/path_utils.h"

namespace nimbo::utils {

FileStamp file_stamp_of(const struct stat& st) {
    // Seconds and nanoseconds join in one number: 2 s and 5 ns give 2000000005.
    return {.exists = true,
            .device = st.st_dev,
            .inode = st.st_ino,
            .size = st.st_size,
            .modified_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
            .changed_ns = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
}

FileStamp file_stamp(const std::string& utf8_path) {
    if (utf8_path.empty()) return {};
    try {
        struct stat st {};
        return ::stat(utf8_to_path(utf8_path).c_str(), &st) == 0 ? file_stamp_of(st) : FileStamp{};
    } catch (const std::exception&) {
        return {};  // a path that is no path names no file
    }
}

FileStamper::~FileStamper() {
    if (folder_fd_ >= 0) ::close(folder_fd_);
}

FileStamp FileStamper::stamp(const std::string& utf8_path) {
    if (utf8_path.empty()) return {};
    try {
        const std::filesystem::path path = utf8_to_path(utf8_path);
        const std::string& native = path.native();
        const size_t slash = native.rfind('/');
        // A bare name, a file directly under the root and a trailing slash take the full stat and
        // leave the remembered folder as it is.
        if (slash == std::string::npos || slash == 0 || slash + 1 == native.size()) return file_stamp(utf8_path);
        const std::string_view folder(native.data(), slash);
        if (folder != folder_) {
            // The first file of a folder: one stat, as file_stamp; the folder is opened only for a second.
            folder_.assign(folder);
            if (folder_fd_ >= 0) ::close(folder_fd_);
            folder_fd_ = -1;
            struct stat st {};
            return ::stat(native.c_str(), &st) == 0 ? file_stamp_of(st) : FileStamp{};
        }
        if (folder_fd_ < 0) folder_fd_ = ::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        struct stat st {};
        if (folder_fd_ < 0) return ::stat(native.c_str(), &st) == 0 ? file_stamp_of(st) : FileStamp{};
        // For "/a/b.txt" slash is 2, so "b.txt" is looked up; flags of 0 follow links, as stat
        // does.
        return ::fstatat(folder_fd_, native.c_str() + slash + 1, &st, 0) == 0 ? file_stamp_of(st) : FileStamp{};
    } catch (const std::exception&) {
        return {};  // a path that is no path names no file
    }
}

}  // namespace nimbo::utils
