/*
 * Feeds canned backend replies, settings documents and model names to the server's helpers and
 * checks what a client, the router or the log gets from them. It works on in-memory httplib
 * objects, so no port is opened. Usage travels from a reply through record_usage to the router
 * that ServerContext points at, where a subclass catches what is filed by model name. A map-backed
 * model manager answers the admin check and the name lookups, so its map has to be filled before
 * the call.
 */
#include <atomic>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/config/runtime_config.h"
#include "server/config/settings_table.h"
#include "server/core/api_route.h"
#include "server/core/route_helpers.h"
#include "server/models/model_manager.h"
#include "server/recipes/backend_args.h"
#include "server/recipes/recipe_catalog.h"
#include "server/router/router.h"
#include "server/utils/http/client_probe.h"
#include "tests/support/log_capture.h"
#include "tests/support/no_models.h"

using nlohmann::json;
using namespace nimbo;

namespace {

// The status comes from the error object when it holds a usable one, else from the fallback of 500
// passed in. So 429 is taken as it is, while 200 is no error and 600 is no HTTP status, and both
// give 500. A known type such as model_not_loaded also sets the status, and so does a code nested
// under details.
TEST(BackendReplies, ErrorStatusFromReply) {
    const std::pair<const char*, int> cases[] = {
        {R"({"error": {"message": "x", "status_code": 429}})", 429},
        {R"({"error": {"message": "x", "status_code": 200}})", 500},
        {R"({"error": {"message": "x", "status_code": 600}})", 500},
        {R"({"error": {"type": "model_not_loaded"}})", 404},
        {R"({"error": {"type": "unsupported_operation"}})", 400},
        {R"({"error": {"details": {"status_code": 413}}})", 413},
        {R"({"error": "text"})", 500},
        {R"({"choices": []})", 500},
    };
    for (const auto& [reply, status] : cases) EXPECT_EQ(backend_error_status(json::parse(reply), 500), status) << reply;

    httplib::Response response;
    // The backend's own 429 wins over the kBackendError passed in, and its body goes out whole.
    write_backend_response(json::parse(cases[0].first), response, kBackendError);
    EXPECT_EQ(response.status, 429);
    EXPECT_EQ(response.body, json::parse(cases[0].first).dump());
}

// A null result means that the line carries no error. Ordinary chunks, the [DONE] marker and
// broken JSON all give null, so malformed text doesn't throw.
TEST(BackendReplies, SseDataLine) {
    EXPECT_EQ(parse_sse_data_line(R"(data: {"error": {"message": "m"}})"),
              json::parse(R"({"error": {"message": "m"}})"));
    EXPECT_TRUE(parse_sse_data_line(R"(data: {"choices": []})").is_null());
    EXPECT_TRUE(parse_sse_data_line("data: [DONE]").is_null());
    EXPECT_TRUE(parse_sse_data_line("   {not json").is_null());
    // What follows the first prefix here is not one JSON document, so neither error is reported.
    // The input has to be split into lines beforehand.
    EXPECT_TRUE(parse_sse_data_line("data: {\"error\": 1}\n\ndata: {\"error\": 2}\n\n").is_null());
}

TEST(BackendReplies, BufferedReply) {
    httplib::Response empty;
    // The producer writes no byte at all. Because the reply is buffered, it can still become a 502
    // with a JSON body instead of an empty audio file.
    write_buffered_backend_reply(empty, "audio/wav", [](httplib::DataSink&) {});
    EXPECT_EQ(empty.status, 502);
    EXPECT_EQ(json::parse(empty.body)["error"]["type"], "backend_error");

    httplib::Response audio;
    write_buffered_backend_reply(audio, "audio/wav", [](httplib::DataSink& sink) {
        sink.write("RIFF", 4);
        sink.write("data", 4);
        sink.done();
    });
    EXPECT_EQ(audio.body, "RIFFdata");
    EXPECT_EQ(audio.get_header_value("Content-Type"), "audio/wav");

    httplib::Response failed;
    write_buffered_backend_reply(failed, "audio/wav", [](httplib::DataSink& sink) {
        // An error line can arrive where audio was expected. It is recognised in the buffered
        // bytes and its type sets the status, 404 here. This producer doesn't call done(), and the
        // reply is completed all the same.
        const std::string e = R"(data: {"error": {"message": "oom", "type": "model_not_loaded"}})";
        sink.write(e.data(), e.size());
    });
    EXPECT_EQ(failed.status, 404);
    EXPECT_EQ(json::parse(failed.body)["error"]["message"], "oom");
}

TEST(BackendReplies, SseEventIsOneWrite) {
    std::vector<std::string> writes;
    httplib::DataSink sink;
    // Each call adds one entry, so comparing the whole vector pins the number of writes as well as
    // the text. An event sent in two pieces would fail.
    sink.write = [&](const char* data, std::size_t length) {
        writes.emplace_back(data, length);
        return true;
    };
    EXPECT_TRUE(write_sse_event(sink, "progress", json{{"percent", 5}}));
    EXPECT_EQ(writes, std::vector<std::string>{"event: progress\ndata: {\"percent\":5}\n\n"});
}

TEST(UsageRecords, ReadFromUsageAndTimings) {
    struct Case {
        const char* reply;
        // The input count and the prompt figure are kept apart because timings replace the first
        // and leave the second alone. A missing prompt or cached count is -1, unlike a reported 0;
        // missing input and output counts are 0.
        int in, out, prompt, cached;
        double ttft, tps;
    };
    // In the third case prompt_n 90 and predicted_n 31 replace 100 and 30, the prompt figure stays
    // 100, and 250 ms becomes 0.25 seconds. In the last, 12.9 is cut to 12 and 1e12 is held at
    // 2147483647, the largest 32-bit int, rather than wrapping.
    const Case cases[] = {
        {R"({"usage": {"prompt_tokens": 100, "completion_tokens": 30}})", 100, 30, 100, -1, 0, 0},
        {R"({"response": {"usage": {"input_tokens": 7, "output_tokens": 2,
             "input_tokens_details": {"cached_tokens": 3}}}})",
         7, 2, 7, 3, 0, 0},
        // llama.cpp timings win over usage; the usage prompt figure stays.
        {R"({"usage": {"prompt_tokens": 100, "completion_tokens": 30},
             "timings": {"prompt_n": 90, "predicted_n": 31, "prompt_ms": 250, "predicted_per_second": 41.7,
                         "cache_n": 10}})",
         90, 31, 100, 10, 0.25, 41.7},
        {R"({"usage": "none"})", 0, 0, -1, -1, 0, 0},
        // A count of the wrong type is skipped; the others still count.
        {R"({"usage": {"prompt_tokens": "many", "completion_tokens": 4},
             "timings": {"prompt_n": null, "prompt_ms": "slow", "predicted_per_second": true}})",
         0, 4, -1, -1, 0, 1},
        {R"({"usage": {"prompt_tokens": 12.9, "completion_tokens": 1e12}})", 12, 2147483647, 12, -1, 0, 0},
    };
    // Among the badly typed timings the boolean still yields a number: true is read as 1, while
    // the null and the string are skipped.
    for (const auto& c : cases) {
        const auto t = telemetry_from_response(json::parse(c.reply));
        EXPECT_EQ(t.input_tokens, c.in) << c.reply;
        EXPECT_EQ(t.output_tokens, c.out) << c.reply;
        EXPECT_EQ(t.prompt_tokens, c.prompt) << c.reply;
        EXPECT_EQ(t.cached_tokens, c.cached) << c.reply;
        EXPECT_DOUBLE_EQ(t.time_to_first_token, c.ttft) << c.reply;
        EXPECT_DOUBLE_EQ(t.tokens_per_second, c.tps) << c.reply;
    }
}

