#pragma once
// A host for recipe and backend availability tests: a private cache
// directory for installed backends, settings over the shipped defaults, a
// PATH that holds only the programs a test puts there, and a container
// engine on which every setup check passes.

#include <string>

#include <nlohmann/json.hpp>

#include "server/config/config_file.h"
#include "server/config/runtime_config.h"
#include "server/system_info/backend_policy.h"
#include "server/utils/json/json_file.h"
#include "server/utils/paths/path_utils.h"
#include "tests/support/fake_container_host.h"
#include "tests/system_info/machine_tree.h"

namespace nimbo::testing {

class BackendHost {
public:
    explicit BackendHost(const nlohmann::json& settings = nlohmann::json::object())
        : config(utils::deep_merge_json(ConfigFile::load_builtin_defaults(), settings)) {
        utils::set_cache_dir_override(cache.str());
        RuntimeConfig::set_instance(&config);
    }
    ~BackendHost() {
        RuntimeConfig::set_instance(nullptr);
        utils::set_cache_dir_override("");
        set_latest_release_lookup({});
    }
    BackendHost(const BackendHost&) = delete;
    BackendHost& operator=(const BackendHost&) = delete;

    // <cache>/bin/<recipe>/<key> with the program one level down and, when
    // given, a version record.
    std::filesystem::path install(const std::string& recipe, const std::string& key, const std::string& program,
                                  const std::string& version_record = "") const {
        const std::filesystem::path dir = cache.path() / "bin" / recipe / key;
        write_script(dir / "build" / program, "exit 0\n");
        if (!version_record.empty()) write_file(dir / "version.txt", version_record);
        return dir / "build" / program;
    }
    void put_on_path(const std::string& program) const { write_script(tools.path() / program, "exit 0\n"); }

    ScopedTempDir cache;
    ScopedTempDir tools;
    ScopedEnv no_defaults_override{"NIMBARI_DEFAULTS_PATH", std::nullopt};
    ScopedEnv path{"PATH", tools.str()};
    RuntimeConfig config;
    FakeHost container_host = passing_podman_host();
    ScopedContainerHost container_scope{container_host};
};

}  // namespace nimbo::testing
