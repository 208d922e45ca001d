/*
 * Drives RequestMiddleware in two ways: over real loopback connections through MiddlewareServer,
 * and by calling its steps directly on hand-built requests and responses. The served tests cover
 * keys, the control plane's limits, CORS answers and the separation of requests that share a
 * connection. The direct tests cover error bodies, exact header reading, escaping and which
 * records reach the log. Keys and allowed origins come from environment variables, so a test sets
 * those it depends on before it builds the middleware. State that belongs to one request lives in
 * a RequestContext, which code reaches through RequestContext::serving() rather than through a
 * parameter.
 */
#include "server/core/request_middleware.h"

#include <memory>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/core/api_route.h"
#include "server/core/route_registry.h"
#include "server/front/request_context.h"
#include "server/telemetry/inference_span.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_front.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/scoped_temp_dir.h"

namespace nimbo {
namespace {

using nimbo::testing::LoopbackFront;
using nimbo::testing::ScopedEnv;

// GET /record/note notes a failure yet answers 200, so that no log record
// takes the note; GET /record/show answers what the request's record holds
// and the serving thread.
void add_record_routes(httplib::Server& server) {
    // The note is left behind on purpose: if it outlived its request, the next /record/show on the
    // same thread would report it as its own failure.
    server.Get("/record/note", [](const httplib::Request&, httplib::Response& res) {
        note_request_failure("the noting request's failure");
        res.set_content("noted", "text/plain");
    });
    server.Get("/record/show", [](const httplib::Request&, httplib::Response& res) {
        // Dereferenced without a check, so this route works only where a record is being served,
        // as it is behind the front.
        const RequestContext& record = *RequestContext::serving();
        // The thread id is hashed because std::thread::id has no JSON form; the test only needs to
        // see whether the values are equal.
        const nlohmann::json shown = {
            {"failure", record.failure},
            {"replaced_host", record.replaced_host},
            {"range", record.range.has_value()},
            {"api_key", record.telemetry.api_key},
            {"session", record.telemetry.client_session_id},
            {"thread", std::hash<std::thread::id>{}(std::this_thread::get_id())},
        };
        res.set_content(shown.dump(), "application/json");
    });
}

// The middleware and a few plain routes served through the real front on loopback.
class MiddlewareServer {
public:
    // The two ScopedEnv objects end with this constructor, so the middleware has to be built
    // inside it to see the given keys. Allowed origins are not set here; a test holds that
    // variable itself for as long as its server runs.
    MiddlewareServer(std::optional<std::string> api_key, std::optional<std::string> admin_key,
                     const std::string& host = "127.0.0.1")
        : host_(host) {
        ScopedEnv api("NIMBARI_API_KEY", api_key);
        ScopedEnv admin("NIMBARI_ADMIN_API_KEY", admin_key);
        middleware_ = std::make_unique<RequestMiddleware>(nullptr, nullptr);
        // Without the judge of heads: every refusal is the pre-routing step's.
        middleware_->install(static_cast<httplib::Server&>(server_));
        // The paths pair guarded ones with near misses: with keys set, /mcp and /v1/models demand
        // one, while /mcp/x and /v1 are let through.
        for (const char* path : {"/v1/models", "/internal/set", "/live", "/metrics", "/mcp", "/mcp/x", "/v1"}) {
            server_.Get(path, [this](const httplib::Request& req, httplib::Response& res) {
                // Taken from the request's record rather than its headers, so it shows what
                // authentication stored and not merely what the client sent.
                last_token_ = RequestContext::serving()->telemetry.api_key;
                res.set_content(nlohmann::json{{"admin", middleware_->is_admin(req)}}.dump(), "application/json");
            });
        }
        // Sets both a status and a body, so that a test can tell a route's own 404 from the bare
        // one that the error handler fills in.
        server_.Get("/own-404", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("{\"error\":\"mine\"}", "application/json");
        });
        add_record_routes(server_);
        // Comes after the middleware is installed and the routes are added, so the front starts
        // with a complete server. The port is known only once the front exists.
        front_ = std::make_unique<LoopbackFront>(server_, UpgradableFrontServer::UpgradeHandler{}, host_);
        port_ = front_->port();
    }

