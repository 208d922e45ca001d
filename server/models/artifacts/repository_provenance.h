#pragma once
// What the store last downloaded into a repository directory of the hub
// cache: ".nimbari_registry.json" names the revision and the active snapshot,
// and for every model that took files from the repository its selection of
// checkpoints and the snapshot it was processed at. Also the repository's
// active snapshot directory and the removal of a snapshot a download did not
// keep.

#include <filesystem>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "server/recipes/model_info.h"

namespace nimbo::models {

struct ProvenanceUpdate {
    std::string source{};  // registry token
    std::string repo_id{};
    std::string revision{};            // what the download asked for
    std::string active_snapshot{};     // the commit refs/main names after the download
    std::string processed_snapshot{};  // the commit this download resolved
};

// The recipe, then "\n<role>=<checkpoint>" per checkpoint in role order.
std::string selection_signature(const ModelInfo& model);

// Rewrites the record for the model and the role (empty means "main"),
// keeping other models' entries. The whole read-change-write holds an
// exclusive lock on the repository directory and the file is replaced
// atomically, so a crash or a second writer never loses an entry; the
// ".nimbari_registry.json.lock" file earlier builds left there is removed. An
// unreadable record is replaced; a failed save throws.
void record_processed_model(const std::filesystem::path& repo_dir, const ModelInfo& model,
                            const ProvenanceUpdate& update, const std::string& role);

// Removes from each repository directory of the hub cache (not below it) the
// temporary files of record saves whose writer is gone. Other programs and
// other servers share the cache: no other name is touched.
void remove_cut_off_record_saves(const std::filesystem::path& hub_dir);

// The snapshot recorded for the model while its selection still matches;
// empty otherwise and on any failure.
std::string recorded_snapshot(const std::filesystem::path& repo_dir, const ModelInfo& model);

// <repo_dir>/snapshots/<refs/main> when it exists, else empty.
std::filesystem::path active_snapshot_dir(const std::filesystem::path& repo_dir);

// Removes the snapshot directory unless it is <repo_dir>/snapshots/<commit>;
// a failure is a warning only.
void remove_unused_snapshot(const std::filesystem::path& repo_dir, const std::string& snapshot_dir,
                            const std::string& commit);

// The member's text when present and not null, else the fallback; another
// type throws the JSON type error.
std::string json_string_member_or(const nlohmann::json& object, const std::string& key, const std::string& fallback);

}  // namespace nimbo::models
