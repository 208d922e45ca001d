// The job and classify routes of the real nimbarid on the real llama-server:
// a job that loads the tiny model, chats with it and unloads it; and a
// prompt-router encoder (the tiny model with a rule head beside it) scoring a
// text against labels, ranked and cut to top_k, with malformed labels refused
// before any child starts.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "tests/e2e/nimbarid_child.h"
#include "tests/support/eventually.h"
#include "tests/support/llama_tools.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using nimbo::testing::Nimbarid;

// Runs each test against a nimbarid child process on a loopback port, with config, models and
// cache under one temporary directory. SetUp writes the tiny model, and a test then calls start(),
// which must come before any request because it creates both the server and the client. The
// helpers turn HTTP answers into JSON, and TearDown stops the child and checks its exit code, so
// every test that started a server also covers a clean shutdown.
class LlamaJobs : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here bypasses the test body but not TearDown, which is why TearDown tolerates a
        // null server_.
        if (const std::string why = nimbo::testing::llama_tools_missing(); !why.empty()) GTEST_SKIP() << why;
        fs::create_directories(models_);
        nimbo::testing::write_tiny_llama_gguf((models_ / "tiny.gguf").string());
    }
    // Starts nimbarid over the models directory, with these user models and this environment.
    void start(const json& user_models = json::object(), std::map<std::string, std::string> env = {}) {
        nimbo::testing::write_file(
            config_ / "config.json",
            json{{"extra_models_dir", models_.string()}, {"disable_model_filtering", true}}.dump());
        // With no user models the file is not created at all, rather than written as an empty
        // object.
        if (!user_models.empty()) nimbo::testing::write_file(config_ / "user_models.json", user_models.dump());
        port_ = nimbo::testing::free_loopback_port();
        server_ = std::make_unique<Nimbarid>(
            dir_,
            std::vector<std::string>{"--no-broadcast", "--port", std::to_string(port_), "--host", "127.0.0.1",
                                     (dir_ / "cache").string(), config_.string()},
            [&] {
                // env is a by-value parameter, so the lambda can add to it without touching the
                // caller's map. The assignment also replaces any value a caller passed under this
                // key.
                env["NIMBARI_LLAMACPP_SYSTEM_BIN"] = nimbo::testing::llama_server_path();
                return env;
            }());
        // Waiting for the listening line keeps the first request from racing the server's startup.
        ASSERT_TRUE(server_->wait_for_output("HTTP server listening on 127.0.0.1:" + std::to_string(port_)))
            << server_->out() << server_->err();
        client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
        client_->set_read_timeout(120, 0);
    }
    void TearDown() override {
        if (!server_) return;
        // SIGTERM has to precede wait(), which expects the child to end by itself with code 0.
        server_->signal(SIGTERM);
        EXPECT_EQ(server_->wait(), 0) << server_->err();
    }
    static json body_of(const httplib::Result& result) {
        // No answer gives a null value, and a body that is not JSON gives a discarded one instead
        // of an exception. Neither is an object, so value() on the result throws.
        return result ? json::parse(result->body, nullptr, false) : json();
    }
    json post(const std::string& path, const json& body) {
        return body_of(client_->Post(path.c_str(), body.dump(), "application/json"));
    }
    // A job goes on running after its POST has been answered, so tests poll for its end through
    // this.
    static bool eventually(const std::function<bool()>& done) {
        return nimbo::testing::eventually(done, std::chrono::seconds(120), std::chrono::milliseconds(50));
    }
    // A health answer without the member reads as an empty list.
    json loaded_models() { return body_of(client_->Get("/v1/health")).value("all_models_loaded", json::array()); }

    // Declared first because models_ and config_ are built from it. Members are destroyed in
    // reverse order, so the directory also outlives the client and the server object.
    nimbo::testing::ScopedTempDir dir_;
    fs::path models_ = dir_ / "models";
    fs::path config_ = dir_ / "config";
    int port_ = 0;
    std::unique_ptr<Nimbarid> server_;
    std::unique_ptr<httplib::Client> client_;
};

