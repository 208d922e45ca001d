#pragma once
// The model object: the one JSON shape in which the server shows a model to
// clients (the OpenAI "model" object extended with the server's description
// of the model), its schema, and the short record the web UI page carries.
// Stateless: it reads the current model set and the router's loaded
// instances on every call.

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "nimbo/model_info.h"
#include "server/routing_policy/routing_services.h"

namespace nimbo {

class ModelManager;
class Router;

class ModelJsonView {
public:
    // Non-owning; the router may be null, and context sizes then come from
    // the model's metadata alone.
    ModelJsonView(const ModelManager& models, const Router* router) : models_(models), router_(router) {}

    // The model object shown under `id`; depth 0 at the top (collections nest
    // their components' objects while depth < 3). An unknown registry text
    // throws std::invalid_argument.
    nlohmann::json model_to_json(const std::string& id, const ModelInfo& model, int32_t depth,
                                 bool include_paths) const;

    // The context a request gets: the loaded instance's "ctx_size", else the
    // configured one, else the maximum context window; 0 when none is known.
    int64_t context_length(const std::string& id, const ModelInfo& model) const;

    const ModelManager& models() const { return models_; }

private:
    const ModelManager& models_;
    const Router* router_;
};

// The registry token of a registry source text; "" counts as Hugging Face.
std::string registry_source_token(const std::string& registry_source);

// The model's own source text, else its registry token.
std::string model_source(const ModelInfo& model);

// {"model_name", "checkpoint", "recipe", "labels", "suggested", "source",
// "registry_source", "components" (client-facing names), "mmproj"} and "size"
// when above zero.
nlohmann::json model_summary_json(const ModelManager& models, const std::string& name, const ModelInfo& model);

// The JSON schema that documents the model object.
nlohmann::json model_object_schema();

}  // namespace nimbo
