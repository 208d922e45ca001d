#pragma once
// Documentation records that many routes share. They are inline so that a
// route's own static records, defined after this header, may copy them
// during static initialisation.

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "server/core/route_spec.h"

namespace nimbo {

// A number of tokens to generate: at least one, and within the 32 bits that
// backends read it into, so no value is silently wrapped.
inline constexpr const char* kTokenLimitSchema = R"({"type": "integer", "minimum": 1, "maximum": 2147483647})";

// Shared error records.
inline const RouteErrorDoc kInvalidJsonError{400, "invalid_json", "The body is not a JSON object"};
inline const RouteErrorDoc kMissingArgumentError{400, "missing_argument", "A required argument is missing"};
inline const RouteErrorDoc kInvalidArgumentError{
    400, "invalid_argument",
    "An argument or a value nested in it has the wrong JSON type, or a value its schema does not list"};
inline const RouteErrorDoc kUnexpectedError{500, "", "The request fails unexpectedly"};
inline const RouteErrorDoc kNotMultipartError{400, "", "The request is not `multipart/form-data`"};
inline const RouteErrorDoc kNoModelError{400, "", "The request names no `model`"};
inline const RouteErrorDoc kAdminRequiredError{
    403, "admin_required",
    "The request changes backend arguments or a collection manifest source without admin authorization"};
inline const RouteErrorDoc kBackendError{
    500, "", "The backend reports an error; the backend's own status replaces this one when it sends one"};
inline const RouteErrorDoc kBackendFieldMissingError{
    500, "", "The backend's response lacks a field the route returns, such as `choices` or `labels`"};
inline const RouteErrorDoc kUnlistedFieldTypeError{400, "", "A field not listed above has the wrong JSON type"};
inline const RouteErrorDoc kModelUnloadedError{404, "", "The model is unloaded while the request waits for it"};
inline const RouteErrorDoc kNoOutputError{
    502, "", "The backend produces no output, for example after it crashes or runs out of GPU memory"};
inline const RouteErrorDoc kResidencyConflictError{
    409, "router_residency_conflict",
    "Loading the requested model would evict a model that a `collection.router` model needs resident on the same NPU"};

// The same records under the names the error writers and routes also use.
inline const RouteErrorDoc& error_doc_invalid_json = kInvalidJsonError;
inline const RouteErrorDoc& error_doc_missing_argument = kMissingArgumentError;
inline const RouteErrorDoc& error_doc_invalid_argument = kInvalidArgumentError;
inline const RouteErrorDoc& error_doc_request_failed = kUnexpectedError;
inline const RouteErrorDoc& error_doc_not_multipart = kNotMultipartError;
inline const RouteErrorDoc& error_doc_missing_model = kNoModelError;
inline const RouteErrorDoc& error_doc_admin_required = kAdminRequiredError;
inline const RouteErrorDoc& error_doc_backend_error = kBackendError;
inline const RouteErrorDoc& error_doc_missing_field = kBackendFieldMissingError;
inline const RouteErrorDoc& error_doc_wrong_field_type = kUnlistedFieldTypeError;
inline const RouteErrorDoc& error_doc_model_unloaded = kModelUnloadedError;
inline const RouteErrorDoc& error_doc_no_output = kNoOutputError;
inline const RouteErrorDoc& error_doc_residency_conflict = kResidencyConflictError;

// Shared argument records.
inline const RouteArg kAllowInsecureHttpArg{"allow_insecure_http",
                                            ArgIn::JsonBody,
                                            nlohmann::json::parse(R"({"type": "boolean"})"),
                                            false,
                                            Support::Available,
                                            "Must be `true` to send an API key to a provider whose base URL is "
                                            "`http://`; the opt-in is saved with the provider. Defaults to `false`.",
                                            {},
                                            false};
inline const RouteArg kBackendArg{"backend",
                                  ArgIn::JsonBody,
                                  nlohmann::json::parse(R"({"type": "string", "minLength": 1})"),
                                  true,
                                  Support::Available,
                                  "The backend within the recipe, such as `vulkan`, `tessar`, `cpu` or `default`.",
                                  {},
                                  false};
inline const RouteArg kCtxSizeExtensionArg{"ctx_size",
                                           ArgIn::JsonBody,
                                           nlohmann::json::parse(R"({"type": "integer"})"),
                                           false,
                                           Support::Available,
                                           "Nimbari extension: context size to load the model with, when this request "
                                           "loads it. Ignored when the model is already loaded.",
                                           {},
                                           false};
inline const RouteArg kCtxSizeArg{"ctx_size",
                                  ArgIn::JsonBody,
                                  nlohmann::json::parse(R"({"type": ["integer", "null"]})"),
                                  false,
                                  Support::Available,
                                  "Context size: a positive whole number, or `-1` to size it automatically even when "
                                  "the server-wide `ctx_size` is a specific number. Only recipes that take a context "
                                  "size use it, such as `llamacpp`, `rvb`, `talvorai-llm` and `vllm`.",
                                  {},
                                  false};
inline const RouteArg kDryRunArg{"dry_run",
                                 ArgIn::JsonBody,
                                 nlohmann::json::parse(R"({"type": "boolean"})"),
                                 false,
                                 Support::Available,
                                 "`true` reports what the request would do without doing it. Defaults to `false`.",
                                 {},
                                 false};
inline const RouteArg kFormModelArg{"model",
                                    ArgIn::Form,
                                    nlohmann::json::parse(R"({"type": "string"})"),
                                    true,
                                    Support::Available,
                                    "The model to run; loaded on first use.",
                                    {},
                                    false};
inline const RouteArg kFrequencyPenaltyArg{
    "frequency_penalty",
    ArgIn::JsonBody,
    nlohmann::json::parse(R"({"type": "number"})"),
    false,
    Support::Available,
    "From `-2.0` to `2.0`: positive values discourage tokens in proportion to how often they have appeared.",
    {},
    true};
inline const RouteArg kJobIdArg{"id",
                                ArgIn::Path,
                                nlohmann::json::parse(R"({"type": "string"})"),
                                true,
                                Support::Available,
                                "Job id, from [`POST /v1/jobs`](#post-v1jobs).",
                                {},
                                false};
inline const RouteArg kModelIdArg{
    "id",
    ArgIn::Path,
    nlohmann::json::parse(R"({"type": "string", "pattern": ".+"})"),
    true,
    Support::Available,
    "Model id, as listed by [`GET /v1/models`](#get-v1models), or an alias. A trailing `:latest`, the tag Ollama "
    "clients append, names the bare id when nothing is registered under the tagged name.",
    {},
    false};
inline const RouteArg kIncludePathsArg{
    "include_paths",
    ArgIn::Query,
    nlohmann::json::parse(R"({"type": "boolean"})"),
    false,
    Support::Available,
    "`true` adds each present checkpoint's absolute `path` to its `checkpoint_status` entry, which can reveal local "
    "usernames and the cache layout. Defaults to `false`. The files a model is made of have their own list, at [`GET "
    "/v1/models/{id}/files`](./openai.md#get-v1modelsidfiles).",
    {},
    false};
inline const RouteArg kKeepAliveArg{
    "keep_alive",
    ArgIn::JsonBody,
    nlohmann::json::parse(R"({})"),
    false,
    Support::Available,
    "`0` with an empty input unloads the model, answering with `done_reason: \"unload\"`. Other values are ignored.",
    {},
    false};
inline const RouteArg kMaxTokensArg{"max_tokens",
                                    ArgIn::JsonBody,
                                    nlohmann::json::parse(kTokenLimitSchema),
                                    false,
                                    Support::Available,
                                    "Upper bound on generated tokens.",
                                    {},
                                    false};
inline const RouteArg kClassifierModelArg{
    "model",
    ArgIn::JsonBody,
    nlohmann::json::parse(R"({"type": "string"})"),
    false,
    Support::Available,
    "The classification model. Optional when exactly one classification model is loaded; that model is used.",
    {},
    false};
inline const RouteArg kNonEmptyModelArg{"model",
                                        ArgIn::JsonBody,
                                        nlohmann::json::parse(R"({"type": "string", "minLength": 1})"),
                                        true,
                                        Support::Available,
                                        "The model to run; loaded on first use.",
                                        {},
                                        false};
inline const RouteArg kOllamaModelArg{"model",
                                      ArgIn::JsonBody,
                                      nlohmann::json::parse(R"({"type": "string", "minLength": 1})"),
                                      true,
                                      Support::Available,
                                      "The model's name.",
                                      {"name"},
                                      false};
inline const RouteArg kModelArg{"model",
                                ArgIn::JsonBody,
                                nlohmann::json::parse(R"({"type": "string"})"),
                                true,
                                Support::Available,
                                "The model to run; loaded on first use.",
                                {},
                                false};
inline const RouteArg kModelNameArg{"model_name",
                                    ArgIn::JsonBody,
                                    nlohmann::json::parse(R"({"type": "string"})"),
                                    true,
                                    Support::Available,
                                    "[Nimbari Server model name](#get-v1models).",
                                    {"model"},
                                    false};
inline const RouteArg kImageCountArg{"n",
                                     ArgIn::Form,
                                     nlohmann::json::parse(R"({"type": "integer", "minimum": 1, "maximum": 10})"),
                                     false,
                                     Support::Available,
                                     "Number of images to generate, from `1` to `10`. Defaults to `1`.",
                                     {},
                                     false};
inline const RouteArg kOllamaOptionsArg{"options",
                                        ArgIn::JsonBody,
                                        nlohmann::json::parse(R"({"type": "object"})"),
                                        false,
                                        Support::Partial,
                                        "`num_ctx` sets the context size when this request loads the model, unless "
                                        "`ctx_size` is sent. Other keys are ignored.",
                                        {},
                                        false};
inline const RouteArg kRecipeArg{
    "recipe",
    ArgIn::JsonBody,
    nlohmann::json::parse(R"({"type": "string", "minLength": 1})"),
    false,
    Support::Available,
    "Local backends, required: the recipe, such as `llamacpp`, `rvb`, `whispercpp`, `sd-cpp` or `talvorai-llm`.",
    {},
    false};
inline const RouteArg kRepeatPenaltyArg{
    "repeat_penalty",
    ArgIn::JsonBody,
    nlohmann::json::parse(R"({"type": "number"})"),
    false,
    Support::Available,
    "From `1.0` to `2.0`: `1.0` applies no penalty, and higher values discourage repetition.",
    {},
    true};
inline const RouteArg kImageResponseFormatArg{"response_format",
                                              ArgIn::Form,
                                              nlohmann::json::parse(R"({"const": "b64_json"})"),
                                              false,
                                              Support::Partial,
                                              "Only `b64_json`, a base64-encoded image, is supported.",
                                              {},
                                              true};
inline const RouteArg kRouteTraceArg{"route_trace",
                                     ArgIn::JsonBody,
                                     nlohmann::json::parse(R"({"type": "boolean"})"),
                                     false,
                                     Support::Available,
                                     "Nimbari extension for `collection.router` models: `true` adds the per-condition "
                                     "`trace` to `x_nimbari_route`. Defaults to `false`.",
                                     {},
                                     false};
inline const RouteArg kSeedArg{"seed",
                               ArgIn::JsonBody,
                               nlohmann::json::parse(R"({"type": "integer"})"),
                               false,
                               Support::Available,
                               "Random seed for reproducibility. Defaults to the backend's own.",
                               {},
                               false};
inline const RouteArg kSamplingSeedArg{"seed",
                                       ArgIn::JsonBody,
                                       nlohmann::json::parse(R"({"type": "integer"})"),
                                       false,
                                       Support::Available,
                                       "Random seed for reproducible sampling.",
                                       {},
                                       true};
inline const RouteArg kBackendSourceArg{
    "source",
    ArgIn::JsonBody,
    nlohmann::json::parse(R"({"enum": ["github", "modelscope"]})"),
    false,
    Support::Available,
    "Local backends: where the backend's files come from, `github` or the `modelscope` mirror, for this request only. "
    "Defaults to the server's `backend_source`.",
    {},
    false};
inline const RouteArg kStepsArg{"steps",
                                ArgIn::JsonBody,
                                nlohmann::json::parse(R"({"type": "integer"})"),
                                false,
                                Support::Available,
                                "Number of inference steps; lower is faster, higher can improve quality. Defaults to "
                                "the model's own setting, else the backend's.",
                                {},
                                false};
inline const RouteArg kStopArg{
    "stop",
    ArgIn::JsonBody,
    nlohmann::json::parse(R"({"type": ["string", "array"]})"),
    false,
    Support::Available,
    "Sequences that stop generation, as a string or an array of strings. The returned text leaves them out.",
    {},
    true};
inline const RouteArg kSseStreamArg{"stream",
                                    ArgIn::JsonBody,
                                    nlohmann::json::parse(R"({"type": "boolean"})"),
                                    false,
                                    Support::Available,
                                    "`true` sends the response as server-sent events as it progresses; `false` sends "
                                    "one response once complete. Defaults to `false`.",
                                    {},
                                    false};
inline const RouteArg kNdjsonStreamArg{"stream",
                                       ArgIn::JsonBody,
                                       nlohmann::json::parse(R"({"type": "boolean"})"),
                                       false,
                                       Support::Available,
                                       "`true` streams the response as newline-delimited JSON; `false` sends one "
                                       "response once complete. Defaults to `true`.",
                                       {},
                                       false};
inline const RouteArg kSubscribeArg{
    "subscribe",
    ArgIn::JsonBody,
    nlohmann::json::parse(R"({"type": "boolean"})"),
    false,
    Support::Available,
    "Only applies when `stream` is `true`. If `false`, the server owns the download and answers at once with a "
    "snapshot of its job, which [`GET /v1/downloads`](#get-v1downloads) and [`POST "
    "/v1/downloads/control`](#post-v1downloadscontrol) then report and control. With `true`, closing the stream "
    "cancels the download. Defaults to `true`.",
    {},
    false};
inline const RouteArg kTemperatureArg{"temperature",
                                      ArgIn::JsonBody,
                                      nlohmann::json::parse(R"({"type": "number"})"),
                                      false,
                                      Support::Available,
                                      "Sampling temperature.",
                                      {},
                                      true};
inline const RouteArg kToolsArg{"tools",
                                ArgIn::JsonBody,
                                nlohmann::json::parse(R"({"type": "array"})"),
                                false,
                                Support::Available,
                                "A list of tools the model may call.",
                                {},
                                false};
inline const RouteArg kTopKArg{"top_k",
                               ArgIn::JsonBody,
                               nlohmann::json::parse(R"({"type": "integer"})"),
                               false,
                               Support::Available,
                               "Number of top tokens to consider during sampling.",
                               {},
                               true};
inline const RouteArg kTopPArg{
    "top_p",
    ArgIn::JsonBody,
    nlohmann::json::parse(R"({"type": "number"})"),
    false,
    Support::Available,
    "Cumulative probability of the top tokens to consider during nucleus sampling, from `0.0` to `1.0`.",
    {},
    true};
// A form field taken for OpenAI compatibility and ignored.
inline RouteArg ignored_form_arg(std::string name, nlohmann::json schema) {
    return {std::move(name),
            ArgIn::Form,
            std::move(schema),
            false,
            Support::NotAvailable,
            "Accepted for OpenAI compatibility and ignored.",
            {},
            false};
}
inline const RouteArg kFormUserArg = ignored_form_arg("user", nlohmann::json::parse(R"({"type": "string"})"));

}  // namespace nimbo
