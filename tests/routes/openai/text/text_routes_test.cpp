// The chat completions, completions, Responses and embeddings routes over a
// router of test backend kinds, dispatched in process.

#include "server/routes/openai/text/text_routes.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/core/route_registry.h"
#include "server/services/model_loader.h"
#include "tests/support/log_capture.h"
#include "tests/support/router_harness.h"
#include "tests/support/test_backend_kinds.h"

namespace {

using nimbo::ModelInfo;
using nimbo::ModelType;
using nimbo::testing::LogCapture;
using nlohmann::json;

using EchoServer = nimbo::testing::TestKindServer<nimbo::testing::AnswersEmbeddings>;

// Requests go straight to the registry, with no socket and no HTTP server between. The helpers
// build a body, dispatch it and return the parsed reply, leaving the status in status_. The "echo"
// kind answers with the operation it was asked for and the request it saw, under "op" and
// "request", so a test can check what got past the route. Nothing is loaded at the start, which
// lets a loaded count of 0 prove that a refusal came early.
class TextRoutesTest : public ::testing::Test {
protected:
    // loader_ takes the router out of harness_, which is why harness_ is declared before it.
    TextRoutesTest() : loader_(harness_.router.get(), &harness_.models) {
        harness_.kinds["echo"] = [](std::shared_ptr<nimbo::testing::BackendScript> script) {
            return std::make_unique<EchoServer>(std::move(script));
        };
        harness_.add("scripted");
        harness_.add("echo", ModelType::Llm, "echo");
        harness_.add("embed", ModelType::Embedding, "echo");
        // A collection with no components, for the tests of what happens when nothing in it can
        // chat.
        harness_.models.add(ModelInfo{.name = "omni", .recipe = "collection.omni", .downloaded = true});
        ctx_.router = harness_.router.get();
        ctx_.model_manager = &harness_.models;
        ctx_.model_loader = &loader_;
        nimbo::register_openai_text_routes(registry_, &ctx_);
    }

