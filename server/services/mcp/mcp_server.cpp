#include "server/services/mcp/mcp_server.h"

#include <string>
#include <utility>
#include <vector>

#include "server/core/route_helpers.h"
#include "server/utils/http/json_long_strings.h"
#include "server/utils/json/json_nesting.h"
#include "server/utils/log/log.h"

namespace nimbo {

namespace {

using json = nlohmann::json;

constexpr const char* kTag = "McpServer";
constexpr const char* kProtocolVersion = "2025-06-18";

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;

std::string failure_text(std::exception_ptr failure) {
    try {
        std::rethrow_exception(std::move(failure));
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error";
    }
}

// Compact, with U+FFFD for invalid UTF-8: a tool's text (or the bytes a parse
// error quotes) that is not valid UTF-8 must not cost the whole reply, nor the
// other results of a batch whose side effects already happened.
std::string serialize(const json& reply) { return reply.dump(-1, ' ', false, json::error_handler_t::replace); }

// An object without an id: it gets no answer.
bool is_notification(const json& message) { return message.is_object() && !message.contains("id"); }

// Whether the id is too long to be echoed: a string's text takes at least its
// bytes and two quotes, so a long one is not written out to tell.
bool id_too_long(const json& id) {
    if (id.is_string() && id.get_ref<const std::string&>().size() + 2 > McpServer::kMaxIdBytes) return true;
    return (id.is_string() || id.is_structured()) && serialize(id).size() > McpServer::kMaxIdBytes;
}

// The id an answer to the message carries: null for none, and for one too long to echo.
json message_id(const json& message) {
    const auto id = message.is_object() ? message.find("id") : message.end();
    return message.is_object() && id != message.end() && !id_too_long(*id) ? *id : json();
}

void note_initialized(const json& message, const json& reply, bool* initialized) {
    if (initialized && reply.is_object() && reply.contains("result") && message.value("method", json()) == "initialize")
        *initialized = true;
}

std::string id_too_long_text() {
    return "Request id longer than " + std::to_string(McpServer::kMaxIdBytes) + " bytes of JSON text; not run";
}

std::string batch_full_text(bool ran) {
    const std::string limit = std::to_string(McpServer::kMaxBatchReplyBytes);
    return ran ? "The answer to this message would take the batch's reply past " + limit +
                     " bytes: it was dropped after the message ran; send it on its own"
               : "Not run: the batch's reply reached its limit of " + limit + " bytes; send this message again";
}

// A client's call: the caller's text and the request id as JSON text, so 1
// and "1" stay apart.
std::string call_key(const std::string& caller, const json& id) { return caller + '\n' + id.dump(); }

}  // namespace

McpServer::McpServer(Router* router, ModelManager* model_manager, EnsureModelLoaded ensure_model_loaded,
                     ManagementToolExecutor management_executor)
    : router_(router),
      model_manager_(model_manager),
      ensure_model_loaded_(std::move(ensure_model_loaded)),
      management_executor_(std::move(management_executor)) {
    tools_ = register_tools(*this);
}

std::string McpServer::handle_request(const std::string& body, const std::string& caller, bool* initialized,
                                      const CallRecord& call) {
    // An id is echoed and arguments are handed on: both are written again.
    if (!utils::json_nesting_within(body, kMaxBodyNesting)) {
        return serialize(
            jsonrpc_error(nullptr, kParseError, std::string("Invalid JSON: ") + utils::kJsonNestingRefusal));
    }
    json request;
    try {
        request = json::parse(body);
    } catch (const json::parse_error& e) {
        return serialize(jsonrpc_error(nullptr, kParseError, std::string("Invalid JSON: ") + e.what()));
    }
    if (request.is_array()) return answer_batch(request, caller, initialized, call);
    if (!request.is_object())
        return serialize(jsonrpc_error(nullptr, kInvalidRequest, "Request must be a JSON object or array"));
    const json reply = dispatch_message(request, caller, call);
    note_initialized(request, reply, initialized);
    return reply.is_null() ? "" : serialize(reply);
}

std::string McpServer::answer_batch(const json& batch, const std::string& caller, bool* initialized,
                                    const CallRecord& call) {
    if (batch.empty()) return serialize(jsonrpc_error(nullptr, kInvalidRequest, "Batch request must not be empty"));
    if (batch.size() > kMaxBatchMessages) {
        return serialize(jsonrpc_error(nullptr, kInvalidRequest,
                                       "Batch request holds " + std::to_string(batch.size()) + " messages, more than " +
                                           std::to_string(kMaxBatchMessages)));
    }
    // The answer each message gets once the reply is full (none for a
    // notification), and the room those of the messages from each on take:
    // an answer is taken only while that room for the rest stays free, so
    // that the whole reply keeps within the limit.
    std::vector<std::string> not_run(batch.size());
    std::vector<std::size_t> room(batch.size() + 1, 0);
    for (std::size_t i = batch.size(); i-- > 0;) {
        if (!is_notification(batch[i]))
            not_run[i] = serialize(jsonrpc_error(message_id(batch[i]), kInvalidRequest, batch_full_text(false)));
        room[i] = room[i + 1] + (not_run[i].empty() ? 0 : not_run[i].size() + 1);
    }
    // Written answer by answer: the reply never holds more than the limit and
    // the answers in JSON form at once.
    std::string reply;
    bool full = false;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const json& message = batch[i];
        std::string answer;
        if (full) {
            if (not_run[i].empty()) continue;
            answer = std::move(not_run[i]);
        } else {
            const json dispatched = dispatch_message(message, caller, call);
            note_initialized(message, dispatched, initialized);
            if (dispatched.is_null()) continue;
            answer = serialize(dispatched);
            if (reply.size() + answer.size() + 2 + room[i + 1] > kMaxBatchReplyBytes) {
                full = true;
                answer = serialize(jsonrpc_error(message_id(message), kInternalError, batch_full_text(true)));
            }
        }
        reply += reply.empty() ? '[' : ',';
        reply += answer;
    }
    return reply.empty() ? "" : reply + ']';
}

