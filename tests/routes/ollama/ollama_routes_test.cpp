// The Ollama-style routes over HTTP, with llama.cpp models whose child is the
// scripted backend: what reaches the backend, the answers and the
// newline-delimited streams, the unload convention, the refusals, the
// listings and the registration.

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/router/router.h"
#include "server/routes/ollama/chat_conversion.h"
#include "server/routes/ollama/ollama_routes.h"
#include "tests/support/schema_agreement.h"
#include "tests/support/scripted_llamacpp_routes.h"

using nimbo::testing::documented_response_schema;
using nimbo::testing::expect_agrees_with_schema;
using nimbo::testing::json_lines;
using nlohmann::json;

namespace {

// Serves the Ollama routes over a set of models whose labels decide which requests each one may
// answer. A test loads a model, scripts how its child answers and then posts, so a reply shows
// both directions of the conversion; the child is scripted after the load in each case, and a
// script stays in force for the requests that follow. Assertions on the router tell whether a
// request loaded or unloaded a model.
class OllamaRoutesTest : public nimbo::testing::ScriptedLlamaCppRoutes {
protected:
    OllamaRoutesTest() {
        add_model("chat", {"chat", "tool-calling"});
        add_model("seer", {"chat", "vision"});
        add_model("Qwen3-0.6B-GGUF", {"reasoning"});
        add_model("emb", {"embeddings"});
        add_model("painter", {"image"});
        add_model("upscaler", {"image", "upscaling"});
        // Added as not downloaded, so it must be missing from the listing of models.
        add_model("absent", {"chat"}, false);
        serve(nimbo::register_ollama_routes);
    }

    // Returns the parsed answer after checking its status. With no reply it gives null, and a body
    // that is not JSON gives the library's discarded value instead of an exception, so the
    // caller's comparison fails with its own message.
    json post_json(const std::string& path, const json& body, int status = 200) {
        const auto reply = post(path, body);
        EXPECT_TRUE(reply);
        if (!reply) return nullptr;
        EXPECT_EQ(reply->status, status) << path << " " << reply->body;
        return json::parse(reply->body, nullptr, false);
    }
};

// json::array keeps this a list of one message; the pairs inside it, each starting with a text,
// are read as the members of an object.
const json kHello = json::array({{{"role", "user"}, {"content", "hi"}}});

// The members named as counts or durations: of an answer, or documented by a schema.
std::set<std::string> count_members(const json& object) {
    // Names are collected and values ignored, so that an answer and the "properties" of a schema,
    // whose values are of different kinds, can be compared as sets.
    std::set<std::string> names;
    for (const auto& [key, value] : object.items())
        if (key.ends_with("_count") || key.ends_with("_duration")) names.insert(key);
    return names;
}

}  // namespace

// An image's numbers are checked before they are narrowed, at the top level or in "options".
TEST_F(OllamaRoutesTest, ImageNumbersBeyondTheirBoundsAreRefused) {
    // 4294967808 is 2^32 + 512 and would pass as a width of 512 if it were cut to 32 bits before
    // the check; a seed of 2^32 would turn into 0 the same way. 4097 is one above the bound, and
    // 1e30 arrives as a float.
    const std::pair<json, const char*> refusals[] = {
        {{{"width", 4294967808LL}}, "width must be an integer from 1 to 4096"},
        {{{"options", {{"height", 4097}}}}, "height must be an integer from 1 to 4096"},
        {{{"steps", 1e30}}, "steps must be an integer from -2147483648 to 2147483647"},
        {{{"options", {{"seed", 4294967296LL}}}}, "seed must be an integer from -2147483648 to 2147483647"},
    };
    for (const auto& [members, message] : refusals) {
        json body = {{"model", "painter"}, {"prompt", "a fox"}, {"stream", false}};
        // Puts the number at the top level or adds a whole "options" object, depending on the row.
        body.update(members);
        const json answer = post_json("/api/generate", body, 400);
        EXPECT_EQ(answer, json({{"error", std::string("Invalid request: ") + message}})) << body;
    }
}

