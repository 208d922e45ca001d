#pragma once
// The one in-memory owner of "user_models.json" (the rows of the models the
// user pulled or registered) beside the built-in catalog document, so that one
// snapshot yields both. Readers take immutable copies without a lock; writers
// are serialised, and each change starts from the file on disk, so an edit
// made to the file by hand between two changes survives.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "server/models/catalog/json_catalog.h"

namespace nimbo::models {

class UserCatalogFile {
public:
    // A missing file or one that is not an object gives {}; a file that does
    // not parse throws the loader's error.
    UserCatalogFile(nlohmann::json builtin, std::string path);

    // The file's path, named where its rows are refused.
    const std::string& path() const { return path_; }

    // Both documents, each read atomically (not as one pair).
    RegistryDocuments::Pin snapshot() const;

    // Re-reads the file and hands it to change; when change answers true the
    // document is saved atomically and published. Returns change's answer.
    // Every failure passes to the caller with the published document unchanged.
    bool update(const std::function<bool(nlohmann::json& document)>& change);

private:
    const std::string path_;
    const std::shared_ptr<const nlohmann::json> builtin_;
    std::atomic<std::shared_ptr<const nlohmann::json>> document_;
    std::mutex write_mutex_;  // held for the whole of a change
};

}  // namespace nimbo::models
