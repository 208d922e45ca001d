#include "server/utils/file_stamp.h"

#include <sys/stat.h>

#include <exception>

#include "server/utils/path_utils.h"

namespace nimbo::utils {

FileStamp file_stamp_of(const struct stat& st) {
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

}  // namespace nimbo::utils
