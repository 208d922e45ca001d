#pragma once
// The start-up move of the server's state from the places older versions kept
// it: the JSON state documents into the configuration directory, and the cache
// tree of a service's former location into the cache directory. Whatever is
// already at the destination wins; what cannot move stays, with a warning.

#include <filesystem>
#include <string>
#include <vector>

namespace nimbo::utils {

void migrate_legacy_paths(const std::string& cache_dir, const std::string& config_dir);
void migrate_legacy_json_files_to_config_dir(const std::string& source_dir, const std::string& config_dir);
// True when nothing is left behind in source.
bool move_tree_into(const std::filesystem::path& source, const std::filesystem::path& destination,
                    const std::vector<std::string>& skip_names);

}  // namespace nimbo::utils
