/*
 * Maps a llama.cpp variant and version to the repository and zip file it is installed from. A key
 * first passes through the channel rule, then a chain of comparisons picks the asset, and the
 * helpers that look at the GPU run only inside the branch that needs them. A machine without a
 * matching GPU thus gets an exception for "cuda" or "tessar-nightly" but can still install "cpu".
 */
#include "server/backends/llamacpp/llamacpp_install.h"

#include <stdexcept>

#include "server/backends/backend_registry.h"
#include "server/backends/install/runtime_paths.h"
#include "server/backends/install/tessar_runtime.h"
#include "server/config/runtime_config.h"
#include "server/system_info/backend_policy.h"
#include "server/system_info/backend_support.h"
#include "server/system_info/gpu_family.h"
#include "server/system_info/nvidia_gpus.h"

namespace nimbo::backends::llamacpp {

namespace {

// The maker's own release repositories; the owner is a setting of the deployment.
constexpr const char* kMakerOwner = "nimbari";
constexpr const char* kUpstreamRepository = "ggml-org/llama.cpp";

std::string maker_repository(const std::string& name) { return std::string(kMakerOwner) + "/" + name; }

// An empty family means that this machine decides. The name ends up in the file name, so an empty
// result has to throw here rather than yield an asset that does not exist.
std::string nightly_asset_family(const std::string& gpu_family) {
    const std::string family = tessar_asset_family(corvane_gpu_family_or_detected(gpu_family));
    if (family.empty()) throw std::runtime_error(describe_incompatible_backend("llamacpp", "tessar-nightly"));
    return family;
}

std::string cuda_asset_arch() {
    const std::string arch = highest_nvidia_arch();
    if (arch.empty()) throw std::runtime_error(describe_incompatible_backend("llamacpp", "cuda"));
    return arch;
}

}  // namespace

// Only the function llamacpp_release_asset is stored in the static, not a result of it, so a
// channel changed later still takes effect at the next call.
const BackendInstallParams& llamacpp_install_params() {
    static const BackendInstallParams params = release_install_params("llamacpp", llamacpp_release_asset);
    return params;
}

ReleaseAsset llamacpp_release_asset(const std::string& variant_key, const std::string& version,
                                    const std::string& gpu_family) {
    // Callers may pass "tessar" or a key that already has its channel: applying the rule twice
    // changes nothing, since only the exact text "tessar" is rewritten.
    const std::string key = apply_tessar_channel(variant_key);
    const std::string prefix = "llama-" + version;
    if (key == "system") return {};
    if (key == "tessar-stable")
        return {maker_repository("llama.cpp"), prefix + "-bin-ubuntu-tessar-" + basaltyn_asset_version() + "-x64.zip"};
    if (key == "tessar-nightly")
        return {maker_repository("llamacpp-tessar"),
                prefix + "-ubuntu-tessar-" + nightly_asset_family(gpu_family) + "-x64.zip"};
    if (key == "cuda") return {maker_repository("llama.cpp"), prefix + "-linux-cuda-" + cuda_asset_arch() + "-x64.zip"};
    if (key == "metal") throw std::runtime_error("Metal llamacpp only supported on macOS");
    // For example, version "b100" gives "llama-b100-bin-ubuntu-x64.zip".
    if (key == "cpu") return {kUpstreamRepository, prefix + "-bin-ubuntu-x64.zip"};
    return {kUpstreamRepository, prefix + "-bin-ubuntu-vulkan-x64.zip"};
}

std::string apply_tessar_channel(const std::string& variant) {
    if (variant != "tessar") return variant;
    const RuntimeConfig* config = RuntimeConfig::instance();
    return "tessar-" + (config ? config->tessar_channel_raw() : std::string("stable"));
}

std::string basaltyn_asset_version() { return version_major_minor(pinned_basaltyn_version()); }

}  // namespace nimbo::backends::llamacpp
