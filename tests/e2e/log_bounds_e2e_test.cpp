// What a client's text costs the log of the real nimbarid: requests naming
// megabyte models leave the server's memory, its log file and a new log
// stream's snapshot about where small names leave them, no request to any
// route, whatever the size of its values, writes a long line to the log, and
// log stream readers that never read cost the server a bounded share however
// many they are, given back once they leave.

#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/utils/log/log_hub.h"
#include "tests/e2e/nimbarid_child.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/proc_status.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/websocket_client.h"

namespace {

using namespace std::chrono_literals;
using nimbo::testing::Nimbarid;
using nimbo::testing::ScopedTempDir;
using nlohmann::json;

// The resident memory of a process, in bytes.
size_t resident_bytes(pid_t pid) { return nimbo::testing::status_field(pid, "VmRSS") * 1024; }

class LogBoundsTest : public ::testing::Test {
protected:
    std::unique_ptr<Nimbarid> start() {
        port_ = nimbo::testing::free_loopback_port();
        // Release hosts, should a backend install be asked for, are a closed loopback port.
        std::filesystem::create_directories(dir_ / "config");
        std::ofstream(dir_ / "config" / "config.json")
            << json{{"release_api_base", "https://127.0.0.1:9"}, {"release_web_base", "https://127.0.0.1:9"}}.dump();
        // Freed memory goes back at once: the sanitizers' quarantine would
        // otherwise hold every freed request body and stand in for what the
        // server keeps, and their allocator, which the server's heap trims do
        // not reach, hands freed pages back as it frees them.
        auto server = std::make_unique<Nimbarid>(
            dir_,
            std::vector<std::string>{"--no-broadcast", "--port", std::to_string(port_), "--host", "127.0.0.1",
                                     (dir_ / "cache").string(), (dir_ / "config").string()},
            std::map<std::string, std::string>{
                {"ASAN_OPTIONS",
                 "detect_leaks=1:exitcode=23:quarantine_size_mb=0:allocator_release_to_os_interval_ms=0"}});
        EXPECT_TRUE(server->wait_for_output("HTTP server listening on 127.0.0.1:" + std::to_string(port_)))
            << server->out() << server->err();
        return server;
    }

    // The bytes of the log stream's snapshot, as a new subscriber reads it.
    size_t snapshot_bytes() {
        httplib::Client client("127.0.0.1", port_);
        const auto health = client.Get("/v1/health");
        if (!health) return 0;
        const int websocket_port = json::parse(health->body).value("websocket_port", 0);
        nimbo::testing::WebSocketClient stream(websocket_port, "/logs/stream");
        stream.send_json({{"type", "logs.subscribe"}});
        const auto snapshot = stream.receive(60s);
        EXPECT_TRUE(snapshot);
        return snapshot ? snapshot->size() : 0;
    }

    ScopedTempDir dir_;
    int port_ = 0;
};

// 300 deletions of models named by a megabyte each, against 300 of short
// names: the server keeps nothing of the names, in memory, in its log file or
// in its log stream.
TEST_F(LogBoundsTest, MegabyteNamesCostTheServerWhatShortNamesDo) {
    auto server = start();
    // 300 a run, over four connections at once.
    const auto delete_models = [&](size_t name_bytes) {
        std::vector<std::thread> clients;
        std::atomic<int> answered{0};
        for (int c = 0; c < 4; ++c) {
            clients.emplace_back([&, c] {
                httplib::Client client("127.0.0.1", port_);
                client.set_read_timeout(60, 0);
                for (int i = c; i < 300; i += 4) {
                    std::string name = std::to_string(i) + "-";
                    name.resize(name_bytes, 'm');
                    const auto answer = client.Delete("/api/delete", json{{"model", name}}.dump(), "application/json");
                    if (answer && answer->status == 404) ++answered;
                }
            });
        }
        for (std::thread& client : clients) client.join();
        EXPECT_EQ(answered, 300) << name_bytes;
    };
    delete_models(16);
    const size_t before = resident_bytes(server->pid());
    const size_t log_before = server->out().size();
    delete_models(16);
    const size_t after_short = resident_bytes(server->pid());
    const size_t log_short = server->out().size() - log_before;
    delete_models(1024 * 1024);
    const size_t after_long = resident_bytes(server->pid());
    const size_t log_long = server->out().size() - log_before - log_short;

    const auto mib = [](size_t bytes) { return std::to_string(bytes / (1024 * 1024)) + " MiB"; };
    const size_t grown_short = after_short > before ? after_short - before : 0;
    const size_t grown_long = after_long > after_short ? after_long - after_short : 0;
    // A megabyte a name kept would be 300 MiB.
    EXPECT_LT(grown_long, grown_short + 48 * 1024 * 1024)
        << "resident " << mib(before) << ", " << mib(after_short) << " after short names, " << mib(after_long)
        << " after megabyte names";
    // A record quotes a message of at most 4 KiB.
    EXPECT_LT(log_long, log_short + 300 * 8 * 1024) << log_short << " bytes logged for short names";
    EXPECT_LT(snapshot_bytes(), 8u * 1024 * 1024);
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0) << server->err();
}