    // From `from`, a local address the client binds before it connects, when given.
    httplib::Result get(const std::string& path, const httplib::Headers& headers = {}, const std::string& from = "") {
        // A new client for each call means a new connection, so no request here depends on what an
        // earlier one left on its connection.
        httplib::Client client(host_, port_);
        if (!from.empty()) client.set_interface(from);
        return client.Get(path.c_str(), headers);
    }
    httplib::Result options(const std::string& path, const httplib::Headers& headers = {}) {
        httplib::Client client("127.0.0.1", port_);
        return client.Options(path.c_str(), headers);
    }
    int port() const { return port_; }
    // The api_key of the last request that reached one of the plain routes. Refused requests and
    // preflights leave it as it was, and a later admitted request overwrites it, even with an
    // empty key.
    std::string last_token_;

private:
    // Members are destroyed in reverse order, so the front goes first, then the server, then the
    // middleware that the route handlers still call through this pointer. Keep the declarations in
    // this order.
    std::unique_ptr<RequestMiddleware> middleware_;
    RoutedHttpServer server_;
    std::unique_ptr<LoopbackFront> front_;
    std::string host_;
    int port_ = 0;
};

httplib::Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// Requests sent in one go on one kept connection, which one thread then
// serves in turn: each request's range, replaced Host, failure note and
// telemetry values are its own, never seen by the request after it.
TEST(RequestMiddleware, RequestsServedInTurnOnAKeptConnectionKeepTheirRecordsApart) {
    ScopedEnv origins("NIMBARI_ALLOWED_ORIGINS", std::nullopt);
    MiddlewareServer server(std::nullopt, std::nullopt);
    const std::string host = "Host: first.example\r\n";
    const std::string values = "Authorization: Bearer first-key\r\nX-Client-Session-Id: first-session\r\n";
    // Requests 0 and 2 name their host in the request line, which displaces the Host header;
    // requests 1 and 3 carry nothing of their own. Full and bare requests alternate, so a value
    // left over from one shows up in the next.
    const std::string requests[] = {
        "GET http://elsewhere.example/record/note HTTP/1.1\r\n" + host + "Range: bytes=0-1\r\n" + values + "\r\n",
        "GET /record/show HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        "GET http://elsewhere.example/record/show HTTP/1.1\r\n" + host + values + "\r\n",
        "GET /record/show HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
    };
    const testing::UniqueFd sock = testing::connect_loopback(server.port());
    ASSERT_TRUE(sock);
    // Joined into one send so that the later requests are already waiting on the connection while
    // the first is served.
    std::string sent;
    for (const std::string& request : requests) sent += request;
    ASSERT_TRUE(testing::send_all(sock.get(), sent));
    const std::vector<testing::Answer> answers = testing::read_answers(sock.get(), std::size(requests));
    ASSERT_EQ(answers.size(), std::size(requests));
    // The first answer is cut by its own range, and no other.
    EXPECT_TRUE(answers[0].head.starts_with("HTTP/1.1 206")) << answers[0].head;
    // Range bytes=0-1 takes the first two bytes of "noted".
    EXPECT_EQ(answers[0].body, "no");
    const nlohmann::json none = {
        {"failure", ""}, {"replaced_host", ""}, {"range", false}, {"api_key", ""}, {"session", ""}};
    nlohmann::json own = none;
    // The failure stays empty here too: request 2 noted none, and the note from request 0 must not
    // reach it.
    own.update({{"replaced_host", "first.example"}, {"api_key", "first-key"}, {"session", "first-session"}});
    // Holds answers 1 to 3, hence the index i - 1 below; answer 0 comes from the noting route and
    // was checked above.
    const nlohmann::json expected[] = {none, own, none};
    std::set<nlohmann::json> threads;
    for (size_t i = 1; i < std::size(requests); ++i) {
        EXPECT_TRUE(answers[i].head.starts_with("HTTP/1.1 200")) << answers[i].head;
        nlohmann::json shown = nlohmann::json::parse(answers[i].body);
        threads.insert(shown["thread"]);
        // The thread value differs between runs, so it is collected and then removed before the
        // exact comparison.
        shown.erase("thread");
        EXPECT_EQ(shown, expected[i - 1]) << "request " << i;
    }
    // One thread is the condition that gives the test its meaning: with several, values left on a
    // thread by an earlier request could go unnoticed.
    EXPECT_EQ(threads.size(), 1u);
}

// With neither key set, a caller on this machine counts as admin, even on /v1/models. Vary and the
// allowed methods are sent although the request names no Origin.
TEST(RequestMiddleware, NoKeysLetsEverythingThrough) {
    ScopedEnv origins("NIMBARI_ALLOWED_ORIGINS", std::nullopt);
    MiddlewareServer server(std::nullopt, std::nullopt);
    for (const char* path : {"/v1/models", "/internal/set", "/metrics"}) {
        auto res = server.get(path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200) << path;
        EXPECT_EQ(res->body, "{\"admin\":true}");
        EXPECT_EQ(res->get_header_value("Vary"), "Origin");
        EXPECT_EQ(res->get_header_value("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
    }
}

TEST(RequestMiddleware, ApiAndAdminKeys) {
    ScopedEnv origins("NIMBARI_ALLOWED_ORIGINS", std::nullopt);
    // K is the API key and A the admin key. A opens both kinds of path, while K opens the API
    // paths only.
    MiddlewareServer server(std::string("K"), std::string("A"));
    struct Case {
        const char* path;
        httplib::Headers headers;
        int status;
        // A null pointer means that the body is not checked.
        const char* body;
    };
    // "Basic! K" is as long as "Bearer K", so a parser that only skipped a fixed length would
    // wrongly find K in it. A wrong bearer token is final: "Bearer KK" is answered 401 even though
    // x-api-key holds the right key.
    const Case cases[] = {
        {"/v1/models", {}, 401, "{\"error\":\"Invalid or missing API key\"}"},
        {"/v1/models", bearer("K"), 200, "{\"admin\":false}"},
        {"/v1/models", bearer("A"), 200, "{\"admin\":true}"},
        {"/v1/models", bearer("KK"), 401, nullptr},
        {"/v1/models", {{"Authorization", "Basic! K"}}, 401, nullptr},
        {"/v1/models", {{"Authorization", "bearer K"}}, 200, nullptr},
        {"/internal/set", bearer("K"), 401, "{\"error\":\"Invalid or missing admin API key\"}"},
        {"/internal/set", bearer("A"), 200, nullptr},
        // The Anthropic wire format's header, used when no bearer token is sent.
        {"/v1/models", {{"x-api-key", "K"}}, 200, "{\"admin\":false}"},
        {"/v1/models", {{"x-api-key", "A"}}, 200, "{\"admin\":true}"},
        {"/v1/models", {{"x-api-key", "KK"}}, 401, nullptr},
        {"/v1/models", {{"Authorization", "Bearer KK"}, {"x-api-key", "K"}}, 401, nullptr},
        {"/internal/set", {{"x-api-key", "K"}}, 401, nullptr},
        {"/internal/set", {{"x-api-key", "A"}}, 200, nullptr},
        {"/metrics", {}, 401, nullptr},
        {"/metrics", bearer("A"), 200, nullptr},
        {"/mcp", {}, 401, nullptr},
        {"/mcp/x", {}, 200, nullptr},
        {"/v1", {}, 200, nullptr},
        {"/live", {}, 200, nullptr},
    };
    for (const auto& c : cases) {
        auto res = server.get(c.path, c.headers);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << c.path;
        if (c.body) {
            EXPECT_EQ(res->body, c.body) << c.path;
        }
    }
    // A browser sends its CORS preflight without credentials, so a guarded path has to answer
    // OPTIONS without a key.
    auto pre = server.options("/v1/models");
    ASSERT_TRUE(pre);
    EXPECT_EQ(pre->status, 204);
    // Sent again because the keyless requests that end the table also reached a route and replaced
    // last_token_.
    server.get("/v1/models", bearer("K"));
    EXPECT_EQ(server.last_token_, "K");
}

// Here K opens /internal/set, which it does not do in the test above, where A is set as well.
TEST(RequestMiddleware, ApiKeyAloneAlsoGuardsInternalPaths) {
    ScopedEnv origins("NIMBARI_ALLOWED_ORIGINS", std::nullopt);
    MiddlewareServer server(std::string("K"), std::string(""));
    EXPECT_EQ(server.get("/internal/set")->status, 401);
    EXPECT_EQ(server.get("/internal/set", bearer("K"))->status, 200);
}

TEST(RequestMiddleware, WithoutAnAdminKeyTheControlPlaneAnswersOnlyThisMachine) {
    ScopedEnv origins("NIMBARI_ALLOWED_ORIGINS", std::nullopt);
    // 127.0.0.3 stands for another host: a loopback address the connection did not come in on.
    MiddlewareServer server(std::nullopt, std::nullopt, "127.0.0.2");
    // The Host a client on this machine would send, port included. It is given to the rows that
    // have no headers, so that in those rows only the client's address decides.
    const std::string here = "127.0.0.2:" + std::to_string(server.port());
    struct Case {
        const char* path;
        const char* from;
        httplib::Headers headers;
        int status;
    };
    const std::vector<Case> cases = {
        {"/internal/set", "", {}, 200},
        {"/internal/set", "127.0.0.2", {}, 200},
        {"/internal/set", "127.0.0.1", {}, 200},
        {"/internal/set", "127.0.0.3", {}, 403},
        {"/v1/models", "127.0.0.3", {}, 200},
        {"/internal/set", "127.0.0.2", {{"Host", "localhost"}}, 200},
        {"/internal/set", "127.0.0.2", {{"Host", "[::1]:80"}}, 200},
        // A name some DNS answer points here (a rebinding page) is no name of this machine.
        {"/internal/set", "127.0.0.2", {{"Host", "evil.example:13305"}}, 403},
        {"/v1/models", "127.0.0.2", {{"Host", "evil.example:13305"}}, 200},
    };
    for (const Case& c : cases) {
        httplib::Headers headers = c.headers;
        if (headers.empty()) headers.emplace("Host", here);
        auto res = server.get(c.path, headers, c.from);
        ASSERT_TRUE(res) << c.path << " from " << c.from;
        EXPECT_EQ(res->status, c.status) << c.path << " from " << c.from << " " << res->body;
        // The refusal has to name the variable that would open the control plane to other hosts,
        // so the message is part of what is tested.
        if (c.status == 403) {
            EXPECT_NE(res->body.find("NIMBARI_ADMIN_API_KEY"), std::string::npos) << res->body;
        }
    }

    MiddlewareServer keyed(std::nullopt, std::string("A"), "127.0.0.2");
    EXPECT_EQ(keyed.get("/internal/set", bearer("A"), "127.0.0.3")->status, 200) << "the key admits any host";
    EXPECT_EQ(keyed.get("/internal/set", {}, "127.0.0.3")->status, 401);
    EXPECT_EQ(keyed.get("/internal/set", {}, "127.0.0.2")->status, 401) << "and is demanded of this one too";
}

TEST(RequestMiddleware, OriginsAndCors) {
    ScopedEnv origins("NIMBARI_ALLOWED_ORIGINS", std::string("https://app.example"));
    MiddlewareServer server(std::nullopt, std::nullopt);
    // Even the refusal carries Vary: Origin, because a shared cache could otherwise hand this 403
    // to a page whose origin is allowed.
    auto foreign = server.options("/v1/models", {{"Origin", "http://evil.example"}});
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403);
    EXPECT_EQ(foreign->body, "{\"error\":\"Origin not allowed\"}");
    EXPECT_EQ(foreign->get_header_value("Vary"), "Origin");

    // The answer repeats the origin itself rather than a star, and grants private network access
    // because the request asked for it with the exact value true.
    auto allowed = server.options(
        "/v1/models", {{"Origin", "https://app.example"}, {"Access-Control-Request-Private-Network", "true"}});
    ASSERT_TRUE(allowed);
    EXPECT_EQ(allowed->status, 204);
    EXPECT_EQ(allowed->get_header_value("Access-Control-Allow-Origin"), "https://app.example");
    EXPECT_EQ(allowed->get_header_value("Access-Control-Allow-Private-Network"), "true");
    EXPECT_NE(allowed->get_header_value("Access-Control-Allow-Headers").find("Authorization"), std::string::npos);

    // A localhost origin is accepted although the list names only app.example. The value TRUE is
    // not taken as true, so the private network header stays away; the method is not the reason,
    // since a GET with true is granted it in the header test below.
    auto local = server.get("/v1/models",
                            {{"Origin", "http://localhost:5173"}, {"Access-Control-Request-Private-Network", "TRUE"}});
    ASSERT_TRUE(local);
    EXPECT_EQ(local->status, 200);
    EXPECT_EQ(local->get_header_value("Access-Control-Allow-Origin"), "http://localhost:5173");
    EXPECT_FALSE(local->has_header("Access-Control-Allow-Private-Network"));
}

TEST(RequestMiddleware, ErrorBodiesForBareErrors) {
    ScopedEnv origins("NIMBARI_ALLOWED_ORIGINS", std::nullopt);
    MiddlewareServer server(std::nullopt, std::nullopt);
    // No route matches, so the answer starts as a 404 without a body, and the error handler writes
    // the JSON and repeats the path in it.
    auto missing = server.get("/no/such/path");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body,
              "{\"error\":{\"message\":\"The requested endpoint does not exist\",\"path\":\"/no/such/path\","
              "\"type\":\"not_found\"}}");
    // The handler must leave an error alone when the route has already given it a body.
    auto own = server.get("/own-404");
    EXPECT_EQ(own->body, "{\"error\":\"mine\"}");
}

TEST(RequestMiddleware, EveryBareErrorGetsAJsonBody) {
    struct Case {
        int status;
        const char* body;
    } cases[] = {
        {400, "{\"error\":{\"message\":\"Bad request\",\"type\":\"bad_request\"}}"},
        {414, "{\"error\":{\"message\":\"Request URI too long\",\"type\":\"uri_too_long\"}}"},
        {416, "{\"error\":{\"message\":\"Range not satisfiable\",\"type\":\"range_not_satisfiable\"}}"},
        {500, "{\"error\":{\"message\":\"Internal server error\",\"type\":\"internal_error\"}}"},
        {418, "{\"error\":{\"message\":\"HTTP error 418\",\"type\":\"http_error\"}}"},
    };
    // Calls the handler directly, since several of these statuses are awkward to provoke over a
    // connection. 418 stands for a status without wording of its own and gets the general form
    // with the number in the message.
    for (const auto& c : cases) {
        httplib::Request request;
        request.method = "GET";
        request.path = "/x";
        httplib::Response response;
        response.status = c.status;
        RequestMiddleware::handle_error(request, response);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.body);
        EXPECT_EQ(response.get_header_value("Content-Type"), "application/json");
    }
    // A body that outgrew the limit while it arrived is a 413, not a bad request.
    RequestContext record;
    // A recorded limit turns the 400 into a 413, and the same number appears in the message.
    record.body_limit_exceeded = 1024;
    // handle_error is not passed the record, so it can find it only through this scope. The scope
    // must be open before the call, and it lasts to the end of the test.
    const RequestContext::Serving serving(record);
    httplib::Request request;
    httplib::Response response;
    response.status = 400;
    RequestMiddleware::handle_error(request, response);
    EXPECT_EQ(response.status, 413);
    EXPECT_EQ(response.body,
              "{\"error\":{\"message\":\"Request body is larger than the limit of 1024 bytes\","
              "\"type\":\"payload_too_large\"}}");
}

