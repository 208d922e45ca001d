#pragma once
// The operating system's answers about paths, environment and default
// directories. One process-wide instance serves every caller (see
// nimbo::utils::path_platform() in server/utils/paths/path_utils.h).

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace nimbo::utils {

class PathPlatform {
public:
    virtual ~PathPlatform() = default;

    // Empty when the variable is unset or empty.
    virtual std::string get_env(const std::string& name) const = 0;
    virtual void set_env(const std::string& name, const std::string& value) = 0;
    virtual void unset_env(const std::string& name) = 0;

    // Strict: text that is not valid UTF-8 throws std::system_error.
    virtual std::filesystem::path to_path(const std::string& utf8) const = 0;
    // Never throws.
    virtual std::string to_utf8(const std::filesystem::path& path) const = 0;

    virtual std::string executable_dir() const = 0;
    // The preferred value when not empty, else the platform default.
    virtual std::string default_cache_dir(const std::string& preferred) const = 0;
    virtual std::string default_config_dir(const std::string& preferred) const = 0;
    virtual std::string temp_dir() const = 0;
    // An older cache location to migrate from; empty when there is none.
    virtual std::string legacy_cache_dir() const = 0;
    // Searched for resource files after the executable directory.
    virtual std::vector<std::string> resource_search_dirs() const = 0;
    virtual std::string default_hf_hub_dir() const = 0;
};

std::unique_ptr<PathPlatform> make_path_platform();

}  // namespace nimbo::utils
