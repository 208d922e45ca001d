#include "server/backends/install/archive_helpers.h"

#include <filesystem>
#include <stdexcept>

#include "server/utils/files/archive_platform.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"
#include "server/utils/process/process_manager.h"

namespace nimbo::backends {

namespace fs = std::filesystem;

namespace {

constexpr int kSevenZipListSeconds = 10;

int run_tool(const std::string& program, const std::vector<std::string>& args, int timeout_seconds) {
    return utils::ProcessManager::run_command(program, args, [](const std::string&) { return true; },
                                              {.timeout_seconds = timeout_seconds, .merge_stderr = true});
}

// Moves `from` onto `to`; the system's message on failure, else empty.
std::string rename_error(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec ? ec.message() : std::string();
}

// What an entry that is neither a file, a directory nor a link is, or empty.
const char* special_file_kind(fs::file_type type) {
    switch (type) {
    case fs::file_type::block:
        return "a block device";
    case fs::file_type::character:
        return "a character device";
    case fs::file_type::fifo:
        return "a named pipe";
    case fs::file_type::socket:
        return "a socket";
    case fs::file_type::regular:
    case fs::file_type::directory:
    case fs::file_type::symlink:
        return "";
    default:
        return "a file of unknown kind";
    }
}

}  // namespace

bool is_tarball_archive_name(const std::string& name) {
    for (const char* suffix : {".tar.gz", ".tgz", ".tar.xz", ".txz", ".tar.bz2", ".tbz2"}) {
        if (name.ends_with(suffix)) return true;
    }
    return false;
}

bool is_zip_archive_name(const std::string& name) { return name.ends_with(".zip"); }

bool extract_seven_zip(const std::string& archive, const std::string& destination, const std::string& tag) {
    const fs::path dest = utils::utf8_to_path(destination);
    std::error_code ec;
    fs::create_directories(dest, ec);
    if (ec) throw fs::filesystem_error("create_directories", dest, ec);
    LOG_DEBUG(tag) << "Extracting 7z to " << destination;
    const auto platform = utils::make_archive_platform();
    if (!platform->zip_available()) {
        LOG_ERROR(tag) << "Error: 'bsdtar' command not found (package libarchive-tools) for .7z support.";
        return false;
    }
    if (run_tool(platform->zip_executable(), {"--list", "-f", archive}, kSevenZipListSeconds) != 0) {
        LOG_ERROR(tag) << "Error: bsdtar cannot read this .7z archive.";
        return false;
    }
    // The same extraction as a ZIP's, with its owner and mode rules.
    return platform->extract_zip(archive, destination, tag);
}

bool extract_tarball_archive(const std::string& archive, const std::string& destination, const std::string& tag) {
    return utils::make_archive_platform()->extract_tarball(archive, destination, tag);
}

bool extract_release_archive(const std::string& archive, const std::string& destination, const std::string& tag) {
    const std::string name = utils::path_to_utf8(utils::utf8_to_path(archive).filename());
    if (is_tarball_archive_name(name)) return extract_tarball_archive(archive, destination, tag);
    if (name.ends_with(".7z")) return extract_seven_zip(archive, destination, tag);
    return utils::make_archive_platform()->extract_zip(archive, destination, tag);
}

void isolate_archive_subdir(const std::string& dir, const std::string& subdir) {
    const fs::path relative = utils::utf8_to_path(subdir).lexically_normal();
    const bool escapes = relative.empty() || relative.is_absolute() || relative.has_root_name() ||
                         relative.has_root_directory() || *relative.begin() == "..";
    if (escapes) throw std::runtime_error("Archive subdirectory escapes the install tree: " + subdir);
    const fs::path root = utils::utf8_to_path(dir);
    const fs::path source = root / relative;
    std::error_code ec;
    if (!fs::is_directory(source, ec)) throw std::runtime_error("Archive has no " + subdir + " directory");
    fs::path keep = root;
    keep += ".keep";
    fs::remove_all(keep, ec);
    if (const std::string why = rename_error(source, keep); !why.empty())
        throw std::runtime_error("Failed to isolate " + subdir + ": " + why);
    fs::remove_all(root, ec);
    if (ec) throw std::runtime_error("Failed to prune extracted archive: " + ec.message());
    if (const std::string why = rename_error(keep, root); !why.empty())
        throw std::runtime_error("Failed to restore " + subdir + ": " + why);
}

void refuse_unsafe_entries(const std::string& dir, const std::string& archive) {
    const fs::path root = fs::weakly_canonical(utils::utf8_to_path(dir));
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code kind_error;
        const fs::file_type type = it->symlink_status(kind_error).type();
        if (const char* kind = kind_error ? "" : special_file_kind(type); *kind != '\0')
            throw std::runtime_error("Refused the archive " + archive + ": its entry " +
                                     utils::path_to_utf8(it->path().lexically_relative(root)) + " is " + kind +
                                     ", which no backend install holds");
        if (type != fs::file_type::symlink) continue;
        const fs::path target = fs::read_symlink(it->path(), kind_error);
        // A link the swap keeps pointing at its place needs a relative target that stays in the tree.
        bool inside = !kind_error && target.is_relative();
        if (inside) {
            const fs::path resolved = fs::weakly_canonical(it->path(), kind_error);
            const fs::path relative = resolved.lexically_relative(root);
            inside = !kind_error && !relative.empty() && *relative.begin() != "..";
        }
        if (!inside)
            throw std::runtime_error("Refused the archive " + archive + ": its entry " +
                                     utils::path_to_utf8(it->path().lexically_relative(root)) +
                                     " is a symbolic link to " + utils::path_to_utf8(target) +
                                     ", outside the install directory");
    }
    if (ec) throw std::runtime_error("Could not read the unpacked archive " + archive + ": " + ec.message());
}

std::string normalized_absolute_path(const std::string& path) {
    const fs::path input = utils::utf8_to_path(path);
    std::error_code ec;
    fs::path absolute = fs::absolute(input, ec);
    if (ec) absolute = input;
    return utils::path_to_utf8(absolute.lexically_normal());
}

std::string to_long_path(const std::string& path) { return normalized_absolute_path(path); }

void remove_tree_long_path(const std::string& path, std::error_code& error) {
    error.clear();
    fs::remove_all(utils::utf8_to_path(to_long_path(path)), error);
}

std::string install_log_tag(const BackendInstallParams& params) { return params.recipe + " Server"; }

}  // namespace nimbo::backends
