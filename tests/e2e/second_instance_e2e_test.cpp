// A second real nimbarid started by mistake on the folders of one that runs:
// on another port it refuses to start, naming the first, and leaves the
// first's files as they were; refused for the busy port, it has not touched
// the first's install in progress; once the first is killed the folders are
// free again. With folders of its own it runs beside the first, and the two
// pull one model into the model cache they share.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "tests/e2e/nimbarid_child.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/model_hub.h"
#include "tests/support/release_host.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace {

namespace fs = std::filesystem;
using nimbo::testing::Nimbarid;
using nimbo::testing::read_file;
using nlohmann::json;

class SecondInstance : public ::testing::Test {
protected:
    std::vector<std::string> args(int port) const {
        return {"--no-broadcast", "--port",        std::to_string(port), "--host",
                "127.0.0.1",      cache_.string(), config_.string()};
    }
    std::unique_ptr<Nimbarid> start(const std::string& name, int port, std::map<std::string, std::string> env = {}) {
        auto server = std::make_unique<Nimbarid>(dir_, args(port), std::move(env), name);
        EXPECT_TRUE(server->wait_for_output("HTTP server listening on 127.0.0.1:" + std::to_string(port)))
            << server->out() << server->err();
        return server;
    }
    // Every file under the folders with its bytes.
    std::map<std::string, std::string> files() const {
        std::map<std::string, std::string> found;
        for (const fs::path& root : {cache_, config_})
            for (const auto& entry : fs::recursive_directory_iterator(root))
                if (entry.is_regular_file()) found[entry.path().string()] = read_file(entry.path());
        return found;
    }

    nimbo::testing::ScopedTempDir dir_;
    fs::path cache_ = dir_ / "cache";
    fs::path config_ = dir_ / "config";
};

TEST_F(SecondInstance, OnAnotherPortItRefusesNamingTheFirstAndLeavesItsFilesAsTheyWere) {
    const int port = nimbo::testing::free_loopback_port();
    auto first = start("first", port);
    httplib::Client client("127.0.0.1", port);
    ASSERT_EQ(client.Post("/internal/set", R"({"ctx_size": 8192})", "application/json")->status, 200);
    const auto created = client.Post("/v1/jobs", R"({"name": "nap", "steps": [
        {"id": "wait", "op": "sleep", "params": {"ms": 60000}}]})",
                                     "application/json");
    ASSERT_TRUE(created);
    const std::string id = json::parse(created->body).value("id", "");
    // The job is stored running and then its step: the files stand still only after the second write.
    const auto stored_running = [&] {
        const json stored = json::parse(read_file(config_ / "jobs.json"), nullptr, false);
        if (!stored.is_object() || stored["jobs"].size() != 1) return false;
        const json& job = stored["jobs"][0];
        return job["status"] == "running" && job["steps"].size() == 1 && job["steps"][0]["status"] == "running";
    };
    ASSERT_TRUE(nimbo::testing::eventually(stored_running)) << read_file(config_ / "jobs.json");
    // A later save of the running job may still be on its way: the files as they stay for a while.
    std::map<std::string, std::string> before;
    ASSERT_TRUE(nimbo::testing::eventually([&] {
        const auto seen = files();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        before = files();
        return seen == before;
    })) << "the first server's files kept changing";

    const int other_port = nimbo::testing::free_loopback_port();
    Nimbarid second(dir_, args(other_port), {}, "second");
    EXPECT_EQ(second.wait(), 1) << second.out();
    EXPECT_NE(second.err().find("[Server] ERROR: Another Nimbari server (nimbarid, PID " +
                                std::to_string(first->pid()) + ", port " + std::to_string(port) + ")"),
              std::string::npos)
        << second.err();
    EXPECT_NE(second.err().find(config_.string()), std::string::npos) << second.err();
    EXPECT_EQ(files(), before);
    const json job = json::parse(client.Get("/v1/jobs/" + id)->body);
    EXPECT_EQ(job["status"], "running") << job.dump();

    // Killed, the first lets the folders go; the next start recovers its job.
    first->signal(SIGKILL);
    first->wait();
    auto next = start("next", other_port);
    EXPECT_NE(next->out().find("recovered active job " + id + " as interrupted"), std::string::npos) << next->out();
    next->signal(SIGTERM);
    EXPECT_EQ(next->wait(), 0) << next->err();
}

TEST_F(SecondInstance, RefusedForTheBusyPortItLeavesTheFirstsInstallInProgress) {
    constexpr const char* kTag = "b8664";  // resources/backend_versions.json
    const std::string asset = std::string("llama-") + kTag + "-bin-ubuntu-x64.zip";
    // Incompressible bytes that the rate limit below stretches over seconds.
    std::string padding(3 << 20, '\0');
    std::mt19937 random(7);
    for (char& c : padding) c = static_cast<char>(random());
    nimbo::testing::ReleaseHost releases;
    releases.asset(
        "ggml-org/llama.cpp", kTag, asset,
        nimbo::testing::make_archive(asset, {{"build/bin/llama-server", nimbo::testing::fake_executable_script(), true},
                                             {"build/bin/padding.bin", padding}}));
    nimbo::testing::write_file(config_ / "config.json", json{{"download_rate_limit", "400K"}}.dump());
    std::map<std::string, std::string> env;
    for (const auto& [name, value] : releases.environment()) env[name] = value;

    const int port = nimbo::testing::free_loopback_port();
    auto first = start("first", port, env);
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(120);
    json installed;
    std::thread install([&] {
        const auto answer =
            client.Post("/v1/install", R"({"recipe": "llamacpp", "backend": "cpu"})", "application/json");
        installed = answer ? json::parse(answer->body, nullptr, false) : json();
    });
    const fs::path downloads = cache_ / "bin" / ".downloads";
    EXPECT_TRUE(nimbo::testing::eventually([&] {
        std::error_code ec;
        return fs::is_directory(downloads, ec) && !fs::is_empty(downloads, ec);
    }));

    Nimbarid second(dir_, args(port), env, "second");
    EXPECT_EQ(second.wait(), 1) << second.out();
    EXPECT_NE(second.err().find("[Server] ERROR: Port " + std::to_string(port) + " on 127.0.0.1 is already in use."),
              std::string::npos)
        << second.err();
    install.join();
    EXPECT_EQ(installed.value("status", ""), "success") << installed.dump() << first->out();
    // Its download went on where it was: the archive was fetched once.
    int downloads_seen = 0;
    for (const json& request : releases.requests()) downloads_seen += request["route"] == "download";
    EXPECT_EQ(downloads_seen, 1) << first->out() << second.out();
    EXPECT_EQ(read_file(cache_ / "bin" / "llamacpp" / "cpu" / "version.txt"), kTag);
    first->signal(SIGTERM);
    EXPECT_EQ(first->wait(), 0) << first->err();
}

