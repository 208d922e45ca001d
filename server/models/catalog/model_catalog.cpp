/*
 * Merges model records by name and supplies catalogs whose records come from a callback. Both
 * enumerate methods fetch the complete list first and only then add to the accumulator, so a
 * callback that throws leaves no partial result of its own. The accumulator keeps or replaces a
 * held record by the policy passed with the row.
 */
#include "server/models/catalog/model_catalog.h"

namespace nimbo::models {

AddResult CatalogAccumulator::add(CatalogRow row, MergePolicy policy) {
    const auto it = models.find(row.model.name);
    if (it == models.end()) {
        // Copied out first because the model holding the name is moved from in the same call.
        std::string name = row.model.name;
        models.emplace(std::move(name), std::move(row.model));
        return AddResult::Stored;
    }
    if (policy != MergePolicy::Replace) return AddResult::Dropped;
    // Replace swaps the entire record; fields of the earlier one are not merged in.
    it->second = std::move(row.model);
    return AddResult::Stored;
}

ListedCatalog::ListedCatalog(const std::string& provider, Lister lister)
    : descriptor_{.id = "listed:" + provider,
                  .required = false,
                  .token = "listed-" + provider,
                  .title = "Cloud: " + provider,
                  .summary = "A cloud provider's own model listing.",
                  .notes = {"A provider that will not answer costs only its own entries."},
                  .example = "",
                  .config_key = "",
                  .host_specific = true,
                  .order = 40,
                  .merge_policy = MergePolicy::KeepFirst},
      lister_(std::move(lister)) {}

void ListedCatalog::enumerate(CatalogAccumulator& accumulator) const {
    std::vector<ModelInfo> records;
    try {
        records = lister_();
    } catch (...) {
        // The listing reports its own failures; here it only costs its records.
        return;
    }
    for (ModelInfo& record : records) accumulator.add({descriptor_.id, std::move(record)}, descriptor_.merge_policy);
}

EnumeratedCatalog::EnumeratedCatalog(CatalogDescriptor descriptor, Enumerator enumerator, ConflictCallback on_conflict)
    : descriptor_(std::move(descriptor)), enumerator_(std::move(enumerator)), on_conflict_(std::move(on_conflict)) {}

void EnumeratedCatalog::enumerate(CatalogAccumulator& accumulator) const {
    std::vector<ModelInfo> records;
    try {
        // The callback sees what earlier catalogs added, but none of its own records yet.
        records = enumerator_(accumulator);
    } catch (...) {
        // Enumerators log their own failures.
        if (descriptor_.required) throw;
        return;
    }
    for (ModelInfo& record : records) {
        // Taken before the move, since on_conflict_ needs the name after the record has been given
        // away.
        std::string name = record.name;
        const AddResult result = accumulator.add({descriptor_.id, std::move(record)}, descriptor_.merge_policy);
        if (result == AddResult::Dropped && on_conflict_) on_conflict_(name);
    }
}

}  // namespace nimbo::models
