/*
 * Defines the inline constants from which route descriptions are put together: JSON schemas for
 * token numbers, records of errors and records of arguments. The schemas come first because
 * argument records further down copy them, and within a source file these variables are
 * initialised in the order they are defined. Several argument records describe the same key, such
 * as model, seed or stream, and differ in place, schema, flags or default, so a route has to take
 * the one that fits it. Ranges and defaults in the texts are written apart from the schemas, so a
 * change to one calls for a look at the other.
 */
#pragma once
// Documentation records that many routes share. They are inline so that a
// route's own static records, defined after this header, may copy them
// during static initialisation.

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "server/core/route_schemas.h"
#include "server/core/route_spec.h"
#include "server/service_errors.h"
#include "server/utils/images/image_limits.h"

namespace nimbo {

// A number of tokens to generate: at least one, and within the 32 bits that
// backends read it into, so no value is silently wrapped.
inline const nlohmann::json kTokenLimitSchema = {{"type", "integer"}, {"minimum", 1}, {"maximum", 2147483647}};
// The range of a token id a client sends: llama-server reads it into 32 bits,
// where 2^32 + 1 would be token 1 and the answer that of another text.
inline const nlohmann::json kTokenIdRange = {{"minimum", 0}, {"maximum", 2147483647}};
// Has the bounds of kTokenIdRange plus a type, so it can stand alone, while the range by itself
// would let a string through under JSON Schema. The bounds are written out in both, so change them
// together. The maximum is 2^31 - 1: 2147483647 fits and 2147483648 does not.
inline const nlohmann::json kTokenIdSchema = {{"type", "integer"}, {"minimum", 0}, {"maximum", 2147483647}};

// The product's public page listing its models, which the model-name
// descriptions of the management routes link to.
inline constexpr const char* kPublicModelListUrl = "https://nimbari.example/models.html";

// Shared error records.
inline const RouteErrorDoc kInvalidJsonError{ErrorKind::InvalidRequest, "invalid_json",
                                             "The body is not a JSON object"};
// Shares its error kind with kInvalidJsonError and kInvalidArgumentError; the code string is what
// tells the three apart.
inline const RouteErrorDoc kMissingArgumentError{ErrorKind::InvalidRequest, "missing_argument",
                                                 "A required argument is missing"};
inline const RouteErrorDoc kInvalidArgumentError{
    ErrorKind::InvalidRequest, "invalid_argument",
    "An argument or a value nested in it has the wrong JSON type, or a value its schema does not list"};
inline const RouteErrorDoc kUnexpectedError{ErrorKind::Internal, "", "The request fails unexpectedly"};
inline const RouteErrorDoc kNotMultipartError{ErrorKind::InvalidRequest, "",
                                              "The request is not `multipart/form-data`"};
inline const RouteErrorDoc kNoModelError{ErrorKind::InvalidRequest, "", "The request names no `model`"};
inline const RouteErrorDoc kAdminRequiredError{
    ErrorKind::AdminRequired, "admin_required",
    "The request changes backend arguments or a collection manifest source without admin authorization"};
// Gives a plain status number where most records name an ErrorKind, since the status a client sees
// may be the backend's own and 500 is only the fallback.
inline const RouteErrorDoc kBackendError{
    500, "", "The backend reports an error; the backend's own status replaces this one when it sends one"};
inline const RouteErrorDoc kBackendFieldMissingError{
    500, "", "The backend's response lacks a field the route returns, such as `choices` or `labels`"};
inline const RouteErrorDoc kUnlistedFieldTypeError{ErrorKind::InvalidRequest, "",
                                                   "A field not listed above has the wrong JSON type"};
inline const RouteErrorDoc kModelUnloadedError{ErrorKind::ModelNotLoaded, "",
                                               "The model is unloaded while the request waits for it"};
inline const RouteErrorDoc kNoOutputError{
    ErrorKind::NoOutput, "", "The backend produces no output, for example after it crashes or runs out of GPU memory"};
// The code is taken from error_type_token rather than typed as a literal, so the documented token
// follows the error kind if its spelling changes.
inline const RouteErrorDoc kResidencyConflictError{
    ErrorKind::RouterResidencyConflict, error_type_token(ErrorKind::RouterResidencyConflict),
    "Loading the requested model would evict a model that a `collection.router` model needs resident on the same NPU"};

// The same records under the names the error writers and routes also use.
inline const RouteErrorDoc& error_doc_invalid_json = kInvalidJsonError;
// These names are references, not copies: each shares one object with its k-constant, so an edit
// to the record shows under both names.
inline const RouteErrorDoc& error_doc_missing_argument = kMissingArgumentError;
inline const RouteErrorDoc& error_doc_invalid_argument = kInvalidArgumentError;
// The two names share no word here, so a search for users of this record has to look for both.
inline const RouteErrorDoc& error_doc_request_failed = kUnexpectedError;
inline const RouteErrorDoc& error_doc_not_multipart = kNotMultipartError;
inline const RouteErrorDoc& error_doc_missing_model = kNoModelError;
inline const RouteErrorDoc& error_doc_admin_required = kAdminRequiredError;
inline const RouteErrorDoc& error_doc_backend_error = kBackendError;
// Concerns a field absent from the backend's response. An argument absent from the client's
// request is error_doc_missing_argument.
inline const RouteErrorDoc& error_doc_missing_field = kBackendFieldMissingError;
inline const RouteErrorDoc& error_doc_wrong_field_type = kUnlistedFieldTypeError;
inline const RouteErrorDoc& error_doc_model_unloaded = kModelUnloadedError;
inline const RouteErrorDoc& error_doc_no_output = kNoOutputError;
inline const RouteErrorDoc& error_doc_residency_conflict = kResidencyConflictError;

// Shared argument records.
inline const RouteArg kAllowInsecureHttpArg =
    body_arg("allow_insecure_http", kBooleanSchema,
             "Must be `true` to send an API key to a provider whose base URL is `http://`; the opt-in is saved with "
             "the provider. Defaults to `false`.");
// The flag and the schema cover different cases: required speaks of a body without the key, the
// schema of the value that is sent.
inline const RouteArg kBackendArg =
    body_arg("backend", kNonEmptyStringSchema,
             "The backend within the recipe, such as `vulkan`, `tessar`, `cpu` or `default`.", {.required = true});
inline const RouteArg kCtxSizeExtensionArg =
    body_arg("ctx_size", kIntegerSchema,
             "Nimbari extension: context size to load the model with, when this request loads it. Ignored when the "
             "model is already loaded.");
// Describes the same key as kCtxSizeExtensionArg but also lists null as a type, and its text gives
// -1 a meaning, so the two are not interchangeable.
inline const RouteArg kCtxSizeArg =
    body_arg("ctx_size", types_schema({"integer", "null"}),
             "Context size: a positive whole number, or `-1` to size it automatically even when the server-wide "
             "`ctx_size` is a specific number. Only recipes that take a context size use it, such as `llamacpp`, "
             "`rvb`, `talvorai-llm` and `vllm`.");
inline const RouteArg kDryRunArg = body_arg(
    "dry_run", kBooleanSchema, "`true` reports what the request would do without doing it. Defaults to `false`.");
// The multipart counterpart of kModelArg: same key, schema and text, but read from a form field
// instead of the JSON body.
inline const RouteArg kFormModelArg =
    form_arg("model", kStringSchema, "The model to run; loaded on first use.", {.required = true});
// The range stands in the text alone, as the schema is the shared kNumberSchema; a new range is an
// edit to this sentence.
inline const RouteArg kFrequencyPenaltyArg =
    body_arg("frequency_penalty", kNumberSchema,
             "From `-2.0` to `2.0`: positive values discourage tokens in proportion to how often they have appeared.",
             {.forwarded = true});
inline const RouteArg kJobIdArg =
    path_arg("id", kStringSchema, "Job id, from [`POST /v1/jobs`](#post-v1jobs).", {.required = true});
// Uses the path name id, as kJobIdArg does, for a different kind of identifier, so the route's
// path decides which record belongs to it.
inline const RouteArg kModelIdArg =
    path_arg("id", kIdSchema,
             "Model id, as listed by [`GET /v1/models`](#get-v1models), or an alias. A trailing `:latest`, the tag "
             "Ollama clients append, names the bare id when nothing is registered under the tagged name.",
             {.required = true});
inline const RouteArg kIncludePathsArg =
    query_arg("include_paths", kBooleanSchema,
              "`true` adds each present checkpoint's absolute `path` to its `checkpoint_status` entry, which can "
              "reveal local usernames and the cache layout. Defaults to `false`. The files a model is made of have "
              "their own list, at [`GET /v1/models/{id}/files`](#get-v1modelsidfiles).");
// An empty JSON object is a schema that accepts any value, needed because both the number 300 and
// the string 5m are valid here. A default-constructed json would be null, which is not a schema.
inline const RouteArg kKeepAliveArg = body_arg(
    "keep_alive", nlohmann::json::object(),
    "A number of seconds or a duration such as `5m`. A duration of `0` (`0`, `\"0\"`, `\"0s\"`) with an empty input "
    "unloads the model, answering with `done_reason: \"unload\"`; other durations are accepted and not applied.");
// Through kTokenLimitSchema, 0 and 2147483648 both fall outside the schema, while leaving the key
// out is allowed because the record is not marked required.
inline const RouteArg kMaxTokensArg = body_arg("max_tokens", kTokenLimitSchema, "Upper bound on generated tokens.");
// Not marked required, unlike the other model arguments, because a single loaded classification
// model can stand in. With none or two loaded, the client has to name one.
inline const RouteArg kClassifierModelArg =
    body_arg("model", kStringSchema,
             "The classification model. Optional when exactly one classification model is loaded; that model is used.");
// Differs from kModelArg only in its schema, kModelNameSchema in place of kStringSchema.
inline const RouteArg kNonEmptyModelArg =
    body_arg("model", kModelNameSchema, "The model to run; loaded on first use.", {.required = true});
// The alias lets a body name the model under either key, model or name.
inline const RouteArg kOllamaModelArg =
    body_arg("model", kModelNameSchema, "The model's name.", {.required = true, .aliases = {"name"}});
inline const RouteArg kModelArg =
    body_arg("model", kStringSchema, "The model to run; loaded on first use.", {.required = true});
// The reverse of the other model records: model_name is the main key here and model is only its
// alias.
inline const RouteArg kModelNameArg =
    body_arg("model_name", kStringSchema, "[Nimbari Server model name](#get-v1models).",
             {.required = true, .aliases = {"model"}});
// The schema's maximum follows utils::kMostImagesPerRequest, but the text spells out 10, so a
// change of that constant needs this sentence changed too.
inline const RouteArg kImageCountArg =
    form_arg("n", {{"type", "integer"}, {"minimum", 1}, {"maximum", utils::kMostImagesPerRequest}},
             "Number of images to generate, from `1` to `10`. Defaults to `1`.");
// The minimum applies to numbers only, so a num_ctx of 4096 or null fits the schema and 0 does
// not. Support is partial because num_ctx is the one option that is read.
inline const RouteArg kOllamaOptionsArg = body_arg(
    "options", object_schema({{"num_ctx", {{"type", nlohmann::json::array({"integer", "null"})}, {"minimum", 1}}}}),
    "`num_ctx` sets the context size when this request loads the model, unless `ctx_size` is sent. Other keys "
    "are ignored.",
    {.supported = Support::Partial});
// Needed for local backends only. The condition is told in the text, as the required flag would
// hold for every request.
inline const RouteArg kRecipeArg = body_arg(
    "recipe", kNonEmptyStringSchema,
    "Local backends, required: the recipe, such as `llamacpp`, `rvb`, `whispercpp`, `sd-cpp` or `talvorai-llm`.");
inline const RouteArg kRepeatPenaltyArg = body_arg(
    "repeat_penalty", kNumberSchema,
    "From `1.0` to `2.0`: `1.0` applies no penalty, and higher values discourage repetition.", {.forwarded = true});
// Support is partial because OpenAI's API also knows a url format, which the one-value schema
// excludes.
inline const RouteArg kImageResponseFormatArg =
    form_arg("response_format", const_schema("b64_json"), "Only `b64_json`, a base64-encoded image, is supported.",
             {.supported = Support::Partial, .forwarded = true});
// Turns the trace on, but is not its only source: route_decision_json writes whatever entries the
// decision holds, and a failed evaluation may leave some without this argument.
inline const RouteArg kRouteTraceArg = body_arg("route_trace", kBooleanSchema,
                                                "Nimbari extension for `collection.router` models: `true` adds the "
                                                "per-condition `trace` to `x_nimbari_route`. Defaults to `false`.");
inline const RouteArg kSeedArg =
    body_arg("seed", kIntegerSchema, "Random seed for reproducibility. Defaults to the backend's own.");
// Same key and schema as kSeedArg, but marked as forwarded.
inline const RouteArg kSamplingSeedArg =
    body_arg("seed", kIntegerSchema, "Random seed for reproducible sampling.", {.forwarded = true});
// The accepted sources are a closed list, so a new one has to be added to the enum and to the
// text.
inline const RouteArg kBackendSourceArg =
    body_arg("source", enum_schema({"github", "modelscope"}),
             "Local backends: where the backend's files come from, `github` or the `modelscope` mirror, for this "
             "request only. Defaults to the server's `backend_source`.");
inline const RouteArg kStepsArg = body_arg("steps", kIntegerSchema,
                                           "Number of inference steps; lower is faster, higher can improve quality. "
                                           "Defaults to the model's own setting, else the backend's.");
// The type list covers the outer value only: a single string and an array both fit, and the text
// alone says that the array holds strings.
inline const RouteArg kStopArg =
    body_arg("stop", types_schema({"string", "array"}),
             "Sequences that stop generation, as a string or an array of strings. The returned text leaves them out.",
             {.forwarded = true});
inline const RouteArg kSseStreamArg = body_arg("stream", kBooleanSchema,
                                               "`true` sends the response as server-sent events as it progresses; "
                                               "`false` sends one response once complete. Defaults to `false`.");
// Describes the same key as kSseStreamArg with the opposite default: a body without stream gets a
// single response there and a stream here. Swapping the records would misstate what clients get
// when they leave the key out.
inline const RouteArg kNdjsonStreamArg = body_arg("stream", kBooleanSchema,
                                                  "`true` streams the response as newline-delimited JSON; `false` "
                                                  "sends one response once complete. Defaults to `true`.");
// Depends on stream. Beside kSseStreamArg, whose default is false, a body that leaves stream out
// gives this argument no effect.
inline const RouteArg kSubscribeArg =
    body_arg("subscribe", kBooleanSchema,
             "Only applies when `stream` is `true`. If `false`, the server owns the download and answers at once with "
             "a snapshot of its job, which [`GET /v1/downloads`](#get-v1downloads) and [`POST "
             "/v1/downloads/control`](#post-v1downloadscontrol) then report and control. With `true`, closing the "
             "stream cancels the download. Defaults to `true`.");
inline const RouteArg kTemperatureArg =
    body_arg("temperature", kNumberSchema, "Sampling temperature.", {.forwarded = true});
// Each an object with a type, and a function's name and parameters of their
// kinds, which llama-server would otherwise fail on as its own error.
inline const RouteArg kToolsArg =
    body_arg("tools",
             array_schema(object_schema(
                 {{"type", kStringSchema},
                  {"function", object_schema({{"name", kStringSchema}, {"parameters", kObjectSchema}}, {"name"})}},
                 {"type"})),
             "A list of tools the model may call.");
inline const RouteArg kTopKArg =
    body_arg("top_k", kIntegerSchema, "Number of top tokens to consider during sampling.", {.forwarded = true});
// Like the penalties, it keeps its range in the text while the schema is the shared number schema.
inline const RouteArg kTopPArg =
    body_arg("top_p", kNumberSchema,
             "Cumulative probability of the top tokens to consider during nucleus sampling, from `0.0` to `1.0`.",
             {.forwarded = true});
// A form field taken for OpenAI compatibility and ignored.
inline RouteArg ignored_form_arg(std::string name, nlohmann::json schema) {
    // Designated initialisers must follow the order in which RouteArg declares its members, so
    // moving one of these lines can stop the build. Both parameters are taken by value, so they
    // can be moved into the record.
    return {.name = std::move(name),
            .in = ArgIn::Form,
            .schema = std::move(schema),
            .supported = Support::NotAvailable,
            .description = "Accepted for OpenAI compatibility and ignored."};
}
// kStringSchema is copied into the by-value parameter and only that copy is moved, which leaves
// the shared schema intact for the other records.
inline const RouteArg kFormUserArg = ignored_form_arg("user", kStringSchema);

}  // namespace nimbo
