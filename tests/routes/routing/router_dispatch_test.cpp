// Text requests naming a routing collection, dispatched in process through the
// chat completions, completions and responses routes over a router of test
// backend kinds: the candidate the policy picks serves the request, the
// decision travels in the header, the body and the first streamed event, a
// failing dispatch falls back to the default visibly, and requests that name
// no routable collection pass untouched.

#include "server/routes/routing/router_dispatch.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/core/route_decision.h"
#include "server/core/route_registry.h"
#include "server/routes/openai/text/text_routes.h"
#include "server/routing_policy/route_policy.h"
#include "server/services/model_loader.h"
#include "tests/support/log_capture.h"
#include "tests/support/router_harness.h"
#include "tests/support/test_backend_kinds.h"

namespace {

using nimbo::CallRecord;
using nimbo::ModelInfo;
using nimbo::testing::CollectingSink;
using nimbo::testing::LogCapture;
using nlohmann::json;

// The routing summary the record of the last text call carried.
std::string seen_summary;

// Answers every text operation with what it was asked; a completion with choices, as the route wants.
class EchoServer : public nimbo::testing::TestKindServer<> {
public:
    using TestKindServer::TestKindServer;
    // Runs when a text request reaches this backend. It saves the route summary of the call record
    // before handing over to the base, so a test can tell a call that carried no summary (an empty
    // string) from no call at all (the marker text that post() sets).
    nimbo::TextReply text_reply(nimbo::TextKind kind, const json& request, const CallRecord& call) override {
        seen_summary = call.telemetry.route_summary;
        return TestKindServer::text_reply(kind, request, call);
    }
    // The echoed body comes back under "request", which is how the tests see what the candidate
    // was really sent, after any rewriting on the way.
    json completion(const json& request, const CallRecord&) override {
        json answer = nimbo::testing::echo("completion", request, this);
        answer["choices"] = json::array();
        return answer;
    }
};

// Two rules over two candidates: "write some code" contains the keyword and goes to big, a text of
// 40 characters or more goes to big through "long", and "hello" matches neither and ends at the
// default, small.
const json kPolicy = json::parse(R"({
  "version": "1", "recipe": "collection.router", "components": ["small", "big"],
  "routing": {"candidates": ["small", "big"], "default_model": "small",
              "rules": [{"id": "code", "match": {"keywords_any": ["code"]}, "route_to": "big"},
                        {"id": "long", "match": {"min_chars": 40}, "route_to": "big"}]}})");

// An in-process server without sockets: the registry dispatches a hand-built request to the text
// routes, whose context points at the router, the models and the loader held by this fixture.
class RouterDispatchTest : public ::testing::Test {
protected:
    // The routes get the address of ctx_, so the context has to stay in place for as long as
    // requests are dispatched through registry_.
    RouterDispatchTest() : loader_(harness_.router.get(), &harness_.models) {
        // The backend receives its script through a shared pointer, so a test can set what a model
        // streams through harness_.script().
        harness_.kinds["echo"] = [](std::shared_ptr<nimbo::testing::BackendScript> script) {
            return std::make_unique<EchoServer>(std::move(script));
        };
        harness_.add("small", nimbo::ModelType::Llm, "echo");
        harness_.add("big", nimbo::ModelType::Llm, "echo");
        add_collection("picker");
        // Has the router recipe but no compiled policy: it looks like a routing collection, yet
        // there are no rules to choose a candidate by.
        harness_.models.add(ModelInfo{.name = "bare", .recipe = "collection.router", .downloaded = true});
        ctx_.router = harness_.router.get();
        ctx_.model_manager = &harness_.models;
        ctx_.model_loader = &loader_;
        nimbo::register_openai_text_routes(registry_, &ctx_);
    }

    // Compiles the same policy under another name. Collections added here differ in name alone,
    // which gives a test its own share of state that is kept per collection.
    void add_collection(const std::string& name) {
        harness_.models.add(ModelInfo{.name = name,
                                      .recipe = "collection.router",
                                      .downloaded = true,
                                      .route_policy = nimbo::compile_route_policy_document(kPolicy, {})});
    }

