// POST responses: OpenAI's Responses format, passed to the backend as sent
// (after routing) and answered with its reply or events.

#include <algorithm>

#include <httplib.h>

#include "server/core/route_decision.h"
#include "server/core/route_helpers.h"
#include "server/core/route_schemas.h"
#include "server/router/router.h"
#include "server/routes/openai/model_routes.h"
#include "server/routes/openai/text/text_routes.h"
#include "server/routes/routing/router_dispatch.h"
#include "server/services/gateway_conversion/responses_stream_events.h"
#include "server/services/model_loader.h"
#include "server/utils/log/log.h"

namespace nimbo {

namespace {

// A text of an item's content list that is no string llama-server would fail on as its own error.
const RouteArg kResponsesInputArg = [] {
    json input = types_schema({"string", "array"});
    input["items"] = {{"properties", {{"content", {{"items", {{"properties", {{"text", kStringSchema}}}}}}}}}};
    return body_arg("input", std::move(input), "The input, as a string or an array of input items.",
                    {.required = true});
}();
const RouteArg kMaxOutputTokensArg =
    body_arg("max_output_tokens", kTokenLimitSchema, "Upper bound on generated tokens.");
const RouteArg kPreviousResponseIdArg =
    body_arg("previous_response_id", kStringSchema, "The response this one continues. llama.cpp rejects it.",
             {.supported = Support::Partial});
const RouteErrorDoc kNoResponsesApiError{
    ErrorKind::InvalidRequest, "",
    "The request does not stream and `model` is a Riverbolt or cloud model, which has no Responses API"};
// Refused before the load, so that the refusal evicts nothing.
const RouteErrorDoc kNotApplicableError{ErrorKind::InvalidRequest, "model_not_applicable",
                                        "`model` is not an LLM, which is checked before it loads"};
const ServedModelType kServedType{.type = ModelType::Llm, .refusal = kNotApplicableError, .noun = "an LLM"};
const RouteErrorDoc kResponseChainError{
    ErrorKind::InvalidRequest, "router_response_chain_unsupported",
    "The request continues earlier responses through `previous_response_id`, `conversation` or an `item_reference` "
    "input, and `model` is a `collection.router` model whose policy can pick a different candidate than the one "
    "holding that state"};

json response_schema() {
    const json usage = object_schema({{"input_tokens", kIntegerSchema},
                                      {"output_tokens", kIntegerSchema},
                                      {"total_tokens", kIntegerSchema},
                                      {"input_tokens_details", described(kObjectSchema, "Such as `cached_tokens`.")}});
    return object_schema(
        {{"id", kStringSchema},
         {"object", const_schema("response")},
         {"created_at", described(kNumberSchema, "Unix time.")},
         {"completed_at", described(kNumberSchema, "When the backend reports it.")},
         {"status", described(kStringSchema, "Such as `completed`.")},
         {"model", kStringSchema},
         {"output", described(array_schema(kObjectSchema), "A message item carries its text in `content[].text`.")},
         {"usage", usage},
         {kRouteField, route_field_schema()}},
        {"id", "object", "created_at", "model", "output"});
}

json response_event_schema() {
    json schema = object_schema(
        {{"type", described(kStringSchema,
                            "The backend's event type, such as `response.created`, `response.output_text.delta` or "
                            "`response.completed`.")},
         {"response", described(kObjectSchema,
                                "On lifecycle events such as `response.created`, `response.in_progress` and "
                                "`response.completed`: the response so far.")},
         {"item", described(kObjectSchema, "On output item events such as `response.output_item.added`.")},
         {"output_index",
          described(
              kIntegerSchema,
              "Zero-based index of the output item in the response's `output`, on output-item and delta events.")},
         {"item_id", described(kStringSchema, "On delta events: the output item the text belongs to.")},
         {"delta", described(kStringSchema,
                             "On delta events such as `response.output_text.delta` and "
                             "`response.reasoning_text.delta`: the next text.")},
         {"timings",
          described(kObjectSchema, "On `response.completed` only, passed through from backends that report timings.")},
         {kRouteField, route_field_schema()}},
        {"type"});
    schema["title"] = "Response event";
    schema["description"] = "An event of the response, passed through from the backend.";
    return schema;
}

bool is_meaningful_reference(const json& value) {
    if (value.is_string()) return !value.get<std::string>().empty();
    if (!value.is_object()) return false;
    const auto id = value.find("id");
    return id != value.end() && is_meaningful_reference(*id);
}

bool is_item_reference(const json& item) {
    if (!item.is_object()) return false;
    if (const auto type = item.find("type"); type != item.end() && !type->is_null()) return *type == "item_reference";
    const auto id = item.find("id");
    return id != item.end() && is_meaningful_reference(*id) && !item.contains("role") && !item.contains("content");
}

bool continues_earlier_responses(const json& body) {
    if (!body.is_object()) return false;
    if (const auto it = body.find("previous_response_id"); it != body.end() && is_meaningful_reference(*it))
        return true;
    if (const auto it = body.find("conversation"); it != body.end() && is_meaningful_reference(*it)) return true;
    const auto input = body.find("input");
    return input != body.end() && input->is_array() && std::any_of(input->begin(), input->end(), is_item_reference);
}

RouteSpec responses_spec() {
    return RouteSpec{
        .id = "openai.responses",
        .methods = {"POST"},
        .paths = {"responses"},
        .args = {kResponsesInputArg, kModelArg, kMaxOutputTokensArg, kPreviousResponseIdArg, kTemperatureArg,
                 kRepeatPenaltyArg, kTopKArg, kTopPArg, kSseStreamArg, kRouteTraceArg, kCtxSizeExtensionArg},
        .responses = {{ResponseFormat::Json, response_schema()},
                      {ResponseFormat::EventStream, event_stream_schema(response_event_schema(), false)}},
        .errors = with_model_load_error_docs({kInvalidJsonError, kMissingArgumentError, kInvalidArgumentError,
                                              kNoResponsesApiError, kNotApplicableError, kResponseChainError,
                                              kBackendError, kUnexpectedError}),
        .error_format = ErrorFormat::OpenAi,
        .long_strings_in_text = true};
}

bool validate_responses(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    std::optional<ModelInfo> collection;
    try {
        collection = find_router_collection(*ctx, request);
    } catch (const std::exception& e) {
        LOG_WARNING("Server") << "Router collection dispatch failed for '" << log::excerpt(request.model)
                              << "': " << log::excerpt(e.what(), log::kMaxQuotedMessage);
    }
    if (collection && collection->route_policy && continues_earlier_responses(request.body)) {
        LOG_INFO("Server") << "Rejected /responses continuing earlier responses on router collection '"
                           << log::excerpt(request.model) << "'";
        write_openai_error(response, kResponseChainError,
                           "This request continues earlier responses, which are held by the backend that served "
                           "them, and router collection '" +
                               request.model +
                               "' may select a different candidate for this turn. Resend the full 'input'. If the "
                               "candidate named in the earlier response's 'x_nimbari_route.route_to' supports "
                               "continuation, the request can also go to it directly.",
                           "invalid_request_error");
        return false;
    }
    request.route_dispatch = router_dispatch(*ctx, request, bool_arg(request, kRouteTraceArg), collection);
    return true;
}

void run_responses(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    decide_body(request);
    if (bool_arg(request, kSseStreamArg)) {
        stream_router_events(
            request, response,
            [router = ctx->router](const std::string& body, httplib::DataSink& sink, CallRecord& call) {
                relay_responses_stream(
                    body, sink,
                    [router](const std::string& text, httplib::DataSink& events, CallRecord& relayed) {
                        router->responses_stream(text, events, relayed);
                    },
                    call);
            });
        return;
    }
    LOG_INFO_DEFERRED_TEXT("Server", request_log_line(*request.request, "Non-streaming"));
    TextReply text = ctx->router->text_reply(TextKind::Responses, request.body, request.call);
    if (text.passed_on()) return answer_passed_on_reply(ctx, request, text, response);
    json& reply = text.answer;
    if (reply.is_object() && reply.contains("error") && !reply["error"].is_null()) {
        write_backend_response(reply, response, kBackendError);
        return;
    }
    answer_routed_reply(ctx, request, text, response);
}

}  // namespace

RouteRecord make_responses_route() {
    return {.spec = responses_spec(),
            .failure = kPlainErrorReply,
            .model = {.run = run_responses,
                      .served = &kServedType,
                      .validate = validate_responses,
                      .forward = [](const ServerContext* ctx, const std::string& model) {
                          return unchanged_body_target(ctx, model, "/v1/responses");
                      }}};
}

}  // namespace nimbo
