#pragma once
// A host for backend install tests: a private cache directory (its bin/ tree
// is where installs land), the loopback release host with its CA trusted in
// this process, settings over the shipped defaults, and no token, source or
// opt-in inherited from the environment.

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "server/config/config_file.h"
#include "server/config/runtime_config.h"
#include "server/utils/json/json_file.h"
#include "server/utils/paths/path_utils.h"
#include "tests/support/release_host.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace nimbo::testing {

class InstallHost {
public:
    InstallHost() {
        utils::set_cache_dir_override(cache.str());
        releases.use_in_this_process();
    }
    ~InstallHost() {
        RuntimeConfig::set_instance(nullptr);
        utils::set_cache_dir_override("");
    }
    InstallHost(const InstallHost&) = delete;
    InstallHost& operator=(const InstallHost&) = delete;

    // Settings over the shipped defaults, in force until the host goes ({} for none).
    void configure(const nlohmann::json& settings) {
        config = std::make_unique<RuntimeConfig>(utils::deep_merge_json(
            ConfigFile::load_builtin_defaults(), settings.is_null() ? nlohmann::json::object() : settings));
        RuntimeConfig::set_instance(config.get());
    }

    std::filesystem::path bin() const { return cache.path() / "bin"; }
    std::filesystem::path install_dir(const std::string& recipe, const std::string& key) const {
        return bin() / recipe / key;
    }

    // A release of the llama.cpp cpu backend: a ZIP holding `program` under build/bin.
    std::string publish_llamacpp_cpu(const std::string& tag, const std::string& program = "llama-server",
                                     const std::string& text = "fake backend") {
        const std::string name = "llama-" + tag + "-bin-ubuntu-x64.zip";
        releases.asset("ggml-org/llama.cpp", tag, name,
                       make_archive(name, {{"build/bin/" + program, fake_executable_script(text), true},
                                           {"build/LICENSE", "MIT\n"}}));
        return name;
    }

    ScopedTempDir cache;
    ScopedEnv no_token{"GITHUB_TOKEN", std::nullopt};
    ScopedEnv no_gh_token{"GH_TOKEN", std::nullopt};
    ScopedEnv no_source{"NIMBARI_BACKEND_SOURCE", std::nullopt};
    ScopedEnv no_opt_in{"NIMBARI_ALLOW_UNVERIFIED_BACKEND_DOWNLOADS", std::nullopt};
    ScopedEnv no_defaults_override{"NIMBARI_DEFAULTS_PATH", std::nullopt};
    ScopedEnv no_cpu_bin{"NIMBARI_LLAMACPP_CPU_BIN", std::nullopt};
    ReleaseHost releases;
    std::unique_ptr<RuntimeConfig> config;
};

}  // namespace nimbo::testing
