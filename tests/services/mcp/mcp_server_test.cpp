/*
 * Drives an McpServer directly through handle_request, passing JSON-RPC text in and checking the
 * text that comes back. server_with installs a fake executor for the management tools, so a test
 * decides what a tool answers and, through a counter or list captured by reference, sees whether
 * the tool ran at all. call builds a tools/call body and text_result the result object to expect
 * from it. Replies can be compared as whole strings because nlohmann::json writes object keys in
 * sorted order. The captured counters and buffers are declared before the server that refers to
 * them, so they outlive it.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/services/mcp/mcp_server.h"
#include "server/utils/http/client_probe.h"
#include "tests/support/log_capture.h"

using nlohmann::json;
using namespace nimbo;
using namespace std::chrono_literals;

namespace {

// A server whose management tools answer through `executor`.
McpServer server_with(ManagementToolExecutor executor) {
    // The two null pointers and the empty lambda are enough because these tests complete calls
    // only on tools that go to the executor; other tools are listed or called with arguments that
    // are refused.
    return McpServer(
        nullptr, nullptr, [](const std::string&, const CallRecord&) {}, std::move(executor));
}

json text_result(const std::string& text) {
    // The extra pair of braces around the text object makes "content" an array of one object; with
    // one pair fewer it would be a plain object and no longer match the replies.
    return {{"content", {{{"text", text}, {"type", "text"}}}}, {"isError", false}};
}

// The id is taken as json, not as a string, so that a number stays a number in the body: 1 and "1"
// are different ids. dump() throws on text that is not UTF-8, so bodies with broken bytes have to
// be written by hand.
std::string call(const json& id, const std::string& tool, const json& arguments) {
    return json{{"jsonrpc", "2.0"},
                {"id", id},
                {"method", "tools/call"},
                {"params", {{"name", tool}, {"arguments", arguments}}}}
        .dump();
}

// Each body is paired with its exact reply, and an empty reply means that nothing is to be sent.
// Leaving the id out silences even a faulty message, while an explicit null id still gets an
// answer. Faults in the message itself come back as "error"; an unknown tool or unfit arguments
// come back as a "result" with isError true.
TEST(McpServer, AnswersBodiesMessagesAndParametersAsJsonRpc) {
    std::atomic<int> runs{0};
    McpServer server = server_with([&runs](const std::string&, const json&, const CallRecord&) {
        ++runs;
        return text_result("ran");
    });
    // Ids are echoed with their JSON type kept, be it 2.5 or an array. A batch is answered in
    // order, with a faulty element such as 7 getting its own error between its neighbours, and a
    // batch holding nothing but notifications gets no reply at all, not an empty array.
    const std::pair<std::string, std::string> cases[] = {
        {"[]", R"({"error":{"code":-32600,"message":"Batch request must not be empty"},"id":null,"jsonrpc":"2.0"})"},
        {"5",
         R"({"error":{"code":-32600,"message":"Request must be a JSON object or array"},"id":null,"jsonrpc":"2.0"})"},
        {"true",
         R"({"error":{"code":-32600,"message":"Request must be a JSON object or array"},"id":null,"jsonrpc":"2.0"})"},
        {R"([{"id":1,"method":"ping"},7,{"id":"b","method":"ping"}])",
         R"([{"id":1,"jsonrpc":"2.0","result":{}},{"error":{"code":-32600,"message":"Request must be a JSON object"},"id":null,"jsonrpc":"2.0"},{"id":"b","jsonrpc":"2.0","result":{}}])"},
        {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
        {R"({"id":2.5,"method":"ping"})", R"({"id":2.5,"jsonrpc":"2.0","result":{}})"},
        {R"({"id":[1,{"a":2}],"method":"ping"})", R"({"id":[1,{"a":2}],"jsonrpc":"2.0","result":{}})"},
        {R"({"method":"notifications/initialized"})", ""},
        {R"({"id":3,"method":"notifications/initialized"})", ""},
        {R"([{"method":"notifications/initialized"},{"method":"notifications/cancelled","params":{"requestId":9}}])",
         ""},
        {R"({"method":"tools/call","params":{"name":"nimbari_get_server_health"}})", ""},
        {R"({"method":"initialize"})", ""},
        {R"({"id":4,"method":"resources/list"})",
         R"({"error":{"code":-32601,"message":"Unknown method: resources/list"},"id":4,"jsonrpc":"2.0"})"},
        {R"({"method":"resources/list"})", ""},
        {R"({"id":5,"method":5})",
         R"({"error":{"code":-32600,"message":"Missing `method` field"},"id":5,"jsonrpc":"2.0"})"},
        {R"({"id":6})", R"({"error":{"code":-32600,"message":"Missing `method` field"},"id":6,"jsonrpc":"2.0"})"},
        {R"({"params":{}})", ""},
        {R"({"id":7,"method":"tools/call"})",
         R"({"error":{"code":-32602,"message":"tools/call requires a string `name` parameter"},"id":7,"jsonrpc":"2.0"})"},
        {R"({"id":7,"method":"tools/call","params":[]})",
         R"({"error":{"code":-32602,"message":"tools/call requires a string `name` parameter"},"id":7,"jsonrpc":"2.0"})"},
        {R"({"id":7,"method":"tools/call","params":{"name":1}})",
         R"({"error":{"code":-32602,"message":"tools/call requires a string `name` parameter"},"id":7,"jsonrpc":"2.0"})"},
        {R"({"id":8,"method":"tools/call","params":{"name":"nimbari_get_server_health","arguments":null}})",
         R"({"error":{"code":-32602,"message":"tools/call `arguments` must be an object"},"id":8,"jsonrpc":"2.0"})"},
        {R"({"id":8,"method":"tools/call","params":{"name":"nimbari_get_server_health","arguments":[]}})",
         R"({"error":{"code":-32602,"message":"tools/call `arguments` must be an object"},"id":8,"jsonrpc":"2.0"})"},
        {R"({"id":9,"method":"tools/call","params":{"name":"nimbari_get_server_health"}})",
         R"({"id":9,"jsonrpc":"2.0","result":{"content":[{"text":"ran","type":"text"}],"isError":false}})"},
        {R"({"id":10,"method":"tools/call","params":{"name":""}})",
         R"({"id":10,"jsonrpc":"2.0","result":{"content":[{"text":"Unknown tool: ","type":"text"}],"isError":true}})"},
        {R"({"id":11,"method":"tools/call","params":{"name":"nimbari_nothing","arguments":{}}})",
         R"({"id":11,"jsonrpc":"2.0","result":{"content":[{"text":"Unknown tool: nimbari_nothing","type":"text"}],"isError":true}})"},
        {R"({"id":12,"method":"tools/call","params":{"name":"nimbari_delete_model","arguments":{"model_name":"m","confirm":false}}})",
         R"({"id":12,"jsonrpc":"2.0","result":{"content":[{"text":"Error: Invalid arguments for MCP tool 'nimbari_delete_model': $.confirm: value is not one of [true]","type":"text"}],"isError":true}})"},
        {R"({"id":1,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})",
         R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"nimbari-mcp","version":")" NIMBO_VERSION
         R"("}}})"},
    };
    for (const auto& [body, reply] : cases) EXPECT_EQ(server.handle_request(body), reply) << body;
    // Only the two calls with an id and a valid name ran a tool.
    EXPECT_EQ(runs.load(), 1);

    // In turn: no text, a trailing comma, a comment, two documents in one body, and a byte that is
    // not UTF-8. The rest of the message is the parser's own wording, so only its prefix is
    // checked; the id is null because none could be read.
    for (const std::string body : {"", "[1,]", "/* c */ {}", "{} {}", "{\"id\":\"\xff\"}"}) {
        const json reply = json::parse(server.handle_request(body));
        EXPECT_EQ(reply["error"]["code"], -32700) << body;
        EXPECT_TRUE(reply["id"].is_null());
        EXPECT_TRUE(reply["error"]["message"].get<std::string>().starts_with("Invalid JSON: ")) << reply.dump();
    }
    // Nesting the server could not write back is refused before parsing.
    const std::string deep = R"({"id":)" + std::string(600, '[') + std::string(600, ']') + R"(,"method":"ping"})";
    // The 600 arrays sit inside the request object, which puts the body at 601 levels against the
    // 512 allowed.
    EXPECT_EQ(
        server.handle_request(deep),
        R"({"error":{"code":-32700,"message":"Invalid JSON: nesting deeper than 512 levels"},"id":null,"jsonrpc":"2.0"})");
    // A number beyond a double leaves the server for the route to answer.
    EXPECT_THROW(server.handle_request(R"({"id":1e400,"method":"ping"})"), json::out_of_range);
}

