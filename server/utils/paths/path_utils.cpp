/*
 * Finds the program's directories, judges names and paths, and reads, copies, locks and replaces
 * files. Directory lookups try the process-wide overrides first, then the environment, then the
 * platform object's defaults. Replacing a file follows its links, flushes the new contents,
 * renames them into place and flushes the folder, with a copy beside the target when the rename
 * fails. Some functions report failure by exception and others by error code, false or an empty
 * value, so check which kind you are calling.
 */
#include "server/utils/paths/path_utils.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "server/utils/lifetime/unique_fd.h"

namespace fs = std::filesystem;

namespace nimbo::utils {
namespace {

// An empty field means no override. The mutex covers all three, as other threads may read a string
// while a setter assigns it.
struct Overrides {
    std::mutex mutex;
    std::string cache_dir;
    std::string config_dir;
    std::string models_dir;
};

// Kept alive until exit so late readers on other threads never see a dead object.
Overrides& overrides() {
    static Overrides* o = new Overrides();
    return *o;
}

// The member pointer selects the field, and the returned copy is made before the lock is released.
std::string read_override(std::string Overrides::*field) {
    auto& o = overrides();
    std::lock_guard lock(o.mutex);
    return o.*field;
}

void write_override(std::string Overrides::*field, const std::string& value) {
    auto& o = overrides();
    std::lock_guard lock(o.mutex);
    o.*field = value;
}

// Quotes, "$", ";" and control characters are refused, and so is every byte from 128 up, which
// shuts out non-ASCII letters.
bool is_rule_a_char(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
    case ' ':
    case '(':
    case ')':
    case '-':
    case '.':
    case '/':
    case ':':
    case '\\':
    case '_':
    case '~':
        return true;
    default:
        return false;
    }
}

// A rename lives in the folder's own data, so without this flush a power loss could undo it.
// Failure is ignored, and an empty parent, as "file.txt" has, means the working directory.
void fsync_directory(const fs::path& dir) {
    const UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) ::fsync(fd.get());
}

std::error_code fsync_file(const fs::path& file) {
    // Linux flushes a file's data through a read-only descriptor too, whichever descriptor wrote
    // it.
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return {errno, std::system_category()};
    if (::fsync(fd.get()) != 0) return {errno, std::system_category()};
    return {};
}

// The bytes of source into the new file temp, with source's permissions and
// flushed to disk; the system's own error when a read or write fails (a full
// disk is ENOSPC, not the library copy's EIO).
std::error_code copy_bytes(const fs::path& source, const fs::path& temp) {
    const auto system_error = [] { return std::error_code(errno, std::system_category()); };
    const UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!in || ::fstat(in.get(), &st) != 0) return system_error();
    // O_EXCL refuses a name that already exists, and mode 0600 keeps the file private until the
    // source's permissions are applied.
    UniqueFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    // The mask drops the file type: 0100644 becomes 0644. Unlike the mode given to open, fchmod is
    // not cut down by the umask.
    if (!out || ::fchmod(out.get(), st.st_mode & 07777) != 0) return system_error();
    std::array<char, 65536> buffer{};
    while (true) {
        const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return system_error();
        if (got == 0) break;
        // A write may take only part: of 65536 bytes read, 40000 may go out first and the other
        // 25536 on the next turn.
        for (ssize_t done = 0; done < got;) {
            const ssize_t n = ::write(out.get(), buffer.data() + done, static_cast<size_t>(got - done));
            if (n < 0 && errno == EINTR) continue;
            // A write of zero bytes sets no errno, so it is reported as EIO instead of looping
            // forever.
            if (n <= 0) return n < 0 ? system_error() : std::error_code(EIO, std::system_category());
            done += n;
        }
    }
    // Some file systems report a failed write only at fsync or close, so both results count before
    // the copy is declared good.
    if (::fsync(out.get()) != 0 || out.close() != 0) return system_error();
    return {};
}

}  // namespace

