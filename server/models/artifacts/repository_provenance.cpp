/*
 * Keeps a JSON record in each repository directory of which model took which checkpoints at which
 * snapshot. record_processed_model rewrites it under a directory lock, and recorded_snapshot reads
 * it back without one, relying on the atomic replacement, and trusts an entry only while the
 * model's selection signature still matches. The remaining functions find the snapshot refs/main
 * names, delete one that was not kept and clear temporary files left by interrupted saves.
 */
#include "server/models/artifacts/repository_provenance.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "server/recipes/backend_ops.h"
#include "server/utils/json/json_file.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace nimbo::models {
namespace {

constexpr const char* kTag = "RepositoryProvenance";
constexpr const char* kRecordName = ".nimbari_registry.json";
// The lock file earlier builds left beside the record.
constexpr const char* kLeftoverLockName = ".nimbari_registry.json.lock";

// Treats a wrong type like absence, so a damaged record reads as an empty one. The pointer leads
// into holder and lasts only as long as that member does.
const json* object_member(const json& holder, const std::string& key) {
    if (!holder.is_object()) return nullptr;
    const auto it = holder.find(key);
    return it != holder.end() && it->is_object() ? &*it : nullptr;
}

}  // namespace

// A recipe "r" with main "org/repo:Q4" gives "r\nmain=org/repo:Q4". Changing the format makes
// every stored selection mismatch, so recorded_snapshot would return empty for them.
std::string selection_signature(const ModelInfo& model) {
    std::string signature = model.recipe;
    for (const auto& [role, checkpoint] : model.checkpoints) signature += "\n" + role + "=" + checkpoint;
    return signature;
}

std::string json_string_member_or(const json& object, const std::string& key, const std::string& fallback) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return fallback;
    return it->get<std::string>();
}

void record_processed_model(const fs::path& repo_dir, const ModelInfo& model, const ProvenanceUpdate& update,
                            const std::string& role) {
    const fs::path record_path = repo_dir / kRecordName;
    const bool main_role = role.empty() || role == "main";
    // The directory has to exist before it can be locked.
    utils::create_directories_checked(repo_dir);
    // Held from the read to the rename: a second writer reads what this one wrote.
    const utils::DirectoryLock lock(repo_dir);
    std::error_code ignored;
    fs::remove(repo_dir / kLeftoverLockName, ignored);

    json existing;
    try {
        if (fs::exists(record_path)) existing = utils::load_json_file(utils::path_to_utf8(record_path));
    } catch (const std::exception&) {
        existing = nullptr;  // unreadable: replaced below
    }
    json models = json::object();
    if (const json* loaded = object_member(existing, "processed_models")) models = *loaded;

    // Points into models, so whatever is kept from it must be copied before the assignment to
    // models[model.name] below.
    const json* previous = object_member(models, model.name);
    json entry = json::object();
    if (main_role) {
        if (previous) {
            // With A recorded and B now active, A is kept as previous_snapshot_id; downloading the
            // same snapshot again writes no such member.
            const auto old = previous->find("snapshot_id");
            if (old != previous->end() && old->is_string() && old->get<std::string>() != update.active_snapshot)
                entry["previous_snapshot_id"] = *old;
        }
        entry["selection"] = selection_signature(model);
        entry["snapshot_id"] = update.processed_snapshot;
    }
    json checkpoints = json::object();
    // Starts from the checkpoints already recorded, so that updating one role leaves the other
    // roles' entries in place.
    if (previous)
        if (const json* kept = object_member(*previous, "checkpoints")) checkpoints = *kept;
    const std::string key = main_role ? "main" : role;
    checkpoints[key] = {{"selection", key + "=" + model.checkpoint(key)}, {"snapshot_id", update.processed_snapshot}};
    entry["checkpoints"] = std::move(checkpoints);
    models[model.name] = std::move(entry);

    // These top-level members describe the latest download, whichever model it was for; only
    // processed_models carries over from the old record.
    json document = {{"source", update.source},
                     {"repo_id", update.repo_id},
                     {"revision", update.revision},
                     {"snapshot_id", update.active_snapshot},
                     {"processed_models", std::move(models)}};
    if (!main_role) document["version"] = 2;
    utils::save_json_atomic(utils::path_to_utf8(record_path), document);
}

void remove_cut_off_record_saves(const fs::path& hub_dir) {
    std::error_code ec;
    for (fs::directory_iterator it(hub_dir, ec), end; !ec && it != end; it.increment(ec)) {
        // Separate from ec, so one entry whose type cannot be read is passed over instead of
        // ending the walk.
        std::error_code kind;
        if (it->is_directory(kind)) utils::remove_stale_temp_files(utils::path_to_utf8(it->path()), kRecordName);
    }
}

// The catch also covers type errors, such as a snapshot_id that is a number, so a caller sees only
// a usable text or an empty one.
std::string recorded_snapshot(const fs::path& repo_dir, const ModelInfo& model) {
    try {
        const fs::path record_path = repo_dir / kRecordName;
        if (!fs::exists(record_path)) return {};
        const json document = utils::load_json_file(utils::path_to_utf8(record_path));
        const json* models = object_member(document, "processed_models");
        const json* entry = models ? object_member(*models, model.name) : nullptr;
        if (!entry) return {};
        if (json_string_member_or(*entry, "selection", "") != selection_signature(model)) return {};
        return json_string_member_or(*entry, "snapshot_id", "");
    } catch (const std::exception&) {
        return {};
    }
}

// refs/main can name a commit whose directory is absent, hence the check on disk.
fs::path active_snapshot_dir(const fs::path& repo_dir) {
    const std::string commit = backends::read_hf_ref_main(repo_dir);
    if (commit.empty()) return {};
    const fs::path snapshot = repo_dir / "snapshots" / utils::utf8_to_path(commit);
    return utils::path_exists(snapshot) ? snapshot : fs::path();
}

void remove_unused_snapshot(const fs::path& repo_dir, const std::string& snapshot_dir, const std::string& commit) {
    // With an empty commit, kept would be the snapshots directory itself and could not shield the
    // active snapshot from removal.
    if (repo_dir.empty() || snapshot_dir.empty() || commit.empty()) return;
    const fs::path snapshot = utils::utf8_to_path(snapshot_dir);
    const fs::path kept = repo_dir / "snapshots" / utils::utf8_to_path(commit);
    std::error_code ec;
    if (!fs::exists(snapshot, ec)) return;
    // Compares the directories themselves, not their spelling, so a different path to the kept
    // snapshot is still recognised.
    if (fs::equivalent(snapshot, kept, ec) && !ec) return;
    ec.clear();
    fs::remove_all(snapshot, ec);
    if (ec)
        LOG_WARNING(kTag) << "Could not remove unused snapshot: " << utils::path_to_utf8(snapshot) << " ("
                          << ec.message() << ")";
}

}  // namespace nimbo::models
