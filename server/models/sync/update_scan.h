#pragma once
// The update scan: whether the registry of each downloaded model now holds
// newer files than the local copy. It works per repository: every repository
// a candidate model reads from is listed once, and each of its models is
// compared with its baseline (the snapshot its provenance record holds, else
// the revision of its local snapshot). On Hugging Face a differing revision
// is checked file by file, so a commit that leaves the model's own files
// alone is no update. What it finds goes to a hook that writes the models'
// update_available flags into the store. Offline it does nothing.

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace nimbo::models {

class ArtifactSourceBinder;
class ModelArtifactStore;
struct StoreSnapshot;

struct UpdateScanResult {
    std::vector<std::string> updates{};           // display names, sorted
    std::vector<std::string> up_to_date{};        // display names whose every repository is current, sorted
    std::map<std::string, std::string> failed{};  // display name to reason
};

// What one scan found, in scoped names.
struct ScanDetermination {
    std::set<std::string> checked{};  // every repository of the model answered
    std::set<std::string> updated{};  // at least one repository holds newer artifacts
    std::vector<std::string> candidates{};
};

// Non-owning; lives for one call. apply_determination must be set.
struct UpdateScanContext {
    const ModelArtifactStore* artifact_store = nullptr;
    std::function<void()> ensure_current{};
    std::function<std::shared_ptr<const StoreSnapshot>()> snapshot{};
    const ArtifactSourceBinder* binder = nullptr;
    std::function<bool()> cancel_requested{};  // polled before each repository
    std::function<void(const ScanDetermination&, UpdateScanResult&)> apply_determination{};
};

// Targets are bare or scoped names; none means every downloaded model. The
// failures of one repository land in `failed`; anything outside the
// repositories (the store, the determination hook) throws.
UpdateScanResult run_update_scan(const UpdateScanContext& context, const std::vector<std::string>& targets);

}  // namespace nimbo::models
