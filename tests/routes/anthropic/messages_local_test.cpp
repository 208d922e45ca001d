// The messages route's local road over HTTP: a llama.cpp model whose
// llama-server is the scripted backend child, loaded by the real model loader
// and router, so the converted request, the answer, the stream and the
// errors travel the whole way.

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/backends/llamacpp/llamacpp_server.h"
#include "server/core/route_registry.h"
#include "server/routes/anthropic/anthropic_routes.h"
#include "server/server_context.h"
#include "server/services/model_loader.h"
#include "tests/support/loopback_serving.h"
#include "tests/support/router_harness.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_paths.h"

using nimbo::testing::LoopbackServing;
using nlohmann::json;

namespace {

// Sends JSON bodies to a real HTTP server on the loopback interface and checks what the messages
// route answers. The constructor builds the chain: models in the harness, a context pointing at
// the router, the model list and the loader, then the route registered on that context and mounted
// on the server, which starts serving last. The first request for "chat" loads the model and so
// starts the child; script_child() can change the child's answers only after that. Streamed bodies
// are split by events_of() before they are checked.
class MessagesLocalTest : public ::testing::Test {
protected:
    MessagesLocalTest() {
        // Just "chat" gets a file on disk. The child is scripted, so these four bytes are enough
        // of a model.
        std::ofstream(dir_ / "chat.gguf") << "GGUF";
        // The factory ignores the script it is handed and builds the real llama.cpp backend class,
        // so a load starts a child process.
        harness_.kinds["llamacpp"] = [](std::shared_ptr<nimbo::testing::BackendScript>) {
            return std::make_unique<nimbo::backends::LlamaCppServer>("warning", nullptr, nullptr);
        };
        add_model("chat", true);
        add_model("absent", false);
        ctx_.router = harness_.router.get();
        ctx_.model_manager = &harness_.models;
        ctx_.model_loader = &loader_;
        nimbo::register_anthropic_routes(registry_, &ctx_);
        registry_.mount(http_);
        // Serving starts once the routes are mounted; post() connects to the port it reports.
        serving_ = std::make_unique<LoopbackServing>(http_);
    }

    void add_model(const std::string& name, bool downloaded) {
        nimbo::ModelInfo model;
        model.name = name;
        model.recipe = "llamacpp";
        model.type = nimbo::ModelType::Llm;
        model.labels = {"chat"};
        model.downloaded = downloaded;
        model.device = nimbo::DEVICE_CPU;
        // The path follows the file name written by the constructor: "chat" gives chat.gguf, while
        // "absent" points at a file that does not exist.
        model.checkpoints["main"] = model.resolved_paths["main"] = (dir_ / (name + ".gguf")).string();
        // The "system" backend goes together with bin_, which names the scripted child as the
        // system binary.
        model.recipe_options =
            nimbo::models::RecipeOptions("llamacpp", {{"llamacpp_backend", "system"}, {"ctx_size", 512}});
        harness_.models.add(model);
    }

    // The result tests false when no reply came at all, which is a different failure from an error
    // status.
    httplib::Result post(const std::string& path, const json& body) {
        httplib::Client client("127.0.0.1", serving_->port());
        // Leaves room for the first request, which also has to start the child and load the model.
        client.set_read_timeout(30);
        return client.Post(path, body.dump(), "application/json");
    }

    // The next answers of the model's child follow `script`.
    void script_child(const json& script) {
        // The model must be loaded by now, or there is no child to find. A failed ASSERT returns
        // from this helper alone; the calling test goes on.
        const auto server = harness_.router->find_server("chat");
        ASSERT_TRUE(server);
        // Talks to the child directly, past the router and the route under test.
        httplib::Client client(server->base_url());
        const auto reply = client.Post("/control/script", script.dump(), "application/json");
        ASSERT_TRUE(reply && reply->status == 200);
    }

