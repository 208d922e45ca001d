// POST embeddings: vectors of text in the OpenAI embeddings format, the
// backend's answer written unchanged.

#include <httplib.h>

#include "server/core/route_schemas.h"
#include "server/router/router.h"
#include "server/routes/openai/text/text_routes.h"
#include "server/services/model_loader.h"

namespace nimbo {

namespace {

const RouteArg kEncodingFormatArg = body_arg("encoding_format", enum_schema({"float", "base64"}),
                                             "`float` or `base64`. Defaults to `float`.", {.forwarded = true});
const RouteErrorDoc kCannotEmbedError{ErrorKind::UnsupportedOperation, "",
                                      "`model`'s backend cannot embed, such as a text-to-speech model"};
const RouteErrorDoc kNotEmbeddingModelError{ErrorKind::NotAvailable, "",
                                            "`model` is a llama.cpp model that is not an embedding model"};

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
                                                           kInvalidArgumentError, kCannotEmbedError,
                                                           kNotEmbeddingModelError, kBackendError, kUnexpectedError}),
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

}  // namespace

RouteRecord make_embeddings_route() {
    return {.spec = embeddings_spec(),
            .failure = kPlainErrorReply,
            .model = {.run = run_embeddings, .span = {"EMBEDDING", "embeddings"}}};
}

}  // namespace nimbo
