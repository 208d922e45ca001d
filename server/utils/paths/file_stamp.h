#pragma once
// What a file's metadata tells of its contents: two equal stamps of one path
// most likely mean the same bytes, a differing one means a replacement, a
// rewrite, a truncation or a removal. One stat, links followed.

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <utility>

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

// A document's stamp as the server last read or wrote it. A store that reads
// a document once and rewrites it whole asks changed() before each save: true
// means someone else wrote, replaced or removed the file since (a hand edit),
// and the store starts from the file again rather than overwrite the edit.
class DocumentStamp {
public:
    explicit DocumentStamp(std::string utf8_path) : path_(std::move(utf8_path)) {}
    // Before a read, so that an edit landing during the read counts as a change;
    // right after a save.
    void note() { seen_ = file_stamp(path_); }
    bool changed() const { return file_stamp(path_) != seen_; }

private:
    std::string path_;
    FileStamp seen_;
};

// file_stamp of many paths in turn. From the second path in a row in one
// folder on, the folder is held open and each file asked relative to it, so
// the system walks only the file's own name: a list of thousands of files in
// one folder costs one short lookup each. A folder held open stays the one
// it was: a stamper serves one pass over a list, not a long life.
class FileStamper {
public:
    FileStamper() = default;
    ~FileStamper();
    FileStamper(const FileStamper&) = delete;
    FileStamper& operator=(const FileStamper&) = delete;

    FileStamp stamp(const std::string& utf8_path);

private:
    std::string folder_;  // of the last path
    int folder_fd_ = -1;  // folder_ held open, or -1
};

}  // namespace nimbo::utils
