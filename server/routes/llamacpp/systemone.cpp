// POST systemone: typed questions about one piece of content, answered by a
// SystemOne decision model without generating tokens. The client's document
// reaches the backend in its own key order (a choice question's options are
// read in order), and the answer comes back in the backend's.

#include <algorithm>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/core/route_helpers.h"
#include "server/core/route_schemas.h"
#include "server/recipes/model_type_labels.h"
#include "server/recipes/recipe_catalog.h"
#include "server/router/router.h"
#include "server/routes/llamacpp/llamacpp_routes.h"
#include "server/services/model_loader.h"
#include "server/utils/http/client_probe.h"

namespace nimbo {

namespace {

using nlohmann::ordered_json;

// The schema lists `null` next to the three content shapes, so a question about images alone still
// has to send the key. This route never reads the value itself; it travels on inside the document
// that run_system_one sends.
inline const RouteArg kStateArg =
    body_arg("state", types_schema({"string", "object", "array", "null"}),
             "The content to judge. A value that is not a string reaches the model as JSON "
             "text. `null` asks about the images "
             "only; the backend refuses it for decision types that need text.",
             {.required = true});
// Only the outer object is described by the schema. validate_system_one refuses an empty one; the
// type, instructions and criteria of each question are not checked in this route, so a bad
// question comes back as the backend's error.
inline const RouteArg kQuestionsArg = body_arg(
    "questions", kObjectSchema,
    "Maps each question id to a question, which the model answers independently of the others. A question has a "
    "`type` (`choice`, `score` or `noul`), `instructions`, and `criteria`: for `choice`, an object that maps each "
    "option to a description or `null`; for `score`, an array of 2 to 10 levels, lowest first; for `noul`, "
    "optional "
    "`true` and `false` descriptions.",
    {.required = true});
// Nothing in this route reads the images. They reach the backend because run_system_one sends the
// client's whole document, less `ctx_size`.
inline const RouteArg kDecisionImagesArg = body_arg(
    "images", kStringArraySchema,
    "Data URLs of images to judge with the state. A `llamacpp` model must load with an `mmproj` file, and "
    "`llama-server` decides which decision types read images; the Riverbolt decision models read images without "
    "one.",
    {.supported = Support::Partial, .forwarded = true});

// Written by validate_system_one when the router returns an empty name for the loaded
// classification model.
inline const RouteErrorDoc kNoSingleClassifierError{
    ErrorKind::InvalidRequest, "", "`model` is omitted and not exactly one classification model is loaded"};
// Written by validate_system_one both for a model the client named and for the loaded one chosen
// in its place.
inline const RouteErrorDoc kNotDecisionModelError{
    ErrorKind::InvalidRequest, "",
    "`model` lacks the `classification` or `systemone` label, or its backend does not answer SystemOne questions; "
    "checked before it loads"};
// Documentation only: run_system_one takes the status of such a reply from backend_error_status,
// not from this entry.
inline const RouteErrorDoc kRejectedQuestionError{
    400, "",
    "The backend rejects a question, such as a `score` question with one level; the backend's status replaces "
    "this one"};
inline const RouteErrorDoc kCutQuestionError{
    ErrorKind::InvalidRequest, "",
    "A `laya` model (Laya, Julia-1) would cut an option or the question; `llama-server` cuts them without "
    "saying so"};
// The partial case keeps status 200 because run_system_one looks for `error` at the top level of
// the answer and not inside the single answers.
inline const RouteErrorDoc kContextExceededError{
    ErrorKind::InvalidRequest, "context_length_exceeded",
    "`state` and a question do not fit in the model's context. Riverbolt refuses only the questions that do not fit: "
    "while another question fits, the status is 200 and each refused answer carries `\"error\": "
    "\"max_length_exceeded\"`"};
inline const RouteErrorDoc kImagesRefusedError{
    ErrorKind::NotAvailable, "", "`images` is sent to a model that reads no images, or that loaded without `mmproj`"};

// All three conditions must hold. The label describes the model and the recipe check describes its
// backend, so a model labelled `systemone` is still refused when its recipe does not support that
// label.
bool is_decision_model(const ModelInfo& model) {
    const auto& labels = model.labels;
    return std::find(labels.begin(), labels.end(), "systemone") != labels.end() &&
           model_type_from_labels(labels) == ModelType::Classification &&
           backends::recipe_supports_label(model.recipe, "systemone");
}

// One question's answer, by the question's type.
const json kQuestionAnswerSchema = object_schema(
    {{"type", described(enum_schema({"choice", "score", "noul"}), "The question's type.")},
     {"choice", described(kStringSchema, "Choice questions: the most likely option.")},
     {"score",
      described(kNumberSchema, "Score questions: the expected level index, from 0 to the number of levels minus one.")},
     {"legend", described(kObjectSchema, "Score questions: each level's text, keyed by level index.")},
     {"probabilities", described(kObjectSchema,
                                 "Choice and score questions: the probability of each option, keyed by option for "
                                 "choice and by level index for score; they sum to 1.")},
     {"confidence", described(kNumberSchema,
                              "Choice and score questions: how clearly the model prefers its answer; 0 when every "
                              "option is equally likely.")},
     {"noul", described(kNumberSchema, "Noul questions: the probability that the answer is true.")},
     {"truncated", described(kBooleanSchema,
                             "Added by the server: `false` when the decision type refuses a `state` that does not fit "
                             "instead of cutting it; absent when it can cut the `state` without saying so, so absence "
                             "means unknown.")},
     {"error", described(kStringSchema,
                         "Riverbolt: `max_length_exceeded` when this question does not fit in the model's context.")},
     {"message", described(kStringSchema, "With `error`: why the question was refused.")}},
    {"type"});

json answer_schema() {
    // The keys are the question ids chosen by the client, so the schema cannot name them; it
    // constrains each value through `additionalProperties` instead.
    const json answers = {{"type", "object"}, {"additionalProperties", kQuestionAnswerSchema}};
    const json usage = object_schema(
        {{"input_tokens", described(kIntegerSchema, "Prompt tokens across all questions.")},
         {"output_tokens", described(kIntegerSchema, "Always 0, because the model generates no tokens.")}});
    // `usage` is described but left out of the required names, so a client must cope with a reply
    // that has only `model` and `answers`.
    return object_schema({{"model", described(kStringSchema, "The model that answered.")},
                          {"answers", described(answers, "One answer per question, keyed by question id.")},
                          {"usage", usage}},
                         {"model", "answers"});
}

// `ctx_size` is accepted here as an extension of this server and is removed again before the
// document goes to the backend. The model load errors are added to the list because the named
// model may have to be loaded before the route can run.
RouteSpec systemone_spec() {
    return RouteSpec{.id = "llamacpp.systemone",
                     .methods = {"POST"},
                     .paths = {"systemone"},
                     .experimental = true,
                     .args = {kClassifierModelArg, kStateArg, kQuestionsArg, kDecisionImagesArg, kCtxSizeExtensionArg},
                     .responses = {{ResponseFormat::Json, answer_schema()}},
                     .errors = with_model_load_error_docs(concat_error_docs(
                         {{kInvalidJsonError, kMissingArgumentError, kInvalidArgumentError, kNoSingleClassifierError,
                           kNotDecisionModelError, kRejectedQuestionError, kCutQuestionError, kContextExceededError,
                           kImagesRefusedError, kModelUnloadedError, kBackendError, kUnexpectedError}})),
                     .error_format = ErrorFormat::OpenAi,
                     .request_format = RequestFormat::Json};
}

// Runs after validate_system_one has accepted the request, so `request.model` holds either the
// client's model or the loaded classifier chosen there. The order-keeping document is used from
// the request text to the reply text; converting it to plain `json` on the way would sort the
// keys.
void run_system_one(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    log_request_line(request);
    // The bound body keeps no key order: the document is read again from the text.
    ordered_json document = ordered_json::parse(request.request->body);
    // Assigning to an existing key keeps its place in the document, and a missing key is appended
    // at the end. This line is needed even when the client named no model, because the text parsed
    // above does not contain the name that validation put into `request.body`.
    document["model"] = request.model;
    // Erasing a key that is absent does nothing, so no check is needed first.
    document.erase("ctx_size");
    const ordered_json answer = ctx->router->systemone(document, request.call);
    // The `replace` handler turns invalid UTF-8 from the backend into the replacement character;
    // the default handler would throw and lose the whole answer.
    const std::string text = answer.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    response.status = 200;
    // A top-level `error` marks the whole call as failed, and its status replaces the 200 set
    // above. The text is parsed again because the status helper is given a plain `json` value,
    // where key order does not matter; the client still receives the ordered text.
    if (answer.is_object() && answer.contains("error"))
        response.status = backend_error_status(json::parse(text), kBackendError.status);
    response.set_content(text, "application/json");
}

// Returning false means that the error reply has already been written; returning true leaves the
// response untouched for run_system_one. The model must be settled before its labels can be
// checked, so the default is chosen before the last test.
bool validate_system_one(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    const json& questions = request.get(kQuestionsArg);
    // An empty object passes the argument's object schema, so it has to be refused here.
    if (questions.is_null() || questions.empty()) {
        write_openai_error(response, kInvalidArgumentError, "\"questions\" must be a non-empty object",
                           "invalid_request_error");
        return false;
    }
    // Without a name, the request can only use a classification model that is already loaded; this
    // path never picks one to load.
    if (!request.has_arg(kClassifierModelArg)) {
        const std::string loaded = ctx->router->find_loaded_model_of_type(ModelType::Classification);
        if (loaded.empty()) {
            write_openai_error(response, kNoSingleClassifierError,
                               "No 'model' specified and no single classification model is loaded (load one, or "
                               "name it in the request)",
                               "invalid_request_error");
            return false;
        }
        // The name is stored in both the request and its bound body so that later readers of
        // either see the same model. It came from the loaded models, so the load step is skipped.
        request.model = loaded;
        request.body["model"] = loaded;
        request.skip_load = true;
    }
    // A name that find_model_info does not know passes this check, so this message is kept for
    // known models of the wrong kind. A classifier picked above is tested too: being loaded and of
    // the right type does not prove that it has the `systemone` label.
    if (const auto model = ctx->router->find_model_info(request.model); model && !is_decision_model(*model)) {
        write_openai_error(response, kNotDecisionModelError,
                           "model '" + request.model +
                               "' is not a SystemOne decision model (it needs the 'classification' and 'systemone' "
                               "labels on a backend that answers /v1/systemone, such as llamacpp or rvb)",
                           "invalid_request_error");
        return false;
    }
    return true;
}

}  // namespace

// The handler is registered under `.model`, with the argument that names the model, so that the
// validation can refuse a request or set `skip_load` before a load begins.
RouteRecord make_systemone_route() {
    return {.spec = systemone_spec(),
            .failure = kPlainErrorReply,
            .model = {.run = run_system_one,
                      .validate = validate_system_one,
                      .model_arg = &kClassifierModelArg,
                      .span = {"CLASSIFIER", "systemone"}}};
}

}  // namespace nimbo
