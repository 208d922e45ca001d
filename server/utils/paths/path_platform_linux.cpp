/*
 * Answers the platform questions on Linux from the environment, /proc and the standard library.
 * The cache and config directories share base_dir, which takes the caller's choice, then an
 * absolute XDG value, then a folder under HOME. Without HOME some lookups throw and the legacy one
 * returns an empty string, so callers must expect both.
 */
#include "server/utils/paths/path_platform_linux.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "server/utils/text/utf8.h"

namespace nimbo::utils {
namespace {

// XDG base directories must be absolute; a relative value is ignored.
std::string xdg_dir(const PathPlatform& p, const char* var) {
    std::string value = p.get_env(var);
    if (!value.empty() && value.front() == '/') return value;
    return {};
}

// An XDG base directory: its variable, its conventional folder under the
// home directory, and its name in errors.
struct BaseDirectory {
    const char* xdg_var;
    const char* home_folder;
    const char* what;
};

constexpr BaseDirectory kCacheBase{.xdg_var = "XDG_CACHE_HOME", .home_folder = ".cache", .what = "cache"};
constexpr BaseDirectory kConfigBase{.xdg_var = "XDG_CONFIG_HOME", .home_folder = ".config", .what = "config"};

// `preferred` when given, else "nimbari" under the XDG base directory, else
// under the home directory's conventional folder.
std::string base_dir(const PathPlatform& p, const std::string& preferred, const BaseDirectory& base) {
    if (!preferred.empty()) return preferred;
    std::string xdg = xdg_dir(p, base.xdg_var);
    // With XDG_CACHE_HOME=/var/c the cache is /var/c/nimbari; with it unset or relative and
    // HOME=/home/u it is /home/u/.cache/nimbari.
    if (!xdg.empty()) return xdg + "/nimbari";
    std::string home = p.get_env("HOME");
    if (home.empty())
        throw std::runtime_error(std::string("HOME is not set; cannot resolve Nimbari ") + base.what + " directory");
    return home + "/" + base.home_folder + "/nimbari";
}

}  // namespace

std::unique_ptr<PathPlatform> make_path_platform() { return std::make_unique<LinuxPathPlatform>(); }

std::string LinuxPathPlatform::get_env(const std::string& name) const {
    // Copied into a string at once, because a later setenv or unsetenv may invalidate the pointer
    // getenv returns.
    const char* value = std::getenv(name.c_str());
    return value ? std::string(value) : std::string();
}

void LinuxPathPlatform::set_env(const std::string& name, const std::string& value) {
    // The final argument of 1 makes setenv replace a value that is already there.
    if (name.empty() || name.find('=') != std::string::npos || ::setenv(name.c_str(), value.c_str(), 1) != 0)
        throw std::runtime_error("Failed to set environment variable: " + name);
}

void LinuxPathPlatform::unset_env(const std::string& name) {
    if (name.empty() || name.find('=') != std::string::npos || ::unsetenv(name.c_str()) != 0)
        throw std::runtime_error("Failed to unset environment variable: " + name);
}

std::filesystem::path LinuxPathPlatform::to_path(const std::string& utf8) const {
    // Linux itself takes nearly any bytes as a name, so the refusal of malformed text has to
    // happen here.
    if (!is_valid_utf8(utf8))
        throw std::system_error(std::make_error_code(std::errc::illegal_byte_sequence), "Invalid UTF-8 in path");
    return std::filesystem::path(utf8);
}

std::string LinuxPathPlatform::to_utf8(const std::filesystem::path& path) const { return path.native(); }

std::string LinuxPathPlatform::executable_dir() const {
    std::error_code ec;
    // The kernel keeps this link to the running binary, so the answer depends on neither argv[0]
    // nor the working directory.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return exe.parent_path().native();
}

std::string LinuxPathPlatform::default_cache_dir(const std::string& preferred) const {
    return base_dir(*this, preferred, kCacheBase);
}

std::string LinuxPathPlatform::default_config_dir(const std::string& preferred) const {
    return base_dir(*this, preferred, kConfigBase);
}

std::string LinuxPathPlatform::temp_dir() const {
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    // The library reports an error when the directory it picks, from TMPDIR for example, is not a
    // directory.
    if (ec) return "/tmp";
    return dir.native();
}

// Releases before the service layout kept the cache in the user's own cache
// directory; a service started with its own directories moves it over.
std::string LinuxPathPlatform::legacy_cache_dir() const {
    std::string xdg = xdg_dir(*this, "XDG_CACHE_HOME");
    if (!xdg.empty()) return xdg + "/nimbari";
    std::string home = get_env("HOME");
    // Unlike base_dir this does not throw: without a home there is simply no older cache to move.
    if (home.empty()) return {};
    return home + "/.cache/nimbari";
}

std::vector<std::string> LinuxPathPlatform::resource_search_dirs() const {
#ifdef NIMBO_SOURCE_RESOURCES_PARENT
    // The build sets this macro to a directory; without it the search ends at the executable's
    // folder.
    return {NIMBO_SOURCE_RESOURCES_PARENT};
#else
    return {};
#endif
}

std::string LinuxPathPlatform::default_hf_hub_dir() const {
    // XDG_CACHE_HOME plays no part here; get_hf_cache_dir looks at HF_HUB_CACHE and HF_HOME before
    // it asks for this default.
    std::string home = get_env("HOME");
    if (home.empty()) throw std::runtime_error("HOME is not set; cannot resolve HuggingFace cache directory");
    return home + "/.cache/huggingface/hub";
}

}  // namespace nimbo::utils
