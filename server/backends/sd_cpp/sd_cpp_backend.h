#pragma once
// What the stable-diffusion.cpp backend ("sd-cpp") needs besides its server:
// the backend key of a build, the environment its programs (sd-server and
// sd-cli, side by side in one install directory) are started with, the device
// listing of a build ("sd-server --list-devices", cached per executable and
// last-write time), the recipe's policy, and the install parameters with the
// release asset of each build (Linux x86-64 archives of the same releases).

#include <string>
#include <vector>

#include "server/backends/backend_manager.h"
#include "server/backends/install/device_selection.h"
#include "server/recipes/backend_ops.h"

namespace nimbo::backends::sd_cpp {

// "tessar" becomes "tessar-stable" (the only channel these builds have);
// every other backend name is its own key.
std::string sd_cpp_backend_key(const std::string& backend);
// Exactly "tessar" or "tessar-stable".
bool is_tessar_backend_key(const std::string& key);

struct SdCppLaunchEnv {
    std::string executable;   // absolute
    std::string working_dir;  // the executable's directory
    EnvOverrides env{};       // PATH and LD_LIBRARY_PATH, or nothing
};

// For a Tessar key the installed GPU platform runtime's library directories
// (when there is one for this machine's GPU family) and the executable's
// directory go in front of PATH and LD_LIBRARY_PATH; for "cuda" the
// executable's directory does; every other key changes nothing.
SdCppLaunchEnv sd_cpp_launch_env(const std::string& key, const std::string& executable);

// The devices the build reports. A failed probe (a non-zero exit, a run past
// 60 s, a program that does not start) is remembered as well: the same
// executable with the same last-write time throws the same runtime_error
// again without being run. Thread-safe; no lock is held while it runs.
std::vector<ReportedDevice> probe_sdcpp_devices(const std::string& key, const std::string& executable);

// The recipe's policy: the device listing of the "tessar" and "vulkan" builds.
class SdCppOps : public BackendOps {
public:
    std::optional<std::vector<BackendDevice>> list_devices(const std::string& backend) const override;
};

const BackendOps& sd_cpp_backend_ops();
const BackendInstallParams& sd_cpp_install_params();

// The repository and asset file of a build at a version; "metal" names no
// file. Throws the incompatible-backend text for a Tessar build without a
// Corvane GPU family and for a CUDA build without an available NVIDIA GPU.
ReleaseAsset sd_cpp_release_asset(const std::string& backend, const std::string& version,
                                  const std::string& gpu_family = "");
// "A-N-B" with N all digits becomes "A-B"; any other version is unchanged.
std::string sd_cpp_version_text(const std::string& version);
// The pinned Basaltyn version without one leading "v"; throws
// "backend_versions.json is missing 'basaltyn.version'".
std::string basaltyn_release_version();

}  // namespace nimbo::backends::sd_cpp