// A value that nearly fills a request line (a path or query item) or a long
// body member.
std::string long_value(const std::string& name, size_t bytes) {
    std::string value = name + "-";
    value.resize(bytes, 'Z');
    return value;
}

// Every route the server lists, each of its text arguments in turn (in the
// body, the query or the path) given as a long value, on top of the route's
// first documented example; then a few doors no route lists.
void send_long_values(httplib::Client& client, const json& routes) {
    const size_t kInLine = 6000;
    // Four times the longest excerpt a record may quote.
    const size_t kInBody = 16 * 1024;
    for (const json& route : routes) {
        const std::string id = route["id"];
        // Ending the server, or changing its settings, ends the test.
        if (id == "internal.shutdown" || id == "internal.set" || id == "mcp.sse") continue;
        const std::string method = route["methods"][0];
        std::string path = route["paths"][0];
        if (!path.starts_with("/")) path = (route["prefixes"] == "Internal" ? "/internal/" : "/v1/") + path;
        json base = json::object();
        if (!route["examples"].empty() && route["examples"][0]["args"].is_object()) base = route["examples"][0]["args"];
        if (base.contains("stream")) base["stream"] = false;
        const bool form = route["request_format"] == "Form";
        for (const json& arg : route["args"]) {
            const std::string name = arg["name"];
            const std::string in = arg["in"];
            const json type = arg["schema"].value("type", json());
            const bool text = type.is_null() || type == "string" ||
                              (type.is_array() && type.dump().find("\"string\"") != std::string::npos);
            std::string target = path;
            for (const json& other : route["args"]) {
                if (other["in"] != "Path") continue;
                const std::string hole = "{" + other["name"].get<std::string>() + "}";
                const std::string value = other["name"] == name ? long_value(name, kInLine) : std::string("x");
                target.replace(target.find(hole), hole.size(), value);
            }
            json args = base;
            if (in == "Query" && text) {
                target += "?" + name + "=" + long_value(name, kInLine);
            } else if (in != "Path") {
                if (!text) continue;
                args[name] = long_value(name, kInBody);
            }
            const auto send = [&]() -> httplib::Result {
                if (form) {
                    httplib::MultipartFormDataItems items;
                    for (const auto& [key, value] : args.items()) {
                        const bool file = key == "file" || key == "image" || key == "mask";
                        const std::string shown = value.is_string() ? value.get<std::string>() : value.dump();
                        items.push_back({key, file ? "RIFF" : shown, file ? shown : "", file ? "audio/wav" : ""});
                    }
                    return client.Post(target, items);
                }
                if (method == "GET") return client.Get(target);
                if (method == "DELETE") return client.Delete(target, args.dump(), "application/json");
                return client.Post(target, args.dump(), "application/json");
            };
            const httplib::Result answer = send();
            EXPECT_TRUE(answer) << id << " " << name;
        }
    }
    const auto unknown = client.Get("/v1/" + long_value("no-such-route", kInLine));
    EXPECT_TRUE(unknown);
    httplib::Headers origin{{"Origin", "http://" + long_value("origin", kInLine)}};
    EXPECT_TRUE(client.Get("/v1/models", origin));
    EXPECT_TRUE(client.Post("/v1/chat/completions", "{" + std::string(kInBody, 'Q'), "application/json"));
    EXPECT_TRUE(client.Post("/v1/chat/completions", "{", long_value("type", kInLine).c_str()));
    for (const json& call : {json{{"jsonrpc", "2.0"}, {"id", long_value("id", kInBody)}, {"method", "ping"}},
                             json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", long_value("method", kInBody)}},
                             json{{"jsonrpc", "2.0"},
                                  {"id", 2},
                                  {"method", "tools/call"},
                                  {"params", {{"name", long_value("tool", kInBody)}, {"arguments", json::object()}}}}})
        EXPECT_TRUE(client.Post("/mcp", call.dump(), "application/json"));
}