TEST_F(LlamaJobs, AJobLoadsChatsWithAndUnloadsTheTinyModel) {
    start();
    // The inner braces of "steps" build an array of three objects. The chat step takes its text
    // from the job's inputs, and its "extract" entry names a path into the step's output whose
    // value is expected later under context.answer.
    const json created =
        post("/v1/jobs", {{"name", "chat"},
                          {"inputs", {{"question", "Hello"}}},
                          {"steps",
                           {{{"id", "load"}, {"op", "load"}, {"params", {{"model", "tiny"}, {"ctx_size", 512}}}},
                            {{"id", "chat"},
                             {"op", "chat"},
                             {"params",
                              {{"model", "tiny"},
                               {"max_tokens", 3},
                               {"messages", {{{"role", "user"}, {"content", "${inputs.question}"}}}}}},
                             {"extract", {{"answer", "choices.0.message.content"}}}},
                            {{"id", "unload"}, {"op", "unload"}, {"params", {{"model", "tiny"}}}}}}});
    const std::string id = created.value("id", "");
    ASSERT_FALSE(id.empty()) << created.dump();
    json job;
    // Either final status ends the polling, so a failed job is reported at once instead of running
    // into the timeout. job is captured by reference and keeps the last reading for the checks
    // below.
    ASSERT_TRUE(eventually([&] {
        job = body_of(client_->Get(("/v1/jobs/" + id).c_str()));
        const std::string status = job.value("status", "");
        return status == "completed" || status == "failed";
    })) << job.dump();
    ASSERT_EQ(job["status"], "completed") << job.dump(2) << server_->out();
    EXPECT_EQ(job["steps"][0]["output"]["loaded"], true);
    EXPECT_EQ(job["steps"][0]["output"]["ctx_size"], 512);
    EXPECT_TRUE(job["steps"][1]["output"].contains("choices")) << job["steps"][1].dump();
    EXPECT_TRUE(job["context"]["answer"].is_string());
    EXPECT_EQ(loaded_models(), json::array()) << "the job unloaded what it loaded";
    EXPECT_NE(server_->out().find("job " + id + " acquired exclusive slot"), std::string::npos);
    EXPECT_NE(server_->out().find("job " + id + " released exclusive slot"), std::string::npos);
}

