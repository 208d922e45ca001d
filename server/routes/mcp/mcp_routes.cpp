// POST /mcp: JSON-RPC 2.0 to the MCP server, answered 200 with its reply or
// 202 without a body when every message was a notification. GET /mcp and the
// other methods: 405.

#include "server/routes/mcp/mcp_routes.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/core/api_route.h"
#include "server/core/request_middleware.h"
#include "server/core/route_registry.h"
#include "server/core/route_schemas.h"
#include "server/router/loaded_server.h"
#include "server/routes/mcp/mcp_management_executor.h"
#include "server/services/mcp/mcp_server.h"
#include "server/services/model_loader.h"
#include "server/utils/crypto/random_text.h"
#include "server/utils/log/log.h"

namespace nimbo {

namespace {

const RouteErrorDoc kRpcFailureError{
    ErrorKind::Internal, "-32603",
    "An exception escapes the JSON-RPC handling, such as a number too large for a double or invalid UTF-8 in the body"};
const RouteErrorDoc kMethodRefusedError{405, "-32600",
                                        "Always, since MCP calls go to `POST /mcp`; the reply carries `Allow: POST`"};

const std::vector<RouteArg>& rpc_args() {
    static const std::vector<RouteArg> kArgs = {
        body_arg("jsonrpc", const_schema("2.0"), "JSON-RPC version: `\"2.0\"`.", {.required = true}),
        body_arg("id", types_schema({"string", "integer"}),
                 "Request id, echoed in the reply. Omit it to send a notification, which gets no reply."),
        body_arg("method", kStringSchema,
                 "One of the [supported methods](#supported-methods), e.g. `initialize`, `tools/list` or `tools/call`.",
                 {.required = true}),
        body_arg("params", kObjectSchema, "Method parameters; `tools/call` takes `name` and `arguments`."),
    };
    return kArgs;
}

json rpc_response_schema() {
    json schema = object_schema(
        {{"jsonrpc", described(const_schema("2.0"), "Always `2.0`.")},
         {"id", described(types_schema({"string", "integer", "null"}),
                          "The `id` of the request this answers; `null` when it could not be read.")},
         {"result", described(kObjectSchema, "The method's result.")},
         {"error", described(object_schema({{"code", described(kIntegerSchema, "The JSON-RPC error code.")},
                                            {"message", described(kStringSchema, "What went wrong.")}},
                                           {"code", "message"}),
                             "A JSON-RPC error, such as `-32601` for an unknown method.")}},
        {"jsonrpc", "id"});
    // A batch is answered with an array of such responses.
    schema["type"] = json::array({"object", "array"});
    return described(std::move(schema), "One JSON-RPC 2.0 response, or an array of them for a batch.");
}

constexpr const char* kSessionHeader = "Mcp-Session-Id";

// The MCP session of a request, whose calls alone its cancellations reach:
// the session "initialize" gave, else the connection that carries it, which
// carries nothing else while a call runs on it: a client without a session
// cancels nothing.
std::string caller_of(const httplib::Request& request) {
    const std::string credential = RequestMiddleware::request_key(request);
    if (request.has_header(kSessionHeader))
        return "session\n" + request.get_header_value(kSessionHeader) + '\n' + credential;
    return "connection\n" + request.remote_addr + ':' + std::to_string(request.remote_port) + '\n' + credential;
}

}  // namespace

void write_rpc_failure(const std::exception& error, httplib::Response& response) {
    LOG_ERROR("McpServer") << "Unhandled exception in POST /mcp: "
                           << log::excerpt(error.what(), log::kMaxQuotedMessage);
    response.status = failure_status(error);
    response.set_content(
        McpServer::internal_error_response(error.what()).dump(-1, ' ', false, json::error_handler_t::replace),
        "application/json");
}

namespace {

class McpRpcRoute final : public ApiRoute {
public:
    explicit McpRpcRoute(ServerContext* context)
        : ApiRoute(context),
          server_(context->router, context->model_manager, ensure_model_loaded(context), management_executor(context)) {
    }

    RouteSpec spec() const override {
        return RouteSpec{.id = "mcp.rpc",
                         .methods = {"POST"},
                         .paths = {"/mcp"},
                         .prefixes = PathScope::Root,
                         .args = rpc_args(),
                         .responses = {{ResponseFormat::Json, rpc_response_schema()}, {ResponseFormat::Empty, nullptr}},
                         .errors = {kRpcFailureError},
                         .error_format = ErrorFormat::Plain,
                         .request_format = RequestFormat::Raw};
    }

    void handle(RouteRequest& request, httplib::Response& response) override {
        // A page reads the session id only when it is exposed to it.
        response.set_header("Access-Control-Expose-Headers", kSessionHeader);
        std::string reply;
        try {
            bool initialized = false;
            reply =
                server_.handle_request(request.request->body, caller_of(*request.request), &initialized, request.call);
            // A new session for a client that starts one; the SDKs send it back on every later request.
            if (initialized && !request.request->has_header(kSessionHeader))
                response.set_header(kSessionHeader, utils::random_hex(16));
        } catch (const std::exception& e) {
            write_rpc_failure(e, response);
            return;
        }
        if (reply.empty()) {
            response.status = 202;
            return;
        }
        response.status = 200;
        response.set_content(reply, "application/json");
    }

private:
    static EnsureModelLoaded ensure_model_loaded(ServerContext* context) {
        return [context](const std::string& model, const CallRecord& call) {
            if (!context->model_loader) throw std::runtime_error("No model loader is available");
            context->model_loader->ensure_loaded(model, json::object(), ResidencyClass::Standard,
                                                 {.caller = &call.cancel});
        };
    }

    static ManagementToolExecutor management_executor(ServerContext* context) {
        return [context](const std::string& tool, const json& arguments, const CallRecord& call) {
            return run_management_tool(context, tool, arguments, call);
        };
    }

    McpServer server_;
};

// Every method but POST, and OPTIONS, which the middleware answers. A DELETE
// would end a session, of which nothing is kept: 405 tells the client that no
// session may be ended, where 404 would tell it that its session expired.
void answer_method_refusal(ServerContext*, RouteRequest& request, httplib::Response& response) {
    response.status = kMethodRefusedError.status;
    response.set_header("Allow", "POST");
    response.set_content(R"({"jsonrpc":"2.0","error":{"code":-32600,"message":")" + request.request->method +
                             R"( /mcp not supported; use POST with a JSON-RPC body"},"id":null})",
                         "application/json");
}

RouteRecord mcp_refusal_route(const char* id, std::vector<std::string> methods) {
    return {
        .spec =
            {
                .id = id,
                .methods = std::move(methods),
                .paths = {"/mcp"},
                .prefixes = PathScope::Root,
                .errors = {kMethodRefusedError},
                .error_format = ErrorFormat::Plain,
                .request_format = RequestFormat::Raw,
            },
        .handle = answer_method_refusal,
    };
}

}  // namespace

void register_mcp_routes(RouteRegistry& registry, ServerContext* context) {
    registry.add(std::make_unique<McpRpcRoute>(context));
    registry.add(mcp_refusal_route("mcp.sse", {"GET"}), context);
    registry.add(mcp_refusal_route("mcp.refused", {"DELETE", "PUT", "PATCH"}), context);
}

}  // namespace nimbo