TEST_F(OllamaRoutesTest, ChatAnswersWithWhatTheBackendSaidAboutWhatItReceived) {
    load("seer");
    // In this mode, and with no tools offered, the child answers with the messages it received,
    // written as text. Parsing the content therefore shows exactly what reached the backend.
    script_child("seer", {{"mode", "tools"}});
    const json answer = post_json(
        "/api/chat",
        {{"model", "seer:latest"}, {"stream", false}, {"messages", {{{"content", "look"}, {"images", {"AAA"}}}}}});
    // The ":latest" tag is taken off before the model is looked up, and the answer carries the
    // plain name.
    EXPECT_EQ(answer["model"], "seer");
    EXPECT_EQ(answer["created_at"], "2024-01-01T00:00:00Z");
    EXPECT_EQ(answer["done"], true);
    EXPECT_EQ(answer["done_reason"], "stop");
    EXPECT_EQ(answer["prompt_eval_count"], 5);
    EXPECT_EQ(answer["eval_count"], 1);
    const json received = json::parse(answer["message"]["content"].get<std::string>());
    // The message was sent without a role and comes out as the user's, with its text ahead of the
    // image.
    EXPECT_EQ(received, json::parse(R"([{"role": "user", "content": [{"type": "text", "text": "look"},
        {"type": "image_url", "image_url": {"url": "data:image/png;base64,AAA"}}]}])"));
}

TEST_F(OllamaRoutesTest, AStreamedChatIsOneLinePerChunkThenTheFinalLineWithTheUsage) {
    const auto reply = post("/api/chat", {{"model", "chat"}, {"messages", kHello}});  // stream by default
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200) << reply->body;
    EXPECT_EQ(reply->get_header_value("Content-Type"), "application/x-ndjson");
    const auto lines = json_lines(reply->body);
    // The child's default stream has three pieces, t0 to t2, and the fourth line is the final one,
    // whose counts are 5 for the prompt and 3 for the answer.
    ASSERT_EQ(lines.size(), 4u) << reply->body;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(lines[i]["done"], false);
        EXPECT_EQ(lines[i]["model"], "chat");
        EXPECT_EQ(lines[i]["message"]["content"], "t" + std::to_string(i));
    }
    EXPECT_EQ(lines[3], nimbo::ollama_chat_final_line("chat", 5, 3));

    // Only the last line is done, with the finish reason: clients stop reading at the first done line.
    // A chunk without choices (the usage) writes no line.
    script_child("chat", {{"chunks",
                           {"data: {\"choices\": [{\"delta\": {\"content\": \"a\"}, \"finish_reason\": null}]}\n\n",
                            "data: {\"choices\": [{\"delta\": {}, \"finish_reason\": \"length\"}]}\n\n",
                            "data: {\"choices\": [], \"usage\": {\"prompt_tokens\": 7, \"completion_tokens\": 2}}\n\n",
                            "data: [DONE]\n\n"}}});
    const auto cut = post("/api/chat", {{"model", "chat"}, {"messages", kHello}});
    ASSERT_TRUE(cut);
    const auto cut_lines = json_lines(cut->body);
    // Four events become three lines: "a", the chunk with the finish reason, and the final line.
    // The usage event and [DONE] write none, though the usage supplies the 7 and 2 of the final
    // line.
    ASSERT_EQ(cut_lines.size(), 3u) << cut->body;
    EXPECT_EQ(cut_lines[0]["message"]["content"], "a");
    // Converted alone, this chunk would give a line that is done with the reason "length". The
    // route has to hold both back for the final line, or a client would stop reading before the
    // counts arrive.
    EXPECT_EQ(cut_lines[1]["done"], false);
    EXPECT_FALSE(cut_lines[1].contains("done_reason"));
    json last = nimbo::ollama_chat_final_line("chat", 7, 2);
    last["done_reason"] = "length";
    EXPECT_EQ(cut_lines[2], last);
}