TEST_F(LlamaJobs, ALoadStepWithBackendArgumentsRunsWhenTheAdminKeyCreatedIt) {
    // The same body is posted twice, first without a key and then with it as a bearer token, so
    // the header alone accounts for 403 against 202.
    start(json::object(), {{"NIMBARI_ADMIN_API_KEY", "job-admin-key"}});
    const json body = {{"steps",
                        {{{"id", "load"},
                          {"op", "load"},
                          {"params", {{"model", "tiny"}, {"ctx_size", 512}, {"llamacpp_args", "--threads 1"}}}},
                         {{"id", "unload"}, {"op", "unload"}, {"params", {{"model", "tiny"}}}}}}};
    const auto refused = client_->Post("/v1/jobs", body.dump(), "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403) << refused->body;
    const auto created =
        client_->Post("/v1/jobs", {{"Authorization", "Bearer job-admin-key"}}, body.dump(), "application/json");
    ASSERT_TRUE(created && created->status == 202) << (created ? created->body : "no answer");
    const std::string id = body_of(created).value("id", "");
    json job;
    ASSERT_TRUE(eventually([&] {
        // Reading the job back needs no key: these requests carry no Authorization header.
        job = body_of(client_->Get(("/v1/jobs/" + id).c_str()));
        const std::string status = job.value("status", "");
        return status == "completed" || status == "failed";
    })) << job.dump();
    EXPECT_EQ(job["status"], "completed") << job.dump(2) << server_->out();
    EXPECT_EQ(job["steps"][0]["output"]["loaded"], true) << job["steps"][0].dump();
}

TEST_F(LlamaJobs, ARuleHeadEncoderScoresLabelsRankedAndCutToTopK) {
    // A head of four rows for the tiny model's width, as the load reads it.
    const int64_t width = nimbo::testing::kTinyLlamaWidth;
    // For a width of 64 this is 4 * 130 + 2 = 522 floats, or 2088 bytes in the file.
    std::vector<float> values(4 * (2 * width + 2) + 2);
    // The sine gives varied values within -1 to 1 that are the same on every run: 0 for i = 0,
    // about 0.36 for i = 1.
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(std::sin(0.37 * static_cast<double>(i)));
    std::string head(values.size() * sizeof(float), '\0');
    std::memcpy(head.data(), values.data(), head.size());
    // Kept outside models_, so the encoder is known to the server only through the user model
    // entry passed to start().
    const fs::path encoder = dir_ / "encoder";
    fs::create_directories(encoder);
    nimbo::testing::write_tiny_llama_gguf((encoder / "encoder.gguf").string(),
                                          {.vocab_file = "ggml-vocab-deepseek-coder.gguf", .vocab_size = 32256});
    nimbo::testing::write_file(encoder / "rulehead.bin", head);
    // Registered as "encoder" but requested below as "user.encoder". The "classification" label is
    // what lets the classify route accept it; the tiny model lacks it and is refused.
    start({{"encoder",
            {{"checkpoint", (encoder / "encoder.gguf").string()},
             {"checkpoints", {{"rulehead", (encoder / "rulehead.bin").string()}}},
             {"recipe", "llamacpp"},
             {"source", "local_path"},
             {"labels", json::array({"classification", "zero-shot"})}}}});

    // Malformed labels and the wrong kind of model are refused before any child starts.
    const json duplicate =
        post("/v1/classify", {{"model", "user.encoder"}, {"input", "hi"}, {"labels", json::array({"a", "a"})}});
    EXPECT_EQ(duplicate["error"]["message"], "'labels': duplicate label: 'a'") << duplicate.dump();
    const json chat_model =
        post("/v1/classify", {{"model", "tiny"}, {"input", "hi"}, {"labels", json::array({"a", "b"})}});
    EXPECT_EQ(chat_model["error"]["message"],
              "model 'tiny' is not a classification model (it has no 'classification' label)");
    // This must stay ahead of the first valid classify request, which leaves the encoder loaded.
    EXPECT_EQ(loaded_models(), json::array());

    const json labels = {"billing", "greeting", "weather"};
    // Posted through the client directly because post() drops the status, which is checked here.
    const auto scored =
        client_->Post("/v1/classify",
                      json{{"model", "user.encoder"}, {"input", "The invoice is overdue."}, {"labels", labels}}.dump(),
                      "application/json");
    ASSERT_TRUE(scored);
    ASSERT_EQ(scored->status, 200) << scored->body << server_->out();
    const json all = json::parse(scored->body);
    EXPECT_EQ(all["object"], "classification");
    EXPECT_EQ(all["model"], "user.encoder");
    EXPECT_EQ(all["truncated"], false);
    ASSERT_EQ(all["labels"].size(), 3u) << all.dump();
    double total = 0;
    for (const auto& [label, score] : all["labels"].items()) total += score.get<double>();
    // The scores are shares of one whole over the labels given.
    EXPECT_NEAR(total, 1.0, 1e-6);

    // Without a model the one loaded classifier serves; top_k keeps the best scores.
    const json best = post("/v1/classify", {{"input", "The invoice is overdue."}, {"labels", labels}, {"top_k", 2}});
    ASSERT_EQ(best["labels"].size(), 2u) << best.dump();
    EXPECT_EQ(best["model"], "encoder") << "the loaded model's name";
    // JSON objects here iterate by key, not by score, so the ranking is rebuilt from the full
    // answer. With the score first in the pair, sorting through reverse iterators puts the highest
    // first: billing 0.2, greeting 0.5 and weather 0.3 become greeting, weather, billing.
    std::vector<std::pair<double, std::string>> ranked;
    for (const auto& [label, score] : all["labels"].items()) ranked.push_back({score.get<double>(), label});
    std::sort(ranked.rbegin(), ranked.rend());
    for (std::size_t i = 0; i < 2; ++i) {
        // Checked before indexing, since operator[] on a const object requires the key to exist.
        ASSERT_TRUE(best["labels"].contains(ranked[i].second)) << best.dump() << all.dump();
        // top_k cuts without rescaling: in that example the two kept scores stay 0.5 and 0.3 and
        // no longer add up to 1.
        EXPECT_NEAR(best["labels"][ranked[i].second].get<double>(), ranked[i].first, 1e-6);
    }
}

}  // namespace
