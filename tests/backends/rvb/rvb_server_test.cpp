// The Riverbolt backend on the rvb tool's stand-in: the loads for each model
// type, their pull decisions, refusals and failures, and the requests as the
// stand-in's serve child receives them.

#include "server/backends/rvb/rvb_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "server/backends/backend_registry.h"
#include "server/system_info/recipe_availability.h"
#include "server/utils/paths/path_utils.h"
#include "tests/support/event_sink.h"
#include "tests/support/fixed_system_info.h"
#include "tests/support/log_capture.h"
#include "tests/support/no_models.h"
#include "tests/support/npu_tools.h"
#include "tests/support/scoped_config.h"
#include "tests/support/scoped_temp_dir.h"

namespace nimbo::backends {
namespace {

using nlohmann::json;
using testing::ScopedEnv;
using testing::ScopedTempDir;

ModelInfo rvb_model(const std::string& checkpoint, ModelType type) {
    // The name m-RVB differs from the checkpoints used in the tests, so a check can tell which of
    // the two reached the child or an answer.
    ModelInfo model{.name = "m-RVB", .recipe = "rvb", .type = type, .device = DEVICE_NPU};
    model.checkpoints["main"] = checkpoint;
    return model;
}

// The arguments after "serve" up to the port's value, with the port replaced by "P".
json serve_line(const json& argv) {
    // Works on a copy and keeps every argument, serve included; just the port's value changes,
    // because it can differ from run to run. The bound i + 1 < size keeps the write inside the
    // array if --port comes last.
    json line = argv;
    for (size_t i = 0; i + 1 < line.size(); ++i)
        if (line[i] == "--port") line[i + 1] = "P";
    return line;
}

class RvbServerTest : public ::testing::Test {
protected:
    RvbServerTest() {
        utils::set_cache_dir_override(cache_.path().string());
        tool_.set_models(json::array({{{"name", "llama3.2:1b"}, {"installed", true}},
                                      {{"name", "gate:d3"}, {"installed", true}, {"label", {"decision"}}},
                                      {{"name", "whisper:v3"}, {"installed", true}},
                                      {{"name", "embed:300m"}, {"installed", true}}}));
    }
    ~RvbServerTest() override { utils::set_cache_dir_override(""); }

    // A server with the model recorded as the router records it, loaded.
    std::unique_ptr<RvbServer> load(const std::string& checkpoint, ModelType type, const json& options = {},
                                    bool do_not_upgrade = true) {
        const ModelInfo model = rvb_model(checkpoint, type);
        auto server = make_server();
        // The default argument is a JSON null, so it is replaced by an empty object before the
        // options are built.
        const models::RecipeOptions recipe_options("rvb", options.is_object() ? options : json::object());
        server->set_loaded_model(model.name, checkpoint, type, DEVICE_NPU, recipe_options);
        // If this throws, the local pointer destroys the server on the way out, so a test that
        // expects the failure has nothing left to stop.
        server->load(model.name, model, recipe_options, do_not_upgrade);
        return server;
    }

    std::unique_ptr<RvbServer> make_server() {
        std::unique_ptr<WrappedServer> made =
            create_server_for_recipe("rvb", {.log_level = "info", .model_manager = &models_});
        // The factory returns the base type, while the tests call methods of the derived one. The
        // cast also proves that the recipe name rvb leads to this class. After release() the
        // returned pointer is the sole owner.
        auto* server = dynamic_cast<RvbServer*>(made.get());
        EXPECT_NE(server, nullptr);
        made.release();
        return std::unique_ptr<RvbServer>(server);
    }

    json last_request(const std::string& path) const {
        // The loop runs to the end on purpose: a later match overwrites an earlier one, so the
        // newest request wins. The result stays null when the path was not requested.
        json found;
        for (const json& request : tool_.requests())
            if (request.value("path", "") == path) found = request;
        return found;
    }

