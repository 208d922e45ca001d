#pragma once
// Where each llama.cpp variant's release comes from: the install parameters
// of the "llamacpp" recipe, the release asset of a variant key and version on
// this system (Linux x86-64 builds), and the tessar channel rule that turns
// the variant "tessar" into "tessar-stable" or "tessar-nightly". Nothing is
// kept between calls: the channel, the GPUs and the versions file are read
// anew each time.

#include <string>

#include "server/backends/backend_manager.h"

namespace nimbo::backends::llamacpp {

// The one record of the "llamacpp" recipe, built on first use.
const BackendInstallParams& llamacpp_install_params();

// The repository and asset file of a variant key at a version. Throws
// runtime_error "Metal llamacpp only supported on macOS", the incompatible-
// backend text for "cuda" or "tessar-nightly" without a matching GPU, and
// "backend_versions.json is missing 'basaltyn.version'" for "tessar-stable"
// without that pin. "system" names nothing (all four texts empty).
ReleaseAsset llamacpp_release_asset(const std::string& variant_key, const std::string& version,
                                    const std::string& gpu_family = "");

// "tessar" becomes "tessar-" + the configured channel ("stable" without a
// configuration); every other text is returned unchanged.
std::string apply_tessar_channel(const std::string& variant);

// The major.minor of the "basaltyn"."version" pin of the versions file.
std::string basaltyn_asset_version();

}  // namespace nimbo::backends::llamacpp
