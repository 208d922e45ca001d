// POST embeddings: vectors of text in the OpenAI embeddings format, the
// backend's answer written unchanged.

#include <httplib.h>

#include "server/core/route_schemas.h"
#include "server/router/router.h"
#include "server/routes/openai/text/text_routes.h"
#include "server/services/model_loader.h"

namespace nimbo {

namespace {

using json = nlohmann::json;

const RouteArg kEncodingFormatArg{.name = "encoding_format",
                                  .in = ArgIn::JsonBody,
                                  .schema = enum_schema({"float", "base64"}),
                                  .description = "`float` or `base64`. Defaults to `float`.",
                                  .forwarded = true};
const RouteErrorDoc kCannotEmbedError{400, "", "`model`'s backend cannot embed, such as a text-to-speech model"};
const RouteErrorDoc kNotEmbeddingModelError{501, "", "`model` is a llama.cpp model that is not an embedding model"};

json embeddings_schema() {
    return json::parse(R"({
  "type": "object",
  "required": ["object", "data", "model"],
  "properties": {
    "object": {"const": "list", "description": "Always `list`."},
    "data": {"type": "array", "description": "One embedding per input.", "items": {
      "type": "object",
      "required": ["object", "index", "embedding"],
      "properties": {
        "object": {"const": "embedding", "description": "Always `embedding`."},
        "index": {"type": "integer", "description": "Position of the input text in the request."},
        "embedding": {"type": ["array", "string"], "description": "The vector, as an array of floats, or a base64 string when `encoding_format` is `base64`."}}}},
    "model": {"type": "string", "description": "The model that produced the embeddings."},
    "usage": {"type": "object", "description": "Token usage.", "properties": {
      "prompt_tokens": {"type": "integer", "description": "Tokens in the input."},
      "total_tokens": {"type": "integer", "description": "Tokens processed in total."}}}
  }
})");
}

class EmbeddingsRoute : public ModelRoute {
public:
    using ModelRoute::ModelRoute;

    RouteSpec spec() const override {
        return RouteSpec{.id = "openai.embeddings",
                         .methods = {"POST"},
                         .paths = {"embeddings"},
                         .summary = "Embed text as vectors",
                         .modality = "text -> vector representations",
                         .description =
                             "Returns vector representations (embeddings) of the input text for semantic search, "
                             "clustering and similarity comparisons, downloading and loading the model if it is not "
                             "loaded. Embedding models use the `llamacpp` or `rvb` recipe.",
                         .args = {kEmbeddingInputArg, kModelArg, kEncodingFormatArg, kCtxSizeExtensionArg},
                         .responses = {{ResponseFormat::Json, embeddings_schema()}},
                         .examples = {RouteExample{.format = ResponseFormat::Json,
                                                   .args = {{"model", "nomic-embed-text-v1-GGUF"},
                                                            {"input", {"Hello, world!", "How are you?"}},
                                                            {"encoding_format", "float"}}}},
                         .errors = with_model_load_error_docs(
                             {kInvalidJsonError, kMissingArgumentError, kInvalidArgumentError, kCannotEmbedError,
                              kNotEmbeddingModelError, kBackendError, kUnexpectedError}),
                         .error_format = ErrorFormat::OpenAi,
                         .request_format = RequestFormat::Json};
    }

    void run(RouteRequest& request, httplib::Response& response) override {
        const json answer = ctx->router->embeddings(request.body);
        if (answer.is_object() && answer.contains("error")) {
            write_backend_response(answer, response, kBackendError);
            return;
        }
        write_json_answer(response, 200, answer);
    }

    std::pair<std::string, std::string> span_kind() const override { return {"EMBEDDING", "embeddings"}; }
};

}  // namespace

std::unique_ptr<ApiRoute> make_embeddings_route(ServerContext* context) {
    return std::make_unique<EmbeddingsRoute>(context);
}

}  // namespace nimbo
