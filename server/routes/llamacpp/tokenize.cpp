// POST tokenize: the tokens of a text by the most recently used llama.cpp
// server's tokenizer, without using its context window.

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/core/route_schemas.h"
#include "server/router/router.h"
#include "server/routes/llamacpp/llamacpp_routes.h"
#include "server/routes/llamacpp/recent_llamacpp.h"
#include "server/utils/log/log.h"

namespace nimbo {

namespace {

// The only required argument; the three options below may be left out.
inline const RouteArg kContentArg = body_arg("content", kStringSchema, "The text to tokenize.", {.required = true});
// The handler passes on the bound body as a whole, so this option and the two below need no code
// of their own there.
inline const RouteArg kAddSpecialArg = body_arg(
    "add_special", kBooleanSchema, "Insert special tokens, such as `BOS`. Defaults to `false`.", {.forwarded = true});
inline const RouteArg kParseSpecialArg =
    body_arg("parse_special", kBooleanSchema,
             "Tokenize special tokens; `false` treats them as plain text. Defaults to `true`.", {.forwarded = true});
inline const RouteArg kWithPiecesArg =
    body_arg("with_pieces", kBooleanSchema, "Return each token's text piece with its ID. Defaults to `false`.",
             {.forwarded = true});

// There is no model argument, since the text goes to the llama.cpp server used last. That choice
// has failures of its own, which recent_llamacpp_error_docs adds to the argument errors.
RouteSpec tokenize_spec() {
    return RouteSpec{
        .id = "llamacpp.tokenize",
        .methods = {"POST"},
        .paths = {"tokenize"},
        .args = {kContentArg, kAddSpecialArg, kParseSpecialArg, kWithPiecesArg},
        .responses = {{ResponseFormat::Json,
                       object_schema(
                           {{"tokens", described(kArraySchema,
                                                 "Token IDs, or `{id, piece}` objects when `with_pieces` is `true`.")}},
                           {"tokens"})}},
        .errors = concat_error_docs(
            {{kInvalidJsonError, kMissingArgumentError, kInvalidArgumentError}, recent_llamacpp_error_docs()}),
        .error_format = ErrorFormat::Plain,
        .request_format = RequestFormat::OptionalJson};
}

// The call to the router is wrapped in a lambda so that `serve` decides when to run it and writes
// the outcome to the response. The lambda captures by reference, so it must not be kept beyond
// this handler.
void handle_tokenize(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    log_request_line(request);
    Router& router = *ctx->router;
    serve(router, response, "tokenization", [&] { return router.tokenize(request.body, request.call); });
}

}  // namespace

// Uses a plain `.handle` function, unlike routes that name a model and register a validate and run
// pair.
RouteRecord make_tokenize_route() {
    return {.spec = tokenize_spec(), .handle = handle_tokenize, .failure = kPlainErrorReply};
}

}  // namespace nimbo