// An exception from a tool becomes that call's own result, so the messages after it in the batch
// are still answered.
TEST(McpServer, AFailingToolIsAnErrorResultAndTheBatchGoesOn) {
    McpServer server = server_with([](const std::string& tool, const json&, const CallRecord&) -> json {
        if (tool == "nimbari_get_server_health") throw std::runtime_error("backend gone");
        // A tool's text that is not UTF-8, written with replacement characters.
        return text_result(
            "caf\xc3"
            "\xff"
            "e");
    });
    // Three messages cover a tool that throws, a tool that returns broken text, and a plain ping
    // showing that the batch ran to its end.
    const std::string body = "[" + call(1, "nimbari_get_server_health", json::object()) + "," +
                             call(2, "nimbari_get_system_info", json::object()) + R"(,{"id":3,"method":"ping"}])";
    // This parse is a check too: the parser rejects text that is not UTF-8, so it would throw if
    // the tool's raw bytes had reached the reply.
    const json replies = json::parse(server.handle_request(body));
    // The assertion stops the test here on a short reply, since indexing a const json array past
    // its end is undefined.
    ASSERT_EQ(replies.size(), 3u) << replies.dump();
    EXPECT_EQ(replies[0]["result"],
              json::parse(R"({"content":[{"text":"Error: backend gone","type":"text"}],"isError":true})"));
    // Two replacement characters are expected: 0xC3 opens a two-byte sequence that 0xFF cannot
    // continue, and 0xFF is never valid, so each byte is replaced by itself. The literal is split
    // before "e" because a hex escape would otherwise take that letter in as another digit.
    EXPECT_EQ(replies[1]["result"]["content"][0]["text"],
              "caf\xef\xbf\xbd\xef\xbf\xbd"
              "e");
    EXPECT_EQ(replies[2], json::parse(R"({"id":3,"jsonrpc":"2.0","result":{}})"));
}

