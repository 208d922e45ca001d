#include "server/backends/install/install_swap.h"

#include <fstream>
#include <stdexcept>
#include <vector>

#include "server/backends/install/archive_helpers.h"
#include "server/system_info/backend_locations.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"
#include "server/utils/text/text.h"

namespace nimbo::backends {

namespace fs = std::filesystem;

namespace {

fs::path sibling(const std::string& dir, const char* suffix) {
    fs::path path = utils::utf8_to_path(dir);
    path += suffix;
    return path;
}

}  // namespace

void remove_tree_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

fs::path move_aside_for_removal(const fs::path& dir) {
    fs::path aside = dir;
    aside += ".removing";
    remove_tree_quietly(aside);
    std::error_code ec;
    fs::rename(dir, aside, ec);
    return ec ? dir : aside;
}

std::string swap_staged_install(const std::string& staging, const std::string& install, const std::string& executable) {
    const fs::path staged = utils::utf8_to_path(staging);
    if (find_executable_in_tree(staging, executable).empty()) {
        remove_tree_quietly(staged);
        return "";
    }
    const fs::path target = utils::utf8_to_path(install);
    const fs::path backup = sibling(install, ".old");
    remove_tree_quietly(backup);
    std::error_code ec;
    const bool existed = fs::exists(target, ec);
    if (ec) throw fs::filesystem_error("exists", target, ec);
    if (existed) {
        fs::rename(target, backup, ec);
        if (ec)
            throw std::runtime_error("backend install swap failed: could not back up existing install at " + install +
                                     " (" + ec.message() + ")");
    }
    fs::rename(staged, target, ec);
    if (ec) {
        std::error_code ignored;
        if (existed) fs::rename(backup, target, ignored);
        throw std::runtime_error("backend install swap failed: could not promote staged install to " + install + " (" +
                                 ec.message() + ")");
    }
    remove_tree_quietly(backup);
    return find_executable_in_tree(install, executable);
}

std::string version_record_path(const std::string& install_dir) {
    return utils::path_to_utf8(utils::utf8_to_path(install_dir) / "version.txt");
}

std::string read_version_record_line(const std::string& install_dir) {
    std::ifstream in(utils::utf8_to_path(version_record_path(install_dir)), std::ios::binary);
    std::string line;
    if (in) std::getline(in, line);
    return line;
}

std::string read_trimmed_version_record(const std::string& install_dir) {
    return utils::trim(read_version_record_line(install_dir));
}

bool write_version_record(const std::string& install_dir, const std::string& text) {
    std::ofstream out(utils::utf8_to_path(version_record_path(install_dir)), std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    return static_cast<bool>(out);
}

fs::path backend_downloads_dir() {
    const fs::path dir = utils::utf8_to_path(utils::get_backend_bin_dir()) / ".downloads";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw fs::filesystem_error("create_directories", dir, ec);
    // Archives wait here unverified until their digest is checked: only the owner may reach them.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) throw fs::filesystem_error("permissions", dir, ec);
    return dir;
}

namespace {

// One directory of install trees: the staging trees and backups an install
// cut short left beside them, and the trees an uninstall cut short moved aside.
void clean_install_siblings(const fs::path& dir) {
    std::error_code ec;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    for (const fs::path& entry : entries) {
        const std::string name = utils::path_to_utf8(entry.filename());
        if (name.ends_with(".removing")) {
            LOG_INFO("BackendUtils") << "Removing what an interrupted uninstall left " << utils::path_to_utf8(entry);
            remove_tree_quietly(entry);
        } else if (name.ends_with(".staging") || name.ends_with(".staging.keep")) {
            LOG_INFO("BackendUtils") << "Removing an interrupted install's staging tree " << utils::path_to_utf8(entry);
            remove_tree_quietly(entry);
        } else if (name.ends_with(".old") && name.size() > 4) {
            const fs::path install = entry.parent_path() / utils::utf8_to_path(name.substr(0, name.size() - 4));
            std::error_code exists_error;
            if (fs::exists(install, exists_error)) {
                remove_tree_quietly(entry);
                continue;
            }
            // Cut between the two renames of a swap: the backup is the only install there is.
            LOG_INFO("BackendUtils") << "Restoring the install " << utils::path_to_utf8(install)
                                     << " that an interrupted update had moved aside";
            std::error_code rename_error;
            fs::rename(entry, install, rename_error);
        }
    }
}

}  // namespace

void clean_interrupted_installs() {
    const fs::path bin = utils::utf8_to_path(utils::get_backend_bin_dir());
    std::error_code ec;
    if (!fs::is_directory(bin, ec)) return;
    const fs::path downloads = bin / ".downloads";
    std::vector<fs::path> leftovers;
    for (fs::directory_iterator it(downloads, ec), end; !ec && it != end; it.increment(ec))
        leftovers.push_back(it->path());
    for (const fs::path& file : leftovers) {
        LOG_INFO("BackendUtils") << "Removing an interrupted install's download " << utils::path_to_utf8(file);
        remove_tree_quietly(file);
    }
    clean_install_siblings(bin);
    std::vector<fs::path> recipes;
    for (fs::directory_iterator it(bin, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind_error;
        if (it->is_directory(kind_error) && !it->is_symlink(kind_error) && it->path() != downloads)
            recipes.push_back(it->path());
    }
    for (const fs::path& recipe : recipes) clean_install_siblings(recipe);
}

void cleanup_stale_version_dirs(const std::string& dir, const std::string& keep) {
    const fs::path root = utils::utf8_to_path(dir);
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind_error;
        if (!it->is_directory(kind_error)) continue;
        const std::string name = utils::path_to_utf8(it->path().filename());
        if (name == keep) continue;
        LOG_DEBUG("BackendUtils") << "Cleaning up old Tessar install: " << name;
        remove_tree_quietly(it->path());
    }
}

std::string basaltyn_tarball_dir(const std::string& family, const std::string& version) {
    return utils::path_to_utf8(utils::utf8_to_path(utils::get_backend_bin_dir()) / "basaltyn" /
                               utils::utf8_to_path(family + "-" + version));
}

std::string basaltyn_wheels_dir(const std::string& family, const std::string& version) {
    return utils::path_to_utf8(utils::utf8_to_path(utils::get_backend_bin_dir()) / "basaltyn-wheels" /
                               utils::utf8_to_path(family + "-" + version));
}

std::string basaltyn_runtime_root(const std::string& family, const std::string& version, bool wheel_method) {
    return normalized_absolute_path(wheel_method ? basaltyn_wheels_dir(family, version)
                                                 : basaltyn_tarball_dir(family, version));
}

}  // namespace nimbo::backends
