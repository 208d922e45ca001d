/*
 * Runs the cloud backend against a fake provider and checks both directions: what is sent upstream
 * and what the client gets back. The fixture holds the provider and a registry that knows it as
 * "acme"; each test builds servers that look their provider up in that registry. Plain calls
 * return JSON, with failures as error bodies and not exceptions. Streams are written into a
 * capturing sink, and their token counts and errors arrive through a telemetry callback. The final
 * tests cover the usage reader and the backend's download policy without the fixture.
 */
#include "server/backends/cloud/cloud_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/backends/backend_registry.h"
#include "tests/support/cloud_provider.h"

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

namespace nimbo {
namespace {

using Telemetry = StreamingProxy::TelemetryData;

// Collects what a stream writes and whether it was finished. The callbacks capture this, so an
// object must stay where it was constructed; a copy would still write into the first one.
struct Sink {
    httplib::DataSink sink;
    std::string written;
    bool done = false;
    Sink() {
        // Returning true tells the writer that the client is still there, so the stream carries
        // on.
        sink.write = [this](const char* data, size_t size) {
            written.append(data, size);
            return true;
        };
        sink.done = [this] { done = true; };
    }
    // The search resumes one character after each hit, so overlapping matches count as well: "aa"
    // occurs twice in "aaa".
    size_t count(const std::string& text) const {
        size_t n = 0;
        for (size_t at = written.find(text); at != std::string::npos; at = written.find(text, at + 1)) ++n;
        return n;
    }
};

// The public name carries the provider as a prefix, as in "acme.gpt-4o-mini", while the main
// checkpoint holds the bare id that is sent upstream.
ModelInfo cloud_model(const std::string& provider, const std::string& upstream) {
    ModelInfo model;
    model.name = provider + "." + upstream;
    model.recipe = "cloud";
    model.cloud_provider = provider;
    model.checkpoints["main"] = upstream;
    return model;
}

// Gives each test a fresh provider and registry, so recorded requests and scripted replies do not
// carry over from one test to the next.
class CloudServerTest : public ::testing::Test {
protected:
    CloudServerTest() {
        provider_.use_in_this_process();
        // The extra slashes are deliberate: the registered base address must still lead to
        // "/v1/chat/completions" without doubled separators, which the first chat test checks.
        registry_.upsert("acme", provider_.base_url() + "///", {});
        registry_.set_api_key("acme", provider_.key());
    }

    // Loading does not look at the provider's state: it succeeds for one that is not registered or
    // has no key, and the refusal comes with the first request. The server is given the address of
    // registry_, so it must not outlive the fixture.
    std::unique_ptr<CloudServer> loaded(const std::string& name = "acme") {
        auto server = std::make_unique<CloudServer>("info", nullptr, nullptr, &registry_, name);
        server->load(name + ".gpt-4o-mini", cloud_model(name, "gpt-4o-mini"), {}, false);
        return server;
    }

    Telemetry stream(CloudServer& server, const json& body, Sink& sink) {
        Telemetry seen;
        // A starting value no server would report. If the callback never ran, a test expecting an
        // empty error would fail instead of passing by accident.
        seen.error = "never reported";
        // The callback writes to a local by reference, so it has to run before this call returns.
        server.forward_streaming_request("/v1/chat/completions", body.dump(), sink.sink, true, 30, nimbo::CallRecord{},
                                         [&seen](const Telemetry& data) { seen = data; });
        return seen;
    }

    static json chat(bool stream) {
        json body = {{"model", "acme.gpt-4o-mini"}, {"messages", {{{"role", "user"}, {"content", "hello there"}}}}};
        if (stream) body["stream"] = true;
        return body;
    }

