#pragma once
// The argument and error records of the Anthropic-style messages route that
// belong to it alone. The route's description lists them with the shared
// records; the binder checks requests against them; the cloud relay writes
// its refusals through the error records.

#include <nlohmann/json.hpp>

#include "server/core/route_docs.h"
#include "server/core/route_spec.h"

namespace nimbo {

inline const RouteArg kMessagesArg{"messages",
                                   ArgIn::JsonBody,
                                   nlohmann::json::parse(R"({"type": "array"})"),
                                   true,
                                   Support::Available,
                                   "Conversation so far, as `user` and `assistant` messages. `content` is a string or "
                                   "an array of `text`, `image` (base64 source), `tool_use` and `tool_result` blocks.",
                                   {},
                                   false};
inline const RouteArg kSystemArg{"system",
                                 ArgIn::JsonBody,
                                 nlohmann::json::parse(R"({"type": ["string", "array"]})"),
                                 false,
                                 Support::Available,
                                 "System prompt, as a string or an array of `text` blocks.",
                                 {},
                                 false};
inline const RouteArg kMessagesMaxTokensArg{"max_tokens",
                                            ArgIn::JsonBody,
                                            nlohmann::json::parse(kTokenLimitSchema),
                                            false,
                                            Support::Available,
                                            "Upper bound on generated tokens.",
                                            {},
                                            false};
inline const RouteArg kStopSequencesArg{"stop_sequences",
                                        ArgIn::JsonBody,
                                        nlohmann::json::parse(R"({"type": ["array", "string"]})"),
                                        false,
                                        Support::Available,
                                        "Sequences where generation stops.",
                                        {},
                                        false};
inline const RouteArg kMessagesToolsArg{
    "tools",
    ArgIn::JsonBody,
    nlohmann::json::parse(R"({"type": "array"})"),
    false,
    Support::Available,
    "Tools the model may call, each with a `name`, `description` and `input_schema`.",
    {},
    false};
inline const RouteArg kMessagesToolChoiceArg{"tool_choice",
                                             ArgIn::JsonBody,
                                             nlohmann::json::parse(R"({"type": "object"})"),
                                             false,
                                             Support::Available,
                                             "`{\"type\": \"auto\"}`, `any`, `none`, or `tool` with a `name`.",
                                             {},
                                             false};
inline const RouteArg kOutputConfigArg{
    "output_config",
    ArgIn::JsonBody,
    nlohmann::json::parse(R"({"type": "object"})"),
    false,
    Support::Available,
    "`format` of type `json_schema` (with a `schema`) or `json_object` constrains the reply.",
    {},
    false};
inline const RouteArg kThinkingArg{"thinking",
                                   ArgIn::JsonBody,
                                   nlohmann::json::parse(R"({"type": "object"})"),
                                   false,
                                   Support::NotAvailable,
                                   "Not applied to local models: reasoning models think regardless. Qwen3 models skip "
                                   "their reasoning when the prompt ends with `/no_think`.",
                                   {},
                                   false};
inline const RouteArg kMetadataArg{"metadata",
                                   ArgIn::JsonBody,
                                   nlohmann::json::parse(R"({"type": "object"})"),
                                   false,
                                   Support::NotAvailable,
                                   "Ignored for local models, with a warning.",
                                   {},
                                   false};
inline const RouteArg kContextManagementArg{"context_management",
                                            ArgIn::JsonBody,
                                            nlohmann::json::parse(R"({"type": "object"})"),
                                            false,
                                            Support::NotAvailable,
                                            "Ignored for local models, with a warning.",
                                            {},
                                            false};
inline const RouteArg kBetaArg{"beta",
                               ArgIn::Query,
                               nlohmann::json::parse(R"({"type": "string"})"),
                               false,
                               Support::Available,
                               "Accepted for Anthropic SDK compatibility. Values other than `true` add a warning; "
                               "`true` is passed on to providers that are relayed.",
                               {},
                               false};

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
