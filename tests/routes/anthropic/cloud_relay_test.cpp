/*
 * Checks how a request for a cloud model is planned and then relayed to a provider that speaks the
 * Anthropic wire format. The plan tests fill a Fixture with models and providers, set keys through
 * the environment and look at the outcome of plan_cloud_relay: not for this relay, a refusal with
 * an error document and message, or a relay with URL, headers and body. The request and stream
 * tests skip the planning: relay_to builds the relay by hand for an httplib server on the loopback
 * interface, or for a port without one. Answers are then read from an httplib::Response or from
 * the bytes a CapturedSink collected.
 */
#include "server/routes/anthropic/cloud_relay.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/core/route_request.h"
#include "server/core/route_spec.h"
#include "server/models/model_manager.h"
#include "server/routes/anthropic/messages_docs.h"
#include "server/server_context.h"
#include "tests/support/cloud_models.h"
#include "tests/support/loopback_serving.h"
#include "tests/support/loopback_socket.h"

using nimbo::testing::CloudModels;
using nimbo::testing::LoopbackServing;
using nlohmann::json;

namespace {

// The environment variable of a provider's key, set for the life of the object.
class ScopedKey {
public:
    // The last argument of setenv makes it replace a value already present, so the test's key is
    // the one read. The environment belongs to the whole process and setenv does not guard it
    // against readers in other threads; the tests using this class start no server. The key has to
    // be set before the plan is made.
    ScopedKey(const std::string& provider, const std::string& key) : name_(nimbo::cloud_api_key_env_var(provider)) {
        ::setenv(name_.c_str(), key.c_str(), 1);
    }
    // Removes the variable when the scope ends, so a key set for one test does not reach a later
    // test in the same process.
    ~ScopedKey() { ::unsetenv(name_.c_str()); }

private:
    std::string name_;
};

// ctx holds pointers to models and registry of the same object, so a Fixture has to stay where it
// was built: the context in a copy would still point into the first one. Models and headers are
// added after construction and before plan().
struct Fixture {
    CloudModels models;
    nimbo::CloudProviderRegistry registry;
    nimbo::ServerContext ctx;
    nimbo::RouteSpec spec;
    httplib::Request http;

    explicit Fixture(const std::string& providers) {
        // Takes the provider list as JSON text; json::parse throws if it is malformed, which ends
        // the test at its first line.
        registry.load_from_config(json::parse(providers));
        ctx.model_manager = &models;
        ctx.cloud_providers = &registry;
    }

    // Each call makes a new RouteRequest over the shared http, so headers put into http apply to
    // all later plans, while body and beta belong to one call. An empty beta leaves the parameter
    // out altogether, which differs from passing "false".
    nimbo::CloudRelayPlan plan(const std::string& model, json body, const std::string& beta = "") {
        nimbo::RouteRequest request(http, spec);
        request.body = std::move(body);
        if (!beta.empty()) request.params["beta"] = beta;
        return nimbo::plan_cloud_relay(ctx, model, request);
    }
};

// Each entry stands for one branch of the planning. "anth" has https, a trailing slash in its base
// URL and a key header of its own with an empty prefix. "plain" and "optin" share an http URL and
// differ in the permission to use it, and "oai" does not name the anthropic wire format.
constexpr const char* kProviders = R"([
    {"name": "anth", "base_url": "https://anth.example/v1/", "wire_format": "anthropic", "auth_header_name": "x-api-key",
     "auth_header_prefix": ""},
    {"name": "plain", "base_url": "http://127.0.0.1:9/v1", "wire_format": "anthropic"},
    {"name": "optin", "base_url": "http://127.0.0.1:9/v1", "wire_format": "anthropic", "allow_insecure_http": true},
    {"name": "oai", "base_url": "https://oai.example/v1"}
])";

// A sink that keeps what it is given.
struct CapturedSink {
    std::string bytes;
    bool done = false;
    // Atomic because the sink's callbacks may be asked from another thread than the one that sets
    // it.
    std::atomic<bool> writable{true};
    httplib::DataSink sink;

