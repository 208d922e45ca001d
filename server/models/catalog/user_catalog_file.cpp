#include "server/models/catalog/user_catalog_file.h"

#include "server/utils/json/json_file.h"

using nlohmann::json;

namespace nimbo::models {
namespace {

json read_object(const std::string& path) {
    json loaded = utils::load_optional_json(path);
    return loaded.is_object() ? loaded : json::object();
}

}  // namespace

UserCatalogFile::UserCatalogFile(json builtin, std::string path)
    : path_(std::move(path)),
      builtin_(std::make_shared<const json>(std::move(builtin))),
      document_(std::make_shared<const json>(read_object(path_))) {}

RegistryDocuments::Pin UserCatalogFile::snapshot() const { return {builtin_, document_.load()}; }

bool UserCatalogFile::update(const std::function<bool(json&)>& change) {
    std::lock_guard lock(write_mutex_);
    json document = read_object(path_);
    if (!change(document)) return false;
    utils::save_json_atomic(path_, document, utils::SavedAccess::OwnerOnly);
    document_.store(std::make_shared<const json>(std::move(document)));
    return true;
}

}  // namespace nimbo::models