json McpServer::dispatch_message(const json& message, const std::string& caller, const CallRecord& call) {
    if (!message.is_object()) return jsonrpc_error(nullptr, kInvalidRequest, "Request must be a JSON object");
    const auto id_member = message.find("id");
    const bool is_request = id_member != message.end();
    if (is_request && id_too_long(*id_member)) return jsonrpc_error(nullptr, kInvalidRequest, id_too_long_text());
    const json id = is_request ? *id_member : json();
    const auto method_member = message.find("method");
    if (method_member == message.end() || !method_member->is_string()) {
        return is_request ? jsonrpc_error(id, kInvalidRequest, "Missing `method` field") : json();
    }
    const std::string& method = method_member->get_ref<const std::string&>();
    const auto params_member = message.find("params");
    const json params = params_member != message.end() ? *params_member : json::object();
    try {
        if (method == "notifications/initialized") return nullptr;
        if (method == "notifications/cancelled") {
            cancel_call(params, caller);
            return nullptr;
        }
        if (!is_request) return nullptr;
        if (method == "initialize") return handle_initialize(params, id);
        if (method == "tools/list") return handle_tools_list(id);
        if (method == "tools/call") return handle_tools_call(params, id, caller, call);
        if (method == "ping") return jsonrpc_result(id, json::object());
        return jsonrpc_error(id, kMethodNotFound, "Unknown method: " + method);
    } catch (...) {
        const std::string text = failure_text(std::current_exception());
        LOG_ERROR(kTag) << "Method '" << log::excerpt(method) << "' threw: " << log::excerpt(text);
        return is_request ? jsonrpc_error(id, kInternalError, text) : json();
    }
}

