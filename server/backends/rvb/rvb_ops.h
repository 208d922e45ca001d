#pragma once
// The rvb recipe's policy and release assets. The rvb tool keeps its own
// model store and is itself the recipe's backend program: models are the
// tool's model names, listed, pulled, checked and removed through the tool,
// and the backend counts as installed whenever an rvb executable is found.

#include <string>

#include "server/recipes/backend_install_params.h"
#include "server/recipes/backend_ops.h"

namespace nimbo::backends::rvb {

const BackendOps& rvb_backend_ops();
const BackendInstallParams& rvb_install_params();
// Nothing for "system"; else "Tessar/Riverbolt" and
// "riverbolt_<version without its v>_linux_x86_64.zip".
ReleaseAsset rvb_release_asset(const std::string& backend, const std::string& version,
                               const std::string& gpu_family = "");

}  // namespace nimbo::backends::rvb
