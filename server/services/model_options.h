#pragma once
// The answer of the models/{id}/options routes: a model's options shown
// layer by layer (saved, effective, defaults) with the context size a load
// would use now, and the records that document it.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/core/route_spec.h"
#include "server/recipes/model_info.h"
#include "server/server_context.h"

namespace httplib {
struct Response;
}  // namespace httplib

namespace nimbo {

// Runs on the matched model before the answer is built; false means it has
// written the response itself.
using ModelOptionsStep = std::function<bool(const std::string& name, ModelInfo& model, httplib::Response& response)>;

// Trims and resolves the id (name index, alias, ":latest"); an unknown id
// gets the model loader's 404. Otherwise runs the step and answers 200 with
// {"model_name", "recipe", "saved", "effective", "defaults",
// "resolved_ctx_size"}. Refused saved backend arguments answer 403; any other
// failure 500 "internal_error".
void respond_with_model_options(const ServerContext& context, const std::string& id, httplib::Response& response,
                                const ModelOptionsStep& step = {});

// The options of a body copied from this answer (its secrets shown hidden),
// each hidden value put back to the value it hides in the model's saved or
// effective options; other values as sent.
nlohmann::json keep_shown_secrets(const ServerContext& context, const std::string& name, const ModelInfo& model,
                                  const nlohmann::json& body);

// The model loader's load-failure answer for the id and the message; a plain
// 404 while no loader exists.
void write_model_load_error(const ServerContext& context, httplib::Response& response, const std::string& id,
                            const std::string& message);

// The context size a load of the model with these effective options uses:
// the explicit "ctx_size", the automatic size when it is -1, the model's
// window for a recipe without a context size; -1 when unknown.
int64_t resolved_ctx_size(const models::RecipeOptions& effective, const ModelInfo& model);

// 404 "model_not_supported", 404 "model_not_found", 500 "internal_error".
std::vector<RouteErrorDoc> model_options_error_docs();

// The documented schema of the answer.
nlohmann::json model_options_response_schema();

}  // namespace nimbo
