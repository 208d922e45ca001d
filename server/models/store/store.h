#pragma once
// The published model set. The store holds one immutable StoreSnapshot at a
// time and replaces it whole: readers load the current snapshot atomically
// and keep it as long as they need, without locks. A stale set is recomposed
// by the first reader that needs it; small changes (a finished download,
// saved options, a deletion, cloud rows) edit a copy of the current models in
// a write transaction and publish it without recomposing. A composition that
// overlapped a publication or an invalidation is discarded and run again.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "server/models/catalog/catalog_set.h"
#include "server/models/store/model_match.h"
#include "server/models/store/name_index.h"
#include "server/recipes/model_info.h"

namespace nimbo::models {

class AliasManager;
class ModelArtifactStore;
struct ScanDetermination;
struct UpdateScanResult;

// One model the host-fit filter removed.
struct FilterEntry {
    std::string name{};    // the model's map name
    std::string reason{};  // shown to users
    int32_t memory = 0;    // 1 when a memory rule removed it, 0 when its recipe cannot run here
};

struct FilterReasons {
    std::vector<FilterEntry> entries{};  // in model-name order
    // Recipes that lost a model to a general memory rule and kept none, in name order.
    std::vector<std::string> memory_hidden_recipes{};
    std::map<std::string, ModelInfo> hidden_models{};
};

struct CompositionResult {
    std::map<std::string, ModelInfo> models{};  // already filtered for this host
    std::shared_ptr<const FilterReasons> filter_reasons{};
    std::vector<std::shared_ptr<ModelCatalog>> catalogs{};
    uint32_t downloaded_count = 0;
};

struct StoreSnapshot {
    std::map<std::string, ModelInfo> models{};
    NameIndex names{};
    std::shared_ptr<const FilterReasons> filter_reasons{};  // may be null
    std::vector<CatalogDescriptor> catalogs{};              // in catalog-set order
    // Models that the routing policies of router collections use as classifiers.
    std::set<std::string> routing_helpers{};
    // Recipes of the models and of the models the host filter removed.
    std::set<std::string> recipe_names{};
    bool complete = false;  // the store was current at publication
    uint64_t generation = 0;
};

// The classifier model names of a compiled routing policy. The routing
// subsystem installs the real reader; until then policies name none.
using RoutePolicyClassifiers = std::function<std::vector<std::string>(const CompiledRoutePolicy&)>;
void set_route_policy_classifiers(RoutePolicyClassifiers classifiers);

class ModelStore {
public:
    using Composer = std::function<CompositionResult()>;

    // A write transaction. It holds the store's write lock and owns a copy of
    // the current models. commit() publishes them and throws when that fails;
    // a transaction left without commit publishes when it ends normally and
    // publishes nothing when it ends by an exception, so an edit cut short is
    // never seen. Neither path publishes half an edit.
    class Write {
    public:
        explicit Write(ModelStore& store);
        ~Write();
        Write(const Write&) = delete;
        Write& operator=(const Write&) = delete;

        std::map<std::string, ModelInfo>& models() { return store_.working_models_; }
        // Marks the store stale; the publication is then an incomplete snapshot.
        void invalidate();
        void commit();

    private:
        ModelStore& store_;
        std::unique_lock<std::mutex> lock_;
        int uncaught_at_start_;
        bool done_ = false;
    };

    // An empty composer never rebuilds. The alias manager may be null.
    ModelStore(Composer composer, const AliasManager* aliases);

    // Marks the set stale; nothing is recomposed until a read needs it.
    void invalidate();
    // Recomposes a stale set, at most 4 attempts; composer failures propagate.
    void ensure_current();

    std::shared_ptr<const StoreSnapshot> snapshot();
    std::shared_ptr<const StoreSnapshot> current_snapshot() const { return current_.load(); }
    uint64_t generation() const { return current_.load()->generation; }
    bool is_current() const;

