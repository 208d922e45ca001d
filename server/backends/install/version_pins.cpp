#include "server/backends/install/version_pins.h"

#include <memory>
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "server/system_info/backend_locations.h"
#include "server/utils/json/json_file.h"
#include "server/utils/paths/path_utils.h"

namespace nimbo::backends {

using nlohmann::json;

std::string backend_versions_path() { return utils::get_resource_path("resources/backend_versions.json"); }

const json& backend_versions_document() {
    static std::mutex mutex;
    static std::unique_ptr<const json> document;  // guarded by mutex until set, then read only
    std::lock_guard<std::mutex> lock(mutex);
    if (!document) document = std::make_unique<const json>(utils::load_json_file(backend_versions_path()));
    return *document;
}

std::string get_pinned_backend_version(const std::string& recipe, const std::string& backend) {
    const std::string key = backend_key(recipe, backend);
    const json document = utils::load_json_file(backend_versions_path());
    const auto section = document.is_object() ? document.find(recipe) : document.end();
    if (!document.is_object() || section == document.end() || !section->is_object())
        throw std::runtime_error("backend_versions.json is missing '" + recipe + "' section");
    const auto pin = section->find(key);
    if (pin == section->end() || !pin->is_string())
        throw std::runtime_error("backend_versions.json is missing version for backend: " + recipe + ":" + key);
    return pin->get<std::string>();
}

}  // namespace nimbo::backends
