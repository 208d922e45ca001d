/*
 * Keeps a map of alias names to targets in memory and mirrors it in one JSON file. The constructor
 * clears leftover temporary files and loads that file. After that, set_alias and remove_alias each
 * lock exclusively, pick up an outside edit, change a copy of the map, save it, and only then put
 * the copy in place. Members that form no usable binding are held beside the map and written back
 * with each save. Lookups lock shared and walk the map without touching the disk.
 */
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
// Counted in bindings, not names: a0 -> a1 -> ... -> a10 is ten bindings and passes. chain_ends,
// set_alias and resolve_alias each count on their own and have to agree on this limit.
constexpr int kMaxChain = 10;

// Missing stands for an empty set of aliases and lets a save create the file. Unreadable at load
// blocks saves, because the content that would be overwritten is unknown.
enum class ReadOutcome : int32_t { Read = 0, Missing = 1, Unreadable = 2 };

// The whole file as bytes. A path that exists but is not a readable regular
// file is Unreadable, so it is never mistaken for an absent one.
ReadOutcome read_whole_file(const fs::path& path, std::string& text) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    // An error other than absence, such as a directory that may not be searched, does not tell
    // whether the file exists, so it must not count as Missing.
    if (ec && ec != std::errc::no_such_file_or_directory) return ReadOutcome::Unreadable;
    if (!fs::exists(status)) return ReadOutcome::Missing;
    struct stat st {};
    const utils::UniqueFd fd = utils::open_regular_file(path, st);
    if (!fd) return ReadOutcome::Unreadable;
    char buffer[8192];
    ssize_t n;
    while ((n = ::read(fd.get(), buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    // read returns 0 at the end of the file and a negative value on failure. After a failure text
    // may hold the first part of the file, so callers use it only on Read.
    return n < 0 ? ReadOutcome::Unreadable : ReadOutcome::Read;
}

// A file that parses to something other than an object.
struct NotAnObject : std::runtime_error {
    // A type of its own lets load tell valid JSON of the wrong kind from text that does not parse.
    // In reread_if_edited_locked it falls into the general handler, where both cases are refused
    // alike.
    NotAnObject() : std::runtime_error("it does not hold a JSON object") {}
};

// What aliases.json holds: the bindings in use, and the members no binding
// is made of, which the file keeps for its owner to mend.
struct FileBindings {
    std::map<std::string, std::string> bindings;
    json unused = json::object();
};

// True when the chain from alias -> target ends at a plain name within the limit.
bool chain_ends(const std::map<std::string, std::string>& candidates, const std::string& alias,
                const std::string& target) {
    std::set<std::string> visited = {alias};
    std::string current = target;
    // The binding alias -> target is already the first one, hence 1. A chain of ten leaves the
    // loop with followed at 10 and current at a plain name; an eleventh binding is found while
    // followed is 10 and gives false.
    int followed = 1;
    for (auto it = candidates.find(current); it != candidates.end(); it = candidates.find(current)) {
        if (followed == kMaxChain || visited.count(current)) return false;
        visited.insert(current);
        current = it->second;
        ++followed;
    }
    return !visited.count(current);
}

// The lenient reading of the file's members, each one it cannot use named.
// Throws when the text is no JSON object.
FileBindings bindings_of(const std::string& text, const std::string& path_text) {
    utils::check_json_nesting(text);
    const json document = json::parse(text);
    if (!document.is_object()) throw NotAnObject();
    FileBindings out;
    std::map<std::string, std::string> candidates;
    for (const auto& [alias, target] : document.items()) {
        const char* why = nullptr;
        // The order of the tests matters: get_ref throws on a value that is not a string, so the
        // later branches may run only for strings.
        if (!target.is_string())
            why = "its target is not a string";
        else if (alias.empty() || target.get_ref<const std::string&>().empty())
            why = "it has an empty name or target";
        else if (alias == target.get_ref<const std::string&>())
            why = "it points to itself";
        if (why == nullptr) {
            candidates.emplace(alias, target.get<std::string>());
            continue;
        }
        LOG_WARNING(kTag) << "Ignoring the alias '" << log::printable(log::excerpt(alias)) << "' of " << path_text
                          << ": " << why << "; the file keeps it";
        out.unused[alias] = target;
    }
    // Each candidate is checked against all candidates, so the result does not depend on their
    // order. With a -> b, b -> a and c -> a all three are dropped, since c only leads into the
    // cycle. In a chain of eleven bindings only the first name is dropped; the ten after it stay.
    for (const auto& [alias, target] : candidates) {
        if (chain_ends(candidates, alias, target)) {
            out.bindings.emplace(alias, target);
            continue;
        }
        LOG_WARNING(kTag) << "Pruning cyclic alias entry from disk: " << alias << " -> " << target << "; " << path_text
                          << " keeps it";
        out.unused[alias] = target;
    }
    return out;
}

// Earlier builds saved through "aliases.json.<n>.tmp", a name without its
// writer; a kill during such a save left it for good. The directory is held by
// this server alone, so no save of another runs there now.
void remove_earlier_builds_temp_files(const std::string& directory) {
    std::error_code ec;
    for (fs::directory_iterator it(utils::utf8_to_path(directory), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = utils::path_to_utf8(it->path().filename());
        constexpr std::string_view prefix = "aliases.json.", suffix = ".tmp";
        // The length test demands at least one character between prefix and suffix and keeps the
        // subtraction below from wrapping. "aliases.json.12.tmp" has 19 characters against 13 + 4,
        // which leaves "12" as the counter.
        if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
            continue;
        const std::string_view counter(name.data() + prefix.size(), name.size() - prefix.size() - suffix.size());
        if (counter.find_first_not_of("0123456789") != std::string_view::npos || !it->is_regular_file(ec)) continue;
        // A separate error code, because the loop ends on ec: one file that cannot be removed does
        // not stop the scan.
        std::error_code gone;
        if (fs::remove(it->path(), gone))
            LOG_INFO(kTag) << "Removed the temporary file \"" << name << "\" of an interrupted save";
    }
}

std::string unreadable_refusal(const std::string& path_text) {
    return utils::left_as_it_is("aliases", path_text, "exists but could not be read at start-up");
}

}  // namespace

std::string alias_pull_refusal(const std::string& alias, const std::string& target) {
    return "'" + log::excerpt(alias) + "' is an alias of '" + target +
           "', not a model: pull the model under its own name";
}

std::string alias_delete_refusal(const std::string& alias, const std::string& target) {
    return "'" + log::excerpt(alias) + "' is an alias of '" + target +
           "', not a model: delete the model under its own name, or the alias through DELETE /internal/aliases/{alias}";
}

// stamp_ is initialized from file_path(), which reads directory_, so directory_ must stay declared
// before it in the class. With an empty directory the later reread and save steps return at once
// as successes.
AliasManager::AliasManager(std::string directory) : directory_(std::move(directory)) {
    if (directory_.empty()) return;
    remove_earlier_builds_temp_files(directory_);
    load();
}

// Called only from the constructor, before another thread can use the object. A file that stays in
// place but cannot be used sets refusal_, which save_locked then returns for each change until a
// reread succeeds.
void AliasManager::load() {
    const std::string path_text = file_path();
    // Noted before the read, not after it: an edit that lands during the read then still differs
    // from the stamp, and the next change picks it up.
    stamp_.note();
    std::string text;
    const ReadOutcome outcome = read_whole_file(utils::utf8_to_path(path_text), text);
    if (outcome == ReadOutcome::Missing) return;
    if (outcome == ReadOutcome::Unreadable) {
        LOG_WARNING(kTag) << "Failed to open " << path_text;
        std::unique_lock lock(mutex_);
        refusal_ = unreadable_refusal(path_text);
        return;
    }

    FileBindings read;
    try {
        read = bindings_of(text, path_text);
    } catch (const NotAnObject&) {
        // Valid JSON is no damage to move aside: it stays for its owner, and no save replaces it.
        LOG_WARNING(kTag) << path_text << " does not hold a JSON object: no alias is read from it, and alias changes "
                          << "are refused while it holds none";
        // This handler does not return. read is still empty, so the code below stores no bindings,
        // and the lock ends with this block before the mutex is taken again there.
        std::unique_lock lock(mutex_);
        refusal_ = utils::left_as_it_is("aliases", path_text, "does not hold a JSON object");
    } catch (const std::exception& e) {
        LOG_WARNING(kTag) << "Failed to parse " << path_text << ": " << e.what();
        // An earlier damaged copy keeps its own name.
        std::string error;
        const std::string moved = utils::move_aside_damaged(path_text, error);
        std::unique_lock lock(mutex_);
        if (moved.empty()) {
            // A damaged file that could not be moved aside is kept, not overwritten.
            LOG_WARNING(kTag) << "Could not rename corrupted aliases file " << path_text << ": " << error;
            refusal_ = unreadable_refusal(path_text);
        } else {
            LOG_WARNING(kTag) << "Renamed corrupted aliases file to " << moved;
        }
        // After a move the path is vacant. Without a new stamp the next change would take the
        // server's own rename for an outside edit.
        stamp_.note();
        return;
    }
    const size_t count = read.bindings.size();
    {
        std::unique_lock lock(mutex_);
        bindings_ = std::move(read.bindings);
        unused_ = std::move(read.unused);
    }
    LOG_INFO(kTag) << "Loaded " << count << " alias binding(s) from disk.";
}

std::string AliasManager::file_path() const {
    return directory_.empty() ? std::string() : utils::path_to_utf8(utils::utf8_to_path(directory_) / "aliases.json");
}

// The caller must hold mutex_ exclusively. On a refusal the bindings, the stamp and the generation
// stay as they were, so the next change tries the read again. A file found Missing leaves read
// empty, which drops all aliases. What was read stays in force even if the change that follows is
// then refused.
std::string AliasManager::reread_if_edited_locked() {
    if (directory_.empty() || !stamp_.changed()) return {};
    // Someone else wrote the file since the server read or saved it: a change
    // starts from what it holds now rather than overwrite it.
    const std::string path_text = file_path();
    // The new stamp is taken on a copy ahead of the read and reaches stamp_ only once the content
    // was accepted.
    utils::DocumentStamp seen = stamp_;
    seen.note();
    std::string text;
    const ReadOutcome outcome = read_whole_file(utils::utf8_to_path(path_text), text);
    FileBindings read;
    if (outcome == ReadOutcome::Unreadable) {
        // No document stands there (a folder, say): the save says why it cannot replace it.
        std::error_code ec;
        if (!fs::is_regular_file(utils::utf8_to_path(path_text), ec)) return {};
        return utils::left_as_it_is("aliases", path_text, "changed since it was read and cannot be read now");
    }
    if (outcome == ReadOutcome::Read) {
        try {
            read = bindings_of(text, path_text);
        } catch (const std::exception& e) {
            return utils::left_as_it_is(
                "aliases", path_text, std::string("changed since it was read and is not valid now (") + e.what() + ")");
        }
    }
    LOG_INFO(kTag) << "Read " << path_text
                   << " again, as it changed since the server last read or wrote it: " << read.bindings.size()
                   << " alias binding(s)";
    bindings_ = std::move(read.bindings);
    unused_ = std::move(read.unused);
    // The file could be used again or is gone, so an earlier refusal no longer holds.
    refusal_.clear();
    stamp_ = seen;
    // Raised even when the file holds the same bindings as before. Callers may rely only on the
    // reverse: the same number means the same answers.
    generation_.fetch_add(1, std::memory_order_acq_rel);
    return {};
}

// Replaces an existing binding of the same name. not_saved separates trouble with the file from a
// binding that is not acceptable: an empty name, a self reference, a cycle or too long a chain
// leaves it false.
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
        error = reread_if_edited_locked();
        if (!error.empty()) {
            if (not_saved != nullptr) *not_saved = true;
            return false;
        }
        // The change is made on a copy, so each refusal below can return with bindings_ untouched.
        // The new binding must be in the copy before the walk: with b -> a stored, a -> b is
        // walked as b, then a, and a is already in visited.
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
            // followed starts at 1 for the new binding, so a tenth binding brings it to 10 and an
            // eleventh to 11, which is refused.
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
        // Done only after the save succeeded. The file now holds the binding in place of an
        // unusable member of that name; if the member stayed in unused_, removing the alias later
        // would write it back.
        unused_.erase(alias);
        // Raised after the map was replaced and under the lock, so a reader that sees the new
        // number and then locks gets the new map.
        generation_.fetch_add(1, std::memory_order_acq_rel);
    }
    LOG_INFO(kTag) << "Set alias: " << log::excerpt(alias) << " -> " << log::excerpt(target);
    return true;
}

