// The real nimbarid under the low limits of a small or crowded machine: too
// few descriptors at its start, while it loads a model or while WebSocket
// clients keep arriving. Whatever runs out, the server ends with an error
// status or answers with an error in the route's format, at once, or lets a
// connection wait without spending itself on it, and never aborts or leaves a
// request waiting for good.

#include <dlfcn.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "tests/e2e/nimbarid_child.h"
#include "tests/support/llama_tools.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/proc_status.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using nimbo::testing::Nimbarid;
using nimbo::testing::ScopedTempDir;

constexpr const char* kPrlimit = "/usr/bin/prlimit";

// The sanitizers' run-time needs descriptors of its own (a pipe to tell whether it may read memory it
// checks): a sanitized server out of descriptors reports faults it does not have and ends. The test
// programs link that run-time when the server is sanitized.
bool server_is_sanitized() { return ::dlsym(RTLD_DEFAULT, "__asan_init") != nullptr; }
constexpr const char* kSanitized =
    "the sanitizers' run-time needs descriptors of its own: run with a build without them";

// nimbarid under a descriptor limit, soft and hard (it raises the soft one to the hard one itself).
struct LimitedServer {
    int limit = 0;
    int port = 0;
    std::unique_ptr<Nimbarid> server;
};

LimitedServer start_limited(const ScopedTempDir& dir, int limit, const std::map<std::string, std::string>& env = {}) {
    LimitedServer limited{.limit = limit, .port = nimbo::testing::free_loopback_port(), .server = nullptr};
    const std::string name = "limit-" + std::to_string(limit);
    const fs::path config = dir / (name + "-config");
    fs::create_directories(config);
    limited.server = std::make_unique<Nimbarid>(
        dir,
        std::vector<std::string>{"--nofile=" + std::to_string(limit) + ":" + std::to_string(limit),
                                 nimbo::testing::nimbarid_path(), "--no-broadcast", "--port",
                                 std::to_string(limited.port), "--host", "127.0.0.1",
                                 (dir / (name + "-cache")).string(), config.string()},
        env, name, kPrlimit);
    return limited;
}

// Every limit from too few to start to enough to serve, each server at once: each either serves or ends with
// status 1 and a reason, never by a signal (an exception that reached no handler aborts the process).
TEST(LowLimits, EveryDescriptorLimitAtTheStartEndsWithStatusOneOrServes) {
    if (server_is_sanitized()) GTEST_SKIP() << kSanitized;
    if (::access(kPrlimit, X_OK) != 0) GTEST_SKIP() << "no " << kPrlimit;
    ScopedTempDir dir;
    std::vector<LimitedServer> servers;
    for (int limit = 12; limit <= 40; ++limit) servers.push_back(start_limited(dir, limit));
    size_t served = 0;
    for (LimitedServer& limited : servers) {
        Nimbarid& server = *limited.server;
        ASSERT_TRUE(server.started());
        const std::string ready = "Nimbari is ready at http://127.0.0.1:" + std::to_string(limited.port);
        if (server.wait_for_output(ready, std::chrono::seconds(60))) {
            // A server at its limit once ready has no descriptor for a client; the largest limit has room.
            if (&limited == &servers.back()) {
                httplib::Client client("127.0.0.1", limited.port);
                client.set_read_timeout(20, 0);
                const auto health = client.Get("/v1/health");
                EXPECT_TRUE(health && health->status == 200) << "limit " << limited.limit;
            }
            ++served;
            server.signal(SIGTERM);
        }
        const std::optional<int> code = server.wait(std::chrono::seconds(60));
        ASSERT_TRUE(code) << "limit " << limited.limit << " did not end";
        if (*code != 0) {
            EXPECT_EQ(*code, 1) << "limit " << limited.limit << "\n" << server.out() << server.err();
            EXPECT_NE(server.out().find("[Error]"), std::string::npos) << "limit " << limited.limit;
        }
    }
    EXPECT_GT(served, 0u);
}

// The descriptors a process holds open now.
size_t open_descriptors(pid_t pid) {
    std::error_code ec;
    size_t count = 0;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec))
        ++count;
    return count;
}

// nimbarid serving the tiny model "tiny" from a folder of its own, on a free port, and its descriptor limit
// as it started.
struct TinyModelServer {
    ScopedTempDir dir;
    int port = nimbo::testing::free_loopback_port();
    std::unique_ptr<Nimbarid> server;
    rlimit full{};
};

