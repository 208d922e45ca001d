// Many clients at once that trickle what they send, stay silent or keep their
// connections busy, against the real nimbarid: every fresh request is still
// answered, every kept client gets its turn, and what a burst started is gone
// once it is over.

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/utils/lifetime/scope_exit.h"
#include "server/utils/net/network_posix.h"
#include "server/utils/net/socket_bind.h"
#include "tests/e2e/nimbarid_child.h"
#include "tests/support/counted_clients.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/proc_status.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace {

using namespace std::chrono_literals;
using nimbo::testing::answer_counts;
using nimbo::testing::connect_loopback;
using nimbo::testing::count_answers;
using nimbo::testing::CountedClient;
using nimbo::testing::eventually;
using nimbo::testing::Nimbarid;
using nimbo::testing::ScopedTempDir;
using nimbo::testing::send_all;
using nimbo::testing::status_field;
using nimbo::testing::take_answer;
using nimbo::testing::UniqueFd;

size_t threads_of(pid_t pid) { return status_field(pid, "Threads"); }

// The bytes the kernel holds to send, unsent or unacknowledged, on every
// established IPv4 socket whose local port is `port`: the server's side of
// its connections.
size_t kernel_send_queues(int port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    size_t total = 0;
    while (std::getline(table, line)) {
        unsigned local_port = 0, state = 0;
        unsigned long tx = 0;
        if (std::sscanf(line.c_str(), " %*u: %*8x:%x %*8x:%*x %x %lx", &local_port, &state, &tx) != 3) continue;
        if (local_port == static_cast<unsigned>(port) && state == 1) total += tx;
    }
    return total;
}
size_t resident_kib(pid_t pid) { return status_field(pid, "VmRSS"); }

