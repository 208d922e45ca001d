// An unknown model name against a catalogue of a few hundred models, on the
// real nimbarid: a name of 20 MB costs what its bytes cost at each door that
// answers it (the chat, the Ollama chat and the embeddings), its answer
// quotes an excerpt of it, and four such requests do not hold up a stop.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "tests/e2e/nimbarid_child.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/proc_status.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace {

using namespace std::chrono_literals;
using nimbo::testing::Nimbarid;
using nimbo::testing::ScopedTempDir;

constexpr std::size_t kNameBytes = 20u << 20;
constexpr int kRegisteredModels = 300;

// A door and its request body around a model name and a padding text.
struct Door {
    const char* path;
    std::string (*body)(const std::string& name, const std::string& pad);
};

std::string chat_body(const std::string& name, const std::string& pad) {
    return R"({"model":")" + name + R"(","messages":[{"role":"user","content":")" + pad + R"("}]})";
}

std::string embeddings_body(const std::string& name, const std::string& pad) {
    return R"({"model":")" + name + R"(","input":")" + pad + R"("})";
}

const Door kDoors[] = {
    {"/v1/chat/completions", chat_body},
    {"/api/chat", chat_body},
    {"/v1/embeddings", embeddings_body},
};

class UnknownModelName : public ::testing::Test {
protected:
    void SetUp() override {
        // Registered models beside the built-in ones, none of them on disk.
        nlohmann::json rows = nlohmann::json::object();
        for (int i = 0; i < kRegisteredModels; ++i)
            rows["catalogue-model-" + std::to_string(i)] = {
                {"checkpoint", (dir_ / ("m" + std::to_string(i) + ".gguf")).string()},
                {"recipe", "llamacpp"},
                {"source", "local_path"}};
        nimbo::testing::write_file(dir_ / "config" / "user_models.json", rows.dump());
        port_ = nimbo::testing::free_loopback_port();
        server_ = std::make_unique<Nimbarid>(
            dir_, std::vector<std::string>{"--no-broadcast", "--port", std::to_string(port_), "--host", "127.0.0.1",
                                           (dir_ / "cache").string(), (dir_ / "config").string()});
        ASSERT_TRUE(server_->wait_for_output("HTTP server listening on 127.0.0.1:" + std::to_string(port_)))
            << server_->out() << server_->err();
        httplib::Client client("127.0.0.1", port_);
        const auto listed = client.Get("/v1/models?show_all=true");
        ASSERT_TRUE(listed && listed->status == 200);
        ASSERT_GE(nlohmann::json::parse(listed->body)["data"].size(), static_cast<std::size_t>(kRegisteredModels));
    }

    double server_cpu_seconds() const { return nimbo::testing::process_cpu_seconds(server_->pid()); }

    // The answer to one request, and the server's CPU time for it; an answer
    // that does not come within a minute fails the test.
    std::pair<httplib::Result, double> timed_post(const char* path, const std::string& body) const {
        httplib::Client client("127.0.0.1", port_);
        client.set_read_timeout(60, 0);
        client.set_write_timeout(60, 0);
        const double before = server_cpu_seconds();
        httplib::Result result = client.Post(path, body, "application/json");
        return {std::move(result), server_cpu_seconds() - before};
    }

    ScopedTempDir dir_;
    int port_ = 0;
    std::unique_ptr<Nimbarid> server_;
};

double least(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

// Names of 5 and 20 MB, the two sizes taken in turn: four times the name
// within eight times the server's CPU time, each answered at once. A name that
// costs a walk over every model for each of its bytes is not answered within
// the minute; one that costs the square of its length takes sixteen times.
// On a loaded machine one request's CPU time varies by up to 1.7 times from
// run to run, so the least of each size's runs is compared.
TEST_F(UnknownModelName, ATwentyMegabyteNameCostsWhatItsBytesCostAndIsAnsweredWithAnExcerpt) {
    const std::size_t sizes[] = {kNameBytes / 4, kNameBytes};
    for (const Door& door : kDoors) {
        std::vector<double> seconds[2];
        for (int round = 0; round < 3; ++round)
            for (int size = 0; size < 2; ++size) {
                const std::string name(sizes[size], 'q');
                const auto [answer, took] = timed_post(door.path, door.body(name, "hi"));
                ASSERT_TRUE(answer) << door.path << ": no answer within a minute to a name of " << sizes[size]
                                    << " bytes (" << httplib::to_string(answer.error()) << ")";
                EXPECT_EQ(answer->status, 404) << door.path;
                EXPECT_LT(answer->body.size(), 4096u) << door.path;
                const std::string excerpt = std::string(256, 'q') + "... (" + std::to_string(sizes[size]) + " bytes)";
                EXPECT_NE(answer->body.find(excerpt), std::string::npos)
                    << door.path << ": " << answer->body.substr(0, 400);
                seconds[size].push_back(took);
            }
        EXPECT_LE(least(seconds[1]), 8 * least(seconds[0]))
            << door.path << ": " << least(seconds[1]) << " s of CPU time for " << sizes[1] << " bytes, "
            << least(seconds[0]) << " s for " << sizes[0];
    }
}

TEST_F(UnknownModelName, ASigtermWhileFourTwentyMegabyteNamesAreAnsweredEndsTheServerAtOnce) {
    const std::string request_head =
        "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/json\r\nContent-Length: ";
    const std::string body = chat_body(std::string(kNameBytes, 'q'), "hi");
    const std::string request = request_head + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::vector<nimbo::testing::UniqueFd> sockets;
    for (int i = 0; i < 4; ++i) {
        sockets.push_back(nimbo::testing::connect_loopback(port_, 30s));
        ASSERT_TRUE(sockets.back()) << i;
    }
    std::vector<std::thread> senders;
    for (auto& socket : sockets)
        senders.emplace_back([&socket, &request] { nimbo::testing::send_all(socket.get(), request); });
    for (std::thread& sender : senders) sender.join();
    const auto signalled = std::chrono::steady_clock::now();
    server_->signal(SIGTERM);
    EXPECT_EQ(server_->wait(15s), 0) << server_->out().substr(0, 4000);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    EXPECT_LT(seconds, 15.0);
}

}  // namespace