    json post(const std::string& path, const json& body) { return post_text(path, body.dump()); }
    // Takes raw text so that a malformed body can be sent too. A reply that is not JSON comes back
    // as a discarded value and does not throw, so the caller's own check reports it.
    json post_text(const std::string& path, const std::string& body) {
        httplib::Request request;
        request.method = "POST";
        request.path = path;
        request.body = body;
        httplib::Response response;
        EXPECT_TRUE(registry_.dispatch(request, response)) << path;
        status_ = response.status;
        return json::parse(response.body, nullptr, false);
    }
    json chat(const std::string& model, json extra = json::object()) {
        json body = {{"model", model}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
        // The extra members are merged last, so they can replace the model and the messages as
        // well as add to them.
        body.update(extra);
        return post("/v1/chat/completions", body);
    }

    nimbo::testing::RouterHarness harness_;
    nimbo::ModelLoader loader_;
    nimbo::ServerContext ctx_;
    nimbo::RouteRegistry registry_;
    // Overwritten by each post, so it must be checked before the next one is sent.
    int status_ = 0;
};

TEST_F(TextRoutesTest, ChatRepliesPassThroughWithTheStatusTheyNameAndTheLogLineSaysIt) {
    // The status follows from the reply alone: without an "error" it is 200; a "status_code" is
    // taken from the error or from its "details", as with 503 and 502; otherwise the type decides,
    // 400 for "unsupported_operation" and 404 for "model_not_loaded"; a type not known this way
    // gives 500.
    struct Case {
        json reply;
        int status;
        const char* logged;
    };
    const Case cases[] = {
        {json::parse(R"({"choices": [], "id": "x"})"), 200, "POST /v1/chat/completions - 200 OK"},
        {json::parse(R"({"error": {"type": "unsupported_operation", "message": "no"}})"), 400,
         "POST /v1/chat/completions - 400 Bad Request"},
        {json::parse(R"({"error": {"status_code": 503, "message": "busy"}})"), 503,
         "POST /v1/chat/completions - 503 Service Unavailable"},
        {json::parse(R"({"error": {"details": {"status_code": 502}}})"), 502,
         "POST /v1/chat/completions - 502 Bad Gateway"},
        {json::parse(R"({"error": {"type": "model_not_loaded"}})"), 404, "POST /v1/chat/completions - 404 Not Found"},
        {json::parse(R"({"error": {"type": "other"}})"), 500, "POST /v1/chat/completions - 500 Internal Server Error"},
    };
    for (const Case& c : cases) {
        // The answer refers to c and does not copy it, which holds because cases outlives the loop
        // and each turn sets a new answer before it posts.
        harness_.script("scripted")->answer = [&c](nimbo::WrappedServer&) { return c.reply; };
        // A new capture for each case, so that the count below sees the lines of one request.
        LogCapture log;
        EXPECT_EQ(chat("scripted"), c.reply);
        EXPECT_EQ(status_, c.status) << c.reply;
        EXPECT_TRUE(log.contains(c.logged)) << c.reply;
        if (c.status != 200) {
            EXPECT_FALSE(log.contains(" - 200 OK")) << c.reply;
        }
        // Once, and a backend's refusal of the client's request is information.
        int told = 0;
        for (const auto& record : log.records()) {
            if (record.message.find(c.logged) == std::string::npos) continue;
            ++told;
            // 500, 502 and 503 are expected as errors, 200, 400 and 404 as information.
            EXPECT_EQ(record.severity, c.status >= 500 ? nimbo::log::Severity::Error : nimbo::log::Severity::Info)
                << record.message;
        }
        EXPECT_EQ(told, 1) << c.reply;
    }
}

TEST_F(TextRoutesTest, ChatSwitchesThinkingOffBeforeTheBackendSeesTheBody) {
    const json reply = chat("echo", {{"enable_thinking", false}, {"temperature", 0.5}, {"extra", 1}});
    EXPECT_EQ(status_, 200);
    const json& seen = reply["request"];
    EXPECT_EQ(seen["reasoning_effort"], "none");
    EXPECT_EQ(seen["chat_template_kwargs"], json::parse(R"({"enable_thinking": false})"));
    // The switch also acts on the prompt: "/no_think" and a newline go in front of the user's
    // "hi".
    EXPECT_EQ(seen["messages"][0]["content"], "/no_think\nhi");
    EXPECT_FALSE(seen.contains("enable_thinking"));
    // Arguments the route does not name, and forwarded ones, reach the backend as sent.
    EXPECT_EQ(seen["temperature"], 0.5);
    EXPECT_EQ(seen["extra"], 1);
}

// Each route refuses a model of a kind it cannot serve before it loads it,
// as the client's mistake.
TEST_F(TextRoutesTest, ModelsOfAKindTheRouteCannotServeAreRefusedBeforeTheyLoad) {
    harness_.add("speech", ModelType::Transcription, "echo");
    const json chat_refusal = chat("embed");
    EXPECT_EQ(status_, 400);
    EXPECT_EQ(
        chat_refusal,
        json::parse(
            R"({"error": {"message": "This model does not support chat completion. Only LLM models support this endpoint.", "type": "invalid_request_error"}})"));
    const struct {
        const char* path;
        json body;
        const char* message;
    } cases[] = {
        {"/v1/completions",
         {{"model", "embed"}, {"prompt", "x"}},
         "This model does not support completion. Only LLM models support this endpoint."},
        {"/v1/responses", {{"model", "embed"}, {"input", "x"}}, "Model 'embed' is not an LLM"},
        {"/v1/embeddings",
         {{"model", "speech"}, {"input", "x"}},
         "Model 'speech' is not an embedding model, so it cannot embed text: use a model labelled 'embeddings' (GET "
         "/v1/models lists each model's labels)"},
    };
    for (const auto& c : cases) {
        json refusal = post(c.path, c.body);
        EXPECT_EQ(status_, 400) << c.path << ": " << refusal;
        EXPECT_EQ(refusal["error"]["message"], c.message) << c.path;
    }
    // Counted before the embeddings request below, which does load a model.
    EXPECT_EQ(harness_.router->loaded_count(), 0u);
    // An LLM's backend, not the route, says whether it embeds.
    EXPECT_EQ(post("/v1/embeddings", {{"model", "echo"}, {"input", "x"}})["op"], "embeddings");
}

// The name a request sends is read once on its way (the route's resolution,
// the collection checks, the load check, the LLM check, the dispatch); each
// name is answered as it was when each step resolved it again: the status,
// the error's code, the name the backend got and the servers loaded.
TEST_F(TextRoutesTest, EachRequestedNameIsAnsweredAsWhenEveryStepResolvedItAgain) {
    // Two models with the same prefix, so that the bare name can be tried in both states: a row
    // loads user.scoped before "scoped" is asked for, while user.unloaded is left unloaded and its
    // bare name ends in a 404.
    harness_.add("user.scoped", ModelType::Llm, "echo");
    harness_.add("user.unloaded", ModelType::Llm, "echo");
    struct Case {
        std::string path;
        std::string model;
        int status;
        std::string outcome;  // the backend's op and the model it got, or the error's code or message
        // Counts all servers loaded so far, not those of this row, so the rows depend on their
        // order: "echo" makes it 1, "user.scoped" makes it 2, and the refusals after that leave it
        // at 2.
        size_t loaded;
    };
    const std::vector<Case> cases = {
        {"/v1/chat/completions", "echo", 200, "chat_completion echo", 1},
        {"/v1/chat/completions", "echo:latest", 200, "chat_completion echo", 1},
        // The test backend's completion has no choices.
        {"/v1/completions", "echo:latest", 500, "Backend returned invalid response format", 1},
        {"/v1/responses", "echo:latest", 200, "responses echo", 1},
        {"/v1/chat/completions", "user.scoped", 200, "chat_completion user.scoped", 2},
        // The bare name has no record of its own but finds the server loaded under its key.
        {"/v1/chat/completions", "scoped", 200, "chat_completion scoped", 2},
        // Not loaded, it is not known to the loader by that name.
        {"/v1/completions", "unloaded", 404, "model_not_found", 2},
        // Refused before the load.
        {"/v1/chat/completions", "embed", 400,
         "This model does not support chat completion. Only LLM models support this endpoint.", 2},
        {"/v1/completions", "embed:latest", 400,
         "This model does not support completion. Only LLM models support this endpoint.", 2},
        {"/v1/chat/completions", "omni", 500, "Collection 'omni' has no chat-capable component", 2},
        {"/v1/chat/completions", "nothing", 404, "model_not_found", 2},
        {"/v1/responses", "nothing:latest", 404, "model_not_found", 2},
    };
    // Puts the reply shapes into one string. An answer from the backend gives, for example,
    // "chat_completion echo"; an error that is a plain string gives that string; an error object
    // gives its code, or its message where it has no code, as with the refusal of "embed".
    const auto outcome = [](const json& answer) -> std::string {
        if (answer.contains("op"))
            return answer["op"].get<std::string>() + " " + answer["request"]["model"].get<std::string>();
        const json& error = answer["error"];
        if (error.is_string()) return error.get<std::string>();
        return error.contains("code") ? error["code"].get<std::string>() : error["message"].get<std::string>();
    };
    // Adds the one member each path requires besides the model, since without it the answer would
    // be a missing argument and the name would not be tested.
    const auto ask = [&](const std::string& path, const std::string& model) {
        json body = {{"model", model}};
        if (path == "/v1/chat/completions") body["messages"] = {{{"role", "user"}, {"content", "hi"}}};
        if (path == "/v1/completions") body["prompt"] = "hi";
        if (path == "/v1/responses") body["input"] = "hi";
        return post(path, body);
    };
    for (const Case& c : cases) {
        const json answer = ask(c.path, c.model);
        EXPECT_EQ(status_, c.status) << c.path << " " << c.model << ": " << answer;
        EXPECT_EQ(outcome(answer), c.outcome) << c.path << " " << c.model << ": " << answer;
        EXPECT_EQ(harness_.router->loaded_count(), c.loaded) << c.path << " " << c.model;
    }

    // Unloaded since: the next request loads it again.
    harness_.router->unload_model("echo");
    EXPECT_EQ(outcome(ask("/v1/chat/completions", "echo")), "chat_completion echo");
    // One load from the table and one after the unload.
    EXPECT_EQ(harness_.script("echo")->loads, 2);
    // Gone from the model set while loaded: its server still answers.
    harness_.models.remove("echo");
    EXPECT_EQ(outcome(ask("/v1/chat/completions", "echo")), "chat_completion echo");
    EXPECT_EQ(status_, 200);
    // Still 2: the answer came from the running server and not from a new load.
    EXPECT_EQ(harness_.script("echo")->loads, 2);
}

TEST_F(TextRoutesTest, CompletionsWithoutChoicesAnswerAnInvalidFormat) {
    // The braces around "a" and "b" make an array of two strings, so the prompt takes its array
    // form here.
    const json answer = post("/v1/completions", {{"model", "echo"}, {"prompt", {"a", "b"}}, {"logprobs", 5}});
    EXPECT_EQ(status_, 500);
    // The error is a plain string here and not an object with a message and a type.
    EXPECT_EQ(answer, json::parse(R"({"error": "Backend returned invalid response format"})"));
}

TEST_F(TextRoutesTest, ResponsesAndEmbeddingsReturnTheBackendsAnswer) {
    const json response = post("/v1/responses", {{"model", "echo"}, {"input", "hi"}, {"previous_response_id", "r1"}});
    EXPECT_EQ(status_, 200);
    EXPECT_EQ(response["op"], "responses");
    EXPECT_EQ(response["request"]["previous_response_id"], "r1");

    // Token ids pass as they came.
    const json vectors = post("/api/v1/embeddings", {{"model", "embed"}, {"input", {{7, 8}, {9}}}});
    EXPECT_EQ(status_, 200);
    EXPECT_EQ(vectors["op"], "embeddings");
    // The expected ids are parsed from text, so the check does not rest on how nested braces are
    // read as JSON. Both the grouping and the integers must survive.
    EXPECT_EQ(vectors["request"]["input"], json::parse("[[7, 8], [9]]"));
}

TEST_F(TextRoutesTest, AnOmniCollectionWithoutAChatComponentFailsWithoutLoadingAnything) {
    const json omni = chat("omni");
    EXPECT_EQ(status_, 500);
    EXPECT_EQ(omni, json::parse(R"({"error": {"message": "Collection 'omni' has no chat-capable component",
                                              "type": "internal_error"}})"));
    // The missing component is found before any load is tried.
    EXPECT_EQ(harness_.router->loaded_count(), 0u);
}

TEST_F(TextRoutesTest, UnknownModelsAndMissingFieldsAreRefusedBeforeTheBackend) {
    // The four refusals cover a name nobody has, an absent member, a member of the wrong type
    // inside an array and a switch of the wrong type. Three of them name "echo", which could be
    // loaded, so the final count shows that the arguments are checked first.
    EXPECT_EQ(chat("nothing")["error"]["code"], "model_not_found");
    EXPECT_EQ(status_, 404);
    const json missing = post("/v1/chat/completions", {{"model", "echo"}});
    EXPECT_EQ(status_, 400);
    EXPECT_EQ(missing["error"]["code"], "missing_argument");
    EXPECT_EQ(missing["error"]["message"], "Missing required argument 'messages'");
    const json no_role =
        post("/v1/chat/completions", {{"model", "echo"}, {"messages", json::parse(R"([{"role": 5}])")}});
    EXPECT_EQ(status_, 400);
    EXPECT_EQ(no_role["error"]["code"], "invalid_argument") << no_role;
    const json thinking = chat("echo", {{"enable_thinking", "no"}});
    EXPECT_EQ(status_, 400);
    EXPECT_EQ(thinking["error"]["code"], "invalid_argument");
    EXPECT_EQ(harness_.router->loaded_count(), 0u);
}

TEST_F(TextRoutesTest, ALargeBodyReachesABackendOtherThanLlamaCppWhole) {
    // 300 * 1024 gives 307,200 characters in one string value.
    const std::string image = "data:image/png;base64," + std::string(300 * 1024, 'Q');
    const json body = {
        {"model", "echo"},
        {"messages", {{{"role", "user"}, {"content", {{{"type", "image_url"}, {"image_url", {{"url", image}}}}}}}}}};
    const json reply = post("/v1/chat/completions", body);
    EXPECT_EQ(status_, 200);
    // Compares the whole document, so a cut or altered image would fail as surely as a missing
    // member.
    EXPECT_EQ(reply["request"], body);
}

TEST_F(TextRoutesTest, ALargeBodyIsRefusedWithTheMessagesOfASmallOne) {
    // The quotes are part of the string, because it is spliced into raw JSON text below.
    const std::string image = "\"data:image/png;base64," + std::string(300 * 1024, 'Q') + "\"";
    const std::string deep = std::string(600, '[') + std::string(600, ']');
    // One fault each, placed after the large string: text behind the end of the object, a comma
    // with no member after it, and 600 nested arrays in otherwise valid JSON.
    const std::string cases[] = {
        R"({"model": "echo", "messages": [{"role": "user", "content": )" + image + "}]} trailing",
        R"({"model": "echo", "messages": [{"role": "user", "content": )" + image + ", }]}",
        R"({"model": "echo", "messages": [{"role": "user", "content": )" + image + "}], \"x\": " + deep + "}",
    };
    // The expected message is taken from the parser itself, because its text holds a position far
    // into the body. The first two cases throw and give e.what(); the third parses, so the nesting
    // message is expected.
    for (const std::string& text : cases) {
        std::string expected;
        try {
            EXPECT_TRUE(json::parse(text).is_object());  // only too deep
            expected = "Invalid JSON in request body: nesting deeper than 512 levels";
        } catch (const json::exception& e) {
            expected = std::string("Invalid JSON in request body: ") + e.what();
        }
        // Sent with post_text, since these texts cannot be built as json values.
        const json refusal = post_text("/v1/chat/completions", text);
        EXPECT_EQ(status_, 400);
        EXPECT_EQ(refusal["error"]["message"], expected);
    }
    // All three were refused although they name a model that could be loaded.
    EXPECT_EQ(harness_.router->loaded_count(), 0u);
}

}  // namespace