    testing::FakeCloudProvider provider_;
    CloudProviderRegistry registry_;
};

TEST_F(CloudServerTest, ChatReachesTheProviderWithItsOwnModelIdAndKey) {
    auto server = loaded();
    json request = chat(false);
    // The newer field name is sent on as max_tokens, checked below with the value 5.
    request["max_completion_tokens"] = 5;
    const json reply = server->chat_completion(request, CallRecord::none());
    ASSERT_TRUE(reply.contains("choices")) << reply.dump();
    EXPECT_EQ(reply["choices"][0]["message"]["content"], "echo: hello there");
    const json sent = provider_.requests().back();
    EXPECT_EQ(sent["path"], "/v1/chat/completions");
    // The "acme." prefix is gone: the provider sees its own model id.
    EXPECT_EQ(sent["body"]["model"], "gpt-4o-mini");
    EXPECT_EQ(sent["body"]["max_tokens"], 5);
    EXPECT_EQ(sent["headers"]["Authorization"], "Bearer " + provider_.key());
}

TEST_F(CloudServerTest, RefusalsComeBackAsErrorBodiesBeforeAnythingIsSent) {
    testing::FakeCloudProvider plain({.plain_http = true});
    registry_.upsert("plain", plain.base_url(), {});
    registry_.set_api_key("plain", plain.key());
    // Registered without a key, so a request must fail on the missing credentials.
    registry_.upsert("nokey", provider_.base_url(), {});
    // This one has a key, so the wire format is the remaining reason to refuse it.
    registry_.upsert("anth", provider_.base_url(), {.wire_format = "anthropic"});
    registry_.set_api_key("anth", provider_.key());

    // Never loaded, to reach the refusal that comes from having no model.
    CloudServer idle("info", nullptr, nullptr, &registry_, "acme");
    // Each row holds a function, so its server is built and called when the loop reaches it, not
    // while the table is filled.
    const struct {
        std::function<json()> call;
        const char* type;
        const char* message;
    } cases[] = {
        {[&] { return idle.chat_completion(chat(false), CallRecord::none()); }, "model_not_loaded",
         "No model loaded: cloud"},
        {[&] { return loaded("plain")->chat_completion(chat(false), CallRecord::none()); }, "backend_error",
         "Cloud provider 'plain' uses http:// with an API key. Reinstall or re-authenticate with "
         "allow_insecure_http=true to opt in."},
        {[&] { return loaded("nokey")->completion(chat(false), CallRecord::none()); }, "backend_error",
         "No API key for cloud provider 'nokey'. Set the NIMBARI_NOKEY_API_KEY env var or POST /v1/cloud/auth with "
         "{\"provider\":\"nokey\",\"api_key\":\"...\"}."},
        {[&] { return loaded("gone")->chat_completion(chat(false), CallRecord::none()); }, "backend_error",
         "Cloud provider 'gone' is not installed. POST /v1/install with "
         "{\"backend\":\"cloud\",\"provider\":\"gone\",\"base_url\":\"https://...\"} first."},
        {[&] {
             // This server was not loaded either, yet the answer is about the wire format, so that
             // check comes before the one for a loaded model.
             return CloudServer("info", nullptr, nullptr, &registry_, "anth")
                 .chat_completion(chat(false), CallRecord::none());
         },
         "unsupported_operation",
         "Cloud provider 'anth' speaks the 'anthropic' wire format, which this endpoint does not serve. Send "
         "anthropic-shaped requests to POST /v1/messages instead."},
        {[&] { return loaded()->responses(chat(false), CallRecord::none()); }, "unsupported_operation",
         "Responses API not supported by cloud (acme)"},
    };
    for (const auto& c : cases) {
        const json reply = c.call();
        EXPECT_EQ(reply["error"]["type"], c.type) << reply.dump();
        EXPECT_EQ(reply["error"]["message"], c.message);
    }
    // Neither provider saw a request. The "nokey" and "anth" entries point at provider_ too, so
    // the zero covers them as well, and also shows that loading sends nothing.
    EXPECT_TRUE(plain.requests().empty());
    EXPECT_EQ(provider_.requests().size(), 0u);

    // With the opt-in the same provider is served over plain HTTP.
    registry_.set_allow_insecure_http("plain", true);
    EXPECT_EQ(loaded("plain")->chat_completion(chat(false), CallRecord::none())["choices"][0]["message"]["content"],
              "echo: hello there");
}

TEST_F(CloudServerTest, AProviderErrorKeepsItsStatusAndBody) {
    auto server = loaded();
    // The replies are used up in order, one for each of the three calls below.
    provider_.script(json::array({{{"path", "/chat"}, {"status", 429}, {"body", {{"error", "slow down"}}}},
                                  {{"path", "/chat"}, {"status", 502}, {"body", "<html>bad gateway</html>"}},
                                  {{"path", "/chat"}, {"status", 200}, {"body", "not json"}}}));
    const json limited = server->chat_completion(chat(false), CallRecord::none());
    // The provider's status is kept inside the error details. A JSON body stays structured there,
    // while one that does not parse, like the HTML page, is kept as a string.
    EXPECT_EQ(limited["error"]["details"]["status_code"], 429);
    EXPECT_EQ(limited["error"]["details"]["response"], json({{"error", "slow down"}}));
    EXPECT_EQ(server->chat_completion(chat(false), CallRecord::none())["error"]["details"]["response"],
              "<html>bad gateway</html>");
    const json garbled = server->chat_completion(chat(false), CallRecord::none());
    // Status 200 does not make a reply good: a body that is not JSON is reported as a network
    // error.
    EXPECT_EQ(garbled["error"]["type"], "network_error");
    EXPECT_THAT(garbled["error"]["message"].get<std::string>(), ::testing::StartsWith("Network error: "));
}

TEST_F(CloudServerTest, AStreamAsksForUsageDropsTheUsageChunkAndReportsTheCounts) {
    auto server = loaded();
    Sink sink;
    const Telemetry seen = stream(*server, chat(true), sink);
    // The request did not contain stream_options; the server added it, since the counts depend on
    // the provider sending them.
    EXPECT_EQ(provider_.requests().back()["body"]["stream_options"], json({{"include_usage", true}}));
    EXPECT_THAT(sink.written, HasSubstr("\"echo:\""));
    // The client did not ask for usage, so the chunk is held back from it, though its numbers
    // still reach the telemetry.
    EXPECT_THAT(sink.written, Not(HasSubstr("\"usage\"")));
    EXPECT_EQ(sink.count("data: [DONE]"), 1u);
    EXPECT_TRUE(sink.done);
    EXPECT_EQ(seen.error, "");
    EXPECT_EQ(seen.input_tokens, 2);
    EXPECT_EQ(seen.output_tokens, 3);
    EXPECT_EQ(seen.cached_tokens, 1);

    // A client that asked for usage itself gets the stream as sent.
    Sink asked;
    json body = chat(true);
    body["stream_options"] = {{"include_usage", true}};
    // Passing the usage chunk through must not stop the server from counting it.
    EXPECT_EQ(stream(*server, body, asked).output_tokens, 3);
    EXPECT_THAT(asked.written, HasSubstr("\"usage\""));
}

// A provider's usage chunk is read and dropped in every form of its line:
// "data:" with or without its space, the names written with escapes.
TEST_F(CloudServerTest, TheUsageChunkIsReadAndDroppedInEveryFormOfItsLine) {
    auto server = loaded();
    const std::string usage =
        R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":6,"prompt_tokens_details":{"cached_tokens":2}}})";
    // In a raw string the backslashes stay as they are, so the provider sends the escapes
    // themselves. A plain text search for "usage" would miss this line; the name appears only once
    // the JSON is parsed.
    const std::string escaped =
        R"({"choices":[],"\u0075sage":{"prompt_tokens":5,"c\u006fmpletion_tokens":6,"prompt_tokens_details":{"cached_tokens":2}}})";
    const std::string text = R"({"choices":[{"delta":{"content":"hi"}}]})";
    // Two prefixes and two spellings make four streams, each with a text chunk, a usage chunk and
    // the closing line.
    for (const std::string prefix : {"data: ", "data:"})
        for (const std::string& last : {usage, escaped}) {
            provider_.script({{"path", "/chat"},
                              {"chunks", {prefix + text + "\n\n", prefix + last + "\n\n", prefix + "[DONE]\n\n"}}});
            Sink sink;
            const Telemetry seen = stream(*server, chat(true), sink);
            const std::string form = "'" + prefix + "' " + last;
            EXPECT_THAT(sink.written, HasSubstr(prefix + text + "\n")) << form;
            // "sage" is the part common to the plain and the escaped spelling, so this catches a
            // leak of either.
            EXPECT_THAT(sink.written, Not(HasSubstr("sage"))) << form;
            EXPECT_EQ(sink.count(prefix + "[DONE]\n"), 1u) << form;
            EXPECT_EQ(seen.input_tokens, 5) << form;
            EXPECT_EQ(seen.output_tokens, 6) << form;
            EXPECT_EQ(seen.cached_tokens, 2) << form;
            EXPECT_GT(seen.time_to_first_token, 0.0) << form;
        }
}

TEST_F(CloudServerTest, OnlyAWholeDoneLineEndsAStream) {
    auto server = loaded();
    // The generated text itself contains "[DONE]", so a search for the marker anywhere in the data
    // would take this chunk for the end.
    const std::string token = "data: {\"choices\":[{\"delta\":{\"content\":\"say [DONE] now\"}}]}\n\n";
    // The clean field says whether the stream should count as complete, which is not the same as
    // whether the connection was cut: a cut after the closing line does no harm.
    const struct {
        const char* name;
        json script;
        bool clean;
    } cases[] = {
        // A cut after text that merely holds the marker is a broken stream.
        {"cut after the marker in text", {{"chunks", {token}}, {"cut", true}}, false},
        {"cut after the closing line", {{"chunks", {token, "data: [DONE]\n\n"}}, {"cut", true}}, true},
        // A closing line split across chunks is one closing line.
        {"split closing line", {{"chunks", {token, "data: [DO", "NE]\n\n"}}}, true},
        {"no closing line", {{"chunks", {token}}}, true},
    };
    for (const auto& c : cases) {
        // Copied because the table is const and the path still has to be added.
        json script = c.script;
        script["path"] = "/chat";
        provider_.script(script);
        Sink sink;
        const Telemetry seen = stream(*server, chat(true), sink);
        // The sink is finished for a broken stream too, so the client is not left waiting.
        EXPECT_TRUE(sink.done) << c.name;
        if (c.clean) {
            EXPECT_EQ(seen.error, "") << c.name;
            // The blank line after the marker keeps the "[DONE] now" inside the text from being
            // counted. In the last case the provider sent no closing line, so the one found here
            // was added by the server.
            EXPECT_EQ(sink.count("[DONE]\n\n"), 1u) << c.name << ": " << sink.written;
            EXPECT_THAT(sink.written, Not(HasSubstr("streaming_error"))) << c.name;
        } else {
            EXPECT_THAT(seen.error, HasSubstr("before DONE")) << c.name;
            EXPECT_THAT(sink.written, HasSubstr("\"type\":\"streaming_error\"")) << c.name;
            // A broken stream gets an error event and no closing line, so the client cannot
            // mistake it for a complete answer.
            EXPECT_EQ(sink.count("data: [DONE]"), 0u) << c.name;
        }
    }
}

TEST_F(CloudServerTest, StreamRefusalsAreOneErrorEvent) {
    registry_.upsert("nokey", provider_.base_url(), {});
    Sink idle_sink;
    CloudServer idle("info", nullptr, nullptr, &registry_, "acme");
    EXPECT_EQ(stream(idle, chat(true), idle_sink).error, "Cloud model not loaded");
    // The exact text relies on nlohmann::json writing object keys in sorted order, "message"
    // before "type".
    EXPECT_EQ(idle_sink.written,
              "data: {\"error\":{\"message\":\"Cloud model not loaded\",\"type\":\"model_not_loaded\"}}\n\n");

    Sink sink;
    // The temporary server lives until the end of the full expression, which covers the whole
    // stream call. The telemetry gets a short reason, while the client's event explains how to
    // supply a key.
    EXPECT_EQ(stream(*loaded("nokey"), chat(true), sink).error, "Missing API credentials");
    EXPECT_EQ(sink.written,
              "data: {\"error\":{\"message\":\"No API key for cloud provider 'nokey'. Set NIMBARI_NOKEY_API_KEY or "
              "POST /v1/cloud/auth.\",\"provider\":\"nokey\",\"type\":\"backend_error\"}}\n\n");

    // An error status from the provider becomes an event in the stream that carries the status.
    provider_.script({{"path", "/chat"}, {"status", 401}, {"body", {{"error", "bad key"}}}});
    Sink refused;
    EXPECT_EQ(stream(*loaded(), chat(true), refused).error, "cloud (acme) request failed with status 401");
    EXPECT_THAT(refused.written, HasSubstr("\"status_code\":401"));
}

// A provider's counts are read with the one checked reader: beyond 32 bits they are clamped, a fraction cut, and
// a count of another type leaves the one before.
TEST(CloudUsageCounters, CountsBeyondThirtyTwoBitsAreClampedNotNarrowed) {
    // The expected fields are 32 bits wide, the range the counters are clamped to.
    struct Case {
        const char* usage;
        int32_t prompt, completion, cached;
    };
    // 5000000000 and 1e30 both end at 2147483647, and -1e30 at the lowest value, written as a
    // subtraction because 2147483648 does not fit an int. The fraction 2.9 becomes 2. In the last
    // row a string, a boolean and null are ignored, which leaves the starting values: 0, 0 and -1
    // for cached.
    const Case cases[] = {
        {R"({"prompt_tokens": 5000000000, "completion_tokens": 1e30, "prompt_tokens_details": {"cached_tokens": -1e30}})",
         2147483647, 2147483647, -2147483647 - 1},
        {R"({"prompt_tokens": 18446744073709551615, "completion_tokens": 2.9, "prompt_tokens_details": {"cached_tokens": 4}})",
         2147483647, 2, 4},
        {R"({"prompt_tokens": "7", "completion_tokens": true, "prompt_tokens_details": {"cached_tokens": null}})", 0, 0,
         -1},
    };
    for (const Case& c : cases) {
        // New counters for each row, since an ignored value would otherwise show the previous
        // row's number.
        nimbo::UsageCounters counters;
        // The reader takes a whole stream line, so the prefix belongs to the input.
        counters.update_from_line(std::string("data: {\"usage\": ") + c.usage + "}");
        EXPECT_EQ(counters.prompt, c.prompt) << c.usage;
        EXPECT_EQ(counters.completion, c.completion) << c.usage;
        EXPECT_EQ(counters.cached, c.cached) << c.usage;
    }
}

TEST(CloudOps, ACloudModelHasNoFilesAndIsAlwaysPresent) {
    const backends::BackendOps& ops = cloud_backend_ops();
    const ModelInfo model = cloud_model("acme", "m");
    EXPECT_TRUE(ops.is_model_downloaded(model, {}));
    EXPECT_EQ(ops.download_policy(model, nullptr), DownloadPolicy::None);
    bool called = false;
    // The callback would set the flag and return true; it must not run, because there is no
    // download to report on.
    ops.download_model(model, false, [&called](const models::DownloadProgress&) { return called = true; }, {});
    EXPECT_FALSE(called);
    EXPECT_EQ(&backends::get_backend_ops("cloud"), &ops);
}

}  // namespace
}  // namespace nimbo
