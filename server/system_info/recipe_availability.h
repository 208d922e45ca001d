#pragma once
// The "recipes" section of the system-information document: for every
// recipe and backend variant, whether it can run on this machine, how far
// its installation has come, the message and suggested action to show, its
// installed version, the recipe's default backend and its metadata.

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/system_info/backend_policy.h"

namespace nimbo {

// One usable compute device, from the devices section.
struct DetectedDevice {
    std::string type;  // "cpu", "corvane_gpu", "nvidia_gpu", "corvane_npu", "metal"
    std::string name;
    std::string family;
};

// Always exactly one CPU entry, first. Throws nlohmann::json::exception for a
// member of an unexpected type.
std::vector<DetectedDevice> detect_devices(const nlohmann::json& devices, const std::string& os);
// Whether the devices section names a usable GPU (or NPU): any device but the CPU.
bool gpu_detected(const nlohmann::json& devices, const std::string& os);

// The recipes object for the given devices section (possibly empty). Only the
// system-information cache calls this, with its lock held. Throws for a
// malformed devices section or a version file whose existence cannot be tested.
nlohmann::json build_recipes_info(const nlohmann::json& devices);

// "installed", "update_available" and "update_required".
bool is_installed_state(const std::string& state);
// Writes "action_required" with the failures' messages, fix text and check
// ids into the entry; false when there are none.
bool apply_setup_check_failures(nlohmann::json& entry, const SetupFailures& failures);
// Runs the setup checks of every container backend that is not "unsupported"
// again; one that still fails is rewritten as "action_required". True when a
// backend the recipes marked "action_required" now passes every check.
bool refresh_action_required_states(nlohmann::json& recipes);
// "Windows", "Linux", "macOS"; any other name with its first letter upper-cased.
std::string os_display_name(const std::string& os);

}  // namespace nimbo
