/*
 * Confines the files MCP tools read and write to a root directory, in two stages. The resolve
 * functions turn a client's text into a canonical path and refuse it when it lies outside the
 * root. The functions that touch files then split that path into names again and walk them from a
 * descriptor of the root, so a tree changed between the two stages cannot redirect them. Both
 * stages compare paths lexically, which is why roots and candidates have to be in canonical form
 * first. Writes go to a temporary file that is renamed into place.
 */
#include "server/services/mcp/mcp_file_roots.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include "server/utils/json/json_file.h"
#include "server/utils/lifetime/unique_fd.h"
#include "server/utils/paths/path_utils.h"

namespace nimbo {

namespace fs = std::filesystem;

namespace {

// Shared by all threads that ask for a stem; the atomic increment gives each call its own sequence
// number without a lock.
std::atomic<std::uint64_t> stem_counter{0};

// Inside when the lexical path from the root does not start by climbing out.
bool lies_within(const fs::path& candidate, const fs::path& root) {
    // Compares whole path elements, not characters: with root /a/b, /a/b/c gives "c" and is
    // inside, while /a/bc gives "../bc" and is not. The root itself gives ".", so it counts as
    // inside. The result is empty when no relative path exists, as between an absolute and a
    // relative path.
    const fs::path relative = candidate.lexically_relative(root);
    return !relative.empty() && *relative.begin() != "..";
}

// The cause is whatever errno holds on entry, so nothing that may overwrite it should run between
// the failing call and this one.
[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Links on the way to the root, or at the root itself, are followed here, since O_NOFOLLOW is
// absent; the refusal of links starts with the first component below it.
utils::UniqueFd open_root(const fs::path& root) {
    utils::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) throw_errno(utils::path_to_utf8(root));
    return fd;
}

// The names from `root` down to `path`, which must lie within it.
std::vector<std::string> components_below(const fs::path& path, const fs::path& root) {
    // Normalising first folds inner climbs: below /r, the path /r/x/../y yields just "y". The root
    // itself yields ".", which is dropped below, so callers see an empty list and must handle that
    // case.
    const fs::path relative = path.lexically_normal().lexically_relative(root);
    if (relative.empty()) throw std::system_error(EXDEV, std::generic_category(), utils::path_to_utf8(path));
    std::vector<std::string> parts;
    for (const fs::path& element : relative) {
        if (element == "..") throw std::system_error(EXDEV, std::generic_category(), utils::path_to_utf8(path));
        if (!element.empty() && element != ".") parts.push_back(element.string());
    }
    return parts;
}

// The directory of the first `count` parts below `directory`, each opened
// through the one above without following a link; a missing one is made when
// `create` is set (mkdirat makes no directory through a link either).
utils::UniqueFd open_directories(utils::UniqueFd directory, const std::vector<std::string>& parts, std::size_t count,
                                 bool create) {
    for (std::size_t i = 0; i < count; ++i) {
        const char* name = parts[i].c_str();
        // EEXIST is no failure, because the directory may be there already or another call may
        // have just made it. If the existing entry is a file or a link, the openat that follows
        // rejects it.
        if (create && ::mkdirat(directory.get(), name, 0755) != 0 && errno != EEXIST) throw_errno(parts[i]);
        utils::UniqueFd next(::openat(directory.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) throw_errno(parts[i]);
        directory = std::move(next);
    }
    return directory;
}

// A file made new (O_EXCL) beside a target, to be renamed over it.
struct NewFile {
    utils::UniqueFd directory;
    std::string name;  // the target's
    std::string part;  // the new file's
    utils::UniqueFd file;
};

NewFile open_beside(const fs::path& root, const fs::path& target) {
    const std::vector<std::string> parts = components_below(target, root);
    // No parts means the target is the root itself, a directory that no file can replace; the
    // check also keeps parts.size() - 1 from wrapping around.
    if (parts.empty()) throw std::system_error(EISDIR, std::generic_category(), utils::path_to_utf8(target));
    // The walk stops one part short, at the parent. Its descriptor stays in the result so that
    // creating, renaming and unlinking all act on the same directory, even if its path comes to
    // name another one meanwhile.
    NewFile out{.directory = open_directories(open_root(root), parts, parts.size() - 1, false),
                .name = parts.back(),
                // Named as the saves name theirs, so a start clears what a kill left.
                .part = utils::temp_file_name("." + parts.back()),
                .file = utils::UniqueFd()};
    out.file.reset(
        ::openat(out.directory.get(), out.part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out.file) throw_errno(out.part);
    return out;
}

// write may take fewer bytes than offered, so the loop goes on with the rest, and a call
// interrupted by a signal is repeated. After a failed write errno still holds the cause, which
// write_decoded_file reports.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The directory is made before its path is resolved, so that the canonical form covers every
// component and compares correctly with candidates resolved later.
fs::path canonical_root(const fs::path& directory) {
    std::error_code ignored;
    fs::create_directories(directory, ignored);
    return weakly_canonical_or_normal(directory);
}

}  // namespace

fs::path weakly_canonical_or_normal(const fs::path& path) {
    std::error_code error;
    fs::path canonical = fs::weakly_canonical(path, error);
    if (error) return path.lexically_normal();
    return canonical;
}

fs::path default_image_sandbox() { return utils::utf8_to_path(utils::get_cache_dir()) / "mcp-images"; }

fs::path image_sandbox_root() {
    const std::string configured = utils::get_env("NIMBARI_MCP_IMAGE_DIR");
    // absolute() anchors a relative setting at the process's working directory; without it the
    // root would be relative and absolute client paths could not be matched against it.
    if (!configured.empty()) return canonical_root(fs::absolute(utils::utf8_to_path(configured)));
    return canonical_root(default_image_sandbox());
}

// Unlike the image sandbox, a configured audio directory is not created here: this tree is read
// from, and a missing one simply holds no files.
fs::path audio_input_root() {
    const std::string configured = utils::get_env("NIMBARI_MCP_AUDIO_DIR");
    if (configured.empty()) return image_sandbox_root();
    return weakly_canonical_or_normal(fs::absolute(utils::utf8_to_path(configured)));
}

fs::path resolve_in_image_sandbox(const std::string& text, const fs::path& root, const std::string& name) {
    if (text.empty()) throw std::invalid_argument("`" + name + "` must not be empty.");
    const fs::path given = utils::utf8_to_path(text);
    // Resolution comes before the check, so the verdict is on the real location. With root /s,
    // "a/../b.png" becomes /s/b.png and passes, while "../b.png" becomes /b.png and is refused.
    const fs::path candidate = weakly_canonical_or_normal(given.is_absolute() ? given : root / given);
    if (!lies_within(candidate, root)) {
        throw std::invalid_argument("`" + name + "` must resolve to a location inside the MCP image sandbox (" +
                                    utils::path_to_utf8(root) +
                                    "). Set NIMBARI_MCP_IMAGE_DIR to change the sandbox root. Rejected: " + text);
    }
    return candidate;
}

fs::path resolve_in_audio_root(const std::string& text, const fs::path& root) {
    const fs::path given = utils::utf8_to_path(text);
    bool climbs = false;
    // Looks at the text as given, before resolution, so "a/../b.wav" is refused even though it
    // would end inside the root; output paths are treated more leniently.
    for (const fs::path& element : given) climbs = climbs || element == "..";
    const fs::path candidate =
        climbs || text.empty() ? fs::path() : weakly_canonical_or_normal(given.is_absolute() ? given : root / given);
    // One refusal for every way out, so that it tells nothing about files elsewhere.
    if (candidate.empty() || !lies_within(candidate, root) || candidate == root) {
        throw std::invalid_argument("`audio_path` must name a file inside the MCP audio directory (" +
                                    utils::path_to_utf8(root) +
                                    "). Set NIMBARI_MCP_AUDIO_DIR to change it. Rejected: " + text);
    }
    return candidate;
}

void create_directories_in_root(const fs::path& root, const fs::path& directory) {
    const std::vector<std::string> parts = components_below(directory, root);
    // The full count is passed, so the last part is created too. For the root itself the list is
    // empty and the call merely checks that the root opens.
    open_directories(open_root(root), parts, parts.size(), true);
}

std::string write_decoded_file(const fs::path& root, const fs::path& target, const DecodedFile& file) {
    // Base64 that holds other characters than the alphabet and white space is
    // refused whole: cut short, it would be written as if it were the file.
    const std::optional<std::string> bytes = utils::base64_decode_strict(file.base64);
    if (!bytes) throw std::runtime_error(file.invalid_message);
    if (bytes->empty()) throw std::runtime_error(file.empty_message);
    const std::string shown = utils::path_to_utf8(target);
    // Each failure ends with the system's words, which tell a full or read-only disk from a link in the way.
    NewFile out;
    try {
        out = open_beside(root, target);
    } catch (const std::system_error& e) {
        throw std::runtime_error("Failed to open for writing: " + shown + ": " + e.code().message());
    } catch (const std::exception&) {
        throw std::runtime_error("Failed to open for writing: " + shown);
    }
    // The order matters: close can still report a write error, so it comes before the rename, and
    // the target keeps its old content unless every byte was accepted. Each && stops at the first
    // failure, leaving that step's errno for the message.
    const bool written = write_all(out.file.get(), *bytes) && out.file.close() == 0 &&
                         ::renameat(out.directory.get(), out.part.c_str(), out.directory.get(), out.name.c_str()) == 0;
    if (!written) {
        // The cause is read first because unlinkat may overwrite errno.
        const std::string cause = std::error_code(errno, std::generic_category()).message();
        ::unlinkat(out.directory.get(), out.part.c_str(), 0);
        throw std::runtime_error("Failed to write: " + shown + ": " + cause);
    }
    return shown;
}

std::optional<std::string> read_file_in_root(const fs::path& root, const fs::path& path) {
    const std::vector<std::string> parts = components_below(path, root);
    if (parts.empty()) throw std::system_error(EISDIR, std::generic_category(), utils::path_to_utf8(path));
    utils::UniqueFd file;
    try {
        const utils::UniqueFd directory = open_directories(open_root(root), parts, parts.size() - 1, false);
        // Non-blocking, so that a FIFO cannot hold the call; a link is refused.
        file.reset(::openat(directory.get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!file) throw_errno(parts.back());
    } catch (const std::system_error& error) {
        // A missing directory on the way, or a missing root, counts as a missing file too. Other
        // causes, such as a link or a plain file where a directory is needed, go on to the caller.
        if (error.code() == std::errc::no_such_file_or_directory) return std::nullopt;
        throw;
    }
    struct stat status {};
    // Asks about the open descriptor and not the path, so the object checked is the very one read
    // below.
    if (::fstat(file.get(), &status) != 0) throw_errno(parts.back());
    if (!S_ISREG(status.st_mode)) throw std::system_error(EINVAL, std::generic_category(), "no regular file");
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw_errno(parts.back());
        if (n == 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string unique_file_stem() {
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // The mask keeps four hex digits, so the sequence wraps after 65536 stems; the milliseconds
    // tell the rounds apart. At 1000 ms with the counter at 5 the stem is "3e8-0005".
    const std::uint64_t sequence = stem_counter.fetch_add(1) & 0xFFFF;
    char text[48];
    std::snprintf(text, sizeof(text), "%llx-%04llx", static_cast<unsigned long long>(millis),
                  static_cast<unsigned long long>(sequence));
    return text;
}

}  // namespace nimbo
