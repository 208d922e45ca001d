// The messages route through the route registry: its description, the
// binding of its arguments, the unknown-model answer, and the cloud relay
// road against a loopback provider. The local road runs in
// messages_local_test.cpp.

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/core/error_bodies.h"
#include "server/core/route_registry.h"
#include "server/models/cloud/cloud_providers.h"
#include "server/models/model_manager.h"
#include "server/routes/anthropic/anthropic_routes.h"
#include "server/server_context.h"
#include "tests/support/cloud_models.h"
#include "tests/support/loopback_serving.h"

using nimbo::testing::CloudModels;
using nimbo::testing::LoopbackServing;
using nlohmann::json;

namespace {

// Calls the messages route in process: post() builds a request by hand and gives it to the
// registry, so no HTTP server stands in front of the route. The context holds just a model list
// and the cloud providers, which is all these cases need. Tests add models and providers after the
// route is registered, and the route finds them through the context when a request comes. The
// relay test alone starts a server, which plays the provider and records what it receives.
class MessagesRouteTest : public ::testing::Test {
protected:
    MessagesRouteTest() {
        ctx_.model_manager = &models_;
        ctx_.cloud_providers = &providers_;
        nimbo::register_anthropic_routes(registry_, &ctx_);
    }

    // Does the work an HTTP server would do before dispatch: splits off the query, decodes it and
    // fills in the headers.
    httplib::Response post(const std::string& path, const json& body,
                           const std::multimap<std::string, std::string>& headers = {}) {
        httplib::Request request;
        request.method = "POST";
        request.path = path;
        request.body = body.dump();
        const auto query = path.find('?');
        if (query != std::string::npos) {
            // For "/v1/messages?beta=false" the mark is at 12, so the path is the first 12
            // characters and the query text starts at 13. Left in the path, the query would keep
            // the route from matching.
            request.path = path.substr(0, query);
            // Also undoes percent-encoding, which the line-break test depends on.
            httplib::detail::parse_query_text(path.substr(query + 1), request.params);
        }
        for (const auto& [name, value] : headers) request.headers.emplace(name, value);
        httplib::Response response;
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(registry_.dispatch(request, response)) << path;
        return response;
    }

    // The context points at the models and providers and the route points at the context, so they
    // are declared first and destroyed last.
    CloudModels models_;
    nimbo::CloudProviderRegistry providers_;
    nimbo::ServerContext ctx_;
    nimbo::RouteRegistry registry_;
};

// The smallest body the tests use that passes the binding. json::array makes sure the single
// message is wrapped in an array.
json minimal(const std::string& model) {
    return {{"model", model}, {"max_tokens", 8}, {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}};
}

}  // namespace

TEST_F(MessagesRouteTest, TheDescriptionListsTheArgumentsAndErrorsInOrder) {
    const json routes = registry_.describe_all();
    // The Anthropic group registers one route; the checks below read entry 0.
    ASSERT_EQ(routes.size(), 1u);
    const json& route = routes[0];
    EXPECT_EQ(route["id"], "anthropic.messages");
    EXPECT_EQ(route["paths"], json::array({"/v1/messages"}));
    std::vector<std::string> names;
    std::vector<std::string> not_available;
    for (const auto& arg : route["args"]) {
        names.push_back(arg["name"]);
        // "beta" is the one argument taken from the query; the others come from the JSON body.
        EXPECT_EQ(arg["in"], arg["name"] == "beta" ? "Query" : "JsonBody") << arg["name"];
        if (arg["supported"] == "not_available") not_available.push_back(arg["name"]);
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"model", "messages", "system", "max_tokens", "temperature", "top_p", "top_k",
                                        "stop_sequences", "stream", "tools", "tool_choice", "output_config", "thinking",
                                        "metadata", "context_management", "ctx_size", "beta"}));
    // These are still listed and accepted. The local road ignores metadata with a warning, while
    // the relay test shows metadata and thinking being passed on.
    EXPECT_EQ(not_available, (std::vector<std::string>{"thinking", "metadata", "context_management"}));

    // A vector of pairs keeps order and repeats. Several entries share a status and code, and a
    // set or map would merge them.
    std::vector<std::pair<int, std::string>> errors;
    for (const auto& error : route["errors"]) errors.emplace_back(error["status"], error["code"]);
    const std::vector<std::pair<int, std::string>> expected = {{400, "invalid_json"},
                                                               {400, "missing_argument"},
                                                               {400, "invalid_argument"},
                                                               {400, ""},  // not an LLM
                                                               {409, "router_residency_conflict"},
                                                               {404, ""},
                                                               {500, ""},
                                                               {500, ""},
                                                               {401, ""},
                                                               {400, ""},
                                                               {500, ""},
                                                               {502, ""},
                                                               {500, ""},
                                                               {500, ""}};
    EXPECT_EQ(errors, expected);
    EXPECT_EQ(route["error_format"], "Anthropic");
    // The notes sketch the error body the route writes.
    EXPECT_EQ(route["notes"].back(),
              "Errors use Anthropic's shape, `" + nimbo::error_reply_sketch(nimbo::ErrorFormat::Anthropic) + "`.");
}