// The arguments a schema check lets through: a value of its type for each
// required property.
json required_arguments(const json& descriptor) {
    // A tool without a "required" list gets an empty object. For nimbari_delete_model the result
    // is {"model_name":"x","confirm":true}.
    json arguments = json::object();
    const json& schema = descriptor["inputSchema"];
    for (const json& name : schema.value("required", json::array())) {
        // The schema is const, so operator[] cannot add a missing key: each required name must be
        // listed under "properties" with a "type".
        const std::string type = schema["properties"][name.get<std::string>()]["type"];
        // The boolean has to be true because the delete tool's "confirm" allows no other value.
        // Anything else gets the string "x", which also meets a pattern asking for a non-space
        // character; a required number would need a branch of its own here.
        arguments[name.get<std::string>()] = type == "boolean" ? json(true) : json("x");
    }
    return arguments;
}

// Two limits are tested: the number of messages, checked before anything runs, and the size of the
// reply, met while the batch is running.
TEST(McpServer, ABatchPastItsBoundsIsAnsweredWithErrorsAndRunsNoMore) {
    std::atomic<int> runs{0};
    // Each call answers 12 MiB: two fit the batch's reply, a third would not.
    const std::string big(12u << 20, 'x');
    McpServer server = server_with([&](const std::string&, const json&, const CallRecord&) {
        ++runs;
        return text_result(big);
    });
    // The loop runs up to and including kMaxBatchMessages, giving 129 messages, one more than
    // allowed. They are tool calls, so the run counter can show whether any was started.
    std::string pings = "[";
    for (std::size_t i = 0; i <= McpServer::kMaxBatchMessages; ++i)
        pings += (i ? "," : "") + call(i, "nimbari_get_server_health", json::object());
    // The whole batch is refused with a single error object, not an array with one error for each
    // message.
    EXPECT_EQ(
        server.handle_request(pings + "]"),
        R"({"error":{"code":-32600,"message":"Batch request holds 129 messages, more than 128"},"id":null,"jsonrpc":"2.0"})");
    EXPECT_EQ(runs.load(), 0);

    // Seven messages: four calls, a notification, a ping and a bare 6. The first two answers take
    // about 24 MiB of the 32 MiB allowed, and the third would bring the total to about 36 MiB.
    const std::string body = "[" + call(1, "nimbari_get_server_health", json::object()) + "," +
                             call(2, "nimbari_get_server_health", json::object()) + "," +
                             call(3, "nimbari_get_server_health", json::object()) + "," +
                             call(4, "nimbari_get_server_health", json::object()) +
                             R"(,{"method":"notifications/initialized"},{"id":5,"method":"ping"},6])";
    const std::string reply = server.handle_request(body);
    EXPECT_LE(reply.size(), McpServer::kMaxBatchReplyBytes);
    const json answers = json::parse(reply);
    // Six answers for seven messages, because the notification gets no entry. The ping is
    // therefore at index 4 and the bare 6 at index 5.
    ASSERT_EQ(answers.size(), 6u);
    EXPECT_EQ(answers[1]["result"]["content"][0]["text"], big);
    // The third call had already run when its answer proved too large, so it gets -32603 and a
    // text saying that it ran. A client needs that difference, since sending the call again would
    // repeat its effects.
    EXPECT_EQ(answers[2]["id"], 3);
    EXPECT_EQ(answers[2]["error"]["code"], -32603);
    EXPECT_EQ(answers[2]["error"]["message"],
              "The answer to this message would take the batch's reply past 33554432 bytes: it was dropped after the "
              "message ran; send it on its own");
    // Once the limit is met, the later messages are answered without being run, under a different
    // code. Even the bare 6 gets this text in place of the usual complaint that it is not an
    // object.
    for (std::size_t i = 3; i < 6; ++i) {
        EXPECT_EQ(answers[i]["error"]["code"], -32600);
        EXPECT_EQ(answers[i]["error"]["message"],
                  "Not run: the batch's reply reached its limit of 33554432 bytes; send this message again");
    }
    EXPECT_EQ(answers[3]["id"], 4);
    EXPECT_EQ(answers[4]["id"], 5);
    // A bare number carries no id, so there is nothing to echo.
    EXPECT_TRUE(answers[5]["id"].is_null());
    // Calls 1 and 2 were answered, call 3 ran and lost its answer, and call 4 was not started.
    EXPECT_EQ(runs.load(), 3);
}

