#pragma once
// A model manager for tests that pull from the loopback hub: its catalogs,
// configuration and hub cache in one temporary directory, Hugging Face as
// the default source and a host with room for every model.

#include <filesystem>
#include <memory>
#include <string>

#include "server/models/catalog_model_manager.h"
#include "tests/support/test_files.h"

namespace nimbo::testing {

// dir/resources/server_models.json (an empty built-in catalog unless one is
// there), dir/config, dir/cache; the hub cache is dir/hub.
inline std::unique_ptr<CatalogModelManager> make_hub_model_manager(const std::filesystem::path& dir) {
    if (!std::filesystem::exists(dir / "resources" / "server_models.json"))
        write_file(dir / "resources" / "server_models.json", "{}");
    ModelManagerOptions options;
    options.cache_dir = (dir / "cache").string();
    options.config_dir = (dir / "config").string();
    options.resources_dir = (dir / "resources").string();
    options.models_dir = (dir / "hub").string();
    options.default_model_source = [] { return std::string("huggingface"); };
    options.host_availability = [] {
        models::HostAvailability host;
        host.system_ram_gb = 64;
        return host;
    };
    return std::make_unique<CatalogModelManager>(std::move(options));
}

}  // namespace nimbo::testing