// Only this one binding goes. Aliases that pointed to it stay and now end at its name: with a -> b
// -> m, removing b makes a resolve to b.
bool AliasManager::remove_alias(const std::string& alias, std::string& error) {
    error.clear();
    {
        std::unique_lock lock(mutex_);
        error = reread_if_edited_locked();
        if (!error.empty()) return false;
        // Looked up after the reread, so an alias just added to the file by hand can be removed. A
        // name held only in unused_ is no alias here.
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
    // Without this test a plain name would skip the loop and be returned as its own target.
    if (!bindings_.count(name)) return std::nullopt;
    std::set<std::string> visited = {name};
    std::string current = name;
    // Starts at 0, unlike in set_alias, because here the first binding is followed inside the
    // loop. The limit is the same ten.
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

// An empty return means success, also when there is no directory and nothing is written. Callers
// hold mutex_ exclusively and replace bindings_ only after it.
std::string AliasManager::save_locked(const std::map<std::string, std::string>& bindings) {
    if (directory_.empty()) return {};
    if (!refusal_.empty()) return refusal_;
    // The bindings are laid over the unused members, so a binding wins where both have the name.
    json document = unused_;
    for (const auto& [alias, target] : bindings) document[alias] = target;
    std::string text;
    try {
        // dump throws when a string is not valid UTF-8, so such a name is refused here, before the
        // file is touched.
        text = document.dump(2) + "\n";
    } catch (const std::exception& e) {
        return std::string("Cannot save aliases: ") + e.what();
    }
    try {
        utils::save_bytes_atomic(file_path(), text, "aliases");
        // Marks the server's own write as known; otherwise the next change would read the file
        // again.
        stamp_.note();
    } catch (const std::exception& e) {
        LOG_ERROR(kTag) << e.what();
        return e.what();
    }
    return {};
}

}  // namespace nimbo::models