    // Starts from a fresh response and resets the summary marker, so no header or summary left by
    // an earlier request can satisfy a later check. The parse does not throw: a body that is not
    // JSON gives a discarded value, which suits a streamed answer whose content is not in the
    // body.
    json post(const std::string& path, const json& body) {
        httplib::Request request;
        request.method = "POST";
        request.path = path;
        request.body = body.dump();
        response_ = httplib::Response();
        seen_summary = "(no text call)";
        EXPECT_TRUE(registry_.dispatch(request, response_)) << path;
        return json::parse(response_.body, nullptr, false);
    }
    // Members of extra are merged last, so they replace a member of the same name in the body.
    json chat(const std::string& model, const json& messages, json extra = json::object()) {
        json body = {{"model", model}, {"messages", messages}};
        body.update(extra);
        return post("/v1/chat/completions", body);
    }
    static json user(const std::string& text) { return json::array({{{"role", "user"}, {"content", text}}}); }

    // Declared first because loader_ is built from its router and models. Members are destroyed in
    // reverse order, so the registry, the context and the loader go before the objects they point
    // at.
    nimbo::testing::RouterHarness harness_;
    nimbo::ModelLoader loader_;
    nimbo::ServerContext ctx_;
    nimbo::RouteRegistry registry_;
    // Kept after post() returns, since the tests read the status, the headers and the content
    // provider besides the parsed body.
    httplib::Response response_;
};

TEST_F(RouterDispatchTest, EachTextRouteSendsTheRequestToTheCandidateItsRulesChoose) {
    // Exactly the bound of the "long" rule, so the case also fixes that min_chars is inclusive: 40
    // matches, 39 would not.
    const std::string long_text(40, 'x');
    // The header column is the id of the matched rule, or "default" when none matched. The loop
    // derives the expected default_used and matched_rule from it, so no rule of the policy may
    // itself be called "default".
    struct Case {
        const char* path;
        json body;
        std::string to;
        std::string header;
    } cases[] = {
        {"/v1/chat/completions", {{"model", "picker"}, {"messages", user("write some code")}}, "big", "code"},
        {"/v1/chat/completions", {{"model", "picker"}, {"messages", user(long_text)}}, "big", "long"},
        {"/v1/chat/completions", {{"model", "picker"}, {"messages", user("hello")}}, "small", "default"},
        {"/v1/completions", {{"model", "picker"}, {"prompt", "code it"}}, "big", "code"},
        {"/v1/responses", {{"model", "picker"}, {"input", "hi"}}, "small", "default"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.dump());
        json body = c.body;
        // Sent explicitly, so there is a member to strip from the forwarded body. The value false
        // also means that the decision must come without a trace.
        body["route_trace"] = false;
        const json reply = post(c.path, body);
        // Stops at a failed request, because reply is const and reading an absent key of a const
        // json with operator[] is undefined.
        ASSERT_EQ(response_.status, 200) << reply;
        // The candidate saw the rewritten body: its own name, no route_trace.
        EXPECT_EQ(reply["request"]["model"], c.to);
        EXPECT_FALSE(reply["request"].contains("route_trace"));
        EXPECT_EQ(response_.get_header_value("x-nimbari-route"), c.header);
        const json& decision = reply["x_nimbari_route"];
        EXPECT_EQ(decision["route_to"], c.to);
        EXPECT_EQ(decision["default_used"], c.header == "default");
        EXPECT_FALSE(decision.contains("trace"));
        // The record names a default as an empty matched_rule where the header says "default". For
        // "hello" the summary is to "small", matched_rule "" and default_used true. Comparing
        // whole objects also refuses any further member.
        EXPECT_EQ(json::parse(seen_summary), (json{{"collection", "picker"},
                                                   {"to", c.to},
                                                   {"matched_rule", c.header == "default" ? "" : c.header},
                                                   {"default_used", c.header == "default"}}));
    }
    // The cases chose both candidates in turn, so both must be loaded at the end: serving one did
    // not push out the other.
    EXPECT_TRUE(harness_.router->is_model_loaded("big"));
    EXPECT_TRUE(harness_.router->is_model_loaded("small"));
}

TEST_F(RouterDispatchTest, TheTraceSwitchFillsTheTraceWithEveryEvaluatedLeaf) {
    // "hello" fails both rules, so evaluation runs through the whole policy: the keyword is
    // missing and 5 characters are fewer than 40, which gives two false leaves.
    const json reply = chat("picker", user("hello"), {{"route_trace", true}});
    ASSERT_EQ(response_.status, 200) << reply;
    const json& trace = reply["x_nimbari_route"]["trace"];
    ASSERT_EQ(trace.size(), 2u) << trace;
    EXPECT_EQ(trace[0]["result"], false);
    EXPECT_EQ(trace[1]["result"], false);
}

