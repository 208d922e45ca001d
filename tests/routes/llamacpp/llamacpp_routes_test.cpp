// The llama.cpp routes over HTTP, with llama.cpp models whose child is the
// scripted backend: the model-less routes on the most recently used server,
// the rerank paths, and the SystemOne route with its checks and its key order.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/router/router.h"
#include "server/routes/llamacpp/llamacpp_routes.h"
#include "server/routes/llamacpp/recent_llamacpp.h"
#include "tests/support/scripted_llamacpp_routes.h"

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Each entry ends in a slash, so a test appends the bare route name: "/api/v0/" and "slots" give
// "/api/v0/slots".
constexpr const char* kPrefixes[] = {"/api/v0/", "/api/v1/", "/v0/", "/v1/"};

// The models are registered but not loaded, so a test starts with an empty router and needs load,
// or a request that loads its model, before a server can answer.
class LlamaCppRoutesTest : public nimbo::testing::ScriptedLlamaCppRoutes {
protected:
    // The labels decide which routes accept a model. "plain-classifier" differs from "decider" by
    // the missing "systemone" label, so its refusal shows that "classification" alone is not
    // enough.
    LlamaCppRoutesTest() {
        add_model("chat", {"chat"});
        add_model("ranker", {"reranking"});
        add_model("decider", {"classification", "systemone"});
        add_model("plain-classifier", {"classification"});
        harness_.add("speech", nimbo::ModelType::Transcription);  // a backend without slots or tokenizer
        serve(nimbo::register_llamacpp_routes);
    }

    // Uses EXPECT, since a fatal ASSERT does not compile in a function that returns a value; a
    // missing reply therefore leaves early as JSON null before it is dereferenced. The last
    // argument of parse turns exceptions off, so a body that is not JSON gives a discarded value
    // instead of throwing.
    json answer(const httplib::Result& reply, int status) {
        EXPECT_TRUE(reply);
        if (!reply) return nullptr;
        EXPECT_EQ(reply->status, status) << reply->body;
        return json::parse(reply->body, nullptr, false);
    }
};

}  // namespace

// No model loaded is the error table's 404, as for every route that needs a loaded model.
TEST_F(LlamaCppRoutesTest, ModelLessRoutesWithNothingLoadedAnswer404UnderEveryPrefix) {
    // The element is converted to std::string because a plain const char* could not be joined to a
    // literal with +.
    for (const std::string prefix : kPrefixes) {
        // The parentheses around the json literal are needed: the preprocessor does not treat
        // braces as grouping and would split the macro's arguments at the comma inside them.
        EXPECT_EQ(answer(get(prefix + "slots"), 404), (json{{"error", "No model loaded for slots query"}})) << prefix;
        EXPECT_EQ(answer(post(prefix + "tokenize", {{"content", "x"}}), 404),
                  (json{{"error", "No model loaded for tokenization"}}));
        EXPECT_EQ(answer(post(prefix + "slots/0?action=erase", json::object()), 404),
                  (json{{"error", "No model loaded for slots erase operation"}}));
    }
}

// Calls serve directly instead of over HTTP, so the unload can sit inside the callback and the
// eviction falls at the same point in each run. The client gets the same 404 and text as when
// nothing was loaded at all.
TEST_F(LlamaCppRoutesTest, AServerEvictedBetweenTheCheckAndTheCallIsNoModelLoadedEither) {
    load("chat");
    httplib::Response response;
    nimbo::Router& router = *harness_.router;
    nimbo::serve(router, response, "slots query", [&router] {
        router.unload_model("chat");  // gone after has_alive_server said yes
        return router.get_slots();
    });
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(json::parse(response.body), (json{{"error", "No model loaded for slots query"}}));
}

TEST_F(LlamaCppRoutesTest, ModelLessRoutesReachTheMostRecentlyUsedServer) {
    load("chat");
    // An unscripted child echoes the path and the request it got, so "path" and "request" in the
    // reply show what was forwarded to it.
    const json tokens = answer(post("/v1/tokenize", {{"content", "hello"}, {"with_pieces", true}}), 200);
    EXPECT_EQ(tokens["path"], "/tokenize");
    EXPECT_EQ(tokens["request"], (json{{"content", "hello"}, {"with_pieces", true}}));
    EXPECT_EQ(answer(get("/v1/slots"), 200)["path"], "/slots");

    // The largest 32-bit slot id reaches the child; one more never does.
    const json action = answer(post("/v1/slots/2147483647?action=save", {{"filename", "a.bin"}}), 200);
    EXPECT_EQ(action["path"], "/slots/2147483647");
    EXPECT_EQ(action["request"], (json{{"filename", "a.bin"}}));
    // 2147483647 is 2^31 - 1, the largest signed 32-bit value. One more is refused with a 400 that
    // repeats the id as the client wrote it.
    EXPECT_EQ(answer(post("/v1/slots/2147483648?action=save", json::object()), 400),
              (json{{"error", "Invalid slot ID: 2147483648"}}));
    EXPECT_EQ(answer(post("/v1/slots/0?action=delete", json::object()), 400)["code"], "invalid_argument");

    // The child's own error passes with its status.
    script_child("chat", {{"status", 501}, {"body", R"({"error": {"code": 501, "message": "no", "type": "x"}})"}});
    EXPECT_EQ(answer(get("/v1/slots"), 501)["error"]["message"], "no");

    // A server without the capability, used most recently, answers the router's refusal.
    harness_.load("speech");
    EXPECT_EQ(answer(get("/v1/slots"), 400)["error"]["type"], "unsupported_operation");
}