// Starts it and waits until it is ready.
void start_tiny_model_server(TinyModelServer& tiny) {
    if (server_is_sanitized()) GTEST_SKIP() << kSanitized;
    if (const std::string why = nimbo::testing::llama_tools_missing(); !why.empty()) GTEST_SKIP() << why;
    const fs::path models = tiny.dir / "models";
    fs::create_directories(models);
    nimbo::testing::write_tiny_llama_gguf((models / "tiny.gguf").string());
    const fs::path config = tiny.dir / "config";
    nimbo::testing::write_file(config / "config.json",
                               json{{"extra_models_dir", models.string()}, {"disable_model_filtering", true}}.dump());
    const std::vector<std::string> args = {"--no-broadcast", "--port",    std::to_string(tiny.port),
                                           "--host",         "127.0.0.1", (tiny.dir / "cache").string(),
                                           config.string()};
    tiny.server = std::make_unique<Nimbarid>(
        tiny.dir, args,
        std::map<std::string, std::string>{{"NIMBARI_LLAMACPP_SYSTEM_BIN", nimbo::testing::llama_server_path()}},
        "run");
    ASSERT_TRUE(tiny.server->wait_for_output("Nimbari is ready at")) << tiny.server->out() << tiny.server->err();
    ASSERT_EQ(::prlimit(tiny.server->pid(), RLIMIT_NOFILE, nullptr, &tiny.full), 0);
}

const json kChat = {{"model", "tiny"}, {"messages", {{{"role", "user"}, {"content", "Hi"}}}}, {"max_tokens", 2}};

// A load that finds no descriptor free, from the first it needs (the port's lock) to the last (the socket that
// asks the child whether it is ready): each answers at once, in the route's error format and naming the
// shortage, never as a busy port range nor after the child's readiness timeout; with descriptors again, the
// model loads and answers.
TEST(LowLimits, AModelLoadWithoutAFreeDescriptorAnswersAtOnceAndNamesTheShortage) {
    TinyModelServer tiny;
    start_tiny_model_server(tiny);
    if (IsSkipped() || HasFatalFailure()) return;
    Nimbarid& server = *tiny.server;
    const json& chat = kChat;
    const size_t idle = open_descriptors(server.pid());
    bool loaded = false;
    size_t refused = 0;
    for (rlim_t spare = 1; spare <= 24 && !loaded; ++spare) {
        // Only the soft limit: what a process may lower, it may raise again up to the hard one.
        const rlimit tight{.rlim_cur = static_cast<rlim_t>(idle) + spare, .rlim_max = tiny.full.rlim_max};
        ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
        httplib::Client client("127.0.0.1", tiny.port);
        client.set_read_timeout(60, 0);
        const auto answer = client.Post("/v1/chat/completions", chat.dump(), "application/json");
        ASSERT_TRUE(answer) << "spare " << spare << ": no answer within a minute";
        if (answer->status == 200) {
            loaded = true;
            break;
        }
        ++refused;
        const json body = json::parse(answer->body, nullptr, false);
        ASSERT_TRUE(body.contains("error") && body["error"].is_object()) << spare << ": " << answer->body;
        const std::string message = body["error"].value("message", "");
        EXPECT_EQ(message.find("free port"), std::string::npos) << spare << ": " << message;
        EXPECT_NE(message.find("Too many open files"), std::string::npos) << spare << ": " << message;
        ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &tiny.full, nullptr), 0);
    }
    ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &tiny.full, nullptr), 0);
    EXPECT_GT(refused, 0u);
    httplib::Client client("127.0.0.1", tiny.port);
    client.set_read_timeout(60, 0);
    const auto answer = client.Post("/v1/chat/completions", chat.dump(), "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << answer->body;
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(), 0) << server.err();
}