    // The callbacks capture this, so they are valid only for the object they were made in; the
    // atomic member already keeps the struct from being copied.
    CapturedSink() {
        sink.write = [this](const char* data, std::size_t length) {
            // Bytes are stored even when the answer is false. A test can therefore see whether
            // something was still written to a client that had left.
            bytes.append(data, length);
            return writable.load();
        };
        sink.is_writable = [this] { return writable.load(); };
        sink.done = [this] { done = true; };
    }
};

// The data of the one "error" event of a relayed stream.
json error_event(const std::string& bytes) {
    // The event has to begin at the first byte and end with the blank line. The prefix is 19 bytes
    // long, so the JSON starts at 19 and is size - 21 long, without the two closing line feeds. A
    // second event would stay inside that slice and make json::parse throw.
    const std::string prefix = "event: error\ndata: ";
    EXPECT_EQ(bytes.rfind(prefix, 0), 0u) << bytes.substr(0, 200);
    EXPECT_EQ(bytes.substr(bytes.size() - 2), "\n\n");
    return json::parse(bytes.substr(prefix.size(), bytes.size() - prefix.size() - 2));
}

// The 2 is the scheme_mode that the plan gives a provider with plain http allowed; the loopback
// server speaks plain http. The body is a fixed text, so a test can check that it arrives as it
// was given.
nimbo::CloudRelayRequest relay_to(int port, const std::string& path = "/v1/messages") {
    return {"http://127.0.0.1:" + std::to_string(port) + path, {{"x-api-key", "sk-test"}}, 2, R"({"model":"up"})"};
}

}  // namespace

// The five names each miss the relay in another way: no such model, a local recipe, a provider of
// another wire format, an empty provider and a provider that is not in the registry. None of these
// is an error. is_cloud is false even for "oai.gpt", so the flag tells of this relay and not of
// the recipe alone.
TEST(CloudRelayPlan, OnlyCloudModelsOfAnthropicProvidersTakeTheRelay) {
    Fixture f(kProviders);
    f.models.add("local", "llamacpp", "", "org/repo:Q4_0");
    f.models.add("oai.gpt", "cloud", "oai", "gpt");
    f.models.add("orphan", "cloud", "", "x");
    f.models.add("gone.m", "cloud", "gone", "x");
    for (const char* model : {"missing", "local", "oai.gpt", "orphan", "gone.m"}) {
        const auto plan = f.plan(model, json::object());
        EXPECT_FALSE(plan.is_cloud) << model;
        EXPECT_FALSE(plan.relay) << model;
        EXPECT_EQ(plan.error, nullptr) << model;
    }
    // cloud_providers is left unset in this context; planning must cope with that and report no
    // cloud model.
    nimbo::ServerContext without_registry;
    without_registry.model_manager = &f.models;
    nimbo::RouteRequest request(f.http, f.spec);
    EXPECT_FALSE(nimbo::plan_cloud_relay(without_registry, "oai.gpt", request).is_cloud);
}

