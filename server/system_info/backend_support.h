#pragma once
// The questions the rest of the server asks about which backends can run
// here, answered from the recipes section of the cached system-information
// document and the backend rows: the supported backends of a recipe in
// preference order, why a recipe or its models cannot run, the status rows
// the installer reads, the NPU backend's state, and the acceptance checks of
// configured backend choices. None of them reports an error of its own.

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace nimbo {

struct SupportedBackends {
    std::vector<std::string> backends;  // preference order, configured or default first
    std::string reason;                 // why there is none; read only when `backends` is empty
};

struct BackendStatusRow {
    std::string backend;
    std::string state;
    std::string version;
    std::string message;
    std::string action;
};

struct NpuBackendState {
    std::string state;
    std::string version;
    std::string message;
    std::string action;
};

SupportedBackends get_supported_backends(const std::string& recipe);
SupportedBackends supported_backends_in(const nlohmann::json& document, const std::string& recipe);

// Empty when the recipe can run here (or lists no backends at all).
std::string recipe_unsupported_reason(const std::string& recipe);
// The guest-backend text when the recipe's only usable backends are guest
// backends that are not installed; empty otherwise.
std::string recipe_model_availability(const std::string& recipe, const nlohmann::json& document);

std::vector<std::pair<std::string, std::vector<BackendStatusRow>>> collect_backend_status_rows();
std::vector<std::pair<std::string, std::vector<BackendStatusRow>>> backend_status_rows_in(
    const nlohmann::json& document);

NpuBackendState get_npu_backend_state();
NpuBackendState npu_backend_state_in(const nlohmann::json& document);

// "No compatible device detected for <recipe> (<backend> backend). Requires: ..."
// or "Unsupported recipe/backend combination: <recipe>/<backend>".
std::string describe_incompatible_backend(const std::string& recipe, const std::string& backend);

// Whether the backend's first row accepts the corvane GPU family on this
// system; "tessar-<channel>" names the tessar backend of that channel.
bool is_backend_supported_here(const std::string& recipe, const std::string& backend, const std::string& family);

// The recipe has a variant of that name for this system and it counts as installed.
bool is_backend_variant_for_this_os(const std::string& recipe, const std::string& backend);

// Re-runs the container setup checks on a copy of the recipes section; true
// when a backend that read "action_required" has no failures now.
bool refresh_container_setup_states(nlohmann::json& recipes);

}  // namespace nimbo