TEST(RequestMiddleware, RequestLogEscapesControlCharacters) {
    // Has to exist before the middleware logs anything, as the test expects exactly two messages.
    testing::LogCapture logs;
    RequestMiddleware middleware(nullptr, nullptr);
    httplib::Request request;
    request.method = "GET";
    // Unescaped, the newline would start a second line that looks like a genuine log record, and
    // the escape sequence would clear the terminal of whoever reads the log.
    request.path = "/a\n2026-01-01 00:00:00.000 [Error] (Server) forged\x1b[2J";
    request.set_header("Content-Type", "text/plain\x1b]0;title\x07");
    httplib::Response response;
    response.status = 400;
    // The order fixes the indexes below: message 0 is the request's record, message 1 the error
    // handler's, which also lists the headers.
    middleware.log_response(request, response);
    RequestMiddleware::handle_error(request, response);
    const auto messages = logs.messages();
    ASSERT_EQ(messages.size(), 2u);
    for (const auto& message : messages) {
        EXPECT_EQ(message.find_first_of("\n\x1b\x07"), std::string::npos) << message;
    }
    // Each control byte becomes four visible characters, so a newline is logged as a backslash
    // followed by x0a, and the rest of the text is kept as it was.
    EXPECT_EQ(messages[0], "GET /a\\x0a2026-01-01 00:00:00.000 [Error] (Server) forged\\x1b[2J - 400");
    EXPECT_NE(messages[1].find("Content-Type: text/plain\\x1b]0;title\\x07"), std::string::npos) << messages[1];
}

