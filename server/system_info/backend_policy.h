#pragma once
// What the recipes section asks of the rest of the backend machinery: the
// recipe's program name, its per-recipe policy answers, the container
// engine's images and setup checks, and the newest upstream release (none
// until a backend manager installs its lookup).

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/recipes/backend_ops.h"

namespace nimbo {

// The recipe's program name as it is installed on this system; empty for a
// recipe that installs nothing.
std::string recipe_executable_name(const std::string& recipe);

// The policy's installed flag and message, given whether the executable was found.
std::pair<bool, std::string> backend_install_state(const std::string& recipe, const std::string& backend, bool found);
// The policy's version of a backend from its version-file text.
std::string resolve_backend_version(const std::string& recipe, const std::string& backend,
                                    const std::string& file_version);

std::optional<backends::AvailabilityOverride> backend_availability_override(const std::string& recipe,
                                                                            const std::string& backend,
                                                                            const std::string& install_message,
                                                                            const std::string& install_hint);

// The container engine checks below go through ContainerManager::instance().

// Whether the container engine holds one of the backend's installed images.
bool container_images_present(const std::string& recipe, const std::string& backend);

using backends::SetupCheckFailure;
using SetupFailures = std::optional<std::vector<SetupCheckFailure>>;

// The container host's own failures (the base list, else the one Podman
// problem); none when nothing fails. Callers gather it once per build.
SetupFailures probe_container_host();
// The failures that block a container backend: the host's, the recipe's own
// host check, and, when those find nothing and the backend's container needs
// "/dev/kfd", the SELinux problem. None when nothing fails.
SetupFailures run_container_setup_checks(const std::string& recipe, const std::string& backend,
                                         const SetupFailures& host);
// Messages joined by "\n".
std::string setup_failures_message(const std::vector<SetupCheckFailure>& failures);
// Fix steps then the distinct follow-ups; one item alone, several as "1. ..." lines.
std::string setup_failures_action(const std::vector<SetupCheckFailure>& failures);
std::vector<std::string> setup_failures_check_ids(const std::vector<SetupCheckFailure>& failures);

// The newest upstream release tag of a recipe's backend; empty on failure.
using LatestReleaseLookup = std::function<std::string(const std::string& recipe, const std::string& backend)>;
// Installed by the backend manager while it exists; an empty function removes it.
void set_latest_release_lookup(LatestReleaseLookup lookup);
// Nothing while no backend manager is installed.
std::optional<std::string> latest_release_tag(const std::string& recipe, const std::string& backend);

}  // namespace nimbo
