#pragma once
// The Tessar GPU platform runtime a "tessar-stable" backend needs, as a
// private Basaltyn build for one GPU family and the pinned version, installed
// by pip into a private virtual environment (the wheel method) or from a
// tarball of the maker's package host or the mirror (the tarball method):
//   <bin dir>/basaltyn-wheels/<family>-<version>: venv, version.txt,
//       method.txt, runtime_paths.txt (and requirements.txt with pinned hashes)
//   <bin dir>/basaltyn/<family>-<version>: the extracted tree, version.txt, method.txt
// "auto" tries the wheels first and falls back to the tarball; a stop asked
// through the progress callback ends the install instead. A record that
// cannot be written fails the install with its path, so no later check
// reinstalls without saying why. Everything runs on the caller's thread, which
// holds the backend's install lock.
//
// Beside the installer, the decisions of a backend install about the runtime:
// whether it is needed at all (a matching system Tessar makes it unneeded),
// whether the pinned one is installed, and the install step itself.

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/backends/install/pip_progress.h"
#include "server/recipes/backend_ops.h"
#include "server/utils/http/http_client.h"

namespace nimbo::backends {

// Where one runtime install downloads from and what stops it: the install's
// resolved release source ("modelscope": the mirror, else the maker's package
// host) and the caller's cancellation, which stops the download.
struct RuntimeFetch {
    std::string source{};
    utils::HttpRequestCancel cancel{};
};

// "auto", "wheel" or "tarball" from the setting; "auto" becomes "tarball"
// for an install from the mirror (`source` "modelscope").
std::string effective_tessar_install_method(const std::string& source);
// The mirror's "basaltyn/<version>/<archive>" for "modelscope", else
// <package host>/tessar/core/tarball/<archive>.
std::string basaltyn_tarball_url(const std::string& source, const std::string& mirror_endpoint,
                                 const std::string& version, const std::string& archive);
// The bin, lib and lib/llvm/bin directories of the runtime's two Python
// packages that exist, as the venv's Python reports them; empty on failure.
std::vector<std::string> query_wheel_runtime_dirs(const std::string& python);
// The pinned wheel requirement lines of a family ("name==version
// --hash=sha256:..."); empty when the versions document pins none.
std::vector<std::string> pinned_wheel_requirements(const nlohmann::json& versions, const std::string& family);

// The wheel method: true when installed (or already there); false when the
// caller should use the tarball, which `counters` says is the user's stop
// (PipProgressCounters::stopped). Throws only when a child cannot start or a
// record cannot be written.
bool install_basaltyn_wheels(const std::string& family, const std::string& version, const nlohmann::json& versions,
                             const DownloadProgressCallback& progress, PipProgressCounters& counters);
// The tarball method; throws on failure.
void install_basaltyn(const std::string& family, const std::string& version, const nlohmann::json& versions,
                      const DownloadProgressCallback& progress, const RuntimeFetch& fetch = {});
// Chooses the method, runs it with the fallback, removes what it supersedes
// and applies the TessarBLAS path guard.
void install_tessar_runtime(const std::string& family, const std::string& version, const nlohmann::json& versions,
                            const DownloadProgressCallback& progress, const RuntimeFetch& fetch = {});

// Trimmed, without one leading "v".
std::string normalize_version_text(const std::string& text);
// "7.1" of "7.1.2"; the whole normalised text without a second ".".
std::string version_major_minor(const std::string& text);
// Equal, or `found` continues `expected` with "." (7.1.2 matches 7.1; 7.10 does not).
bool versions_match(const std::string& found, const std::string& expected);
bool has_matching_system_tessar_runtime(const std::string& root, bool explicitly_selected, const std::string& expected);
// Linux or Windows, a pinned version, no matching system Tessar, a known GPU
// family and (when "architectures" is listed) a listed one.
bool will_install_basaltyn(const std::string& os_name, const nlohmann::json& versions);
// The pinned runtime is installed for the current family with the requested method.
bool is_basaltyn_installed_for_current_arch(const nlohmann::json& versions);
// install_tessar_runtime when will_install_basaltyn says so.
void ensure_basaltyn_runtime(const std::string& os_name, const nlohmann::json& versions,
                             const DownloadProgressCallback& progress, const RuntimeFetch& fetch);
// The "Basaltyn runtime" step of a backend install; with `repair` the
// installed tarball runtime of the family is removed first.
void run_basaltyn_runtime_step(const std::string& os_name, const nlohmann::json& versions, bool repair,
                               const DownloadProgressCallback& progress, const RuntimeFetch& fetch = {});

}  // namespace nimbo::backends
