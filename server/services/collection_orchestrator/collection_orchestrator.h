#pragma once
// The tool-calling loop of omni collections ("collection.omni"): the
// collection's chat component leads the conversation and may call the
// collection's tools (generate_image, edit_image, text_to_speech); each call
// runs on the component that serves it through the Router, its outcome goes
// back to the chat component as a "tool" message, and the images and audio
// the tools made come back with the answer as artifacts. At most five chat
// rounds per request; tool calls of tools the collection does not offer are
// handed back to the client.
//
// One object serves one request and holds no lock: create it on the calling
// thread, call one entry point (run_for_mcp may be called again to retry) and
// drop it. Several objects may run at once; they share only the Router, which
// does its own locking, and the process-wide completion-id counter.
//
// Entry points:
//   run           one "chat.completion" object (or an error body); never throws
//                 for failures of the run.
//   run_streaming "chat.completion.chunk" server-sent events into a sink,
//                 "data: [DONE]" last; stops, without writing more, once the
//                 client has gone.
//   run_for_mcp   the McpResult below, artifacts kept apart from the text;
//                 never throws for failures of the run.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/backends/call_record.h"
#include "server/recipes/model_info.h"

namespace httplib {
class DataSink;
}  // namespace httplib

namespace nimbo {

class ModelManager;
class Router;

class CollectionOrchestrator {
public:
    // One image or audio item a tool made.
    struct Artifact {
        std::string kind;       // "image" or "audio"
        std::string data;       // the bytes in standard base64, "=" padded
        std::string mime_type;  // "image/png" or "audio/mpeg"
    };
    // Called once for each artifact a tool call created or replaced, right after that call.
    using ArtifactCallback = std::function<void(const Artifact&)>;
    // Asked between the steps of the loop; true stops it (the client has gone).
    using StopTest = std::function<bool()>;
    // Makes sure the named model is loaded; its exceptions are the load's failure.
    using EnsureModelLoaded = std::function<void(const std::string& model)>;

    // The chat component and the tools offered to it.
    struct ToolSetup {
        nlohmann::json tools = nlohmann::json::array();  // the collection's tools, then the client's
        std::string system_prompt;                       // empty without a template
        std::map<std::string, std::string> tool_models;  // offered tool name -> serving component
        std::string chat_model;
        bool chat_has_vision = false;
    };

    // What one run of the loop ends with.
    struct LoopResult {
        bool ok = true;
        nlohmann::json error;  // when !ok: the whole error body, {"error": {"message", "type", ...}}
        std::string content;   // the chat component's final text
        std::vector<Artifact> artifacts;
        nlohmann::json tool_calls;  // the calls the client must run, an array, else null
        std::string finish_reason = "stop";
        nlohmann::json last_response = nlohmann::json::object();  // the chat component's last usable answer
        bool stopped = false;                                     // the stop test ended the run; nothing else is set
    };

    // What the MCP server's omni tool gets.
    struct McpResult {
        bool ok = true;
        std::string error;          // when !ok: the failure's message
        bool backend_lost = false;  // when !ok: a backend could not be reached (a network error)
        std::string content;
        std::vector<Artifact> artifacts;  // not rendered into content
        nlohmann::json tool_calls;        // the calls the client must run, an array, else null
        std::string finish_reason = "stop";
    };

    // Keeps the pointers (neither may be null); ensure_model_loaded is called
    // with the chat component before its first round and with a tool's
    // component before each of its calls. The run serves the request of
    // `caller`: its model calls take that request's cancellation (and a
    // streamed run the client's going too), and a streamed run asks its
    // connection whether the client has gone.
    CollectionOrchestrator(Router* router, ModelManager* model_manager, EnsureModelLoaded ensure_model_loaded,
                           const CallRecord& caller);

    // `request` is the client's chat completion body (an object with
    // "messages"); `collection` the collection's catalog record.
    nlohmann::json run(const nlohmann::json& request, const ModelInfo& collection);
    // Writes every event, "data: [DONE]" and the sink's done; a failure after
    // the first event is reported in the stream itself.
    void run_streaming(const nlohmann::json& request, const ModelInfo& collection, httplib::DataSink& sink);
    McpResult run_for_mcp(const nlohmann::json& request, const ModelInfo& collection);

    // The chat component, the offered tools and the system prompt of the
    // collection, with the client's own tools after the collection's. Throws
    // the JSON library's errors for malformed tool definitions or client tools.
    ToolSetup build_tool_setup(const ModelInfo& collection, const nlohmann::json& request) const;

    // The loop itself; `stop`, when set, is asked before each chat round and
    // each tool call and after each chat answer.
    LoopResult run_loop(const nlohmann::json& request, const ModelInfo& collection, const ArtifactCallback& on_artifact,
                        const StopTest& stop = {});

    // One call of a collection tool.
    struct ToolCall {
        std::string name;
        std::string model;  // the component that serves the tool
        const nlohmann::json& arguments;
        const std::string& fallback_image;  // the base64 image an edit starts from when the run has made none
    };
    // What a tool call made: its artifact's position (-1 for none) and the tool message.
    struct ToolOutcome {
        int index = -1;
        std::string message;
    };
    // Runs one collection tool: appends its artifact to `artifacts` (an edit
    // replaces the last image in place). Throws std::runtime_error when the
    // tool fails.
    ToolOutcome execute_tool(const ToolCall& call, std::vector<Artifact>& artifacts);

private:
    Router* router_;
    ModelManager* model_manager_;
    EnsureModelLoaded ensure_model_loaded_;
    // The record of the run's model calls, each with a body of its own.
    CallRecord call_;
    ClientProbe* client_;  // the caller's connection; null for one made in process
};

}  // namespace nimbo
