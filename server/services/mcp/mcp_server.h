#pragma once
// The Model Context Protocol endpoint's core: takes the body of one HTTP
// request carrying JSON-RPC 2.0 (one message or a batch), answers every
// message in it and returns the reply body, or "" when nothing asked for an
// answer. Protocol "2025-06-18" with the one capability tools: "initialize",
// "tools/list", "tools/call", "ping" and the notifications
// "notifications/initialized" and "notifications/cancelled". A failing tool
// answers a result with "isError" true; JSON-RPC errors answer only malformed
// bodies, messages and parameters and failures outside a tool.
//
// Concurrency: requests run on the HTTP worker threads at once. The tool
// list, the pointers and the callbacks are read-only after construction; the
// one mutable part, the table of running calls that a cancellation finds,
// has a mutex of its own. A call runs to its end on the calling thread.

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nimbo/model_type.h"
#include "server/backends/call_record.h"
#include "server/services/mcp/mcp_tool.h"
#include "server/utils/http/cancel_signal.h"

namespace nimbo {

class Router;
class ModelManager;

// Makes sure the model is downloaded and loaded for the tool call of the
// record; failures reach the tool.
using EnsureModelLoaded = std::function<void(const std::string& model, const CallRecord& call)>;
// Runs one management tool through the server's own routes: tool name,
// arguments and the tool call's record in, tool result out.
using ManagementToolExecutor =
    std::function<nlohmann::json(const std::string& tool, const nlohmann::json& arguments, const CallRecord& call)>;

// The model a content tool uses, or the tool result it answers instead: the
// needs_model result when no model can be had without a download it was not
// allowed, or the refusal of a named model of another type.
struct ContentModelChoice {
    std::string model{};              // empty when `result` is set
    nlohmann::json result = nullptr;  // null unless the tool returns it as it is
    bool answered() const { return !result.is_null(); }
};

// What a content tool's model is looked for as.
struct ContentModelSearch {
    ModelType type;             // of a downloaded model, and of a named one
    std::string kind;           // a loaded model's router type, and the tool type the result names
    const char* noun = "";      // a model of `type` in the refusal, such as "an LLM"
    std::string default_model;  // chosen when downloads are allowed
    bool allow_download = false;
};

class McpServer {
public:
    // Non-owning pointers (either may be null for a server without content
    // tools' services); fills the tool list with register_tools, whose
    // descriptor checks may throw std::invalid_argument out of here.
    McpServer(Router* router, ModelManager* model_manager, EnsureModelLoaded ensure_model_loaded,
              ManagementToolExecutor management_executor);
    McpServer(const McpServer&) = delete;
    McpServer& operator=(const McpServer&) = delete;

    // The reply body, compact, invalid UTF-8 written as U+FFFD; "" when no
    // message gets an answer. `caller` names the MCP session whose calls a
    // "notifications/cancelled" may stop (the same text for the same session).
    // `initialized`, when given, is set when an "initialize" request was
    // answered. `call`: the record of the HTTP request that carries the body,
    // whose cancellation stops its tool calls as their own cancellation does.
    // A number too large for a double throws out of here.
    std::string handle_request(const std::string& body, const std::string& caller = {}, bool* initialized = nullptr,
                               const CallRecord& call = CallRecord::none());
    // A batch holds at most this many messages; a larger one is refused whole
    // with -32600 before any message runs.
    static constexpr std::size_t kMaxBatchMessages = 128;
    // A batch's reply holds at most this many bytes, and one short error more:
    // room is kept for the short answers of the messages still to come, the
    // message whose answer would take that room is answered -32603 instead (it
    // ran), and the requests after it are not run and answered -32600;
    // notifications after it are dropped.
    static constexpr std::size_t kMaxBatchReplyBytes = 32u << 20;
    // An id is echoed in its answer: a request whose id's JSON text is longer
    // than this is refused on its own with -32600 and a null id, not run.
    static constexpr std::size_t kMaxIdBytes = 1024;
    // The complete reply to one message, or null when it gets none.
    nlohmann::json dispatch_message(const nlohmann::json& message, const std::string& caller = {},
                                    const CallRecord& call = CallRecord::none());
    nlohmann::json handle_initialize(const nlohmann::json& params, const nlohmann::json& id) const;
    nlohmann::json handle_tools_list(const nlohmann::json& id) const;
    // Null instead of the reply when the client cancelled the call while it ran.
    nlohmann::json handle_tools_call(const nlohmann::json& params, const nlohmann::json& id,
                                     const std::string& caller = {}, const CallRecord& call = CallRecord::none());

    static nlohmann::json jsonrpc_result(const nlohmann::json& id, nlohmann::json result);
    static nlohmann::json jsonrpc_error(const nlohmann::json& id, int code, const std::string& message);
    // Id null, code -32603: for a failure that left handle_request.
    static nlohmann::json internal_error_response(const std::string& message);

    // The tool catalogue, in the order "tools/list" publishes it; built once
    // by the constructor.
    static std::vector<McpTool> register_tools(McpServer& server);

    // A content tool's model, first match wins: the explicit name (an alias
    // gives its target), refused as other_model_type_refusal says when the
    // router knows it as a model of another type than `type`; when the call
    // leaves "model" out, the first loaded model whose router type is `kind`,
    // the first downloaded model of `type` by scoped name, the default when
    // downloads are allowed, else the needs_model result. Neither downloads
    // nor loads, so that a refusal evicts nothing.
    ContentModelChoice resolve_content_model(const nlohmann::json& arguments, const ContentModelSearch& search) const;

    Router* router() const { return router_; }
    ModelManager* model_manager() const { return model_manager_; }
    const EnsureModelLoaded& ensure_model_loaded() const { return ensure_model_loaded_; }
    const ManagementToolExecutor& management_executor() const { return management_executor_; }
    const std::vector<McpTool>& tools() const { return tools_; }

private:
    // The cancellation signals of the calls running now, by caller and
    // request id. A cancellation stops a call only when exactly one running
    // call has its caller and id: a session that sends one id twice at once
    // leaves unknown which call it meant.
    class RunningCalls {
    public:
        std::shared_ptr<utils::CancelSignal> begin(const std::string& key);
        void end(const std::string& key, const std::shared_ptr<utils::CancelSignal>& signal);
        bool cancel(const std::string& key);

    private:
        std::mutex mutex_;
        std::multimap<std::string, std::shared_ptr<utils::CancelSignal>> calls_;  // guarded by mutex_
    };

    std::string answer_batch(const nlohmann::json& batch, const std::string& caller, bool* initialized,
                             const CallRecord& call);
    nlohmann::json run_tool(const std::string& name, const nlohmann::json& arguments, const CallRecord& call) const;
    void cancel_call(const nlohmann::json& params, const std::string& caller);

    // Destroyed in reverse: the tools first, then the executor, then the
    // ensure-loaded callback.
    Router* router_;
    ModelManager* model_manager_;
    EnsureModelLoaded ensure_model_loaded_;
    ManagementToolExecutor management_executor_;
    std::vector<McpTool> tools_;
    RunningCalls running_;
};

}  // namespace nimbo