TEST_F(OllamaRoutesTest, AStreamedChatWithToolsIsTheWholeMessageThenTheFinalLine) {
    load("chat");
    script_child("chat", {{"mode", "tools"}, {"arguments", {{"city", "Oslo"}}}});
    const json tools = json::parse(R"([{"type": "function", "function": {"name": "weather"}}])");
    const auto reply = post("/api/chat", {{"model", "chat"}, {"messages", kHello}, {"tools", tools}});
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200) << reply->body;
    EXPECT_EQ(reply->get_header_value("Content-Type"), "application/x-ndjson");
    const auto lines = json_lines(reply->body);
    // With tools in the request the pieces are not passed on one by one: the first line holds the
    // complete message with its calls, the second closes the stream.
    ASSERT_EQ(lines.size(), 2u) << reply->body;
    EXPECT_EQ(lines[0]["done"], false);
    // The arguments reach the client as an object, ready to use, and not as the text an OpenAI
    // answer carries.
    EXPECT_EQ(lines[0]["message"]["tool_calls"][0]["function"],
              (json{{"name", "weather"}, {"arguments", {{"city", "Oslo"}}}}));
    EXPECT_EQ(lines[1]["done"], true);
    // The reason and the count belong to the closing line, whose message is empty so that the
    // calls are not delivered twice.
    EXPECT_EQ(lines[1]["done_reason"], "tool_calls");
    EXPECT_EQ(lines[1]["eval_count"], 1);
    EXPECT_EQ(lines[1]["message"], (json{{"role", "assistant"}, {"content", ""}}));
}

TEST_F(OllamaRoutesTest, ABackendErrorEndsTheStreamWithOneErrorLineAndAPlainAnswerTellsWhoseMistakeItIs) {
    load("chat");
    script_child("chat", {{"chunks",
                           {"data: {\"choices\": [{\"delta\": {\"content\": \"a\"}}]}\n\n",
                            "data: {\"error\": {\"message\": \"boom\"}}\n\n", "data: [DONE]\n\n"}}});
    const auto reply = post("/api/chat", {{"model", "chat"}, {"messages", kHello}});
    ASSERT_TRUE(reply);
    // The error comes after the first piece, when the status has already gone out as 200, so it
    // can be told just by a line in the stream.
    EXPECT_EQ(reply->status, 200);
    const auto lines = json_lines(reply->body);
    // The piece "a" and then the error. No final line follows, so a client that finds no done line
    // knows the answer is incomplete.
    ASSERT_EQ(lines.size(), 2u) << reply->body;
    EXPECT_EQ(lines[1], (json{{"error", "boom"}}));

    // The child's client errors are the client's: 400; its other failures 500.
    struct Case {
        int child_status;
        // The last body holds a parenthesis followed by a quote, which would end a plain raw
        // string; that is why it has the delimiter x.
        const char* child_body;
        int status;
        // For an input that is too long the message is built anew from the child's numbers,
        // n_prompt_tokens 900 and n_ctx 256, instead of repeating the child's wording.
        const char* error;
    } cases[] = {
        {400, R"({"error": {"message": "too long", "type": "x"}})", 400, "too long"},
        {500, R"({"error": {"message": "boom", "type": "server_error"}})", 500, "boom"},
        {400,
         R"x({"error": {"code": 400, "message": "request (900 tokens) exceeds the available context size (256 tokens)",
             "n_ctx": 256, "n_prompt_tokens": 900, "type": "exceed_context_size_error"}})x",
         400, "the input is 900 tokens, more than the model's context of 256 tokens"},
    };
    for (const Case& c : cases) {
        script_child("chat", {{"status", c.child_status}, {"body", c.child_body}});
        EXPECT_EQ(post_json("/api/chat", {{"model", "chat"}, {"messages", kHello}, {"stream", false}}, c.status),
                  (json{{"error", c.error}}))
            << c.child_body;
    }
}

