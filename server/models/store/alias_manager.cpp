#include "server/models/store/alias_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "server/utils/json/json_file.h"
#include "server/utils/json/json_nesting.h"
#include "server/utils/lifetime/unique_fd.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace nimbo::models {
namespace {

constexpr const char* kTag = "AliasManager";
constexpr int kMaxChain = 10;

enum class ReadOutcome : int32_t { Read = 0, Missing = 1, Unreadable = 2 };

// The whole file as bytes. A path that exists but is not a readable regular
// file is Unreadable, so it is never mistaken for an absent one.
ReadOutcome read_whole_file(const fs::path& path, std::string& text) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return ReadOutcome::Unreadable;
    if (!fs::exists(status)) return ReadOutcome::Missing;
    struct stat st {};
    const utils::UniqueFd fd = utils::open_regular_file(path, st);
    if (!fd) return ReadOutcome::Unreadable;
    char buffer[8192];
    ssize_t n;
    while ((n = ::read(fd.get(), buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    return n < 0 ? ReadOutcome::Unreadable : ReadOutcome::Read;
}

// The lenient reading of the file's members.
std::map<std::string, std::string> bindings_of(const json& document) {
    std::map<std::string, std::string> out;
    if (!document.is_object()) return out;
    for (const auto& [alias, target] : document.items()) {
        if (!target.is_string()) continue;
        const std::string& value = target.get_ref<const std::string&>();
        if (alias.empty() || value.empty() || alias == value) continue;
        out.emplace(alias, value);
    }
    return out;
}

// True when the chain from alias -> target ends at a plain name within the limit.
bool chain_ends(const std::map<std::string, std::string>& candidates, const std::string& alias,
                const std::string& target) {
    std::set<std::string> visited = {alias};
    std::string current = target;
    int followed = 1;
    for (auto it = candidates.find(current); it != candidates.end(); it = candidates.find(current)) {
        if (followed == kMaxChain || visited.count(current)) return false;
        visited.insert(current);
        current = it->second;
        ++followed;
    }
    return !visited.count(current);
}

// Earlier builds saved through "aliases.json.<n>.tmp", a name without its
// writer; a kill during such a save left it for good. The directory is held by
// this server alone, so no save of another runs there now.
void remove_earlier_builds_temp_files(const std::string& directory) {
    std::error_code ec;
    for (fs::directory_iterator it(utils::utf8_to_path(directory), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = utils::path_to_utf8(it->path().filename());
        constexpr std::string_view prefix = "aliases.json.", suffix = ".tmp";
        if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
            continue;
        const std::string_view counter(name.data() + prefix.size(), name.size() - prefix.size() - suffix.size());
        if (counter.find_first_not_of("0123456789") != std::string_view::npos || !it->is_regular_file(ec)) continue;
        std::error_code gone;
        if (fs::remove(it->path(), gone))
            LOG_INFO(kTag) << "Removed the temporary file \"" << name << "\" of an interrupted save";
    }
}

}  // namespace

AliasManager::AliasManager(std::string directory) : directory_(std::move(directory)) {
    if (directory_.empty()) return;
    remove_earlier_builds_temp_files(directory_);
    load();
}

void AliasManager::load() {
    const fs::path path = utils::utf8_to_path(directory_) / "aliases.json";
    const std::string path_text = utils::path_to_utf8(path);
    std::string text;
    const ReadOutcome outcome = read_whole_file(path, text);
    if (outcome == ReadOutcome::Missing) return;
    if (outcome == ReadOutcome::Unreadable) {
        LOG_WARNING(kTag) << "Failed to open " << path_text;
        std::unique_lock lock(mutex_);
        unreadable_file_ = path_text;
        return;
    }

    std::map<std::string, std::string> candidates;
    try {
        utils::check_json_nesting(text);
        candidates = bindings_of(json::parse(text));
    } catch (const std::exception& e) {
        LOG_WARNING(kTag) << "Failed to parse " << path_text << ": " << e.what();
        // An earlier damaged copy keeps its own name.
        std::string error;
        const std::string moved = utils::move_aside_damaged(path_text, error);
        std::unique_lock lock(mutex_);
        if (moved.empty()) {
            // A damaged file that could not be moved aside is kept, not overwritten.
            LOG_WARNING(kTag) << "Could not rename corrupted aliases file " << path_text << ": " << error;
            unreadable_file_ = path_text;
        } else {
            LOG_WARNING(kTag) << "Renamed corrupted aliases file to " << moved;
        }
        return;
    }

    std::map<std::string, std::string> kept;
    for (const auto& [alias, target] : candidates) {
        if (chain_ends(candidates, alias, target))
            kept.emplace(alias, target);
        else
            LOG_WARNING(kTag) << "Pruning cyclic alias entry from disk: " << alias << " -> " << target;
    }
    const size_t count = kept.size();
    {
        std::unique_lock lock(mutex_);
        bindings_ = std::move(kept);
    }
    LOG_INFO(kTag) << "Loaded " << count << " alias binding(s) from disk.";
}

bool AliasManager::set_alias(const std::string& alias, const std::string& target, std::string& error, bool* not_saved) {
    error.clear();
    if (not_saved != nullptr) *not_saved = false;
    if (alias.empty())
        error = "Alias name cannot be empty";
    else if (target.empty())
        error = "Alias target cannot be empty";
    else if (alias == target)
        error = "Alias cannot point to itself";
    if (!error.empty()) return false;

    {
        std::unique_lock lock(mutex_);
        std::map<std::string, std::string> proposed = bindings_;
        proposed[alias] = target;
        std::set<std::string> visited = {alias};
        std::string current = target;
        int followed = 1;
        for (auto it = proposed.find(current); it != proposed.end(); it = proposed.find(current)) {
            if (visited.count(current)) {
                error = "Circular alias dependency detected: " + alias + " -> " + target;
                LOG_WARNING(kTag) << error;
                return false;
            }
            visited.insert(current);
            current = it->second;
            if (++followed > kMaxChain) {
                error = "Alias resolution chain exceeded max depth of " + std::to_string(kMaxChain);
                return false;
            }
        }
        error = save_locked(proposed);
        if (!error.empty()) {
            if (not_saved != nullptr) *not_saved = true;
            return false;
        }
        bindings_ = std::move(proposed);
        generation_.fetch_add(1, std::memory_order_acq_rel);
    }
    LOG_INFO(kTag) << "Set alias: " << log::excerpt(alias) << " -> " << log::excerpt(target);
    return true;
}

bool AliasManager::remove_alias(const std::string& alias, std::string& error) {
    error.clear();
    {
        std::unique_lock lock(mutex_);
        if (!bindings_.count(alias)) return false;
        std::map<std::string, std::string> proposed = bindings_;
        proposed.erase(alias);
        error = save_locked(proposed);
        if (!error.empty()) return false;
        bindings_ = std::move(proposed);
        generation_.fetch_add(1, std::memory_order_acq_rel);
    }
    LOG_INFO(kTag) << "Removed alias: " << alias;
    return true;
}

std::optional<std::string> AliasManager::resolve_alias(const std::string& name) const {
    std::shared_lock lock(mutex_);
    if (!bindings_.count(name)) return std::nullopt;
    std::set<std::string> visited = {name};
    std::string current = name;
    int followed = 0;
    for (auto it = bindings_.find(current); it != bindings_.end(); it = bindings_.find(current)) {
        if (followed == kMaxChain) {
            LOG_WARNING(kTag) << "Alias chain depth exceeded " << kMaxChain << " for '" << name << "'";
            return std::nullopt;
        }
        ++followed;
        if (visited.count(it->second)) {
            LOG_WARNING(kTag) << "Circular alias chain detected starting from '" << name << "'";
            return std::nullopt;
        }
        visited.insert(it->second);
        current = it->second;
    }
    return current;
}

std::map<std::string, std::string> AliasManager::get_all() const {
    std::shared_lock lock(mutex_);
    return bindings_;
}

std::string AliasManager::save_locked(const std::map<std::string, std::string>& bindings) {
    if (directory_.empty()) return {};
    if (!unreadable_file_.empty())
        return "Cannot save aliases: " + unreadable_file_ +
               " exists but could not be read at start-up, so it is left as it is";
    std::string text;
    try {
        text = json(bindings).dump(2) + "\n";
    } catch (const std::exception& e) {
        return std::string("Cannot save aliases: ") + e.what();
    }
    try {
        utils::save_bytes_atomic(utils::path_to_utf8(utils::utf8_to_path(directory_) / "aliases.json"), text,
                                 "aliases");
    } catch (const std::exception& e) {
        LOG_ERROR(kTag) << e.what();
        return e.what();
    }
    return {};
}

}  // namespace nimbo::models
