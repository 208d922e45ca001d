/*
 * Describes the server's management tools as a table and turns each entry into the JSON descriptor
 * that an MCP client reads. management() fills in what the table's entries have in common,
 * management_tools() holds the table, and build_tool_descriptor() writes one entry as an input
 * schema with optional annotations. management_tool_descriptors() runs the table through that
 * builder in table order. Nothing is cached or shared between calls apart from one constant
 * argument, and the code only describes the tools; it runs none of them.
 */
#include "server/services/mcp/mcp_descriptors.h"

namespace nimbo {

namespace {

using json = nlohmann::json;

// A management tool: hints or none, the text, then the arguments in order.
ToolDescription management(std::string name, std::optional<ToolHints> hints, std::string description,
                           std::vector<std::string> required, std::vector<ToolArgument> arguments) {
    // Built before the return statement, because `name` is moved from there and would no longer
    // hold the text. For nimbari_pull_model the note begins "Returns a result from
    // nimbari_pull_model".
    std::string note = "Returns a result from " + name + ", including structured content on success.";
    // Every tool made here is closed, so its schema turns down arguments that the table does not
    // list. A new argument therefore has to be added to the table before a client can pass it.
    return {.name = std::move(name),
            .hints = hints,
            .description = std::move(description),
            .required = std::move(required),
            .arguments = std::move(arguments),
            .closed = true,
            .result_note = std::move(note)};
}

// Shared by the tools that take an ID just as the listing gives it; unloading, pulling and
// deleting word their own description. It is set up during static initialization, so
// management_tools() must not be called from another source file's static initializer, which may
// run earlier.
const ToolArgument kExactModelName{
    .name = "model_name", .type = "string", .description = "Exact model ID from nimbari_list_models."};

// Builds the whole table anew on each call, and its order is the order of the published
// descriptors. The second value of an entry matters even when it looks empty: ToolHints{} still
// publishes annotations, with the defaults of ToolHints, while std::nullopt publishes none, as for
// the two audio generation tools.
std::vector<ToolDescription> management_tools() {
    constexpr ToolHints kReadOnly{.read_only = true};
    // Limits beyond a plain type go into `extra` as JSON Schema keywords. The enum with the single
    // value true makes "confirm": false fail the schema, the pattern \S needs one character that
    // is not white space, so "" and "  " fail, and the minimum of 1 rules out 0 steps. An argument
    // without a description gets a generated one in build_tool_descriptor().
    return {
        management("nimbari_get_model_info", kReadOnly,
                   "Get the server's detailed record for one exact model ID returned by nimbari_list_models. Returns "
                   "the same model metadata used by the REST model APIs, including recipe, download state, "
                   "components, recipe options, and Router metadata when present.",
                   {"model_name"}, {kExactModelName}),
        management(
            "nimbari_load_model", ToolHints{.open_world = true},
            "Explicitly load a Nimbari model using the same implementation as POST /v1/load. The model_name must be "
            "exact. A known registry model that is not local may be downloaded by the existing load path. "
            "collection.router models are virtual and are acknowledged without starting a Router backend process. "
            "`options` contains ephemeral recipe-specific load options such as llamacpp_backend or llamacpp_device; "
            "they are not persisted by this MCP tool.",
            {"model_name"},
            {kExactModelName,
             {.name = "ctx_size",
              .type = "integer",
              .description = "Optional context size. Use -1 for automatic sizing."},
             {.name = "pinned", .type = "boolean", .description = "Optional residency pin state for this load."},
             {.name = "options",
              .type = "object",
              .description = "Optional recipe-specific load options. Applied only to this load; "
                             "model/model_name/save_options/pinned are not allowed here.",
              .extra = {{"additionalProperties", true}}}}),
        management("nimbari_unload_model", ToolHints{},
                   "Unload exactly one named model using the same implementation as POST /v1/unload. model_name is "
                   "mandatory: this MCP tool never exposes the REST endpoint's empty-name unload-all behavior.",
                   {"model_name"},
                   {{.name = "model_name", .type = "string", .description = "Exact model ID to unload."}}),
        management("nimbari_get_loaded_models", kReadOnly,
                   "List the models currently loaded in Nimbari, including runtime recipe/type/device information "
                   "reported by the server. Use this when the question is specifically about current residency; use "
                   "nimbari_list_models for broader discovery.",
                   {}, {}),
        management("nimbari_get_server_health", kReadOnly,
                   "Return Nimbari server health and runtime limits using the same implementation as GET "
                   "/api/v1/health.",
                   {}, {}),
        management(
            "nimbari_pull_model", ToolHints{.open_world = true},
            "Download or register a model using the same implementation as POST /v1/pull. For a built-in/registered "
            "model, pass its exact model_name. For a custom remote model, pass a user.* model_name plus checkpoint and "
            "recipe. This call is synchronous and may take a long time for large model downloads.",
            {"model_name"},
            {{.name = "model_name",
              .type = "string",
              .description = "Exact registered model ID, or user.* ID for a new custom model."},
             {.name = "checkpoint",
              .type = "string",
              .description = "Optional remote repository/checkpoint selector accepted by /pull."},
             {.name = "recipe",
              .type = "string",
              .description = "Recipe required when registering a custom checkpoint."},
             {.name = "source",
              .type = "string",
              .description = "Optional remote registry source, for example huggingface or modelscope."},
             {.name = "do_not_upgrade",
              .type = "boolean",
              .description = "Skip upgrading an already-cached registered model."}}),
        management("nimbari_delete_model", ToolHints{.destructive = true},
                   "Delete exactly one model using the same implementation as POST /v1/delete. This is destructive. "
                   "The model_name must identify an existing model exactly and confirm must be true. A loaded model "
                   "is unloaded first, matching the REST endpoint.",
                   {"model_name", "confirm"},
                   {{.name = "model_name", .type = "string", .description = "Exact existing model ID to delete."},
                    {.name = "confirm",
                     .type = "boolean",
                     .description = "Must be true to execute deletion.",
                     .extra = {{"enum", json::array({true})}}}}),
        management("nimbari_get_system_info", kReadOnly,
                   "Return Nimbari hardware and recipe/backend capability information using the same implementation "
                   "as GET /api/v1/system-info.",
                   {}, {}),
        management("nimbari_list_backends", kReadOnly,
                   "List Nimbari recipes/backends and their installation/support state. This is the backend-focused "
                   "view of the canonical /api/v1/system-info data.",
                   {}, {}),
        management("nimbari_install_backend", ToolHints{.destructive = true, .open_world = true},
                   "Install or update one Nimbari recipe/backend through the same implementation as POST "
                   "/api/v1/install. The MCP call is synchronous; use nimbari_list_backends first to inspect support "
                   "and current state.",
                   {"recipe", "backend"},
                   {{.name = "recipe", .type = "string", .extra = {{"pattern", "\\S"}}},
                    {.name = "backend", .type = "string", .extra = {{"pattern", "\\S"}}},
                    {.name = "force",
                     .type = "boolean",
                     .description = "Override an unsupported-state guard when the underlying API permits it."}}),
        management("nimbari_generate_audio", std::nullopt,
                   "Generate music or a sound effect with a Nimbari audio-generation model using the same server "
                   "generation path as POST /api/v1/audio/generations. When model is omitted, reuse a "
                   "loaded/downloaded audio-generation model.",
                   {"prompt"},
                   {{.name = "prompt", .type = "string"},
                    {.name = "model", .type = "string"},
                    {.name = "duration", .type = "number"},
                    {.name = "steps", .type = "integer", .extra = {{"minimum", 1}}},
                    {.name = "cfg", .type = "number"},
                    {.name = "seed", .type = "integer"},
                    {.name = "lyrics", .type = "string"},
                    {.name = "vocal_language", .type = "string"},
                    {.name = "response_format", .type = "string"}}),
        management("nimbari_text_to_speech", std::nullopt,
                   "Convert text to speech using the same server generation path as POST /api/v1/audio/speech. When "
                   "model is omitted, reuse a loaded/downloaded TTS model.",
                   {"input"},
                   {{.name = "input", .type = "string"},
                    {.name = "model", .type = "string"},
                    {.name = "voice", .type = "string"},
                    {.name = "speed", .type = "number"},
                    {.name = "response_format", .type = "string"}}),
    };
}

}  // namespace

// Works on any ToolDescription, not only those from management(), which is why it handles open
// tools, untyped arguments and absent hints. It copies what it needs, so the result does not
// depend on the description's lifetime.
json build_tool_descriptor(const ToolDescription& tool) {
    // Starts as an object rather than null, so a tool without arguments, such as
    // nimbari_get_server_health, publishes "properties": {}.
    json properties = json::object();
    for (const ToolArgument& argument : tool.arguments) {
        // `extra` comes first, so a type or description set below replaces a key of the same name
        // in it. If it is null, the first assignment by key turns it into an object; an array or a
        // string would throw there.
        json schema = argument.extra;
        // An empty type writes no "type", which leaves the argument open to any type or to a
        // "type" given in `extra`.
        if (!argument.type.empty()) schema["type"] = argument.type;
        // Each argument ends up with a description. For `cfg` of nimbari_generate_audio, which has
        // none, it reads "Argument cfg for the nimbari_generate_audio tool."
        schema["description"] = argument.description.empty()
                                    ? "Argument " + argument.name + " for the " + tool.name + " tool."
                                    : argument.description;
        // Keyed by name: a second argument of the same name replaces the first, and nlohmann::json
        // sorts object keys, so the table's argument order does not show in the output.
        properties[argument.name] = std::move(schema);
    }
    json input = {{"type", "object"}, {"properties", std::move(properties)}};
    // The names are not compared with the properties. In a closed tool, a required name without a
    // matching argument gives a schema that no input can meet, since the name is both demanded and
    // forbidden.
    if (!tool.required.empty()) input["required"] = tool.required;
    // Applies to the top level only. The `options` argument of nimbari_load_model stays open
    // through its own "additionalProperties": true in `extra`.
    if (tool.closed) input["additionalProperties"] = false;

    // The doubled braces matter: a list of key and value pairs becomes an object, whereas
    // {"description", note} by itself would become an array of two strings.
    json descriptor = {{"name", tool.name},
                       {"description", tool.description},
                       {"inputSchema", std::move(input)},
                       {"_meta", {{"nimbari/result", {{"description", tool.result_note}}}}}};
    if (tool.hints) {
        // All three hints are written out, false ones included, because the MCP specification has
        // a client take a missing destructiveHint or openWorldHint as true.
        descriptor["annotations"] = {{"readOnlyHint", tool.hints->read_only},
                                     {"destructiveHint", tool.hints->destructive},
                                     {"openWorldHint", tool.hints->open_world}};
    }
    return descriptor;
}

std::vector<json> management_tool_descriptors() {
    std::vector<json> descriptors;
    // The temporary table lives until the loop ends, and each descriptor holds its own copies, so
    // nothing returned refers back to it.
    for (const ToolDescription& tool : management_tools()) descriptors.push_back(build_tool_descriptor(tool));
    return descriptors;
}

}  // namespace nimbo
