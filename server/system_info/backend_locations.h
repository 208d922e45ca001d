#pragma once
// Where an installed backend lives and how it is found: the backend key, the
// per-backend bin setting, the install directory and version record, the
// executable lookup, and the pinned container image form. Stateless: every
// answer is computed from the settings, the environment, the recipe table and
// the file system on each call, so any thread may call in.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/recipes/recipe_catalog.h"
#include "server/utils/process/process_platform.h"

namespace nimbo::utils {
class ContainerManager;
}  // namespace nimbo::utils

namespace nimbo::backends {

// The name a backend is installed and pinned under: "tessar-" + the recipe's
// tessar channel for "tessar" of a recipe with tessar channels ("stable"
// without a configuration); any other name is its own key.
std::string backend_key(const std::string& recipe, const std::string& backend);

// The settings section (canonical recipe name) and key ("<key>_bin", or
// "server_bin" for an empty key) of a backend's bin setting. Every tessar
// channel shares "tessar_bin".
std::pair<std::string, std::string> bin_setting_location(const std::string& recipe, const std::string& key);

// The bin setting: a non-empty NIMBARI_<SECTION>_<KEY> (upper-cased) first,
// then the configuration; empty when unset.
// The environment variable that stands for the bin setting:
// "NIMBARI_" + section + "_" + setting key, upper-cased ("NIMBARI_LLAMACPP_VULKAN_BIN").
std::string bin_setting_env_name(const std::string& recipe, const std::string& key);

std::string get_backend_bin_setting(const std::string& recipe, const std::string& key);

// <cache dir>/bin/<recipe>[/<key>]; nothing is created.
std::string backend_install_dir(const std::string& recipe, const std::string& key);

// The backend's "version.txt"; empty for the "system" backend.
std::string backend_version_file_path(const std::string& recipe, const std::string& backend);

// The path an absolute bin setting of the backend names when nothing is
// there; empty when the setting is unset, not a path, or names a file or folder.
std::string missing_bin_setting_path(const std::string& recipe, const std::string& key);

// "<environment name> (config.json: <section>.<key>) names <path>, which does
// not exist" for such a setting; empty when missing_bin_setting_path is.
std::string missing_bin_setting_text(const std::string& recipe, const std::string& key);

// Logs a warning for every bin setting (the "system" one included) that names
// a program that does not exist, at start-up: loads then fall to another
// backend, or fail.
void warn_missing_bin_settings();

// The executable named by an absolute bin setting (the recipe's executable
// inside a directory when it exists there); empty when the setting names none.
// Throws std::invalid_argument for an absolute path that does not exist.
std::string resolve_custom_backend_binary(const std::string& recipe, const std::string& key,
                                          const std::string& executable);

// The first regular file below `dir`, at any depth, named exactly
// `executable`; empty when there is none or `dir` does not exist. Walk errors
// other than absence throw std::filesystem::filesystem_error.
std::string find_executable_in_tree(const std::string& dir, const std::string& executable);

// The executable to start for a backend of a recipe whose program is
// `executable`: a custom binary from the bin setting, else the file in the
// install directory, or for "system" its full path on PATH.
// Throws std::runtime_error "<exe> not found in PATH" or "<exe> not found in
// install directory: <dir>".
std::string find_backend_executable(const std::string& recipe, const std::string& executable,
                                    const std::string& backend);

// (tag, "sha256:" + 64 lower-case hex digits) of "<tag>@sha256:<digest>";
// nothing for any other text.
std::optional<std::pair<std::string, std::string>> split_pinned_image_reference(const std::string& value);
// "<tag>@<first 12 digest digits>" for a pinned image version; any other text unchanged.
std::string short_image_digest(const std::string& value);
// The backend's container record, or null when it is not a container backend.
const ContainerSpec* find_container_spec(const std::string& recipe, const std::string& backend);
// "<image>@sha256:<digest>" from the digest the backend's version record
// holds since its install; empty without a container spec or such a record.
std::string installed_container_image_reference(const std::string& recipe, const std::string& backend);
// The installed reference, then the container record's image name with each of its image
// suffixes and the same digest; empty when nothing is installed.
std::vector<std::string> container_image_candidates(const std::string& recipe, const std::string& backend);
// The candidates the container engine holds, in order; a container backend
// counts as installed when there is one.
std::vector<std::string> held_container_images(const utils::ContainerManager& manager, const std::string& recipe,
                                               const std::string& backend);

// Search-path entries joined with this system's separator (":").
std::string join_search_path(const std::vector<std::string>& entries);

}  // namespace nimbo::backends