// The temporary file sits beside the target so that the rename stays within one file system and
// swaps the contents in one step. On failure it is removed and the target keeps its old contents.
// The PID and clock count keep the names of separate copies apart.
std::error_code copy_over(const fs::path& source, const fs::path& target) {
    fs::path temp = target;
    temp += ".copy." + std::to_string(::getpid()) + "." +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    std::error_code ec = copy_bytes(source, temp);
    if (!ec) fs::rename(temp, target, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return ec;
    }
    fsync_directory(target.parent_path());
    return {};
}

// The second code arises when a parent is a file: "/a/f/x" with "/a/f" a regular file.
bool is_not_found(const std::error_code& ec) {
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

// A missing file is a plain false; only a failure to find out, such as a parent folder that may
// not be searched, throws.
bool exists_or_throw(const fs::path& p, const char* what) {
    std::error_code ec;
    bool found = fs::exists(p, ec);
    if (ec) throw fs::filesystem_error(what, p, ec);
    return found;
}

// Made on first use and never destroyed, so threads still running at exit can go on calling it.
PathPlatform& path_platform() {
    static PathPlatform* platform = make_path_platform().release();
    return *platform;
}

fs::path utf8_to_path(const std::string& utf8) { return path_platform().to_path(utf8); }
std::string path_to_utf8(const fs::path& path) { return path_platform().to_utf8(path); }
std::string get_env(const std::string& name) { return path_platform().get_env(name); }
std::string get_executable_dir() { return path_platform().executable_dir(); }
std::string get_temp_dir() { return path_platform().temp_dir(); }
std::string get_default_hf_hub_dir() { return path_platform().default_hf_hub_dir(); }

// In each of these setters an empty string removes the override and brings back the normal lookup.
void set_cache_dir_override(const std::string& dir) { write_override(&Overrides::cache_dir, dir); }
void set_config_dir_override(const std::string& dir) { write_override(&Overrides::config_dir, dir); }
void set_models_dir_override(const std::string& dir) { write_override(&Overrides::models_dir, dir); }

std::string get_cache_dir() {
    std::string dir = read_override(&Overrides::cache_dir);
    if (!dir.empty()) return dir;
    dir = get_env("NIMBARI_CACHE_DIR");
    if (!dir.empty()) return dir;
    return path_platform().default_cache_dir("");
}

// The override goes in as the preferred value, which the Linux platform returns unchanged when it
// is not empty.
std::string get_config_dir() { return path_platform().default_config_dir(read_override(&Overrides::config_dir)); }

std::string get_hf_cache_dir() {
    std::string models = read_override(&Overrides::models_dir);
    // "auto" counts as no override. A relative value is taken from the executable's folder:
    // "models" with the program in /opt/n gives /opt/n/models.
    if (!models.empty() && models != "auto") {
        fs::path p = utf8_to_path(models);
        if (!p.is_absolute()) p = utf8_to_path(get_executable_dir()) / p;
        return path_to_utf8(p);
    }
    std::string value = get_env("HF_HUB_CACHE");
    if (!value.empty()) return value;
    value = get_env("HF_HOME");
    // HF_HUB_CACHE names the hub folder itself, whereas HF_HOME names its parent: /data/hf gives
    // /data/hf/hub.
    if (!value.empty()) return value + "/hub";
    return get_default_hf_hub_dir();
}

std::string get_backend_bin_dir() {
    fs::path bin = utf8_to_path(get_cache_dir()) / "bin";
    if (exists_or_throw(bin, "exists")) return path_to_utf8(bin);
    std::error_code ec;
    fs::create_directories(bin, ec);
    if (ec) throw fs::filesystem_error("create_directories", bin, ec);
    return path_to_utf8(bin);
}

std::string get_resource_path(const std::string& relative) {
    fs::path rel = utf8_to_path(relative);
    fs::path first = utf8_to_path(get_executable_dir()) / rel;
    if (exists_or_throw(first, "exists")) return path_to_utf8(first);
    for (const auto& dir : path_platform().resource_search_dirs()) {
        fs::path candidate = utf8_to_path(dir) / rel;
        if (exists_or_throw(candidate, "exists")) return path_to_utf8(candidate);
    }
    // Nothing was found, so the place beside the executable is returned as the expected one; a
    // result does not prove that the file exists.
    return path_to_utf8(first);
}

std::string find_executable_in_path(const std::string& name) {
    if (!is_safe_command_name(name)) return {};
    auto usable = [](const fs::path& p) {
        std::error_code ec;
        // A directory can pass the X_OK test as well, hence the check for a regular file.
        return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
    };
    std::string found;
    // As in a shell, a name containing a slash is tried as it stands and PATH is not searched.
    if (name.find('/') != std::string::npos) {
        if (usable(name)) found = name;
    } else {
        std::string path_var = get_env("PATH");
        size_t start = 0;
        // For "/a:/b" start goes 0, 3, 6 and the loop ends past size 5. An empty PATH gives one
        // pass with an empty entry, which is skipped.
        while (found.empty() && start <= path_var.size()) {
            size_t end = path_var.find(':', start);
            if (end == std::string::npos) end = path_var.size();
            std::string dir = path_var.substr(start, end - start);
            start = end + 1;
            if (dir.empty()) continue;  // an empty entry would mean the working directory
            fs::path candidate = fs::path(dir) / name;
            if (usable(candidate)) found = candidate.native();
        }
    }
    // The name passed this test already, but the PATH folder in front of it has not. A match in a
    // refused folder gives an empty result, without trying later entries.
    for (unsigned char c : found)
        if (!is_rule_a_char(c)) return {};
    return found;
}

bool is_safe_command_name(const std::string& name) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (!is_rule_a_char(c)) return false;
    return true;
}