TEST_F(RouterDispatchTest, AStreamCarriesTheDecisionInItsFirstEventOnly) {
    // The blank line that ends each chunk closes a server-sent event, so these are two data events
    // and the closing marker.
    harness_.script("big")->stream_chunks = {"data: {\"n\":1}\n\n", "data: {\"n\":2}\n\n", "data: [DONE]\n\n"};
    chat("picker", user("code please"), {{"stream", true}});
    EXPECT_EQ(response_.get_header_value("x-nimbari-route"), "code");
    // Calling an empty std::function throws, so the test stops here when the route set no
    // provider.
    ASSERT_TRUE(response_.content_provider_);
    CollectingSink out;
    // Plays the HTTP server's part. One call has to write the whole stream and finish it, as
    // out.done confirms below.
    EXPECT_TRUE(response_.content_provider_(0, 0, out.sink));
    // The decision is added inside the first event's own object, after its members: {"n":1} turns
    // into {"n":1,"x_nimbari_route":{...}}.
    const std::string first = "data: {\"n\":1,\"x_nimbari_route\":{";
    EXPECT_EQ(out.written.compare(0, first.size(), first), 0) << out.written;
    EXPECT_NE(out.written.find("\"route_to\":\"big\""), std::string::npos) << out.written;
    // The later events must pass byte for byte. The leading blank line belongs to the first event,
    // whose end must survive the insertion.
    const std::string rest = "\n\ndata: {\"n\":2}\n\ndata: [DONE]\n\n";
    EXPECT_EQ(out.written.substr(out.written.size() - rest.size()), rest);
    EXPECT_TRUE(out.done);
}

TEST_F(RouterDispatchTest, AFailingDispatchFallsBackToTheDefaultSayingWhyAndWarnsOncePerMinute) {
    // Its own collection: the warning throttle is kept per collection for the process.
    add_collection("failing-picker");
    // The route's schema passes it; reading the features of its content part throws.
    const json odd_part =
        json::array({{{"role", "user"}, {"content", json::array({{{"type", 5}, {"text", "code"}}})}}});
    LogCapture log;
    const json reply = chat("failing-picker", odd_part);
    ASSERT_EQ(response_.status, 200) << reply;
    // The part's text holds "code", which the rules would send to big. Landing on small shows that
    // the default was taken without a rule deciding.
    EXPECT_EQ(reply["request"]["model"], "small");
    EXPECT_EQ(response_.get_header_value("x-nimbari-route"), "default");
    const json& decision = reply["x_nimbari_route"];
    EXPECT_EQ(decision["default_used"], true);
    // The request did not ask for a trace, yet a fallback carries one entry, so that the client
    // can see the reason.
    ASSERT_EQ(decision["trace"].size(), 1u) << decision;
    EXPECT_EQ(decision["trace"][0]["condition"], "fail_open");
    EXPECT_EQ(decision["trace"][0]["result"], false);
    // Looks for one word of the JSON type error about the numeric "type", not for its full
    // wording.
    EXPECT_NE(decision["trace"][0]["error"].get<std::string>().find("string"), std::string::npos) << decision;
    EXPECT_TRUE(log.contains("Router collection dispatch failed for 'failing-picker': "));
    EXPECT_TRUE(log.contains("; failing open to 'small'"));

    // A second capture is needed, as the first already holds the warning. The fallback itself must
    // still happen; the throttle concerns the log line alone.
    LogCapture again;
    chat("failing-picker", odd_part);
    EXPECT_EQ(response_.get_header_value("x-nimbari-route"), "default");
    EXPECT_FALSE(again.contains("Router collection dispatch failed")) << "the warning is throttled";
}

