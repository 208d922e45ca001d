/*
 * Tests the omni tool, which runs one turn of a model collection and turns its text, images and
 * speech into MCP content blocks. Most tests replace the collection loop with a list of prepared
 * outcomes, so retries, unloads, file output and the choice of a collection can be checked without
 * a real turn. Those tests share a run counter that doubles as the index into the list, so
 * outcomes must be queued before the call that uses them. The last test leaves the fixture out and
 * sends a JSON-RPC call through the server and the real loop.
 */
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/services/mcp/mcp_omni_tool.h"
#include "server/services/mcp/mcp_server.h"
#include "server/utils/json/json_file.h"
#include "tests/support/media_test_backend.h"
#include "tests/support/router_harness.h"
#include "tests/support/scoped_temp_dir.h"

using nlohmann::json;
using namespace nimbo;
using nimbo::testing::ScopedEnv;
using nimbo::testing::ScopedTempDir;

namespace fs = std::filesystem;

namespace {

using Outcome = CollectionOrchestrator::McpResult;
using Artifacts = std::vector<CollectionOrchestrator::Artifact>;

// A failed run; `backend_lost` when a backend could not be reached.
Outcome failed(const std::string& error, bool backend_lost = false) {
    // The flag is set apart from the error text because the tool decides on a retry by the flag,
    // whatever the text says.
    Outcome outcome;
    outcome.ok = false;
    outcome.error = error;
    outcome.backend_lost = backend_lost;
    return outcome;
}

// Leaves `ok` at its default, which the tests count on to mean success. A null tool_calls stands
// for a turn that left no calls over.
Outcome answered(const std::string& content, Artifacts artifacts = {}, json tool_calls = nullptr) {
    Outcome outcome;
    outcome.content = content;
    outcome.artifacts = std::move(artifacts);
    outcome.tool_calls = std::move(tool_calls);
    return outcome;
}

// The omni tool over a router of test backends, with the collection loop
// played by `outcomes` (one per run, in order).
class OmniTool : public ::testing::Test {
protected:
    // The harness is declared before the server and the directory before the variable, so what the
    // server points to exists first and is destroyed last.
    OmniTool()
        : images_env_("NIMBARI_MCP_IMAGE_DIR", (dir_ / "images").string()),
          server_(
              harness_.router.get(), &harness_.models,
              [this](const std::string& model, const CallRecord&) {
                  // The tool asks for the collection by name, and this callback loads its parts. A
                  // model without components is noted but not loaded.
                  ensured_.push_back(model);
                  const ModelInfo info = harness_.models.get_model_info(model);
                  for (const std::string& component : info.components) harness_.ensure_loaded(component);
              },
              nullptr) {
        for (const char* component : {"builtin.Planner", "builtin.Painter", "builtin.Voice"}) {
            harness_.add(component);
        }
        ModelInfo collection{.name = "builtin.Omni-Test", .recipe = "collection.omni", .downloaded = true};
        collection.components = {"builtin.Planner", "builtin.Painter", "builtin.Voice"};
        harness_.models.add(collection);
        // A plain model outside the collection, for the test that names a model of the wrong kind.
        harness_.add("builtin.Chat");
    }

    // The result, or the error result "tools/call" makes of a failure.
    json call(const json& arguments) {
        // Calls the tool's function directly, so the lambda can take the place of the loop. An
        // exception becomes a result with the prefix "Error: "; messages without that prefix were
        // returned by the tool itself.
        try {
            return run_omni_tool(server_, arguments, [this](const json& request, const ModelInfo& collection) {
                requests_.push_back(request);
                EXPECT_EQ(collection.name, "builtin.Omni-Test");
                // One outcome for each run. at() throws when the tool runs more often than
                // planned, and the catch below turns that into an error result, so the tests check
                // runs_ as well.
                return outcomes_.at(runs_++);
            });
        } catch (const std::exception& e) {
            return {{"content", {{{"text", std::string("Error: ") + e.what()}, {"type", "text"}}}}, {"isError", true}};
        }
    }
    std::vector<std::string> loaded() const {
        std::vector<std::string> names;
        for (const json& record : harness_.router->get_all_loaded_models_info()) names.push_back(record["model_name"]);
        return names;
    }
    static std::string text(const json& result, std::size_t block = 0) {
        return result["content"][block]["text"].get<std::string>();
    }

