#pragma once
// How the Murmelo engine is installed and started. A release archive holds the
// engine with its own CPython interpreter ("python3" beside the launcher
// "murmelo") and PyTorch runtime; the server never runs the launcher script
// but that interpreter with "-s -m murmelo" and the command, in an
// environment that puts the install's GPU runtime and PyTorch libraries
// first. Shared by the server's launch and its upscale.

#include <string>
#include <vector>

#include "server/backends/backend_manager.h"

namespace nimbo::backends::murmelo {

struct MurmeloLaunchPlan {
    std::string executable;                 // the interpreter
    std::vector<std::string> leading_args;  // "-s", "-m", "murmelo"
    EnvOverrides env{};
};

const BackendInstallParams& murmelo_install_params();

// "<version>-<asset family>-linux-x64.zip" for "tessar", "<version>-cuda-
// linux-x64.zip" for "cuda"; throws "Murmelo backend '<b>' is not supported.
// Supported: tessar, cuda (Linux)" for any other backend.
ReleaseAsset murmelo_release_asset(const std::string& backend, const std::string& version,
                                   const std::string& gpu_family = "");

// A value other than "" and "auto" unchanged; else the first supported
// backend, or runtime_error "No supported Murmelo GPU backend: <reason>".
std::string choose_murmelo_backend(const std::string& value);

// The launcher itself when it is named "python3" or "python", else "python3"
// beside it when that exists; empty otherwise.
std::string find_launcher_python(const std::string& launcher);

// Throws runtime_error "python3 not found next to the murmelo launcher
// '<launcher>'. The murmelo bundle must ship its own CPython interpreter
// (reinstall the murmelo backend)."
MurmeloLaunchPlan resolve_murmelo_launch(const std::string& launcher, const std::string& path,
                                         const std::string& library_path);

// Turns a launch of the launcher into one of its interpreter: the executable
// becomes the interpreter, its leading arguments go first, and the
// environment becomes the plan's (the server's PATH and LD_LIBRARY_PATH last).
void apply_murmelo_launch(std::string& executable, std::vector<std::string>& args, EnvOverrides& env);

// PATH (the runtime's and the install's program directories, then `path`),
// LD_LIBRARY_PATH (the runtime's, its LLVM's and PyTorch's libraries, then
// `library_path`) and the five runtime switches, in that order.
EnvOverrides murmelo_runtime_env(const std::string& root, const std::string& path, const std::string& library_path);

}  // namespace nimbo::backends::murmelo