// Two servers with folders of their own beside a hub that holds one large model, and a model cache they share.
class BesideTheFirst : public SecondInstance {
protected:
    static constexpr const char* kCommit = "6666666666666666666666666666666666666666";

    void SetUp() override {
        // Incompressible bytes that the rate limit stretches over seconds, so that the two servers' work overlaps.
        bytes_ = nimbo::testing::tiny_gguf(3);
        std::mt19937 random(11);
        for (int i = 0; i < (6 << 20); ++i) bytes_.push_back(static_cast<char>(random()));
        hub_.fixtures()
            .file("org/big-GGUF", kCommit, "big-Q4_0.gguf", bytes_)
            .facts("org/big-GGUF", {{"refs", {{"main", kCommit}}}});
    }
    // A server with its own folders under `name` and the user model user.Big of the hub's repository.
    void start_beside(const std::string& name, const std::string& rate) {
        const fs::path own = dir_ / name;
        nimbo::testing::write_file(own / "config" / "config.json", json{{"download_rate_limit", rate}}.dump());
        nimbo::testing::write_file(own / "config" / "user_models.json",
                                   json{{"Big", {{"checkpoint", "org/big-GGUF:Q4_0"}, {"recipe", "llamacpp"}}}}.dump());
        std::map<std::string, std::string> env = {{"HF_HUB_CACHE", shared_.string()}};
        for (const auto& [key, value] : hub_.environment()) env[key] = value;
        ports_.push_back(nimbo::testing::free_loopback_port());
        servers_.push_back(std::make_unique<Nimbarid>(
            dir_,
            std::vector<std::string>{"--no-broadcast", "--port", std::to_string(ports_.back()), "--host", "127.0.0.1",
                                     (own / "cache").string(), (own / "config").string()},
            env, name));
        ASSERT_TRUE(
            servers_.back()->wait_for_output("HTTP server listening on 127.0.0.1:" + std::to_string(ports_.back())))
            << servers_.back()->out() << servers_.back()->err();
    }
    // Status and body of a blocking pull of user.Big from server i.
    std::string pull(size_t i) {
        httplib::Client client("127.0.0.1", ports_[i]);
        client.set_read_timeout(60);
        const auto answer = client.Post("/api/pull", R"({"model": "user.Big", "stream": false})", "application/json");
        return answer ? std::to_string(answer->status) + " " + answer->body : "no answer";
    }
    fs::path model_file() const { return shared_ / "models--org--big-GGUF" / "snapshots" / kCommit / "big-Q4_0.gguf"; }

    nimbo::testing::ModelHub hub_;
    std::string bytes_;
    fs::path shared_ = dir_ / "hub-cache";
    std::vector<std::unique_ptr<Nimbarid>> servers_;
    std::vector<int> ports_;
};

TEST_F(BesideTheFirst, BothPullOneModelIntoTheSharedModelCache) {
    start_beside("a", "2M");
    start_beside("b", "2M");
    std::vector<std::string> answers(2);
    std::vector<std::thread> pulls;
    for (size_t i = 0; i < 2; ++i) pulls.emplace_back([&, i] { answers[i] = pull(i); });
    for (std::thread& pulling : pulls) pulling.join();
    for (size_t i = 0; i < 2; ++i) EXPECT_TRUE(answers[i].starts_with("200 ")) << answers[i] << servers_[i]->out();
    EXPECT_TRUE(read_file(model_file()) == bytes_) << "the model file is not the hub's";
    EXPECT_FALSE(fs::exists(model_file().string() + ".partial"));
}

// The second's delete of its own registration finds the first's download under way, not one cut short.
TEST_F(BesideTheFirst, ADeleteOnTheOtherLeavesAPullUnderWay) {
    start_beside("a", "1M");
    start_beside("b", "");
    std::string answer;
    std::thread pulling([&] { answer = pull(0); });
    const fs::path partial = model_file().string() + ".partial";
    EXPECT_TRUE(nimbo::testing::eventually([&] { return fs::exists(partial) && fs::file_size(partial) > 0; }));
    httplib::Client other("127.0.0.1", ports_[1]);
    const auto deleted = other.Post("/v1/delete", R"({"model_name": "user.Big"})", "application/json");
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->status, 200) << deleted->body;
    pulling.join();
    EXPECT_TRUE(answer.starts_with("200 ")) << answer << servers_[0]->out() << servers_[1]->out();
    EXPECT_TRUE(read_file(model_file()) == bytes_) << "the model file is not the hub's";
}

}  // namespace