    // The name index's key for the name, else the name.
    std::string resolve_name(const std::string& name);
    // The display name of a key, else the key.
    std::string display_name(const std::string& key);
    bool contains(const std::string& name);
    // Exact key, no rebuild; null when absent.
    std::shared_ptr<const ModelInfo> find(const std::string& key) const;
    // Through the name index; throws "Model not found: " + name.
    std::shared_ptr<const ModelInfo> get(const std::string& name);
    // Why the host-fit filter left the model out; for a rule that
    // `disable_model_filtering` turns off, followed by that way to list it.
    std::string filter_reason(const std::string& name);
    // Keyed by display name, each copy's name replaced by it.
    std::map<std::string, ModelInfo> list_models();
    std::map<std::string, ModelInfo> list_downloaded_models();
    // Role to lexically normalised path of the model stored under info.name.
    std::map<std::string, std::filesystem::path> resolved_paths_of(const ModelInfo& info) const;
    // The target an alias binds the name to; nothing for a name that is no alias.
    std::optional<std::string> alias_target(const std::string& name) const;
    // Trimmed name, then alias, then without a trailing ":latest", then the name as given.
    std::optional<ModelMatch> find_match(const std::string& requested);
    // A request's name read from one snapshot: without a trailing ":latest"
    // (when allowed) where the name is no model and no alias, then an alias
    // taken to its target's key (find_match), then that name's key and record.
    ModelLookup look_up_requested(const std::string& requested, bool allow_latest_tag);

    // --- Patches (no recomposition) ---------------------------------------

    // The downloaded flag re-checked against the files; a model whose files
    // are gone is patched to not downloaded. `artifacts` may be null.
    bool is_downloaded(const ModelArtifactStore* artifacts, const std::string& name);
    // After a download, or after a model's files were found missing.
    void patch_download(const ModelArtifactStore* artifacts, const std::string& name, bool downloaded,
                        const ModelInfo* expected = nullptr);
    // Inside an open Write: the record's recipe_options replace those of the entry of its name.
    static void patch_options(std::map<std::string, ModelInfo>& models, const ModelInfo& record);
    // After a deletion: a "user." or uploaded model leaves the set, any other is marked not downloaded.
    void patch_removed(const std::string& name);
    // After an update scan, in one write: each checked model that did not fail
    // gets update_available = updated; the result's lists are filled in
    // display names (models that failed stay out of both).
    void apply_update_determination(const ScanDetermination& determination, UpdateScanResult& result);

private:
    struct Counters {
        uint64_t generation = 0;
        uint64_t changes = 0;
    };

    // Builds the snapshot off to the side and swaps it in; throws before the swap.
    void publish_locked(std::map<std::string, ModelInfo> models, std::shared_ptr<const FilterReasons> reasons);
    // One attempt; false when the composition was voided.
    bool rebuild_once();
    bool commit(const Counters& noted, CompositionResult& result);
    std::shared_ptr<const StoreSnapshot> read();
    std::optional<ModelMatch> match_name(const std::shared_ptr<const StoreSnapshot>& snap, const std::string& name);
    std::optional<ModelMatch> find_match_in(const std::shared_ptr<const StoreSnapshot>& snap,
                                            const std::string& requested);

    Composer composer_;
    const AliasManager* aliases_;
    mutable std::mutex write_mutex_;
    std::mutex rebuild_mutex_;                         // taken before write_mutex_, never after
    std::map<std::string, ModelInfo> working_models_;  // guarded by write_mutex_; empty outside a Write
    std::atomic<std::shared_ptr<const StoreSnapshot>> current_;
    CatalogSet catalog_set_;           // written under write_mutex_
    uint64_t generation_counter_ = 0;  // guarded by write_mutex_
    uint64_t change_counter_ = 0;      // guarded by write_mutex_
    bool is_current_ = false;          // guarded by write_mutex_
    // is_current_ for readers, without the lock: set once a composition is
    // published, cleared with is_current_ (both under write_mutex_).
    std::atomic<bool> current_seen_{false};
};

// For collections of the map that contain `name`: the pairs (collection,
// downloaded) whose downloaded state would change when the model's state is
// `downloaded`, in map order.
std::vector<std::pair<std::string, bool>> collection_download_changes(const std::map<std::string, ModelInfo>& models,
                                                                      const std::string& name, bool downloaded);

}  // namespace nimbo::models