// A client connection to the loopback address of `family` whose reads give up after 10 s.
UniqueFd connect_to(int family, int port) {
    const auto address = nimbo::utils::numeric_address(family, family == AF_INET6 ? "::1" : "127.0.0.1", port);
    UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!address || !fd || ::connect(fd.get(), address->get(), address->length) != 0) return UniqueFd();
    timeval tv{10, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

class SlowClientsTest : public ::testing::Test {
protected:
    // A server on a free port of `host`; `cpus`: the CPUs it may run on (all: 0).
    std::unique_ptr<Nimbarid> start(std::map<std::string, std::string> env = {}, size_t cpus = 0,
                                    const std::string& host = "127.0.0.1",
                                    const std::string& program = nimbo::testing::nimbarid_path()) {
        port_ = nimbo::testing::free_loopback_port();
        // Freed memory goes back at once: the sanitizers' quarantine would stand in for what the server keeps.
        env["ASAN_OPTIONS"] = "detect_leaks=1:exitcode=23:quarantine_size_mb=0";
        const std::vector<std::string> args = {
            "--no-broadcast",          "--port", std::to_string(port_), "--host", host, (dir_ / "cache").string(),
            (dir_ / "config").string()};
        std::unique_ptr<Nimbarid> server;
        CPU_ZERO(&server_cpus_);
        // A child takes the affinity of the thread that starts it.
        std::thread starter([&] {
            if (cpus > 0) {
                cpu_set_t own;
                CPU_ZERO(&own);
                ASSERT_EQ(::sched_getaffinity(0, sizeof own, &own), 0);
                for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && static_cast<size_t>(taken) < cpus; ++cpu)
                    if (CPU_ISSET(cpu, &own)) {
                        CPU_SET(cpu, &server_cpus_);
                        ++taken;
                    }
                ASSERT_EQ(::sched_setaffinity(0, sizeof server_cpus_, &server_cpus_), 0);
            }
            server = std::make_unique<Nimbarid>(dir_, args, env, "run", program);
        });
        starter.join();
        const std::string address = host.find(':') == std::string::npos ? host : "[" + host + "]";
        EXPECT_TRUE(server &&
                    server->wait_for_output("HTTP server listening on " + address + ":" + std::to_string(port_)))
            << (server ? server->out() + server->err() : "");
        return server;
    }

    // The status line of one request on a connection of its own; empty when none came.
    std::string fresh(const std::string& request, int family = AF_INET) {
        const UniqueFd sock = connect_to(family, port_);
        if (!sock || !send_all(sock.get(), request)) return "";
        const std::string reply = nimbo::testing::read_until(sock.get(), "\r\n");
        return reply.substr(0, reply.find("\r\n"));
    }

    // Connections that each send `head` (and `body`), then nothing more.
    std::vector<UniqueFd> hold(size_t count, const std::function<std::string(size_t)>& head, int family = AF_INET) {
        std::vector<UniqueFd> held;
        for (size_t i = 0; i < count; ++i) {
            UniqueFd sock = connect_to(family, port_);
            EXPECT_TRUE(sock) << i;
            if (!sock) break;
            EXPECT_TRUE(send_all(sock.get(), head(i))) << i;
            held.push_back(std::move(sock));
        }
        return held;
    }

    // Connections of small receive buffers that each send `request(i)` and read nothing.
    std::vector<UniqueFd> non_readers(size_t count, const std::function<std::string(size_t)>& request) {
        std::vector<UniqueFd> readers;
        for (size_t i = 0; i < count; ++i) {
            UniqueFd sock = connect_loopback(port_, 10s, 4096);
            EXPECT_TRUE(sock && send_all(sock.get(), request(i))) << i;
            readers.push_back(std::move(sock));
        }
        return readers;
    }

    // Whether the server settles at `idle` threads and two more at most while what it was sent waits.
    static bool holds_no_worker(const Nimbarid& server, size_t idle) {
        std::this_thread::sleep_for(2s);
        const bool settled = eventually([&] { return threads_of(server.pid()) <= idle + 2; }, 10s);
        if (!settled) ADD_FAILURE() << threads_of(server.pid()) << " threads, " << idle << " idle";
        return settled;
    }

    // Until the test ends, the calling thread and those it starts from then on run on
    // none of the CPUs the server was given, while others are left: a client that takes
    // the server's CPUs holds its own requests back while the server runs.
    void clients_beside_server() {
        cpu_set_t own;
        CPU_ZERO(&own);
        ASSERT_EQ(::sched_getaffinity(0, sizeof own, &own), 0);
        cpu_set_t beside;
        CPU_ZERO(&beside);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &own) && !CPU_ISSET(cpu, &server_cpus_)) CPU_SET(cpu, &beside);
        if (CPU_COUNT(&beside) == 0) return;
        ASSERT_EQ(::sched_setaffinity(0, sizeof beside, &beside), 0);
        own_cpus_ = own;
    }

    void TearDown() override {
        if (own_cpus_) ::sched_setaffinity(0, sizeof *own_cpus_, &*own_cpus_);
    }

    ScopedTempDir dir_;
    int port_ = 0;
    cpu_set_t server_cpus_{};            // those the last server started was given; none: all
    std::optional<cpu_set_t> own_cpus_;  // the test thread's, while clients_beside_server moved it
};

// The first head each connection got (empty when none), within one time for all of them.
std::vector<std::string> first_heads(const std::vector<UniqueFd>& socks, std::chrono::milliseconds limit) {
    std::vector<std::string> heads(socks.size());
    std::vector<bool> done(socks.size(), false);
    const auto until = std::chrono::steady_clock::now() + limit;
    for (size_t left = socks.size(); left > 0 && std::chrono::steady_clock::now() < until;) {
        std::vector<pollfd> waits;
        std::vector<size_t> which;
        for (size_t i = 0; i < socks.size(); ++i)
            if (!done[i]) {
                waits.push_back({socks[i].get(), POLLIN, 0});
                which.push_back(i);
            }
        if (::poll(waits.data(), waits.size(), 100) <= 0) continue;
        for (size_t w = 0; w < waits.size(); ++w) {
            if (waits[w].revents == 0) continue;
            const size_t i = which[w];
            char buffer[4096];
            const ssize_t n = ::recv(socks[i].get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) heads[i].append(buffer, static_cast<size_t>(n));
            if (n <= 0 || heads[i].find("\r\n\r\n") != std::string::npos) {
                heads[i] = heads[i].substr(0, heads[i].find("\r\n\r\n"));
                done[i] = true;
                --left;
            }
        }
    }
    return heads;
}

