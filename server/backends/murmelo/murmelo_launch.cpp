/*
 * Decides which Murmelo release to install, which backend to run, and how to turn the installed
 * launcher into a command for its bundled interpreter. For a launch, apply_murmelo_launch passes
 * the launcher to resolve_murmelo_launch, which finds the interpreter and has murmelo_runtime_env
 * derive the search paths from the launcher's folder. Nothing is started here; the caller gets
 * back the changed command and environment.
 */
#include "server/backends/murmelo/murmelo_launch.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "server/backends/backend_registry.h"
#include "server/system_info/backend_locations.h"
#include "server/system_info/backend_policy.h"
#include "server/system_info/backend_support.h"
#include "server/system_info/gpu_family.h"
#include "server/utils/paths/path_utils.h"

namespace nimbo::backends::murmelo {

namespace {

namespace fs = std::filesystem;

constexpr const char* kRecipe = "murmelo";
constexpr const char* kReleaseRepository = "nimbari/murmelo";

std::string utf8(const fs::path& path) { return utils::path_to_utf8(path); }

// The interpreter's site-packages: the first lib/python3.*/site-packages of the install.
fs::path site_packages(const fs::path& root) {
    std::vector<fs::path> found;
    // With the error code overload, a missing "lib" folder gives an empty listing instead of an
    // exception, and the fallback path below is used.
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(root / "lib", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("python3") && fs::is_directory(entry.path() / "site-packages", ec))
            found.push_back(entry.path() / "site-packages");
    }
    // Directory order is unspecified, so sorting makes the choice repeatable. It compares text,
    // not versions: "python3.10" comes before "python3.9".
    std::sort(found.begin(), found.end());
    // The fallback is not checked for existence; the search paths built from it may then name
    // folders that are not there.
    return found.empty() ? root / "lib" / "python3" / "site-packages" : found.front();
}

}  // namespace

const BackendInstallParams& murmelo_install_params() {
    static const BackendInstallParams params = release_install_params(kRecipe, murmelo_release_asset, true);
    return params;
}

ReleaseAsset murmelo_release_asset(const std::string& backend, const std::string& version,
                                   const std::string& gpu_family) {
    // Returned before the GPU family is looked at, so detection is needed only for "tessar".
    if (backend == "cuda") return {kReleaseRepository, version + "-cuda-linux-x64.zip"};
    if (backend != "tessar")
        throw std::runtime_error("Murmelo backend '" + backend + "' is not supported. Supported: tessar, cuda (Linux)");
    const std::string family = tessar_asset_family(corvane_gpu_family_or_detected(gpu_family));
    return {kReleaseRepository, version + "-" + family + "-linux-x64.zip"};
}

// An explicit value is not checked here; MurmeloServer::load validates the result afterwards. For
// an automatic choice, the order of the supported list decides.
std::string choose_murmelo_backend(const std::string& value) {
    if (!value.empty() && value != "auto") return value;
    const SupportedBackends supported = get_supported_backends(kRecipe);
    if (supported.backends.empty()) throw std::runtime_error("No supported Murmelo GPU backend: " + supported.reason);
    return supported.backends.front();
}

std::string find_launcher_python(const std::string& launcher) {
    const fs::path path = utils::utf8_to_path(launcher);
    const std::string name = path.filename().string();
    // Matches the exact file name, so "python3.12" does not count as an interpreter. A launcher
    // that matches is returned without checking that it exists.
    if (name == "python3" || name == "python") return launcher;
    const fs::path beside = path.parent_path() / "python3";
    std::error_code ec;
    const fs::file_status status = fs::status(beside, ec);
    return !ec && fs::exists(status) ? utf8(beside) : std::string();
}

MurmeloLaunchPlan resolve_murmelo_launch(const std::string& launcher, const std::string& path,
                                         const std::string& library_path) {
    const std::string python = find_launcher_python(launcher);
    if (python.empty())
        throw MissingFileException("python3 not found next to the murmelo launcher '" + launcher +
                                   "'. The murmelo bundle must ship its own CPython interpreter (reinstall the "
                                   "murmelo backend).");
    // The launcher's folder serves as the install root: for /opt/m/murmelo, packages are looked
    // for under /opt/m/lib. "-s" keeps the user's own site-packages out of the interpreter's
    // module path.
    return {.executable = python,
            .leading_args = {"-s", "-m", "murmelo"},
            .env = murmelo_runtime_env(utf8(utils::utf8_to_path(launcher).parent_path()), path, library_path)};
}

// Call it once per launch: a second call would accept the interpreter as launcher and insert the
// leading arguments again. {"serve", ...} becomes {"-s", "-m", "murmelo", "serve", ...}.
void apply_murmelo_launch(std::string& executable, std::vector<std::string>& args, EnvOverrides& env) {
    const MurmeloLaunchPlan plan =
        resolve_murmelo_launch(executable, utils::get_env("PATH"), utils::get_env("LD_LIBRARY_PATH"));
    executable = plan.executable;
    args.insert(args.begin(), plan.leading_args.begin(), plan.leading_args.end());
    // Replaces the whole environment instead of merging, so variables of the caller's own must be
    // added after this call.
    env = plan.env;
}

EnvOverrides murmelo_runtime_env(const std::string& root, const std::string& path, const std::string& library_path) {
    const fs::path base = utils::utf8_to_path(root);
    const fs::path site = site_packages(base);
    const fs::path core = site / "_tessar_sdk_core";
    // Earlier folders win a lookup, so the install's programs and libraries come before the
    // server's inherited ones.
    const std::string programs =
        join_search_path({utf8(core / "bin"), utf8(site / "_tessar_sdk_libraries" / "bin"), root, path});
    const std::string libraries =
        join_search_path({utf8(core / "lib"), utf8(core / "lib" / "llvm" / "lib"),
                          utf8(site / "_tessar_sdk_libraries" / "lib"), utf8(site / "torch" / "lib"), library_path});
    return {{"PATH", programs},
            {"LD_LIBRARY_PATH", libraries},
            {"TORCH_TESSAR_KILNTRIX_ENABLE_EXPERIMENTAL", "1"},
            {"KELPNET_FIND_MODE", "FAST"},
            {"TORCH_BLAS_PREFER_VEXABLASLT", "1"},
            {"TORCH_COMPILE_DISABLE", "1"},
            {"TORCHDYNAMO_DISABLE", "1"}};
}

}  // namespace nimbo::backends::murmelo