using nimbo::testing::NoModels;

// Keeps usage filed by model name, in call order. The override doesn't call the base class, so
// nothing recorded this way shows in stats_json().
class RecordingRouter : public Router {
public:
    RecordingRouter(RuntimeConfig& config, ModelManager& models) : Router(config, models, nullptr) {}
    std::vector<std::pair<std::string, StreamingProxy::TelemetryData>> records;
    void record_model_usage(const std::string& model, const StreamingProxy::TelemetryData& usage) override {
        records.emplace_back(model, usage);
    }
};

class NoopModelRoute : public ModelRoute {
public:
    using ModelRoute::ModelRoute;
    RouteSpec spec() const override { return {}; }
    void run(RouteRequest&, httplib::Response&) override {}
};

TEST(UsageRecords, RecordUsageLogsAndReachesTheRouter) {
    RuntimeConfig config(shipped_defaults());
    NoModels models;
    RecordingRouter router(config, models);
    ServerContext ctx;
    ctx.router = &router;
    NoopModelRoute route(&ctx);
    httplib::Request http_request;
    RouteSpec spec;
    RouteRequest request(http_request, spec);
    request.model = "qwen";

    nimbo::testing::LogCapture log;
    // Neither an object without usage nor a value that isn't an object leaves a record. Reading a
    // member of the second with operator[] would throw in nlohmann.
    record_usage(route.ctx, json::parse(R"({"choices": []})"), request);
    record_usage(route.ctx, json("usage"), request);
    EXPECT_TRUE(router.records.empty());

    record_usage(route.ctx, json::parse(R"({"usage": {"prompt_tokens": 100, "completion_tokens": 30},
        "timings": {"prompt_n": 100, "predicted_n": 30, "prompt_ms": 250, "predicted_per_second": 41.7}})"),
                 request);
    ASSERT_EQ(router.records.size(), 1u);
    EXPECT_EQ(router.records[0].first, "qwen");
    EXPECT_EQ(router.records[0].second.output_tokens, 30);
    EXPECT_TRUE(log.contains("Inference completed: model=qwen, tokens=130 (in=100, out=30), ttft=0.25s, tps=41.70"));

    // A counter of the wrong type is skipped; the answer and the other counts still count.
    EXPECT_NO_THROW(record_usage(
        route.ctx, json::parse(R"({"usage": {"prompt_tokens": "many", "completion_tokens": 4}})"), request));
    ASSERT_EQ(router.records.size(), 2u);
    EXPECT_EQ(router.records[1].second.input_tokens, 0);
    EXPECT_EQ(router.records[1].second.output_tokens, 4);

    // With the server the request went to, that server's identity counts it, found by no name.
    const TelemetryIdentity served{.model_name = "qwen-dispatched", .checkpoint = "q.gguf", .model_type = "llm"};
    record_usage(route.ctx, json::parse(R"({"usage": {"prompt_tokens": 7, "completion_tokens": 2}})"), request,
                 &served);
    // The list stays at two because usage with an identity goes past record_model_usage into the
    // router's own statistics. Those hold one entry, since the override kept the two earlier
    // records out.
    EXPECT_EQ(router.records.size(), 2u);
    const json metrics = router.stats_json()["model_metrics"];
    ASSERT_EQ(metrics.size(), 1u) << metrics;
    EXPECT_EQ(metrics[0]["model_name"], "qwen-dispatched") << metrics;
    EXPECT_EQ(metrics[0]["checkpoint"], "q.gguf") << metrics;
    EXPECT_EQ(metrics[0]["telemetry"]["input_tokens"], 7) << metrics;
    // The log names the model as the request did, although the usage was filed under
    // qwen-dispatched.
    EXPECT_TRUE(log.contains("Inference completed: model=qwen, tokens=9 (in=7, out=2), ttft=0.00s, tps=0.00"));

    // Counts at the ends of their range and times the two decimals hide or stretch.
    const std::pair<const char*, const char*> lines[] = {
        {R"({"usage": {"prompt_tokens": 2147483647, "completion_tokens": 2147483647}})",
         "tokens=4294967294 (in=2147483647, out=2147483647), ttft=0.00s, tps=0.00"},
        {R"({"usage": {"prompt_tokens": -5, "completion_tokens": 3, "decoding_speed_tps": 1e20},
             "timings": {"prompt_ms": -0.001}})",
         "tokens=-2 (in=-5, out=3), ttft=-0.00s, tps=100000000000000000000.00"},
        {R"({"usage": {"prompt_tokens": -2147483648, "completion_tokens": -1, "prefill_duration_ttft": 0.125,
             "decoding_speed_tps": 2.675}})",
         "tokens=-2147483649 (in=-2147483648, out=-1), ttft=0.12s, tps=2.67"},
    };
    // The sums 4294967294 and -2147483649 both lie outside a 32-bit int, so they have to be formed
    // in a wider type. The 1e20 speed prints in full, 24 characters, so the line has no small
    // fixed length. The exact tie 0.125 rounds to the even digit, 0.12, and 2.675 is stored
    // slightly below that value, which gives 2.67.
    for (const auto& [reply, line] : lines) {
        record_usage(route.ctx, json::parse(reply), request);
        EXPECT_TRUE(log.contains(std::string("Inference completed: model=qwen, ") + line)) << line;
    }
}

