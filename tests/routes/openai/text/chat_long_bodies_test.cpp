// Chats with large bodies over HTTP to a llama.cpp model whose child is the
// scripted backend: the child reads the body the client sent, but for the
// model name the route resolves and the thinking switch it applies, streamed
// or not, with the long strings sent as the client wrote them.

#include <string>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/fast_paths.h"
#include "server/routes/openai/text/text_routes.h"
#include "tests/support/scripted_llamacpp_routes.h"

using nlohmann::json;

namespace {

class ChatLongBodiesTest : public nimbo::testing::ScriptedLlamaCppRoutes {
protected:
    ChatLongBodiesTest() {
        add_model("tiny");
        serve(nimbo::register_openai_text_routes);
    }

    // The child's echo of the request: the answer of a plain chat, the first event of a streamed one.
    json child_echo(const std::string& body, bool stream) {
        const auto reply = post_text("/v1/chat/completions", body);
        EXPECT_TRUE(reply && reply->status == 200) << (reply ? reply->body.substr(0, 300) : "no reply");
        if (!reply) return nullptr;
        if (!stream) return json::parse(reply->body);
        EXPECT_NE(reply->body.find("data: [DONE]"), std::string::npos);
        const std::size_t start = reply->body.find("data: ") + 6;
        return json::parse(reply->body.substr(start, reply->body.find("\n", start) - start));
    }
};

// A picture in a data URL and a text written with escapes the JSON library
// would write otherwise, each beyond the length from which strings stay in
// the request's text.
const std::string kImage = "data:image/png;base64," + std::string(400 * 1024, 'Q');
const std::string kText = std::string(64 * 1024, 't') + R"( caf\u00e9 a\/b \"quoted\"\n\uD83D\uDE00)";

std::string image_chat(const std::string& model, bool stream) {
    return R"({"messages": [{"role": "user", "content": [{"type": "text", "text": ")" + kText +
           R"("}, {"type": "image_url", "image_url": {"url": ")" + kImage + R"("}}]}], "model": ")" + model +
           R"(", "max_tokens": 4, "stream": )" + (stream ? "true" : "false") + "}";
}

}  // namespace

TEST_F(ChatLongBodiesTest, TheChildReadsTheBodyTheClientSentWithTheModelItResolvedTo) {
    for (const bool stream : {false, true}) {
        load("tiny");
        script_child("tiny", stream ? json{{"echo", true}} : json(nullptr));
        json expected = json::parse(image_chat("tiny:latest", stream));
        expected["model"] = "tiny";
        const json echo = child_echo(image_chat("tiny:latest", stream), stream);
        EXPECT_EQ(echo["request"], expected) << "stream " << stream;
        // The long strings went out as the client wrote them; the plain paths write the body again.
        EXPECT_EQ(echo["body_text"].get<std::string>().find(kText) != std::string::npos, nimbo::kFastPaths)
            << "stream " << stream;
    }
}

TEST_F(ChatLongBodiesTest, ThinkingSwitchedOffPrefixesALongLastUserMessage) {
    const std::string content(300 * 1024, 'w');
    const json body = {
        {"model", "tiny"}, {"enable_thinking", false}, {"messages", {{{"role", "user"}, {"content", content}}}}};
    const json echo = child_echo(body.dump(), false);
    EXPECT_EQ(echo["request"]["messages"][0]["content"], "/no_think\n" + content);
    EXPECT_EQ(echo["request"]["reasoning_effort"], "none");
}

// A streamed body goes on as the route wrote it unless a rule of the child's
// changes it: max_completion_tokens also as max_tokens, bounds llama-server's
// grammar cannot hold dropped from tool schemas.
TEST_F(ChatLongBodiesTest, AStreamedBodyReachesTheChildWithItsRulesAppliedOnlyWhereTheyChangeIt) {
    const json user = {{{"role", "user"}, {"content", "hi"}}};
    const auto tool = [](int max_length) {
        return json::array(
            {{{"type", "function"},
              {"function",
               {{"name", "f"},
                {"parameters",
                 {{"type", "object"}, {"properties", {{"q", {{"type", "string"}, {"maxLength", max_length}}}}}}}}}}});
    };
    struct Case {
        const char* name;
        json sent;      // besides model, messages and stream
        json expected;  // of those members, as the child reads them
    } cases[] = {
        {"nothing to change", {{"max_tokens", 4}}, {{"max_tokens", 4}}},
        {"max_completion_tokens", {{"max_completion_tokens", 4}}, {{"max_completion_tokens", 4}, {"max_tokens", 4}}},
        {"both token limits",
         {{"max_completion_tokens", 4}, {"max_tokens", 3}},
         {{"max_completion_tokens", 4}, {"max_tokens", 3}}},
        {"a bound dropped",
         {{"tools", tool(3000)}},
         {{"tools",
           [&] {
               json tools = tool(3000);
               tools[0]["function"]["parameters"]["properties"]["q"].erase("maxLength");
               return tools;
           }()}}},
        {"a bound kept", {{"tools", tool(10)}}, {{"tools", tool(10)}}},
    };
    load("tiny");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script_child("tiny", json{{"echo", true}});
        json body = {{"model", "tiny"}, {"messages", user}, {"stream", true}};
        body.update(c.sent);
        json expected = {{"model", "tiny"}, {"messages", user}, {"stream", true}};
        expected.update(c.expected);
        EXPECT_EQ(child_echo(body.dump(), true)["request"], expected);
    }
}