TEST(CloudRelayPlan, RefusalsComeInOrderAndNeverShowTheKey) {
    Fixture f(kProviders);
    f.models.add("anth.nokey", "cloud", "anth", "claude-x");
    f.models.add("plain.m", "cloud", "plain", "claude-x");
    f.models.add("optin.nocheckpoint", "cloud", "optin", "");
    // The key for "plain" and "optin" makes each row fail one check only: without it they would be
    // refused for the missing key, and the URL and checkpoint rows would show nothing. "anth" gets
    // no key here, since that is what its row is about.
    ScopedKey plain_key("plain", "sk-plain-secret");
    ScopedKey optin_key("optin", "sk-optin-secret");
    const struct {
        const char* model;
        const nimbo::RouteErrorDoc* error;
        const char* message;
    } cases[] = {
        {"anth.nokey", &nimbo::kRelayNoApiKeyError,
         "no API key for provider 'anth'; set NIMBARI_ANTH_API_KEY or POST /v1/cloud/auth"},
        {"plain.m", &nimbo::kRelayInsecureUrlError,
         "provider 'plain' uses an http:// base URL; re-install it with --allow-insecure-http to send the API key in "
         "plaintext"},
        {"optin.nocheckpoint", &nimbo::kRelayNoCheckpointError,
         "cloud model 'optin.nocheckpoint' is missing the 'checkpoint' field (provider's upstream model id)"},
    };
    for (const auto& c : cases) {
        const auto plan = f.plan(c.model, json::object());
        EXPECT_TRUE(plan.is_cloud) << c.model;
        EXPECT_FALSE(plan.relay) << c.model;
        // The plan points to one of the shared error documents, so the addresses are compared, not
        // the contents.
        EXPECT_EQ(plan.error, c.error) << c.model;
        // The whole text is compared, so a key slipped into the message would fail here.
        EXPECT_EQ(plan.message, c.message);
    }
    // A missing key is answered as unauthorized, a forbidden http URL as a bad request, and a
    // model entry without its upstream id as an error on the server's side.
    EXPECT_EQ(nimbo::kRelayNoApiKeyError.status, 401);
    EXPECT_EQ(nimbo::kRelayInsecureUrlError.status, 400);
    EXPECT_EQ(nimbo::kRelayNoCheckpointError.status, 500);
}

TEST(CloudRelayPlan, TheRelayKeepsTheBodyButTheModelAndMergesTheClientsAnthropicHeaders) {
    Fixture f(kProviders);
    f.models.add("anth.claude", "cloud", "anth", "claude-upstream");
    ScopedKey key("anth", "sk-anth");
    // httplib keeps headers in a multimap that ignores case, so these two spellings are two values
    // of one name. The relay has to send both, joined as "a,b"; taking the first match alone would
    // lose "b".
    f.http.headers.emplace("Anthropic-Beta", "a");
    f.http.headers.emplace("anthropic-beta", "b");
    f.http.headers.emplace("anthropic-version", "2024-01-01");
    f.http.headers.emplace("X-Other", "not relayed");
    const json body = {{"model", "anth.claude"},
                       {"metadata", {{"user_id", "u"}}},
                       {"thinking", {{"type", "enabled"}}},
                       {"messages", json::array()}};

    // The model, key and headers must be in place before this call, as the plan is built from
    // them.
    const auto plan = f.plan("anth.claude", body, "true");
    ASSERT_TRUE(plan.relay);
    // The base URL ends in a slash and the result still has a single one before "messages".
    EXPECT_EQ(plan.relay->url, "https://anth.example/v1/messages?beta=true");
    // An https provider gets mode 0, in contrast to the 2 of the opted-in http provider in the
    // next test.
    EXPECT_EQ(plan.relay->scheme_mode, 0);
    json expected = body;
    expected["model"] = "claude-upstream";
    // Parsed before comparing, so the order of the members does not matter. Members such as
    // metadata and thinking have to arrive untouched; the model name alone is swapped for the
    // checkpoint.
    EXPECT_EQ(json::parse(plan.relay->body), expected);
    // The whole map is compared, so X-Other or a second key header would make it fail. The key
    // stands bare because this provider's prefix is empty.
    EXPECT_EQ(plan.relay->headers, (nimbo::ProviderHeaders{{"Content-Type", "application/json"},
                                                           {"anthropic-beta", "a,b"},
                                                           {"anthropic-version", "2024-01-01"},
                                                           {"x-api-key", "sk-anth"}}));

    // A beta of "false" adds no query at all, rather than "?beta=false".
    EXPECT_EQ(f.plan("anth.claude", body, "false").relay->url, "https://anth.example/v1/messages");
}

