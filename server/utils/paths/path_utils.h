#pragma once
// Where things live and how names become paths. Strings are UTF-8; they become
// file-system paths only through utf8_to_path and come back through path_to_utf8.

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "server/utils/lifetime/unique_fd.h"
#include "server/utils/paths/path_platform.h"

struct stat;

namespace nimbo::utils {

PathPlatform& path_platform();

std::filesystem::path utf8_to_path(const std::string& utf8);
std::string path_to_utf8(const std::filesystem::path& path);
std::string get_env(const std::string& name);
std::string get_executable_dir();
std::string get_temp_dir();
std::string get_default_hf_hub_dir();

void set_cache_dir_override(const std::string& dir);
void set_config_dir_override(const std::string& dir);
// Safe to call while other threads resolve the model-hub directory.
void set_models_dir_override(const std::string& dir);

// Override, else NIMBARI_CACHE_DIR, else the platform default.
std::string get_cache_dir();
// Override, else the platform default.
std::string get_config_dir();
// models_dir override (unless empty or "auto"), else HF_HUB_CACHE, else
// HF_HOME + "/hub", else the platform default.
std::string get_hf_cache_dir();
// <cache>/bin, created when missing.
std::string get_backend_bin_dir();
// Beside the executable, else in the platform's resource search directories;
// the executable-relative candidate when none exists.
std::string get_resource_path(const std::string& relative);
// Full path of a program on PATH, or empty.
std::string find_executable_in_path(const std::string& name);

// Letters, digits and " ()-./:\\_~"; not empty.
bool is_safe_command_name(const std::string& name);
// 1 to 255 bytes, not "." or "..", no '/', ':', '\\', control byte or DEL.
bool is_safe_path_component(const std::string& name);
// Which part of that rule a name breaks, the first in the order above; None when it keeps it.
enum class PathComponentFault { None, Empty, TooLong, DotName, ForbiddenByte };
PathComponentFault path_component_fault(const std::string& name);
// Every element separated by '/' or '\\' is a safe component.
bool is_safe_relative_path(const std::string& path);
bool is_absolute_path(const std::string& path);
// What fstat told of a file found at a name in a folder anyone may write to:
// a regular file of this user's with no second name, so nobody else put it,
// or a link to another file, there.
bool is_own_sole_file(const struct stat& st);
// exists() through links that is false, never an error, where the path cannot be looked at.
bool path_exists(const std::filesystem::path& path);
// exists() that treats only a missing path as "no"; other failures throw
// std::filesystem::filesystem_error naming `what`.
bool exists_or_throw(const std::filesystem::path& path, const char* what);
// The error says the path, or a directory on the way to it, is not there.
bool is_not_found(const std::error_code& error);
bool is_directory(const std::filesystem::path& path);
// Containment after resolving links.
bool is_path_within(const std::filesystem::path& path, const std::filesystem::path& base);
// Containment after lexical normalisation only ("a/b/../.." leaves "a").
bool is_path_lexically_within(const std::filesystem::path& path, const std::filesystem::path& base);
// Creates the directory with its parents; throws std::runtime_error with a
// readable message on failure or when a non-directory is in the way.
void create_directories_checked(const std::filesystem::path& path);
// Where a directory that is not there leads through a symbolic link to
// nothing (a moved folder's link to a disk not mounted): the text
// "<link> is a symbolic link to <target>, which does not exist", for the
// directory or the nearest of its parents that is there; empty otherwise.
std::string dangling_link_on_the_way(const std::filesystem::path& dir);
// Run by root on another user's folders, a file saved there would be root's,
// and an owner-only one unreadable to that user: gives the file open at `fd`,
// which is to take `target`'s place, the owner of the regular file at
// `target`, else of its folder. Only root can give a file away; for anyone
// else, and on any failure, nothing changes.
void keep_owner_at(int fd, const std::filesystem::path& target);
// Creates, writes and removes a probe file; the failing step's error or success.
std::error_code probe_directory_writable(const std::filesystem::path& dir);

// The whole file at `path` into `text`; else false, with the reason in
// `error` (empty when there is no such file): a directory is "Is a
// directory", a pipe or a device "it is no regular file" (opened without
// waiting for a writer), never a throw. A file of more than `most` bytes is
// not read, as its size alone would be held.
bool read_whole_file(const std::filesystem::path& path, std::string& text, std::string& error,
                     std::size_t most = std::numeric_limits<std::size_t>::max());

// Opens a regular file for reading, its stat in `st`; else an invalid
// descriptor with errno set (EINVAL for a pipe, a device or a folder). The
// open never waits: a named pipe no one writes would hold the caller for good.
UniqueFd open_regular_file(const std::filesystem::path& path, struct stat& st);

// Where a file at `path` is replaced: the file a symbolic link there leads
// to (through a chain of links, and where the last one points when no file
// is there yet), so that the link the user made stays; else `path` itself.
std::filesystem::path replace_target(const std::filesystem::path& path);

// Moves source onto target (through a link there, replace_target) durably. On
// failure error is set, the source is removed and false is returned; the
// target keeps its old content.
bool replace_file(const std::filesystem::path& source, const std::filesystem::path& target, std::error_code& error);

// Writes a copy of source beside target, flushed to disk, and renames it over
// target, so that a failure half-way (a full disk) leaves target as it was, or
// absent when it was; returns the system's error.
std::error_code copy_over(const std::filesystem::path& source, const std::filesystem::path& target);

// Writes `bytes` over the existing file `target` in place, for a file no
// rename can replace (one mounted over it, as a container engine mounts a
// single file): the room for them is reserved before a byte changes, so that
// a full disk leaves the old content whole. Returns the system's error.
std::error_code overwrite_in_place(const std::filesystem::path& target, const std::string& bytes);

// Holds an exclusive advisory lock on an existing directory until destroyed:
// other processes and other holders in this process wait for it. Locking the
// directory itself, not a lock file in it, leaves nothing behind. Throws
// std::runtime_error when the directory cannot be opened or locked.
class DirectoryLock {
public:
    explicit DirectoryLock(const std::filesystem::path& path);
    ~DirectoryLock();
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace nimbo::utils