TEST(ErrorBodies, ShapesAndAnthropicTypes) {
    httplib::Response openai;
    // The quotes and the line break must come back escaped, or the body isn't valid JSON. Whole
    // strings can be compared because nlohmann::json keeps object keys sorted.
    write_error(openai, ErrorFormat::OpenAi, kAdminRequiredError, "say \"no\"\nplease");
    EXPECT_EQ(openai.status, 403);
    EXPECT_EQ(openai.body,
              R"({"error":{"code":"admin_required","message":"say \"no\"\nplease","type":"invalid_request_error"}})");

    httplib::Response plain;
    write_plain_error(plain, kUnexpectedError, "boom");
    EXPECT_EQ(plain.body, R"({"error":"boom"})");
    EXPECT_EQ(plain.status, 500);

    httplib::Response anthropic;
    write_error(anthropic, ErrorFormat::Anthropic, kInvalidJsonError, "bad");
    EXPECT_EQ(anthropic.body,
              R"({"error":{"code":"invalid_json","message":"bad","type":"invalid_request_error"},"type":"error"})");

    const std::pair<int, const char*> types[] = {{409, "conflict_error"},
                                                 {422, "invalid_request_error"},
                                                 {418, "invalid_request_error"},
                                                 {500, "api_error"},
                                                 {502, "api_error"},
                                                 {503, "api_error"},
                                                 {529, "overloaded_error"},
                                                 {413, "request_too_large"}};
    // The types for 409, 413 and 529 are their own. Here 418 is answered like 422, and 500, 502
    // and 503 share api_error, so 529 has to be told apart from the other 5xx codes.
    for (const auto& [status, type] : types) EXPECT_EQ(anthropic_error_type(status), type) << status;

    // A bare JSON value is passed on as its serialised text, so the string keeps its quotes. An
    // empty object gets a fixed message.
    EXPECT_EQ(anthropic_error_from_backend(json("oops"), 500)["error"]["message"], "\"oops\"");
    EXPECT_EQ(anthropic_error_from_backend(json::object(), 400)["error"]["message"], "backend error");
}