// Every limit a few descriptors above those open now, each tried on a server without the model loaded: the
// load answers within seconds, with the model or naming the shortage, never after the readiness wait's
// timeout (an HTTP request holds three descriptors at once: a check for one passed where the request failed).
// A failed load leaves no descriptor behind.
TEST(LowLimits, EveryLimitJustAboveTheOpenDescriptorsAnswersALoadWithinSeconds) {
    TinyModelServer tiny;
    start_tiny_model_server(tiny);
    if (IsSkipped() || HasFatalFailure()) return;
    Nimbarid& server = *tiny.server;
    httplib::Client client("127.0.0.1", tiny.port);
    client.set_read_timeout(20, 0);
    std::optional<size_t> open_after_a_refusal;
    size_t loaded = 0;
    for (rlim_t spare = 1; spare <= 16; ++spare) {
        const size_t open = open_descriptors(server.pid());
        // The first start of a child leaves one descriptor open, once; later loads add none.
        if (open_after_a_refusal) {
            EXPECT_LE(open, *open_after_a_refusal + 1) << "spare " << spare;
        }
        const rlimit tight{.rlim_cur = static_cast<rlim_t>(open) + spare, .rlim_max = tiny.full.rlim_max};
        ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
        const auto answer = client.Post("/v1/chat/completions", kChat.dump(), "application/json");
        ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &tiny.full, nullptr), 0);
        ASSERT_TRUE(answer) << "spare " << spare << " (" << open << " open): no answer within 20 s";
        if (answer->status == 200) {
            ++loaded;
            const auto unloaded =
                client.Post("/api/v1/unload", json{{"model_name", "tiny"}}.dump(), "application/json");
            ASSERT_TRUE(unloaded && unloaded->status == 200) << "spare " << spare;
            continue;
        }
        const json body = json::parse(answer->body, nullptr, false);
        ASSERT_TRUE(body.contains("error") && body["error"].is_object()) << spare << ": " << answer->body;
        EXPECT_NE(body["error"].value("message", "").find("Too many open files"), std::string::npos)
            << spare << ": " << answer->body;
        if (!open_after_a_refusal) open_after_a_refusal = open_descriptors(server.pid());
    }
    EXPECT_GT(loaded, 0u);
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(), 0) << server.err();
}

// How often `text` is in `out`.
size_t occurrences(const std::string& out, const std::string& text) {
    size_t count = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size())) ++count;
    return count;
}

// WebSocket clients past the descriptors left: those the server cannot accept wait in the port's queue while it
// spends next to nothing and says so once, where its accept spun on the readable socket with a log line each
// turn; once descriptors are free again every one of them is upgraded, and the HTTP port answers.
TEST(LowLimits, WebSocketClientsPastTheDescriptorsWaitWhileTheServerIdles) {
    if (server_is_sanitized()) GTEST_SKIP() << kSanitized;
    ScopedTempDir dir;
    const int port = nimbo::testing::free_loopback_port();
    Nimbarid server(dir, {"--no-broadcast", "--port", std::to_string(port), "--host", "127.0.0.1",
                          (dir / "cache").string(), (dir / "config").string()});
    ASSERT_TRUE(server.wait_for_output("Nimbari is ready at")) << server.out() << server.err();
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(20, 0);
    const auto health = client.Get("/v1/health");
    ASSERT_TRUE(health && health->status == 200);
    const int websocket_port = json::parse(health->body).value("websocket_port", 0);
    ASSERT_GT(websocket_port, 0);

    rlimit full{};
    ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, nullptr, &full), 0);
    constexpr size_t kSpare = 8;
    constexpr size_t kClients = 3 * kSpare;
    const rlimit tight{.rlim_cur = static_cast<rlim_t>(open_descriptors(server.pid()) + kSpare),
                       .rlim_max = full.rlim_max};
    ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
    const std::string upgrade =
        "GET /logs/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    std::vector<nimbo::testing::UniqueFd> clients;
    for (size_t i = 0; i < kClients; ++i) {
        clients.push_back(nimbo::testing::connect_loopback(websocket_port, std::chrono::seconds(10)));
        ASSERT_TRUE(clients.back() && nimbo::testing::send_all(clients.back().get(), upgrade)) << i;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const size_t lines_before = occurrences(server.out(), "\n");
    const double cpu_before = nimbo::testing::process_cpu_seconds(server.pid());
    constexpr double kWaitSeconds = 3;
    std::this_thread::sleep_for(std::chrono::duration<double>(kWaitSeconds));
    const double spent = nimbo::testing::process_cpu_seconds(server.pid()) - cpu_before;
    const size_t lines = occurrences(server.out(), "\n") - lines_before;
    EXPECT_LT(spent / kWaitSeconds, 0.1) << spent << " s of CPU in " << kWaitSeconds << " s out of descriptors";
    EXPECT_LT(lines, 5u) << "log lines while out of descriptors";
    EXPECT_EQ(occurrences(server.out(), "Out of file descriptors: new connections wait"), 1u) << server.out();

    ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &full, nullptr), 0);
    for (size_t i = 0; i < kClients; ++i) {
        const std::string answer = nimbo::testing::read_until(clients[i].get(), "\r\n\r\n");
        EXPECT_EQ(answer.rfind("HTTP/1.1 101", 0), 0u) << "client " << i << ": " << answer;
    }
    const auto live = client.Get("/live");
    EXPECT_TRUE(live && live->status == 200);
    clients.clear();
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(), 0) << server.err();
}

}  // namespace