    ScopedTempDir dir_;
    ScopedEnv images_env_;
    nimbo::testing::RouterHarness harness_;
    std::vector<std::string> ensured_;
    // runs_ is not reset between calls in a test. New outcomes are therefore appended, and the
    // next call goes on where the last one stopped.
    std::vector<Outcome> outcomes_;
    std::vector<json> requests_;
    std::size_t runs_ = 0;
    McpServer server_;
    // The content is a list of parts, the form that the tool has to flatten: the request it builds
    // holds the plain string "a cat".
    const json messages_ = json::array({{{"role", "user"}, {"content", {{{"type", "text"}, {"text", "a cat"}}}}}});
};

TEST_F(OmniTool, ARetryAfterADeadBackendUnloadsOnlyTheComponentsThisCallLoaded) {
    // Another client chats with the planner; the painter and the voice are this call's.
    harness_.load("builtin.Planner");
    // The first outcome has backend_lost set, which leads to one retry; the second ends the call
    // well.
    outcomes_ = {failed("CURL error: Couldn't connect to server", true),
                 answered("Here it is.", {{"image", "iVBORw0KGgo=", "image/png"}})};
    const json result = call({{"messages", messages_}, {"temperature", 0.2}});
    ASSERT_EQ(result["isError"], false) << result.dump();
    EXPECT_EQ(result["content"], json::parse(R"([{"text":"Here it is.","type":"text"},
        {"data":"iVBORw0KGgo=","mimeType":"image/png","type":"image"}])"));
    EXPECT_EQ(runs_, 2u);
    // The collection is ensured again before the second run, since the first failure led to
    // unloading two of its components.
    EXPECT_EQ(ensured_, (std::vector<std::string>{"builtin.Omni-Test", "builtin.Omni-Test"}));
    // The planner stayed loaded through the retry: one load only.
    EXPECT_EQ(harness_.script("builtin.Planner")->loads.load(), 1);
    EXPECT_EQ(harness_.script("builtin.Planner")->unloads.load(), 0);
    // One unload after the lost backend and none after the success, so the painter and the voice
    // stay loaded at the end. Their second load belongs to the retry.
    EXPECT_EQ(harness_.script("builtin.Painter")->unloads.load(), 1);
    EXPECT_EQ(harness_.script("builtin.Voice")->unloads.load(), 1);
    EXPECT_EQ(harness_.script("builtin.Painter")->loads.load(), 2);
    // The tool fills in the model that the client left out, turns streaming off, passes the
    // temperature on and flattens the content.
    EXPECT_EQ(requests_[0], json::parse(R"({"model":"builtin.Omni-Test","stream":false,"temperature":0.2,
        "messages":[{"role":"user","content":"a cat"}]})"));
    // The retry repeats the same request; nothing from the failed run is added to it.
    EXPECT_EQ(requests_[1], requests_[0]);
}

// Two rules: a failure without the flag is not retried, and a retry happens once at most.
TEST_F(OmniTool, OtherFailuresAreAnsweredAtOnceAndASecondFailureEndsTheRetry) {
    // A text that names a network failure is not one.
    outcomes_ = {failed("planner refused: Network error")};
    EXPECT_EQ(
        call({{"messages", messages_}}),
        json::parse(
            R"({"content":[{"text":"Omni run failed: planner refused: Network error","type":"text"}],"isError":true})"));
    EXPECT_EQ(runs_, 1u);
    // Run 0 is used up, so these two become runs 1 and 2. Both lose the backend, the answer
    // carries the second one's text, and the count stops at 3.
    outcomes_.push_back(failed("Network error: reset", true));
    outcomes_.push_back(failed("Failure when receiving data", true));
    EXPECT_EQ(text(call({{"messages", messages_}})), "Omni run failed: Failure when receiving data");
    EXPECT_EQ(runs_, 3u);
}

TEST_F(OmniTool, ArtifactsGoIntoTheSandboxWhenAskedWithTheirExtensions) {
    // One type with a known extension and one without: audio/mpeg gives .mp3, while image/webp
    // falls back to .bin.
    outcomes_ = {answered("Done.", {{"audio", "SUQz", "audio/mpeg"}, {"image", "AAEC", "image/webp"}},
                          json::parse(R"([{"id":"t","function":{"name":"f"}}])"))};
    const json result = call({{"messages", messages_}, {"output_dir", "turn"}});
    ASSERT_EQ(result["isError"], false) << result.dump();
    // The text, a line for the audio, a line for the image, the JSON list of paths, and the tool
    // calls that were left over.
    ASSERT_EQ(result["content"].size(), 5u);
    const fs::path dir = fs::canonical(dir_ / "images" / "turn");
    const std::string audio = text(result, 1);
    const std::string image = text(result, 2);
    // The path is compared in its resolved form, so canonical() is needed here, and it works
    // because the call has created the directory.
    ASSERT_TRUE(audio.starts_with("audio -> " + dir.string() + "/omni_")) << audio;
    // The number before the extension is the artifact's place in the run, counted across kinds: 0
    // for the audio, 1 for the image.
    EXPECT_TRUE(audio.ends_with("_0.mp3"));
    EXPECT_TRUE(image.ends_with("_1.bin")) << image;
    EXPECT_EQ(json::parse(text(result, 3))["paths"].size(), 2u);
    // The keys come out sorted, "function" before "id", because nlohmann::json keeps objects in
    // key order. The input had them the other way round.
    EXPECT_EQ(text(result, 4), R"(tool_calls: [{"function":{"name":"f"},"id":"t"}])");
    // "audio -> " is 9 characters long, so the rest of the block is the path.
    std::ifstream in(audio.substr(9), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "ID3");

    // Without artifacts nothing is created; an unknown kind is not returned inline.
    outcomes_.push_back(answered("Nothing."));
    // The list of paths is still returned when output_dir is given, just empty, so a client can
    // parse it either way.
    EXPECT_EQ(call({{"messages", messages_}, {"output_dir", "empty"}})["content"],
              json::parse(R"([{"text":"Nothing.","type":"text"},{"text":"{\"paths\":[]}","type":"text"}])"));
    EXPECT_FALSE(fs::exists(dir_ / "images" / "empty"));
    outcomes_.push_back(answered("", {{"video", "AAAA", "video/webm"}}));
    EXPECT_EQ(text(call({{"messages", messages_}}), 1), "[unrenderable artifact type=video mime=video/webm]");

    // Base64 that is not whole is refused, not written cut short.
    outcomes_.push_back(answered("", {{"image", "AAEC\n", "image/png"}, {"image", "AA#C", "image/png"}}));
    EXPECT_EQ(text(call({{"messages", messages_}, {"output_dir", "bad"}})),
              "Error: Artifact 1 of the run is not valid base64");
    // The first artifact was written before the second was refused, and it stays on disk.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "images" / "bad"), fs::directory_iterator()), 1);
}

TEST_F(OmniTool, TheCollectionIsNamedFoundOrAskedFor) {
    // The model exists but has the wrong recipe, so the answer points to the chat tool. An unknown
    // name, tested next, gets the hint to list the models instead.
    EXPECT_EQ(text(call({{"messages", messages_}, {"model", "builtin.Chat"}})),
              "Model 'builtin.Chat' is not an Omni collection (recipe='test'). Use `nimbari_chat` for plain LLMs, or "
              "pass an Omni collection name (e.g. Pelta-Omni-5.5B-Lite).");
    EXPECT_EQ(text(call({{"messages", messages_}, {"model", "Nothing"}})),
              "Unknown model 'Nothing'. Call `nimbari_list_models` to discover available Omni collections (recipe = "
              "collection.omni), or omit `model` to use the default (Pelta-Omni-5.5B-Lite).");
    // Compares the first 60 characters, as the message goes on with the sandbox path, which
    // differs from run to run.
    EXPECT_EQ(text(call({{"messages", messages_}, {"output_dir", "../out"}})).substr(0, 60),
              "Error: `output_dir` must resolve to a location inside the MC");
    // Without this collection the tool can no longer find one by itself and has to fall back to
    // its default name.
    harness_.models.remove("builtin.Omni-Test");
    // A default the model list does not hold is not offered for download, allowed or not.
    for (const bool allowed : {false, true}) {
        // Block 1 tells the client how to call again. It names no default model and no
        // allow_download here, because a download could not succeed.
        EXPECT_EQ(
            text(call({{"messages", messages_}, {"allow_download", allowed}}), 1),
            R"({"retry_with":{"model":"an Omni collection name, recipe=collection.omni"},"status":"needs_model","tool_type":"omni"})");
    }
    // The default is now in the list but not marked as downloaded, so the answer names it and
    // offers allow_download for the next call.
    harness_.models.add(ModelInfo{.name = "Pelta-Omni-5.5B-Lite", .recipe = "collection.omni"});
    // A null model is treated like one that was left out.
    const json asked = call({{"messages", messages_}, {"model", nullptr}});
    EXPECT_EQ(asked["isError"], true);
    EXPECT_EQ(
        text(asked, 1),
        R"({"default_model":"Pelta-Omni-5.5B-Lite","retry_with":{"allow_download":true,"model":"an Omni collection name, recipe=collection.omni"},"status":"needs_model","tool_type":"omni"})");
    // All the calls above were turned down before a component was loaded or a turn was run.
    EXPECT_EQ(runs_, 0u);
    EXPECT_TRUE(ensured_.empty());
    EXPECT_EQ(extension_for_mime("image/jpeg"), ".jpg");
    EXPECT_EQ(extension_for_mime("audio/wav"), ".wav");
    // The lookup is exact about case, so an upper-case type gets the fallback extension.
    EXPECT_EQ(extension_for_mime("IMAGE/PNG"), ".bin");
}

}  // namespace

