// POST /api/embed and POST /api/embeddings: embedding vectors in the Ollama
// wire format, from an OpenAI-style embeddings request. /api/embed answers one
// vector per input; /api/embeddings, the older form, the first one only.

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/backends/wrapped_server.h"
#include "server/core/error_bodies.h"
#include "server/core/route_helpers.h"
#include "server/core/route_schemas.h"
#include "server/models/model_manager.h"
#include "server/recipes/recipe_catalog.h"
#include "server/router/router.h"
#include "server/routes/ollama/ollama_counts.h"
#include "server/routes/ollama/ollama_route_helpers.h"
#include "server/routes/ollama/ollama_routes.h"
#include "server/services/gateway_conversion/gateway_errors.h"
#include "server/utils/json/json_count.h"

namespace nimbo {

namespace {

inline const RouteArg kEmbedInputArg =
    body_arg("input", json{{"type", json::array({"string", "array"})}, {"items", kStringSchema}},
             "Text to embed, or an array of texts; an empty array only loads the model.", {.required = true});
inline const RouteArg kTruncateArg = body_arg("truncate", kBooleanSchema,
                                              "`true` cuts each input longer than the model's context to the context "
                                              "instead of failing. Defaults to `false`.");
inline const RouteArg kEmbeddingsPromptArg =
    body_arg("prompt", json{{"type", json::array({"string", "array"})}, {"items", kStringSchema}},
             "Text to embed. For an array, only the first text's embedding is returned.",
             {.required = true, .aliases = {"input"}});

inline const RouteErrorDoc kNotAnEmbeddingModelError{
    ErrorKind::InvalidRequest, "",
    "`model` is a local model other than an embedding model, which is checked before it loads"};

json embed_schema() {
    json schema = object_schema(
        {{"model", described(kStringSchema, "The model that produced the embeddings.")},
         {"embeddings", described(array_schema(array_schema(kNumberSchema)), "One vector per input, in input order.")}},
        {"model", "embeddings"});
    schema["properties"].update(ollama_embed_count_properties());
    return schema;
}

json embeddings_schema() {
    return object_schema({{"model", described(kStringSchema, "The model that produced the embedding.")},
                          {"embedding", described(array_schema(kNumberSchema), "The text's embedding vector.")}},
                         {"model", "embedding"});
}

// What the two embedding routes differ in.
struct EmbeddingRoute {
    const char* id;
    std::vector<std::string> methods;
    std::vector<std::string> paths;
    PathScope prefixes = PathScope::Quad;
    // A reference, so the argument has to outlive the spec being built; both routes pass a
    // constant of this file. embedding_spec copies it into its own list.
    const RouteArg& input;
    json schema;
    std::vector<RouteArg> extra_args{};
};

// Takes the route by value so that its lists and schema can be moved out. The shared arguments and
// the input go first, extra ones after them; both routes document the same errors.
RouteSpec embedding_spec(EmbeddingRoute route) {
    std::vector<RouteArg> args = {kNonEmptyModelArg, route.input, kOllamaOptionsArg, kCtxSizeExtensionArg};
    args.insert(args.end(), route.extra_args.begin(), route.extra_args.end());
    return ollama_route_spec(
        {.id = route.id,
         .methods = std::move(route.methods),
         .paths = std::move(route.paths),
         .prefixes = route.prefixes,
         .args = std::move(args),
         .responses = {{ResponseFormat::Json, std::move(route.schema)}},
         .errors = concat_error_docs(
             {{kInvalidJsonError, kMissingArgumentError, kInvalidArgumentError, kNotAnEmbeddingModelError},
              gateway_load_error_docs(),
              {kGatewayRefusedError, kGatewayBackendError, kUnexpectedError}})});
}

// Each text of the input longer than the loaded model's context, as its
// first tokens that the context holds; shorter ones and the input of a
// model without a tokenizer unchanged.
json cut_to_context(const ServerContext& ctx, const std::string& model, json input, const CallRecord& call) {
    // Reads the options the model was loaded with, so the model has to be loaded by now;
    // embed_inputs sees to that.
    const json context = ctx.router->get_loaded_recipe_options(model).get("ctx_size");
    const auto server = ctx.router->find_server(model);
    // A plain pointer into what server holds, so server has to stay in scope while cut runs. The
    // cast gives null both for no server and for one that cannot tokenize.
    auto* tokenizer = dynamic_cast<ITokenizerServer*>(server.get());
    if (!context.is_number() || context.get<double>() < 1 || !tokenizer) return input;
    const auto limit = static_cast<size_t>(utils::json_unsigned(context).value_or(0));
    const auto cut = [&](json& text) {
        // Saves a tokenizer call for short texts, counting at most one token per byte and two
        // special ones. With a context of 512, a text of 510 bytes is passed over and one of 511
        // is tokenized.
        if (!text.is_string() || text.get_ref<const std::string&>().size() + 2 <= limit) return;
        // The special tokens are counted in, as they take up room in the context too.
        const json reply = tokenizer->tokenize({{"content", text}, {"add_special", true}}, call);
        const auto tokens = reply.find("tokens");
        // A reply without a token list leaves the text whole, and the backend then decides on it.
        if (tokens == reply.end() || !tokens->is_array() || tokens->size() <= limit) return;
        // The text is replaced by token ids, not by shorter text: of 600 tokens with a context of
        // 512, the first 512 ids remain. An item of an input list thus becomes a list of numbers
        // itself.
        text = json(tokens->begin(), tokens->begin() + static_cast<std::ptrdiff_t>(limit));
    };
    if (input.is_array()) {
        for (json& text : input) cut(text);
    } else {
        cut(input);
    }
    return input;
}

// True, having answered 400, for a local model that is known and is no
// embedding model: its child would be started only to refuse the request.
bool refuse_non_embedding_model(const ServerContext& ctx, const std::string& model, httplib::Response& response) {
    // A model that is not known here is not refused; the load that follows deals with it.
    if (!ctx.model_manager || !ctx.model_manager->model_exists(model)) return false;
    ModelInfo info;
    try {
        info = ctx.model_manager->get_model_info(model);
    } catch (const std::exception&) {
        return false;  // removed since the check: the load answers it
    }
    // A model with a remote recipe passes whatever its type says, as the check is meant for local
    // models.
    if (info.type == ModelType::Embedding || backends::recipe_trait(info.recipe, &backends::RecipeDef::remote))
        return false;
    write_plain_error(response, kNotAnEmbeddingModelError, "\"" + model + "\" does not support embeddings");
    return true;
}

// The backend's answer to {"model", "input"} once the model is loaded (an
// empty list of texts is answered with no vectors, without the backend); null
// when an error answer has been written.
json embed_inputs(const ServerContext& ctx, RouteRequest& request, const std::string& model, json input, bool truncate,
                  httplib::Response& response) {
    // The order matters: the type check spares a needless load, the load has to come before the
    // cut, which reads the loaded model's options and tokenizer, and an empty list returns only
    // after loading, so it can serve to load a model.
    if (refuse_non_embedding_model(ctx, model, response)) return nullptr;
    if (!load_for_ollama(ctx, request, model, response)) return nullptr;
    // No texts, no vectors: llama-server would refuse the empty list as an empty prompt.
    if (input.is_array() && input.empty()) return {{"data", json::array()}};
    if (truncate) input = cut_to_context(ctx, model, std::move(input), request.call);
    json result = ctx.router->embeddings({{"model", model}, {"input", std::move(input)}}, request.call);
    // A backend failure comes back as JSON in result, so it is tested here before a caller looks
    // for vectors in it.
    if (write_ollama_backend_error(result, response)) return nullptr;
    return result;
}

// Points into result, so result has to outlive the pointer. Null covers a result that is no object
// and a data member that is missing or no list.
const json* data_of(const json& result) {
    if (!result.is_object()) return nullptr;
    const auto data = result.find("data");
    return data != result.end() && data->is_array() ? &*data : nullptr;
}

RouteSpec embed_spec() {
    return embedding_spec({.id = "ollama.embed",
                           .methods = {"POST"},
                           .paths = {"/api/embed"},
                           .prefixes = PathScope::Root,
                           .input = kEmbedInputArg,
                           .schema = embed_schema(),
                           .extra_args = {kTruncateArg}});
}

void handle_embed(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    const std::string model = ollama_model_name(ctx, request, kNonEmptyModelArg);
    const json result = embed_inputs(*ctx, request, model, request.get(kEmbedInputArg),
                                     json_bool_or(request, kTruncateArg, false), response);
    // Null means embed_inputs has written the error answer; going on would overwrite it.
    if (result.is_null()) return;
    json answer = {{"model", model}, {"embeddings", json::array()}};
    if (const json* data = data_of(result)) {
        for (const json& item : *data) {
            // Items without "embedding" are skipped; an empty input list gives "embeddings": [].
            if (item.is_object() && item.contains("embedding")) answer["embeddings"].push_back(item["embedding"]);
        }
    }
    zero_ollama_embed_counts(answer);
    write_ollama_json(response, answer);
}

RouteSpec embeddings_spec() {
    return embedding_spec({.id = "ollama.embeddings",
                           .methods = {"POST"},
                           .paths = {"/api/embeddings"},
                           .prefixes = PathScope::Root,
                           .input = kEmbeddingsPromptArg,
                           .schema = embeddings_schema()});
}

void handle_embeddings(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    const std::string model = ollama_model_name(ctx, request, kNonEmptyModelArg);
    // The false stands for truncate, which this route does not offer: a text that is too long goes
    // to the backend uncut. A whole list is sent even though only the first vector is used below.
    const json result = embed_inputs(*ctx, request, model, request.get(kEmbeddingsPromptArg), false, response);
    if (result.is_null()) return;
    // Stays an empty list when data is missing or empty, as after an empty input list.
    json answer = {{"model", model}, {"embedding", json::array()}};
    if (const json* data = data_of(result); data && !data->empty()) {
        // A first element without "embedding" answers null; one that is no object throws.
        answer["embedding"] = data->front().value("embedding", json());
    }
    write_ollama_json(response, answer);
}

}  // namespace

// The handler looks its arguments up by the constants its spec lists, so spec and handler have to
// stay paired.
RouteRecord make_ollama_embed_route() { return {.spec = embed_spec(), .handle = handle_embed}; }

RouteRecord make_ollama_embeddings_route() { return {.spec = embeddings_spec(), .handle = handle_embeddings}; }

}  // namespace nimbo