TEST(CloudRelayPlan, AnHttpProviderWithTheOptInIsRelayedWithPlainHttpAllowed) {
    Fixture f(kProviders);
    f.models.add("optin.m", "cloud", "optin", "up");
    ScopedKey key("optin", "sk-optin");
    const auto plan = f.plan("optin.m", json{{"model", "optin.m"}});
    ASSERT_TRUE(plan.relay);
    EXPECT_EQ(plan.relay->scheme_mode, 2);
    EXPECT_EQ(plan.relay->url, "http://127.0.0.1:9/v1/messages");
    // The client sent no version header in this test, so the relay fills in one of its own; the
    // test before shows that a client's value is kept. at() throws if the header is missing.
    EXPECT_EQ(plan.relay->headers.at("anthropic-version"), "2023-06-01");
    // The provider names no key header and no prefix, so the key goes out in Authorization behind
    // "Bearer ".
    EXPECT_EQ(plan.relay->headers.at("Authorization"), "Bearer sk-optin");
}

TEST(CloudRelayRequest, AProviderAnswerPassesWithItsStatusBodyAndRateLimitHeadersOnly) {
    // Server and captured strings are declared before the serving object, so they are destroyed
    // after it and the handler's references hold while it serves.
    httplib::Server provider;
    std::string seen_body;
    std::string seen_key;
    provider.Post("/v1/messages", [&](const httplib::Request& req, httplib::Response& res) {
        seen_body = req.body;
        seen_key = req.get_header_value("x-api-key");
        res.status = 429;
        res.set_header("retry-after", "7");
        res.set_header("anthropic-ratelimit-requests-remaining", "0");
        res.set_header("request-id", "req_1");
        res.set_header("x-provider-secret", "no");
        // The body is JSON but labelled text/plain on purpose: the relay must answer with
        // application/json whatever label the provider used.
        res.set_content(R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})", "text/plain");
    });
    LoopbackServing serving(provider);
    httplib::Request http;
    const nimbo::RouteSpec spec;
    const nimbo::RouteRequest request(http, spec);
    httplib::Response response;
    // The call returns when the answer is complete, so the captured values can be checked straight
    // after it.
    nimbo::relay_cloud_request(relay_to(serving.port()), false, "anth.m", request, response);

    EXPECT_EQ(seen_body, R"({"model":"up"})");
    EXPECT_EQ(seen_key, "sk-test");
    // A 429 is still an answer of the provider. It keeps its status and body instead of being
    // turned into the relay's own 502 error.
    EXPECT_EQ(response.status, 429);
    EXPECT_EQ(response.body, R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})");
    EXPECT_EQ(response.get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(response.get_header_value("retry-after"), "7");
    EXPECT_EQ(response.get_header_value("anthropic-ratelimit-requests-remaining"), "0");
    EXPECT_EQ(response.get_header_value("request-id"), "req_1");
    // Headers pass by selection: the three above are let through, and one the relay does not know
    // stays behind.
    EXPECT_FALSE(response.has_header("x-provider-secret"));
}

TEST(CloudRelayRequest, AnUnreachableProviderIsA502NamingTheModel) {
    // Takes a port on which nothing is listening, so the connection itself fails and there is no
    // provider status to pass on.
    const int port = nimbo::testing::free_loopback_port();
    httplib::Request http;
    const nimbo::RouteSpec spec;
    const nimbo::RouteRequest request(http, spec);
    httplib::Response response;
    nimbo::relay_cloud_request(relay_to(port), false, "anth.m", request, response);
    EXPECT_EQ(response.status, 502);
    const json body = json::parse(response.body);
    EXPECT_EQ(body["error"]["type"], "api_error");
    // Only the start is compared, since the rest is the reason given by the transport. rfind with
    // position 0 finds the text at the very beginning or not at all.
    EXPECT_EQ(body["error"]["message"].get<std::string>().rfind("cloud request for 'anth.m' failed: ", 0), 0u);
    // The relay request carried "sk-test" in a header; the error shown to the client must not
    // repeat it.
    EXPECT_EQ(body["error"]["message"].get<std::string>().find("sk-test"), std::string::npos);
}

