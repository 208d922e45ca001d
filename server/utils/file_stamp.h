#pragma once
// What a file's metadata tells of its contents: two equal stamps of one path
// most likely mean the same bytes, a differing one means a replacement, a
// rewrite, a truncation or a removal. One stat, links followed.

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace nimbo::utils {

struct FileStamp {
    bool exists = false;  // false: the stat failed, every other field is 0
    dev_t device = 0;
    ino_t inode = 0;
    int64_t size = 0;
    int64_t modified_ns = 0;
    int64_t changed_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

// Never throws; a path that cannot be converted or stat()ed gives a stamp with exists false.
FileStamp file_stamp(const std::string& utf8_path);
// The stamp of what a successful stat or fstat gave.
FileStamp file_stamp_of(const struct stat& st);

}  // namespace nimbo::utils