    ScopedTempDir cache_;
    testing::RvbTool tool_;
    ScopedEnv bin_{"NIMBARI_RVB_NPU_BIN", tool_.program().string()};
    testing::ScopedConfig config_{testing::ScopedConfig::defaults_with()};
    testing::ScopedSystemInfo system_{testing::npu_host, build_recipes_info};
    // Servers hold a pointer to this object. They are locals of the tests, so they are gone before
    // the fixture's members are destroyed.
    testing::NoModels models_;
};

TEST_F(RvbServerTest, EachModelTypeStartsItsServeCommandAndReadinessPath) {
    // Each row gives the checkpoint, the type, the options and the expected command. The language
    // model is named as a plain argument and gets --ctx-len and the extra arguments, which go
    // before --quiet. The decision model follows --decision, while speech and embedding are
    // switched on with 1 and their command names no model.
    const std::tuple<std::string, ModelType, json, json> cases[] = {
        {"llama3.2:1b",
         ModelType::Llm,
         {{"ctx_size", 4096}, {"rvb_args", "--pmode turbo"}},
         {"serve", "llama3.2:1b", "--ctx-len", "4096", "--port", "P", "--host", "127.0.0.1", "--pmode", "turbo",
          "--quiet"}},
        {"gate:d3",
         ModelType::Classification,
         json::object(),
         {"serve", "--decision", "gate:d3", "--port", "P", "--host", "127.0.0.1", "--quiet"}},
        {"whisper:v3",
         ModelType::Transcription,
         json::object(),
         {"serve", "--asr", "1", "--port", "P", "--host", "127.0.0.1", "--quiet"}},
        {"embed:300m",
         ModelType::Embedding,
         json::object(),
         {"serve", "--embed", "1", "--port", "P", "--host", "127.0.0.1", "--quiet"}},
    };
    for (const auto& [checkpoint, type, options, expected] : cases) {
        auto server = load(checkpoint, type, options);
        ASSERT_TRUE(server->is_alive()) << checkpoint;
        // back() picks the serve call of this round, as the calls of earlier rounds stay in the
        // record.
        EXPECT_EQ(serve_line(tool_.calls_of("serve").back()), expected);
        const std::string health = type == ModelType::Classification ? "/v1/systemone/models" : "/api/tags";
        // Right after a load the newest request is the readiness probe. The decision model is
        // probed on its own endpoint and the other three types on /api/tags.
        EXPECT_EQ(tool_.requests().back().value("path", ""), health) << checkpoint;
        server->unload();
    }
    // Every load validated the NPU and asked for the installed names; none pulled.
    EXPECT_EQ(tool_.calls_of("validate").size(), std::size(cases));
    EXPECT_EQ(tool_.calls_of("list").size(), std::size(cases));
    EXPECT_TRUE(tool_.calls_of("pull").empty());
}

// A model is pulled when it is missing, and again only when the store has a
// newer version and the caller does not keep what the tool has.
TEST_F(RvbServerTest, ALoadPullsOnlyAMissingOrOutdatedModel) {
    // One state of the tool's store, the caller's wish to keep what is there, and the pull
    // expected from the two. The loop adds the name to the entry.
    struct Case {
        json entry;
        bool do_not_upgrade;
        json pull;  // null: no pull
    };
    // A missing model is pulled without --force, whichever way the flag is set. An installed one
    // without versions, or with 2 against 2, is left alone. With 2 against 1 the flag decides:
    // true keeps the old model, false pulls with --force.
    const Case cases[] = {
        {{{"installed", false}}, true, {"pull", "llama3.2:1b"}},
        {{{"installed", false}}, false, {"pull", "llama3.2:1b"}},
        {{{"installed", true}}, false, nullptr},
        {{{"installed", true}, {"version", "2"}, {"installed_version", "2"}}, false, nullptr},
        {{{"installed", true}, {"version", "2"}, {"installed_version", "1"}}, true, nullptr},
        {{{"installed", true}, {"version", "2"}, {"installed_version", "1"}},
         false,
         {"pull", "llama3.2:1b", "--force"}},
    };
    for (const Case& c : cases) {
        json entry = c.entry;
        entry["name"] = "llama3.2:1b";
        tool_.set_models(json::array({entry}));
        // The one tool collects calls over all six cases, so each case compares with the count
        // taken just before its load.
        const size_t pulls = tool_.calls_of("pull").size();
        auto server = load("llama3.2:1b", ModelType::Llm, {{"ctx_size", 2048}}, c.do_not_upgrade);
        EXPECT_TRUE(server->is_alive()) << entry.dump();
        const std::vector<json> after = tool_.calls_of("pull");
        if (c.pull.is_null()) {
            EXPECT_EQ(after.size(), pulls) << entry.dump();
        } else {
            ASSERT_EQ(after.size(), pulls + 1) << entry.dump();
            // Checked after the count, so back() is known to be the pull of this load and not one
            // left from an earlier case.
            EXPECT_EQ(after.back(), c.pull) << entry.dump();
            EXPECT_EQ(tool_.models()[0]["installed"], true);
        }
    }
}

TEST_F(RvbServerTest, RefusalsComeBeforeTheToolIsStarted) {
    // Made without load(), so that one server object goes through three refusals in turn. A
    // refused load leaves it able to try again.
    auto server = make_server();
    const ModelInfo model = rvb_model("llama3.2:1b", ModelType::Llm);
    // The server puts --port on the command line itself, so the same option among the user's
    // arguments is refused. The empty call log shows that this happens even before the NPU is
    // validated.
    const models::RecipeOptions bad("rvb", {{"rvb_args", "--port 9"}});
    server->set_loaded_model(model.name, "llama3.2:1b", ModelType::Llm, DEVICE_NPU, bad);
    EXPECT_THROW(server->load(model.name, model, bad, true), std::invalid_argument);
    EXPECT_TRUE(tool_.calls().empty());

    // The checkpoint of a language model goes on the command line as a plain argument, where
    // "--help" would act as an option.
    const ModelInfo flag = rvb_model("--help", ModelType::Llm);
    EXPECT_THROW(server->load(flag.name, flag, models::RecipeOptions("rvb", json::object()), true),
                 std::invalid_argument);
    EXPECT_TRUE(tool_.calls().empty());

    // This time the tool does run, to validate. Its answer reports no device, which becomes the
    // first sentence of the message, and the load stops short of starting serve.
    tool_.set_control({{"validate", {{"ready", false}, {"corvane_device_found", false}}}});
    try {
        server->load(model.name, model, models::RecipeOptions("rvb", json::object()), true);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "RVB NPU validation failed: No Corvane NPU device found.\nVisit "
                     "https://nimbari.ai/driver_install.html for driver installation instructions.");
    }
    EXPECT_TRUE(tool_.calls_of("serve").empty());
}

TEST_F(RvbServerTest, TheLoadsPullFailsOnTheToolsExitCodeAndStopsOnCancel) {
    tool_.set_models(json::array({{{"name", "llama3.2:1b"}, {"installed", false}}}));
    tool_.set_control({{"pull_exit", 3}});
    auto server = make_server();
    const ModelInfo model = rvb_model("llama3.2:1b", ModelType::Llm);
    const models::RecipeOptions options("rvb", json::object());
    server->set_loaded_model(model.name, "llama3.2:1b", ModelType::Llm, DEVICE_NPU, options);
    try {
        server->load(model.name, model, options, true);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        // The text is the same one that rvb_download gives for this exit code, so the failure of
        // the pull passes through the load unchanged.
        EXPECT_STREQ(e.what(), "RVB pull failed with exit code: 3");
    }

    // A pull that prints nothing ends when the router cancels the load.
    tool_.set_control({{"pull_silent", true}});
    std::atomic<bool> cancel{false};
    // The server is given the address of the flag, not its value, so a change made by the other
    // thread during the load is seen.
    server->set_load_caller(&cancel);
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        cancel = true;
    });
    const auto started = std::chrono::steady_clock::now();
    try {
        server->load(model.name, model, options, true);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Download cancelled");
    }
    // Reached whether or not the load threw as expected, since ADD_FAILURE records the failure and
    // carries on. The thread writes to cancel and has to finish while that variable exists.
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    // Covers both loads above: neither the failed pull nor the cancelled one may go on to start
    // the child.
    EXPECT_TRUE(tool_.calls_of("serve").empty());
}

