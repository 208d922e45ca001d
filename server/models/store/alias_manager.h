#pragma once
// Aliases: extra names under which a model can be requested. An alias names a
// target, a model name or another alias; chains are at most ten bindings long
// and never circular. The bindings live in memory and in "aliases.json" of
// the directory given at construction, rewritten whole after each change.
// A change is kept only when it was saved: a failed save leaves both the
// memory and the file as they were. A member that makes no binding (a target
// that is no string, a cycle) is named at the read and kept in the file. A
// file edited since the server last read or wrote it is read again before a
// change, which then applies to what it holds. An aliases.json that exists
// but cannot be read, or holds no JSON object, is never overwritten: changes
// are refused until it reads again.

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "server/utils/paths/file_stamp.h"

namespace nimbo::models {

// The refusals of a pull and of a delete, which never follow an alias: they
// name the model the alias stands for, so that the client knows what to ask.
std::string alias_pull_refusal(const std::string& alias, const std::string& target);
std::string alias_delete_refusal(const std::string& alias, const std::string& target);

class AliasManager {
public:
    // An empty directory keeps the bindings in memory only. Otherwise the file
    // is loaded; a file that does not parse is moved to "aliases.json.corrupted".
    explicit AliasManager(std::string directory);

    // Binds alias to target. False, with the reason in error and nothing
    // changed, when the binding is refused or cannot be saved (then
    // `not_saved`, when given, is set).
    bool set_alias(const std::string& alias, const std::string& target, std::string& error, bool* not_saved = nullptr);
    // False when the name is no alias (error stays empty) or when the removal
    // cannot be saved (error holds why; the alias stays).
    bool remove_alias(const std::string& alias, std::string& error);
    // The first name on the chain from name that is no alias; nothing when the
    // name is no alias or its chain is circular or too long.
    std::optional<std::string> resolve_alias(const std::string& name) const;
    // Alias to target.
    std::map<std::string, std::string> get_all() const;
    // Rises with every change kept; while it stays, so do the answers above.
    // Read without the lock.
    uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

private:
    void load();
    std::string file_path() const;
    // Reads the file again when it changed since it was last read or saved;
    // why a save is refused when it cannot be read now, else empty.
    std::string reread_if_edited_locked();
    // Writes bindings as the whole file; the reason on failure, else empty.
    std::string save_locked(const std::map<std::string, std::string>& bindings);

    const std::string directory_;
    mutable std::shared_mutex mutex_;
    std::map<std::string, std::string> bindings_;  // guarded by mutex_
    std::atomic<uint64_t> generation_{0};          // raised under mutex_ held exclusively
    // The file's members that make no binding, written back with every save; guarded by mutex_.
    nlohmann::json unused_ = nlohmann::json::object();
    // Why every save is refused (the file exists but could not be used), or empty; guarded by mutex_.
    std::string refusal_;
    utils::DocumentStamp stamp_{file_path()};  // guarded by mutex_
};

}  // namespace nimbo::models