// An id is echoed, so one past its bound is refused on its own, unrun, with a
// null id; one at the bound is echoed as it came.
TEST(McpServer, AnIdPastItsBoundIsRefusedAloneAndNotRun) {
    std::atomic<int> runs{0};
    McpServer server = server_with([&runs](const std::string&, const json&, const CallRecord&) {
        ++runs;
        return text_result("ran");
    });
    // The same text is expected for every oversized id, whatever the method, and its null id keeps
    // the refusal short however long the id was.
    const std::string refusal =
        R"({"error":{"code":-32600,"message":"Request id longer than 1024 bytes of JSON text; not run"},"id":null,)"
        R"("jsonrpc":"2.0"})";
    const auto ping = [](const json& id) { return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "ping"}}.dump(); };
    // The limit counts JSON text, so the two quotes take 2 of the 1024 bytes and leave 1022
    // letters. Of the ids refused below, one more letter makes 1025 bytes, 512 newlines written as
    // \n make 1024 plus the quotes, and wrapping the id at the limit in an array adds two
    // brackets.
    const std::string at_bound(McpServer::kMaxIdBytes - 2, 'i');
    EXPECT_EQ(server.handle_request(ping(at_bound)), R"({"id":")" + at_bound + R"(","jsonrpc":"2.0","result":{}})");
    // Escapes count as the JSON text writes them.
    for (const json& id : {json(at_bound + "i"), json(std::string(1u << 20, 'i')),
                           json(std::string(McpServer::kMaxIdBytes / 2, '\n')), json(json::array({at_bound}))})
        EXPECT_EQ(server.handle_request(ping(id)), refusal) << id.dump().size();
    EXPECT_EQ(server.handle_request(call(std::string(1u << 20, 'i'), "nimbari_get_server_health", json::object())),
              refusal);
    // A notification with a short id gets no reply in the first test, yet here the refusal comes
    // back, so the id is measured before the method has its effect.
    EXPECT_EQ(server.handle_request(R"({"id":")" + std::string(2000, 'i') +
                                    R"(","method":"notifications/cancelled","params":{"requestId":1}})"),
              refusal);
    EXPECT_EQ(runs.load(), 0);

    // Forty ids of 1 MiB would take the reply past its 32 MiB limit if they were echoed. With
    // short refusals in their place, room is left and the call at the end of the batch still runs.
    std::string batch = "[";
    for (int i = 0; i < 40; ++i) batch += ping(std::string(1u << 20, 'a' + i % 26)) + ",";
    batch += call(7, "nimbari_get_server_health", json::object()) + "]";
    const json replies = json::parse(server.handle_request(batch));
    // Forty refusals and one result; the refused messages keep their places in the array.
    ASSERT_EQ(replies.size(), 41u);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(replies[i], json::parse(refusal)) << i;
    EXPECT_EQ(replies[40]["id"], 7);
    EXPECT_EQ(replies[40]["result"], text_result("ran"));
    EXPECT_EQ(runs.load(), 1);
}

