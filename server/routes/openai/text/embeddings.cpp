// POST embeddings: vectors of text in the OpenAI embeddings format, the
// backend's answer written unchanged.

#include <httplib.h>

#include "server/backends/llamacpp/auto_tune.h"
#include "server/core/route_helpers.h"
#include "server/core/route_schemas.h"
#include "server/recipes/recipe_catalog.h"
#include "server/router/router.h"
#include "server/routes/openai/text/text_routes.h"
#include "server/services/model_loader.h"

namespace nimbo {

namespace {

const RouteArg kEncodingFormatArg = body_arg("encoding_format", enum_schema({"float", "base64"}),
                                             "`float` or `base64`. Defaults to `float`.", {.forwarded = true});
const RouteErrorDoc kCannotEmbedError{ErrorKind::UnsupportedOperation, "",
                                      "`model` is an LLM whose backend cannot embed, which is found after it loads"};
// Refused before the load, so that the refusal evicts nothing.
const RouteErrorDoc kNotEmbeddingModelError{
    ErrorKind::InvalidRequest, "model_not_applicable",
    "`model` is a llama.cpp model that is not an embedding model, or a model of a type that embeds nowhere, such as a "
    "text-to-speech model, which is checked before it loads"};

json embeddings_schema() {
    const json embedding = object_schema(
        {{"object", described(const_schema("embedding"), "Always `embedding`.")},
         {"index", described(kIntegerSchema, "Position of the input text in the request.")},
         {"embedding",
          described(types_schema({"array", "string"}),
                    "The vector, as an array of floats, or a base64 string when `encoding_format` is `base64`.")}},
        {"object", "index", "embedding"});
    const json usage = object_schema({{"prompt_tokens", described(kIntegerSchema, "Tokens in the input.")},
                                      {"total_tokens", described(kIntegerSchema, "Tokens processed in total.")}});
    return object_schema({{"object", described(const_schema("list"), "Always `list`.")},
                          {"data", described(array_schema(embedding), "One embedding per input.")},
                          {"model", described(kStringSchema, "The model that produced the embeddings.")},
                          {"usage", described(usage, "Token usage.")}},
                         {"object", "data", "model"});
}

RouteSpec embeddings_spec() {
    return RouteSpec{.id = "openai.embeddings",
                     .methods = {"POST"},
                     .paths = {"embeddings"},
                     .args = {kEmbeddingInputArg, kModelArg, kEncodingFormatArg, kCtxSizeExtensionArg},
                     .responses = {{ResponseFormat::Json, embeddings_schema()}},
                     .errors = with_model_load_error_docs({kInvalidJsonError, kMissingArgumentError,
                                                           kInvalidArgumentError, kNotEmbeddingModelError,
                                                           kCannotEmbedError, kBackendError, kUnexpectedError}),
                     .error_format = ErrorFormat::OpenAi};
}

void run_embeddings(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    log_request_line(request);
    const json answer = ctx->router->embeddings(request.body, request.call);
    if (answer.is_object() && answer.contains("error")) {
        write_backend_response(answer, response, kBackendError);
        return;
    }
    write_json_answer(response, 200, answer);
}

// What the registry knows decides as the backend would: a llama.cpp child
// embeds as embeds_text says; elsewhere an LLM's backend decides once it is
// loaded, and a cloud model's provider; no other type embeds.
bool may_embed(const ModelInfo& model) {
    if (backends::recipe_trait(model.recipe, &backends::RecipeDef::llama_server_extensions)) return embeds_text(model);
    return model.type == ModelType::Embedding || model.type == ModelType::Llm ||
           backends::recipe_trait(model.recipe, &backends::RecipeDef::remote);
}

bool validate_embeddings(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    const std::optional<ModelInfo> model = ctx->router->find_model_info(request.model);
    if (!model || may_embed(*model)) return true;
    write_openai_error(response, kNotEmbeddingModelError, not_embedding_model_message(request.model),
                       "invalid_request_error");
    return false;
}

}  // namespace

RouteRecord make_embeddings_route() {
    return {.spec = embeddings_spec(),
            .failure = kPlainErrorReply,
            .model = {.run = run_embeddings, .validate = validate_embeddings, .span = {"EMBEDDING", "embeddings"}}};
}

}  // namespace nimbo
