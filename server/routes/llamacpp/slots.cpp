// GET slots: the processing slots of the most recently used llama.cpp server,
// as the server lists them.

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/core/route_schemas.h"
#include "server/router/router.h"
#include "server/routes/llamacpp/llamacpp_routes.h"
#include "server/routes/llamacpp/recent_llamacpp.h"

namespace nimbo {

namespace {

// Reports the slots of the server the router picks; the request names no model. handle_slots()
// supplies only the router call, while serve() decides whether it runs and writes either the 404
// or the answer. slots_schema() requires `id` alone, so a slot that leaves out other members still
// fits.
json slots_schema() {
    return array_schema(object_schema(
        {{"id", described(kIntegerSchema, "The slot's ID.")},
         {"next_token", described(array_schema(object_schema({{"has_next_token", kBooleanSchema},
                                                              {"has_new_line", kBooleanSchema},
                                                              {"n_remain", kIntegerSchema},
                                                              {"n_decoded", kIntegerSchema}})),
                                  "The generation state of the slot's current request.")},
         {"id_task", described(kIntegerSchema, "The task the slot is processing, or processed last when idle.")},
         {"n_ctx", described(kIntegerSchema, "Context size of the slot.")},
         {"is_processing", kBooleanSchema},
         {"n_prompt_tokens", kIntegerSchema},
         {"n_prompt_tokens_cache", described(kIntegerSchema, "Prompt tokens reused from the slot's cache.")},
         {"n_prompt_tokens_processed", kIntegerSchema},
         {"params", described(kObjectSchema, "Sampling parameters of the slot's last request.")},
         {"speculative", described(kBooleanSchema, "Whether the slot uses speculative decoding.")}},
        {"id"}));
}

// The errors come from the function that sits beside serve(), so the documentation follows the
// answers that helper can give.
RouteSpec slots_spec() {
    return RouteSpec{.id = "llamacpp.slots",
                     .methods = {"GET"},
                     .paths = {"slots"},
                     .responses = {{ResponseFormat::Json, slots_schema()}},
                     .errors = recent_llamacpp_error_docs(),
                     .error_format = ErrorFormat::Plain,
                     .request_format = RequestFormat::Raw};
}

void handle_slots(ServerContext* ctx, RouteRequest&, httplib::Response& response) {
    Router& router = *ctx->router;
    // "slots query" completes the 404 message: "No model loaded for slots query". Capturing the
    // router by reference is sound because serve() runs the call before it returns.
    serve(router, response, "slots query", [&router] { return router.get_slots(); });
}

}  // namespace

// An exception from get_slots() passes through serve() uncaught, and `failure` says how it is
// answered.
RouteRecord make_slots_route() { return {.spec = slots_spec(), .handle = handle_slots, .failure = kPlainErrorReply}; }

}  // namespace nimbo
