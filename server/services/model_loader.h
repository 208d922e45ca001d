#pragma once
// What model routes need before they run: the model downloaded and loaded.
// The router subsystem implements it; routes reach it through
// ServerContext::model_loader.

#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/core/route_docs.h"

namespace nimbo {

// The documented load failures, in the order model routes list them.
inline const RouteErrorDoc kModelNotSupportedError{
    404, "model_not_supported", "The requested model is filtered out on this system, such as an NPU model without an NPU"};
inline const RouteErrorDoc kModelNotFoundError{404, "model_not_found", "The requested model is not in the registry"};
inline const RouteErrorDoc kSlotsPinnedError{
    409, "slots_pinned_error",
    "Every loaded model of the requested model's type is pinned, so none can be unloaded to make room"};
inline const RouteErrorDoc kModelLoadRefusedError{
    400, "model_load_refused",
    "The backend refuses the requested model as it is registered, before it starts anything, such as a decision model "
    "whose GGUF type the bundled llama.cpp does not support"};
inline const RouteErrorDoc kModelLoadError{
    500, "model_load_error",
    "Loading the requested model fails for another reason, such as a failed download or a backend that does not start"};

// Appends the six load failures above (with the residency conflict third).
inline void append_model_load_error_docs(std::vector<RouteErrorDoc>& docs) {
    for (const RouteErrorDoc* doc : {&kModelNotSupportedError, &kModelNotFoundError, &kResidencyConflictError,
                                     &kSlotsPinnedError, &kModelLoadRefusedError, &kModelLoadError}) {
        docs.push_back(*doc);
    }
}

class ModelLoader {
public:
    virtual ~ModelLoader() = default;

    // Returns once the model is loaded; downloads and loads it when needed.
    // Throws when it cannot.
    virtual void ensure_loaded(const std::string& model_name, const nlohmann::json& options) = 0;
    // Writes the load-failure answer with the status that belongs to it.
    virtual void write_load_error(httplib::Response& response, const std::string& model_name,
                                  const std::string& message) = 0;
};

// {"ctx_size": value} when the request gives one, else {}.
inline nlohmann::json load_options_from_request(const nlohmann::json& ctx_size) {
    if (ctx_size.is_null()) return nlohmann::json::object();
    return nlohmann::json{{"ctx_size", ctx_size}};
}

}  // namespace nimbo