TEST_F(RvbServerTest, AFailedStartLogsTheTroubleshootingTipsUnlessTheLoadWasCancelled) {
    // The model is installed, so no pull is needed and the loads below get as far as the child,
    // which is set to exit with code 1.
    tool_.set_control({{"serve_exit", 1}});
    {
        // The capture lives in its own block, so the tips logged by this load cannot show up in
        // the second capture, which must not contain them.
        testing::LogCapture log;
        EXPECT_THROW(load("llama3.2:1b", ModelType::Llm), std::runtime_error);
        EXPECT_TRUE(log.contains("Troubleshooting tips:"));
        EXPECT_TRUE(log.contains("  3. Check NPU drivers are installed"));
    }
    testing::LogCapture log;
    auto server = make_server();
    const ModelInfo model = rvb_model("llama3.2:1b", ModelType::Llm);
    const models::RecipeOptions options("rvb", json::object());
    server->set_loaded_model(model.name, "llama3.2:1b", ModelType::Llm, DEVICE_NPU, options);
    // Set before the load begins. The load still throws, but the advice about drivers belongs to a
    // start that failed by itself, so it must stay out of the log.
    std::atomic<bool> cancel{true};
    server->set_load_caller(&cancel);
    EXPECT_THROW(server->load(model.name, model, options, true), std::runtime_error);
    EXPECT_FALSE(log.contains("Troubleshooting tips:"));
}