// The first fault in this order is the one reported: a 300-byte name with a slash in it is
// TooLong. The limit counts bytes, not characters, and bytes from 128 up pass, so UTF-8 names are
// accepted.
PathComponentFault path_component_fault(const std::string& name) {
    if (name.empty()) return PathComponentFault::Empty;
    if (name.size() > 255) return PathComponentFault::TooLong;
    if (name == "." || name == "..") return PathComponentFault::DotName;
    for (unsigned char c : name)
        if (c == '/' || c == ':' || c == '\\' || c < 32 || c == 127) return PathComponentFault::ForbiddenByte;
    return PathComponentFault::None;
}

bool is_safe_path_component(const std::string& name) { return path_component_fault(name) == PathComponentFault::None; }

// A link count above 1 means the file can also be reached under another name. Ownership is judged
// by the effective user, the one new files are created as.
bool is_own_sole_file(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
}

bool is_safe_relative_path(const std::string& path) {
    if (path.empty()) return false;
    size_t start = 0;
    while (true) {
        // Both separators split the text and each piece must pass alone: "/a", "a//b" and "a/"
        // fail on an empty piece, "a/../b" on its dot name.
        size_t end = path.find_first_of("/\\", start);
        std::string piece = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!is_safe_path_component(piece)) return false;
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

bool is_absolute_path(const std::string& path) {
    try {
        return utf8_to_path(path).is_absolute();
    } catch (...) {
        // Text that is not valid UTF-8 makes the conversion throw, and counts as not absolute.
        return false;
    }
}

bool path_exists(const fs::path& path) {
    std::error_code ec;
    auto st = fs::status(path, ec);
    // Any error reads as absent; use exists_or_throw where a failed lookup must not pass for a
    // missing file.
    return !ec && fs::exists(st);
}

bool is_directory(const fs::path& path) {
    std::error_code ec;
    auto st = fs::status(path, ec);
    return !ec && fs::is_directory(st);
}

bool is_path_within(const fs::path& path, const fs::path& base) {
    if (path.empty() || base.empty()) return false;
    std::error_code ec;
    // Links in the existing part are resolved, so a link inside base that leads outside does not
    // count as within. The rest of the path need not exist.
    fs::path p = fs::weakly_canonical(path, ec);
    if (ec) return false;
    fs::path b = fs::weakly_canonical(base, ec);
    if (ec) return false;
    fs::path rel = p.lexically_relative(b);
    // With base /m, "/m/x" gives "x" and passes, "/n" gives "../n" and fails, and /m itself gives
    // "." and passes.
    return !rel.empty() && *rel.begin() != "..";
}

bool is_path_lexically_within(const fs::path& path, const fs::path& base) {
    if (path.empty() || base.empty()) return false;
    // Normalised first, so "base/a/../../x" cannot pass as inside base.
    fs::path rel = path.lexically_normal().lexically_relative(base.lexically_normal());
    // The result is empty when one path is absolute and the other relative. The disk is never
    // asked, so links are not seen through.
    return !rel.empty() && !rel.is_absolute() && *rel.begin() != "..";
}

void create_directories_checked(const fs::path& path) {
    if (path.empty()) return;
    std::error_code ec;
    auto st = fs::status(path, ec);
    // A link to a directory is accepted. An error from status is not reported here: the creation
    // below runs into it and gives the message.
    if (fs::is_directory(st)) return;
    if (fs::exists(st))
        throw std::runtime_error("Cannot create directory; a non-directory already exists at '" + path_to_utf8(path) +
                                 "'");
    fs::create_directories(path, ec);
    if (!ec) return;
    // Another process may have created it meanwhile.
    std::error_code again;
    fs::create_directories(path, again);
    if (!again || utils::is_directory(path)) return;
    std::string message = again.message();
    if (message.empty()) message = "unknown error";
    throw std::runtime_error("Failed to create directory '" + path_to_utf8(path) + "': " + message);
}

std::string dangling_link_on_the_way(const fs::path& dir) {
    // Climbs until something exists, and that first entry decides. For "/d/link/a" with a dangling
    // "/d/link", the full path gives ENOENT, then the link itself is found and named.
    for (fs::path at = dir; !at.empty(); at = at.parent_path()) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) {
            if (errno != ENOENT || at == at.parent_path()) return "";
            continue;
        }
        // The order matters: the link test reads st before stat overwrites it, and errno means
        // something only once stat has failed.
        if (!S_ISLNK(st.st_mode) || ::stat(at.c_str(), &st) == 0 || errno != ENOENT) return "";
        std::error_code ec;
        const fs::path target = fs::read_symlink(at, ec);
        return path_to_utf8(at) + " is a symbolic link to " + path_to_utf8(target) + ", which does not exist";
    }
    return "";
}