TEST_F(OllamaRoutesTest, AnEmptyInputWithKeepAliveZeroUnloadsTheModel) {
    // All of these mean zero, as a number or as a text. The model is loaded again in each round
    // because the round before has unloaded it.
    for (const json& keep_alive : {json(0), json(0.0), json("0"), json("0s"), json("0m")}) {
        load("chat");
        // There are no messages, and that matters: it is the empty input together with the zero
        // that asks for an unload. The answer is one plain object even though "stream" was not set
        // to false.
        const json answer = post_json("/api/chat", {{"model", "chat"}, {"keep_alive", keep_alive}});
        EXPECT_EQ(answer, json::parse(R"({"model": "chat", "created_at": "2024-01-01T00:00:00Z", "done": true,
            "done_reason": "unload", "message": {"role": "assistant", "content": ""}})"));
        EXPECT_FALSE(harness_.router->is_model_loaded("chat")) << keep_alive.dump();
    }
    load("chat");
    // For generate an empty prompt is the empty input, and the same convention applies.
    EXPECT_EQ(post_json("/api/generate", {{"model", "chat"}, {"prompt", ""}, {"keep_alive", 0}})["done_reason"],
              "unload");
    EXPECT_FALSE(harness_.router->is_model_loaded("chat"));
    // Nothing to unload is no failure.
    EXPECT_EQ(post_json("/api/generate", {{"model", "chat"}, {"keep_alive", "0"}})["done_reason"], "unload");

    // Another duration loads the model and answers at once; a value that is no duration is refused.
    for (const json& keep_alive : {json("5m"), json(-1), json(300)}) {
        const json loaded = post_json("/api/chat", {{"model", "chat"}, {"keep_alive", keep_alive}, {"stream", false}});
        // The first round starts with the model unloaded and so shows a real load; the later ones
        // find it loaded and must give the same answer.
        EXPECT_EQ(loaded["done_reason"], "load") << keep_alive.dump();
        EXPECT_TRUE(harness_.router->is_model_loaded("chat"));
    }
    // The value is checked even though there is nothing to generate, so a text that is no duration
    // gets a 400 and is not ignored.
    EXPECT_EQ(post_json("/api/chat", {{"model", "chat"}, {"keep_alive", "soon"}}, 400)["code"], "invalid_argument");
}

TEST_F(OllamaRoutesTest, ARequestWithNothingToGenerateOnlyLoads) {
    // An absent input and an empty one count the same on both routes. The rows without "stream"
    // ask for a stream by default, the others for a plain answer.
    const std::pair<const char*, json> cases[] = {
        {"/api/chat", {{"model", "chat"}}},
        {"/api/chat", {{"model", "chat"}, {"messages", json::array()}, {"stream", false}}},
        {"/api/generate", {{"model", "chat"}}},
        {"/api/generate", {{"model", "chat"}, {"prompt", ""}, {"stream", false}}},
    };
    for (const auto& [path, body] : cases) {
        // Unloading first makes each row prove that its own request loaded the model.
        if (harness_.router->is_model_loaded("chat")) harness_.router->unload_model("chat");
        const auto reply = post(path, body);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200) << reply->body;
        // One object: a streamed request gets it as its one line.
        const size_t end = reply->body.find('\n');
        // Accepts a body without a newline, or with one as its very last character; a second line
        // would fail. When there is none, substr below takes the whole body, as npos means up to
        // the end.
        EXPECT_TRUE(end == std::string::npos || end + 1 == reply->body.size()) << reply->body;
        const json answer = json::parse(reply->body.substr(0, end));
        EXPECT_EQ(answer["done_reason"], "load") << path << " " << body.dump();
        EXPECT_EQ(answer["done"], true);
        // The empty answer keeps the shape of its route: a chat carries a message, generate does
        // not.
        EXPECT_EQ(answer.contains("message"), std::string(path) == "/api/chat");
        // Nothing was generated, so no count is reported, not even a zero.
        EXPECT_FALSE(answer.contains("eval_count"));
        EXPECT_TRUE(harness_.router->is_model_loaded("chat")) << path;
    }
}

