#include "server/utils/files/legacy_migration.h"

#include <system_error>

#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"

namespace fs = std::filesystem;

namespace nimbo::utils {
namespace {

const std::vector<std::string>& legacy_json_names() {
    static const std::vector<std::string> names = {"config.json", "jobs.json", "recipe_options.json",
                                                   "user_models.json"};
    return names;
}

}  // namespace

void migrate_legacy_paths(const std::string& cache_dir, const std::string& config_dir) {
    migrate_legacy_json_files_to_config_dir(cache_dir, config_dir);
    std::string legacy;
    if (!get_env("CACHE_DIRECTORY").empty() || !get_env("STATE_DIRECTORY").empty())
        legacy = path_platform().legacy_cache_dir();
    if (legacy.empty()) return;
    fs::path l = utf8_to_path(legacy);
    fs::path c = utf8_to_path(cache_dir);
    if (l == c) return;
    std::error_code ec;
    auto st = fs::status(l, ec);
    if (ec || !fs::exists(st)) return;
    LOG_INFO("") << "Migrating legacy cache " << path_to_utf8(l) << " -> " << path_to_utf8(c);
    migrate_legacy_json_files_to_config_dir(legacy, config_dir);
    if (move_tree_into(l, c, legacy_json_names()) && utils::is_directory(l)) fs::remove(l, ec);
}

void migrate_legacy_json_files_to_config_dir(const std::string& source_dir, const std::string& config_dir) {
    fs::path s = utf8_to_path(source_dir);
    fs::path g = utf8_to_path(config_dir);
    if (s == g) return;
    std::error_code ec;
    fs::create_directories(g, ec);
    if (ec) {
        LOG_ERROR("") << "Failed to create config directory " << path_to_utf8(g) << ": " << ec.message()
                      << ". Legacy JSON files will not be migrated.";
        return;
    }
    for (const auto& name : legacy_json_names()) {
        fs::path from = s / name;
        fs::path to = g / name;
        if (!exists_or_throw(from, "exists")) continue;
        if (exists_or_throw(to, "exists")) continue;  // the configuration directory's copy wins
        fs::rename(from, to, ec);
        if (!ec) continue;
        // Another disk: a copy cut short there must not become the document a start reads.
        ec = copy_over(from, to);
        if (ec) {
            LOG_WARNING("") << "Failed to migrate " << name << " from " << path_to_utf8(s) << " to " << path_to_utf8(g)
                            << ": " << ec.message();
            continue;
        }
        fs::remove(from, ec);
        if (ec)
            LOG_WARNING("") << "Migrated " << name << " but could not remove old copy at " << path_to_utf8(from) << ": "
                            << ec.message();
    }
}

bool move_tree_into(const fs::path& source, const fs::path& destination, const std::vector<std::string>& skip_names) {
    if (!utils::is_directory(source)) return true;
    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec) {
        LOG_WARNING("") << "Migration: cannot create " << path_to_utf8(destination) << ": " << ec.message();
        return false;
    }
    std::vector<fs::path> entries;
    {
        fs::directory_iterator it(source, ec);
        if (ec) {
            LOG_WARNING("") << "Migration: cannot read " << path_to_utf8(source) << ": " << ec.message();
            return false;
        }
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) throw fs::filesystem_error("directory_iterator::operator++", source, ec);
            entries.push_back(it->path());
        }
        if (ec) throw fs::filesystem_error("directory_iterator::operator++", source, ec);
    }
    bool result = true;
    for (const auto& entry : entries) {
        std::string name = path_to_utf8(entry.filename());
        bool skipped = false;
        for (const auto& skip : skip_names)
            if (skip == name) skipped = true;
        if (skipped) {
            result = false;
            continue;
        }
        fs::path target = destination / entry.filename();
        // symlink_status: a dangling link at the destination still occupies the name.
        auto target_link = fs::symlink_status(target, ec);
        if (ec && !is_not_found(ec)) throw fs::filesystem_error("exists", target, ec);
        if (!fs::exists(target_link)) {
            fs::rename(entry, target, ec);
            if (!ec) continue;
            fs::copy(entry, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
            if (ec) {
                LOG_WARNING("") << "Migration: failed to move " << path_to_utf8(entry) << " to " << path_to_utf8(target)
                                << ": " << ec.message();
                result = false;
                continue;
            }
            fs::remove(entry, ec);
            if (ec == std::errc::directory_not_empty) fs::remove_all(entry, ec);
            continue;
        }
        auto entry_status = fs::status(entry, ec);
        if (ec && !is_not_found(ec)) throw fs::filesystem_error("status", entry, ec);
        if (!fs::is_directory(entry_status)) {
            result = false;  // the existing destination file wins
            continue;
        }
        if (fs::is_symlink(target_link)) {
            result = false;
            continue;
        }
        auto target_status = fs::status(target, ec);
        if (ec && !is_not_found(ec)) throw fs::filesystem_error("status", target, ec);
        if (fs::is_directory(target_status)) {
            if (move_tree_into(entry, target, {}))
                fs::remove(entry, ec);
            else
                result = false;
        } else {
            result = false;
        }
    }
    return result;
}

}  // namespace nimbo::utils