// The status line of a head.
std::string status_of(const std::string& head) { return head.substr(0, head.find("\r\n")); }

constexpr char kLive[] = "GET /live HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

// A body that never comes, announced with a 100-continue or begun with 64 KiB of it.
std::string trickling_post(const std::string& target, size_t i) {
    std::string head = "POST " + target +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                       "Content-Length: 1000000\r\n";
    return i % 2 == 0 ? head + "Expect: 100-continue\r\n\r\n" : head + "\r\n" + std::string(64 * 1024, ' ');
}

// More bodies that trickle than the front had workers to grow to, on a
// listener of either family: none holds one, and every fresh request is
// answered while they wait.
TEST_F(SlowClientsTest, TricklingBodiesOfEitherFormLeaveEveryFreshRequestAnswered) {
    constexpr size_t kSlow = 600;
    if (nimbo::utils::raise_open_file_limit() < 2 * kSlow + 256) GTEST_SKIP() << "too few file descriptors";
    std::vector<int> families = {AF_INET};
    if (nimbo::utils::bind_socket(AF_INET6, "::1", 0).error == 0) families.push_back(AF_INET6);
    for (const int family : families) {
        const std::string name = family == AF_INET6 ? "IPv6" : "IPv4";
        const auto server = start({}, 0, family == AF_INET6 ? "::1" : "127.0.0.1");
        ASSERT_EQ(fresh(kLive, family), "HTTP/1.1 200 OK") << name;
        const size_t idle = threads_of(server->pid());
        const size_t idle_kib = resident_kib(server->pid());
        const auto slow = hold(
            kSlow, [](size_t i) { return trickling_post("/v1/chat/completions", i); }, family);
        // The server has taken in what they sent once the 100-continue clients were told to go on.
        std::vector<UniqueFd> asked;
        for (size_t i = 0; i < slow.size(); i += 2) asked.push_back(UniqueFd(::dup(slow[i].get())));
        const auto heads = first_heads(asked, 10s);
        EXPECT_EQ(std::count(heads.begin(), heads.end(), "HTTP/1.1 100 Continue"), static_cast<long>(asked.size()))
            << name;
        size_t answered = 0;
        for (int i = 0; i < 10; ++i) answered += fresh(kLive, family) == "HTTP/1.1 200 OK";
        EXPECT_EQ(answered, 10u) << name;
        // What a slow body holds grows with what it sent, 32 KiB on average
        // here: at most about twice that in this build, whose allocator adds its own.
        const size_t held_kib = resident_kib(server->pid());
        const size_t per_body = (held_kib - std::min(held_kib, idle_kib)) * 1024 / kSlow;
        std::printf("%s: %zu bytes per slow body\n", name.c_str(), per_body);
        EXPECT_LT(per_body, 80u * 1024) << name << ": " << idle_kib << " KiB idle, " << held_kib << " KiB held";
        // A worker a loaded machine had start while the bodies came in ends soon after; none is held by them.
        EXPECT_TRUE(eventually([&] { return threads_of(server->pid()) <= idle + 8; }, 10s))
            << name << ": " << threads_of(server->pid()) << " threads, " << idle << " idle";
    }
}

// On a server with a key, a request the key or the routes refuse is answered
// from its head, before any 100 Continue and without its body; keyed requests
// are answered meanwhile.
TEST_F(SlowClientsTest, AHeadTheKeyOrTheRoutesRefuseIsAnsweredBeforeItsBody) {
    constexpr size_t kSlow = 600;
    if (nimbo::utils::raise_open_file_limit() < 2 * kSlow + 256) GTEST_SKIP() << "too few file descriptors";
    const auto server = start({{"NIMBARI_API_KEY", "the-key"}});
    const char* const targets[] = {"/nope", "/static/x", "/v1/chat/completions"};
    const char* const statuses[] = {"HTTP/1.1 404 Not Found", "HTTP/1.1 404 Not Found", "HTTP/1.1 401 Unauthorized"};
    const auto slow = hold(kSlow, [&](size_t i) { return trickling_post(targets[i % 3], i / 3); });
    const auto heads = first_heads(slow, 10s);
    size_t refused = 0;
    for (size_t i = 0; i < slow.size(); ++i) refused += status_of(heads[i]) == statuses[i % 3];
    EXPECT_EQ(refused, slow.size());
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(status_of(heads[i]), statuses[i]) << targets[i];
    size_t answered = 0;
    for (int i = 0; i < 10; ++i)
        answered += fresh(
                        "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer the-key\r\n"
                        "Connection: close\r\n\r\n") == "HTTP/1.1 200 OK";
    EXPECT_EQ(answered, 10u);
}