// Whatever a request holds, a log line quotes it as an excerpt: no line
// passes a few kilobytes.
TEST_F(LogBoundsTest, NoRouteWritesALongLineForALongValue) {
    auto server = start();
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(60, 0);
    const auto listed = client.Get("/internal/routes");
    ASSERT_TRUE(listed);
    const json routes = json::parse(listed->body);
    ASSERT_GT(routes.size(), 50u);
    send_long_values(client, routes);
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0) << server->err();
    // An excerpt of a message (log::kMaxQuotedMessage, 4096 bytes) beside a
    // path's (256) and the line's head.
    constexpr size_t kLongestLine = 4096 + 256 + 512;
    std::istringstream lines(server->out());
    size_t count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        EXPECT_LE(line.size(), kLongestLine) << line.substr(0, 300);
    }
    EXPECT_GT(count, routes.size());
}

// A job's step id, model name and failure, and the Omni tool's model name, as long as a definition and a body
// may hold: the worker's lines, the job's record and the tool's answer quote each as an excerpt.
TEST_F(LogBoundsTest, AJobAndTheOmniToolQuoteAClientsLongValuesAsExcerpts) {
    auto server = start();
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(120, 0);
    const std::string step = long_value("step", 512 * 1024), model = long_value("model", 512 * 1024);
    const json job = {{"steps", {{{"id", step}, {"op", "load"}, {"params", {{"model", model}}}}}}};
    const auto created = client.Post("/v1/jobs", job.dump(), "application/json");
    ASSERT_TRUE(created && created->status == 202) << (created ? created->body.substr(0, 300) : "no answer");
    const std::string id = json::parse(created->body)["id"];
    json read = json::object();
    for (int n = 0; n < 3000 && read.value("status", "") != "failed"; ++n) {
        std::this_thread::sleep_for(20ms);
        const auto got = client.Get("/v1/jobs/" + id);
        read = got ? json::parse(got->body, nullptr, false) : json::object();
        if (!read.is_object()) read = json::object();
    }
    ASSERT_EQ(read.value("status", ""), "failed") << read.dump().substr(0, 300);
    const std::string error = read["steps"][0].value("error", "");
    EXPECT_TRUE(error.starts_with("unknown model 'model-")) << error.substr(0, 300);
    EXPECT_LT(error.size(), 512u) << error.substr(0, 300);
    EXPECT_EQ(read.value("error", ""), error);

    const json call = {
        {"jsonrpc", "2.0"},
        {"id", 1},
        {"method", "tools/call"},
        {"params",
         {{"name", "nimbari_omni"},
          {"arguments",
           {{"model", long_value("omni", 4 * 1024 * 1024)}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}}}}}};
    const auto answered = client.Post("/mcp", call.dump(), "application/json");
    ASSERT_TRUE(answered);
    EXPECT_NE(answered->body.find("omni-ZZZ"), std::string::npos) << answered->body.substr(0, 300);
    EXPECT_LT(answered->body.size(), 2048u) << answered->body.substr(0, 300);

    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0) << server->err();
    constexpr size_t kLongestLine = 4096 + 256 + 512;
    std::istringstream lines(server->out());
    bool named = false;
    for (std::string line; std::getline(lines, line);) {
        EXPECT_LE(line.size(), kLongestLine) << line.substr(0, 300);
        named = named || line.find("failed at step 'step-") != std::string::npos;
    }
    EXPECT_TRUE(named) << server->out().substr(0, 3000);
}

