// The tool-calling loop: the conversation rewritten for the chat component,
// at most five chat rounds, and between them the collection's tool calls,
// each answered with a "tool" message.

#include <exception>
#include <functional>
#include <optional>
#include <set>

#include "server/router/router.h"
#include "server/services/collection_orchestrator/collection_helpers.h"
#include "server/utils/json/json_nesting.h"
#include "server/utils/log/log.h"

namespace nimbo {

namespace {

using collection::json;
using Artifact = CollectionOrchestrator::Artifact;
using LoopResult = CollectionOrchestrator::LoopResult;

constexpr const char* kTag = "Collection";
constexpr int kMaxRounds = 5;
constexpr const char* kCapApology = "Sorry, I was unable to complete that request.";

// The conversation as the chat component sees it, with what its preparation found.
struct Conversation {
    json messages = json::array();
    collection::EmbeddedImage last_image;  // the fallback source of an edit
    int user_images = 0;
};

json text_part(const std::string& text) { return {{"type", "text"}, {"text", text}}; }

// Who wrote a message's parts, and whether the chat sees images.
struct PartReading {
    bool user = false;    // the user sent them; else the assistant made them
    bool vision = false;  // the chat component takes images
};

// An image part: remembered as the last image when it is a base64 data URI,
// numbered when the user sent it, and a placeholder unless the chat sees images.
void add_image_part(const json& part, PartReading reading, Conversation& conversation, json& parts) {
    const std::string url = part["image_url"].value("url", std::string());
    const std::size_t marker = url.find(";base64,");
    if (marker != std::string::npos && url.starts_with("data:"))
        conversation.last_image = {.data = url.substr(marker + 8), .mime_type = url.substr(5, marker - 5)};
    if (!reading.user) {
        parts.push_back(text_part("[Generated image]"));
        return;
    }
    ++conversation.user_images;
    if (reading.vision)
        parts.push_back(part);
    else
        parts.push_back(text_part("[User provided image #" + std::to_string(conversation.user_images) + "]"));
}

json prepared_parts(const json& content, PartReading reading, Conversation& conversation) {
    json parts = json::array();
    for (const auto& part : content) {
        const std::string type = part.value("type", std::string());
        if (type == "image_url" && part.contains("image_url")) {
            add_image_part(part, reading, conversation, parts);
        } else if (type == "input_audio" && part.contains("input_audio")) {
            // Audio the assistant made earlier is of no use to the chat component.
            if (reading.user) parts.push_back(text_part("[User provided audio file]"));
        } else {
            parts.push_back(part);
        }
    }
    if (parts.size() == 1 && parts[0].value("type", std::string()) == "text")
        return parts[0].contains("text") ? parts[0]["text"] : json("");
    if (parts.empty()) return "";
    return parts;
}

void add_message(const json& message, bool vision, Conversation& conversation) {
    const bool user = message.value("role", std::string()) == "user";
    json copy = message;
    if (message.contains("content") && message["content"].is_string()) {
        copy["content"] =
            collection::strip_embedded_media(message["content"].get<std::string>(), conversation.last_image);
    } else if (message.contains("content") && message["content"].is_array()) {
        copy["content"] = prepared_parts(message["content"], {.user = user, .vision = vision}, conversation);
    } else if (!message.contains("content")) {
        copy["content"] = "";
    }
    conversation.messages.push_back(std::move(copy));
}

Conversation prepare_conversation(const json& request, bool vision) {
    Conversation conversation;
    if (request.contains("messages") && request["messages"].is_array()) {
        for (const auto& message : request["messages"]) add_message(message, vision, conversation);
    }
    return conversation;
}

void merge_system_prompt(json& messages, const std::string& prompt) {
    if (prompt.empty()) return;
    if (!messages.empty() && messages[0].is_object() && messages[0].value("role", json()) == "system") {
        const json& previous = messages[0].contains("content") ? messages[0]["content"] : json();
        messages[0]["content"] = prompt + "\n\n" + (previous.is_string() ? previous.get<std::string>() : "");
        return;
    }
    messages.insert(messages.begin(), json{{"role", "system"}, {"content", prompt}});
}

bool usable(const json& response) {
    return response.is_object() && response.contains("choices") && response["choices"].is_array() &&
           !response["choices"].empty() && response["choices"][0].is_object() &&
           response["choices"][0].contains("message");
}

std::string call_name(const json& call) { return call.value("function", json::object()).value("name", std::string()); }

LoopResult failed(json error) {
    LoopResult result;
    result.ok = false;
    result.error = std::move(error);
    return result;
}

LoopResult stopped_result() {
    LoopResult result;
    result.stopped = true;
    return result;
}

// The arguments of a call as an object; none when they are not a JSON object
// (a text that does not parse included).
std::optional<json> call_arguments(const json& call) {
    const json function = call.value("function", json::object());
    const json raw = function.contains("arguments") ? function["arguments"] : json("{}");
    if (raw.is_object()) return raw;
    if (!raw.is_string()) return std::nullopt;
    // The signature and the tool's request copy and write the arguments recursively.
    if (!utils::json_nesting_within(raw.get_ref<const std::string&>(), utils::kMaxJsonNesting)) return std::nullopt;
    json parsed = json::parse(raw.get<std::string>(), nullptr, false);
    if (!parsed.is_object()) return std::nullopt;
    return parsed;
}

// The per-run state the collection calls of all rounds share.
struct RunState {
    CollectionOrchestrator& orchestrator;
    CallRecord& call;  // the record of the run's chat rounds
    const CollectionOrchestrator::EnsureModelLoaded& ensure_model_loaded;
    const CollectionOrchestrator::ToolSetup& setup;
    Conversation& conversation;
    const CollectionOrchestrator::ArtifactCallback& on_artifact;
    const std::function<bool()>& stopped;
    std::vector<Artifact> artifacts;
    std::set<std::string> generated_images;  // signatures of generate_image calls that made an image
    json last_usable = json::object();       // the last chat answer the run could use
};

// Runs one collection call and appends its "tool" message.
void run_collection_call(const json& call, RunState& run) {
    const std::string name = call_name(call);
    const std::string model = run.setup.tool_models.at(name);
    int index = -1;
    std::string message;
    const std::optional<json> arguments = call_arguments(call);
    if (!arguments) {
        // Asked again rather than run with no arguments (an image from an empty prompt).
        LOG_WARNING(kTag) << "Tool call '" << log::excerpt(name)
                          << "' has arguments that are not a JSON object; answered with an error";
        message = "Error: the arguments of tool '" + name +
                  "' are not a valid JSON object. Call the tool again with "
                  "its arguments as a JSON object.";
    } else if (model.empty()) {
        message = "Error: tool '" + name + "' has no available model";
    } else {
        const std::string signature = name == "generate_image" ? collection::image_request_signature(*arguments) : "";
        if (name == "generate_image" && run.generated_images.contains(signature)) {
            message =
                "Duplicate image generation skipped because this exact image request was already generated for "
                "this turn.";
        } else {
            try {
                LOG_INFO(kTag) << "Tool call: " << log::excerpt(name) << " -> " << model;
                run.ensure_model_loaded(model);
                CollectionOrchestrator::ToolOutcome outcome =
                    run.orchestrator.execute_tool({.name = name,
                                                   .model = model,
                                                   .arguments = *arguments,
                                                   .fallback_image = run.conversation.last_image.data},
                                                  run.artifacts);
                index = outcome.index;
                message = std::move(outcome.message);
                if (name == "generate_image" && index >= 0) run.generated_images.insert(signature);
            } catch (const std::exception& e) {
                // The model reads the failure; the log is where an operator reads it.
                LOG_WARNING(kTag) << "Tool call '" << log::excerpt(name)
                                  << "' failed: " << log::excerpt(e.what(), log::kMaxQuotedMessage);
                message = std::string("Error: ") + e.what();
                index = -1;
            }
        }
    }
    if (index >= 0 && static_cast<std::size_t>(index) < run.artifacts.size())
        run.on_artifact(run.artifacts[static_cast<std::size_t>(index)]);
    const json id = call.contains("id") && call["id"].is_string() ? call["id"] : json("");
    run.conversation.messages.push_back({{"role", "tool"}, {"tool_call_id", id}, {"content", message}});
}

std::string message_text(const json& message) {
    return message.contains("content") && message["content"].is_string() ? message["content"].get<std::string>() : "";
}

bool has_tool_calls(const json& message) {
    return message.contains("tool_calls") && message["tool_calls"].is_array() && !message["tool_calls"].empty();
}

// One round: the chat component's answer, then the collection calls it made.
// A result when the round ends the run, none when the next round follows.
std::optional<LoopResult> play_round(Router& router, json& chat_request, RunState& run) {
    chat_request["messages"] = run.conversation.messages;
    json response = router.chat_completion(chat_request, run.call);
    if (run.stopped()) return stopped_result();
    if (response.is_object() && response.contains("error")) return failed(std::move(response));
    if (!usable(response)) return failed(collection::internal_error_json("Chat component returned an empty response"));
    run.last_usable = response;
    const json message = response["choices"][0]["message"];
    LoopResult result;
    result.content = message_text(message);
    result.last_response = std::move(response);
    if (!has_tool_calls(message)) {
        result.artifacts = std::move(run.artifacts);
        return result;
    }
    json client_calls = json::array();
    std::vector<const json*> collection_calls;
    for (const auto& call : message["tool_calls"]) {
        if (run.setup.tool_models.contains(call_name(call)))
            collection_calls.push_back(&call);
        else
            client_calls.push_back(call);
    }
    run.conversation.messages.push_back(message);
    for (const json* call : collection_calls) {
        if (run.stopped()) return stopped_result();
        run_collection_call(*call, run);
    }
    if (client_calls.empty()) return std::nullopt;
    result.artifacts = std::move(run.artifacts);
    result.tool_calls = std::move(client_calls);
    result.finish_reason = "tool_calls";
    return result;
}

}  // namespace

CollectionOrchestrator::LoopResult CollectionOrchestrator::run_loop(const json& request, const ModelInfo& collection,
                                                                    const ArtifactCallback& on_artifact,
                                                                    const StopTest& stop) {
    const std::function<bool()> stopped = [&stop] { return stop && stop(); };
    const ToolSetup setup = build_tool_setup(collection, request);
    if (setup.chat_model.empty())
        return failed(
            collection::internal_error_json("Collection '" + collection.name + "' has no chat-capable component"));
    Conversation conversation = prepare_conversation(request, setup.chat_has_vision);
    merge_system_prompt(conversation.messages, setup.system_prompt);
    ensure_model_loaded_(setup.chat_model);

    json chat_request = request;
    chat_request.erase("messages");
    chat_request.erase("stream_options");
    chat_request["model"] = setup.chat_model;
    chat_request["tools"] = setup.tools;
    chat_request["stream"] = false;

    RunState run{.orchestrator = *this,
                 .call = call_,
                 .ensure_model_loaded = ensure_model_loaded_,
                 .setup = setup,
                 .conversation = conversation,
                 .on_artifact = on_artifact,
                 .stopped = stopped,
                 .artifacts = {},
                 .generated_images = {}};
    for (int round = 0; round < kMaxRounds; ++round) {
        if (stopped()) return stopped_result();
        if (auto end = play_round(*router_, chat_request, run)) return std::move(*end);
    }
    LOG_WARNING(kTag) << "Tool-calling loop hit the " << kMaxRounds << "-iteration cap for collection '"
                      << collection.name << "' (" << run.artifacts.size() << " artifact(s) produced)";
    LoopResult result;
    if (run.artifacts.empty()) result.content = kCapApology;
    result.artifacts = std::move(run.artifacts);
    result.last_response = std::move(run.last_usable);
    return result;
}

}  // namespace nimbo