TEST_F(OllamaRoutesTest, ModelsThatCannotServeTheRouteAreRefusedBeforeAnyLoad) {
    const struct {
        const char* path;
        const char* model;
        int status;
        // "painter" is pointed to the route that can use it. "upscaler" has the image label too
        // but gets no such hint, since generate refuses it as well.
        const char* error;
    } cases[] = {
        {"/api/chat", "emb", 400, "\"emb\" does not support chat"},
        {"/api/chat", "painter", 400, "\"painter\" does not support chat; use /api/generate to generate images"},
        {"/api/chat", "upscaler", 400, "\"upscaler\" does not support chat"},
        {"/api/generate", "emb", 400, "\"emb\" does not support generate"},
        {"/api/generate", "upscaler", 400, "\"upscaler\" does not support generate"},
        {"/api/chat", "nothing", 404, "model 'nothing' not found, try pulling it first"},
        {"/api/generate", "nothing", 404, "model 'nothing' not found, try pulling it first"},
        {"/api/embed", "nothing", 404, "model 'nothing' not found, try pulling it first"},
        {"/api/show", "nothing", 404, "model 'nothing' not found"},
        // Images for a model without vision: a 400 the wrappers do not retry.
        {"/api/chat", "chat", 400, "\"chat\" does not support images"},
        {"/api/generate", "chat", 400, "\"chat\" does not support images"},
    };
    for (const auto& c : cases) {
        // One body serves all the routes: each finds its own input in it, and the refusal can then
        // come from nothing but the model.
        json body = {{"model", c.model}, {"messages", kHello}, {"prompt", "x"}, {"input", "x"}};
        // This model can chat and generate, so images are what makes it fail. They go into the
        // message and the top level, because each route reads them from a different place.
        if (std::string(c.model) == "chat") {
            body["messages"][0]["images"] = {"AAA"};
            body["images"] = {"AAA"};
        }
        EXPECT_EQ(post_json(c.path, body, c.status), (json{{"error", c.error}})) << c.path << " " << c.model;
    }
    // Checked after all the refusals and with no successful request before it, so a single early
    // load in any row would show.
    EXPECT_EQ(harness_.router->loaded_count(), 0u);
    EXPECT_EQ(post_json("/api/chat", json::object(), 400)["code"], "missing_argument");
}

TEST_F(OllamaRoutesTest, GenerateContinuesThePromptWholeOrStreamed) {
    const json answer = post_json(
        "/api/generate", {{"model", "chat"}, {"prompt", "Once"}, {"stream", false}, {"options", {{"seed", 3}}}});
    EXPECT_EQ(answer["done"], true);
    EXPECT_EQ(answer["done_reason"], "stop");
    EXPECT_EQ(answer["prompt_eval_count"], 5);
    // Always present and empty for this answer; no token context is handed back to be sent with
    // the next prompt.
    EXPECT_EQ(answer["context"], json::array());

    const auto reply = post("/api/generate", {{"model", "chat"}, {"prompt", "Once"}});
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200) << reply->body;
    const auto lines = json_lines(reply->body);
    // No "stream" means a stream, as for chat: three pieces, each under "response" instead of a
    // message, and a final line with the counts.
    ASSERT_EQ(lines.size(), 4u) << reply->body;
    EXPECT_EQ(lines[0]["response"], "t0");
    EXPECT_EQ(lines[3]["done"], true);
    EXPECT_EQ(lines[3]["prompt_eval_count"], 5);
    EXPECT_EQ(lines[3]["eval_count"], 3);

    // Images make it a one-message chat.
    load("seer");
    script_child("seer", {{"mode", "tools"}});
    // No prompt is sent, so the message the backend receives has the image as its one part and no
    // empty text part before it.
    const json chat = post_json("/api/generate", {{"model", "seer"}, {"images", {"AAA"}}, {"stream", false}});
    EXPECT_EQ(json::parse(chat["response"].get<std::string>()), json::parse(R"([{"role": "user", "content": [
                  {"type": "image_url", "image_url": {"url": "data:image/png;base64,AAA"}}]}])"));
}

