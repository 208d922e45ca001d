/*
 * Drives the chat tool and its choice of model through an McpServer whose router talks to scripted
 * backends. A call goes in as JSON-RPC text, the server picks a model and asks the callback to
 * load it, and the scripted reply stores the request before answering. Tests can therefore check
 * the tool result, the names in `ensured_` and the last request in `sent_`. A backend has to be
 * scripted with `answer_with` before a chat is expected to reach it.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/services/mcp/mcp_content_tools.h"
#include "server/services/mcp/mcp_server.h"
#include "tests/support/router_harness.h"

using nlohmann::json;
using namespace nimbo;

namespace {

// An MCP server over a router of test backends whose chat models answer what
// `reply` makes of the request they were sent.
class ContentTools : public ::testing::Test {
protected:
    ContentTools()
        : server_(
              harness_.router.get(), &harness_.models,
              [this](const std::string& model, const CallRecord&) {
                  // Noted before the load, so the list shows what was asked for even if loading
                  // throws.
                  ensured_.push_back(model);
                  harness_.ensure_loaded(model);
              },
              nullptr) {}

    // Only puts the model in the list; `downloaded` is a flag and nothing gets loaded. Tests that
    // need a running model call harness_.load, or let the chat load it through the callback.
    void add(const std::string& name, ModelType type, bool downloaded, const std::string& recipe = "test") {
        harness_.models.add(ModelInfo{.name = name, .recipe = recipe, .downloaded = downloaded, .type = type});
    }

    void answer_with(const std::string& model, json reply) {
        // The reply is captured by copy since it runs later, during the call. Setting it again
        // replaces the earlier one, and `sent_` keeps just the latest request.
        harness_.script(model)->reply = [this, reply](const json& request) {
            sent_ = request;
            return reply;
        };
    }

    // The model a chat call without "model" would use, or "" with the needs_model result.
    std::string chosen(const json& arguments, ModelType type = ModelType::Llm, const std::string& kind = "llm") {
        const ContentModelChoice choice =
            server_.resolve_content_model(arguments, {.type = type,
                                                      .kind = kind,
                                                      .default_model = "Default",
                                                      .allow_download = arguments.value("allow_download", false)});
        // An answered choice already carries a tool result in place of a model. That covers a
        // refused model as well as needs_model, so "" alone doesn't tell which it was.
        return choice.answered() ? "" : choice.model;
    }

    json call(const json& arguments) {
        const json request = {{"jsonrpc", "2.0"},
                              {"id", 1},
                              {"method", "tools/call"},
                              {"params", {{"name", "nimbari_chat"}, {"arguments", arguments}}}};
        // Goes through request and response text as a client would. A JSON-RPC error has no
        // `result`, in which case this yields null.
        return json::parse(server_.handle_request(request.dump()))["result"];
    }

    // Members are built in this order and destroyed in reverse. `server_` comes last because it
    // holds pointers into `harness_` and a callback that uses `harness_` and `ensured_`.
    nimbo::testing::RouterHarness harness_;
    std::vector<std::string> ensured_;
    json sent_;
    McpServer server_;
};

// The list grows step by step, and each step adds a candidate that should win over the earlier
// ones, so the order of the statements matters.
TEST_F(ContentTools, ChoosesTheNamedModelThenALoadedOneThenADownloadedOneThenTheDefault) {
    EXPECT_EQ(chosen(json::object()), "");
    // The default only where the model list has it to download.
    EXPECT_EQ(chosen({{"allow_download", true}}), "");
    // Listed but not downloaded, so it is chosen only with allow_download.
    add("Default", ModelType::Llm, false);
    EXPECT_EQ(chosen({{"allow_download", true}}), "Default");
    add("user.Mine", ModelType::Llm, true);
    add("builtin.Shipped", ModelType::Llm, true);
    add("builtin.Embed", ModelType::Embedding, true);
    add("builtin.Absent", ModelType::Llm, false);
    // Built-in before user models, by scoped name; only the downloaded ones.
    EXPECT_EQ(chosen(json::object()), "builtin.Shipped");
    // user.Mine now wins over builtin.Shipped because loaded goes before downloaded. The embedding
    // model was loaded first but has the wrong type for an llm call.
    harness_.load("builtin.Embed");
    harness_.load("user.Mine");
    // An empty or null name counts as no name, so the loaded model is used.
    EXPECT_EQ(chosen({{"model", ""}}), "user.Mine");
    EXPECT_EQ(chosen({{"model", nullptr}}), "user.Mine");
    // A name the model list doesn't have is passed on as it is; the type check can only refuse
    // models that are listed.
    EXPECT_EQ(chosen({{"model", "Anything"}}), "Anything");
    EXPECT_EQ(chosen({{"model", "builtin.Embed"}}), "") << "a named model of another type is refused";
    EXPECT_EQ(chosen(json::object(), ModelType::Embedding, "embedding"), "builtin.Embed");
    EXPECT_EQ(chosen(json::object(), ModelType::Image, "image"), "");
}

TEST_F(ContentTools, WithoutAModelTheClientIsToldWhatToRetryWith) {
    // Without the default in the model list, no download of it is offered, allowed or not.
    for (const bool allowed : {false, true}) {
        const json result = call({{"messages", json::array()}, {"allow_download", allowed}});
        EXPECT_EQ(result["isError"], true);
        // ASSERT rather than EXPECT, because the blocks are indexed next and reading past the end
        // of a const json array is undefined.
        ASSERT_EQ(result["content"].size(), 2u);
        EXPECT_EQ(result["content"][0]["text"],
                  "No llm model is currently loaded or downloaded on this nimbari server. Re-call this tool with an "
                  "explicit `model` (an explicit model name; call `nimbari_list_models` to see what's available): "
                  "this server's model list has no default llm model (Qwen3.5-4B-MTP-GGUF) to download.");
        // The second block is JSON for programs. Comparing it as text works because nlohmann::json
        // keeps object keys sorted. There is no allow_download under retry_with, as there is no
        // default to download.
        EXPECT_EQ(result["content"][1]["text"],
                  R"({"retry_with":{"model":"an explicit model name"},"status":"needs_model","tool_type":"llm"})");
    }
    // Once the default is listed, both blocks also offer allow_download as a way to retry.
    add("Qwen3.5-4B-MTP-GGUF", ModelType::Llm, false);
    const json result = call({{"messages", json::array()}});
    EXPECT_EQ(result["isError"], true);
    ASSERT_EQ(result["content"].size(), 2u);
    EXPECT_EQ(
        result["content"][0]["text"],
        "No llm model is currently loaded or downloaded on this nimbari server. Re-call this tool with an explicit "
        "`model` (an explicit model name; call `nimbari_list_models` to see what's available), or pass "
        "`allow_download: true` to download and load the default (Qwen3.5-4B-MTP-GGUF), which may be a multi-GB "
        "download.");
    EXPECT_EQ(
        result["content"][1]["text"],
        R"({"default_model":"Qwen3.5-4B-MTP-GGUF","retry_with":{"allow_download":true,"model":"an explicit model name"},"status":"needs_model","tool_type":"llm"})");
    // None of the three calls got as far as the load callback: the client is told what to do
    // before anything is fetched.
    EXPECT_TRUE(ensured_.empty());
}

TEST_F(ContentTools, AUserModelThisHostHidesIsExplainedWithAPortableSuggestion) {
    // Both names are known user models, but only "Hidden" gets a stored reason, which is put into
    // the message word for word.
    harness_.models.user_models = {"Hidden", "Gone"};
    harness_.models.filtered["Hidden"] = "Needs a GPU.";
    const json hidden = call({{"model", "Hidden"}, {"messages", json::array()}});
    EXPECT_EQ(hidden["isError"], true);
    EXPECT_EQ(hidden["content"][0]["text"],
              "Model 'Hidden' is not available on this nimbari server. Needs a GPU. Call `nimbari_list_models` to "
              "discover what's available.");
    // "Gone" has no stored reason, so a general sentence takes its place, and the suggested model
    // added here is named as the one to try.
    harness_.models.add(ModelInfo{.name = "Portable", .recipe = "llamacpp", .suggested = true});
    EXPECT_EQ(call({{"model", "Gone"}, {"messages", json::array()}})["content"][0]["text"],
              "Model 'Gone' is not available on this nimbari server. This model is not available on the running "
              "nimbari server. Try 'Portable' for portable chat, or call `nimbari_list_models` to see what's "
              "available.");
    EXPECT_TRUE(ensured_.empty());
}

TEST_F(ContentTools, ChatSendsOneStreamedRequestAndReturnsTheAnswer) {
    add("builtin.Chat", ModelType::Llm, true);
    answer_with(
        "builtin.Chat",
        {{"choices",
          {{{"finish_reason", "stop"}, {"message", {{"content", "Hi there"}, {"reasoning_content", "hmm"}}}}}}});
    // The user content is a list of parts. The text part "A" and the bare string "B" are joined to
    // "AB", and the image part between them is dropped.
    const json messages = json::parse(
        R"([{"role":"system","content":"Be brief."},{"role":"user","content":[{"type":"text","text":"A"},{"type":"image_url","image_url":{"url":"x"}},"B"]}])");
    const json result =
        call({{"messages", messages}, {"stream", true}, {"presence_penalty", 0.5}, {"temperature", nullptr}});
    // The reasoning is left out of the result because there is content to show.
    EXPECT_EQ(result, json::parse(R"({"content":[{"text":"Hi there","type":"text"}],"isError":false})"));
    EXPECT_EQ(ensured_, std::vector<std::string>{"builtin.Chat"});
    // The whole request is compared, so an extra or missing field fails too. A null temperature is
    // forwarded as null, and enable_thinking is filled in because the caller gave no
    // chat_template_kwargs.
    EXPECT_EQ(sent_, json::parse(R"({
        "model": "builtin.Chat", "stream": true, "stream_options": {"include_usage": true},
        "presence_penalty": 0.5, "temperature": null,
        "chat_template_kwargs": {"enable_thinking": false},
        "messages": [{"role": "system", "content": "Be brief."}, {"role": "user", "content": "AB"}]})"));

    // An empty object counts as given: it replaces the default kwargs and nothing is merged into
    // it.
    call({{"messages", messages}, {"chat_template_kwargs", json::object()}});
    EXPECT_EQ(sent_["chat_template_kwargs"], json::object());
}

TEST_F(ContentTools, ChatAnswersReasoningToolCallsAndBackendErrors) {
    add("builtin.Chat", ModelType::Llm, true);
    const json messages = json::array({{{"role", "user"}, {"content", "q"}}});
    // Scripts the reply, then makes one call with it. `arguments` is taken by value, so adding the
    // messages doesn't change the caller's json.
    const auto answer = [&](const json& reply, json arguments = json::object()) {
        answer_with("builtin.Chat", reply);
        arguments["messages"] = messages;
        return call(arguments);
    };
    EXPECT_EQ(
        answer({{"choices", {{{"finish_reason", "length"}, {"message", {{"reasoning_content", "R"}}}}}}}),
        json::parse(
            R"({"content":[{"text":"[reasoning only; finish_reason=length]\nR","type":"text"}],"isError":false})"));
    // Empty content counts as none, so the reasoning is shown; without a finish reason the bracket
    // names none.
    EXPECT_EQ(
        answer({{"choices", {{{"message", {{"content", ""}, {"reasoning_content", "R"}}}}}}})["content"][0]["text"],
        "[reasoning only]\nR");
    const json calls = json::parse(R"([{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}])");
    // Tool calls come back as a second text block of compact JSON. The first block stays, with
    // empty text, when the content is null.
    const json with_calls = {
        {"content", {{{"text", ""}, {"type", "text"}}, {{"text", "tool_calls: " + calls.dump()}, {"type", "text"}}}},
        {"isError", false}};
    // A chat with tools is not streamed.
    const json tools = {{"tools", {{{"type", "function"}, {"function", {{"name", "f"}}}}}}};
    EXPECT_EQ(answer({{"choices", {{{"message", {{"content", nullptr}, {"tool_calls", calls}}}}}}}, tools), with_calls);
    EXPECT_EQ(sent_["stream"], false);
    EXPECT_FALSE(sent_.contains("stream_options"));
    // An empty tool_calls list adds no second block.
    EXPECT_EQ(
        answer({{"choices", {{{"message", {{"content", "C"}, {"tool_calls", json::array()}}}}}}}, tools)["content"]
            .size(),
        1u);
    // A reply without choices gives one empty text block.
    EXPECT_EQ(answer(json::object())["content"], json::parse(R"([{"text":"","type":"text"}])"));
    EXPECT_EQ(answer({{"error", {{"message", "context overflow"}}}}),
              json::parse(R"({"content":[{"text":"Error: context overflow","type":"text"}],"isError":true})"));
    // An error that isn't an object has no message to quote, so a fixed text is used.
    EXPECT_EQ(answer({{"error", "x"}})["content"][0]["text"], "Error: chat completion failed");
}

}  // namespace
