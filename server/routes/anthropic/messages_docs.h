#pragma once
// The argument and error records of the Anthropic-style messages route that
// belong to it alone. The route's description lists them with the shared
// records; the binder checks requests against them; the cloud relay writes
// its refusals through the error records.

#include <nlohmann/json.hpp>

#include "server/core/route_docs.h"
#include "server/core/route_schemas.h"
#include "server/core/route_spec.h"

namespace nimbo {

inline const RouteArg kAnthropicMessagesArg{
    .name = "messages",
    .in = ArgIn::JsonBody,
    .schema = nlohmann::json::parse(
        R"({"type": "array", "items": {"type": "object", "required": ["role"], "properties": {"role": {"type": "string"}}}})"),
    .required = true,
    .description =
        "Conversation so far, as `user` and `assistant` messages. `content` is a string or "
        "an array of `text`, `image` (base64 source), `tool_use` and `tool_result` blocks."};
inline const RouteArg kSystemArg{.name = "system",
                                 .in = ArgIn::JsonBody,
                                 .schema = types_schema({"string", "array"}),
                                 .description = "System prompt, as a string or an array of `text` blocks."};
inline const RouteArg kStopSequencesArg{.name = "stop_sequences",
                                        .in = ArgIn::JsonBody,
                                        .schema = types_schema({"array", "string"}),
                                        .description = "Sequences where generation stops."};
inline const RouteArg kMessagesToolsArg{
    .name = "tools",
    .in = ArgIn::JsonBody,
    .schema = kArraySchema,
    .description = "Tools the model may call, each with a `name`, `description` and `input_schema`."};
inline const RouteArg kMessagesToolChoiceArg{
    .name = "tool_choice",
    .in = ArgIn::JsonBody,
    .schema = kObjectSchema,
    .description = "`{\"type\": \"auto\"}`, `any`, `none`, or `tool` with a `name`."};
inline const RouteArg kOutputConfigArg{
    .name = "output_config",
    .in = ArgIn::JsonBody,
    .schema = kObjectSchema,
    .description = "`format` of type `json_schema` (with a `schema`) or `json_object` constrains the reply."};
inline const RouteArg kThinkingArg{
    .name = "thinking",
    .in = ArgIn::JsonBody,
    .schema = kObjectSchema,
    .supported = Support::NotAvailable,
    .description =
        "Not applied to local models: reasoning models think regardless. Qwen3 models skip "
        "their reasoning when the prompt ends with `/no_think`."};
inline const RouteArg kMetadataArg{.name = "metadata",
                                   .in = ArgIn::JsonBody,
                                   .schema = kObjectSchema,
                                   .supported = Support::NotAvailable,
                                   .description = "Ignored for local models, with a warning."};
inline const RouteArg kContextManagementArg{.name = "context_management",
                                            .in = ArgIn::JsonBody,
                                            .schema = kObjectSchema,
                                            .supported = Support::NotAvailable,
                                            .description = "Ignored for local models, with a warning."};
inline const RouteArg kBetaArg{.name = "beta",
                               .in = ArgIn::Query,
                               .schema = kStringSchema,
                               .description =
                                   "Accepted for Anthropic SDK compatibility. Values other than `true` add a warning; "
                                   "`true` is passed on to providers that are relayed."};

inline const RouteErrorDoc kRelayNoBaseUrlError{
    500, "", "`model` is a cloud model whose `--wire-format anthropic` provider has no base URL"};
inline const RouteErrorDoc kRelayNoApiKeyError{
    401, "", "`model` is a cloud model whose `--wire-format anthropic` provider has no API key"};
inline const RouteErrorDoc kRelayInsecureUrlError{
    400, "",
    "`model` is a cloud model whose `--wire-format anthropic` provider has an `http://` base URL and was not "
    "installed with `--allow-insecure-http`"};
inline const RouteErrorDoc kRelayNoCheckpointError{
    500, "", "`model` is a `--wire-format anthropic` cloud model with no `checkpoint`"};
inline const RouteErrorDoc kRelayFailedError{
    502, "",
    "Without `stream`, the relayed cloud request fails or the provider answers with an error; the provider's own "
    "status and body replace this one when it answers"};

}  // namespace nimbo