TEST_F(OllamaRoutesTest, EmbedAnswersEveryVectorAndEmbeddingsTheFirst) {
    load("emb");
    // The middle entry has no embedding and is passed over, so three inputs give two vectors; the
    // older route answers with the first of them, [1, 2], under a singular name. The body has no
    // usage, hence the count of 0.
    script_child("emb", {{"body", R"({"data": [{"embedding": [1, 2]}, {"other": 1}, {"embedding": [3]}]})"},
                         {"content_type", "application/json"}});
    EXPECT_EQ(post_json("/api/embed", {{"model", "emb"}, {"input", {"a", "b", "c"}}}),
              json::parse(R"({"model": "emb", "embeddings": [[1, 2], [3]], "total_duration": 0,
                  "load_duration": 0, "prompt_eval_count": 0})"));
    EXPECT_EQ(post_json("/api/embeddings", {{"model", "emb"}, {"input", "a"}}),
              json::parse(R"({"model": "emb", "embedding": [1, 2]})"));
    // An input that is missing is refused, unlike the empty chat or prompt that merely loads the
    // model.
    EXPECT_EQ(post_json("/api/embeddings", {{"model", "emb"}}, 400)["code"], "missing_argument");
}

// The counts and durations are written by one function and documented by one
// schema part; every answer, and every line of a stream, must be what its
// published schema says, and a final answer must carry every documented count.
TEST_F(OllamaRoutesTest, AnswersAndStreamLinesWriteWhatTheirPublishedSchemasDocument) {
    load("chat");
    const json tools = json::parse(R"([{"type": "function", "function": {"name": "weather"}}])");
    const struct {
        const char* route;
        const char* path;
        json body;
        const char* script;  // the child's mode, or null for its default answers
    } cases[] = {
        {"ollama.chat", "/api/chat", {{"model", "chat"}, {"messages", kHello}, {"stream", false}}, nullptr},
        {"ollama.chat", "/api/chat", {{"model", "chat"}, {"messages", kHello}}, nullptr},
        {"ollama.chat", "/api/chat", {{"model", "chat"}, {"messages", kHello}, {"tools", tools}}, "tools"},
        {"ollama.generate", "/api/generate", {{"model", "chat"}, {"prompt", "Once"}, {"stream", false}}, nullptr},
        {"ollama.generate", "/api/generate", {{"model", "chat"}, {"prompt", "Once"}}, nullptr},
    };
    for (const auto& c : cases) {
        // Set anew in each row, since a script outlives the request it was made for: the null of
        // the row after the tools one brings back the default answers.
        script_child("chat", c.script ? json{{"mode", c.script}} : json());
        // Judged by whether the member is there, not by its value, so a new row that wants a
        // stream has to leave "stream" out.
        const bool streamed = !c.body.contains("stream");
        const json whole_schema = documented_response_schema(registry_, c.route, "Json");
        // The schema of a line offers alternatives, and the first is the one that an answer's line
        // is held against.
        const json line_schema = documented_response_schema(registry_, c.route, "JsonLines")["oneOf"][0];
        // Must hold before the lookups below: schema is const there, and reading a member that a
        // const value lacks is undefined.
        ASSERT_TRUE(whole_schema.is_object() && line_schema.is_object()) << c.route;
        const auto reply = post(c.path, c.body);
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->status, 200) << reply->body;
        const std::vector<json> answers = streamed ? json_lines(reply->body) : std::vector{json::parse(reply->body)};
        const json& schema = streamed ? line_schema : whole_schema;
        const std::string where = std::string(c.path) + " " + c.body.dump();
        for (const json& answer : answers) expect_agrees_with_schema(answer, schema, where);
        // back() on an empty list is undefined, so an answer without lines has to stop the test
        // here.
        ASSERT_FALSE(answers.empty());
        // Just the last line is held to the full set of counts; earlier lines of a stream have
        // none to give. Comparing sets also catches a count that is written but not documented.
        EXPECT_EQ(count_members(answers.back()), count_members(schema["properties"])) << where;
    }

    load("emb");
    script_child("emb", {{"body", R"({"data": [{"embedding": [1, 2]}]})"}, {"content_type", "application/json"}});
    const json embed_schema = documented_response_schema(registry_, "ollama.embed", "Json");
    const json embedded = post_json("/api/embed", {{"model", "emb"}, {"input", "a"}});
    expect_agrees_with_schema(embedded, embed_schema, "/api/embed");
    EXPECT_EQ(count_members(embedded), count_members(embed_schema["properties"]));
}

