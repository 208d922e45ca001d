#pragma once
// What backend servers ask of backend installation before they start a
// child: the install parameters of a recipe, making sure a variant is
// installed, finding its program, and the device and environment helpers of
// a launch. Release downloads are not built yet: installing only checks for
// what is already on disk (an install directory, a bin setting or the search
// path), and the GPU runtime helpers find no runtime.

#include <string>
#include <utility>
#include <vector>

#include "server/backends/backend_install_params.h"

namespace nimbo {

// Ordered (name, value) pairs a child gets on top of the server's environment.
using EnvOverrides = std::vector<std::pair<std::string, std::string>>;

class BackendManager {
public:
    virtual ~BackendManager() = default;
    // Makes sure the variant is installed. "system" and container variants
    // need nothing here; any other variant must already be on disk, else
    // this throws the executable lookup's error.
    virtual void install_backend(const BackendInstallParams& params, const std::string& variant, bool force = false);
};

namespace backends {

// The program of the variant: a bin setting, else the install directory, else
// (for "system") the search path; an absolute path. Throws runtime_error
// "<exe> not found in install directory: <dir>" or "<exe> not found in PATH".
std::string find_backend_executable(const BackendInstallParams& params, const std::string& variant);

// Returns when the selection is empty, "auto", or names no accelerator kind
// ("tessar", "cuda", "vulkan" prefixes, any case) other than `backend`'s;
// otherwise throws invalid_argument "Device selection '<s>' contradicts
// backend choice '<b>'. Expected a <b> device identifier (e.g. <example>)."
void check_device_selection_for_backend(const std::string& backend, const std::string& selection);

// The folders that exist, joined with ":"; empty when none does.
std::string join_existing_paths(const std::vector<std::string>& folders);

// The runtime library folders of the installed GPU runtime of a family; none
// while runtime installs are not built.
std::vector<std::string> get_basaltyn_lib_paths(const std::string& family);

// Copies the GPU runtime's libraries next to an executable; nothing to copy
// while runtime installs are not built.
void stage_basaltyn_vexa_runtime(const std::string& family, const std::string& executable_dir);

// The CUDA device visibility of a child. With `keep` nothing is added; without
// it an inherited CUDA_VISIBLE_DEVICES is respected (and logged), and nothing
// is restricted while the installed CUDA build's architectures are unknown.
void apply_cuda_env_vars(EnvOverrides& env, const std::string& tag, bool keep);

// "<image>:<tag>@sha256:<digest>" of a container variant's pin in the
// versions file. Throws runtime_error "<recipe>:<variant> is not a container
// backend" or "backend_versions.json pins <x> to '<v>', which is not
// <tag>@sha256:<digest>".
std::string container_image_reference(const std::string& recipe, const std::string& variant);

}  // namespace backends

}  // namespace nimbo