void keep_owner_at(int fd, const fs::path& target) {
    // Only a privileged process may give files away, so for other users there is nothing to do.
    if (::geteuid() != 0) return;
    struct stat st {};
    // A target that is not there yet, or is no regular file, passes on its folder's owner instead.
    // This keeps files written by root from ending up as root's in a user's folder.
    if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        const fs::path dir = target.parent_path();
        if (::stat(dir.empty() ? "." : dir.c_str(), &st) != 0) return;
    }
    [[maybe_unused]] const int ignored = ::fchown(fd, st.st_uid, st.st_gid);
}

std::error_code probe_directory_writable(const fs::path& dir) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                  .count();
    fs::path probe = dir / (".nimbari-write-probe-" + std::to_string(::getpid()) + "-" + std::to_string(ns));
    UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) return {errno, std::system_category()};
    std::error_code result;
    const char zero = 0;
    // Creating a file can succeed on a full disk, so one byte is written as well.
    ssize_t written = ::write(fd.get(), &zero, 1);
    // The error is stored before closing and unlinking can change errno.
    if (written != 1) result = {written < 0 ? errno : EIO, std::system_category()};
    fd.reset();
    ::unlink(probe.c_str());
    return result;
}

DirectoryLock::DirectoryLock(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) throw std::runtime_error("Cannot open directory " + path_to_utf8(path) + ": " + std::strerror(errno));
    // Waits without limit for another holder; a signal only restarts the wait. Until the lock is
    // gained the local descriptor owns the folder, so a throw closes it.
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) throw std::runtime_error("Cannot lock " + path_to_utf8(path) + ": " + std::strerror(errno));
    }
    fd_ = fd.release();
}

DirectoryLock::~DirectoryLock() {
    if (fd_ >= 0) ::close(fd_);  // closing lets the lock go
}

UniqueFd open_regular_file(const fs::path& path, struct stat& st) {
    // Without O_NONBLOCK, opening a named pipe would wait for a writer; O_NOCTTY keeps a terminal
    // from becoming the process's controlling one.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd || ::fstat(fd.get(), &st) != 0) return {};
    if (!S_ISREG(st.st_mode)) {
        // read_whole_file tells this case by EINVAL and then uses the filled st to word its
        // message.
        errno = EINVAL;
        return {};
    }
    return fd;
}

