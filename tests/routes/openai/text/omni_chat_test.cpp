// Chat completions of an omni collection over HTTP, asked through the
// official OpenAI client (tests/node/openai_chat_client.mjs): the chat route
// on the real front, the real router and model loader; the chat component is
// the real llama.cpp backend server running the scripted backend child, which
// answers the rounds a test queues; the image component is the real sd.cpp
// backend server running sd-server's stand-in (tests/support/media_backend.py);
// the speech component answers in process.

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/backends/llamacpp/llamacpp_server.h"
#include "server/backends/sd_cpp/sd_cpp_server.h"
#include "server/core/route_registry.h"
#include "server/front/upgradable_http_server.h"
#include "server/routes/openai/text/text_routes.h"
#include "server/server_context.h"
#include "server/services/model_loader.h"
#include "server/utils/json/json_file.h"
#include "server/utils/paths/path_utils.h"
#include "server/utils/process/process_manager.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_front.h"
#include "tests/support/media_backend.h"
#include "tests/support/media_test_backend.h"
#include "tests/support/router_harness.h"
#include "tests/support/scoped_config.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_paths.h"

using nlohmann::json;
using namespace nimbo;
using namespace nimbo::testing;

namespace {

// One queued round of the chat child: an answer calling these tools, or a text.
json round_calling(const std::vector<std::pair<std::string, json>>& calls, int delay_ms = 0) {
    json tool_calls = json::array();
    for (const auto& [name, arguments] : calls) {
        tool_calls.push_back({{"id", "call_" + std::to_string(tool_calls.size())},
                              {"type", "function"},
                              {"function", {{"name", name}, {"arguments", arguments.dump()}}}});
    }
    const json answer = {{"id", "chatcmpl-child"},
                         {"object", "chat.completion"},
                         {"created", 1700000000},
                         {"model", "chatty"},
                         {"choices",
                          {{{"index", 0},
                            {"message", {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", tool_calls}}},
                            {"finish_reason", "tool_calls"}}}}};
    return {{"path", "/v1/chat/completions"},
            {"body", answer.dump()},
            {"content_type", "application/json"},
            {"delay_ms", delay_ms}};
}

json round_saying(const std::string& text) {
    const json answer = {
        {"id", "chatcmpl-child"},
        {"object", "chat.completion"},
        {"created", 1700000000},
        {"model", "chatty"},
        {"choices",
         {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", text}}}, {"finish_reason", "stop"}}}}};
    return {{"path", "/v1/chat/completions"}, {"body", answer.dump()}, {"content_type", "application/json"}};
}

json user_asks(const std::string& text, bool stream = false) {
    return {{"model", "kit"}, {"stream", stream}, {"messages", {{{"role", "user"}, {"content", text}}}}};
}

class OmniChatRoute : public ::testing::Test {
protected:
    OmniChatRoute() {
        std::ofstream(dir_ / "stub.gguf") << "GGUF";
        std::ofstream(dir_ / "painter.safetensors") << "stand-in weights";
        harness_.kinds["llamacpp"] = [](std::shared_ptr<BackendScript>) {
            return std::make_unique<backends::LlamaCppServer>("warning", nullptr, nullptr);
        };
        harness_.kinds["sd-cpp"] = [this](std::shared_ptr<BackendScript>) {
            return std::make_unique<backends::SdCppServer>("warning", nullptr, nullptr);
        };
        harness_.kinds["media"] = [this](std::shared_ptr<BackendScript>) {
            return std::make_unique<MediaTestServer>(speaker_);
        };
        ModelInfo chat{.name = "chatty",
                       .recipe = "llamacpp",
                       .labels = {"chat", "tool-calling"},
                       .downloaded = true,
                       .type = ModelType::Llm,
                       .device = DEVICE_CPU};
        chat.checkpoints["main"] = chat.resolved_paths["main"] = (dir_ / "stub.gguf").string();
        chat.recipe_options = models::RecipeOptions("llamacpp", {{"llamacpp_backend", "system"}, {"ctx_size", 512}});
        harness_.models.add(chat);
        ModelInfo painter{
            .name = "painter", .recipe = "sd-cpp", .labels = {"image"}, .downloaded = true, .type = ModelType::Image};
        painter.checkpoints["main"] = painter.resolved_paths["main"] = (dir_ / "painter.safetensors").string();
        painter.recipe_options = models::RecipeOptions("sd-cpp", {{"sd-cpp_backend", "cpu"}});
        harness_.models.add(painter);
        harness_.models.add(
            {.name = "speaker", .recipe = "media", .labels = {"tts"}, .downloaded = true, .type = ModelType::Tts});
        harness_.models.add(
            {.name = "kit", .recipe = "collection.omni", .components = {"chatty", "painter", "speaker"}});
        ctx_.router = harness_.router.get();
        ctx_.model_manager = &harness_.models;
        ctx_.model_loader = &loader_;
        registry_.add(make_chat_completions_route(), &ctx_);
        registry_.mount(http_);
        front_ = std::make_unique<LoopbackFront>(http_);
        loader_.ensure_collection_loaded(harness_.models.get_model_info("kit"));
    }
    ~OmniChatRoute() override { front_.reset(); }

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(front_->port()) + "/v1"; }

    httplib::Client chat_child() const {
        httplib::Client child(harness_.router->find_server("chatty")->base_url());
        child.set_read_timeout(10);
        return child;
    }
    // The rounds the chat child answers next, in order.
    void queue_rounds(const std::vector<json>& rounds) {
        const auto reply = chat_child().Post("/control/queue", json(rounds).dump(), "application/json");
        ASSERT_TRUE(reply) << httplib::to_string(reply.error());
        ASSERT_EQ(reply->status, 200) << reply->body;
    }
    // The chat requests the child was sent, oldest first.
    std::vector<json> chat_rounds() {
        const auto reply = chat_child().Get("/control/requests");
        EXPECT_TRUE(reply && reply->status == 200);
        std::vector<json> rounds;
        if (!reply) return rounds;
        for (const auto& entry : json::parse(reply->body))
            if (entry["path"] == "/v1/chat/completions") rounds.push_back(entry["body"]);
        return rounds;
    }
    std::vector<json> generations() const { return media_.requests("sd-server"); }

    // What the OpenAI client made of the request; skips the test without node or the client.
    json ask(const json& request, int abort_after_chunks = 0, int abort_delay_ms = 0) {
        const std::string node = utils::find_executable_in_path("node");
        if (node.empty()) return {{"skip", "node is not on PATH"}};
        const json input = {{"baseURL", base_url()},
                            {"request", request},
                            {"abortAfterChunks", abort_after_chunks},
                            {"abortDelayMs", abort_delay_ms}};
        const auto result = utils::ProcessManager::capture_command(
            {node, source_dir() + "/tests/node/openai_chat_client.mjs", input.dump()}, 120, false);
        if (result.exit_code == 77) return {{"skip", result.output}};
        EXPECT_EQ(result.exit_code, 0) << result.output;
        // The answer is the last line; the server's children may have written before it.
        const std::size_t last = result.output.rfind('\n', result.output.size() >= 2 ? result.output.size() - 2 : 0);
        return json::parse(last == std::string::npos ? result.output : result.output.substr(last + 1), nullptr, false);
    }

    ScopedTempDir dir_;
    ScopedEnv bin_{"NIMBARI_LLAMACPP_SYSTEM_BIN", scripted_backend_path()};
    ScopedEnv lenient_{"NIMBO_SCRIPTED_IGNORE_UNKNOWN_FLAGS", "1"};
    MediaBackend media_;
    // The stand-in is the cpu build's program, used as installed while offline.
    ScopedEnv sd_bin_{"NIMBARI_SDCPP_CPU_BIN", media_.sd_server_program().string()};
    ScopedConfig offline_{with_defaults({{"offline", true}})};
    std::shared_ptr<MediaScript> speaker_ = std::make_shared<MediaScript>();
    RouterHarness harness_;
    ModelLoader loader_{harness_.router.get(), &harness_.models};
    ServerContext ctx_;
    RouteRegistry registry_;
    RoutedHttpServer http_;
    std::unique_ptr<LoopbackFront> front_;
};

#define ASK_OR_SKIP(answer, ...)                                 \
    const json answer = ask(__VA_ARGS__);                        \
    if (answer.contains("skip")) GTEST_SKIP() << answer["skip"]; \
    ASSERT_FALSE(answer.is_discarded())

TEST_F(OmniChatRoute, APlainAnswerCarriesTheImageAndTheAudio) {
    queue_rounds({round_calling({{"generate_image", {{"prompt", "a cat"}}}, {"text_to_speech", {{"input", "hello"}}}}),
                  round_saying("Here is your cat.")});
    ASK_OR_SKIP(answer, user_asks("Draw a cat and say hello."));
    ASSERT_TRUE(answer.contains("completion")) << answer.dump();
    const json& completion = answer["completion"];
    EXPECT_EQ(completion["object"], "chat.completion");
    EXPECT_EQ(completion["model"], "kit");
    const std::string content = completion["choices"][0]["message"]["content"];
    EXPECT_TRUE(content.starts_with("Here is your cat.\n\n![generated image](data:image/png;base64,")) << content;
    const std::string audio =
        "<audio>\ndata:audio/mpeg;base64," + utils::base64_encode("RIFF-audio-bytes") + "\n</audio>";
    EXPECT_TRUE(content.ends_with("\n\n" + audio)) << content.substr(content.size() > 200 ? content.size() - 200 : 0);
    // The picture is the stand-in's PNG of the default size.
    const std::size_t at = content.find("base64,") + 7;
    const std::string png = utils::base64_decode(content.substr(at, content.find(')', at) - at));
    EXPECT_TRUE(png.starts_with("\x89PNG")) << png.substr(0, 8);
    ASSERT_EQ(generations().size(), 1u);
    EXPECT_EQ(generations()[0]["json"]["size"], "512x512");
    EXPECT_EQ(speaker_->last_request()["input"], "hello");

    const auto rounds = chat_rounds();
    ASSERT_EQ(rounds.size(), 2u);
    EXPECT_EQ(rounds[0]["stream"], false);
    EXPECT_EQ(rounds[0]["messages"][0]["role"], "system");
    ASSERT_EQ(rounds[1]["messages"].size(), 5u);  // system, user, the assistant's calls, two tool results
    EXPECT_EQ(rounds[1]["messages"][3]["content"], "Image generated successfully.");
    EXPECT_EQ(rounds[1]["messages"][4]["content"], "Audio generated successfully.");
}

TEST_F(OmniChatRoute, AStreamedAnswerComesInChunksOfAtMost16000Bytes) {
    // 40,000 bytes of text with two-byte characters across the cuts.
    std::string text;
    while (text.size() < 40000) text += "abc\xC3\xA9";
    queue_rounds({round_calling({{"generate_image", {{"prompt", "a cat"}}}}), round_saying(text)});
    ASK_OR_SKIP(answer, user_asks("Draw a cat and write a lot.", true));
    ASSERT_TRUE(answer.contains("chunks")) << answer.dump().substr(0, 2000);
    const json& chunks = answer["chunks"];
    ASSERT_GE(chunks.size(), 5u);
    EXPECT_EQ(chunks[0]["choices"][0]["delta"]["role"], "assistant");
    std::string joined;
    bool saw_image = false;
    for (const auto& chunk : chunks) {
        EXPECT_TRUE(chunk["id"].get<std::string>().starts_with("chatcmpl-omni-")) << chunk["id"];
        EXPECT_EQ(chunk["id"], chunks[0]["id"]);
        EXPECT_EQ(chunk["object"], "chat.completion.chunk");
        const json& delta = chunk["choices"][0]["delta"];
        if (!delta.contains("content") || !delta["content"].is_string()) continue;
        const std::string piece = delta["content"];
        if (piece.find("data:image/png;base64,") != std::string::npos) {
            saw_image = true;
            continue;
        }
        EXPECT_LE(piece.size(), 16000u);
        joined += piece;
    }
    EXPECT_TRUE(saw_image);
    EXPECT_EQ(joined, text);  // no character was cut in two
    EXPECT_EQ(chunks.back()["choices"][0]["finish_reason"], "stop");

    // On the wire the stream ends with the [DONE] event.
    queue_rounds({round_saying("short")});
    httplib::Client raw("127.0.0.1", front_->port());
    const auto reply = raw.Post("/v1/chat/completions", user_asks("again", true).dump(), "application/json");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->get_header_value("Content-Type"), "text/event-stream");
    EXPECT_TRUE(reply->body.ends_with("data: [DONE]\n\n")) << reply->body;
}

TEST_F(OmniChatRoute, TheLoopEndsAfterFiveRounds) {
    media_.set_faults({{{"service", "sd-server"},
                        {"path", "/v1/images/generations"},
                        {"status", 500},
                        {"body", {{"error", {{"message", "out of memory"}}}}}}});
    std::vector<json> rounds;
    for (int i = 0; i < 6; ++i) rounds.push_back(round_calling({{"generate_image", {{"prompt", "a cat"}}}}));
    queue_rounds(rounds);
    ASK_OR_SKIP(answer, user_asks("Draw a cat."));
    EXPECT_EQ(answer["completion"]["choices"][0]["message"]["content"],
              "Sorry, I was unable to complete that request.");
    EXPECT_EQ(chat_rounds().size(), 5u);
    EXPECT_EQ(generations().size(), 5u);  // a failed generation is tried again
    EXPECT_EQ(chat_rounds()[1]["messages"].back()["content"], "Error: out of memory");
}

TEST_F(OmniChatRoute, AClientToolGoesBackToTheClient) {
    queue_rounds({round_calling({{"get_weather", {{"city", "Oslo"}}}})});
    json request = user_asks("Weather in Oslo?");
    request["tools"] = {
        {{"type", "function"}, {"function", {{"name", "get_weather"}, {"parameters", {{"type", "object"}}}}}}};
    ASK_OR_SKIP(answer, request);
    const json& choice = answer["completion"]["choices"][0];
    EXPECT_EQ(choice["finish_reason"], "tool_calls");
    ASSERT_EQ(choice["message"]["tool_calls"].size(), 1u);
    EXPECT_EQ(choice["message"]["tool_calls"][0]["function"]["name"], "get_weather");
    EXPECT_EQ(json::parse(choice["message"]["tool_calls"][0]["function"]["arguments"].get<std::string>()),
              json({{"city", "Oslo"}}));
    const auto rounds = chat_rounds();
    ASSERT_EQ(rounds.size(), 1u);
    std::vector<std::string> offered;
    for (const auto& tool : rounds[0]["tools"]) offered.push_back(tool["function"]["name"]);
    EXPECT_EQ(offered, (std::vector<std::string>{"generate_image", "text_to_speech", "get_weather"}));
}

TEST_F(OmniChatRoute, TheSameImageIsGeneratedOncePerTurn) {
    queue_rounds({round_calling({{"generate_image", {{"prompt", "A cat"}, {"steps", 20}}}}),
                  round_calling({{"generate_image", {{"prompt", "a  CAT "}, {"steps", "20"}}}}),
                  round_saying("Done.")});
    ASK_OR_SKIP(answer, user_asks("Draw a cat."));
    const std::string content = answer["completion"]["choices"][0]["message"]["content"];
    EXPECT_EQ(generations().size(), 1u);
    EXPECT_EQ(content.find("![generated image]"), content.rfind("![generated image]"));  // one image
    const auto rounds = chat_rounds();
    ASSERT_EQ(rounds.size(), 3u);
    EXPECT_EQ(rounds[2]["messages"].back()["content"],
              "Duplicate image generation skipped because this exact image request was already generated for this "
              "turn.");
}

TEST_F(OmniChatRoute, AClientThatLeavesAfterTheFirstChunkStopsTheLoop) {
    LogCapture logs;
    // The first round is slow, so the client is gone before it ends.
    queue_rounds({round_calling({{"generate_image", {{"prompt", "a cat"}}}}, 1500), round_saying("never sent")});
    ASK_OR_SKIP(answer, user_asks("Draw a cat.", true), 1);
    EXPECT_TRUE(answer["aborted"].get<bool>()) << answer.dump();
    EXPECT_TRUE(eventually([&] { return logs.contains("Client of collection 'kit' has gone; the run stopped"); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(chat_rounds().size(), 1u);
    EXPECT_TRUE(generations().empty());
}

TEST_F(OmniChatRoute, AClientThatLeavesDuringAGenerationStopsIt) {
    LogCapture logs;
    media_.set_faults({{{"service", "sd-server"}, {"path", "/v1/images/generations"}, {"delay", 60}}});
    queue_rounds({round_calling({{"generate_image", {{"prompt", "a cat"}}}}), round_saying("never sent")});
    const auto started = std::chrono::steady_clock::now();
    // The client leaves a second after the first chunk, while the image is generated.
    ASK_OR_SKIP(answer, user_asks("Draw a cat.", true), 1, 1000);
    ASSERT_EQ(generations().size(), 1u);
    // Long before the generation's 60 s are up.
    EXPECT_TRUE(eventually([&] { return logs.contains("Client of collection 'kit' has gone; the run stopped"); },
                           std::chrono::seconds(20)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(chat_rounds().size(), 1u);
}

TEST_F(OmniChatRoute, RefusalsComeBeforeAnyStream) {
    // A component that cannot load is answered with the loader's error, stream or not.
    ModelInfo absent{
        .name = "absent-chat", .recipe = "llamacpp", .labels = {"chat"}, .downloaded = false, .type = ModelType::Llm};
    harness_.models.add(absent);
    harness_.models.add({.name = "broken", .recipe = "collection.omni", .components = {"absent-chat"}});
    httplib::Client raw("127.0.0.1", front_->port());
    json request = user_asks("hi", true);
    request["model"] = "broken";
    const auto reply = raw.Post("/v1/chat/completions", request.dump(), "application/json");
    ASSERT_TRUE(reply);
    EXPECT_GE(reply->status, 400);
    EXPECT_EQ(reply->get_header_value("Content-Type"), "application/json");
    EXPECT_TRUE(json::parse(reply->body).contains("error")) << reply->body;

    // A "stream" that is no boolean is the route's refusal.
    json odd = user_asks("hi");
    odd["stream"] = "true";
    const auto refused = raw.Post("/v1/chat/completions", odd.dump(), "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400) << refused->body;
}

}  // namespace