TEST_F(RvbServerTest, TextRequestsNameTheToolsModelAndOtherTypesAreRefused) {
    auto server = load("llama3.2:1b", ModelType::Llm, {{"ctx_size", 4096}});
    const json chat = server->chat_completion(
        {{"model", "llama3.2-1b-RVB"}, {"messages", {{{"role", "user"}, {"content", "hello"}}}}}, CallRecord::none());
    EXPECT_EQ(chat["choices"][0]["message"]["content"], "rvb: hello") << chat.dump();
    // The caller used the public name; the child has to receive the name the tool knows.
    EXPECT_EQ(last_request("/v1/chat/completions")["body"]["model"], "llama3.2:1b");
    EXPECT_EQ(server->completion({{"prompt", "hi"}}, CallRecord::none())["choices"][0]["text"], "rvb: hi");
    // The request had no model field, so the checkpoint name is added as well as swapped in.
    EXPECT_EQ(last_request("/v1/completions")["body"]["model"], "llama3.2:1b");
    // A language model answers embedding requests too; this call is not among the refusals further
    // down.
    EXPECT_EQ(server->embeddings({{"input", "x"}}, CallRecord::none())["data"].size(), 1u);

    testing::EventSink stream;
    // A streaming request arrives as raw text and not as parsed JSON, yet the model "x" in it must
    // be replaced in the same way.
    server->forward_streaming_request(
        "/v1/chat/completions",
        json{{"model", "x"}, {"stream", true}, {"messages", {{{"role", "user"}, {"content", "a b"}}}}}.dump(),
        stream.sink, true, 0, nimbo::CallRecord{});
    EXPECT_NE(stream.written.find("[DONE]"), std::string::npos) << stream.written;
    EXPECT_EQ(last_request("/v1/chat/completions")["body"]["model"], "llama3.2:1b");

    // A refusal comes back as an error object in the answer and not as an exception, so the caller
    // can pass it on. The last of these messages names the loaded type, here llm.
    EXPECT_EQ(server->responses({{"input", "x"}}, CallRecord::none())["error"]["message"],
              "Responses API not supported by rvb");
    EXPECT_EQ(server->classify({{"text", "x"}, {"labels", {"a"}}}, CallRecord::none())["error"]["message"],
              "Classification not supported by RVB model 'm-RVB', which is not a d3 decision model");
    EXPECT_EQ(server->audio_transcriptions({{"file_data", ""}}, CallRecord::none())["error"]["message"],
              "Audio transcription not supported by RVB llm model");
    server->unload();

    const size_t asked = tool_.requests().size();
    server = load("embed:300m", ModelType::Embedding);
    // Loading sends requests of its own, so the baseline for the refusals is taken after it. That
    // this count is above the earlier one shows that the child's requests are being recorded at
    // all.
    const size_t loaded = tool_.requests().size();
    EXPECT_EQ(server->chat_completion({{"messages", json::array()}}, CallRecord::none())["error"]["message"],
              "Chat completion not supported by RVB embedding model");
    EXPECT_EQ(server->completion({{"prompt", "x"}}, CallRecord::none())["error"]["message"],
              "Text completion not supported by RVB embedding model");
    testing::EventSink refused;
    bool done = false;
    // Watches for the end of the stream. A refused stream has to deliver its error as one data
    // event and then close, or the client would go on waiting.
    refused.sink.done = [&] { done = true; };
    server->forward_streaming_request("/v1/chat/completions", "{}", refused.sink, true, 0, nimbo::CallRecord{});
    EXPECT_EQ(refused.written,
              "data: {\"error\":{\"message\":\"Streaming not supported for RVB embedding model\",\"type\":"
              "\"unsupported_operation\"}}\n\n");
    EXPECT_TRUE(done);
    // No request was added since the load, so the three refusals were decided in the server
    // without involving the child.
    EXPECT_EQ(tool_.requests().size(), loaded);
    EXPECT_GT(loaded, asked);
}