TEST_F(MessagesRouteTest, TheRouteAnswersAtItsOwnPathOnly) {
    // Built by hand because post() treats an unmatched path as a failure. The body is valid, so
    // the path alone decides the outcome.
    httplib::Request request;
    request.method = "POST";
    request.path = "/api/v1/messages";
    request.body = minimal("m").dump();
    httplib::Response response;
    EXPECT_FALSE(registry_.dispatch(request, response));
}

// The binding runs before the model lookup: "m" was never added here, yet the answer is 400 and
// not 404.
TEST_F(MessagesRouteTest, BindingFailuresAreAnsweredInTheAnthropicShape) {
    // In order: a required field left out, a number where strings belong, a string where an object
    // belongs, and a model that is present but blank. The last counts as invalid, not as missing.
    const struct {
        const char* body;
        const char* code;
    } cases[] = {
        {R"({"model": "m"})", "missing_argument"},
        {R"({"model": "m", "messages": [], "stop_sequences": 5})", "invalid_argument"},
        {R"({"model": "m", "messages": [], "tool_choice": "auto"})", "invalid_argument"},
        {R"({"model": "", "messages": []})", "invalid_argument"},
    };
    for (const auto& c : cases) {
        const httplib::Response response = post("/v1/messages", json::parse(c.body));
        EXPECT_EQ(response.status, 400) << c.body;
        const json body = json::parse(response.body);
        EXPECT_EQ(body["type"], "error") << c.body;
        EXPECT_EQ(body["error"]["type"], "invalid_request_error") << c.body;
        // The binding's own code travels inside the error object, beside Anthropic's type.
        EXPECT_EQ(body["error"]["code"], c.code) << c.body;
    }
}

TEST_F(MessagesRouteTest, AnUnknownModelIsNotFoundWithoutAWarningsHeader) {
    json body = minimal("ghost");
    body["stop_sequences"] = "END";  // a string passes the binding as an array does
    body["metadata"] = {{"user_id", "u"}};
    // The query value and the metadata field would both earn a warning on the local road; a
    // request that finds no model gets neither.
    const httplib::Response response = post("/v1/messages?beta=false", body);
    EXPECT_EQ(response.status, 404);
    const json error = json::parse(response.body);
    EXPECT_EQ(error["error"]["type"], "not_found_error");
    // The local road's test looks for the end of this sentence to tell a model that cannot load
    // from one that is unknown, so both change together.
    EXPECT_EQ(error["error"]["message"], "model 'ghost' not found, try pulling it first");
    EXPECT_FALSE(response.has_header("X-Nimbari-Warning"));
}