    // Members are built in this order and destroyed in reverse. The router exists before loader_
    // takes its pointer, and serving_ is destroyed first, while the server, routes and context it
    // uses still stand.
    nimbo::testing::ScopedTempDir dir_;
    nimbo::testing::ScopedEnv bin_{"NIMBARI_LLAMACPP_SYSTEM_BIN", nimbo::testing::scripted_backend_path()};
    nimbo::testing::ScopedEnv lenient_{"NIMBO_SCRIPTED_IGNORE_UNKNOWN_FLAGS", "1"};
    // The child's script from start-up. Under it the first two tests get text for the full
    // conversation and a tool call for the lone question.
    nimbo::testing::ScopedEnv script_{"NIMBO_SCRIPTED_SCRIPT", R"({"mode": "tools", "arguments": {"city": "Oslo"}})"};
    nimbo::testing::RouterHarness harness_;
    nimbo::ModelLoader loader_{harness_.router.get(), &harness_.models};
    nimbo::ServerContext ctx_;
    nimbo::RouteRegistry registry_;
    httplib::Server http_;
    std::unique_ptr<LoopbackServing> serving_;
};

// The events of a stream: name and data, in order.
std::vector<std::pair<std::string, json>> events_of(const std::string& body) {
    std::vector<std::pair<std::string, json>> events;
    std::size_t at = 0;
    // Each round handles one event and expects a name line, a data line and then a blank line.
    while ((at = body.find("event: ", at)) != std::string::npos) {
        const std::size_t name_end = body.find('\n', at);
        const std::size_t data = body.find("data: ", name_end);
        const std::size_t data_end = body.find("\n\n", data);
        // The offsets 7 and 6 skip "event: " and "data: ". For "event: message_stop" at 0,
        // name_end is 19 and the name is the 12 characters from 7.
        events.emplace_back(body.substr(at + 7, name_end - at - 7),
                            json::parse(body.substr(data + 6, data_end - data - 6)));
        // Going on from the blank line keeps the JSON just read out of the search. If a last event
        // lacks that line, npos makes its data run to the end and stops the loop.
        at = data_end;
    }
    return events;
}

// Gives the conversion something to get wrong: the last user message puts its text before the tool
// result, and metadata is a field the local road drops with a warning. Tests that need another
// shape change a copy.
const json kConversation = {
    {"model", "chat"},
    {"max_tokens", 32},
    {"system", "Be brief."},
    {"metadata", {{"user_id", "u"}}},
    {"tools", {{{"name", "get_weather"}, {"input_schema", {{"type", "object"}}}}}},
    {"messages",
     {{{"role", "user"}, {"content", "Weather?"}},
      {{"role", "assistant"},
       {"content",
        {{{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "get_weather"}, {"input", {{"city", "Oslo"}}}}}}},
      {{"role", "user"},
       {"content",
        {{{"type", "text"}, {"text", "And shorts?"}},
         {{"type", "tool_result"}, {"tool_use_id", "toolu_1"}, {"content", "rain"}}}}}}},
};

}  // namespace

TEST_F(MessagesLocalTest, ThePlainAnswerIsAMessageOfWhatTheBackendReceivedWithTheWarnings) {
    const auto reply = post("/v1/messages?beta=false", kConversation);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200) << reply->body;
    // The header joins the warnings with " | ", the query's before the body's; the message carries
    // the same two as an array.
    EXPECT_EQ(reply->get_header_value("X-Nimbari-Warning"),
              "Ignored unsupported beta query value: false | Ignored 'metadata' field");
    const json message = json::parse(reply->body);
    EXPECT_EQ(message["model"], "chat");
    EXPECT_EQ(message["stop_reason"], "end_turn");
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ(message["usage"], (json{{"input_tokens", 5}, {"output_tokens", 1}}));
    EXPECT_EQ(message["warnings"], (json{"Ignored unsupported beta query value: false", "Ignored 'metadata' field"}));

    // The backend got the system prompt first and the tool result right after the call, before the user's text.
    const json received = json::parse(message["content"][0]["text"].get<std::string>());
    // The answer's text is itself a JSON array of the messages the child was given. Three messages
    // became five: the system prompt is added in front, and the last user message is split into a
    // tool and a user entry.
    std::vector<std::string> roles;
    for (const auto& m : received) roles.push_back(m["role"]);
    EXPECT_EQ(roles, (std::vector<std::string>{"system", "user", "assistant", "tool", "user"}));
    EXPECT_EQ(received[2]["tool_calls"][0]["id"], "toolu_1");
    EXPECT_EQ(received[3], (json{{"role", "tool"}, {"tool_call_id", "toolu_1"}, {"content", "rain"}}));
    EXPECT_EQ(received[4]["content"], "And shorts?");
}

TEST_F(MessagesLocalTest, AToolCallOfTheBackendIsAToolUseBlock) {
    json body = kConversation;
    // Without the earlier call and its result, the child answers the question with a tool call.
    body["messages"] = json::array({{{"role", "user"}, {"content", "Weather?"}}});
    const auto reply = post("/v1/messages", body);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200) << reply->body;
    const json message = json::parse(reply->body);
    EXPECT_EQ(message["stop_reason"], "tool_use");
    // Stops here if the count is wrong, before block 0 is read; it also shows that no empty text
    // block comes along with the call.
    ASSERT_EQ(message["content"].size(), 1u) << message.dump();
    EXPECT_EQ(message["content"][0]["type"], "tool_use");
    EXPECT_EQ(message["content"][0]["name"], "get_weather");
    // The input has to be a JSON object. A string holding the same JSON would not compare equal.
    EXPECT_EQ(message["content"][0]["input"], (json{{"city", "Oslo"}}));
}