// Requests that each leave two records of about 500 bytes in the log (a chat
// for a model there is not), from four clients at once.
void make_log_records(int port, int requests) {
    const std::string body =
        json{{"model", "no-such-model-" + std::string(400, 'm')}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}}
            .dump();
    std::vector<std::thread> clients;
    std::atomic<int> refused{0};
    for (int c = 0; c < 4; ++c) {
        clients.emplace_back([&, c] {
            httplib::Client client("127.0.0.1", port);
            client.set_read_timeout(60, 0);
            for (int i = c; i < requests; i += 4) {
                const auto answer = client.Post("/v1/chat/completions", body, "application/json");
                if (answer && answer->status == 404) ++refused;
            }
        });
    }
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(refused, requests);
}

// 200 readers of the log stream that subscribe and then read nothing, while
// requests make records: together they grow the server by the bound on what
// its queues hold and what 200 connections cost, not by a copy of every
// record for each of them, and once they left it is back near its start.
TEST_F(LogBoundsTest, NeverReadingLogReadersCostABoundedShareGivenBackWhenTheyLeave) {
    constexpr size_t kReaders = 200;
    rlimit descriptors{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &descriptors), 0);
    // The server, which inherits it, holds a socket for each reader too.
    if (descriptors.rlim_cur < 4 * kReaders) {
        descriptors.rlim_cur = std::min<rlim_t>(descriptors.rlim_max, 4 * kReaders);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &descriptors), 0);
    }
    auto server = start();
    // The log's history full, and the request threads' memory, as the readers will find them.
    make_log_records(port_, nimbo::utils::LogHub::kHistoryLimit / 2 + 100);
    const size_t start_bytes = resident_bytes(server->pid());
    std::vector<std::unique_ptr<nimbo::testing::WebSocketClient>> readers;
    for (size_t i = 0; i < kReaders; ++i) {
        readers.push_back(
            std::make_unique<nimbo::testing::WebSocketClient>(port_, "/logs/stream", std::vector<std::string>{}, 4096));
        ASSERT_EQ(readers.back()->status(), 101) << i;
        ASSERT_TRUE(readers.back()->send_json({{"type", "logs.subscribe"}}));
    }
    std::atomic<bool> sampling{true};
    std::atomic<size_t> peak_bytes{start_bytes};
    std::thread sampler([&] {
        while (sampling) {
            peak_bytes = std::max<size_t>(peak_bytes, resident_bytes(server->pid()));
            std::this_thread::sleep_for(20ms);
        }
    });
    make_log_records(port_, 800);
    sampling = false;
    sampler.join();
    const size_t held_bytes = resident_bytes(server->pid());
    readers.clear();
    size_t after_bytes = resident_bytes(server->pid());
    for (const auto until = std::chrono::steady_clock::now() + 15s;
         after_bytes > start_bytes + 20 * 1024 * 1024 && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(100ms);
        after_bytes = resident_bytes(server->pid());
    }
    const auto mib = [](size_t bytes) { return std::to_string(bytes / (1024 * 1024)) + " MiB"; };
    const std::string figures = "resident " + mib(start_bytes) + " at the start, " + mib(peak_bytes) +
                                " at the peak, " + mib(held_bytes) + " with the readers, " + mib(after_bytes) +
                                " after they left";
    EXPECT_LE(peak_bytes, start_bytes + 100 * 1024 * 1024) << figures;
    EXPECT_LE(after_bytes, start_bytes + 20 * 1024 * 1024) << figures;
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0) << server->err();
}

}  // namespace