TEST_F(RvbServerTest, TranscriptionsPostTheFormFieldsTheChildReads) {
    auto server = load("whisper:v3", ModelType::Transcription);
    // "audio" in base64, as the route hands it over.
    const json answer = server->audio_transcriptions({{"file_data", "YXVkaW8="},
                                                      {"filename", "C:\\tmp\\clip.flac"},
                                                      {"language", "en"},
                                                      {"temperature", 0},
                                                      {"response_format", "text"}},
                                                     CallRecord::none());
    // The child reports the size it received: 5 is the decoded audio, whereas the base64 text
    // would have been 8 characters.
    EXPECT_EQ(answer["text"], "heard 5 bytes") << answer.dump();
    const json form = last_request("/v1/audio/transcriptions")["form"];
    // The directory part is cut at the backslash, which a path type on Linux would not treat as a
    // separator.
    EXPECT_EQ(form["file"]["filename"], "clip.flac");
    EXPECT_EQ(form["file"]["content_type"], "audio/flac");
    EXPECT_EQ(form["model"]["text"], "whisper:v3");
    EXPECT_EQ(form["language"]["text"], "en");
    // The number is sent as text with six decimals, so 0 becomes 0.000000.
    EXPECT_EQ(form["temperature"]["text"], "0.000000");
    // The format "text" is accepted but not passed on; verbose_json in the next request does reach
    // the child.
    EXPECT_FALSE(form.contains("response_format"));

    server->audio_transcriptions({{"file_data", "YQ=="}, {"filename", "clip.MP3"}, {"response_format", "verbose_json"}},
                                 CallRecord::none());
    const json second = last_request("/v1/audio/transcriptions")["form"];
    // The upper-case .MP3 is sent as audio/wav, while .flac above got a type of its own.
    EXPECT_EQ(second["file"]["content_type"], "audio/wav");
    EXPECT_EQ(second["response_format"]["text"], "verbose_json");

    EXPECT_EQ(server->audio_transcriptions({{"file_data", "YQ=="}, {"response_format", "vtt"}},
                                           CallRecord::none())["error"]["message"],
              "response_format 'vtt' not supported by RVB transcription models");
    // Missing input is also answered with an error object. Its type, audio_processing_error, lets
    // a caller tell it from an unsupported operation.
    const json missing = server->audio_transcriptions(json::object(), CallRecord::none());
    EXPECT_EQ(missing["error"]["message"], "Transcription failed: Missing 'file_data' in request");
    EXPECT_EQ(missing["error"]["type"], "audio_processing_error");
}

