// "nimbari_chat": one chat completion on a local language model through the
// router, reduced to the answer text and the tool calls. A chat without tools
// asks the backend for a stream, read into the answer a non-streamed chat
// gives: a child drops a stream whose reader left at its next token, so a
// cancelled call frees the model's slot at once, where a non-streamed request
// is looked at only every second or so. A chat with tools is not streamed:
// llama-server's stream leaves out a tool call cut short by max_tokens, whose
// text its non-streamed answer gives as the content.

#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "server/router/router.h"
#include "server/services/gateway_conversion/openai_stream_relay.h"
#include "server/services/mcp/mcp_chat_stream.h"
#include "server/services/mcp/mcp_content_tools.h"
#include "server/services/mcp/mcp_server.h"

namespace nimbo {

namespace {

using json = nlohmann::json;

constexpr const char* kDefaultChatModel = "Qwen3.5-4B-MTP-GGUF";

// Copied as the client sent them; the schema checked the types it declares.
constexpr const char* kChatOptions[] = {"temperature",
                                        "top_p",
                                        "max_tokens",
                                        "stop",
                                        "seed",
                                        "presence_penalty",
                                        "frequency_penalty",
                                        "tools",
                                        "tool_choice",
                                        "response_format",
                                        "chat_template_kwargs"};

std::string string_member(const json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json chat_request(const std::string& model, const json& arguments, bool stream) {
    json request = {{"model", model}, {"messages", flatten_message_content(arguments["messages"])}, {"stream", false}};
    copy_chat_options(arguments, request);
    // Reasoning stays off unless the client asks for it.
    if (!request.contains("chat_template_kwargs")) request["chat_template_kwargs"] = {{"enable_thinking", false}};
    // With the usage chunk, which the statistics read.
    return stream ? stream_request_with_usage(std::move(request)) : request;
}

bool gives_tools(const json& arguments) {
    const auto tools = arguments.find("tools");
    return tools != arguments.end() && tools->is_array() && !tools->empty();
}

json streamed_answer(Router& router, const std::string& model, const std::string& body, CallRecord& call) {
    ChatStreamAnswer stream;
    router.chat_completion_stream(body, stream.sink(), call, &model);
    return stream.answer();
}

json chat_answer(Router& router, const std::string& model, const json& arguments, const CallRecord& tool_call) {
    // The chat request is the tool's own: it takes the tool call's cancellation and connection.
    CallRecord call{.cancel = tool_call.cancel, .client = tool_call.client, .telemetry = tool_call.telemetry};
    if (gives_tools(arguments)) return router.chat_completion(chat_request(model, arguments, false), call);
    const std::string body = chat_request(model, arguments, true).dump();
    json answer = streamed_answer(router, model, body, call);
    // The router reloads a backend reset mid-stream but cannot retry a stream the client has begun to read; this
    // one reached no client yet, so it is asked once more, as a non-streamed chat is.
    if (detect_watchdog_reset(answer) && !call.cancel.should_abort())
        answer = streamed_answer(router, model, body, call);
    return answer;
}

json answer_blocks(const json& answer) {
    json choice = json::object();
    if (const auto choices = answer.find("choices");
        choices != answer.end() && choices->is_array() && !choices->empty() && choices->front().is_object()) {
        choice = choices->front();
    }
    const json message =
        choice.contains("message") && choice["message"].is_object() ? choice["message"] : json::object();
    const std::string content = string_member(message, "content");
    const std::string reasoning = string_member(message, "reasoning_content");
    std::string first = content;
    if (content.empty() && !reasoning.empty()) {
        first = std::string("[reasoning only") +
                (string_member(choice, "finish_reason") == "length" ? "; finish_reason=length" : "") + "]\n" +
                reasoning;
    }
    json blocks = json::array({make_text_content(first)});
    if (const auto calls = message.find("tool_calls");
        calls != message.end() && !calls->is_null() && !((calls->is_array() || calls->is_object()) && calls->empty())) {
        blocks.push_back(
            make_text_content("tool_calls: " + calls->dump(-1, ' ', false, json::error_handler_t::replace)));
    }
    return blocks;
}

}  // namespace

std::optional<std::string> string_argument(const json& arguments, const char* name) {
    const auto it = arguments.find(name);
    if (it == arguments.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

void copy_chat_options(const json& arguments, json& request) {
    for (const char* option : kChatOptions) {
        if (const auto it = arguments.find(option); it != arguments.end()) request[option] = *it;
    }
}

void throw_reply_error(const json& reply, const std::string& fallback) {
    if (!reply.is_object() || !reply.contains("error")) return;
    const json& error = reply["error"];
    throw std::runtime_error(error.is_object() && error.contains("message") && error["message"].is_string()
                                 ? error["message"].get<std::string>()
                                 : fallback);
}

json flatten_message_content(const json& messages) {
    if (!messages.is_array()) return messages;
    json flattened = json::array();
    for (const json& message : messages) {
        if (!message.is_object() || !message.contains("content") || !message["content"].is_array()) {
            flattened.push_back(message);
            continue;
        }
        std::string text;
        for (const json& part : message["content"]) {
            if (part.is_string()) {
                text += part.get<std::string>();
            } else if (part.is_object() && string_member(part, "type") == "text" && part.contains("text") &&
                       part["text"].is_string()) {
                text += part["text"].get<std::string>();
            }
        }
        json copy = message;
        copy["content"] = text;
        flattened.push_back(std::move(copy));
    }
    return flattened;
}

json tool_chat(const McpServer& server, const json& arguments, const CallRecord& call) {
    if (!arguments.contains("messages") || !arguments["messages"].is_array()) {
        throw std::invalid_argument("Missing or non-array argument: messages");
    }
    // A null flag passes the schema check and fails here, as no boolean.
    const bool allow_download = arguments.value("allow_download", false);
    const ContentModelChoice choice = server.resolve_content_model(arguments, {.type = ModelType::Llm,
                                                                               .kind = "llm",
                                                                               .noun = "an LLM",
                                                                               .default_model = kDefaultChatModel,
                                                                               .allow_download = allow_download});
    if (choice.answered()) return choice.result;
    if (json refusal = model_unavailable_result(server.model_manager(), choice.model, "chat", {"llamacpp"});
        !refusal.is_null()) {
        return refusal;
    }
    server.ensure_model_loaded()(choice.model, call);
    if (!server.router()) throw std::runtime_error("The router is not available");
    const json answer = chat_answer(*server.router(), choice.model, arguments, call);
    throw_reply_error(answer, "chat completion failed");
    return {{"content", answer_blocks(answer)}, {"isError", false}};
}

}  // namespace nimbo
