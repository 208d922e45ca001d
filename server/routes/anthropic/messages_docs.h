/*
 * Defines, as shared constants, the inputs the messages route accepts and the ways its cloud relay
 * can fail. They are inline variables, so all files that include them see the same objects, and
 * the relay plan can hold a plain pointer to an error record. Many argument schemas check just the
 * outer kind of a value and leave the inner shape to the description text: "tools" passes as any
 * array.
 */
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

// A block's id, name and tool_use_id of another kind fail the conversion.
inline const RouteArg kAnthropicMessagesArg = body_arg(
    "messages",
    array_schema(object_schema(
        {{"role", kStringSchema},
         {"content",
          {{"items",
            object_schema({{"id", kStringSchema}, {"name", kStringSchema}, {"tool_use_id", kStringSchema}})}}}},
        {"role"})),
    "Conversation so far, as `user` and `assistant` messages. `content` is a string or "
    "an array of `text`, `image` (base64 source), `tool_use` and `tool_result` blocks.",
    {.required = true});
inline const RouteArg kSystemArg =
    body_arg("system", types_schema({"string", "array"}), "System prompt, as a string or an array of `text` blocks.");
// A bare string is accepted besides an array, so "END" and ["END"] both pass the check.
inline const RouteArg kStopSequencesArg =
    body_arg("stop_sequences", types_schema({"array", "string"}), "Sequences where generation stops.");
inline const RouteArg kMessagesToolsArg =
    body_arg("tools", kArraySchema, "Tools the model may call, each with a `name`, `description` and `input_schema`.");
inline const RouteArg kMessagesToolChoiceArg =
    body_arg("tool_choice", kObjectSchema, "`{\"type\": \"auto\"}`, `any`, `none`, or `tool` with a `name`.");
inline const RouteArg kOutputConfigArg =
    body_arg("output_config", kObjectSchema,
             "`format` of type `json_schema` (with a `schema`) or `json_object` constrains the reply.");
// The relay copies the client's whole body, so a relayed provider still receives this field; the
// mark concerns local models.
inline const RouteArg kThinkingArg =
    body_arg("thinking", kObjectSchema,
             "Not applied to local models: reasoning models think regardless. Qwen3 models skip "
             "their reasoning when the prompt ends with `/no_think`.",
             {.supported = Support::NotAvailable});
inline const RouteArg kMetadataArg = body_arg("metadata", kObjectSchema, "Ignored for local models, with a warning.",
                                              {.supported = Support::NotAvailable});
inline const RouteArg kContextManagementArg =
    body_arg("context_management", kObjectSchema, "Ignored for local models, with a warning.",
             {.supported = Support::NotAvailable});
// A query argument, so copying the body does not carry it along; build_relay adds it to the
// provider's URL itself.
inline const RouteArg kBetaArg =
    query_arg("beta", kStringSchema,
              "Accepted for Anthropic SDK compatibility. Values other than `true` add a warning; "
              "`true` is passed on to providers that are relayed.");

// These records give the status and the documented condition. The message a client reads, with the
// provider or model named, is put together in plan_cloud_relay.
inline const RouteErrorDoc kRelayNoBaseUrlError{
    ErrorKind::Configuration, "", "`model` is a cloud model whose `--wire-format anthropic` provider has no base URL"};
// The first member takes either an ErrorKind or, as here, a plain HTTP status.
inline const RouteErrorDoc kRelayNoApiKeyError{
    401, "", "`model` is a cloud model whose `--wire-format anthropic` provider has no API key"};
inline const RouteErrorDoc kRelayInsecureUrlError{
    ErrorKind::InvalidRequest, "",
    "`model` is a cloud model whose `--wire-format anthropic` provider has an `http://` base URL and was not "
    "installed with `--allow-insecure-http`"};
inline const RouteErrorDoc kRelayNoCheckpointError{
    ErrorKind::Configuration, "", "`model` is a `--wire-format anthropic` cloud model with no `checkpoint`"};
// The streamed relay reads this record's status too: a broken transfer is reported in an "error"
// event whose type follows from 502, although the stream itself had already started.
inline const RouteErrorDoc kRelayFailedError{
    502, "",
    "Without `stream`, the relayed cloud request fails or the provider answers with an error; the provider's own "
    "status and body replace this one when it answers"};

}  // namespace nimbo