TEST_F(OllamaRoutesTest, TheListingsDescribeTheModels) {
    const auto listed = get("/api/tags");
    ASSERT_TRUE(listed && listed->status == 200);
    const json models = json::parse(listed->body)["models"];
    // Seven models were added, and the one marked as not downloaded is left out.
    ASSERT_EQ(models.size(), 6u) << listed->body;  // every downloaded model
    // Comes first although it was added third: in byte order a capital letter sorts before the
    // small ones.
    EXPECT_EQ(models[0]["name"], "Qwen3-0.6B-GGUF:latest");
    EXPECT_EQ(models[0]["details"]["parameter_size"], "0.6B");
    EXPECT_EQ(models[0]["details"]["family"], "llamacpp");
    EXPECT_EQ(models[0]["digest"], "sha256:" + std::string(64, '0'));

    // Asked before anything is loaded, so the empty list shows that this route reports running
    // models and not the downloaded ones.
    EXPECT_EQ(json::parse(get("/api/ps")->body), (json{{"models", json::array()}}));
    load("chat");
    const json ps = json::parse(get("/api/ps")->body)["models"];
    ASSERT_EQ(ps.size(), 1u);
    EXPECT_EQ(ps[0]["name"], "chat:latest");
    EXPECT_EQ(ps[0]["expires_at"], "2099-01-01T00:00:00Z");

    // The model may be given as "name" too, and with its tag.
    const json show = post_json("/api/show", {{"name", "Qwen3-0.6B-GGUF:latest"}});
    EXPECT_EQ(show["parameters"], "num_ctx 512");
    // The reasoning label alone is enough for "completion"; the model has no chat label.
    EXPECT_EQ(show["capabilities"], (json{"completion", "thinking"}));
    EXPECT_EQ(show["model_info"]["llamacpp.context_length"], 512);
    EXPECT_EQ(show["model_info"]["general.architecture"], "llamacpp");
    // Compared up to the slash, which shows an absolute path; what follows depends on the machine
    // that runs the test.
    EXPECT_TRUE(show["modelfile"].get<std::string>().starts_with("# Modelfile generated by Nimbari\nFROM /"));

    EXPECT_EQ(json::parse(get("/api/version")->body), (json{{"version", "0.16.1"}}));
}

TEST_F(OllamaRoutesTest, PullReportsTheManifestThenTheDownloadsOutcome) {
    // This model manager has no download service: the pull fails with its message.
    const auto streamed = post("/api/pull", {{"name", "chat:latest"}});
    ASSERT_TRUE(streamed);
    // The first line is sent before the outcome is known, so the status is 200 and the failure has
    // to come as a line of its own.
    EXPECT_EQ(streamed->status, 200);
    EXPECT_EQ(streamed->get_header_value("Content-Type"), "application/x-ndjson");
    const auto lines = json_lines(streamed->body);
    ASSERT_EQ(lines.size(), 2u) << streamed->body;
    EXPECT_EQ(lines[0], (json{{"status", "pulling manifest"}}));
    EXPECT_EQ(lines[1], (json{{"error",
                               "Model 'chat' is not downloaded, and no download service is available to "
                               "fetch it"}}));
    // Without a stream the outcome is known before the answer starts, and the same message can
    // have a 500.
    EXPECT_EQ(post_json("/api/pull", {{"model", "chat"}, {"stream", false}}, 500)["error"],
              "Model 'chat' is not downloaded, and no download service is available to fetch it");
    // An unknown model is refused before a stream begins: the request did not turn streaming off
    // and still gets a plain 404.
    EXPECT_EQ(post_json("/api/pull", {{"model", "nothing"}}, 404), (json{{"error", "model 'nothing' not found"}}));
}