TEST_F(MessagesLocalTest, AStreamedAnswerIsTheAnthropicEventSequence) {
    json body = kConversation;
    body["stream"] = true;
    body["messages"] = json::array({{{"role", "user"}, {"content", "Weather?"}}});
    const auto reply = post("/v1/messages", body);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200);
    EXPECT_EQ(reply->get_header_value("Content-Type"), "text/event-stream");
    EXPECT_EQ(reply->get_header_value("X-Nimbari-Warning"), "Ignored 'metadata' field");
    const auto events = events_of(reply->body);
    std::vector<std::string> names;
    for (const auto& [name, data] : events) names.push_back(name);
    // The client has collected the whole stream, so order and number of events are compared at
    // once.
    EXPECT_EQ(names,
              (std::vector<std::string>{"message_start", "content_block_start", "content_block_delta",
                                        "content_block_delta", "content_block_stop", "message_delta", "message_stop"}))
        << reply->body;
    // The checks below use fixed positions, so any other count must end the test here.
    ASSERT_EQ(events.size(), 7u);
    EXPECT_EQ(events[0].second["message"]["model"], "chat");
    EXPECT_EQ(events[1].second["content_block"]["type"], "tool_use");
    EXPECT_EQ(events[1].second["index"], 0);  // the message's first content block
    // The arguments arrive in pieces that need not be valid JSON alone, so only their
    // concatenation is compared, not where they were cut.
    EXPECT_EQ(events[2].second["delta"]["partial_json"].get<std::string>() +
                  events[3].second["delta"]["partial_json"].get<std::string>(),
              R"({"city":"Oslo"})")
        << reply->body;
    EXPECT_EQ(events[5].second["delta"]["stop_reason"], "tool_use");
    // A stream repeats the warnings in message_delta, next to the stop reason. json::array keeps
    // the single string an array, which plain braces do not guarantee.
    EXPECT_EQ(events[5].second["warnings"], json::array({"Ignored 'metadata' field"}));
}

TEST_F(MessagesLocalTest, BackendErrorsKeepTheirStatusInTheAnthropicShape) {
    ASSERT_EQ(post("/v1/messages", kConversation)->status, 200);  // loads the model
    // The scripted body is a string holding JSON, sent as it stands. The script stays in force for
    // both the plain and the streamed request below.
    script_child(
        {{"status", 400},
         {"body", R"({"error": {"code": 400, "message": "prompt too long", "type": "invalid_request_error"}})"},
         {"content_type", "application/json"}});
    const auto plain = post("/v1/messages", kConversation);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 400) << plain->body;
    const json error = json::parse(plain->body);
    EXPECT_EQ(error["type"], "error");
    EXPECT_EQ(error["error"]["type"], "invalid_request_error");
    // Looks for the backend's words within the message, so text around them is allowed.
    EXPECT_NE(error["error"]["message"].get<std::string>().find("prompt too long"), std::string::npos) << plain->body;

    json streamed = kConversation;
    streamed["stream"] = true;
    const auto stream = post("/v1/messages", streamed);
    ASSERT_TRUE(stream);
    // In a stream the failure is told by an event, and the HTTP status stays 200.
    EXPECT_EQ(stream->status, 200);
    const auto events = events_of(stream->body);
    // The error is the whole stream: no message_start may come before it.
    ASSERT_EQ(events.size(), 1u) << stream->body;
    EXPECT_EQ(events[0].first, "error");
    EXPECT_EQ(events[0].second["error"]["type"], "invalid_request_error") << stream->body;
}

TEST_F(MessagesLocalTest, AKnownModelThatCannotLoadIsNotReportedMissing) {
    const auto reply = post("/v1/messages", json{{"model", "absent"}, {"messages", json::array()}});
    ASSERT_TRUE(reply);
    // The exact status is left open; it has to be an error, but not the one for an unknown name.
    EXPECT_NE(reply->status, 404) << reply->body;
    EXPECT_GE(reply->status, 400) << reply->body;
    const json error = json::parse(reply->body);
    EXPECT_EQ(error["type"], "error");
    // This is the wording of the unknown-model answer, which would mislead for a model that is on
    // the list.
    EXPECT_EQ(error["error"]["message"].get<std::string>().find("try pulling it first"), std::string::npos);
}