TEST_F(MessagesRouteTest, ARefusedRelayCarriesOnlyTheBetaWarning) {
    // The provider is configured without a key, which is what the route refuses on.
    providers_.load_from_config(
        json::parse(R"([{"name": "keyless", "base_url": "https://k.example/v1", "wire_format": "anthropic"}])"));
    models_.add("keyless.claude", "cloud", "keyless", "claude-up");
    json body = minimal("keyless.claude");
    // A relay passes metadata on, so it is not reported as ignored; the beta value is the route's
    // own and still is.
    body["metadata"] = {{"user_id", "u"}};
    const httplib::Response response = post("/v1/messages?beta=false", body);
    EXPECT_EQ(response.status, 401);
    const json error = json::parse(response.body);
    EXPECT_EQ(error["error"]["type"], "authentication_error");
    // The variable's name is built from the provider's: "keyless" gives NIMBARI_KEYLESS_API_KEY,
    // as "loop" gives NIMBARI_LOOP_API_KEY below.
    EXPECT_EQ(error["error"]["message"],
              "no API key for provider 'keyless'; set NIMBARI_KEYLESS_API_KEY or POST /v1/cloud/auth");
    // Unlike a binding failure, this refusal has no code field.
    EXPECT_FALSE(error["error"].contains("code"));
    EXPECT_EQ(response.get_header_value("X-Nimbari-Warning"), "Ignored unsupported beta query value: false");
}

TEST_F(MessagesRouteTest, AClientValueWithLineBreaksCannotSplitTheWarningsHeader) {
    providers_.load_from_config(
        json::parse(R"([{"name": "keyless", "base_url": "https://k.example/v1", "wire_format": "anthropic"}])"));
    models_.add("keyless.claude", "cloud", "keyless", "claude-up");
    // Decoded, the value holds a carriage return, a line feed, a space and a zero byte, so the
    // route sees the raw control characters.
    const httplib::Response response = post("/v1/messages?beta=no%0D%0AX-Injected:%201%00", minimal("keyless.claude"));
    // Control characters come back as visible escapes: the two line-break characters as backslash
    // r and backslash n, the zero byte as backslash x00. The space stays.
    EXPECT_EQ(response.get_header_value("X-Nimbari-Warning"),
              "Ignored unsupported beta query value: no\\r\\nX-Injected: 1\\x00");
    EXPECT_FALSE(response.has_header("X-Injected"));
}

TEST_F(MessagesRouteTest, ARelayedRequestReachesTheProviderUnconverted) {
    // The handler writes into these locals by reference, so they are declared before serving and
    // outlive it.
    httplib::Server provider;
    json seen;
    std::string seen_auth;
    std::string seen_beta;
    provider.Post("/v1/messages", [&](const httplib::Request& req, httplib::Response& res) {
        seen = json::parse(req.body);
        seen_auth = req.get_header_value("Authorization");
        seen_beta = req.get_header_value("anthropic-beta");
        // A thinking block is a type that the relay has to hand back untouched.
        res.set_content(R"({"id":"msg_up","type":"message","content":[{"type":"thinking","thinking":"t"}]})",
                        "application/json");
    });
    LoopbackServing serving(provider);
    // The port is known only once serving has started, so the base URL is put together here. It is
    // plain http, hence the flag that allows it.
    providers_.load_from_config(
        json::array({{{"name", "loop"},
                      {"base_url", "http://127.0.0.1:" + std::to_string(serving.port()) + "/v1"},
                      {"wire_format", "anthropic"},
                      {"allow_insecure_http", true}}}));
    // Clients ask for "loop.claude"; the provider knows the model as "claude-upstream".
    models_.add("loop.claude", "cloud", "loop", "claude-upstream");
    ::setenv("NIMBARI_LOOP_API_KEY", "sk-loop", 1);
    json body = minimal("loop.claude");
    body["metadata"] = {{"user_id", "u"}};
    body["thinking"] = {{"type", "enabled"}, {"budget_tokens", 1024}};
    // The key is in the environment during this call and removed right after, so later tests do
    // not see it.
    const httplib::Response response = post("/v1/messages", body, {{"anthropic-beta", "tools-1"}});
    ::unsetenv("NIMBARI_LOOP_API_KEY");

    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(json::parse(response.body)["content"][0]["type"], "thinking");
    EXPECT_FALSE(response.has_header("X-Nimbari-Warning"));
    // The model name is the one permitted difference. Comparing whole bodies also catches fields
    // that were added, dropped or converted on the way.
    json expected = body;
    expected["model"] = "claude-upstream";
    EXPECT_EQ(seen, expected);
    // The key goes out as a bearer token, and the client's anthropic-beta header is passed on as
    // it came.
    EXPECT_EQ(seen_auth, "Bearer sk-loop");
    EXPECT_EQ(seen_beta, "tools-1");
}