json McpServer::handle_initialize(const json&, const json& id) const {
    return jsonrpc_result(id, {{"capabilities", {{"tools", json::object()}}},
                               {"protocolVersion", kProtocolVersion},
                               {"serverInfo", {{"name", "nimbari-mcp"}, {"version", NIMBO_VERSION}}}});
}

json McpServer::handle_tools_list(const json& id) const {
    json tools = json::array();
    for (const McpTool& tool : tools_) tools.push_back(tool.descriptor());
    return jsonrpc_result(id, {{"tools", std::move(tools)}});
}

json McpServer::handle_tools_call(const json& params, const json& id, const std::string& caller,
                                  const CallRecord& call) {
    if (!params.is_object() || !params.contains("name") || !params["name"].is_string()) {
        return jsonrpc_error(id, kInvalidParams, "tools/call requires a string `name` parameter");
    }
    const auto arguments_member = params.find("arguments");
    const json arguments = arguments_member != params.end() ? *arguments_member : json::object();
    if (!arguments.is_object()) return jsonrpc_error(id, kInvalidParams, "tools/call `arguments` must be an object");
    const std::string name = params["name"].get<std::string>();
    LOG_INFO(kTag) << "tools/call: " << log::excerpt(name);

    const std::string key = call_key(caller, id);
    const std::shared_ptr<utils::CancelSignal> cancelled = running_.begin(key);
    // What the tool starts (a route, a download, a backend call) stops once
    // the signal fires, as it does when the client goes; a wait for a child's
    // reply wakes for it at once.
    const CallRecord tool_call{.cancel = utils::overlay_cancel(call.cancel, cancelled->cancel()),
                               .client = call.client,
                               .telemetry = call.telemetry};
    json result = run_tool(name, arguments, tool_call);
    running_.end(key, cancelled);
    // The client has stopped waiting for this reply.
    if (cancelled->fired()) return nullptr;
    return jsonrpc_result(id, std::move(result));
}

json McpServer::run_tool(const std::string& name, const json& arguments, const CallRecord& call) const {
    try {
        for (const McpTool& tool : tools_) {
            if (tool.name() == name) return tool.invoke(arguments, call);
        }
        return make_error_result("Unknown tool: " + name);
    } catch (...) {
        const std::string text = failure_text(std::current_exception());
        LOG_ERROR(kTag) << "Tool '" << log::excerpt(name) << "' failed: " << log::excerpt(text);
        return make_error_result("Error: " + text);
    }
}

void McpServer::cancel_call(const json& params, const std::string& caller) {
    if (!params.is_object() || !params.contains("requestId")) return;
    const json& id = params["requestId"];
    if (running_.cancel(call_key(caller, id))) LOG_INFO(kTag) << "Cancelled the call " << log::excerpt(id.dump());
}

json McpServer::jsonrpc_result(const json& id, json result) {
    return {{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

json McpServer::jsonrpc_error(const json& id, int code, const std::string& message) {
    return {{"error", {{"code", code}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}};
}

json McpServer::internal_error_response(const std::string& message) {
    return jsonrpc_error(nullptr, kInternalError, message);
}

std::shared_ptr<utils::CancelSignal> McpServer::RunningCalls::begin(const std::string& key) {
    auto signal = std::make_shared<utils::CancelSignal>();
    std::lock_guard lock(mutex_);
    calls_.emplace(key, signal);
    return signal;
}

void McpServer::RunningCalls::end(const std::string& key, const std::shared_ptr<utils::CancelSignal>& signal) {
    std::lock_guard lock(mutex_);
    const auto [first, last] = calls_.equal_range(key);
    for (auto it = first; it != last; ++it) {
        if (it->second == signal) {
            calls_.erase(it);
            return;
        }
    }
}

bool McpServer::RunningCalls::cancel(const std::string& key) {
    std::lock_guard lock(mutex_);
    if (calls_.count(key) != 1) return false;
    calls_.find(key)->second->fire();
    return true;
}

}  // namespace nimbo