TEST_F(LlamaCppRoutesTest, RerankLoadsTheRerankerUnderEveryPathAndBecomesTheRecentServer) {
    // A model that is no reranker is refused before it loads.
    json refusal = answer(post("/v1/rerank", {{"model", "chat"}, {"query", "q"}, {"documents", {"a"}}}), 400);
    EXPECT_EQ(refusal["error"]["code"], "model_not_applicable");
    EXPECT_EQ(refusal["error"]["message"], "Model 'chat' is not a reranking model");
    // The count is still zero, which shows that the label check ran before any child was started.
    EXPECT_EQ(harness_.router->loaded_count(), 0u);
    for (const char* path : {"/v1/rerank", "/api/v1/reranking", "/v0/reranker"}) {
        // The three paths end at the child's one path, "/v1/rerank". The ":latest" suffix is gone
        // from the forwarded name, while ctx_size stays in the body, unlike on the SystemOne
        // route.
        const json echo = answer(
            post(path, {{"model", "ranker:latest"}, {"query", "q"}, {"documents", {"a", "b"}}, {"ctx_size", 64}}), 200);
        EXPECT_EQ(echo["path"], "/v1/rerank") << path;
        EXPECT_EQ(echo["request"],
                  (json{{"model", "ranker"}, {"query", "q"}, {"documents", {"a", "b"}}, {"ctx_size", 64}}));
    }
    // "chat" is made the most recent server first, so that the rerank call has something to
    // displace. The script is set on "ranker" alone: the tokens [1, 2] can come back only if the
    // rerank made it the recent server, as "chat" would echo the request.
    load("chat");
    post("/v1/rerank", {{"model", "ranker"}, {"query", "q"}, {"documents", {"a"}}});
    script_child("ranker", {{"body", R"({"tokens": [1, 2]})"}, {"content_type", "application/json"}});
    EXPECT_EQ(answer(post("/v1/tokenize", {{"content", "x"}}), 200), (json{{"tokens", {1, 2}}}));

    EXPECT_EQ(answer(post("/v1/rerank", {{"query", "q"}, {"documents", {"a"}}}), 400)["error"]["code"],
              "missing_argument");
    EXPECT_EQ(
        answer(post("/v1/rerank", {{"model", "nothing"}, {"query", "q"}, {"documents", {"a"}}}), 404)["error"]["code"],
        "model_not_found");
}

TEST_F(LlamaCppRoutesTest, SystemOneForwardsTheDocumentAndAnswersInTheirOwnKeyOrder) {
    // Options in the client's order (not sorted), an alias-free name, and ctx_size never forwarded.
    const std::string body =
        R"({"model":"decider","state":"my order came twice","ctx_size":256,"questions":{"route":{"type":"choice",)"
        R"("instructions":"team?","criteria":{"technical":null,"billing":null}}}})";
    // The body is sent and compared as text because nlohmann::json sorts object keys: it would put
    // "billing" before "technical" and hide a change of order.
    const json echo = answer(post_text("/v1/systemone", body), 200);
    EXPECT_EQ(echo["path"], "/v1/systemone");
    EXPECT_EQ(echo["body_text"],
              R"({"model":"decider","state":"my order came twice","questions":{"route":{"type":"choice",)"
              R"("instructions":"team?","criteria":{"technical":null,"billing":null}}}})");

    script_child("decider", {{"body", R"({"model":"x","answers":{"zeta":{"type":"noul","noul":0.5},)"
                                      R"("alpha":{"type":"noul","noul":0.25}}})"},
                             {"content_type", "application/json"}});
    const auto reply = post_text("/v1/systemone", body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << reply->body;
    EXPECT_LT(reply->body.find("zeta"), reply->body.find("alpha")) << reply->body;
    // The child named its model "x"; the route answers with the name the client asked for.
    EXPECT_EQ(ordered_json::parse(reply->body)["model"], "decider");
}

TEST_F(LlamaCppRoutesTest, SystemOneChecksComeBeforeAnyLoad) {
    const json questions = {{"q", {{"type", "noul"}, {"instructions", "?"}}}};
    const struct {
        json body;
        int status;
        const char* message;
    } cases[] = {
        {{{"model", "decider"}, {"state", "s"}, {"questions", json::object()}},
         400,
         "\"questions\" must be a non-empty object"},
        {{{"state", "s"}, {"questions", questions}},
         400,
         "No 'model' specified and no single classification model is loaded (load one, or name it in the request)"},
        {{{"model", "plain-classifier"}, {"state", "s"}, {"questions", questions}},
         400,
         "model 'plain-classifier' is not a SystemOne decision model (it needs the 'classification' and 'systemone' "
         "labels on a backend that answers /v1/systemone, such as llamacpp or rvb)"},
        {{{"model", "chat"}, {"state", "s"}, {"questions", questions}},
         400,
         "model 'chat' is not a SystemOne decision model (it needs the 'classification' and 'systemone' labels on a "
         "backend that answers /v1/systemone, such as llamacpp or rvb)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(answer(post("/v1/systemone", c.body), c.status)["error"]["message"], c.message) << c.body.dump();
    }
    // None of the refused requests, not even those naming a registered model, left a server
    // running.
    EXPECT_EQ(harness_.router->loaded_count(), 0u);

    // With the one classification model loaded, a request without "model" uses it.
    load("decider");
    // Without "model" this body has the shape of the table's second case, which got a 400 while
    // nothing was loaded.
    const json echo = answer(post("/v1/systemone", {{"state", "s"}, {"questions", questions}}), 200);
    EXPECT_EQ(echo["request"]["model"], "decider");
}
