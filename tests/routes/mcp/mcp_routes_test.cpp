// The MCP routes mounted on a loopback HTTP server, as the listener mounts
// them.

#include "server/routes/mcp/mcp_routes.h"

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/core/route_registry.h"
#include "server/service_errors.h"
#include "server/services/mcp/mcp_server.h"
#include "tests/support/loopback_serving.h"

namespace {

using nlohmann::json;

// Runs the MCP routes behind a real HTTP server, so status, headers and body are checked as a
// client receives them. The constructor registers the routes on a registry, mounts that on the
// server, starts serving and then points a client at the chosen port. Tests send through post() or
// through client_ directly.
class McpRoutes : public ::testing::Test {
protected:
    // The order matters: mount() hands over what has been registered so far, and the client needs
    // the port, which is known once the server is being served.
    McpRoutes() {
        nimbo::register_mcp_routes(registry_, &ctx_);
        registry_.mount(http_);
        serving_ = std::make_unique<nimbo::testing::LoopbackServing>(http_);
        client_ = std::make_unique<httplib::Client>("127.0.0.1", serving_->port());
    }

    // The result holds no response when the connection itself failed, so callers assert on it
    // before they dereference it.
    httplib::Result post(const std::string& path, const std::string& body, const char* type = "application/json") {
        return client_->Post(path, body, type);
    }

    // Members are destroyed in reverse order, so the client and the serving go before the server,
    // the registry and the context whose address the routes were given.
    nimbo::ServerContext ctx_;
    nimbo::RouteRegistry registry_;
    httplib::Server http_;
    std::unique_ptr<nimbo::testing::LoopbackServing> serving_;
    std::unique_ptr<httplib::Client> client_;
};

// Covers the whole range of POST outcomes: a reply, a notification, a protocol error, an escaped
// exception and a path that is not routed.
TEST_F(McpRoutes, PostAnswersJsonRpcAndNotificationsWithoutABody) {
    // The declared content type does not decide how the body is read: a ping gets the same answer
    // under each of them.
    for (const char* type : {"application/json", "text/plain", ""}) {
        const auto ping = post("/mcp", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", type);
        ASSERT_TRUE(ping);
        EXPECT_EQ(ping->status, 200) << type;
        EXPECT_EQ(ping->get_header_value("Content-Type"), "application/json");
        // The text is compared exactly. nlohmann::json writes its keys in sorted order, hence id
        // before jsonrpc.
        EXPECT_EQ(ping->body, R"({"id":1,"jsonrpc":"2.0","result":{}})");
    }
    // The message has no id, which makes it a notification. A batch holding nothing else has
    // nothing to answer, so the reply is a bare 202 and not an empty JSON array.
    const auto notified = post("/mcp", R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])");
    ASSERT_TRUE(notified);
    EXPECT_EQ(notified->status, 202);
    EXPECT_EQ(notified->body, "");
    EXPECT_FALSE(notified->has_header("Content-Type"));

    // -32700 is the parse error of JSON-RPC. It is a reply of the protocol, so the HTTP status
    // stays 200.
    const auto empty = post("/mcp", "");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 200);
    EXPECT_EQ(json::parse(empty->body)["error"]["code"], -32700);

    // A failure that leaves the JSON-RPC handling.
    const auto overflow = post("/mcp", R"({"jsonrpc":"2.0","id":1e400,"method":"ping"})");
    // 1e400 is beyond the largest double, about 1.8e308, so the JSON library throws an
    // out-of-range error instead of a parse error. It becomes a 500 with code -32603, and the id
    // is null because the request was never read.
    ASSERT_TRUE(overflow);
    EXPECT_EQ(overflow->status, 500);
    const json failure = json::parse(overflow->body);
    EXPECT_EQ(failure["id"], nullptr);
    EXPECT_EQ(failure["error"]["code"], -32603);
    EXPECT_NE(failure["error"]["message"].get<std::string>().find("1e400"), std::string::npos) << overflow->body;

    // The route hangs at the root alone, so the prefixes used by the other APIs lead to 404.
    for (const char* prefixed : {"/api/v1/mcp", "/v1/mcp"}) {
        const auto missed = post(prefixed, R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
        ASSERT_TRUE(missed);
        EXPECT_EQ(missed->status, 404) << prefixed;
    }
}

TEST(McpRpcFailure, IsAnsweredWithTheStatusOfItsKind) {
    // Exception pointers let unrelated exception types share one table and still be rethrown with
    // their own type.
    const std::pair<std::exception_ptr, int> cases[] = {
        {std::make_exception_ptr(nimbo::ModelNotLoadedException::of_model("m")), 404},
        {std::make_exception_ptr(nimbo::NimboException(nimbo::ErrorKind::ShuttingDown, "stopping")), 503},
        {std::make_exception_ptr(std::runtime_error("odd")), 500},
    };
    for (const auto& [failure, status] : cases) {
        httplib::Response response;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            // Catching by reference keeps the derived type, from which the HTTP status is chosen.
            // The JSON-RPC code is -32603 for the three kinds, so the status is what tells them
            // apart.
            nimbo::write_rpc_failure(e, response);
            EXPECT_EQ(response.status, status) << e.what();
            const json reply = json::parse(response.body);
            EXPECT_EQ(reply["id"], nullptr);
            EXPECT_EQ(reply["error"]["code"], -32603);
            EXPECT_EQ(reply["error"]["message"], e.what());
        }
    }
}

