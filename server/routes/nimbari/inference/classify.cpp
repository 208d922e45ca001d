// POST classify: one text scored against a classifier model's labels, on the
// model named or on the only loaded classification model. Labels are checked
// before any model loads; the backend's scores are answered as it gave them.

#include <cmath>

#include <httplib.h>

#include "server/backends/decision_classification.h"
#include "server/core/api_route.h"
#include "server/core/route_schemas.h"
#include "server/router/router.h"
#include "server/routes/nimbari/inference/inference_routes.h"
#include "server/services/model_loader.h"

namespace nimbo {

namespace {

// The pattern asks for at least one non-whitespace character anywhere: `" a "` is accepted, while
// an empty or all-blank text is refused. The value may also arrive under the name `text`.
const RouteArg kInputArg = body_arg("input", json{{"type", "string"}, {"pattern", "\\S"}}, "Text to classify.",
                                    {.required = true, .aliases = {"text"}});
// JSON Schema counts a number with a zero fraction as an integer, so `5.0` is valid here;
// validate_classify turns it into a true integer before the body is forwarded.
const RouteArg kLabelCountArg = body_arg("top_k", json{{"type", "integer"}, {"minimum", 1}, {"maximum", 1000000}},
                                         "Return only the highest-scoring `k` labels. Defaults to every label.");
const RouteArg kLabelsArg =
    body_arg("labels", kStringArraySchema,
             "The labels to score `input` against. Required by a zero-shot model, and refused by every other model. "
             "The entries are unique, not blank, and carry no control character. How many are accepted, and how long "
             "each may be, is the model's token window to decide.");

const RouteErrorDoc kModelOmittedError{ErrorKind::InvalidRequest, "",
                                       "`model` is omitted and not exactly one classification model is loaded"};
const RouteErrorDoc kNotClassifierError{ErrorKind::InvalidRequest, "",
                                        "`model` lacks the `classification` label, checked before it loads"};
const RouteErrorDoc kBackendRejectsError{400, "",
                                         "The backend rejects the request, for example `labels` sent to a fixed-label "
                                         "model or left out for a zero-shot one"};

// `truncated` is left out of the required list on purpose: a client has to tell absent (unknown)
// from false (nothing was cut).
json response_schema() {
    return object_schema(
        {{"object", described(const_schema("classification"), "Always `classification`.")},
         {"model",
          described(kStringSchema,
                    "The model that classified the input, including one chosen because it was the only one loaded.")},
         {"labels",
          described(json{{"type", "object"},
                         {"additionalProperties", described(kNumberSchema, "The label's score, in `[0, 1]`.")}},
                    "Each label's score, keyed by label name.")},
         {"truncated", described(kBooleanSchema,
                                 "`true` when the model cut the input text to fit its token window, `false` when it "
                                 "scored the whole input. Absent when the backend does not report cuts "
                                 "(`vantrel-server` releases before 0.4.0, a llama.cpp decision model of type "
                                 "`lfm2-d1-omni`, or `h2o-lightning` with a long text), so absence means unknown.")}},
        {"object", "model", "labels"});
}

// A backend error's status: its "status_code" when that is an HTTP error
// status, 502 for any other "status_code" (a backend naming no usable status
// is a bad gateway), else what a load-failure code or the error's type names.
int classify_error_status(const json& reply) {
    // The caller must already have checked that `error` exists and is an object, because
    // operator[] on a const json value has undefined behavior for a missing key.
    const json& error = reply["error"];
    if (const auto code = error.find("status_code"); code != error.end()) {
        const int status = http_error_status(*code);
        // Zero marks a code that is not an HTTP error status. A `status_code` of 429 is passed on
        // as 429, while 200 inside an error object becomes 502, so a failure is not answered as a
        // success.
        return status != 0 ? status : 502;
    }
    // Reached only when the backend gave no `status_code` at all; the backend error's status is
    // the fallback if the reply names nothing more specific.
    return model_load_error_status(reply, kBackendError.status);
}

// The labels as sent; false (answered) when empty or refused by the label check.
bool check_labels(const json& labels, httplib::Response& response) {
    // An empty list is handled apart from the shared label check so that it gets a message of its
    // own; leaving `labels` out altogether is a different case that does not reach this function.
    if (labels.empty()) {
        write_openai_error(response, kInvalidArgumentError, "'labels' must contain at least one label",
                           "invalid_request_error");
        return false;
    }
    // The conversion needs an array of strings, which the argument's schema declares. The check
    // returns a description of the problem, and an empty description means the labels are
    // accepted.
    const std::string fault = backends::validate_labels(labels.get<std::vector<std::string>>());
    if (fault.empty()) return true;
    write_openai_error(response, kInvalidArgumentError, "'labels': " + fault, "invalid_request_error");
    return false;
}

RouteSpec classify_spec() {
    return RouteSpec{
        .id = "nimbari.classify",
        .methods = {"POST"},
        .paths = {"classify"},
        .experimental = true,
        .args = {kClassifierModelArg, kInputArg, kLabelCountArg, kLabelsArg},
        .responses = {{ResponseFormat::Json, response_schema()}},
        .errors = with_model_load_error_docs(concat_error_docs(
            {{kInvalidJsonError, kMissingArgumentError, kInvalidArgumentError, kModelOmittedError, kNotClassifierError,
              kBackendRejectsError, kModelUnloadedError, kBackendError, kBackendFieldMissingError, kUnexpectedError}})),
        .error_format = ErrorFormat::OpenAi};
}

// Runs after validate_classify, forwards the request body to the router and sorts the reply into
// three cases: a backend error, a malformed reply, or a result to be reshaped.
void run_classify(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    log_request_line(request);
    const json reply = ctx->router->classify(request.body, request.call);
    // Errors are tested first because an error reply normally has no `labels` and would otherwise
    // be reported as an unexpected response, hiding the backend's message. The backend's error
    // body is sent on whole, with only the status chosen here.
    if (reply.is_object() && reply.contains("error") && reply["error"].is_object()) {
        write_json_answer(response, classify_error_status(reply), reply);
        return;
    }
    // An `error` member that is not an object is not handled above, so such a reply is judged by
    // its `labels` alone.
    if (!reply.is_object() || !reply.contains("labels") || !reply["labels"].is_object()) {
        write_openai_error(response, kBackendFieldMissingError,
                           "Classification backend returned an unexpected response", "classification_error");
        return;
    }
    // Builds a fresh object, so other fields of the backend's reply do not reach the client. When
    // the request left out the model, validate_classify has already stored the chosen name in
    // request.model, and the answer shows it.
    json out = {{"object", "classification"},
                {"model", request.model.empty() ? ctx->router->get_loaded_model() : request.model},
                {"labels", reply["labels"]}};
    // Copied only when it is a real boolean; a null or a string is dropped, so the client sees the
    // field as absent instead of receiving a misleading value.
    if (const auto truncated = reply.find("truncated"); truncated != reply.end() && truncated->is_boolean())
        out["truncated"] = *truncated;
    write_json_answer(response, 200, out);
}

// Does the checks that need no loaded model, in order: normalize `top_k`, check the labels, pick a
// model if none was named, then check the model's type. Returning false means an error reply has
// already been written.
bool validate_classify(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    if (request.has_arg(kLabelCountArg)) {
        // The body itself is rewritten because run_classify forwards it as it stands. `5.0`
        // becomes 5, and the schema's upper bound of 1000000 keeps the value well within what both
        // double and int64_t hold exactly.
        request.body[kLabelCountArg.name] = static_cast<int64_t>(std::trunc(request.get(kLabelCountArg).get<double>()));
    }
    // Omitted labels are let through, since whether they are needed depends on the model: a
    // zero-shot model requires them and a fixed-label one refuses them, and that answer comes from
    // the backend.
    if (request.has_arg(kLabelsArg) && !check_labels(request.get(kLabelsArg), response)) return false;

    if (!request.has_arg(kClassifierModelArg)) {
        // An empty name covers both no loaded classification model and more than one, so the route
        // does not guess between several candidates.
        const std::string only = ctx->router->find_loaded_model_of_type(ModelType::Classification);
        if (only.empty()) {
            write_openai_error(response, kModelOmittedError,
                               "No 'model' specified and no single classification model is loaded (load one, or "
                               "name it in the request)",
                               "invalid_request_error");
            return false;
        }
        // The name goes to two places: request.model serves the type check below and the final
        // answer, while the body is what the router receives. The load is skipped because the
        // model was found among those already loaded.
        request.model = only;
        request.body[kClassifierModelArg.name] = only;
        request.skip_load = true;
    }
    // A name the router does not know is not refused here: the optional is empty, the type check
    // is passed over, and the request goes on to the steps after validation.
    const std::optional<ModelInfo> model = ctx->router->find_model_info(request.model);
    if (model && model->type != ModelType::Classification) {
        write_openai_error(
            response, kNotClassifierError,
            "model '" + request.model + "' is not a classification model (it has no 'classification' label)",
            "invalid_request_error");
        return false;
    }
    return true;
}

}  // namespace

// The record supplies validation and execution separately, so a wrong label or model type is
// refused before a model is loaded for it. It also points to the route's own model argument, which
// may be omitted.
RouteRecord make_classify_route() {
    return {.spec = classify_spec(),
            .failure = kPlainErrorReply,
            .model = {.run = run_classify,
                      .validate = validate_classify,
                      .model_arg = &kClassifierModelArg,
                      .span = {"CLASSIFIER", "classify"}}};
}

}  // namespace nimbo