TEST_F(RvbServerTest, ClassifyAndSystemOneThroughTheDecisionEndpoint) {
    auto server = load("gate:d3", ModelType::Classification);
    // A classify request is rewritten as one decision: the text becomes the state, and a single
    // choice question called label asks for the category. The answer is turned back into one score
    // for each label.
    const json scores = server->classify({{"text", "the invoice is late"}, {"labels", {"invoice", "spam", "news"}}},
                                         CallRecord::none());
    ASSERT_TRUE(scores.contains("labels")) << scores.dump();
    EXPECT_EQ(scores["labels"].size(), 3u);
    EXPECT_GT(scores["labels"]["invoice"].get<double>(), scores["labels"]["spam"].get<double>());
    const json decision = last_request("/v1/systemone")["body"];
    EXPECT_EQ(decision["state"], "the invoice is late");
    EXPECT_EQ(decision["questions"]["label"]["type"], "choice");
    EXPECT_EQ(decision["questions"]["label"]["instructions"], "Which category does this text belong to?");

    // input works in place of text. An integer top_k of 2 cuts the three scores to two.
    EXPECT_EQ(
        server->classify({{"input", "x"}, {"labels", {"a", "b", "c"}}, {"top_k", 2}}, CallRecord::none())["labels"]
            .size(),
        2u);
    // A top_k of 2.0 is not an integer and is ignored without an error, so the three scores come
    // back.
    EXPECT_EQ(
        server->classify({{"input", "x"}, {"labels", {"a", "b", "c"}}, {"top_k", 2.0}}, CallRecord::none())["labels"]
            .size(),
        3u);
    const size_t asked = tool_.requests().size();
    // text takes precedence over input: because it is present with the wrong type, the request
    // fails although input holds a usable string.
    EXPECT_EQ(
        server->classify({{"text", 42}, {"input", "ok"}, {"labels", {"a"}}}, CallRecord::none())["error"]["message"],
        "Missing 'input' (or 'text') string in classify request");
    EXPECT_EQ(server->classify({{"text", "x"}}, CallRecord::none())["error"]["message"],
              "this model scores a label list supplied per request; include a \"labels\" array in the request body");
    // Labels are the keys of the answer, where two equal ones would fall together into one score.
    EXPECT_EQ(server->classify({{"text", "x"}, {"labels", {"a", "a"}}}, CallRecord::none())["error"]["message"],
              "duplicate label: 'a'");
    EXPECT_EQ(tool_.requests().size(), asked);

    const nlohmann::ordered_json one = server->systemone(
        {{"model", "my-gate"}, {"state", "text"}, {"questions", {{"q1", {{"type", "choice"}, {"criteria", {"a"}}}}}}},
        CallRecord::none());
    // The caller's own model name is echoed in the answer. Without one, as in the next call, the
    // name of the loaded model is used, and an empty set of questions is no error.
    EXPECT_EQ(one["model"], "my-gate");
    EXPECT_EQ(one["answers"]["q1"]["truncated"], false);
    EXPECT_EQ(server->systemone({{"state", "t"}, {"questions", json::object()}}, CallRecord::none())["model"], "m-RVB");
    EXPECT_EQ(json(server->chat_completion({{"messages", json::array()}}, CallRecord::none()))["error"]["message"],
              "Chat completion not supported by RVB classification model");

    // Every question refused for length is the context error; one of two is an answer.
    tool_.set_control({{"systemone_refusal", "max_length_exceeded"}});
    // classify asks a single question, so one refusal for length means nothing was answered. It
    // becomes a 400 with the code for an exceeded context, and systemone reports the same code.
    const json refused = server->classify({{"text", "x"}, {"labels", {"a", "b"}}}, CallRecord::none());
    EXPECT_EQ(refused["error"]["code"], "context_length_exceeded") << refused.dump();
    EXPECT_EQ(refused["error"]["status_code"], 400);
    EXPECT_EQ(json(server->systemone({{"state", "t"}, {"questions", {{"q", {{"criteria", {"a"}}}}}}},
                                     CallRecord::none()))["error"]["code"],
              "context_length_exceeded");
    // Here the refusal is set to "first" and two questions are sent. The call succeeds, and both
    // questions have an entry whose truncated flag is false.
    tool_.set_control({{"systemone_refusal", "first"}});
    const json partial = server->systemone(
        {{"state", "t"}, {"questions", {{"q1", {{"criteria", {"a"}}}}, {"q2", {{"criteria", {"a"}}}}}}},
        CallRecord::none());
    EXPECT_EQ(partial["answers"]["q1"]["truncated"], false);
    EXPECT_EQ(partial["answers"]["q2"]["truncated"], false);
}

}  // namespace
}  // namespace nimbo::backends
