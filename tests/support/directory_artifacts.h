#pragma once
// A model artifact store for route tests: every model's main file lies in
// one directory, named after the model ("/" turned into "_", plus ".gguf");
// the models named in `downloaded` are complete. Deletes nothing.

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <utility>

#include "server/models/artifacts/artifact_store.h"
#include "server/recipes/model_info.h"

namespace nimbo::testing {

class DirectoryArtifacts final : public models::ModelArtifactStore {
public:
    DirectoryArtifacts(std::filesystem::path dir, std::set<std::string> downloaded)
        : dir_(std::move(dir)), downloaded_(std::move(downloaded)) {}
    bool complete(const ModelInfo& model) const override { return downloaded_.count(model.name) > 0; }
    void resolve_model_paths(ModelInfo& model) const override {
        std::string file = model.name;
        std::replace(file.begin(), file.end(), '/', '_');
        model.resolved_paths["main"] = (dir_ / (file + ".gguf")).string();
    }
    models::ArtifactDeletion delete_artifacts(const ModelInfo&, const models::StoreSnapshot&) const override {
        return {};
    }
    models::OrphanReport cleanup_orphaned_cache(const models::StoreSnapshot&, bool) const override { return {}; }

private:
    std::filesystem::path dir_;
    std::set<std::string> downloaded_;
};

}  // namespace nimbo::testing
