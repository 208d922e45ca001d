#pragma once
// The model object: the one JSON shape in which the server shows a model to
// clients (the OpenAI "model" object extended with the server's description
// of the model), its schema, and the short record the web UI page carries.
// Stateless: it reads the current model set and the router's loaded
// instances on every call.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/models/model_manager.h"
#include "server/recipes/model_info.h"
#include "server/router/published_servers.h"
#include "server/routing_policy/routing_services.h"

namespace nimbo {

class ModelManager;
class Router;

// What a model object shows that may change while the model set stays the
// same: whether each checkpoint is on disk, and the context a request gets.
struct ModelObjectState {
    std::vector<CheckpointStatus> statuses{};
    int64_t context_length = 0;
    bool operator==(const ModelObjectState&) const = default;
};

class ModelJsonView {
public:
    // How deep a collection's object nests its components' objects.
    static constexpr int32_t kMaxNesting = 3;

    // Non-owning; the router may be null, and context sizes then come from
    // the model's metadata alone.
    ModelJsonView(const ModelManager& models, const Router* router) : models_(models), router_(router) {}

    // The model object shown under `id`; depth 0 at the top (collections nest
    // their components' objects while depth < 3). An unknown registry text
    // throws std::invalid_argument.
    nlohmann::json model_to_json(const std::string& id, const ModelInfo& model, int32_t depth,
                                 bool include_paths) const;
    // The same object from a state the caller worked out (collections still
    // ask for their components' own states).
    nlohmann::json model_to_json(const std::string& id, const ModelInfo& model, int32_t depth, bool include_paths,
                                 const ModelObjectState& state) const;
    ModelObjectState object_state(const std::string& id, const ModelInfo& model) const;

    // The context a request gets: the loaded instance's "ctx_size", else the
    // configured one, else the maximum context window; 0 when none is known.
    int64_t context_length(const std::string& id, const ModelInfo& model) const;
    // The loaded instance's "ctx_size" of the model under `id`; 0 when none runs.
    int64_t loaded_context_length(const std::string& id) const;
    // context_length when no instance runs: the configured "ctx_size", else
    // the maximum context window.
    int64_t configured_context_length(const ModelInfo& model) const;
    // Its configured part: the "ctx_size" the configuration's and the
    // model's option layers give (0 when none, or without a router). It
    // depends only on the model's recipe, architecture and recipe options
    // while configured_defaults compares equal.
    int64_t configured_ctx_size(const ModelInfo& model) const;
    // configured_context_length from a configured_ctx_size already known.
    static int64_t context_or_window(int64_t configured_ctx_size, const ModelInfo& model);
    // The configuration's part in configured_context_length (0 without a
    // router): while it stays the same, so do that function's answers.
    uint64_t settings_generation() const;
    // The router's loaded servers, read without a lock (always the same
    // without a router): while it compares equal, so do
    // loaded_context_length's answers.
    LoadedServersStamp loaded_stamp() const;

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
