#include "server/front/upgradable_http_server.h"
#include "server/front/run_gate.h"
#include "server/front/websocket_handoff.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/core/request_middleware.h"
#include "server/utils/http/client_probe.h"
#include "server/utils/lifetime/scope_exit.h"
#include "server/utils/net/network_posix.h"
#include "server/utils/net/socket_bind.h"
#include "tests/support/coded_bodies.h"
#include "tests/support/counted_clients.h"
#include "tests/support/gate.h"
#include "tests/support/loopback_front.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/proc_status.h"
#include "tests/support/scoped_config.h"

// This process's epoll_ctl calls: the test program defines the call, so the
// front's calls (from the server's shared library) come here before the C
// library's.
static std::atomic<size_t> g_epoll_ctl_calls{0};

extern "C" int epoll_ctl(int epfd, int op, int fd, epoll_event* event) {
    using Call = int (*)(int, int, int, epoll_event*);
    static const auto real = reinterpret_cast<Call>(::dlsym(RTLD_NEXT, "epoll_ctl"));
    g_epoll_ctl_calls.fetch_add(1);
    return real(epfd, op, fd, event);
}

namespace nimbo {
namespace {

using testing::connect_loopback;
using testing::LoopbackFront;
using testing::read_all;
using testing::read_until;
using testing::send_all;
using testing::UniqueFd;

// A front server and its routed server on a free loopback port, with a
// hand-off that records the upgrade request it took over.
class FrontServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        middleware_.install(routed_);
        routed_.Get("/late", [this](const httplib::Request&, httplib::Response& res) {
            late_entered_ = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            res.set_content("late answer", "text/plain");
        });
        routed_.Get("/whoami", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.remote_addr + ":" + std::to_string(req.remote_port) + " " + req.local_addr + ":" +
                                std::to_string(req.local_port),
                            "text/plain");
        });
        routed_.Get("/stream", [this](const httplib::Request&, httplib::Response& res) {
            if (stream_->hold) ClientProbe::serving()->hold_stream_head();
            res.set_chunked_content_provider("text/event-stream", [this](size_t, httplib::DataSink& sink) {
                stream_->entered.wait();
                if (stream_->first == StreamFirst::SendHead) {
                    ClientProbe::serving()->send_held_head();
                    stream_->head_sent.wait();
                }
                if (stream_->first != StreamFirst::Nothing) sink.write("data: a\n\n", 9);
                sink.done();
                return true;
            });
        });
        // A table of chunks, framed by the connection (own=1) or by the library.
        routed_.Get("/chunks", [this](const httplib::Request& req, httplib::Response& res) {
            const bool own = req.get_param_value("own") == "1";
            if (req.get_param_value("hold") == "1") ClientProbe::serving()->hold_stream_head();
            const std::string type = req.get_param_value("type") == "json" ? "application/json" : "text/event-stream";
            res.set_chunked_content_provider(type, [this, own](size_t, httplib::DataSink& sink) {
                if (chunks_->wait_for_client) chunks_->client_gone.wait();
                // Counts what reaches the library's sink.
                httplib::DataSink counted;
                counted.write = [this, &sink](const char* data, size_t length) {
                    ++chunks_->library_writes;
                    return sink.write(data, length);
                };
                ClientProbe* const probe = own ? ClientProbe::serving() : nullptr;
                for (const size_t size : kChunkSizes) {
                    std::string chunk(size, '\0');
                    for (size_t i = 0; i < size; ++i) chunk[i] = static_cast<char>('a' + (i * 7 + size) % 26);
                    chunks_->results.push_back(write_body_chunk(counted, probe, chunk.data(), chunk.size()));
                }
                sink.done();
                chunks_->written.wait();
                return true;
            });
        });
        // What the socket a request came on was given at its accept.
        routed_.Get("/socket", [](const httplib::Request& req, httplib::Response& res) {
            const int sock = ClientProbe::serving()->hangup_fd();
            int keepalive = 0;
            int idle = 0;
            socklen_t length = sizeof keepalive;
            ::getsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &keepalive, &length);
            length = sizeof idle;
            ::getsockopt(sock, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &length);
            res.set_content("keepalive=" + std::to_string(keepalive) + " idle=" + std::to_string(idle) +
                                " cloexec=" + std::to_string((::fcntl(sock, F_GETFD) & FD_CLOEXEC) != 0) +
                                " nonblock=" + std::to_string((::fcntl(sock, F_GETFL) & O_NONBLOCK) != 0) + " " +
                                req.remote_addr + ":" + std::to_string(req.remote_port) + " " + req.local_addr + ":" +
                                std::to_string(req.local_port),
                            "text/plain");
        });
        // Waits, bounded, until the client's side of the connection closes.
        routed_.Get("/gone", [this](const httplib::Request&, httplib::Response& res) {
            const ClientProbe* client = ClientProbe::serving();
            gone_entered_ = true;
            bool gone = false;
            for (int i = 0; i < 1000 && !(gone = client->input_closed()); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            res.set_content(gone ? "saw the close" : "saw nothing", "text/plain");
        });
        // Waits at the gate of its number until the test opens it.
        routed_.Get("/turn/(\\d+)", [this](const httplib::Request& req, httplib::Response& res) {
            const size_t turn = std::stoul(req.matches[1].str());
            if (turn < turns_.size()) turns_[turn]->wait();
            res.set_content("turn " + req.matches[1].str(), "text/plain");
        });
        // Holds its worker until the test opens the gate.
        routed_.Get("/held", [this](const httplib::Request&, httplib::Response& res) {
            ++held_entered_;
            held_gate_.wait();
            res.set_content("held answer", "text/plain");
        });
        routed_.Get("/counted", [this](const httplib::Request&, httplib::Response& res) {
            ++counted_;
            res.set_content(std::string(kCountedAnswer, 'c'), "text/plain");
        });
        routed_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(kBigAnswer, 'b'), "text/plain");
        });
        routed_.Get("/.*", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content("http:" + req.path, "text/plain");
        });
        routed_.Post("/v1/chat/completions", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content("posted:" + req.body, "text/plain");
        });
        routed_.Post("/length", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content("length:" + std::to_string(req.body.size()) + ".", "text/plain");
        });
        // The parts' bytes the library read into the request.
        routed_.Post("/parts", [](const httplib::Request& req, httplib::Response& res) {
            size_t length = 0;
            for (const auto& [name, part] : req.files) length += part.content.size();
            res.set_content("parts:" + std::to_string(length) + ".", "text/plain");
        });
        // A route that reads the body itself, its parts' bytes for a form; the
        // most it was handed of one body is kept, answered or not.
        routed_.Post("/reader",
                     [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                         size_t length = 0;
                         const auto count = [this, &length](const char*, size_t n) {
                             length += n;
                             reader_most_ = std::max<size_t>(reader_most_, length);
                             return true;
                         };
                         const bool read = req.is_multipart_form_data()
                                               ? reader([](const httplib::MultipartFormData&) { return true; }, count)
                                               : reader(count);
                         if (read) res.set_content("reader:" + std::to_string(length) + ".", "text/plain");
                     });
        front_ = std::make_unique<LoopbackFront>(routed_, [this](socket_t sock) {
            if (!accept_upgrades_) return false;
            std::string head(4096, '\0');
            const utils::UniqueFd owned(sock);
            const ssize_t n = ::recv(sock, head.data(), head.size(), 0);
            head.resize(n > 0 ? static_cast<size_t>(n) : 0);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                upgrades_.push_back(head);
            }
            send_all(sock, "HTTP/1.1 101 Switching Protocols\r\n\r\n");
            ::shutdown(sock, SHUT_RDWR);
            return true;
        });
        port_ = front_->port();
    }

    // The front stops before the members its routes use go.
    void TearDown() override {
        held_gate_.open();
        for (const auto& turn : turns_) turn->open();
        front_.reset();
    }

    std::string exchange(const std::string& request) {
        const auto sock = connect_loopback(port_);
        EXPECT_TRUE(sock);
        EXPECT_TRUE(send_all(sock.get(), request));
        return read_all(sock.get());
    }

    size_t upgrade_count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return upgrades_.size();
    }

    // Holds `kWorkers` workers (every one of the front's default of 8) in GET
    // /held, each on a connection of its own.
    std::vector<UniqueFd> hold_every_worker(const size_t kWorkers = 8) {
        std::vector<UniqueFd> held;
        for (size_t i = 0; i < kWorkers; ++i) {
            held.push_back(connect_loopback(port_));
            EXPECT_TRUE(send_all(held.back().get(), "GET /held HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
        }
        for (int i = 0; i < 1000 && held_entered_ < kWorkers; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(held_entered_, kWorkers);
        return held;
    }

    // Connects `count` clients, each sending GET `path(i)` and asking for a close.
    std::vector<UniqueFd> send_requests(size_t count, const std::function<std::string(size_t)>& path) {
        std::vector<UniqueFd> sent;
        for (size_t i = 0; i < count; ++i) {
            sent.push_back(connect_loopback(port_));
            EXPECT_TRUE(sent.back()) << i;
            EXPECT_TRUE(
                send_all(sent.back().get(), "GET " + path(i) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
        }
        return sent;
    }

    static constexpr size_t kBigAnswer = 8 << 20;  // GET /big: far more than a socket's buffers hold
    static constexpr size_t kCountedAnswer = 8 << 10;
    static constexpr int kSmallReceiveBuffer = 4096;  // a client that reads little
    std::atomic<size_t> counted_{0};                  // GET /counted requests answered
    std::atomic<size_t> reader_most_{0};              // see POST /reader
    RequestMiddleware middleware_{nullptr, nullptr};
    RoutedHttpServer routed_;
    std::unique_ptr<LoopbackFront> front_;
    int port_ = 0;
    std::atomic<bool> accept_upgrades_{true};
    std::atomic<bool> late_entered_{false};
    std::atomic<size_t> held_entered_{0};
    std::atomic<bool> gone_entered_{false};
    testing::Gate held_gate_;
    std::vector<std::unique_ptr<testing::Gate>> turns_;  // of GET /turn/N, made before the requests
    std::mutex mutex_;
    std::vector<std::string> upgrades_;

    // What GET /stream does: whether it holds its head, and what comes first
    // once the test has looked at the client's socket.
    enum class StreamFirst { Chunk, SendHead, Nothing };
    struct Stream {
        bool hold = false;
        StreamFirst first = StreamFirst::Chunk;
        testing::Gate entered;    // the provider runs, before any byte of its own
        testing::Gate head_sent;  // after send_held_head
    };
    std::unique_ptr<Stream> stream_ = std::make_unique<Stream>();

    // What GET /chunks writes, and what it saw.
    static constexpr size_t kChunkSizes[] = {1, 9, 15, 16, 17, 0, 255, 256, 4095, 4096, 65536, 70000, 1 << 20, 3};
    struct Chunks {
        bool wait_for_client = false;  // the provider writes once the client's reset is in
        testing::Gate client_gone;
        testing::Gate written;      // the provider wrote every chunk and ended the answer
        std::vector<bool> results;  // of each write
        size_t library_writes = 0;
    };
    // A fresh record whose provider does not wait once it has written.
    void reset_chunks(bool wait_for_client) {
        chunks_ = std::make_unique<Chunks>();
        chunks_->wait_for_client = wait_for_client;
        chunks_->written.open();
    }
    std::unique_ptr<Chunks> chunks_ = std::make_unique<Chunks>();
};

// Whether bytes wait on the socket, asked without waiting.
bool bytes_waiting(int sock) {
    char byte;
    return ::recv(sock, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

TEST_F(FrontServerTest, HandsOffOnlyWebSocketUpgradesOfWebSocketPaths) {
    struct Case {
        const char* request;
        bool handed_off;
    };
    const Case cases[] = {
        {"GET /v1/realtime?model=m HTTP/1.1\r\nHost: x\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n\r\n", true},
        {"GET /logs/stream HTTP/1.1\r\nHost: x\r\nupgrade: websocket\r\n\r\n", true},
        {"GET /api/v1/traces/stream HTTP/1.1\r\nHost: x\r\nUPGRADE: WEBSOCKET\r\n\r\n", true},
        {"GET /realtime HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false},
        {"GET /realtime HTTP/1.1\r\nHost: x\r\nUpgrade: h2c\r\nConnection: close\r\n\r\n", false},
        {"GET /v2/realtime HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: close\r\n\r\n", false},
        {"GET /realtimex HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: close\r\n\r\n", false},
    };
    for (const auto& c : cases) {
        const size_t before = upgrade_count();
        const std::string reply = exchange(c.request);
        if (c.handed_off) {
            EXPECT_EQ(upgrade_count(), before + 1) << c.request;
            EXPECT_NE(reply.find("101 Switching Protocols"), std::string::npos) << c.request;
        } else {
            EXPECT_EQ(upgrade_count(), before) << c.request;
            EXPECT_NE(reply.find("200 OK"), std::string::npos) << c.request;
        }
    }
    // The WebSocket server reads the request from its first byte.
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(upgrades_.front().rfind("GET /v1/realtime?model=m HTTP/1.1\r\n", 0), 0u);
}

TEST_F(FrontServerTest, AnUpgradeHeadTheFrontRefusesIsAnsweredAsHttpAndNeverHandedOff) {
    const std::string upgrade = "GET /logs/stream HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
    using namespace std::string_literals;
    const std::string heads[] = {
        "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n",
        "Content-Length: 1\r\nContent-Length: 2\r\n",
        "Content-Length : 5\r\n",
        "Host: y\r\n",
        "X-A: a\r\n b\r\n",
        "X-A: a\rb\r\n",
        "X-A: a\0b\r\n"s,
        "X-A: a\nX-B: b\r\n",
    };
    for (const std::string& head : heads) {
        const size_t before = upgrade_count();
        const std::string reply = exchange(upgrade + head + "\r\n");
        EXPECT_EQ(upgrade_count(), before) << head;
        EXPECT_EQ(reply.rfind("HTTP/1.1 400 ", 0), 0u) << head << reply;
        EXPECT_NE(reply.find("\"type\":\"bad_request\""), std::string::npos) << head << reply;
    }
    // A handshake of another version, and an upgrade only its body's bytes ask for, are plain requests.
    const size_t before = upgrade_count();
    for (const char* version : {"HTTP/1.0", "HTTP/2.0"}) {
        const std::string reply = exchange(std::string("GET /logs/stream ") + version +
                                           "\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
        EXPECT_EQ(reply.find("101 Switching"), std::string::npos) << version << reply;
    }
    const std::string body = "\r\nUpgrade: websocket\r\n";
    const std::string reply = exchange("GET /logs/stream HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                                       std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(upgrade_count(), before);
    EXPECT_NE(reply.find("http:/logs/stream"), std::string::npos) << reply;
}

TEST_F(FrontServerTest, RefusedHandOffIsServedAsHttp) {
    accept_upgrades_ = false;
    const std::string reply =
        exchange("GET /logs/stream HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: close\r\n\r\n");
    EXPECT_NE(reply.find("http:/logs/stream"), std::string::npos);
}

TEST_F(FrontServerTest, PostArrivesWholeAtTheRoutedServer) {
    const std::string reply = exchange(
        "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
    EXPECT_NE(reply.find("posted:hello"), std::string::npos);
}

TEST_F(FrontServerTest, SlowClientIsServedFromItsFirstByte) {
    const auto owned = connect_loopback(port_);
    ASSERT_TRUE(owned);
    const int sock = owned.get();
    send_all(sock, "GET");
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    send_all(sock, " /realtime HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: close\r\n\r\n");
    const std::string reply = read_all(sock);
    EXPECT_NE(reply.find("http:/realtime"), std::string::npos);
    EXPECT_EQ(upgrade_count(), 0u);
}

TEST_F(FrontServerTest, OversizedHeadIsServedAsHttp) {
    const std::string request = "GET /realtime HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(5000, 'a') +
                                "\r\nUpgrade: websocket\r\nConnection: close\r\n\r\n";
    const std::string reply = exchange(request);
    EXPECT_NE(reply.find("http:/realtime"), std::string::npos);
    EXPECT_EQ(upgrade_count(), 0u);
}

TEST_F(FrontServerTest, KeepsConnectionsAliveAcrossRequests) {
    const auto owned = connect_loopback(port_);
    ASSERT_TRUE(owned);
    const int sock = owned.get();
    send_all(sock, "GET /one HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(read_until(sock, "http:/one").find("http:/one"), std::string::npos);
    send_all(sock, "GET /two HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string reply = read_all(sock);
    EXPECT_NE(reply.find("http:/two"), std::string::npos);
}

// A HEAD answer, a head announcing a body it does not send, goes out alone and
// the connection carries on; routes see the connection's addresses.
TEST_F(FrontServerTest, HeadAnswersGoOutAloneAndRoutesSeeTheConnectionsAddresses) {
    const auto owned = connect_loopback(port_);
    ASSERT_TRUE(owned);
    const int sock = owned.get();
    sockaddr_in mine{};
    socklen_t length = sizeof mine;
    ASSERT_EQ(::getsockname(sock, reinterpret_cast<sockaddr*>(&mine), &length), 0);
    send_all(sock, "HEAD /one HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string head = read_until(sock, "\r\n\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("\r\nContent-Length: 9\r\n"), std::string::npos) << head;
    EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
    send_all(sock, "GET /whoami HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string reply = read_all(sock);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    EXPECT_TRUE(
        reply.ends_with("127.0.0.1:" + std::to_string(ntohs(mine.sin_port)) + " 127.0.0.1:" + std::to_string(port_)))
        << reply;
}

// A streamed answer whose route holds its head: the client has nothing until
// the answer's first bytes, send_held_head, or the answer's end, and then the
// very bytes of an answer whose head went at once.
TEST_F(FrontServerTest, AHeldStreamHeadWaitsForTheFirstBytesOrItsSend) {
    for (const StreamFirst first : {StreamFirst::Chunk, StreamFirst::SendHead, StreamFirst::Nothing}) {
        std::string replies[2];
        for (const bool hold : {false, true}) {
            const std::string name = std::to_string(static_cast<int>(first)) + (hold ? " held" : " at once");
            stream_ = std::make_unique<Stream>();
            stream_->hold = hold;
            stream_->first = first;
            const auto sock = connect_loopback(port_);
            ASSERT_TRUE(sock);
            send_all(sock.get(), "GET /stream HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
            ASSERT_TRUE(stream_->entered.wait_arrival()) << name;
            // Over loopback a sent head is on the client's socket when the send returns.
            EXPECT_EQ(bytes_waiting(sock.get()), !hold) << name;
            stream_->entered.open();
            std::string reply;
            if (first == StreamFirst::SendHead) {
                ASSERT_TRUE(stream_->head_sent.wait_arrival()) << name;
                reply = read_until(sock.get(), "\r\n\r\n");
                EXPECT_TRUE(reply.ends_with("\r\n\r\n")) << name << ": " << reply;
                EXPECT_FALSE(bytes_waiting(sock.get())) << name;
                stream_->head_sent.open();
            }
            reply += read_all(sock.get());
            EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << name << ": " << reply;
            replies[hold] = reply;
        }
        EXPECT_EQ(replies[1], replies[0]);
    }
}

// A chunk the connection frames reaches the client as the very bytes the
// library's framing gives, for every size (an empty one ends nothing early),
// after a held head too; an encoded answer is left to the library.
TEST_F(FrontServerTest, ChunksTheConnectionFramesAreTheBytesOfTheLibrarysFraming) {
    for (const std::string type : {"events", "json"})
        for (const std::string hold : {"0", "1"}) {
            std::string replies[2];
            size_t library_writes[2] = {};
            for (const bool own : {false, true}) {
                reset_chunks(false);
                const std::string request =
                    "GET /chunks?own=" + std::string(own ? "1" : "0") + "&hold=" + hold + "&type=" + type +
                    " HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n";
                replies[own] = exchange(request);
                ASSERT_TRUE(chunks_->written.wait_arrival()) << request;
                library_writes[own] = chunks_->library_writes;
                EXPECT_EQ(chunks_->results, std::vector<bool>(std::size(kChunkSizes), true)) << request;
            }
            const std::string name = type + " hold=" + hold;
            EXPECT_EQ(replies[1], replies[0]) << name;
            EXPECT_EQ(replies[0].rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << name;
            EXPECT_EQ(library_writes[0], std::size(kChunkSizes)) << name;
            // The library frames only the empty write, or every one of an encoded answer.
            const bool encoded = replies[0].find("\r\nContent-Encoding:") != std::string::npos;
            EXPECT_TRUE(encoded || replies[0].ends_with("\r\n3\r\ndkr\r\n0\r\n\r\n")) << name;
            EXPECT_EQ(library_writes[1], encoded ? std::size(kChunkSizes) : 1u) << name;
            EXPECT_FALSE(type == "events" && encoded) << name;
        }
}

// A client gone before the first chunk fails that write and every later one,
// whoever frames them.
TEST_F(FrontServerTest, AfterAFailedChunkEveryWriteOfTheAnswerFails) {
    for (const bool own : {false, true}) {
        reset_chunks(true);
        auto sock = connect_loopback(port_);
        ASSERT_TRUE(sock);
        send_all(sock.get(), std::string("GET /chunks?own=") + (own ? "1" : "0") + " HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(read_until(sock.get(), "\r\n\r\n").ends_with("\r\n\r\n"));
        ASSERT_TRUE(chunks_->client_gone.wait_arrival());
        const linger reset{1, 0};
        ::setsockopt(sock.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        sock.reset();
        chunks_->client_gone.open();
        ASSERT_TRUE(chunks_->written.wait_arrival()) << own;
        EXPECT_EQ(chunks_->results, std::vector<bool>(std::size(kChunkSizes), false)) << own;
    }
}

TEST_F(FrontServerTest, StoppingEndsIdleKeepAliveConnections) {
    const auto owned = connect_loopback(port_);
    ASSERT_TRUE(owned);
    const int sock = owned.get();
    send_all(sock, "GET /one HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_NE(read_until(sock, "http:/one").find("http:/one"), std::string::npos);
    char buffer[16];
    routed_.set_server_socket(INVALID_SOCKET);
    // The idle connection is closed by the server well before its keep-alive time-out.
    EXPECT_EQ(::recv(sock, buffer, sizeof(buffer), 0), 0);
}

// Reads until the connection ends, for at most `limit`; true when it ended.
bool closes_within(int sock, std::chrono::seconds limit, std::string* received = nullptr) {
    const auto until = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{sock, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(sock, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
        if (n > 0 && received) received->append(buffer, static_cast<size_t>(n));
    }
    return false;
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// ... and then the connection closes, rather than waiting out its keep-alive time.
TEST_F(FrontServerTest, HalfClosedClientGetsItsWholeAnswer) {
    routed_.set_keep_alive_timeout(60);
    const auto sock = connect_loopback(port_);
    ASSERT_TRUE(sock);
    ASSERT_TRUE(send_all(sock.get(), "GET /half HTTP/1.1\r\nHost: x\r\n\r\n"));
    ::shutdown(sock.get(), SHUT_WR);
    std::string reply;
    EXPECT_TRUE(closes_within(sock.get(), std::chrono::seconds(3), &reply));
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("http:/half"), std::string::npos) << reply;
}

TEST_F(FrontServerTest, PipelinedRequestsAreAllAnsweredInOrder) {
    const std::string reply = exchange(
        "GET /one HTTP/1.1\r\nHost: x\r\n\r\n"
        "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
        "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
        "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /two HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const size_t one = reply.find("http:/one");
    const size_t hello = reply.find("posted:hello");
    const size_t abc = reply.find("posted:abc");
    const size_t empty = reply.find("posted:", abc + 1);
    const size_t two = reply.find("http:/two");
    ASSERT_NE(two, std::string::npos) << reply;
    EXPECT_LT(one, hello);
    EXPECT_LT(hello, abc);
    EXPECT_LT(abc, empty);
    EXPECT_LT(empty, two);
    EXPECT_EQ(count_of(reply, "HTTP/1.1 200 OK"), 5u) << reply;
}

// One kept connection, its bytes arriving every way a worker must not miss:
// a head in two parts, a body long after its head and in pieces, a request
// sent while the one before is answered, one left in the socket behind a
// body larger than the read-ahead.
TEST_F(FrontServerTest, KeptConnectionMissesNoRequestWhateverItsBytesTiming) {
    routed_.set_keep_alive_max_count(100);
    const auto owned = connect_loopback(port_);
    ASSERT_TRUE(owned);
    const int sock = owned.get();
    const auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };

    ASSERT_TRUE(send_all(sock, "GET /pa"));
    pause();
    ASSERT_TRUE(send_all(sock, "rts HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(read_until(sock, "http:/parts").find("http:/parts"), std::string::npos);

    const std::string body(100000, 'b');
    ASSERT_TRUE(send_all(sock, "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n"));
    pause();
    for (size_t at = 0; at < body.size(); at += 25000) {
        ASSERT_TRUE(send_all(sock, body.substr(at, 25000)));
        pause();
    }
    EXPECT_NE(read_until(sock, "posted:" + body).find("posted:" + body), std::string::npos);

    ASSERT_TRUE(send_all(sock, "GET /late HTTP/1.1\r\nHost: x\r\n\r\n"));
    for (int i = 0; i < 500 && !late_entered_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(late_entered_);
    ASSERT_TRUE(send_all(sock, "GET /meanwhile HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string both = read_until(sock, "http:/meanwhile");
    EXPECT_LT(both.find("late answer"), both.find("http:/meanwhile")) << both;

    ASSERT_TRUE(send_all(sock, "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" +
                                   body + "GET /behind HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    const std::string last = read_all(sock);
    EXPECT_NE(last.find("posted:" + body), std::string::npos);
    EXPECT_NE(last.find("http:/behind"), std::string::npos);
}

// A kept-alive connection serves request after request with its socket left
// in the epoll instance: each request comes while the one before is being
// answered, and the thread that answered it reads it on, without asking the
// instance to look at the socket again (an epoll_ctl call, and a wake-up of
// another worker).
TEST_F(FrontServerTest, AKeptConnectionServesManyRequestsWithItsSocketLeftInTheLoop) {
    constexpr size_t kRequests = 40;
    for (size_t i = 0; i <= kRequests; ++i) turns_.push_back(std::make_unique<testing::Gate>());
    routed_.set_keep_alive_max_count(1000);
    const auto owned = connect_loopback(port_);
    ASSERT_TRUE(owned);
    const int sock = owned.get();
    const auto request = [&](size_t turn) {
        const char* close = turn == kRequests ? "Connection: close\r\n" : "";
        return send_all(sock, "GET /turn/" + std::to_string(turn) + " HTTP/1.1\r\nHost: x\r\n" + close + "\r\n");
    };
    ASSERT_TRUE(request(0));
    ASSERT_TRUE(turns_[0]->wait_arrival());
    const size_t calls_before = g_epoll_ctl_calls.load();
    for (size_t turn = 0; turn < kRequests; ++turn) {
        ASSERT_TRUE(request(turn + 1));
        // The next request is in the socket before this one's answer goes out.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        turns_[turn]->open();
        const std::string answer = "turn " + std::to_string(turn);
        ASSERT_NE(read_until(sock, answer).find(answer), std::string::npos) << turn;
        ASSERT_TRUE(turns_[turn + 1]->wait_arrival()) << turn;
    }
    const size_t calls = g_epoll_ctl_calls.load() - calls_before;
    turns_[kRequests]->open();
    EXPECT_NE(read_all(sock).find("turn " + std::to_string(kRequests)), std::string::npos);
    EXPECT_LE(calls, 2u);
}

TEST_F(FrontServerTest, AmbiguousFramingIsRefusedAndTheConnectionClosed) {
    const char* const heads[] = {
        "Content-Length: 5\r\nContent-Length: 6\r\n",
        "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n",
        "Transfer-Encoding: gzip, chunked\r\n",
        "Content-Length: 5x\r\n",
        "Content-Length : 5\r\n",
    };
    for (const char* head : heads) {
        const std::string reply = exchange(std::string("POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\n") + head +
                                           "\r\nhello\r\n0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(reply.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << head << reply;
        EXPECT_NE(reply.find("Connection: close"), std::string::npos) << head;
        EXPECT_NE(reply.find("\"type\":\"bad_request\""), std::string::npos) << head;
        EXPECT_EQ(reply.find("smuggled"), std::string::npos) << head;
        EXPECT_EQ(reply.find("posted:"), std::string::npos) << head;
    }
    // One length given twice is not ambiguous.
    const std::string same = exchange(
        "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 5\r\n"
        "Connection: close\r\n\r\nhello");
    EXPECT_NE(same.find("posted:hello"), std::string::npos) << same;
}

TEST_F(FrontServerTest, ARequestLineHostOrVersionAPeerReadsOtherwiseIsRefusedAndTheConnectionClosed) {
    const std::string next = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string requests[] = {
        "GET /a\rb HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET /a\x01 HTTP/1.1\r\nHost: x\r\n\r\n",
        " GET /a HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET * HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET x:80 HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET a HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET /a HTTP/1.1\r\nHost: a b\r\n\r\n",
        "GET /a HTTP/1.1\r\nHost: a/b\r\n\r\n",
        // A peer of HTTP/1.0 frames no chunks: it would read the request behind as the next one.
        "POST /v1/chat/completions HTTP/1.0\r\nConnection: Keep-Alive\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nhello\r\n0\r\n\r\n",
    };
    for (const std::string& request : requests) {
        const std::string reply = exchange(request + next);
        EXPECT_EQ(reply.rfind("HTTP/1.1 400 ", 0), 0u) << request << reply;
        EXPECT_NE(reply.find("\"type\":\"bad_request\""), std::string::npos) << request << reply;
        EXPECT_NE(reply.find("Connection: close"), std::string::npos) << request << reply;
        EXPECT_EQ(reply.find("http:/"), std::string::npos) << request << reply;
        EXPECT_EQ(reply.find("posted:"), std::string::npos) << request << reply;
    }
    // The forms each method takes, and a Host of a port alone, are served.
    for (const char* request : {"OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                                "GET http://x/abs HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                                "GET /b HTTP/1.1\r\nHost: [::1]:80\r\nConnection: close\r\n\r\n"}) {
        const std::string reply = exchange(request);
        EXPECT_EQ(reply.find("HTTP/1.1 400 "), std::string::npos) << request << reply;
    }
}

TEST_F(FrontServerTest, ErrorsHaveJsonBodiesAndUnreadRequestsClose) {
    const std::string path = "/" + std::string(20000, 'a');
    const auto sock = connect_loopback(port_);
    ASSERT_TRUE(send_all(sock.get(), "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string long_get = read_until(sock.get(), "}}");
    EXPECT_EQ(long_get.rfind("HTTP/1.1 414 ", 0), 0u) << long_get.substr(0, 200);
    EXPECT_NE(long_get.find("{\"error\":{\"message\":\"Request URI too long\",\"type\":\"uri_too_long\"}}"),
              std::string::npos)
        << long_get.substr(0, 400);

    // Requests whose bodies were never read end their connection, and their answers say so.
    const std::string unread[] = {
        "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
        "NOT A REQUEST LINE\r\nContent-Length: 5\r\n\r\nhello",
    };
    for (const std::string& request : unread) {
        const std::string reply = exchange(request + "GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_TRUE(reply.rfind("HTTP/1.1 414 ", 0) == 0 || reply.rfind("HTTP/1.1 400 ", 0) == 0)
            << reply.substr(0, 200);
        EXPECT_NE(reply.find("{\"error\":{\"message\":"), std::string::npos) << reply.substr(0, 400);
        EXPECT_EQ(reply.find("http:/next"), std::string::npos) << reply.substr(0, 400);
        // The answer says so: a client told to keep the connection would send its next request into the close.
        const std::string head = reply.substr(0, reply.find("\r\n\r\n") + 2);
        EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos) << head;
        EXPECT_EQ(head.find("Keep-Alive"), std::string::npos) << head;
    }
}

TEST_F(FrontServerTest, ListensWithTheSystemsLargestBacklog) {
    tcp_info info{};
    socklen_t length = sizeof(info);
    ASSERT_EQ(::getsockopt(front_->front().listening_socket(), IPPROTO_TCP, TCP_INFO, &info, &length), 0);
    // For a listening socket the kernel reports its accept backlog here.
    EXPECT_EQ(info.tcpi_sacked, static_cast<uint32_t>(utils::max_listen_backlog()));
    EXPECT_GT(info.tcpi_sacked, 5u);
}

TEST_F(FrontServerTest, BodiesAboveTheLimitAreRefusedBeforeTheyAreRead) {
    routed_.set_request_body_limit(1024);
    // Nothing of the announced 200 MB is sent: the answer must not wait for it.
    for (const char* target : {"/v1/chat/completions", "/no/such/route"}) {
        const std::string reply =
            exchange(std::string("POST ") + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 200000000\r\n\r\n");
        EXPECT_EQ(reply.rfind("HTTP/1.1 413 Payload Too Large\r\n", 0), 0u) << target << reply;
        EXPECT_NE(reply.find("{\"error\":{\"message\":\"Request body of 200000000 bytes is larger than the limit "
                             "of 1024 bytes\",\"type\":\"payload_too_large\"}}"),
                  std::string::npos)
            << reply;
    }
    // A chunked body is refused once it outgrows the limit.
    std::string chunked = "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 3; ++i) chunked += "200\r\n" + std::string(512, 'b') + "\r\n";
    const std::string outgrown = exchange(chunked + "0\r\n\r\n");
    EXPECT_EQ(outgrown.rfind("HTTP/1.1 413 ", 0), 0u) << outgrown;
    EXPECT_NE(outgrown.find("\"type\":\"payload_too_large\""), std::string::npos) << outgrown;
    // A body of exactly the limit is served.
    const std::string at_limit =
        exchange("POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: 1024\r\nConnection: close\r\n\r\n" +
                 std::string(1024, 'c'));
    EXPECT_NE(at_limit.find("posted:ccc"), std::string::npos) << at_limit.substr(0, 200);
}

// Each request is held to the limit the configuration gives as it arrives, on
// a new connection and on one kept alive across the changes.
TEST_F(FrontServerTest, AChunkSizeOfMoreThanSixtyFourBitsIsMalformedNotTooLarge) {
    routed_.set_request_body_limit(1024);
    const struct {
        const char* size;
        const char* status;
    } cases[] = {
        {"1000000000000000001", "HTTP/1.1 400 "},
        {"ffffffffffffffff0", "HTTP/1.1 400 "},
        {"ffffffffffffffff", "HTTP/1.1 413 "},
        {"00000000000000005", "HTTP/1.1 200 "},
    };
    for (const auto& c : cases) {
        const std::string reply =
            exchange(std::string("POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                                 "Connection: close\r\n\r\n") +
                     c.size + "\r\nhello\r\n0\r\n\r\n");
        EXPECT_EQ(reply.rfind(c.status, 0), 0u) << c.size << reply;
    }
}

TEST_F(FrontServerTest, TheBodyLimitOfEachRequestIsTheConfigurationsAtItsArrival) {
    testing::ScopedConfig scoped(testing::ScopedConfig::defaults_with({{"max_request_body_mb", 1}}));
    routed_.set_keep_alive_max_count(100);
    const auto post = [](uint64_t length, bool close) {
        return "POST /length HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) +
               (close ? "\r\nConnection: close" : "") + "\r\n\r\n";
    };
    const auto served = [](uint64_t length) { return "length:" + std::to_string(length) + "."; };
    const auto refused = [](uint64_t length, uint64_t limit) {
        return "Request body of " + std::to_string(length) + " bytes is larger than the limit of " +
               std::to_string(limit) + " bytes";
    };
    UniqueFd kept = connect_loopback(port_);
    int current = 1;
    for (const int mib : {1, 3, 1, 2}) {
        if (mib != current) scoped.config().apply_set_request({{"max_request_body_mb", mib}}, {});
        current = mib;
        const uint64_t limit = uint64_t(mib) << 20;
        const std::string name = std::to_string(mib) + " MiB";
        const std::string body(limit, 'b');
        // A connection kept alive since the last change: a body of the limit, then one byte more.
        ASSERT_TRUE(send_all(kept.get(), post(limit, false) + body)) << name;
        EXPECT_TRUE(read_until(kept.get(), served(limit)).ends_with(served(limit))) << name;
        ASSERT_TRUE(send_all(kept.get(), post(limit + 1, false))) << name;
        EXPECT_NE(read_all(kept.get()).find(refused(limit + 1, limit)), std::string::npos) << name;
        // New connections, the larger body never sent.
        EXPECT_NE(exchange(post(limit + 1, true)).find(refused(limit + 1, limit)), std::string::npos) << name;
        EXPECT_TRUE(exchange(post(limit, true) + body).ends_with(served(limit))) << name;
        std::stringstream chunk_size;
        chunk_size << std::hex << limit + 1;
        const std::string chunked = exchange("POST /length HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                             chunk_size.str() + "\r\n" + body + "b\r\n0\r\n\r\n");
        EXPECT_NE(chunked.find("Request body is larger than the limit of " + std::to_string(limit) + " bytes"),
                  std::string::npos)
            << name << chunked.substr(0, 300);
        // The next kept connection, open when the limit changes.
        kept = connect_loopback(port_);
        ASSERT_TRUE(send_all(kept.get(), post(1, false) + "b")) << name;
        EXPECT_TRUE(read_until(kept.get(), served(1)).ends_with(served(1))) << name;
    }
}

// A POST of `body` to `path` in the content coding `coding`, sent with its
// length or in chunks of 1000 bytes, asking for a close.
std::string coded_post(const std::string& path, const std::string& type, const std::string& coding,
                       const std::string& body, bool chunked) {
    std::string request = "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: " + type +
                          "\r\nContent-Encoding: " + coding + "\r\nConnection: close\r\n";
    if (!chunked) return request + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    request += "Transfer-Encoding: chunked\r\n\r\n";
    for (size_t at = 0; at < body.size(); at += 1000) {
        const std::string chunk = body.substr(at, 1000);
        std::stringstream size;
        size << std::hex << chunk.size();
        request += size.str() + "\r\n" + chunk + "\r\n";
    }
    return request + "0\r\n\r\n";
}

// A body the library decodes as it reads it (a Content-Encoding it undoes) is
// held to the limit once decoded, at every door: read by the library, as
// text or as parts, or by the route itself, sent with a length or chunked.
// One that decodes past the limit is refused as a chunked body that outgrows
// it is, and the library is handed no more than the limit of it; the coding
// is the field as the library reads it. A body of the limit is served, and so
// is one in a coding the library does not undo, as it came.
TEST_F(FrontServerTest, ACodedBodyIsHeldToTheLimitOnceDecoded) {
    constexpr size_t kLimit = 64 * 1024;
    routed_.set_request_body_limit(kLimit);
    enum class Coder { Gzip, Br, None, Damaged };
    enum class Answer { Served, TooLarge, Bad };
    const struct {
        const char* name;
        const char* coding;
        Coder coder;
        size_t decoded;  // bytes
        Answer answer;
    } cases[] = {
        {"a gzip bomb", "gzip", Coder::Gzip, 4 << 20, Answer::TooLarge},
        {"a gzip bomb as deflate", "deflate", Coder::Gzip, 4 << 20, Answer::TooLarge},
        {"a br bomb", "br", Coder::Br, 4 << 20, Answer::TooLarge},
        {"a coding in percent escapes", "gz%69p", Coder::Gzip, 4 << 20, Answer::TooLarge},
        {"a gzip body a byte past the limit", "gzip", Coder::Gzip, kLimit + 1, Answer::TooLarge},
        {"a gzip body of the limit", "gzip", Coder::Gzip, kLimit, Answer::Served},
        {"a br body of the limit", "br", Coder::Br, kLimit, Answer::Served},
        {"a coding the library does not undo", "x-gzip", Coder::None, kLimit, Answer::Served},
        {"damaged gzip", "gzip", Coder::Damaged, 1000, Answer::Bad},
    };
    const auto code = [](Coder coder, const std::string& text) {
        switch (coder) {
        case Coder::Gzip:
            return testing::gzip_coded(text);
        case Coder::Br:
            return testing::br_coded(text);
        case Coder::Damaged:  // a gzip header, then no deflate stream
            return testing::gzip_coded(text).substr(0, 10) + text;
        case Coder::None:
            break;
        }
        return text;
    };
    const struct {
        const char* path;
        bool form;
    } doors[] = {{"/length", false}, {"/parts", true}, {"/reader", false}, {"/reader", true}};
    const std::string part_head = "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f\"\r\n\r\n";
    const std::string part_tail = "\r\n--b--\r\n";
    const std::string why = "{\"error\":{\"message\":\"Request body is larger than the limit of " +
                            std::to_string(kLimit) + " bytes\",\"type\":\"payload_too_large\"}}";
    for (const auto& c : cases)
        for (const auto& door : doors)
            for (const bool chunked : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + " to " + door.path + (door.form ? " as a form" : "") +
                             (chunked ? ", chunked" : ""));
                // Of `decoded` bytes once decoded, its parts' framing and all.
                const size_t content = door.form ? c.decoded - part_head.size() - part_tail.size() : c.decoded;
                const std::string text =
                    door.form ? part_head + std::string(content, 'a') + part_tail : std::string(content, 'a');
                const std::string reply =
                    exchange(coded_post(door.path, door.form ? "multipart/form-data; boundary=b" : "application/json",
                                        c.coding, code(c.coder, text), chunked));
                switch (c.answer) {
                case Answer::Served:
                    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply.substr(0, 300);
                    EXPECT_TRUE(
                        reply.ends_with("\r\n\r\n" + std::string(door.path + 1) + ":" + std::to_string(content) + "."))
                        << reply.substr(0, 300);
                    break;
                case Answer::TooLarge:
                    EXPECT_TRUE(reply.starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << reply.substr(0, 300);
                    EXPECT_TRUE(reply.ends_with(why)) << reply.substr(0, 300);
                    break;
                case Answer::Bad:
                    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << reply.substr(0, 300);
                    break;
                }
            }
    EXPECT_LE(reader_most_, kLimit);
}

TEST_F(FrontServerTest, SlowAndSilentClientsAreCutOff) {
    routed_.set_request_head_timeout(std::chrono::seconds(1));
    routed_.set_keep_alive_timeout(1);
    const auto silent = connect_loopback(port_);
    const auto slow = connect_loopback(port_);
    ASSERT_TRUE(silent && slow);
    // A byte every 100 ms keeps every single read alive, but not the head.
    const std::string head = "GET /slow HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(200, 'p');
    bool cut_off = false;
    for (size_t i = 0; i < head.size() && !cut_off; ++i) {
        cut_off = !send_all(slow.get(), head.substr(i, 1)) || closes_within(slow.get(), std::chrono::seconds(0));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(cut_off || closes_within(slow.get(), std::chrono::seconds(5)));
    EXPECT_TRUE(closes_within(silent.get(), std::chrono::seconds(10)));
    // Others are served meanwhile and after.
    EXPECT_NE(exchange("GET /after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").find("http:/after"),
              std::string::npos);
}

// A body is read without a worker, at any pace above the minimum rate; one
// that trickles slower is answered 408 once its grace is over, and others
// are served meanwhile.
TEST_F(FrontServerTest, ABodySlowerThanTheMinimumRateIsAnsweredRequestTimeout) {
    routed_.set_request_body_grace(std::chrono::milliseconds(600));
    const auto post = [](size_t length) {
        return "POST /length HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " + std::to_string(length) +
               "\r\n\r\n";
    };
    // Steady: 4,000 bytes in 40 pieces over about 1.2 s, well above the rate.
    const auto steady = connect_loopback(port_);
    ASSERT_TRUE(steady && send_all(steady.get(), post(4000)));
    // A byte every 100 ms.
    const auto trickle = connect_loopback(port_);
    ASSERT_TRUE(trickle && send_all(trickle.get(), post(4000)));
    bool trickle_answered = false;
    std::string trickle_reply;
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(send_all(steady.get(), std::string(100, 's')));
        if (!trickle_answered) {
            send_all(trickle.get(), "t");
            trickle_answered = bytes_waiting(trickle.get());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    EXPECT_NE(read_all(steady.get()).find("length:4000."), std::string::npos);
    trickle_reply = read_all(trickle.get());
    EXPECT_EQ(trickle_reply.rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u) << trickle_reply;
    EXPECT_NE(trickle_reply.find("\"type\":\"request_timeout\""), std::string::npos) << trickle_reply;
    EXPECT_NE(exchange("GET /after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").find("http:/after"),
              std::string::npos);
}

// The threads of this process.
size_t own_threads() { return nimbo::testing::status_field(getpid(), "Threads"); }

// Clients that do not read a large answer hold no worker: the answer's rest
// waits in the loop, which sends it as each client reads, whole and in order
// with the next answer on the connection.
TEST_F(FrontServerTest, AnAnswerItsClientDoesNotReadHoldsNoWorker) {
    // The front starts a worker at once while fewer than the CPUs are busy:
    // more clients than the CPUs and the front's workers together.
    const size_t turns = RunGate::process().turns();
    const size_t kClients = turns + 24;
    // Counted once the front serves.
    ASSERT_NE(exchange("GET /first HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").find("http:/first"),
              std::string::npos);
    const size_t before = own_threads();
    std::vector<UniqueFd> clients;
    for (size_t i = 0; i < kClients; ++i) {
        UniqueFd sock = connect_loopback(port_, std::chrono::seconds(10), kSmallReceiveBuffer);
        ASSERT_TRUE(sock);
        ASSERT_TRUE(send_all(sock.get(),
                             "GET /big HTTP/1.1\r\nHost: x\r\n\r\nGET /after HTTP/1.1\r\nHost: x\r\n"
                             "Connection: close\r\n\r\n"));
        clients.push_back(std::move(sock));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // A worker per client held them all (turns + 24 and more); a loaded
    // machine may have the loop start a few spares, and the gate lend a turn,
    // that end after a second.
    EXPECT_LE(own_threads(), before + turns + 8) << before << " before";
    EXPECT_NE(exchange("GET /other HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").find("http:/other"),
              std::string::npos);
    for (size_t i = 0; i < kClients; i += kClients / 3) {
        const std::string reply = read_all(clients[i].get());
        const size_t body = reply.find("\r\n\r\n") + 4;
        ASSERT_GT(body, 4u) << i;
        EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << i;
        const size_t next = reply.find("HTTP/1.1 200 OK\r\n", body);
        ASSERT_NE(next, std::string::npos) << i;
        EXPECT_EQ(next - body, kBigAnswer) << i;
        EXPECT_EQ(reply.find_first_not_of('b', body), next) << i;
        EXPECT_TRUE(reply.ends_with("http:/after")) << i;
    }
}

// A client that pipelines many requests and reads nothing has only as many
// answered as the bound on a socket's unsent bytes holds (the kernel's own
// queue grows to megabytes), and every one of them once it reads.
TEST_F(FrontServerTest, AClientThatPipelinesAndNeverReadsHasOnlyAFewRequestsAnswered) {
    constexpr size_t kRequests = 400;
    routed_.set_keep_alive_max_count(kRequests);
    const UniqueFd sock = connect_loopback(port_, std::chrono::seconds(10), kSmallReceiveBuffer);
    ASSERT_TRUE(sock);
    std::string requests;
    for (size_t i = 0; i + 1 < kRequests; ++i) requests += "GET /counted HTTP/1.1\r\nHost: x\r\n\r\n";
    requests += "GET /counted HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_TRUE(send_all(sock.get(), requests));
    // Until the answers stop coming.
    size_t seen = 0;
    for (int i = 0; i < 50 && (seen == 0 || counted_ != seen); ++i) {
        seen = counted_;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const size_t fit = (kMostUnsentInKernel + 2 * kSmallReceiveBuffer) / kCountedAnswer + 4;
    EXPECT_LE(counted_.load(), fit);
    const std::string replies = read_all(sock.get());
    size_t answers = 0;
    for (size_t at = replies.find("HTTP/1.1 200 OK"); at != std::string::npos;
         at = replies.find("HTTP/1.1 200 OK", at + 1))
        ++answers;
    EXPECT_EQ(answers, kRequests);
    EXPECT_EQ(counted_.load(), kRequests);
}

// A client that waits for a 100 Continue is told to go on by the front once
// the head is accepted, once only, and its body is read without a worker.
TEST_F(FrontServerTest, A100ContinueIsSentOnceBeforeTheBodyIsRead) {
    const auto sock = connect_loopback(port_);
    ASSERT_TRUE(sock && send_all(sock.get(),
                                 "POST /length HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n"
                                 "Connection: close\r\n\r\n"));
    EXPECT_EQ(read_until(sock.get(), "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(send_all(sock.get(), "12345"));
    const std::string reply = read_all(sock.get());
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    EXPECT_EQ(reply.find("100 Continue"), std::string::npos) << reply;
    EXPECT_NE(reply.find("length:5."), std::string::npos) << reply;
}

TEST_F(FrontServerTest, EmptyLinesBeforeARequestLineAreIgnored) {
    // One answer per request, in order: an empty line of its own draws no answer.
    const std::string cases[] = {
        "\r\nGET /one HTTP/1.1\r\nHost: x\r\n\r\n\r\nGET /two HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
        // Clients that end a body with an extra line break.
        "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\none\r\n"
        "GET /two HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
    };
    for (const std::string& request : cases) {
        const std::string reply = exchange(request);
        EXPECT_EQ(count_of(reply, "HTTP/1.1 200 OK"), 2u) << reply;
        EXPECT_EQ(reply.find(" 400 "), std::string::npos) << reply;
        EXPECT_NE(reply.find("http:/two"), std::string::npos) << reply;
    }
}

TEST_F(FrontServerTest, BareLineFeedsAreAnsweredAtOnce) {
    // The head deadline is far beyond the client's read time-out: only an
    // answer given at once reaches it.
    routed_.set_request_head_timeout(std::chrono::seconds(60));
    for (const char* request : {"GET /bare HTTP/1.1\nHost: x\n\n", "GET /bare HTTP/1.1\r\nHost: x\n\n",
                                "GET /bare HTTP/1.1\r\nHost: x\nAccept: */*\r\n\r\n"}) {
        const std::string reply = exchange(request);
        EXPECT_EQ(reply.rfind("HTTP/1.1 400 ", 0), 0u) << request << reply;
        EXPECT_NE(reply.find("\"type\":\"bad_request\""), std::string::npos) << reply;
        EXPECT_EQ(reply.find("http:/bare"), std::string::npos) << reply;
    }
}

TEST_F(FrontServerTest, PathWithNulIsRefused) {
    const std::string reply = exchange("GET /static/status.css%00.html HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(reply.rfind("HTTP/1.1 400 ", 0), 0u) << reply;
    EXPECT_NE(reply.find("Request path holds a NUL byte"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("http:/static"), std::string::npos) << reply;
}

TEST_F(FrontServerTest, StopEndsIdleConnectionsAtOnceAndRunningOnesAfterTheGrace) {
    routed_.set_read_timeout(60);
    const auto before_first_byte = connect_loopback(port_);
    const auto late = connect_loopback(port_);
    const auto part_body = connect_loopback(port_);
    ASSERT_TRUE(before_first_byte && late && part_body);
    ASSERT_TRUE(send_all(late.get(), "GET /late HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(
        send_all(part_body.get(), "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\npart"));
    for (int i = 0; i < 500 && !late_entered_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(late_entered_);

    routed_.abort_connections_after(std::chrono::seconds(2));
    routed_.set_server_socket(INVALID_SOCKET);
    EXPECT_TRUE(closes_within(before_first_byte.get(), std::chrono::seconds(3)));
    // A request being answered still gets its answer; one stuck reading its
    // body is cut off after the grace instead of its 60 s read time-out.
    EXPECT_NE(read_all(late.get()).find("late answer"), std::string::npos);
    EXPECT_TRUE(closes_within(part_body.get(), std::chrono::seconds(20)));
}

// Clients that send nothing, or trickle a head that never ends, wait without
// a worker: with a thousand of them open, another client is answered at once.
TEST_F(FrontServerTest, SilentAndTricklingClientsHoldNoWorker) {
    constexpr size_t kWaiting = 1000;
    if (utils::raise_open_file_limit() < 2 * kWaiting + 256) GTEST_SKIP() << "too few file descriptors";
    // Long enough that none of them is cut off while the probe runs.
    routed_.set_keep_alive_timeout(120);
    routed_.set_request_head_timeout(std::chrono::seconds(120));
    std::vector<UniqueFd> silent;
    std::vector<UniqueFd> trickling;
    for (size_t i = 0; i < kWaiting; ++i) {
        UniqueFd sock = connect_loopback(port_);
        ASSERT_TRUE(sock) << i;
        if (i % 2 == 0) {
            silent.push_back(std::move(sock));
        } else {
            ASSERT_TRUE(send_all(sock.get(), "GET /v1/models HTTP/1.1\r\nHost: x\r\nX-Pad: "));
            trickling.push_back(std::move(sock));
        }
    }
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        while (!done) {
            for (const UniqueFd& sock : trickling) send_all(sock.get(), "p");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    // The probe: the slowest of a few requests, each on a connection of its own.
    std::chrono::steady_clock::duration slowest{};
    for (int i = 0; i < 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const std::string reply = exchange("GET /v1/models HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
        EXPECT_NE(reply.find("http:/v1/models"), std::string::npos) << reply;
    }
    done = true;
    trickle.join();
    const auto slowest_ms = std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count();
    RecordProperty("slowest_ms", std::to_string(slowest_ms));
    std::printf("slowest answer beside %zu waiting clients: %lld ms\n", kWaiting, static_cast<long long>(slowest_ms));
    // Generous for a loaded machine; a worker held by each waiting client
    // makes it seconds.
    EXPECT_LT(slowest_ms, 1500);
    // The waiting clients were all still open: none was answered or closed.
    for (const UniqueFd& sock : silent) {
        pollfd p{sock.get(), POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 0), 0);
    }
}

// A new connection's first bytes come with its connect (read at its accept),
// in parts, or after a silence (read once the connection waited in the
// loop): an HTTP request is answered on a socket that keeps alive as the
// listening one does, is closed on exec, blocks, and knows its addresses; an
// upgrade is handed over whole.
TEST_F(FrontServerTest, ANewConnectionIsServedHoweverItsFirstBytesCome) {
    using std::chrono::milliseconds;
    struct Timing {
        const char* name;
        milliseconds before;  // after the connect
        size_t first_part;    // bytes sent first
        milliseconds between;
    };
    const Timing timings[] = {
        {"with the connect", milliseconds(0), std::string::npos, milliseconds(0)},
        {"in two parts", milliseconds(0), 7, milliseconds(100)},
        {"after a silence", milliseconds(300), std::string::npos, milliseconds(0)},
    };
    int idle = 0;
    socklen_t length = sizeof idle;
    ASSERT_EQ(::getsockopt(front_->front().listening_socket(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, &length), 0);
    const std::string upgrade =
        "GET /v1/realtime HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
    const std::string plain = "GET /socket HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    for (const Timing& timing : timings) {
        for (const std::string* const asked : {&plain, &upgrade}) {
            const std::string& request = *asked;
            const size_t upgrades = upgrade_count();
            const auto sock = connect_loopback(port_);
            ASSERT_TRUE(sock) << timing.name;
            sockaddr_in mine{};
            socklen_t mine_length = sizeof mine;
            ASSERT_EQ(::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&mine), &mine_length), 0);
            std::this_thread::sleep_for(timing.before);
            const size_t first = std::min(timing.first_part, request.size());
            ASSERT_TRUE(send_all(sock.get(), request.substr(0, first))) << timing.name;
            std::this_thread::sleep_for(timing.between);
            if (first < request.size()) {
                ASSERT_TRUE(send_all(sock.get(), request.substr(first))) << timing.name;
            }
            const std::string reply = read_all(sock.get());
            if (asked == &upgrade) {
                EXPECT_NE(reply.find("101 Switching Protocols"), std::string::npos) << timing.name << reply;
                ASSERT_EQ(upgrade_count(), upgrades + 1) << timing.name;
                std::lock_guard<std::mutex> lock(mutex_);
                EXPECT_EQ(upgrades_.back(), upgrade) << timing.name;
                continue;
            }
            EXPECT_EQ(upgrade_count(), upgrades) << timing.name;
            EXPECT_TRUE(reply.ends_with("keepalive=1 idle=" + std::to_string(idle) +
                                        " cloexec=1 nonblock=0 127.0.0.1:" + std::to_string(ntohs(mine.sin_port)) +
                                        " 127.0.0.1:" + std::to_string(port_)))
                << timing.name << reply;
        }
    }
}

// A route sees the client close its side while its request is answered,
// whether the request was read at the connection's accept or after a wait.
TEST_F(FrontServerTest, ARouteSeesItsClientCloseOnANewAndOnAKeptConnection) {
    for (const bool kept : {false, true}) {
        gone_entered_ = false;
        const auto sock = connect_loopback(port_);
        ASSERT_TRUE(sock);
        if (kept) {
            ASSERT_TRUE(send_all(sock.get(), "GET /one HTTP/1.1\r\nHost: x\r\n\r\n"));
            ASSERT_NE(read_until(sock.get(), "http:/one").find("http:/one"), std::string::npos);
        }
        ASSERT_TRUE(send_all(sock.get(), "GET /gone HTTP/1.1\r\nHost: x\r\n\r\n"));
        for (int i = 0; i < 1000 && !gone_entered_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(gone_entered_) << kept;
        ::shutdown(sock.get(), SHUT_WR);
        EXPECT_TRUE(read_all(sock.get()).ends_with("saw the close")) << kept;
    }
}

TEST_F(FrontServerTest, ASilentConnectionIsClosedAtTheIdleLimit) {
    routed_.set_keep_alive_timeout(3);
    const auto start = std::chrono::steady_clock::now();
    const auto sock = connect_loopback(port_);
    ASSERT_TRUE(sock);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    pollfd open{sock.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&open, 1, 0), 0);
    EXPECT_TRUE(closes_within(sock.get(), std::chrono::seconds(6)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
}

// Every worker is held by a request (the front's default of 8): the
// connections that come meanwhile wait in the accept queue, and each is
// answered once the workers are free.
TEST_F(FrontServerTest, MoreConnectionsAtOnceThanWorkersAreAllAnswered) {
    constexpr size_t kQueued = 100;
    const std::vector<UniqueFd> held = hold_every_worker();
    if (HasFailure()) return;
    const std::vector<UniqueFd> queued =
        send_requests(kQueued, [](size_t i) { return "/queued/" + std::to_string(i); });
    if (HasFailure()) return;
    held_gate_.open();
    for (const UniqueFd& sock : held) EXPECT_NE(read_all(sock.get()).find("held answer"), std::string::npos);
    for (size_t i = 0; i < kQueued; ++i) {
        const std::string reply = read_all(queued[i].get());
        EXPECT_TRUE(reply.ends_with("http:/queued/" + std::to_string(i))) << i << reply;
    }
}

// The workers started are no bound: a request that comes while every one of
// them answers (holds a stream, say) finds one more.
TEST_F(FrontServerTest, ARequestIsAnsweredWhileEveryStartedWorkerAnswersAnother) {
    const std::vector<UniqueFd> held = hold_every_worker();
    if (HasFailure()) return;
    EXPECT_NE(exchange("GET /more HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").find("http:/more"),
              std::string::npos);
    EXPECT_EQ(held_entered_, 8u);
}

// A burst that grew the workers beyond the base and holds them all: the one
// left waiting stays past the idle time that ends a spare worker, so a request
// that comes later is answered.
TEST_F(FrontServerTest, ARequestLongAfterABurstThatHoldsEveryWorkerIsAnswered) {
    const std::vector<UniqueFd> held = hold_every_worker(24);
    if (HasFailure()) return;
    std::this_thread::sleep_for(ConnectionLoop::kSpareIdle * 5 / 2);
    EXPECT_NE(exchange("GET /later HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").find("http:/later"),
              std::string::npos);
    held_gate_.open();
}

// The stop comes while connections wait to be accepted, while the workers
// freed by it accept them, and while silent ones wait for their first
// bytes: requests being answered get their answers, every other connection
// ends, and nothing is accepted afterwards.
TEST_F(FrontServerTest, AStopEndsConnectionsWaitingToBeAcceptedOrBeingAccepted) {
    constexpr size_t kQueued = 100;
    const std::vector<UniqueFd> held = hold_every_worker();
    if (HasFailure()) return;
    const std::vector<UniqueFd> queued = send_requests(kQueued, [](size_t) { return std::string("/queued"); });
    if (HasFailure()) return;
    std::vector<UniqueFd> silent;
    for (int i = 0; i < 3; ++i) silent.push_back(connect_loopback(port_));

    // As the listener stops its servers: ending first, then the listening socket.
    routed_.set_server_socket(INVALID_SOCKET);
    std::thread freeing([this] { held_gate_.open(); });
    front_->front().stop_listening();
    freeing.join();

    for (const UniqueFd& sock : held) EXPECT_NE(read_all(sock.get()).find("held answer"), std::string::npos);
    // One whose request had come whole may still be answered; none is left waiting or cut short.
    for (const UniqueFd& sock : queued) {
        std::string reply;
        EXPECT_TRUE(closes_within(sock.get(), std::chrono::seconds(10), &reply));
        EXPECT_TRUE(reply.empty() || reply.ends_with("\r\n\r\nhttp:/queued")) << reply;
    }
    for (const UniqueFd& sock : silent) EXPECT_TRUE(closes_within(sock.get(), std::chrono::seconds(10)));
    EXPECT_FALSE(connect_loopback(port_));
}

// Out of descriptors, connections wait in the accept queue (an accept
// already waiting may hold one number, so one of them may be taken), and the
// server does not spin meanwhile; all are served once descriptors are free
// again. The connections stay open, so none gives its number back.
TEST_F(FrontServerTest, OutOfDescriptorsConnectionsWaitAndAreServedOnceSomeAreFree) {
    constexpr size_t kClients = 3;
    // Answered, so the front has every descriptor it needs before they run out.
    ASSERT_NE(exchange("GET /ready HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").find("http:/ready"),
              std::string::npos);
    // Made before, connected after the descriptors ran out.
    std::vector<UniqueFd> clients;
    const timeval read_timeout{5, 0};
    for (size_t i = 0; i < kClients; ++i) {
        clients.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(clients.back());
        ::setsockopt(clients.back().get(), SOL_SOCKET, SO_RCVTIMEO, &read_timeout, sizeof read_timeout);
    }
    const auto address = utils::numeric_address(AF_INET, "127.0.0.1", port_);
    ASSERT_TRUE(address);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<UniqueFd> fillers;
    {
        const UniqueFd lowest(::fcntl(0, F_DUPFD_CLOEXEC, 0));
        ASSERT_TRUE(lowest);
        rlimit lowered = saved;
        lowered.rlim_cur = static_cast<rlim_t>(lowest.get()) + 16;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    }
    const utils::ScopeExit restore([&saved] { ::setrlimit(RLIMIT_NOFILE, &saved); });
    // Every number below the limit taken.
    for (UniqueFd fd(::fcntl(0, F_DUPFD_CLOEXEC, 0)); fd; fd = UniqueFd(::fcntl(0, F_DUPFD_CLOEXEC, 0)))
        fillers.push_back(std::move(fd));
    const auto cpu_time = [] {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    };
    for (size_t i = 0; i < kClients; ++i) {
        ASSERT_EQ(::connect(clients[i].get(), address->get(), address->length), 0) << std::strerror(errno);
        ASSERT_TRUE(send_all(clients[i].get(), "GET /client/" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    const auto cpu_before = cpu_time();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto cpu_spent = cpu_time() - cpu_before;
    size_t answered = 0;
    for (const UniqueFd& sock : clients) {
        pollfd waiting{sock.get(), POLLIN, 0};
        answered += static_cast<size_t>(::poll(&waiting, 1, 0));
    }
    EXPECT_LE(answered, 1u);
    fillers.resize(fillers.size() - kClients);
    EXPECT_LT(cpu_spent, std::chrono::milliseconds(250));
    for (size_t i = 0; i < kClients; ++i) {
        const std::string path = "http:/client/" + std::to_string(i);
        EXPECT_NE(read_until(clients[i].get(), path).find(path), std::string::npos) << i;
    }
}

// Two fronts share the process's turns, as a server's IPv4 and IPv6
// listeners do: clients that pipeline their requests on one hold back none of
// the kept-alive clients of the other. The fronts run on two CPUs (the turns
// too, of a process whose first front this is) and the clients on the CPUs
// left, one thread driving them all as a load generator does. Two clients of
// the first front keep both turns busy with requests sent at once before the
// others send theirs; when one of the other front's clients has the count of
// answers that ends the run, each of them has four fifths of it at least.
TEST(FrontsSharingTheTurns, PipelinesOnOneHoldBackNoKeptClientOfTheOther) {
    constexpr size_t kPipelining = 2;
    constexpr size_t kOthers = 14;
    constexpr size_t kAhead = 9000;  // each pipelining client's requests, sent at once
    constexpr size_t kCount = 600;   // the count that ends the run, of any of the others
    cpu_set_t own;
    CPU_ZERO(&own);
    ASSERT_EQ(::sched_getaffinity(0, sizeof own, &own), 0);
    if (CPU_COUNT(&own) < 3) GTEST_SKIP() << "needs three CPUs";
    cpu_set_t fronts_cpus;
    cpu_set_t clients_cpus;
    CPU_ZERO(&fronts_cpus);
    CPU_ZERO(&clients_cpus);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &own)) continue;
        CPU_SET(cpu, taken++ < 2 ? &fronts_cpus : &clients_cpus);
    }
    const utils::ScopeExit restore([&] { ::sched_setaffinity(0, sizeof own, &own); });
    RequestMiddleware middleware{nullptr, nullptr};
    RoutedHttpServer first;
    RoutedHttpServer second;
    for (RoutedHttpServer* routed : {&first, &second}) {
        middleware.install(*routed);
        routed->set_keep_alive_max_count(2 * kAhead);
        routed->Get("/live", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("{\"status\":\"ok\"}", "application/json");
        });
    }
    // Threads take the affinity of the thread that starts them.
    ASSERT_EQ(::sched_setaffinity(0, sizeof fronts_cpus, &fronts_cpus), 0);
    LoopbackFront pipelined(first);
    LoopbackFront kept(second);
    ASSERT_EQ(::sched_setaffinity(0, sizeof clients_cpus, &clients_cpus), 0);
    // The process's turns follow the affinity of the first front it made.
    if (RunGate::process().turns() != 2) GTEST_SKIP() << "an earlier test made the process's turns: run this one alone";

    const std::string request = "GET /live HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<testing::CountedClient> clients(kPipelining + kOthers);
    for (size_t c = 0; c < clients.size(); ++c) {
        clients[c].sock = connect_loopback(c < kPipelining ? pipelined.port() : kept.port());
        ASSERT_TRUE(clients[c].sock);
    }
    std::string all_at_once;
    for (size_t i = 0; i < kAhead; ++i) all_at_once += request;
    std::vector<std::thread> senders;
    for (size_t c = 0; c < kPipelining; ++c)
        senders.emplace_back([&, c] { send_all(clients[c].sock.get(), all_at_once); });
    // Closing a pipelining connection ends its sender's send, should one still be under way.
    const utils::ScopeExit join([&] {
        for (size_t c = 0; c < kPipelining; ++c) ::shutdown(clients[c].sock.get(), SHUT_RDWR);
        for (std::thread& sender : senders) sender.join();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string under_way;
    for (size_t i = 0; i < kCount; ++i) under_way += request;
    for (size_t c = kPipelining; c < clients.size(); ++c) ASSERT_TRUE(send_all(clients[c].sock.get(), under_way));
    // After each answer, each of the others sends its next request.
    ASSERT_TRUE(testing::count_answers(clients, kPipelining, request, [&] {
        const auto done = [](size_t count) { return [count](const auto& c) { return c.answers >= count; }; };
        return std::any_of(clients.begin(), clients.begin() + kPipelining, done(kAhead)) ||
               std::any_of(clients.begin() + kPipelining, clients.end(), done(kCount));
    }));
    size_t fewest = kCount;
    for (size_t c = kPipelining; c < clients.size(); ++c) fewest = std::min(fewest, clients[c].answers);
    const std::string counts = testing::answer_counts(clients);
    std::printf("answers per client, the pipelining ones first: %s\n", counts.c_str());
    EXPECT_GE(5 * fewest, 4 * kCount) << "answers per client: " << counts;
}

TEST(WebSocketPath, PrefixesAndExactNames) {
    EXPECT_TRUE(is_websocket_path("/realtime"));
    EXPECT_TRUE(is_websocket_path("/api/v0/spans/stream"));
    EXPECT_TRUE(is_websocket_path("/v1/logs/stream"));
    EXPECT_FALSE(is_websocket_path("/v1"));
    EXPECT_FALSE(is_websocket_path("/v1/v1/realtime"));
    EXPECT_FALSE(is_websocket_path("/api/v2/realtime"));
    EXPECT_FALSE(is_websocket_path("/realtime/"));
}

}  // namespace
}  // namespace nimbo
