// LlamaCppServer on the real llama-server and the tiny random-weight models:
// load with an automatic context, chat (plain and streamed), completions,
// responses, embeddings, tokenize, slots, a refused custom argument, and a
// child killed while idle.

#include "server/backends/llamacpp/llamacpp_server.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/backends/llamacpp/auto_tune.h"
#include "server/gguf/gguf_reader.h"
#include "server/router/router.h"
#include "server/utils/lifetime/scope_exit.h"
#include "server/utils/paths/path_utils.h"
#include "tests/support/llama_tools.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/stream_script.h"
#include "tests/support/test_files.h"

namespace {

using nimbo::CallRecord;
using nimbo::ModelInfo;
using nimbo::ModelType;
using nimbo::backends::LlamaCppServer;
using nimbo::models::RecipeOptions;
using nlohmann::json;

// The two model files are written once for the suite and shared through the static dir_, while
// each test starts its own llama-server from them and picks its own context size and arguments. A
// test builds a ModelInfo with model(), its options with options(), calls load, and then reads
// either the child's launch command or its replies.
class LlamaCppServerTest : public ::testing::Test {
protected:
    // When the llama tools are missing this returns with dir_ still null. That is sound only
    // because SetUp skips each test for the same reason, so no test body reaches the path helpers,
    // which dereference dir_.
    static void SetUpTestSuite() {
        if (!nimbo::testing::llama_tools_missing().empty()) return;
        dir_ = new nimbo::testing::ScopedTempDir();
        nimbo::testing::write_tiny_llama_gguf(chat_model_path());
        nimbo::testing::write_tiny_llama_gguf(embed_model_path(), {.mean_pooling = true});
    }
    // Deleting a null pointer does nothing, so the early return in SetUpTestSuite needs no
    // counterpart here.
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    // A skip in SetUp also keeps the test body from running. It returns at once, so bin_ stays
    // empty for skipped tests.
    void SetUp() override {
        if (const std::string why = nimbo::testing::llama_tools_missing(); !why.empty()) GTEST_SKIP() << why;
        bin_.emplace("NIMBARI_LLAMACPP_SYSTEM_BIN", nimbo::testing::llama_server_path());
    }

    static std::string chat_model_path() { return (*dir_ / "tiny.gguf").string(); }
    static std::string embed_model_path() { return (*dir_ / "tiny-embed.gguf").string(); }

    // The file is given both as the checkpoint and as its resolved path, so nothing has to be
    // looked up or downloaded. The context limit comes from the file's own metadata, which is what
    // the sizing tests compare against. The metadata check is an EXPECT because an ASSERT cannot
    // be used in a function that returns a value.
    static ModelInfo model(const std::string& name, const std::string& path, ModelType type) {
        ModelInfo m;
        m.name = name;
        m.recipe = "llamacpp";
        m.checkpoints["main"] = path;
        m.resolved_paths["main"] = path;
        m.type = type;
        m.device = nimbo::DEVICE_CPU;
        EXPECT_TRUE(nimbo::backends::llamacpp::read_gguf_metadata(m.gguf, path));
        m.max_context_window = m.gguf.context_length;
        return m;
    }

    // Takes the values by copy and edits them: the backend is set whatever the caller passed, but
    // the default arguments are added only when the caller gave none. A test with its own
    // llamacpp_args therefore has to repeat "-t 2 -np 1" if it still wants two threads and a
    // single slot.
    static RecipeOptions options(json values) {
        values["llamacpp_backend"] = "system";
        if (!values.contains("llamacpp_args")) values["llamacpp_args"] = "-t 2 -np 1";
        return RecipeOptions("llamacpp", values);
    }

    static std::vector<std::string> launch_args(const LlamaCppServer& server) {
        return server.process_info().launch_command;
    }
    // Looks for the flag as a whole argument and returns the one after it. A flag that is missing
    // or stands last gives "<absent>", and so does one written as "--flag=value", since that is a
    // different string.
    static std::string arg_after(const std::vector<std::string>& args, const std::string& flag) {
        const auto it = std::find(args.begin(), args.end(), flag);
        return it == args.end() || it + 1 == args.end() ? "<absent>" : *(it + 1);
    }