// Answers that fill the reply almost to its bound, then many requests with
// ids at the id's bound: every request is answered, and the reply keeps
// within its bound and the one short error of the message that met it.
TEST(McpServer, ABatchReplyWithEveryAnswerInItStaysWithinItsBound) {
    // Two answers of this size come to 16 KiB under the 32 MiB limit. The ids of the 126 pings
    // alone need 126 KiB, so both large answers and all the ids cannot fit together.
    const std::string big(McpServer::kMaxBatchReplyBytes / 2 - (8u << 10), 'x');
    std::atomic<int> runs{0};
    McpServer server = server_with([&](const std::string&, const json&, const CallRecord&) {
        ++runs;
        return text_result(big);
    });
    std::string body = "[" + call(1, "nimbari_get_server_health", json::object()) + "," +
                       call(2, "nimbari_get_server_health", json::object());
    // Two places go to the tool calls, which makes the batch exactly as long as kMaxBatchMessages
    // permits: 2 + 126 = 128.
    const std::size_t pings = McpServer::kMaxBatchMessages - 2;
    for (std::size_t i = 0; i < pings; ++i) {
        std::string id = std::to_string(i);
        // The index in front keeps the ids distinct, and the padding brings each to 1024 bytes
        // once its quotes are counted. Digits and the letter p need no escaping, so the body can
        // be put together as plain text.
        id.resize(McpServer::kMaxIdBytes - 2, 'p');
        body += R"(,{"jsonrpc":"2.0","method":"ping","id":")" + id + R"("})";
    }
    const std::string reply = server.handle_request(body + "]");
    const json answers = json::parse(reply);
    // Each message has an answer, even those that came after the limit was met.
    ASSERT_EQ(answers.size(), pings + 2);
    // Holds the size of the -32603 answer, given to the message whose own answer did not fit. Zero
    // would mean that the limit was never met and that the size check below proves nothing.
    std::size_t met = 0;
    for (const json& answer : answers)
        if (answer.contains("error") && answer["error"]["code"] == -32603) met = answer.dump().size();
    ASSERT_GT(met, 0u) << "no answer met the bound";
    // The reply may pass the limit by that one error, since the message that met the limit still
    // has to be answered.
    EXPECT_LE(reply.size(), McpServer::kMaxBatchReplyBytes + met);
    EXPECT_EQ(answers[0]["result"]["content"][0]["text"], big);
    // No ping gets a result, but each error carries its full id, so a client can tell which
    // requests to send again.
    for (std::size_t i = 2; i < answers.size(); ++i) {
        EXPECT_EQ(answers[i]["id"].get<std::string>().size(), McpServer::kMaxIdBytes - 2) << i;
        EXPECT_TRUE(answers[i].contains("error")) << i;
    }
    // Both calls ran, including the one whose text cannot be in a reply of the permitted size.
    EXPECT_EQ(runs.load(), 2);
}

// Covers log lines that carry text chosen by the client, here a tool name and an argument key of 1
// MiB each.
TEST(McpServer, ALoggedValueFromTheClientIsCutToItsBound) {
    McpServer server =
        server_with([](const std::string&, const json&, const CallRecord&) { return text_result("ran"); });
    // The capture is set up before the requests are made, because their log messages are what the
    // test reads.
    nimbo::testing::LogCapture capture;
    const std::string name(1u << 20, 'n');
    // A megabyte id is refused before the call runs; the name of a call that runs is logged.
    server.handle_request(call(std::string(1u << 20, 'i'), name, json::object()));
    // The short id lets this request past the id check, so the long tool name gets as far as the
    // log.
    server.handle_request(call("i", name, json::object()));
    server.handle_request(
        R"({"id":1,"method":"tools/call","params":{"name":"nimbari_get_server_health","arguments":{")" + name +
        R"(":1}}})");
    std::size_t longest = 0;
    for (const std::string& message : capture.messages()) longest = std::max(longest, message.size());
    // The logged name keeps its first 256 characters, followed by dots and the full length, 1 <<
    // 20 = 1048576 bytes.
    EXPECT_TRUE(capture.contains("tools/call: " + std::string(256, 'n') + "... (1048576 bytes)")) << capture.text();
    // The longest captured message is measured, so the limit holds for the long argument key as
    // well as for the tool name. The failure text is cut to 2048 characters to keep the test's own
    // output short.
    EXPECT_LT(longest, 1024u) << capture.text().substr(0, 2048);
}