TEST_F(McpRoutes, GetIsRefusedWithItsFixedReply) {
    // A query string changes nothing in the refusal.
    for (const char* target : {"/mcp", "/mcp?session=1"}) {
        const auto refused = client_->Get(target, {{"Accept", "text/event-stream"}});
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 405);
        EXPECT_EQ(refused->get_header_value("Allow"), "POST");
        EXPECT_EQ(refused->get_header_value("Content-Type"), "application/json");
        // Here jsonrpc comes first, unlike in the ping reply with its sorted keys, so parsing the
        // body would hide a change that this comparison catches.
        EXPECT_EQ(
            refused->body,
            R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"GET /mcp not supported; use POST with a JSON-RPC body"},"id":null})");
        EXPECT_EQ(refused->body.size(), 117u);
    }
}

// A client ending its session sends DELETE: 405 tells it that the server
// lets none be ended, where 404 would tell it that its session has expired.
TEST_F(McpRoutes, DeletePutAndPatchAreRefusedAsGetIs) {
    const httplib::Headers session = {{"Mcp-Session-Id", "0123456789abcdef0123456789abcdef"}};
    // The three requests are sent while the array is being built, in the order written. A result
    // owns its response, so the loop below binds to it by reference.
    const std::pair<const char*, httplib::Result> cases[] = {
        {"DELETE", client_->Delete("/mcp", session)},
        {"PUT", client_->Put("/mcp", session, "{}", "application/json")},
        {"PATCH", client_->Patch("/mcp", session, "{}", "application/json")},
    };
    for (const auto& [method, refused] : cases) {
        ASSERT_TRUE(refused) << method;
        EXPECT_EQ(refused->status, 405) << method;
        EXPECT_EQ(refused->get_header_value("Allow"), "POST") << method;
        EXPECT_EQ(refused->get_header_value("Content-Type"), "application/json") << method;
        // The method's own name opens the message, as in "DELETE /mcp not supported"; the rest
        // equals the reply to GET.
        EXPECT_EQ(refused->body, std::string(R"({"jsonrpc":"2.0","error":{"code":-32600,"message":")") + method +
                                     R"( /mcp not supported; use POST with a JSON-RPC body"},"id":null})");
    }
}

TEST_F(McpRoutes, TheRoutesAreDocumented) {
    // Descriptions come in the order of registration, which the indexes below rely on. The ordered
    // JSON type also keeps the order of keys for the dump() comparison.
    const nlohmann::ordered_json routes = registry_.describe_all();
    ASSERT_EQ(routes.size(), 3u);
    const auto& rpc = routes[0];
    EXPECT_EQ(rpc["id"], "mcp.rpc");
    EXPECT_EQ(rpc["paths"], nlohmann::ordered_json::array({"/mcp"}));
    EXPECT_EQ(rpc["prefixes"], "Root");
    EXPECT_EQ(rpc["request_format"], "Raw");
    ASSERT_EQ(rpc["notes"].size(), 5u);
    // The bounds of a batch and of an id are documented with the server's own figures.
    const std::string bounds = rpc["notes"][4];
    EXPECT_TRUE(bounds.starts_with("### Bounds\n\n- A batch holds at most " +
                                   std::to_string(nimbo::McpServer::kMaxBatchMessages) + " messages;"))
        << bounds;
    // The byte count follows the constant but "32 MiB" is fixed text, so a change of the constant
    // has to be made in the note and here as well.
    EXPECT_NE(bounds.find("at most " + std::to_string(nimbo::McpServer::kMaxBatchReplyBytes) +
                          " bytes (32 MiB) and one short error"),
              std::string::npos)
        << bounds;
    EXPECT_NE(bounds.find("takes more than " + std::to_string(nimbo::McpServer::kMaxIdBytes) +
                          " bytes as JSON text is refused on its own"),
              std::string::npos)
        << bounds;
    EXPECT_EQ(rpc["args"].size(), 4u);
    EXPECT_EQ(rpc["responses"].size(), 2u);
    EXPECT_EQ(rpc["examples"].size(), 2u);
    EXPECT_EQ(
        rpc["errors"].dump(),
        R"([{"status":500,"code":"-32603","when":"An exception escapes the JSON-RPC handling, such as a number too large for a double or invalid UTF-8 in the body"}])");
    EXPECT_EQ(routes[1]["id"], "mcp.sse");
    EXPECT_EQ(routes[1]["methods"], nlohmann::ordered_json::array({"GET"}));
    EXPECT_EQ(routes[1]["errors"][0]["status"], 405);
    EXPECT_EQ(routes[2]["id"], "mcp.refused");
    EXPECT_EQ(routes[2]["methods"], nlohmann::ordered_json::array({"DELETE", "PUT", "PATCH"}));
    // Both refusals document the same errors, so an edit to one must be made to the other.
    EXPECT_EQ(routes[2]["errors"], routes[1]["errors"]);
}

}  // namespace