    // Owned by the suite functions, not by a fixture object: googletest makes a new object for
    // each test, and the files must outlive them.
    static nimbo::testing::ScopedTempDir* dir_;
    // Optional because its value can only be set in SetUp, after the skip check. It ends with the
    // fixture object, that is, after each test.
    std::optional<nimbo::testing::ScopedEnv> bin_;
};

nimbo::testing::ScopedTempDir* LlamaCppServerTest::dir_ = nullptr;

// Walks one server through its whole life: size the context, load, ask each text endpoint once,
// unload.
TEST_F(LlamaCppServerTest, AutomaticContextFollowsTheSizingAndTheModelAnswers) {
    const ModelInfo tiny = model("tiny", chat_model_path(), ModelType::Llm);
    RecipeOptions opts = options({{"ctx_size", -1}});
    // The capture has to exist before the sizing runs, since the message checked below is logged
    // during that call.
    nimbo::testing::LogCapture log;
    const int64_t ctx = nimbo::resolve_auto_ctx_size(opts, tiny);
    // A 17 MB model fits many times over on any test machine, so the trained context bounds it.
    ASSERT_EQ(ctx, 4096);
    EXPECT_TRUE(log.contains("resolve_auto_ctx_size: tiny → ctx_size=4096"));
    // The sizing returns its result and the test stores it, so load sees a fixed 4096 in place of
    // the -1 that asked for an automatic size.
    opts.set("ctx_size", ctx);

    LlamaCppServer server("info", nullptr, nullptr);
    server.load("tiny", tiny, opts, false);
    const auto args = launch_args(server);
    EXPECT_EQ(arg_after(args, "--ctx-size"), "4096");
    EXPECT_EQ(arg_after(args, "--host"), "127.0.0.1");
    EXPECT_EQ(arg_after(args, "--port"), std::to_string(server.port()));
    EXPECT_EQ(args.front(), nimbo::testing::llama_server_path());

    // The nested braces around the message make a JSON array holding one object. The model name
    // differs from the loaded "tiny" on purpose, to show that the reply carries the client's name
    // back.
    const json chat = server.chat_completion({{"model", "client-name"},
                                              {"messages", {{{"role", "user"}, {"content", "Hello"}}}},
                                              {"max_completion_tokens", 3},
                                              {"temperature", 0}},
                                             CallRecord::none());
    ASSERT_TRUE(chat.contains("choices")) << chat.dump();
    EXPECT_EQ(chat["model"], "client-name");
    // Only an upper bound can be checked, because a random-weight model may end its answer before
    // the third token.
    EXPECT_LE(chat["usage"]["completion_tokens"].get<int>(), 3);

    const json completion = server.completion({{"prompt", "Once upon"}, {"max_tokens", 3}}, CallRecord::none());
    ASSERT_TRUE(completion.contains("choices")) << completion.dump();
    EXPECT_EQ(completion["model"], "tiny");  // no model in the request: the loaded name

    const json responses =
        server.responses({{"model", "r"}, {"input", "Hi"}, {"max_output_tokens", 3}}, CallRecord::none());
    ASSERT_TRUE(responses.contains("output")) << responses.dump();
    EXPECT_EQ(responses["model"], "r");

    // With with_pieces set, each token is an object with an id and its text, not a bare number.
    const json tokens = server.tokenize({{"content", "Hello world"}, {"with_pieces", true}}, CallRecord::none());
    ASSERT_TRUE(tokens["tokens"].is_array()) << tokens.dump();
    ASSERT_FALSE(tokens["tokens"].empty());
    EXPECT_TRUE(tokens["tokens"][0].contains("id"));
    EXPECT_TRUE(tokens["tokens"][0]["piece"].is_string());

    // Unloading ends the child, and a pid of 0 is how the server object shows that it has none.
    server.unload();
    EXPECT_EQ(server.pid(), 0);
}

// The request goes in as text and the reply comes out as raw server-sent events, collected by the
// sink. The checks look for substrings, so they depend neither on how many chunks arrive nor on
// what the model says.
TEST_F(LlamaCppServerTest, StreamsChatEvents) {
    LlamaCppServer server("warning", nullptr, nullptr);
    server.load("tiny", model("tiny", chat_model_path(), ModelType::Llm), options({{"ctx_size", 1024}}), false);
    nimbo::testing::RecordingSink sink;
    const json body = {{"model", "tiny"},
                       {"messages", {{{"role", "user"}, {"content", "Hello"}}}},
                       {"max_completion_tokens", 4},
                       {"stream", true}};
    server.forward_streaming_request("/v1/chat/completions", body.dump(), sink.sink, true, 0, nimbo::CallRecord{});
    EXPECT_NE(sink.bytes.find("data: {"), std::string::npos) << sink.bytes;
    EXPECT_NE(sink.bytes.find("\"chat.completion.chunk\""), std::string::npos) << sink.bytes;
    // The end marker shows that the stream ran to its end and was not cut off after some chunks.
    EXPECT_NE(sink.bytes.find("data: [DONE]"), std::string::npos) << sink.bytes;
}

TEST_F(LlamaCppServerTest, EmbeddingModelServesVectorsOfItsWidth) {
    LlamaCppServer server("warning", nullptr, nullptr);
    // The requested 1024 is below the floor for embedding models, so it is raised to 8192 and then
    // held to the 4096 the model was trained with.
    server.load("emb", model("emb", embed_model_path(), ModelType::Embedding), options({{"ctx_size", 1024}}), false);
    const auto args = launch_args(server);
    // An embedding model runs with at least 8192, or its trained context (the tiny model's 4096) when that is less.
    EXPECT_EQ(arg_after(args, "--ctx-size"), "4096");
    EXPECT_NE(std::find(args.begin(), args.end(), "--embeddings"), args.end());
    // Two plain strings in braces become a JSON array, not a key and value, because the elements
    // are not themselves pairs. The reply must hold one vector for each input.
    const json reply = server.embeddings({{"input", {"first text", "second text"}}}, CallRecord::none());
    ASSERT_TRUE(reply.contains("data")) << reply.dump();
    ASSERT_EQ(reply["data"].size(), 2u);
    for (const auto& item : reply["data"]) EXPECT_EQ(item["embedding"].size(), 64u);
}

// Slot files are written under the cache directory, so the test points that directory into its own
// temporary folder before loading.
TEST_F(LlamaCppServerTest, SlotsListAndActions) {
    LlamaCppServer server("warning", nullptr, nullptr);
    nimbo::utils::set_cache_dir_override((*dir_ / "cache").string());
    // Runs however the test is left, including through a failed ASSERT, so the override does not
    // leak into later tests in the same process.
    const nimbo::utils::ScopeExit own_cache([] { nimbo::utils::set_cache_dir_override(""); });
    // The custom arguments name "." as the save path, yet the saved file is expected below in the
    // "slots" folder of the cache directory.
    server.load("tiny", model("tiny", chat_model_path(), ModelType::Llm),
                options({{"ctx_size", 1024}, {"llamacpp_args", "-t 2 -np 1 --slot-save-path ."}}), false);
    const json slots = server.get_slots();
    ASSERT_TRUE(slots.is_array()) << slots.dump();
    EXPECT_EQ(slots.size(), 1u);
    // Pinning the completion to slot 0 gives that slot some state before it is saved.
    server.completion({{"prompt", "Hello"}, {"max_tokens", 2}, {"id_slot", 0}}, CallRecord::none());
    const json saved = server.slots_action(0, "save", {{"filename", "slot0.bin"}}, CallRecord::none());
    EXPECT_FALSE(saved.contains("error")) << saved.dump();
    EXPECT_TRUE(std::filesystem::exists(*dir_ / "cache" / "slots" / "slot0.bin"));
    const json erased = server.slots_action(0, "erase", json::object(), CallRecord::none());
    EXPECT_FALSE(erased.contains("error")) << erased.dump();
    // A negative slot id and an action that carries extra query text are refused by an exception.
    // Failures reported by the child would instead come back as an "error" in the reply.
    EXPECT_THROW(server.slots_action(-1, "erase", json::object(), CallRecord::none()), nimbo::InvalidRequestException);
    EXPECT_THROW(server.slots_action(0, "erase&x=1", json::object(), CallRecord::none()),
                 nimbo::InvalidRequestException);
}

// The flag is written in its "--ctx-size=4096" form, so the refusal has to recognise the name
// before the equals sign and not just a whole argument.
TEST_F(LlamaCppServerTest, ReservedCustomArgumentRefusesTheLoadBeforeAnyChild) {
    LlamaCppServer server("warning", nullptr, nullptr);
    try {
        server.load("tiny", model("tiny", chat_model_path(), ModelType::Llm),
                    options({{"ctx_size", 1024}, {"llamacpp_args", "--ctx-size=4096"}}), false);
        // FAIL records the failure and returns rather than throwing, so the catch below cannot
        // swallow it.
        FAIL() << "loaded";
    } catch (const std::invalid_argument& e) {
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test. The list of reserved arguments after the prefix is left open and may grow.
        EXPECT_EQ(std::string(e.what()).rfind("Invalid custom llama-server arguments:\nArgument '--ctx-size' is "
                                              "managed by Nimbari and cannot be overridden.\nReserved arguments: ",
                                              0),
                  0u)
            << e.what();
    }
    EXPECT_EQ(server.pid(), 0);
}

// The token is followed to three places: it must be missing from the command line, present in the
// child's environment, and masked in the log. The server runs at "debug" level so that the most
// detailed messages are covered too.
TEST_F(LlamaCppServerTest, SecretArgumentValuesNeverReachTheLog) {
    nimbo::testing::LogCapture log;
    LlamaCppServer server("debug", nullptr, nullptr);
    server.load("tiny", model("tiny", chat_model_path(), ModelType::Llm),
                options({{"ctx_size", 1024}, {"llamacpp_args", "-t 2 -np 1 --hf-token sk-very-secret"}}), false);
    // The child gets the value in its environment, which other users cannot read; its command line does not.
    EXPECT_EQ(arg_after(launch_args(server), "--hf-token"), "<absent>");
    // Searches inside each argument, so the value would also be found if it were joined to a flag
    // with an equals sign.
    for (const std::string& arg : launch_args(server)) EXPECT_EQ(arg.find("sk-very-secret"), std::string::npos) << arg;
    // Linux shows a process's initial environment here as NAME=value entries that each end in a
    // NUL byte, hence the binary mode and the NUL delimiter.
    std::ifstream environ("/proc/" + std::to_string(server.pid()) + "/environ", std::ios::binary);
    std::vector<std::string> env;
    for (std::string entry; std::getline(environ, entry, '\0');) env.push_back(entry);
    EXPECT_NE(std::find(env.begin(), env.end(), "HF_TOKEN=sk-very-secret"), env.end());
    // The flag name stays readable in the log and only its value is replaced.
    EXPECT_TRUE(log.contains("--hf-token ***"));
    for (const std::string& line : log.messages()) EXPECT_EQ(line.find("sk-very-secret"), std::string::npos) << line;
}

TEST_F(LlamaCppServerTest, KilledChildIsReportedNotHung) {
    LlamaCppServer server("warning", nullptr, nullptr);
    server.load("tiny", model("tiny", chat_model_path(), ModelType::Llm), options({{"ctx_size", 1024}}), false);
    // This must stop the test on failure: kill with a pid of 0 would send SIGKILL to the test's
    // own process group.
    ASSERT_GT(server.pid(), 0);
    ASSERT_EQ(::kill(server.pid(), SIGKILL), 0);
    // The child's death is noticed some time after the signal, so the test polls for up to 200
    // times 25 ms, which is 5 seconds, and goes on as soon as the child is gone.
    for (int i = 0; i < 200 && server.is_alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_FALSE(server.is_alive());
    // A request to a dead child must return an error object. An exception or an endless wait would
    // both fail the test.
    const json answer =
        server.chat_completion({{"messages", {{{"role", "user"}, {"content", "Hi"}}}}}, CallRecord::none());
    ASSERT_TRUE(answer.contains("error")) << answer.dump();
    EXPECT_EQ(answer["error"]["type"], "backend_error") << answer.dump();
}

// Loads an encoder together with a rule head file, checks the arguments that this forces on the
// child, and classifies a text from end to end. The expected numbers do not depend on the head's
// values, so any finite head will do.
TEST_F(LlamaCppServerTest, RuleHeadEncoderLoadsWithItsHeadAndClassifies) {
    const std::string path = (*dir_ / "encoder.gguf").string();
    // A byte-level BPE vocabulary, whose pieces cover the text exactly as the encoders' do.
    nimbo::testing::write_tiny_llama_gguf(path, {.vocab_file = "ggml-vocab-deepseek-coder.gguf", .vocab_size = 32256});
    const int64_t width = nimbo::testing::kTinyLlamaWidth;
    // Sized for a head of 4 rows: each row takes two weight vectors of the model's width and two
    // biases, and two single values close the file. A width of 64 gives 4 * 130 + 2 = 522 values.
    std::vector<float> values(4 * (2 * width + 2) + 2);
    // A sine gives values that vary, stay finite and are the same on each run.
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(std::sin(0.37 * static_cast<double>(i)));
    std::string bytes(values.size() * 4, '\0');
    std::memcpy(bytes.data(), values.data(), bytes.size());
    nimbo::testing::write_file(*dir_ / "rulehead.bin", bytes);

    ModelInfo encoder = model("router", path, ModelType::Classification);
    encoder.labels = {"classification", "zero-shot"};
    encoder.checkpoints["rulehead"] = (*dir_ / "rulehead.bin").string();
    encoder.resolved_paths["rulehead"] = (*dir_ / "rulehead.bin").string();
    LlamaCppServer server("warning", nullptr, nullptr);
    // A context size of 0 requests nothing, so the rule head's own window of 2048 applies.
    server.load("router", encoder, options({{"ctx_size", 0}}), false);
    const auto args = launch_args(server);
    EXPECT_EQ(arg_after(args, "--ctx-size"), "2048");
    // The head pools the token vectors itself, so the child must return one vector per token.
    EXPECT_EQ(arg_after(args, "--pooling"), "none");
    // The batch is as large as the context, so a text that fills the whole window still fits in
    // one batch.
    EXPECT_EQ(arg_after(args, "-b"), "2048");
    EXPECT_EQ(server.token_window(), 2048);

    const json answer =
        server.classify({{"text", "The invoice is overdue."}, {"labels", {"billing", "greeting"}}}, CallRecord::none());
    ASSERT_TRUE(answer.contains("labels")) << answer.dump();
    // The scores are probabilities over the given labels, so they add up to 1 whatever the weights
    // are.
    EXPECT_NEAR(answer["labels"]["billing"].get<double>() + answer["labels"]["greeting"].get<double>(), 1.0, 1e-9);
    EXPECT_EQ(answer["truncated"], false);
    // An empty label list is answered with a 400 error object and not with an exception.
    const json empty = server.classify({{"text", "x"}, {"labels", json::array()}}, CallRecord::none());
    EXPECT_EQ(empty["error"]["status_code"], 400) << empty.dump();

    // A head whose size fits no head of the model's width refuses the load before any child.
    nimbo::testing::write_file(*dir_ / "bad.bin", std::string(100, '\0'));
    // Only the resolved path changes, which shows that load reads the head from there and not from
    // the checkpoint entry. The 100 bytes are 25 values, and the 23 left after the two closing
    // ones cannot fill a row.
    encoder.resolved_paths["rulehead"] = (*dir_ / "bad.bin").string();
    LlamaCppServer refused("warning", nullptr, nullptr);
    EXPECT_THROW(refused.load("router", encoder, options({{"ctx_size", 0}}), false), std::runtime_error);
    EXPECT_EQ(refused.pid(), 0);
}

// The chat model has no rule head and is no decision model, so both calls must come back as error
// replies that leave the server loaded.
TEST_F(LlamaCppServerTest, ModelsThatAreNoDecisionModelRefuseClassification) {
    LlamaCppServer server("warning", nullptr, nullptr);
    server.load("tiny", model("tiny", chat_model_path(), ModelType::Llm), options({{"ctx_size", 1024}}), false);
    const json answer = server.classify({{"text", "x"}, {"labels", {"a", "b"}}}, CallRecord::none());
    EXPECT_EQ(answer["error"]["type"], "unsupported_operation") << answer.dump();
    // The message names the model as it was loaded, so a client can tell which one refused.
    EXPECT_EQ(server.systemone({{"state", "x"}}, CallRecord::none())["error"]["message"],
              "SystemOne not supported by llama.cpp model 'tiny', which is not a SystemOne decision model");
}

}  // namespace
