// The fixed list of the MCP server's tools, in the order "tools/list"
// publishes them: the management tools, which run through the management
// tool executor, then the content tools, which call the server's services.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "server/services/mcp/mcp_content_tools.h"
#include "server/services/mcp/mcp_descriptors.h"
#include "server/services/mcp/mcp_omni_tool.h"
#include "server/services/mcp/mcp_server.h"
#include "server/services/mcp/mcp_web_search.h"
#include "server/utils/images/image_limits.h"

namespace nimbo {

namespace {

using json = nlohmann::json;

struct ContentTool {
    ToolDescription description;
    std::function<json(const McpServer&, const json&, const CallRecord&)> run;
};

const ToolArgument kAllowDownload{
    .name = "allow_download",
    .type = "boolean",
    .description = "Permit downloading the default model when none is loaded or downloaded. Defaults to false."};
const ToolArgument kMessages{.name = "messages",
                             .type = "array",
                             .description = "Conversation messages in OpenAI chat format.",
                             .extra = {{"items", {{"type", "object"}}}}};
const ToolArgument kStop{.name = "stop", .description = "stop sequences (string or array)"};
const ToolArgument kToolChoice{.name = "tool_choice", .description = "auto | none | required | {type: function, ...}"};

ContentTool list_models_tool() {
    return {{.name = "nimbari_list_models",
             .hints = ToolHints{.read_only = true},
             .description =
                 "List models known to the Nimbari server. ALWAYS call this first if you don't already know the exact "
                 "model name to use for chat/transcribe/image \u2014 passing a wrong name may trigger a multi-GB "
                 "download. Returns a summary text block plus a JSON block with `{loaded, available, "
                 "suggested_to_pull, recommended_chat_model}`.",
             .arguments = {{.name = "include_available",
                            .type = "boolean",
                            .description = "Include downloaded models in the `available` list."},
                           {.name = "include_suggested",
                            .type = "boolean",
                            .description = "Include suggested, not-yet-downloaded models in `suggested_to_pull`."}},
             .result_note = "Success returns two `text` content blocks: a human-readable summary, then a "
                            "JSON-stringified object with `loaded`, `available`, `suggested_to_pull`, and "
                            "`recommended_chat_model`."},
            [](const McpServer& server, const json& arguments, const CallRecord&) {
                return tool_list_models(server, arguments);
            }};
}

ContentTool chat_tool() {
    return {{.name = "nimbari_chat",
             .description =
                 "Chat completion against a locally hosted LLM. Pass a `messages` array (OpenAI chat format). `model` "
                 "is OPTIONAL: when omitted, the server reuses an already-loaded LLM, else an already-downloaded one; "
                 "if neither exists it asks you to either pass a `model` or `allow_download: true` (which downloads "
                 "the default, Qwen3.5-4B-MTP-GGUF). Call `nimbari_list_models` first if you want to choose "
                 "explicitly \u2014 a wrong name may trigger a multi-GB download.",
             .required = {"messages"},
             .arguments =
                 {{.name = "model",
                   .type = "string",
                   .description = "Optional. Omit to auto-select a loaded/downloaded LLM; defaults to "
                                  "Qwen3.5-4B-MTP-GGUF only with allow_download=true."},
                  kAllowDownload,
                  kMessages,
                  {.name = "temperature", .type = "number", .description = "Sampling temperature."},
                  {.name = "top_p", .type = "number", .description = "Nucleus sampling probability."},
                  {.name = "max_tokens", .type = "integer", .description = "Maximum number of output tokens."},
                  kStop,
                  {.name = "seed", .type = "integer", .description = "Optional random seed for reproducible sampling."},
                  {.name = "tools",
                   .type = "array",
                   .description = "OpenAI-compatible tool definitions available to the model.",
                   .extra = {{"items", {{"type", "object"}}}}},
                  kToolChoice,
                  {.name = "response_format",
                   .type = "object",
                   .description = "OpenAI-compatible response format configuration."},
                  {.name = "chat_template_kwargs",
                   .type = "object",
                   .description = "e.g. {\"enable_thinking\": true} to enable reasoning blocks; disabled by default"}},
             .result_note =
                 "Success returns one `text` content block with the assistant output. If the model emits tool calls, "
                 "a second `text` block prefixed with `tool_calls: ` contains the JSON tool-call array. If normal "
                 "content is empty but reasoning content is present, the first block contains the reasoning "
                 "fallback instead of an empty string."},
            tool_chat};
}

ContentTool transcribe_tool() {
    return {
        {.name = "nimbari_transcribe_audio",
         .description =
             "Transcribe an audio clip with a Whisper-class model. The Nimbari MCP server always runs on the same "
             "machine as the caller, so prefer `audio_path` (an absolute path to a local audio file: wav, mp3, m4a, "
             "ogg, flac, webm). Use `audio_base64` only when you genuinely have audio bytes in memory. If both are "
             "provided, `audio_path` takes precedence. `model` is OPTIONAL: when omitted, the server reuses an "
             "already-loaded transcription model, else an already-downloaded one; if neither exists it asks you to "
             "pass a `model` or `allow_download: true` (which downloads the default, Whisper-Tiny).",
         .arguments =
             {{.name = "model",
               .type = "string",
               .description = "Optional. Omit to auto-select a loaded/downloaded model; defaults to Whisper-Tiny only "
                              "with allow_download=true."},
              kAllowDownload,
              // The server reads audio files only inside one directory; a client's model must know where.
              {.name = "audio_path",
               .type = "string",
               .description = "Path to a local audio file. Preferred over `audio_base64`; absolute paths avoid "
                              "working-directory ambiguity. It must lie inside the MCP audio directory "
                              "(NIMBARI_MCP_AUDIO_DIR, else the MCP image sandbox <cache_dir>/mcp-images); relative "
                              "paths resolve against it."},
              {.name = "audio_base64",
               .type = "string",
               .description = "Base64-encoded audio data. Used when `audio_path` is not provided."},
              {.name = "filename",
               .type = "string",
               .description = "Original audio filename, used as an input-format hint."},
              {.name = "language", .type = "string", .description = "Optional source language hint."},
              {.name = "prompt", .type = "string", .description = "Optional text prompt to guide transcription."},
              {.name = "response_format",
               .type = "string",
               .description = "Transcription response format.",
               .extra = {{"enum", json::array({"json", "text", "srt", "verbose_json", "vtt"})}}},
              {.name = "temperature", .type = "number", .description = "Sampling temperature for transcription."}},
         .result_note = "Success returns two `text` content blocks: the transcript, then the JSON-stringified full "
                        "transcription response, including timestamps or segments when provided by the backend."},
        tool_transcribe_audio};
}

ContentTool image_tool() {
    return {
        {.name = "nimbari_generate_image",
         .description =
             "Generate one or more images from a text prompt. The Nimbari MCP server always runs on the same machine "
             "as the caller, so PREFER writing the result directly to disk by passing `output_path` (single image) "
             "or `output_dir` (one or more). When you do, the tool returns absolute file path(s) as text \u2014 no "
             "base64 round-trip and dramatically fewer tokens. Only omit both arguments when you genuinely need the "
             "image inline. For safety, disk writes are confined to a sandbox directory (<cache_dir>/mcp-images, or "
             "NIMBARI_MCP_IMAGE_DIR if set); paths outside it are rejected. `output_dir` writes get unique "
             "auto-generated filenames (so concurrent callers never clobber each other); use `output_path` when you "
             "need an exact name. `model` is OPTIONAL: when omitted, the server reuses an already-loaded image "
             "model, else an already-downloaded one; if neither exists it asks you to pass a `model` or "
             "`allow_download: true` (which downloads the default, SD-Turbo).",
         .required = {"prompt"},
         .arguments =
             {{.name = "model",
               .type = "string",
               .description = "Optional. Omit to auto-select a loaded/downloaded image model; defaults to SD-Turbo "
                              "only with allow_download=true."},
              kAllowDownload,
              {.name = "prompt", .type = "string", .description = "Text prompt describing the image to generate."},
              {.name = "output_path",
               .type = "string",
               .description = "Exact path of the PNG file to write, inside the MCP image sandbox "
                              "(<cache_dir>/mcp-images or NIMBARI_MCP_IMAGE_DIR). Relative paths resolve against the "
                              "sandbox root; absolute paths must stay within it. Written as named (overwrites if it "
                              "already exists). Only valid when n == 1."},
              {.name = "output_dir",
               .type = "string",
               .description = "Directory to write generated images into, inside the MCP image sandbox. Filenames "
                              "are auto-generated and unique (image_{token}_{index}.png); the returned paths tell "
                              "you the exact names. Relative paths resolve against the sandbox root; absolute paths "
                              "must stay within it."},
              {.name = "size",
               .type = "string",
               .description = "Requested image size as WIDTHxHEIGHT, for example 512x512."},
              {.name = "n",
               .type = "integer",
               .description = "Number of images to generate.",
               .extra = {{"minimum", 1}, {"maximum", utils::kMostImagesPerRequest}}},
              {.name = "negative_prompt",
               .type = "string",
               .description = "Text describing content to avoid in the generated image."},
              {.name = "seed", .type = "integer", .description = "Optional random seed for reproducible generation."},
              {.name = "steps", .type = "integer", .description = "Number of diffusion sampling steps."},
              {.name = "cfg_scale", .type = "number", .description = "Classifier-free guidance scale."}},
         .result_note =
             "Without `output_path` or `output_dir`, success returns one native MCP `image` content block per "
             "generated PNG. With disk output, success returns a summary `text` block, optional per-image path "
             "blocks when multiple files are written, and a final JSON-stringified `paths` object in a `text` "
             "block."},
        tool_generate_image};
}

ContentTool omni_tool() {
    return {
        {.name = "nimbari_omni",
         .description =
             "Multimodal turn against a Nimbari Omni collection (one tool call -> text + images + speech in the same "
             "response). The server runs an internal tool-calling loop against the collection's planner LLM and "
             "executes its image / image-edit / TTS tools by routing to the bundled component models; the result "
             "comes back as a text block plus native MCP `image` / `audio` content blocks (one per artifact). "
             "`model` is OPTIONAL: when omitted, the server reuses an already-downloaded Omni collection; if none is "
             "downloaded it asks you to pass a `model` or `allow_download: true` (which downloads the default, "
             "`Pelta-Omni-5.5B-Lite`). Pass `model='Pelta-Omni-52B-Lumbra'` (or any other recipe='collection.omni' "
             "model from `nimbari_list_models`) to opt into a larger collection; that model may be multi-GB. "
             "Same-machine deployment: PREFER `output_dir` to write artifacts to disk and avoid expensive inline "
             "base64 blobs. For plain text chat against a regular LLM, use `nimbari_chat` instead.",
         .required = {"messages"},
         .arguments =
             {{.name = "model",
               .type = "string",
               .description = "Optional. Omni collection name (recipe='collection.omni'). Omit to reuse a downloaded "
                              "collection; defaults to Pelta-Omni-5.5B-Lite only with allow_download=true."},
              {.name = "allow_download",
               .type = "boolean",
               .description = "Permit downloading the default collection when none is downloaded. Defaults to false."},
              kMessages,
              {.name = "output_dir",
               .type = "string",
               .description =
                   "Directory to write produced artifacts into, inside the MCP image sandbox (<cache_dir>/mcp-images "
                   "or NIMBARI_MCP_IMAGE_DIR). Filenames are auto-generated and unique (omni_{token}_{index}.{ext}); "
                   "the returned paths tell you the exact names. Relative paths resolve against the sandbox root; "
                   "absolute paths must stay within it. PREFER this to inline base64 when caller and server share a "
                   "filesystem. Omit to receive artifacts inline as MCP content blocks."},
              {.name = "temperature", .type = "number", .description = "Sampling temperature for the planner LLM."},
              {.name = "top_p", .type = "number", .description = "Nucleus sampling probability for the planner LLM."},
              {.name = "max_tokens", .type = "integer", .description = "Maximum number of planner output tokens."},
              kStop,
              {.name = "seed", .type = "integer", .description = "Optional random seed forwarded to the planner LLM."},
              {.name = "tools",
               .type = "array",
               .description = "OpenAI-compatible application tool definitions passed to the planner.",
               .extra = {{"items", {{"type", "object"}}}}},
              kToolChoice,
              {.name = "response_format",
               .type = "object",
               .description = "OpenAI-compatible response format configuration for the planner."},
              {.name = "chat_template_kwargs",
               .type = "object",
               .description = "Additional chat-template arguments forwarded to the planner LLM."}},
         .result_note = "Success always starts with one `text` block containing the final text. Artifacts follow in "
                        "the order they were produced. Inline mode then appends one native MCP `image` or `audio` "
                        "block per artifact. Disk mode instead appends one `text` block per artifact path in the same "
                        "order, plus a final JSON-stringified `paths` object. If application tool calls are emitted, "
                        "a final `text` block prefixed with `tool_calls: ` is appended."},
        tool_omni};
}

ContentTool web_search_tool() {
    return {{.name = "nimbari_web_search",
             .hints = ToolHints{.read_only = true, .open_world = true},
             .description = "Search live web or news for current information, products, releases and research. Use "
                            "search_type=news for recent headlines. Only the query goes to an external provider; "
                            "linked pages are not fetched.",
             .required = {"query"},
             .arguments = {{.name = "query", .type = "string", .description = "Search terms (1-256 UTF-8 bytes)."},
                           {.name = "search_type",
                            .type = "string",
                            .description = "Use news for current events/headlines; default web.",
                            .extra = {{"enum", json::array({"web", "news"})}}},
                           {.name = "max_results",
                            .type = "integer",
                            .description = "Optional number of results, maximum 5 (default 5).",
                            .extra = {{"minimum", 1}}}},
             .result_note = "Success returns structuredContent with query, search_type, results (title, HTTPS url, "
                            "snippet; optional source and published_at), and truncated, plus numbered text. Provider "
                            "failures return isError: true."},
            // The search needs no server: it holds no pointer to one.
            [](const McpServer&, const json& arguments, const CallRecord&) { return tool_web_search(arguments); }};
}

ContentTool docs_tool() {
    return {
        {.name = "nimbari_docs",
         .description =
             "Read this server's own API reference. Call with no arguments to list the pages it ships, then pass "
             "`page` (an `id` from that list) to read one as markdown. The docs are bundled with the server, so "
             "they describe the version actually running and work offline. Use this before hand-writing requests "
             "against Nimbari endpoints.",
         .arguments = {{.name = "page",
                        .type = "string",
                        .description = "Optional. Page id from the listing, e.g. 'api/nimbari'. Omit to list."}},
         .result_note =
             "With `page`, success returns one `text` block containing the raw bundled Markdown page. With no "
             "arguments, success normally returns a summary `text` block followed by a JSON-stringified `pages` "
             "object containing `id`, `title`, and `bytes` for each page; if no bundled documentation is "
             "installed, it returns one explanatory `text` block instead. Unknown pages return `isError: true` "
             "with one explanatory `text` block. The same bundled documentation is also available through `GET "
             "/v1/docs`."},
        [](const McpServer& server, const json& arguments, const CallRecord&) { return tool_docs(server, arguments); }};
}

// In the order "tools/list" publishes them, after the management tools.
std::vector<ContentTool> content_tools() {
    return {list_models_tool(), chat_tool(),       transcribe_tool(), image_tool(),
            omni_tool(),        web_search_tool(), docs_tool()};
}

}  // namespace

std::vector<McpTool> McpServer::register_tools(McpServer& server) {
    std::vector<McpTool> tools;
    for (json& descriptor : management_tool_descriptors()) {
        const std::string name = descriptor["name"].get<std::string>();
        // The executor is read at call time: a server built without one
        // fails the call with the empty-callable error.
        tools.emplace_back(std::move(descriptor), [&server, name](const json& arguments, const CallRecord& call) {
            return server.management_executor()(name, arguments, call);
        });
    }
    for (ContentTool& tool : content_tools()) {
        tools.emplace_back(build_tool_descriptor(tool.description),
                           [&server, run = std::move(tool.run)](const json& arguments, const CallRecord& call) {
                               return run(server, arguments, call);
                           });
    }
    return tools;
}

}  // namespace nimbo
