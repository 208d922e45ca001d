#pragma once
// Facts about a recipe backend's installation that the recipes section
// needs: whether it counts as installed (and why not), the installed and the
// pinned version, how versions compare, whether the user follows the newest
// release, and the install command to suggest. The pins come from
// resources/backend_versions.json, read once per process.

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace nimbo {

// Whether the backend counts as installed; when not, `message` may receive why.
bool is_backend_installed(const std::string& recipe, const std::string& backend, std::string& message);
// The installed version; "unknown" for a recipe that installs and has no
// readable version; empty for one that installs nothing.
std::string installed_backend_version(const std::string& recipe, const std::string& backend);
// The trimmed first line of the file, or "unknown" when it is missing or
// blank. Throws std::filesystem::filesystem_error when existence cannot be tested.
std::string read_version_file(const std::string& path);
// The version the pins expect for this backend; empty when none is pinned.
std::string expected_backend_version(const std::string& recipe, const std::string& backend);
// -1, 0 or 1 by the numbers in the texts ("1.10" > "1.9", "1.2" == "1.2.0");
// 0 when either has no number.
int compare_versions(const std::string& a, const std::string& b);
// Equal, or the pin followed by "-" and a suffix.
bool version_matches_pin(const std::string& installed, const std::string& pinned);
// The backend's bin setting is exactly "latest".
bool tracks_latest_release(const std::string& recipe, const std::string& backend);
// The request that installs the backend, as this server takes it:
// `POST /v1/install {"recipe": "<recipe>", "backend": "<backend>"}`; empty
// while automatic installs are disabled.
std::string backend_install_hint(const std::string& recipe, const std::string& backend);

// The pins and vLLM's per-family overrides of the versions file at `path`;
// an empty object on any failure.
nlohmann::json load_version_pins(const std::string& path);
nlohmann::json load_vllm_arch_overrides(const std::string& path);

}  // namespace nimbo