// Answers these lookups from a map: names resolve to themselves, no alias exists, and asking for
// the info of an unknown name throws.
class Catalog : public ModelManager {
public:
    std::map<std::string, ModelInfo> models;
    bool model_exists(const std::string& name) const override { return models.count(name) > 0; }
    std::optional<std::string> resolve_alias(const std::string&) const override { return std::nullopt; }
    std::string resolve_requested_name(const std::string& name) const override { return name; }
    ModelInfo get_model_info(const std::string& name) const override {
        const auto it = models.find(name);
        if (it == models.end()) throw std::runtime_error("Model not found: " + name);
        return it->second;
    }
};

TEST(AdminGate, GuardedDocuments) {
    Catalog catalog;
    catalog.models["omni"] =
        ModelInfo{.name = "omni", .checkpoints = {{"main", "org/manifest"}}, .recipe = "collection.omni"};
    catalog.models["plain"] = ModelInfo{.name = "plain", .checkpoints = {{"main", "org/model"}}, .recipe = "llamacpp"};
    // A key ending in _args guards the document whatever its value, even null or an empty string,
    // and the bare key args doesn't. The search reaches into recipe_options and the entries of a
    // models list. Changing the source is guarded for omni, whose recipe is a collection, and not
    // for plain. A collection recipe in the document is guarded once a checkpoint comes with it.
    const std::pair<const char*, bool> cases[] = {
        {R"({"llamacpp_args": "-ngl 1"})", true},
        {R"({"merge_args": null})", true},
        {R"({"_args": ""})", true},
        {R"({"args": "x"})", false},
        {R"({"recipe_options": {"vllm_args": ""}})", true},
        {R"({"audio_defaults": {"args": ""}})", false},
        {R"({"recipe": "collection.router", "checkpoint": "org/x"})", true},
        {R"({"recipe": "collection.router"})", false},
        {R"({"model_name": "omni", "source": "hf"})", true},
        {R"({"id": "omni", "registry_source": "hf"})", true},
        {R"({"model_name": "plain", "source": "hf"})", false},
        {R"({"models": [{"name": "a"}, {"name": "b", "recipe_options": {"merge_args": "x"}}]})", true},
        {R"(["llamacpp_args"])", false},
        {R"("llamacpp_args")", false},
    };
    for (const auto& [doc, guarded] : cases) {
        EXPECT_EQ(requires_admin_authorization(json::parse(doc), &catalog), guarded) << doc;
    }
    // Without a catalog the existing-model test cannot apply.
    EXPECT_FALSE(requires_admin_authorization(json::parse(R"({"model_name": "omni", "source": "hf"})"), nullptr));
    EXPECT_EQ(backends::select_backend_args(json::parse(R"({"llamacpp_args": 1, "args": 2, "merge_args": 3})")),
              json::parse(R"({"llamacpp_args": 1, "merge_args": 3})"));
}

