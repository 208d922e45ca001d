// POST rerank (also reranking and reranker): scores documents against a query
// with a llama.cpp reranker model, loaded on first use; the backend's answer
// is passed on as it came.

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/core/route_helpers.h"
#include "server/core/route_schemas.h"
#include "server/router/router.h"
#include "server/routes/llamacpp/llamacpp_routes.h"
#include "server/routes/llamacpp/recent_llamacpp.h"
#include "server/services/model_loader.h"

namespace nimbo {

namespace {

// Offers reranking under three paths and passes the request body to the router. The record made at
// the end fills its `model` part instead of a plain `handle`: kServedType states which models are
// accepted and how others are refused, and run_rerank() does the work for an accepted one. The
// router's answer goes through write_backend_answer(), which picks the status.
inline const RouteArg kQueryArg =
    body_arg("query", kStringSchema, "The search query text.", {.required = true, .forwarded = true});
// Like the query, this is required but forwarded: the schema documents the type, while the content
// goes to the backend unchecked. `top_n` is not forwarded, so its range is checked here.
inline const RouteArg kDocumentsArg = body_arg("documents", kStringArraySchema, "Documents to score against the query.",
                                               {.required = true, .forwarded = true});
// llama-server reads top_n into 32 bits: a negative or wrapped count failed there with a 500.
inline const RouteArg kTopNArg = body_arg("top_n", {{"type", "integer"}, {"minimum", 0}, {"maximum", 2147483647}},
                                          "How many of the best-scoring documents to return. Defaults to all of them.");
// Used only as documentation in rerank_spec(); run_rerank() has no branch that writes it.
inline const RouteErrorDoc kNotARerankerError{
    ErrorKind::InvalidRequest, "",
    "`model` is a reranking model but not a llama.cpp one, which is found after it loads"};
// Refused before the load, so that the refusal evicts nothing.
inline const RouteErrorDoc kNotRerankingModelError{
    ErrorKind::InvalidRequest, "model_not_applicable",
    "`model` is not a reranking model (label `reranking`), which is checked before it loads"};
// The route record keeps this object's address, so it needs static lifetime; a local variable
// would leave the record with a dangling pointer.
const ServedModelType kServedType{
    .type = ModelType::Reranking, .refusal = kNotRerankingModelError, .noun = "a reranking model"};

// `index` ties a score back to the request, since the results are sorted: a first result with
// `index` 2 means the third document scored best. `usage` is not among the required members, so an
// answer without it still fits.
json rerank_schema() {
    return object_schema(
        {{"model", described(kStringSchema, "The model that scored the documents.")},
         {"object", described(const_schema("list"), "Always `list`.")},
         {"results", described(array_schema(object_schema(
                                   {{"index", described(kIntegerSchema, "The document's position in `documents`.")},
                                    {"relevance_score", described(kNumberSchema, "Higher is more relevant.")}})),
                               "Every input document with its score, sorted by `relevance_score`, highest first.")},
         {"usage", object_schema({{"prompt_tokens", described(kIntegerSchema, "Tokens in the query and documents.")},
                                  {"total_tokens", described(kIntegerSchema, "All tokens processed.")}})}},
        {"model", "object", "results"});
}

// The route's own errors are wrapped in with_model_load_error_docs(), because a request here can
// load a model, unlike the slots routes.
RouteSpec rerank_spec() {
    return RouteSpec{.id = "llamacpp.rerank",
                     .methods = {"POST"},
                     .paths = {"rerank", "reranking", "reranker"},
                     .args = {kQueryArg, kDocumentsArg, kTopNArg, kModelArg, kCtxSizeExtensionArg},
                     .responses = {{ResponseFormat::Json, rerank_schema()}},
                     .errors = with_model_load_error_docs(concat_error_docs(
                         {{kInvalidJsonError, kMissingArgumentError, kInvalidArgumentError, kNotRerankingModelError,
                           kNotARerankerError, kBackendError, kUnexpectedError}})),
                     .error_format = ErrorFormat::OpenAi,
                     .request_format = RequestFormat::Json};
}

void run_rerank(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    log_request_line(request);
    // Goes to the router directly and not through serve(), which would answer 404 when no server
    // is alive; here the request names its model. A result and an error object take the same path.
    write_backend_answer(ctx->router->reranking(request.body, request.call), response);
}

}  // namespace

RouteRecord make_rerank_route() {
    return {.spec = rerank_spec(),
            .failure = kPlainErrorReply,
            .model = {.run = run_rerank, .served = &kServedType, .span = {"RERANKER", "reranking"}}};
}

}  // namespace nimbo