// Each header the middleware reads is read as the HTTP library's
// get_header_value reads it: the first of a name's values, up to a NUL byte,
// the name in any case and only the whole name; a header present with an
// empty value is there (an empty Origin is answered as allowed).
TEST(RequestMiddleware, HeadersAreReadAsTheLibraryReadsThem) {
    ScopedEnv origins("NIMBARI_ALLOWED_ORIGINS", std::string("https://app.example"));
    ScopedEnv api("NIMBARI_API_KEY", std::nullopt);
    ScopedEnv admin("NIMBARI_ADMIN_API_KEY", std::nullopt);
    // Built while the three variables above are in force. With no keys set, /internal/set is
    // decided by the client's address and the Host, which lets a status show which Host value was
    // read.
    RequestMiddleware middleware(nullptr, nullptr);
    using std::string_literals::operator""s;
    const std::string private_network = "Access-Control-Request-Private-Network";
    // Headers are a list of pairs because repeated names and their order matter. The s suffix on
    // the NUL row's values keeps the bytes after the NUL; a plain literal would be cut there and
    // the row would prove nothing.
    const struct {
        const char* label;
        std::vector<std::pair<std::string, std::string>> headers{};  // in arrival order
        std::string key{};                                           // the key the request presents
        std::optional<std::string> allowed_origin = std::nullopt;    // the answer's Access-Control-Allow-Origin
        bool private_network_allowed = false;
        int status = -1;  // -1: passed on to the routes
    } cases[] = {
        {.label = "the first of repeated values",
         .headers = {{"Authorization", "Bearer A"},
                     {"authorization", "Bearer B"},
                     {"Origin", "https://app.example"},
                     {"origin", "http://evil.example"},
                     {"Host", "localhost"},
                     {"host", "evil.example"},
                     {private_network, "true"},
                     {private_network, "false"}},
         .key = "A",
         .allowed_origin = "https://app.example",
         .private_network_allowed = true},
        {.label = "a later Origin is not read",
         .headers = {{"Origin", "http://evil.example"}, {"Origin", "https://app.example"}},
         .status = 403},
        {.label = "a later Host is not read",
         .headers = {{"Host", "evil.example"}, {"Host", "localhost"}},
         .status = 403},
        {.label = "an empty value is there",
         .headers = {{"Authorization", ""}, {"x-api-key", "K"}, {"Origin", ""}, {"Host", ""}, {private_network, ""}},
         .key = "K",
         .allowed_origin = ""},
        {.label = "names in any case",
         .headers = {{"AUTHORIZATION", "bearer T"},
                     {"ORIGIN", "http://localhost:5173"},
                     {"HOST", "evil.example:1"},
                     {"access-control-request-private-network", "true"}},
         .key = "T",
         .allowed_origin = "http://localhost:5173",
         .private_network_allowed = true,
         .status = 403},
        {.label = "the other key's name in any case",
         .headers = {{"Authorization", "Bearer"}, {"X-API-KEY", "X"}},
         .key = "X"},
        {.label = "names that begin as a wanted one",
         .headers = {{"Authorization-X", "Bearer no"},
                     {"Authorizatio", "Bearer no"},
                     {"X-Api-Key-2", "no"},
                     {"x-api-ke", "no"},
                     {"Origin-X", "http://evil.example"},
                     {"Hostname", "evil.example"},
                     {private_network + "-X", "true"}}},
        {.label = "a value ends at a NUL byte",
         .headers = {{"Authorization", "Bearer K\0x"s},
                     {"x-api-key", "\0y"s},
                     {"Origin", "https://app.example\0.evil"s},
                     {"Host", "localhost\0.evil.example"s},
                     {private_network, "true\0"s}},
         .key = "K",
         .allowed_origin = "https://app.example",
         .private_network_allowed = true},
        {.label = "a bearer token before the other key",
         .headers = {{"x-api-key", "X"}, {"Authorization", "Bearer Z"}},
         .key = "Z"},
        {.label = "another scheme presents the other key",
         .headers = {{"Authorization", "Basic Z"}, {"x-api-key", "X"}},
         .key = "X"},
        {.label = "no headers"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        httplib::Request request;
        request.method = "GET";
        request.path = "/internal/set";
        // The address is always local, so a 403 in this table comes from the Origin or the Host.
        request.remote_addr = "127.0.0.1";
        // Header names compare without regard to case, and equal names keep the order in which
        // they were inserted, so this loop preserves the arrival order the rows describe.
        for (const auto& [name, value] : c.headers) request.headers.emplace(name, value);
        RequestContext record;
        // A marker that no row presents: if authentication failed to record an empty key, the
        // marker would remain and the comparison with an empty string would fail.
        record.telemetry.api_key = "unset";
        const RequestContext::Serving serving(record);
        httplib::Response response;
        middleware.pre_route(request, response);
        // -1 is the value a new Response starts with, so it means that pre_route set no status and
        // left the request to the routes.
        EXPECT_EQ(response.status, c.status);
        // The key authentication records, where it ran.
        if (c.status == -1) {
            EXPECT_EQ(record.telemetry.api_key, c.key);
        }
        // Checked for refused rows too, since request_key works from the headers alone and needs
        // no record.
        EXPECT_EQ(RequestMiddleware::request_key(request), c.key);
        // Presence and value are checked apart because the row with an empty Origin expects the
        // header to be there with an empty value. The row "names in any case" expects CORS headers
        // on a 403: its origin is accepted before its Host is refused.
        EXPECT_EQ(response.has_header("Access-Control-Allow-Origin"), c.allowed_origin.has_value());
        EXPECT_EQ(response.get_header_value("Access-Control-Allow-Origin"), c.allowed_origin.value_or(""));
        EXPECT_EQ(response.has_header("Access-Control-Allow-Private-Network"), c.private_network_allowed);
    }

    // An answer's Vary, which the routes' own may precede, gains Origin once.
    const struct {
        // The first value is extended and added as a new header, and the existing ones stay. So A
        // followed by "B, Origin" gains "A, Origin". A first value that already lists Origin is
        // repeated unchanged, and one with a NUL counts only up to it, so Origin is added.
        std::vector<std::pair<std::string, std::string>> before;
        std::vector<std::string> after;
    } varies[] = {
        {{}, {"Origin"}},
        {{{"Vary", "Accept"}}, {"Accept", "Accept, Origin"}},
        {{{"VARY", "Origin, Accept"}}, {"Origin, Accept", "Origin, Accept"}},
        {{{"Vary", "A"}, {"vary", "B, Origin"}}, {"A", "B, Origin", "A, Origin"}},
        {{{"Vary", "Accept\0Origin"s}}, {"Accept\0Origin"s, "Accept, Origin"}},
        {{{"Vary-X", "Origin"}}, {"Origin"}},
    };
    for (const auto& c : varies) {
        httplib::Request request;
        request.path = "/v1/models";
        httplib::Response response;
        for (const auto& [name, value] : c.before) response.headers.emplace(name, value);
        middleware.pre_route(request, response);
        std::vector<std::string> after;
        // equal_range ignores the case of names, so it gathers VARY and vary as well, but not
        // Vary-X.
        const auto [first, last] = response.headers.equal_range("Vary");
        for (auto it = first; it != last; ++it) after.push_back(it->second);
        EXPECT_EQ(after, c.after) << (c.before.empty() ? "(none)" : c.before.front().second);
    }
}

// A route whose requests are not recorded (RouteSpec::quiet_log).
class QuietRoute : public ApiRoute {
public:
    // The null argument is enough because the test never runs the route; only its spec is of
    // interest.
    QuietRoute() : ApiRoute(nullptr) {}
    // The single path "quiet" covers both /v1/quiet and /api/v0/quiet in the test below, so the
    // version prefix is not part of a spec.
    RouteSpec spec() const override {
        return RouteSpec{.id = "test.quiet", .methods = {"GET"}, .paths = {"quiet"}, .quiet_log = true};
    }
    void handle(RouteRequest&, httplib::Response&) override {}
};

TEST(RequestMiddleware, RequestRecordsAreWrittenAtTheDebugLevelForPathsThatAreNeitherQuietNorPolled) {
    // Declared before the middleware, which is given a pointer to it, so the registry is destroyed
    // after the middleware.
    RouteRegistry registry;
    registry.add(std::make_unique<QuietRoute>());
    RequestMiddleware middleware(nullptr, &registry);
    // A request can leave two records, one on arrival and one with its status. A quiet route
    // leaves neither, even when it answers 500. GET /v1/models and the asset leave only the first,
    // while POST to the same path leaves both. /v1/quiet/more is not quiet, as the whole path has
    // to match. Nothing is written at the info level.
    const struct {
        const char* method;
        const char* path;
        int status;
        std::vector<std::string> at_debug;
        std::vector<std::string> at_info;
    } cases[] = {
        {"GET", "/v1/quiet", 200, {}, {}},
        {"GET", "/api/v0/quiet", 500, {}, {}},
        {"POST", "/v1/chat/completions", 200, {"POST /v1/chat/completions", "POST /v1/chat/completions - 200"}, {}},
        {"GET", "/v1/models", 200, {"GET /v1/models"}, {}},
        {"POST", "/v1/models", 404, {"POST /v1/models", "POST /v1/models - 404"}, {}},
        {"GET", "/assets/app.js", 200, {"GET /assets/app.js"}, {}},
        {"GET", "/v1/quiet/more", 200, {"GET /v1/quiet/more", "GET /v1/quiet/more - 200"}, {}},
        // A failed scrape's record is the error handler's, written once (log_failed_request).
        {"GET", "/metrics", 503, {"GET /metrics"}, {}},
    };
    for (const auto level : {log::Severity::Debug, log::Severity::Info}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.method) + " " + c.path + (level == log::Severity::Debug ? " debug" : " info"));
            // A new sink for each case, so that the messages compared below belong to that case
            // alone.
            auto sink = std::make_shared<testing::CaptureSink>();
            log::replace_sinks({sink}, level);
            httplib::Request request;
            request.method = c.method;
            request.path = c.path;
            httplib::Response response;
            middleware.pre_route(request, response);
            // Set between the two calls, where a route would have answered, because log_response
            // reads the status from the response.
            response.status = c.status;
            middleware.log_response(request, response);
            std::vector<std::string> messages;
            for (const auto& record : sink->records()) messages.push_back(record.message);
            // Takes the capturing sink out before the check, so later log output does not land in
            // it; the messages have already been copied.
            log::replace_sinks({}, log::Severity::Info);
            EXPECT_EQ(messages, level == log::Severity::Debug ? c.at_debug : c.at_info);
        }
    }
}

}  // namespace
}  // namespace nimbo
