#pragma once
// A catalog is a source of model records. The model set is composed by asking
// every catalog, in ascending order, to add its records to one accumulator;
// the accumulator settles name clashes by the adding catalog's merge policy.
// Catalogs are immutable once built and may be enumerated by several
// compositions at once.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "server/recipes/model_info.h"

namespace nimbo::models {

// What a record does when its name is already held.
enum class MergePolicy : int32_t {
    KeepFirst = 0,  // the held record stays; the clash is reported
    Replace = 1,    // the later catalog wins
};

struct CatalogDescriptor {
    // Unique in the catalog set: "server_models.json", "listed:" + provider ...
    std::string id{};
    // A failure to produce the records fails the whole composition.
    bool required = false;
    std::string token{};  // short machine name of the catalog kind
    std::string title{};
    std::string summary{};
    std::vector<std::string> notes{};
    std::string example{};     // empty for every catalog of the system
    std::string config_key{};  // the setting that configures the catalog, or empty
    bool host_specific = false;
    int32_t order = 0;  // built-in 0, user 10, configured 15, extra 20, backends 30, clouds 40
    MergePolicy merge_policy = MergePolicy::KeepFirst;
};

// What a catalog hands to the accumulator.
struct CatalogRow {
    std::string catalog_id{};
    ModelInfo model{};
};

enum class AddResult : int32_t {
    Stored = 0,   // inserted, or replaced the held record
    Dropped = 1,  // a held record of that name was kept
};

// The records of one composition, by name. Belongs to one thread.
struct CatalogAccumulator {
    std::map<std::string, ModelInfo> models{};

    // Consumes the row in every case; names compare byte-wise.
    AddResult add(CatalogRow row, MergePolicy policy);
};

class ModelCatalog {
public:
    virtual ~ModelCatalog() = default;
    // Valid as long as the catalog lives.
    virtual const CatalogDescriptor& descriptor() const = 0;
    virtual void enumerate(CatalogAccumulator& accumulator) const = 0;
};

// A cloud provider's own model listing ("listed:" + provider, order 40).
// Whatever the lister throws costs only this catalog's records, silently.
class ListedCatalog final : public ModelCatalog {
public:
    using Lister = std::function<std::vector<ModelInfo>()>;

    ListedCatalog(const std::string& provider, Lister lister);
    const CatalogDescriptor& descriptor() const override { return descriptor_; }
    void enumerate(CatalogAccumulator& accumulator) const override;

private:
    CatalogDescriptor descriptor_;
    Lister lister_;
};

// Records produced by a function that sees the records gathered so far. A
// failing enumerator fails the composition when the catalog is required and
// contributes nothing otherwise.
class EnumeratedCatalog final : public ModelCatalog {
public:
    using Enumerator = std::function<std::vector<ModelInfo>(const CatalogAccumulator&)>;
    // Given the name of a record that was dropped for a clash.
    using ConflictCallback = std::function<void(const std::string&)>;

    EnumeratedCatalog(CatalogDescriptor descriptor, Enumerator enumerator, ConflictCallback on_conflict);
    const CatalogDescriptor& descriptor() const override { return descriptor_; }
    void enumerate(CatalogAccumulator& accumulator) const override;

private:
    CatalogDescriptor descriptor_;
    Enumerator enumerator_;
    ConflictCallback on_conflict_;
};

}  // namespace nimbo::models