TEST(CloudRelayStream, AProvidersEventStreamPassesUnchanged) {
    const std::string events =
        "event: message_start\ndata: {\"type\":\"message_start\"}\n\nevent: ping\ndata: {\"type\":\"ping\"}\n\n"
        "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
    httplib::Server provider;
    provider.Post("/v1/messages", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/event-stream", [&](std::size_t, httplib::DataSink& sink) {
            // The first write is "event: mes", which breaks off inside the first line. The relay
            // has to pass pieces on as they are, without dropping or repeating bytes at the seam.
            sink.write(events.data(), 10);
            sink.write(events.data() + 10, events.size() - 10);
            // Sends the closing chunk, which marks this transfer as complete for the relay.
            sink.done();
            return true;
        });
    });
    LoopbackServing serving(provider);
    CapturedSink client;
    nimbo::relay_cloud_stream(relay_to(serving.port()), "anth.m", client.sink);
    EXPECT_EQ(client.bytes, events);
    EXPECT_TRUE(client.done);
}

TEST(CloudRelayStream, AProviderErrorBecomesOneErrorEventOfItsStatus) {
    httplib::Server provider;
    provider.Post("/v1/messages", [](const httplib::Request&, httplib::Response& res) {
        res.status = 401;
        res.set_content(R"({"error":"bad key"})", "application/json");
    });
    // Sets a status and no content, for the form of the message without a body.
    provider.Post("/v1/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
    LoopbackServing serving(provider);

    CapturedSink client;
    nimbo::relay_cloud_stream(relay_to(serving.port()), "anth.m", client.sink);
    const json event = error_event(client.bytes);
    EXPECT_EQ(event["type"], "error");
    EXPECT_EQ(event["error"]["type"], "authentication_error");
    // The provider's body is quoted as text after the status and a colon, so its JSON arrives as
    // an escaped string inside the event's message.
    EXPECT_EQ(event["error"]["message"], R"(cloud request for 'anth.m' failed with status 401: {"error":"bad key"})");
    EXPECT_TRUE(client.done);

    CapturedSink empty;
    nimbo::relay_cloud_stream(relay_to(serving.port(), "/v1/empty"), "anth.m", empty.sink);
    // With an empty body the message ends at the status, without a dangling colon.
    EXPECT_EQ(error_event(empty.bytes)["error"]["message"], "cloud request for 'anth.m' failed with status 503");
    // The error type follows the status: 401 gives authentication_error, 503 gives api_error.
    EXPECT_EQ(error_event(empty.bytes)["error"]["type"], "api_error");
}

TEST(CloudRelayStream, AFailingProvidersEndlessBodyIsReadUpToTheCapAndTheTransferAborted) {
    httplib::Server provider;
    // Set on the server's thread and polled by the test, hence atomic. It is declared before the
    // serving object because the handler may still be writing when the relay has returned.
    std::atomic<bool> refused{false};
    provider.Post("/v1/messages", [&](const httplib::Request&, httplib::Response& res) {
        res.status = 500;
        res.set_chunked_content_provider("text/plain", [&](std::size_t, httplib::DataSink& sink) {
            const std::string piece(4096, 'x');
            // Bounded: two minutes of writing at most, should the relay never stop reading.
            for (int i = 0; i < 100000; ++i) {
                // write turns false once the relay has closed its end, which is the sign the test
                // waits for.
                if (!sink.write(piece.data(), piece.size())) {
                    refused = true;
                    return false;
                }
                // The first 65 pieces, 266240 bytes, go out without a pause, which is well past
                // the cap. From then on each piece costs at least a millisecond, so a relay that
                // read everything would need more than 90 seconds.
                if (i > 64) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            sink.done();
            return true;
        });
    });
    LoopbackServing serving(provider);
    CapturedSink client;
    const auto start = std::chrono::steady_clock::now();
    nimbo::relay_cloud_stream(relay_to(serving.port()), "anth.m", client.sink);
    // The limit lies far below the time the full body takes, so staying under it shows that the
    // transfer was cut short.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    const std::string message = error_event(client.bytes)["error"]["message"];
    const std::string prefix = "cloud request for 'anth.m' failed with status 500: ";
    // The cap is 65536 bytes of body, which is 16 pieces of 4096; the prefix comes on top of it.
    EXPECT_EQ(message, prefix + std::string(65536, 'x'));
    // The provider learns of the closed connection only at a later write, perhaps after the relay
    // has returned. The wait is at most 2000 times 5 ms, about ten seconds, and ends as soon as
    // the flag is set.
    for (int i = 0; i < 2000 && !refused; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(refused) << "the provider was never told to stop";
}

TEST(CloudRelayStream, ABrokenOrImpossibleTransferEndsWithAnApiErrorEvent) {
    httplib::Server provider;
    provider.Post("/v1/messages", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/event-stream", [](std::size_t, httplib::DataSink& sink) {
            const std::string first = "event: ping\ndata: {\"type\":\"ping\"}\n\n";
            // By this write the stream has begun as a success, so the later failure cannot be told
            // by a status any more and has to follow as an event.
            sink.write(first.data(), first.size());
            return false;  // the connection drops without the closing chunk
        });
    });
    LoopbackServing serving(provider);
    CapturedSink broken;
    nimbo::relay_cloud_stream(relay_to(serving.port()), "anth.m", broken.sink);
    const std::string first = "event: ping\ndata: {\"type\":\"ping\"}\n\n";
    // The bytes that arrived before the break must have been passed on; asserted because the next
    // line cuts exactly that many off.
    ASSERT_EQ(broken.bytes.rfind(first, 0), 0u);
    const json event = error_event(broken.bytes.substr(first.size()));
    EXPECT_EQ(event["error"]["type"], "api_error");
    // "stream ended early" is the wording after a started stream; the unreachable provider below
    // gives "failed" instead, since nothing had been sent.
    EXPECT_NE(event["error"]["message"].get<std::string>().find("cloud request for 'anth.m' stream ended early: "),
              std::string::npos);
    EXPECT_TRUE(broken.done);

    CapturedSink unreachable;
    nimbo::relay_cloud_stream(relay_to(nimbo::testing::free_loopback_port()), "anth.m", unreachable.sink);
    const json failed = error_event(unreachable.bytes);
    EXPECT_EQ(failed["error"]["type"], "api_error");
    EXPECT_EQ(failed["error"]["message"].get<std::string>().rfind("cloud request for 'anth.m' failed: ", 0), 0u);
    // done is called on this path too, so the client's stream is closed even though no provider
    // answered.
    EXPECT_TRUE(unreachable.done);
}

TEST(CloudRelayStream, AClientThatLeftGetsNoErrorEvent) {
    httplib::Server provider;
    provider.Post("/v1/messages", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/event-stream", [](std::size_t, httplib::DataSink& sink) {
            const std::string event = "event: ping\ndata: {}\n\n";
            // Stops at the first failed write. If none failed, the loop would still end after 1000
            // rounds of 2 ms, about two seconds.
            for (int i = 0; i < 1000 && sink.write(event.data(), event.size()); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            return false;
        });
    });
    LoopbackServing serving(provider);
    CapturedSink client;
    // Set before the relay starts, so the first write to the client already returns false.
    client.writable = false;
    nimbo::relay_cloud_stream(relay_to(serving.port()), "anth.m", client.sink);
    // The ping may be among the bytes, because the sink stores what it refuses. What must be
    // absent is an error event: the transfer broke because the client had gone, not because the
    // provider failed.
    EXPECT_EQ(client.bytes.find("event: error"), std::string::npos);
    EXPECT_TRUE(client.done);
}