// Checks the published list first, then calls the management tools by their position in it, so the
// order of the names matters to the whole test.
TEST(McpServer, ListsTheCatalogueAndHandsEachManagementToolItsOwnName) {
    // Guards the list of executed calls inside the executor.
    std::mutex mutex;
    std::vector<std::pair<std::string, json>> executed;
    McpServer server = server_with([&](const std::string& tool, const json& arguments, const CallRecord&) {
        std::lock_guard lock(mutex);
        executed.emplace_back(tool, arguments);
        return text_result(tool);
    });
    // The cursor has no effect: the full list comes back in one reply. The references taken below
    // point into this object, so it has to stay alive for the rest of the test.
    const json listed = json::parse(server.handle_request(R"({"id":1,"method":"tools/list","params":{"cursor":"x"}})"));
    const json& tools = listed["result"]["tools"];
    std::vector<std::string> names;
    for (const json& tool : tools) names.push_back(tool["name"]);
    const std::vector<std::string> management = {
        "nimbari_get_model_info",    "nimbari_load_model",      "nimbari_unload_model",   "nimbari_get_loaded_models",
        "nimbari_get_server_health", "nimbari_pull_model",      "nimbari_delete_model",   "nimbari_get_system_info",
        "nimbari_list_backends",     "nimbari_install_backend", "nimbari_generate_audio", "nimbari_text_to_speech"};
    // Twelve management tools come first, then seven others, so nimbari_list_models is at index 12
    // and the indexes used below follow from that.
    std::vector<std::string> all = management;
    for (const char* content : {"nimbari_list_models", "nimbari_chat", "nimbari_transcribe_audio",
                                "nimbari_generate_image", "nimbari_omni", "nimbari_web_search", "nimbari_docs"}) {
        all.push_back(content);
    }
    // Compares order as well as content; a tool that is added, dropped or moved fails here.
    EXPECT_EQ(names, all);
    // Hints only where clients are told; "required" only where an argument is.
    const json list_models = {{"destructiveHint", false}, {"openWorldHint", false}, {"readOnlyHint", true}};
    const json web_search = {{"destructiveHint", false}, {"openWorldHint", true}, {"readOnlyHint", true}};
    for (const json& tool : tools) {
        const std::string name = tool["name"];
        if (name == "nimbari_list_models") {
            EXPECT_EQ(tool["annotations"], list_models);
        }
        if (name == "nimbari_web_search") {
            EXPECT_EQ(tool["annotations"], web_search);
        }
        if (name == "nimbari_chat" || name == "nimbari_transcribe_audio" || name == "nimbari_generate_image" ||
            name == "nimbari_omni" || name == "nimbari_docs") {
            EXPECT_FALSE(tool.contains("annotations")) << name;
            EXPECT_FALSE(tool["inputSchema"].contains("additionalProperties")) << name;
        }
        if (name == "nimbari_list_models" || name == "nimbari_transcribe_audio" || name == "nimbari_docs") {
            EXPECT_FALSE(tool["inputSchema"].contains("required")) << name;
        }
    }
    // Index 13 is nimbari_chat. Its "stop" has a description but no "type", which is how the
    // schema lets both a string and an array through.
    const json stop = {{"description", "stop sequences (string or array)"}};
    EXPECT_EQ(tools[13]["inputSchema"]["properties"]["stop"], stop);
    // Index 17 is nimbari_web_search, compared as text to pin its whole descriptor.
    EXPECT_EQ(
        tools[17].dump(),
        R"({"_meta":{"nimbari/result":{"description":"Success returns structuredContent with query, search_type, results (title, HTTPS url, snippet; optional source and published_at), and truncated, plus numbered text. Provider failures return isError: true."}},)"
        R"("annotations":{"destructiveHint":false,"openWorldHint":true,"readOnlyHint":true},)"
        R"("description":"Search live web or news for current information, products, releases and research. Use search_type=news for recent headlines. Only the query goes to an external provider; linked pages are not fetched.",)"
        R"("inputSchema":{"properties":{"max_results":{"description":"Optional number of results, maximum 5 (default 5).","minimum":1,"type":"integer"},)"
        R"("query":{"description":"Search terms (1-256 UTF-8 bytes).","type":"string"},)"
        R"("search_type":{"description":"Use news for current events/headlines; default web.","enum":["web","news"],"type":"string"}},"required":["query"],"type":"object"},)"
        R"("name":"nimbari_web_search"})");
    // "n" and "max_results" below their minimum, and "stop" of any kind, as the schemas say.
    const auto invalid = [&server](const std::string& tool, const json& arguments) {
        // Returns the text of the result, which is where a refused call reports its fault. A
        // JSON-RPC error has no "result", so this helper does not suit one.
        const json reply = json::parse(server.handle_request(call(1, tool, arguments)));
        return reply["result"]["content"][0]["text"].get<std::string>();
    };
    EXPECT_EQ(invalid("nimbari_generate_image", {{"prompt", "p"}, {"n", 0}}),
              "Error: Invalid arguments for MCP tool 'nimbari_generate_image': $.n: value must be >= 1");
    EXPECT_EQ(invalid("nimbari_web_search", {{"query", "q"}, {"max_results", 0}}),
              "Error: Invalid arguments for MCP tool 'nimbari_web_search': $.max_results: value must be >= 1");
    // The schema for max_results has a minimum but no maximum, so 9 passes it and the tool's own
    // check answers. That is why the text lacks the "Invalid arguments" opening.
    EXPECT_EQ(invalid("nimbari_web_search", {{"query", "q"}, {"max_results", 9}}),
              "Error: max_results must be an integer from 1 to 5");

    for (std::size_t i = 0; i < management.size(); ++i) {
        const json arguments = required_arguments(tools[i]);
        // The list's first twelve entries are in the same order as the management names, so one
        // index picks both the schema and the tool.
        const json reply = json::parse(server.handle_request(call(i, management[i], arguments)));
        EXPECT_EQ(reply["result"], text_result(management[i])) << reply.dump();
    }
    // Equal sizes also show that the refused image and search calls above did not reach the
    // executor.
    ASSERT_EQ(executed.size(), management.size());
    for (std::size_t i = 0; i < management.size(); ++i) {
        // The executor is shared by these tools, so the name is all that tells it which one was
        // called; the arguments arrive unchanged.
        EXPECT_EQ(executed[i].first, management[i]);
        EXPECT_EQ(executed[i].second, required_arguments(tools[i]));
    }
}

