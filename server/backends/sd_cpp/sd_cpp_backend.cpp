/*
 * Works out how an sd.cpp build is started, which devices it reports and which release archive
 * holds it. A backend name first becomes a key, and that key selects both the launch environment
 * and the archive name. Listing devices finds the executable, then runs it in that environment
 * unless an earlier outcome is cached. The cache, which holds failures as well as device lists, is
 * shared by the whole process and guarded by one mutex. The install parameters take the archive
 * chooser as a callback.
 */
#include "server/backends/sd_cpp/sd_cpp_backend.h"

#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>

#include "server/backends/backend_registry.h"
#include "server/backends/install/runtime_paths.h"
#include "server/config/runtime_config.h"
#include "server/system_info/backend_locations.h"
#include "server/system_info/backend_policy.h"
#include "server/system_info/backend_support.h"
#include "server/system_info/gpu_family.h"
#include "server/system_info/nvidia_gpus.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"
#include "server/utils/process/process_manager.h"

namespace nimbo::backends::sd_cpp {

namespace {

namespace fs = std::filesystem;

constexpr const char* kRecipe = "sd-cpp";
// The maker's builds of stable-diffusion.cpp, one archive per backend and system.
constexpr const char* kReleaseRepository = "nimbari/stable-diffusion.cpp";
constexpr int kProbeTimeoutSeconds = 60;

// A non-empty error marks a failed probe. An empty error with no devices is a valid result: the
// program ran and reported none.
struct ProbeEntry {
    std::vector<ReportedDevice> devices;
    std::string error;
};

std::mutex& probe_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Touch the map only while holding probe_mutex; the function-local static makes its construction
// safe on first use from several threads.
std::map<std::string, ProbeEntry>& probe_cache() {
    static std::map<std::string, ProbeEntry> cache;
    return cache;
}

std::string probe_cache_key(const std::string& executable) {
    std::error_code ec;
    // The error_code overload keeps a missing file from throwing here; its key is the path and a
    // bare "|", so its cached failure no longer applies once the file has a readable time. The
    // count of microseconds matters only for equality, since its epoch is the library's own.
    const auto written = fs::last_write_time(utils::utf8_to_path(executable), ec);
    if (ec) return executable + "|";
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(written.time_since_epoch()).count();
    return executable + "|" + std::to_string(micros);
}

// The folders in front of the server's own value of the variable, when that is set.
std::string prepended(const char* variable, const std::string& folders) {
    // With nothing inherited, no ":" is added, because an empty entry in these variables stands
    // for the current directory.
    const std::string inherited = utils::get_env(variable);
    return inherited.empty() ? folders : folders + ":" + inherited;
}

std::string incompatible(const std::string& backend) { return describe_incompatible_backend(kRecipe, backend); }

}  // namespace

std::string sd_cpp_backend_key(const std::string& backend) {
    // "nightly" has no sd.cpp build, so every channel setting means the stable one.
    return backend == "tessar" ? "tessar-stable" : backend;
}

bool is_tessar_backend_key(const std::string& key) { return key == "tessar" || key == "tessar-stable"; }

SdCppLaunchEnv sd_cpp_launch_env(const std::string& key, const std::string& executable) {
    SdCppLaunchEnv out;
    // Made absolute because the program is given another working directory, against which a
    // relative path could resolve wrongly. Symbolic links are not resolved, so the directory is
    // the one the path names.
    fs::path absolute = fs::absolute(utils::utf8_to_path(executable));
    out.executable = utils::path_to_utf8(absolute);
    const std::string dir = utils::path_to_utf8(absolute.parent_path());
    out.working_dir = dir;
    if (is_tessar_backend_key(key)) {
        std::vector<std::string> folders;
        if (key == "tessar-stable") {
            const std::string family = get_corvane_gpu_family();
            const std::vector<std::string> runtime =
                family.empty() ? std::vector<std::string>{} : get_basaltyn_lib_paths(family);
            // The runtime's libraries are found through the library path here, so nothing is copied.
            if (!runtime.empty() && !runtime.front().empty()) folders = runtime;
        }
        // The executable's directory comes last, so the runtime's directories, when present, are
        // searched before it.
        folders.push_back(dir);
        const std::string joined = join_absolute_paths(folders);
        out.env.emplace_back("PATH", prepended("PATH", joined));
        out.env.emplace_back("LD_LIBRARY_PATH", prepended("LD_LIBRARY_PATH", joined));
        LOG_INFO("SDServer") << "Tessar backend: added " << dir << " to PATH";
    } else if (key == "cuda") {
        out.env.emplace_back("PATH", prepended("PATH", dir));
        out.env.emplace_back("LD_LIBRARY_PATH", prepended("LD_LIBRARY_PATH", dir));
        LOG_DEBUG("SDServer") << "Prepending CUDA exe dir to PATH: " << dir;
    }
    return out;
}

std::vector<ReportedDevice> probe_sdcpp_devices(const std::string& key, const std::string& executable) {
    // Taken before the run, so if the file is replaced during the probe, the result stays under
    // the old time and the new file is probed afresh.
    const std::string cache_key = probe_cache_key(executable);
    {
        std::lock_guard<std::mutex> lock(probe_mutex());
        const auto it = probe_cache().find(cache_key);
        if (it != probe_cache().end()) {
            if (!it->second.error.empty()) throw std::runtime_error(it->second.error);
            return it->second.devices;
        }
    }
    // The lock is released by now, so two threads that both miss may each run the program; the
    // later one overwrites the entry.
    ProbeEntry entry;
    try {
        const SdCppLaunchEnv launch = sd_cpp_launch_env(key, executable);
        std::string output;
        const int code = utils::ProcessManager::run_command(
            launch.executable, {"--list-devices"},
            [&](const std::string& line) {
                output += line + "\n";
                return true;
            },
            {.working_dir = launch.working_dir, .timeout_seconds = kProbeTimeoutSeconds, .env = launch.env});
        if (code != 0)
            entry.error = "sd-server --list-devices failed with exit code " + std::to_string(code);
        else
            entry.devices = parse_backend_device_list(output);
    } catch (const std::exception& e) {
        // A throw while preparing or running becomes an ordinary entry, so it reaches the cache
        // before it reaches the caller.
        entry.error = std::string("sd-server --list-devices failed: ") + e.what();
    }
    LOG_DEBUG("SDServer") << "sd-server (" << key << ") reports " << entry.devices.size() << " device(s)"
                          << (entry.error.empty() ? "" : ": " + entry.error);
    {
        std::lock_guard<std::mutex> lock(probe_mutex());
        probe_cache()[cache_key] = entry;
    }
    if (!entry.error.empty()) throw std::runtime_error(entry.error);
    return entry.devices;
}

std::optional<std::vector<BackendDevice>> SdCppOps::list_devices(const std::string& backend) const {
    // No value means this backend offers no listing, unlike an empty list, which means the build
    // reported no device. A failed probe passes through as an exception.
    if (backend != "tessar" && backend != "vulkan") return std::nullopt;
    const std::string executable = find_backend_executable(sd_cpp_install_params(), backend);
    std::vector<BackendDevice> devices;
    for (const ReportedDevice& device : probe_sdcpp_devices(sd_cpp_backend_key(backend), executable))
        devices.emplace_back(device.name, device.description);
    return devices;
}

const BackendOps& sd_cpp_backend_ops() {
    static const SdCppOps ops;
    return ops;
}

const BackendInstallParams& sd_cpp_install_params() {
    static const BackendInstallParams params = release_install_params(kRecipe, sd_cpp_release_asset);
    return params;
}

std::string sd_cpp_version_text(const std::string& version) {
    // "master-123-abc" has its dashes at 6 and 10; "123" is all digits, so "master" and "-abc" are
    // joined to "master-abc". "master--abc" has nothing between the dashes and stays whole.
    const size_t first = version.find('-');
    if (first == std::string::npos) return version;
    const size_t second = version.find('-', first + 1);
    if (second == std::string::npos || second == first + 1) return version;
    for (size_t i = first + 1; i < second; ++i)
        if (!std::isdigit(static_cast<unsigned char>(version[i]))) return version;
    return version.substr(0, first) + version.substr(second);
}

std::string basaltyn_release_version() {
    const std::string version = pinned_basaltyn_version();
    // The empty check must come first, as front() on an empty string is undefined.
    return !version.empty() && version.front() == 'v' ? version.substr(1) : version;
}

ReleaseAsset sd_cpp_release_asset(const std::string& backend, const std::string& version,
                                  const std::string& gpu_family) {
    const std::string key = sd_cpp_backend_key(backend);
    // Version "master-123-abc" gives "sd-master-abc", and the CPU build then
    // "sd-master-abc-bin-linux-cpu-x64.zip".
    const std::string prefix = "sd-" + sd_cpp_version_text(version);
    if (key == "metal") return {kReleaseRepository, ""};
    if (is_tessar_backend_key(key)) {
        // The GPU family only decides whether the build is allowed; the file name carries the
        // Basaltyn version instead.
        if (corvane_gpu_family_or_detected(gpu_family).empty()) throw std::runtime_error(incompatible("tessar"));
        return {kReleaseRepository, prefix + "-bin-linux-tessar-" + basaltyn_release_version() + "-x64.zip"};
    }
    if (key == "vulkan") return {kReleaseRepository, prefix + "-bin-linux-vulkan-x64.zip"};
    if (key == "cuda") {
        const std::string arch = highest_nvidia_arch();
        if (arch.empty()) throw std::runtime_error(incompatible("cuda"));
        return {kReleaseRepository, prefix + "-linux-cuda-" + arch + "-x64.zip"};
    }
    // Any key not matched above ends here, not only "cpu".
    return {kReleaseRepository, prefix + "-bin-linux-cpu-x64.zip"};
}

}  // namespace nimbo::backends::sd_cpp