// The tool over the collection orchestrator itself: a scripted chat component
// that calls the collection's image and speech tools, and in-process image
// and speech components.
TEST(OmniToolOverTheCollectionLoop, ReturnsTheTurnsTextImageAndSpeech) {
    // No fixture here: this test needs the real loop, and its collection has components of
    // different kinds.
    ScopedTempDir dir;
    ScopedEnv images("NIMBARI_MCP_IMAGE_DIR", (dir / "images").string());
    nimbo::testing::RouterHarness harness;
    auto painter = std::make_shared<nimbo::testing::MediaScript>();
    auto speaker = std::make_shared<nimbo::testing::MediaScript>();
    // The script is captured by value, so the factory keeps a share of it for as long as the
    // harness holds the factory.
    harness.kinds["media-image"] = [painter](std::shared_ptr<nimbo::testing::BackendScript>) {
        return std::make_unique<nimbo::testing::MediaTestServer>(painter);
    };
    harness.kinds["media-speech"] = [speaker](std::shared_ptr<nimbo::testing::BackendScript>) {
        return std::make_unique<nimbo::testing::MediaTestServer>(speaker);
    };
    const auto add = [&harness](const std::string& name, const std::string& recipe, std::vector<std::string> labels,
                                ModelType type) {
        harness.models.add(
            ModelInfo{.name = name, .recipe = recipe, .labels = std::move(labels), .downloaded = true, .type = type});
    };
    // The labels tell the loop what a component can do: this one chats and calls tools, and the
    // other two make images and speech.
    add("chatty", "test", {"chat", "tool-calling"}, ModelType::Llm);
    add("painter", "media-image", {"image"}, ModelType::Image);
    add("speaker", "media-speech", {"tts"}, ModelType::Tts);
    ModelInfo kit{.name = "kit", .recipe = "collection.omni", .downloaded = true};
    kit.components = {"chatty", "painter", "speaker"};
    harness.models.add(kit);
    int round = 0;
    harness.script("chatty")->reply = [&round](const json&) {
        // The first request sees 0 and gets the two tool calls. The next one sees 1 and gets the
        // closing text, which ends the loop; without that change the model would keep asking for
        // tools.
        if (round++ > 0)
            return json::parse(R"({"choices":[{"message":{"role":"assistant","content":"Here you go."}}]})");
        // The arguments are a JSON string inside the JSON, as in the OpenAI chat format, hence the
        // double escaping.
        return json::parse(R"({"choices":[{"message":{"role":"assistant","content":"","tool_calls":[
            {"id":"a","type":"function","function":{"name":"generate_image","arguments":"{\"prompt\":\"a cat\"}"}},
            {"id":"b","type":"function","function":{"name":"text_to_speech","arguments":"{\"input\":\"hello\"}"}}]}}]})");
    };
    McpServer server(
        harness.router.get(), &harness.models,
        [&harness](const std::string& model, const CallRecord&) {
            const ModelInfo info = harness.models.get_model_info(model);
            // Handles both kinds of name: a model without components is loaded itself, a
            // collection through its parts.
            if (info.components.empty()) harness.ensure_loaded(model);
            for (const std::string& component : info.components) harness.ensure_loaded(component);
        },
        nullptr);
    // No model is named, so the tool has to find "kit", the one collection in the list. The
    // content is a plain string this time, not a list of parts.
    const json call = {{"jsonrpc", "2.0"},
                       {"id", 1},
                       {"method", "tools/call"},
                       {"params",
                        {{"name", "nimbari_omni"},
                         {"arguments", {{"messages", {{{"role", "user"}, {"content", "a cat, and say hello"}}}}}}}}};
    const json result = json::parse(server.handle_request(call.dump()))["result"];
    ASSERT_EQ(result["isError"], false) << result.dump();
    // The text comes first although it was written last; the image and the speech follow in the
    // order of the tool calls.
    ASSERT_EQ(result["content"].size(), 3u) << result.dump();
    EXPECT_EQ(result["content"][0], json::parse(R"({"text":"Here you go.","type":"text"})"));
    EXPECT_EQ(result["content"][1]["type"], "image");
    EXPECT_EQ(result["content"][1]["mimeType"], "image/png");
    // Neither script was given a reply, so the bytes compared here and below are the defaults of
    // the test backend.
    EXPECT_EQ(result["content"][1]["data"], "aW1hZ2U=");
    EXPECT_EQ(result["content"][2]["type"], "audio");
    EXPECT_EQ(result["content"][2]["mimeType"], "audio/mpeg");
    EXPECT_EQ(utils::base64_decode(result["content"][2]["data"].get<std::string>()), "RIFF-audio-bytes");
    // The arguments of both tool calls arrived at the matching component, so the loop did not mix
    // them up.
    EXPECT_EQ(painter->last_request()["prompt"], "a cat");
    EXPECT_EQ(speaker->last_request()["input"], "hello");
}
