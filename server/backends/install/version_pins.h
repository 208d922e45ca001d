#pragma once
// The pins of resources/backend_versions.json as the install code reads them
// outside the backend manager: the path of the file, one shared parsed copy
// for the GPU platform runtime readers, and a pin read afresh on each call.

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace nimbo::backends {

// resources/backend_versions.json beside the executable (or in the source tree).
std::string backend_versions_path();

// Parsed once per process; a failed load throws its error and is tried again
// on the next call.
const nlohmann::json& backend_versions_document();

// The pin of a recipe's backend ("tessar" of a recipe with channels reads
// "tessar-<channel>"), read from the file on each call. Throws the file's load
// error, "backend_versions.json is missing '<recipe>' section" or
// "backend_versions.json is missing version for backend: <recipe>:<key>".
std::string get_pinned_backend_version(const std::string& recipe, const std::string& backend);

}  // namespace nimbo::backends
