#pragma once

#include "server/utils/paths/path_platform.h"

namespace nimbo::utils {

// XDG directories under the user's home, resources beside the executable and
// then in the source tree of a developer build.
class LinuxPathPlatform final : public PathPlatform {
public:
    std::string get_env(const std::string& name) const override;
    void set_env(const std::string& name, const std::string& value) override;
    void unset_env(const std::string& name) override;
    std::filesystem::path to_path(const std::string& utf8) const override;
    std::string to_utf8(const std::filesystem::path& path) const override;
    std::string executable_dir() const override;
    std::string default_cache_dir(const std::string& preferred) const override;
    std::string default_config_dir(const std::string& preferred) const override;
    std::string temp_dir() const override;
    std::string legacy_cache_dir() const override;
    std::vector<std::string> resource_search_dirs() const override;
    std::string default_hf_hub_dir() const override;
};

}  // namespace nimbo::utils