// Full descriptors are compared as text for three tools and single properties for two more, so a
// change in wording that clients would see fails here.
TEST(McpServer, ManagementDescriptorsAreTheOnesPublished) {
    McpServer server = server_with(nullptr);
    // Gives an empty string for an unknown name, which matches no expected text and makes
    // json::parse throw, so a renamed tool cannot pass unnoticed.
    const auto find = [&server](const std::string& name) {
        for (const McpTool& tool : server.tools())
            if (tool.name() == name) return tool.descriptor().dump();
        return std::string();
    };
    EXPECT_EQ(
        find("nimbari_delete_model"),
        R"({"_meta":{"nimbari/result":{"description":"Returns a result from nimbari_delete_model, including structured content on success."}},)"
        R"("annotations":{"destructiveHint":true,"openWorldHint":false,"readOnlyHint":false},)"
        R"("description":"Delete exactly one model using the same implementation as POST /v1/delete. This is destructive. The model_name must identify an existing model exactly and confirm must be true. A loaded model is unloaded first, matching the REST endpoint.",)"
        R"("inputSchema":{"additionalProperties":false,"properties":{"confirm":{"description":"Must be true to execute deletion.","enum":[true],"type":"boolean"},)"
        R"("model_name":{"description":"Exact existing model ID to delete.","type":"string"}},"required":["model_name","confirm"],"type":"object"},)"
        R"("name":"nimbari_delete_model"})");
    EXPECT_EQ(
        find("nimbari_install_backend"),
        R"({"_meta":{"nimbari/result":{"description":"Returns a result from nimbari_install_backend, including structured content on success."}},)"
        R"("annotations":{"destructiveHint":true,"openWorldHint":true,"readOnlyHint":false},)"
        R"("description":"Install or update one Nimbari recipe/backend through the same implementation as POST /api/v1/install. The MCP call is synchronous; use nimbari_list_backends first to inspect support and current state.",)"
        R"("inputSchema":{"additionalProperties":false,"properties":{"backend":{"description":"Argument backend for the nimbari_install_backend tool.","pattern":"\\S","type":"string"},)"
        R"("force":{"description":"Override an unsupported-state guard when the underlying API permits it.","type":"boolean"},)"
        R"("recipe":{"description":"Argument recipe for the nimbari_install_backend tool.","pattern":"\\S","type":"string"}},"required":["recipe","backend"],"type":"object"},)"
        R"("name":"nimbari_install_backend"})");
    // A tool without arguments still publishes an empty "properties" object, but has no "required"
    // key.
    EXPECT_EQ(
        find("nimbari_get_loaded_models"),
        R"({"_meta":{"nimbari/result":{"description":"Returns a result from nimbari_get_loaded_models, including structured content on success."}},)"
        R"("annotations":{"destructiveHint":false,"openWorldHint":false,"readOnlyHint":true},)"
        R"("description":"List the models currently loaded in Nimbari, including runtime recipe/type/device information reported by the server. Use this when the question is specifically about current residency; use nimbari_list_models for broader discovery.",)"
        R"("inputSchema":{"additionalProperties":false,"properties":{},"type":"object"},"name":"nimbari_get_loaded_models"})");
    const json audio = json::parse(find("nimbari_generate_audio"));
    EXPECT_FALSE(audio.contains("annotations"));
    EXPECT_EQ(
        audio["inputSchema"]["properties"]["steps"],
        json::parse(
            R"({"description":"Argument steps for the nimbari_generate_audio tool.","minimum":1,"type":"integer"})"));
    // The "options" object accepts keys of any name, unlike the closed schemas compared above.
    EXPECT_EQ(json::parse(find("nimbari_load_model"))["inputSchema"]["properties"]["options"]["additionalProperties"],
              true);
    // Without an executor a management call fails as an empty callable, inside the tool.
    const json reply = json::parse(server.handle_request(call(1, "nimbari_get_server_health", json::object())));
    // Only the flag is checked, since the text of the exception from an empty callable differs
    // between standard libraries.
    EXPECT_EQ(reply["result"]["isError"], true);
}