// A missing file returns false with error untouched, so pass in an empty error to tell absence
// from failure. Bytes are appended to text, which is not cleared first, and a failed read leaves
// there what had arrived.
bool read_whole_file(const fs::path& path, std::string& text, std::string& error, std::size_t most) {
    struct stat info {};
    const UniqueFd fd = open_regular_file(path, info);
    if (!fd) {
        if (errno == EINVAL) {
            error = S_ISDIR(info.st_mode) ? std::strerror(EISDIR) : "it is no regular file";
        } else if (errno != ENOENT && errno != ENOTDIR) {
            error = std::strerror(errno);
        }
        return false;
    }
    // Read into a text of the file's size: a large one is held as it is.
    if (info.st_size > 0) {
        const auto size = static_cast<std::uintmax_t>(info.st_size);
        if (size > most) {
            error = "it holds " + std::to_string(size) + " bytes, more than the " + std::to_string(most) +
                    " such a file may hold";
            return false;
        }
        text.reserve(static_cast<std::size_t>(size));
    }
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof(buffer));
        // The end is found by reading, not from the size, since files under /proc report 0 and
        // still have contents.
        if (n == 0) return true;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = std::strerror(errno);
            return false;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

namespace {

// As the kernel's bound on the links one path lookup follows.
constexpr int kMaxLinksFollowed = 40;

}  // namespace

fs::path replace_target(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
    // Followed link by link, as an open that creates the file would: a link
    // to a file not there yet is the user's as much as one to a file that is.
    fs::path at = path;
    for (int links = 0; links < kMaxLinksFollowed && fs::is_symlink(fs::symlink_status(at, ec)); ++links) {
        const fs::path leads = fs::read_symlink(at, ec);
        if (ec) return path;
        // A relative link counts from its own folder: /etc/a leading to ../srv/b gives
        // /etc/../srv/b, which weakly_canonical settles as /srv/b.
        at = leads.is_absolute() ? leads : at.parent_path() / leads;
    }
    if (fs::is_symlink(fs::symlink_status(at, ec))) return path;  // a loop leads nowhere
    fs::path real = fs::weakly_canonical(at, ec);
    return ec ? at : real;
}

std::error_code overwrite_in_place(const fs::path& target, const std::string& bytes) {
    const auto system_error = [] { return std::error_code(errno, std::system_category()); };
    // There is no O_CREAT, so the target must exist; it keeps its inode, and with it its owner and
    // hard links. Reserving the space next lets a full disk fail before old bytes are overwritten.
    const UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) return system_error();
    // A file system without the reservation is written as it comes.
    if (!bytes.empty() && ::fallocate(fd.get(), 0, 0, static_cast<off_t>(bytes.size())) != 0 && errno != EOPNOTSUPP &&
        errno != ENOSYS)
        return system_error();
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? system_error() : std::error_code(EIO, std::system_category());
        done += static_cast<size_t>(n);
    }
    // Cuts the old tail only after the new bytes are in: 60 bytes written over 100 leave 60.
    if (::ftruncate(fd.get(), static_cast<off_t>(bytes.size())) != 0 || ::fsync(fd.get()) != 0) return system_error();
    return {};
}

// Source is used up whatever the outcome: renamed on success, removed after a copy or a failure.
// The link is resolved first, so it stays in place and the file it leads to is replaced.
bool replace_file(const fs::path& source, const fs::path& link, std::error_code& error) {
    error.clear();
    const fs::path target = replace_target(link);
    // The caller wrote source; make it durable before it takes target's place.
    error = fsync_file(source);
    std::error_code ignored;
    if (error) {
        fs::remove(source, ignored);
        return false;
    }
    // The owner is set before the rename, so the file does not appear under its final name with
    // the wrong one.
    if (const UniqueFd written(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)); written)
        keep_owner_at(written.get(), target);
    fs::rename(source, target, error);
    if (!error) {
        fsync_directory(target.parent_path());
        return true;
    }
    // A rename cannot cross file systems, so the bytes are copied beside the target instead; the
    // copy's result replaces the rename's error.
    error = copy_over(source, target);
    fs::remove(source, ignored);
    return !error;
}

}  // namespace nimbo::utils
