#pragma once
// How the classification and decision helpers reach a llama-server child
// without knowing the server object: one call per endpoint, supplied by the
// caller.

#include <functional>

#include <nlohmann/json_fwd.hpp>

namespace nimbo::backends::llamacpp {

// Posts a JSON body to one endpoint of the child and returns its answer, or
// the error JSON (an object holding "error") of a refused or failed call.
using ChildCall = std::function<nlohmann::json(const nlohmann::json& body)>;

}  // namespace nimbo::backends::llamacpp
