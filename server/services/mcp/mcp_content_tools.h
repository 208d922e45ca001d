#pragma once
// The content tools of the MCP server that call the server's services in
// process rather than its routes. Each takes the arguments object that
// passed its descriptor's schema and returns a tool result; a failure it
// throws becomes an error result.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace nimbo {

class McpServer;
class ModelManager;
struct CallRecord;

// --- Shared by the content tools -------------------------------------------------

// The argument when it is a string; absent, null or of another type: nothing.
std::optional<std::string> string_argument(const nlohmann::json& arguments, const char* name);
// Copies the chat options the arguments hold (temperature ... chat_template_kwargs) into the request as given.
void copy_chat_options(const nlohmann::json& arguments, nlohmann::json& request);
// Throws the reply's "error" "message", or `fallback` when it has none; nothing for a reply without "error".
void throw_reply_error(const nlohmann::json& reply, const std::string& fallback);

// --- Model resolution --------------------------------------------------------

// Whether the tool's default model is one `models` can download and load;
// true when there is no model manager to ask.
bool default_model_offered(const ModelManager* models, const std::string& default_model);
// "No <kind> model is currently loaded or downloaded ..." and the retry hint
// as compact JSON, "isError" true: the client names a model or, when
// `models` has the default (default_model_offered), allows its download.
nlohmann::json needs_model_result(const ModelManager* models, const std::string& kind, const std::string& default_model,
                                  const std::string& hint);
// Null when the tool may go on: the model is in this host's set, or is no
// user model (an unknown name fails when it loads). Otherwise the error result
// saying that the user's model does not run here, with a suggested model whose
// recipe holds one of `recipes` for the capability.
nlohmann::json model_unavailable_result(const ModelManager* models, const std::string& name,
                                        const std::string& capability, const std::vector<std::string>& recipes);

// --- Chat --------------------------------------------------------------------

// One chat completion (streamed from the backend unless it gives tools, and
// read whole): the answer (or the reasoning when the answer is empty) and the
// tool calls the model emitted, as text blocks.
nlohmann::json tool_chat(const McpServer& server, const nlohmann::json& arguments, const CallRecord& call);
// OpenAI-style messages whose "content" is an array get the concatenation of
// its text parts as one string; other parts are dropped, other messages kept.
nlohmann::json flatten_message_content(const nlohmann::json& messages);

// The loaded, downloaded and suggested models and the model to chat with:
// a summary text block, then the listing as compact JSON. Never an error result.
nlohmann::json tool_list_models(const McpServer& server, const nlohmann::json& arguments);

// --- Images and audio ----------------------------------------------------------

// Images inline as image blocks, or written as PNG files inside the image
// sandbox (`output_path` for one, `output_dir` for any number).
nlohmann::json tool_generate_image(const McpServer& server, const nlohmann::json& arguments, const CallRecord& call);
// The transcript and the backend's whole reply; the audio from a file inside
// the audio root or from base64 text.
nlohmann::json tool_transcribe_audio(const McpServer& server, const nlohmann::json& arguments, const CallRecord& call);

// The shipped API documentation pages: their list without "page", else the
// page's Markdown text; an unknown page is an error result.
nlohmann::json tool_docs(const McpServer& server, const nlohmann::json& arguments);
// tool_docs over the pages of one directory.
nlohmann::json docs_tool_result(const std::string& docs_dir, const nlohmann::json& arguments);

}  // namespace nimbo