TEST(RouteHelpers, LatestTagAndRecipes) {
    EXPECT_EQ(strip_latest_tag("qwen:latest"), "qwen");
    // Cutting the tag here would leave an empty name, so it stays. In the next case the name
    // doesn't end in exactly :latest.
    EXPECT_EQ(strip_latest_tag(":latest"), ":latest");
    EXPECT_EQ(strip_latest_tag("qwen:latest2"), "qwen:latest2");
    EXPECT_TRUE(backends::is_collection_recipe("collection.router"));
    EXPECT_FALSE(backends::is_collection_recipe("Collection.omni"));

    Catalog catalog;
    ServerContext ctx;
    ctx.model_manager = &catalog;
    // The catalog is empty, so no entry can match and the flag alone makes the difference between
    // the two results.
    EXPECT_EQ(resolve_model_name(&ctx, "qwen:latest", true), "qwen");
    EXPECT_EQ(resolve_model_name(&ctx, "qwen:latest", false), "qwen:latest");
}

TEST(RouteHelpers, RouteDecisionInReply) {
    json reply = {{"choices", json::array()}};
    httplib::Response response;
    attach_route_decision(reply, response, std::nullopt);
    EXPECT_FALSE(reply.contains("x_nimbari_route"));
    EXPECT_FALSE(response.has_header("x-nimbari-route"));

    RouteDecision decision;
    decision.default_used = true;
    attach_route_decision(reply, response, RouterDispatchResult{"router", "big", decision});
    EXPECT_EQ(reply["x_nimbari_route"]["default_used"], true);
    EXPECT_EQ(response.get_header_value("x-nimbari-route"), "default");
}

// A body taken over leaves the response as the library's set_content of a
// copy does: the body, one Content-Type, every other header as it was.
TEST(RouteHelpers, TakenContentIsTheLibrarysSetContentWithoutTheCopy) {
    const std::string big(100000, 'x');
    // The explicit length of 3 keeps the byte after the null, where the bare literal would give a
    // string of one character.
    const std::vector<std::pair<std::string, const char*>> bodies = {
        {R"({"choices":[]})", "application/json"},
        {"", "application/json"},
        {big, "text/event-stream"},
        {std::string("a\0b", 3), "text/plain; charset=utf-8"}};
    // httplib::Headers ignores case in names and may hold a name twice, so content-type and
    // Content-Type are two values of one header. Both must give way to the new one, while X-A
    // stays.
    const std::vector<httplib::Headers> heads = {
        {},
        {{"Content-Type", "text/html"}},
        {{"content-type", "a"}, {"Content-Type", "b"}, {"X-A", "1"}, {"x-nimbari-route", "default"}},
        {{"Cache-Control", "no-cache"}, {"Zeta", "z"}}};
    for (const auto& [body, type] : bodies) {
        for (const httplib::Headers& headers : heads) {
            httplib::Response copied;
            copied.status = 200;
            copied.headers = headers;
            httplib::Response taken = copied;
            copied.set_content(body, type);
            std::string moved = body;
            take_content(taken, std::move(moved), type);
            EXPECT_EQ(taken.body, copied.body);
            EXPECT_EQ(std::vector(taken.headers.begin(), taken.headers.end()),
                      std::vector(copied.headers.begin(), copied.headers.end()))
                << type << " over " << headers.size() << " headers";
            EXPECT_EQ(taken.status, copied.status);
            EXPECT_EQ(taken.content_length_, copied.content_length_);
            // One std::function can't be compared with another, so the test checks whether each
            // holds a target.
            EXPECT_EQ(bool(taken.content_provider_), bool(copied.content_provider_));
        }
    }
}

}  // namespace