TEST_F(OllamaRoutesTest, DeleteUnloadsTheModelFirstAndAnswersTheStoresRefusal) {
    load("chat");
    auto reply = client().Delete("/api/delete", json{{"name", "chat"}}.dump(), "application/json");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 500) << reply->body;  // this model manager deletes nothing
    EXPECT_EQ(json::parse(reply->body),
              (json{{"error", "Model files cannot be deleted: no model store is available"}}));
    // The unload comes first and is not undone when the deletion fails, so the model is gone from
    // memory while its files remain.
    EXPECT_FALSE(harness_.router->is_model_loaded("chat"));
    reply = client().Delete("/api/delete", json{{"model", "nothing"}}.dump(), "application/json");
    ASSERT_TRUE(reply);
    // An unknown model has a status of its own, apart from the 500 for a store that cannot delete.
    EXPECT_EQ(reply->status, 404);
    EXPECT_EQ(json::parse(reply->body), (json{{"error", "Model not found: nothing"}}));
}

TEST_F(OllamaRoutesTest, TheOperationsNotOfferedAnswer501) {
    for (const char* path : {"/api/create", "/api/copy", "/api/push", "/api/blobs/sha256:abc"}) {
        // The body is no JSON on purpose: the answer must be 501 and not a complaint about the
        // input, so these routes may not parse it. The blob path also shows that anything after
        // the prefix reaches the same route.
        const auto reply = post_text(path, "not even json");
        ASSERT_TRUE(reply) << path;
        EXPECT_EQ(reply->status, 501) << path;
        EXPECT_EQ(reply->body, R"({"error":"not supported by Nimbari"})") << path;
    }
}

TEST_F(OllamaRoutesTest, TheFourteenRoutesAreRegisteredInOrder) {
    std::vector<std::string> ids;
    // Taken from the registry in its own order, so adding, removing or moving a route makes this
    // list fail until it is updated.
    for (const auto& route : registry_.describe_all()) ids.push_back(route["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"ollama.chat", "ollama.generate", "ollama.tags", "ollama.show",
                                             "ollama.delete", "ollama.pull", "ollama.embed", "ollama.embeddings",
                                             "ollama.ps", "ollama.version", "ollama.create", "ollama.copy",
                                             "ollama.push", "ollama.blobs"}));
}

TEST(OllamaCapabilities, FollowTheLabelsAndTheRecipe) {
    // Lists are compared in order, so the capabilities have a fixed one that does not follow the
    // labels: reasoning before tool-calling still gives "tools" before "thinking". Labels such as
    // embeddings or image take the place of "completion", and upscaling or reranking leaves
    // nothing to offer.
    const struct {
        std::vector<std::string> labels;
        // Some labels count for one recipe alone among those tried: chat-transcription adds
        // "audio" with llamacpp but not with vllm, and classification with systemone gives
        // "decision" with llamacpp but not with whispercpp.
        const char* recipe;
        json expected;
    } cases[] = {
        {{"reasoning", "tool-calling"}, "llamacpp", {"completion", "tools", "thinking"}},
        {{"embeddings"}, "llamacpp", {"embedding"}},
        {{"embeddings", "vision"}, "llamacpp", {"embedding", "vision"}},
        {{"image"}, "sd-cpp", {"image"}},
        {{"image", "upscaling"}, "sd-cpp", json::array()},
        {{"tts"}, "kokoro", {"speech"}},
        {{"reranking"}, "llamacpp", json::array()},
        {{"chat", "chat-transcription", "vision"}, "llamacpp", {"completion", "vision", "audio"}},
        {{"chat", "chat-transcription", "vision"}, "vllm", {"completion", "vision"}},
        {{"classification", "systemone", "vision"}, "llamacpp", {"decision", "vision"}},
        {{"classification", "systemone", "vision"}, "whispercpp", {"vision"}},
    };
    for (const auto& c : cases) {
        // A bare ModelInfo with two members set is enough, so the result depends on neither a
        // server nor a loaded model.
        nimbo::ModelInfo model;
        model.labels = c.labels;
        model.recipe = c.recipe;
        EXPECT_EQ(nimbo::ollama_capabilities(model), c.expected) << json(c.labels).dump() << " " << c.recipe;
    }
}