// The call runs on a second thread while this one sends cancellations. A cancellation has to match
// both the caller's name and the request id, including the id's JSON type.
TEST(McpServer, ACancellationStopsTheOneRunningCallOfItsCallerAndItsReplyIsDropped) {
    std::promise<void> entered;
    std::atomic<bool> saw_cancel{false};
    McpServer server = server_with([&](const std::string&, const json&, const CallRecord& call) {
        // Tells the test that the call is now running. A promise can be set only once, so this
        // executor is good for a single call.
        entered.set_value();
        // The deadline makes a lost cancellation end as a failed check after 20 seconds, not as a
        // test that hangs.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!call.cancel.should_abort() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        saw_cancel = call.cancel.should_abort();
        return text_result("stopped");
    });
    // std::launch::async is needed: a deferred call would not start until reply.get(), and the
    // wait for "entered" before it would never end.
    auto reply = std::async(std::launch::async, [&server] {
        return server.handle_request(call(7, "nimbari_pull_model", {{"model_name", "m"}}), "client-a");
    });
    // Without this wait a cancellation could arrive before the call had started and find nothing
    // to stop.
    entered.get_future().wait();
    const std::string cancel = R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})";
    // Another caller's cancellation, and one for another id, reach nothing.
    EXPECT_EQ(server.handle_request(cancel, "client-b"), "");
    // The caller is right this time, but the string "7" is not the number 7.
    EXPECT_EQ(server.handle_request(R"({"method":"notifications/cancelled","params":{"requestId":"7"}})", "client-a"),
              "");
    // The call is still waiting after 100 ms, so neither of the earlier cancellations stopped it.
    EXPECT_EQ(reply.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(server.handle_request(cancel, "client-a"), "");
    // The tool did return "stopped", yet the reply is empty because a cancelled call is not
    // answered. get() also joins the work, so saw_cancel has its final value when it is read next.
    EXPECT_EQ(reply.get(), "");
    EXPECT_TRUE(saw_cancel);
    // The call is over: a late cancellation finds nothing.
    EXPECT_EQ(server.handle_request(cancel, "client-a"), "");
}

}  // namespace