TEST_F(RouterDispatchTest, RequestsNamingNoRoutableCollectionPassUntouched) {
    // Served in turn after a routed request: none of its summary reaches the next one's record.
    ASSERT_EQ(chat("picker", user("code"))["request"]["model"], "big");
    // Shows that the routed call did leave a summary, without which the empty one checked below
    // would prove nothing.
    EXPECT_NE(seen_summary, "");
    const json plain = chat("small", user("code"), {{"route_trace", true}});
    ASSERT_EQ(response_.status, 200) << plain;
    EXPECT_EQ(plain["request"]["model"], "small");
    // For a plain model route_trace is just another member of the body, so it is forwarded and not
    // stripped.
    EXPECT_EQ(plain["request"]["route_trace"], true);
    EXPECT_FALSE(plain.contains("x_nimbari_route"));
    EXPECT_FALSE(response_.has_header("x-nimbari-route"));
    // Empty and not the marker text: the model was called, and its record carried no summary.
    EXPECT_EQ(seen_summary, "");

    LogCapture log;
    const json bare = chat("bare", user("code"));
    EXPECT_TRUE(log.contains("Router collection 'bare' has no parsed routing policy"));
    EXPECT_FALSE(response_.has_header("x-nimbari-route"));
    EXPECT_FALSE(bare.contains("x_nimbari_route")) << bare;
    EXPECT_EQ(seen_summary, "(no text call)") << "a collection with no policy reaches no candidate";
}

TEST(RoutingConversationKey, ReadsOnlyTheFirstSystemAndUserTurns) {
    // Hashes a request body given as JSON text, so the cases below can be compared by their bodies
    // alone.
    const auto key = [](const char* body) { return nimbo::routing_conversation_key(json::parse(body)); };
    const uint64_t offset_basis = 0xcbf29ce484222325ULL;
    const uint64_t first =
        key(R"({"messages": [{"role": "system", "content": "s"}, {"role": "user", "content": "u"}]})");
    // The order of the roles, the assistant turn and the second user turn leave the key as it was,
    // so a conversation keeps its key while turns are added to it.
    EXPECT_EQ(first, key(R"({"messages": [{"role": "user", "content": "u"}, {"role": "assistant", "content": "a"},
                                         {"role": "system", "content": "s"}, {"role": "user", "content": "later"}]})"));
    // The same texts under "input" instead of "messages", once as a text part and once as a bare
    // string in the content array, give the same key.
    EXPECT_EQ(first, key(R"({"input": [{"role": "system", "content": [{"type": "text", "text": "s"}]},
                                      {"role": "user", "content": ["u"]}]})"));
    EXPECT_NE(first, key(R"({"messages": [{"role": "system", "content": "s"}, {"role": "user", "content": "v"}]})"));
    // The separator keeps the system text apart from the user text.
    EXPECT_NE(key(R"({"messages": [{"role": "system", "content": "su"}]})"),
              key(R"({"messages": [{"role": "system", "content": "s"}, {"role": "user", "content": "u"}]})"));
    EXPECT_EQ(key(R"({"prompt": "abc"})"), key(R"({"input": "abc"})"));
    // The items of a prompt array are joined with nothing between them: "a" and "bc" hash like
    // "abc".
    EXPECT_EQ(key(R"({"prompt": ["a", "bc"]})"), key(R"({"input": "abc"})"));
    // Nothing to read, so no byte is hashed and the starting value comes back. An empty messages
    // array differs, since there the separator is still fed.
    EXPECT_EQ(key(R"({"temperature": 1})"), offset_basis);
    EXPECT_EQ(key(R"([1, 2])"), offset_basis);
    // FNV-1a of 0x1F alone: one byte fed over the offset basis.
    EXPECT_EQ(key(R"({"messages": []})"), (offset_basis ^ 0x1FULL) * 0x100000001b3ULL);
}

TEST(RouteSummary, TakesTheScalarCostMembersThatDoNotClash) {
    nimbo::RouterDispatchResult result{.collection = "picker", .target = "big"};
    result.decision.route_to = "big";
    // Of these, cost_tier and latency_ms_hint are taken as scalars. The "to" member would
    // overwrite the summary's own target, "nested" is an object, and "other" lies outside
    // estimated_cost, so all three are left out.
    result.decision.outputs = {
        {"estimated_cost",
         {{"cost_tier", "low"}, {"latency_ms_hint", 120}, {"to", "elsewhere"}, {"nested", {{"a", 1}}}}},
        {"other", 1}};
    EXPECT_EQ(nimbo::route_summary_json(result), (json{{"collection", "picker"},
                                                       {"to", "big"},
                                                       {"matched_rule", ""},
                                                       {"default_used", false},
                                                       {"cost_tier", "low"},
                                                       {"latency_ms_hint", 120}}));
    // An estimated_cost that is a plain string has no members to take, so the four fixed ones
    // remain.
    result.decision.outputs = {{"estimated_cost", "low"}};
    EXPECT_EQ(nimbo::route_summary_json(result).size(), 4u);
}

}  // namespace