// The routes' judge of heads admits the body of every route that takes one:
// each method and path of the route list, asked with a 100-continue, is told
// to go on, and one no route serves is refused from its head.
TEST_F(SlowClientsTest, EveryRouteThatTakesABodyIsToldToSendIt) {
    const auto server = start();
    const UniqueFd list = connect_to(AF_INET, port_);
    ASSERT_TRUE(send_all(list.get(), "GET /internal/routes HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    const std::string reply = nimbo::testing::read_all(list.get());
    const nlohmann::json routes = nlohmann::json::parse(reply.substr(reply.find("\r\n\r\n") + 4));
    std::vector<std::pair<std::string, std::string>> asked;
    for (const auto& route : routes) {
        for (const auto& method : route["methods"]) {
            if (method == "GET") continue;
            for (const auto& path : route["paths"]) {
                std::string filled = path;
                for (size_t open; (open = filled.find('{')) != std::string::npos;)
                    filled.replace(open, filled.find('}', open) - open + 1, "0");
                const std::string scope = route.value("prefixes", "Quad");
                const std::vector<std::string> prefixes =
                    scope == "Quad"       ? std::vector<std::string>{"/api/v0/", "/api/v1/", "/v0/", "/v1/"}
                    : scope == "Internal" ? std::vector<std::string>{"/internal/"}
                                          : std::vector<std::string>{""};
                for (const std::string& prefix : prefixes) asked.emplace_back(method, prefix + filled);
            }
        }
    }
    ASSERT_GT(asked.size(), 100u);
    asked.emplace_back("POST", "/v1/no/such/route");
    std::vector<UniqueFd> socks;
    for (const auto& [method, path] : asked) {
        socks.push_back(connect_to(AF_INET, port_));
        ASSERT_TRUE(
            send_all(socks.back().get(), method + " " + path +
                                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                             "Content-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
    }
    const auto heads = first_heads(socks, 20s);
    for (size_t i = 0; i + 1 < asked.size(); ++i)
        EXPECT_EQ(status_of(heads[i]), "HTTP/1.1 100 Continue") << asked[i].first << " " << asked[i].second;
    EXPECT_EQ(status_of(heads.back()), "HTTP/1.1 404 Not Found");
}

// A burst of heads that trickle in: fresh requests are answered meanwhile, a
// waiting head costs a little memory, and once the burst is over the workers
// it started are gone.
TEST_F(SlowClientsTest, AHeadBurstCostsLittleAndLeavesNoWorkersBehind) {
    constexpr size_t kHeads = 2000;
    if (nimbo::utils::raise_open_file_limit() < 2 * kHeads + 256) GTEST_SKIP() << "too few file descriptors";
    const auto server = start();
    ASSERT_EQ(fresh(kLive), "HTTP/1.1 200 OK");
    const size_t idle_threads = threads_of(server->pid());
    const size_t idle_kib = resident_kib(server->pid());
    auto heads = hold(kHeads, [](size_t) { return std::string("GET /live HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: "); });
    ASSERT_EQ(heads.size(), kHeads);
    // Three rounds of a byte on every one, all at once.
    for (int round = 0; round < 3; ++round) {
        for (const UniqueFd& sock : heads) send_all(sock.get(), "p");
        std::this_thread::sleep_for(300ms);
    }
    size_t answered = 0;
    for (int i = 0; i < 5; ++i) answered += fresh(kLive) == "HTTP/1.1 200 OK";
    EXPECT_EQ(answered, 5u);
    const size_t held_kib = resident_kib(server->pid());
    const size_t per_head = (held_kib - std::min(held_kib, idle_kib)) * 1024 / kHeads;
    std::printf("%zu waiting heads: %zu bytes each, threads %zu (idle %zu)\n", kHeads, per_head,
                threads_of(server->pid()), idle_threads);
    // About 4-5 KiB each on a quiet machine, 8.3 KiB once with the whole suite running beside it
    // (60 threads); a head that held a worker cost some 32 KiB.
    EXPECT_LT(per_head, 12u * 1024) << "resident " << idle_kib << " KiB idle, " << held_kib << " KiB with the heads";
    heads.clear();
    EXPECT_TRUE(eventually([&] { return threads_of(server->pid()) <= idle_threads + 8; }, 30s))
        << threads_of(server->pid()) << " threads, " << idle_threads << " idle";
}

// Clients that send many requests and read none of the answers hold no
// worker once their sockets are full, and each still gets every answer whole
// once it reads.
TEST_F(SlowClientsTest, ClientsThatDoNotReadTheirAnswersHoldNoWorker) {
    constexpr size_t kClients = 12;    // more than the workers of two CPUs
    constexpr size_t kRequests = 160;  // status pages, 1.5 MB: more than the kernel buffers for a client
    if (nimbo::utils::raise_open_file_limit() < 2 * kClients + 256) GTEST_SKIP() << "too few file descriptors";
    // Two CPUs: fewer workers at the base than clients, whatever the machine.
    const auto server = start({}, 2);
    ASSERT_EQ(fresh(kLive), "HTTP/1.1 200 OK");
    const size_t idle = threads_of(server->pid());
    const std::string page = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::string requests;
    for (size_t i = 0; i < kRequests; ++i) requests += page;
    std::vector<UniqueFd> readers = non_readers(kClients, [&](size_t) { return requests; });
    // The server answers until each connection holds a few answers unsent,
    // where the kernel would take the whole 1.5 MB, then waits on none of them.
    holds_no_worker(*server, idle);
    EXPECT_LT(kernel_send_queues(port_), kClients * 256 * 1024);
    size_t answered = 0;
    for (int i = 0; i < 5; ++i) answered += fresh(kLive) == "HTTP/1.1 200 OK";
    EXPECT_EQ(answered, 5u);
    // Read at last, every answer comes whole, in order, on every connection.
    for (size_t i = 0; i < kClients; i += kClients / 2) {
        std::string got;
        size_t pages = 0;
        char buffer[65536];
        while (pages < kRequests) {
            const ssize_t n = ::recv(readers[i].get(), buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<size_t>(n));
            for (size_t end; (end = got.find("\r\n\r\n")) != std::string::npos;) {
                const size_t at = got.find("Content-Length: ");
                ASSERT_TRUE(at != std::string::npos && at < end) << got.substr(0, end);
                const size_t length = std::stoul(got.substr(at + 16));
                if (got.size() < end + 4 + length) break;
                ASSERT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got.substr(0, end);
                got.erase(0, end + 4 + length);
                ++pages;
            }
        }
        EXPECT_EQ(pages, kRequests) << "client " << i;
    }
}

// Clients that each ask for one large answer and read none of it hold no
// worker either, however many such answers wait together: a 1 MiB body limit
// keeps the front's account for answers at a few MiB, which twenty-four MCP
// batch replies of more than a megabyte each pass many times over.
TEST_F(SlowClientsTest, LargeAnswersNoClientReadsHoldNoWorkerTogether) {
    constexpr size_t kClients = 24;
    constexpr size_t kCalls = 64;
    if (nimbo::utils::raise_open_file_limit() < 2 * kClients + 256) GTEST_SKIP() << "too few file descriptors";
    nimbo::testing::write_file(dir_ / "config" / "config.json", R"({"max_request_body_mb": 1})");
    const auto server = start({}, 2);
    ASSERT_EQ(fresh(kLive), "HTTP/1.1 200 OK");
    const size_t idle = threads_of(server->pid());
    nlohmann::json batch = nlohmann::json::array();
    for (size_t i = 0; i < kCalls; ++i) batch.push_back({{"jsonrpc", "2.0"}, {"id", i}, {"method", "tools/list"}});
    const std::string body = batch.dump();
    const std::string request =
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    std::vector<UniqueFd> readers = non_readers(kClients, [&](size_t) { return request; });
    holds_no_worker(*server, idle);
    EXPECT_EQ(fresh(kLive), "HTTP/1.1 200 OK");
    // Read at last, each answer comes whole.
    size_t whole = 0;
    size_t smallest = SIZE_MAX;
    for (UniqueFd& sock : readers) {
        std::string got = nimbo::testing::read_until(sock.get(), "\r\n\r\n");
        const size_t end = got.find("\r\n\r\n");
        const size_t at = got.find("Content-Length: ");
        if (end == std::string::npos || at == std::string::npos || at > end) continue;
        const size_t length = std::stoul(got.substr(at + 16));
        char buffer[65536];
        while (got.size() < end + 4 + length) {
            const ssize_t n = ::recv(sock.get(), buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<size_t>(n));
        }
        const auto replies = nlohmann::json::parse(got.substr(end + 4), nullptr, false);
        whole += got.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && replies.is_array() && replies.size() == kCalls;
        smallest = std::min(smallest, length);
    }
    EXPECT_EQ(whole, kClients);
    EXPECT_GT(smallest, 1u << 20) << "each answer must pass the kernel's buffers many times over";
}

// Clients that each ask for a large file and read none of it hold no worker:
// the rest of each answer is sent from the file as its client reads, whole,
// or cut where a file cut short meanwhile ends, with the connection.
TEST_F(SlowClientsTest, LargeFilesNoClientReadsHoldNoWorker) {
    constexpr size_t kClients = 12;
    constexpr uint64_t kSize = 8ull << 20;
    constexpr uint64_t kCut = 3ull << 20;
    if (nimbo::utils::raise_open_file_limit() < 4 * kClients + 256) GTEST_SKIP() << "too few file descriptors";
    const auto bin = dir_ / "bin";
    const auto statics = bin / "resources" / "static";
    std::filesystem::create_directories(statics);
    for (const char* name : {"whole.css", "cut.css"}) {
        std::string bytes(kSize, 'x');
        for (uint64_t at = 0; at < kSize; at += 4096) bytes[at] = static_cast<char>('a' + (at / 4096) % 26);
        nimbo::testing::write_file(statics / name, bytes);
    }
    std::error_code ec;
    std::filesystem::create_hard_link(nimbo::testing::nimbarid_path(), bin / "nimbarid", ec);
    if (ec) std::filesystem::copy_file(nimbo::testing::nimbarid_path(), bin / "nimbarid");
    const auto server = start({}, 2, "127.0.0.1", (bin / "nimbarid").string());
    ASSERT_EQ(fresh(kLive), "HTTP/1.1 200 OK");
    const size_t idle = threads_of(server->pid());
    const auto name_of = [](size_t i) { return std::string(i % 2 ? "cut.css" : "whole.css"); };
    std::vector<UniqueFd> readers = non_readers(
        2 * kClients, [&](size_t i) { return "GET /static/" + name_of(i) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; });
    holds_no_worker(*server, idle);
    EXPECT_EQ(fresh(kLive), "HTTP/1.1 200 OK");
    std::filesystem::resize_file(statics / "cut.css", kCut);
    std::string expected(kSize, 'x');
    for (uint64_t at = 0; at < kSize; at += 4096) expected[at] = static_cast<char>('a' + (at / 4096) % 26);
    for (size_t i = 0; i < readers.size(); ++i) {
        const std::string name = name_of(i);
        const UniqueFd& sock = readers[i];
        std::string got;
        char buffer[65536];
        for (ssize_t n; (n = ::recv(sock.get(), buffer, sizeof buffer, 0)) > 0;) {
            got.append(buffer, static_cast<size_t>(n));
            if (name == "whole.css" && got.size() >= got.find("\r\n\r\n") + 4 + kSize) break;
        }
        const size_t body = got.find("\r\n\r\n") + 4;
        ASSERT_GT(body, 4u) << name;
        EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << name;
        EXPECT_NE(got.find("Content-Length: " + std::to_string(kSize) + "\r\n"), std::string::npos) << name;
        if (name == "whole.css") {
            EXPECT_TRUE(got.compare(body, std::string::npos, expected) == 0) << name << ": " << got.size() - body;
        } else {
            // What went out before the cut, and no byte past it.
            EXPECT_LE(got.size() - body, kCut) << name;
            EXPECT_TRUE(got.compare(body, std::string::npos, expected, 0, got.size() - body) == 0) << name;
        }
    }
}

// What the server has resident once it stopped growing (a look every 300 ms, at most for 10 s).
size_t settled_kib(pid_t pid) {
    size_t last = resident_kib(pid);
    for (int i = 0; i < 33; ++i) {
        std::this_thread::sleep_for(300ms);
        const size_t now = resident_kib(pid);
        if (now <= last + 256) return now;
        last = now;
    }
    return last;
}

// Sends `data` on every socket from `first` on, as far as the server takes
// it: until each sent it all, or none took a byte for a second.
void push_all(const std::vector<UniqueFd>& socks, size_t first, const std::string& data) {
    std::vector<size_t> sent(socks.size(), 0);
    auto last_progress = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - last_progress < 1s) {
        std::vector<pollfd> waits;
        std::vector<size_t> which;
        for (size_t i = first; i < socks.size(); ++i)
            if (sent[i] < data.size()) {
                waits.push_back({socks[i].get(), POLLOUT, 0});
                which.push_back(i);
            }
        if (waits.empty()) return;
        if (::poll(waits.data(), waits.size(), 100) <= 0) continue;
        for (size_t w = 0; w < waits.size(); ++w) {
            if (!(waits[w].revents & POLLOUT)) continue;
            const size_t i = which[w];
            const ssize_t n =
                ::send(socks[i].get(), data.data() + sent[i], data.size() - sent[i], MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent[i] += static_cast<size_t>(n);
                last_progress = std::chrono::steady_clock::now();
            }
        }
    }
}

// Clients that each send most of a large body at once and then stop, a few
// and then four times as many: what the server holds for them all stops
// growing at its cap (a few bodies at the limit ahead, a few more read on
// workers) where each body read ahead would add its own, and fresh requests,
// small bodies too, are answered meanwhile.
TEST_F(SlowClientsTest, BodiesThatStopHalfwayHoldTogetherNoMoreThanTheCap) {
    constexpr size_t kFew = 12;
    constexpr size_t kMany = 4 * kFew;
    constexpr size_t kSent = 3 << 20;  // of bodies of 4 MiB, the limit
    if (nimbo::utils::raise_open_file_limit() < 2 * kMany + 256) GTEST_SKIP() << "too few file descriptors";
    std::filesystem::create_directories(dir_ / "config");
    std::ofstream(dir_ / "config" / "config.json") << nlohmann::json{{"max_request_body_mb", 4}}.dump();
    const auto server = start();
    ASSERT_EQ(fresh(kLive), "HTTP/1.1 200 OK");
    const size_t idle_kib = settled_kib(server->pid());
    const std::string head =
        "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: 4194304\r\n\r\n";
    const std::string part(kSent, ' ');
    std::vector<UniqueFd> clients = hold(kFew, [&](size_t) { return head; });
    push_all(clients, 0, part);
    const size_t few_kib = settled_kib(server->pid());
    std::vector<UniqueFd> more = hold(kMany - kFew, [&](size_t) { return head; });
    for (UniqueFd& sock : more) clients.push_back(std::move(sock));
    push_all(clients, kFew, part);
    const size_t many_kib = settled_kib(server->pid());
    EXPECT_EQ(fresh(kLive), "HTTP/1.1 200 OK");
    const std::string small = "{\"model\": 1}";
    EXPECT_EQ(fresh("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                    "Content-Type: application/json\r\nContent-Length: " +
                    std::to_string(small.size()) + "\r\n\r\n" + small)
                  .substr(0, 10),
              "HTTP/1.1 4");
    const size_t few = (few_kib - std::min(few_kib, idle_kib)) / 1024;
    const size_t many = (many_kib - std::min(many_kib, idle_kib)) / 1024;
    std::printf("bodies stopped at 3 of 4 MiB: %zu clients %zu MiB, %zu clients %zu MiB (idle %zu MiB)\n", kFew, few,
                kMany, many, idle_kib / 1024);
    EXPECT_GT(few, 8u) << "the few bodies were not read";
    EXPECT_LT(many, 2 * few) << "resident " << idle_kib << " KiB idle, " << few_kib << " KiB with " << kFew
                             << " clients, " << many_kib << " KiB with " << kMany;
}

// Kept-alive clients are served in turn however fast one of them sends: one
// client sends its requests all at once, fifteen keep six hundred under way,
// on a server of two CPUs. When one of the fifteen has its count of answers,
// each of the others has at least four fifths of it (a connection the
// scheduler holds back for a tick costs it a few answers, one that the
// threads going on with their own connections leave unread costs it a third
// and more), and the fast one is answered about
// as often as they are (more while none of them waits), not all of its
// requests first, and never cut off.
// One client thread drives every connection, as a load generator does, so
// that the server is what is busy.
TEST_F(SlowClientsTest, KeptAliveClientsAreServedInTurnHoweverFastOneSends) {
    constexpr size_t kClients = 16;
    constexpr size_t kAhead = 9000;  // the first client's requests, sent at once
    constexpr size_t kCount = 600;   // the count that ends the run, of any other client
    const auto server = start({}, 2);
    clients_beside_server();
    ASSERT_EQ(fresh(kLive), "HTTP/1.1 200 OK");
    const std::string request = "GET /live HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // Every connection is accepted and kept alive before the run: answered once.
    std::vector<CountedClient> clients(kClients);
    for (CountedClient& client : clients) {
        client.sock = connect_loopback(port_, 10s);
        ASSERT_TRUE(client.sock);
        ASSERT_TRUE(send_all(client.sock.get(), request));
        while (!take_answer(client)) {
            char buffer[4096];
            const ssize_t n = ::recv(client.sock.get(), buffer, sizeof buffer, 0);
            ASSERT_GT(n, 0);
            client.pending.append(buffer, static_cast<size_t>(n));
        }
    }
    std::string all_at_once;
    for (size_t i = 0; i < kAhead; ++i) all_at_once += request;
    // The server stays stopped while the requests go out, so that all of them are there when it
    // goes on, however late this thread gets a CPU to send the last ones.
    server->signal(SIGSTOP);
    std::thread sender([&] { send_all(clients[0].sock.get(), all_at_once); });
    // Closing the first connection ends its sender's send, should one still be under way.
    const nimbo::utils::ScopeExit join([&] {
        ::shutdown(clients[0].sock.get(), SHUT_RDWR);
        sender.join();
    });
    // The others keep the count's worth of requests under way each, so that each of them has one
    // waiting whenever the server could take the fast one's next: with one each, whether one waits
    // then hangs on how soon this thread sends it.
    std::string under_way;
    for (size_t i = 0; i < kCount; ++i) under_way += request;
    for (size_t c = 1; c < kClients; ++c) ASSERT_TRUE(send_all(clients[c].sock.get(), under_way));
    server->signal(SIGCONT);
    // After each answer, each of the others sends its next request.
    ASSERT_TRUE(count_answers(clients, 1, request, [&] {
        return clients[0].answers == kAhead ||
               std::any_of(clients.begin() + 1, clients.end(), [](const auto& c) { return c.answers >= kCount; });
    }));
    std::vector<size_t> others;
    for (size_t c = 1; c < kClients; ++c) others.push_back(clients[c].answers);
    const std::string counts = answer_counts(clients);
    std::sort(others.begin(), others.end());
    std::printf("answers per client, the fast one first: %s\n", counts.c_str());
    EXPECT_LE(clients[0].answers, 6 * others[others.size() / 2]) << "answers per client: " << counts;
    EXPECT_GE(5 * others.front(), 4 * kCount) << "answers per client: " << counts;
}

}  // namespace
