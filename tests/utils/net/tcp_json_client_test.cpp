#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "server/utils/net/tcp_json_client.h"
#include "tests/support/loopback_socket.h"

using nimbo::utils::TcpJsonClient;
using json = nlohmann::json;

namespace {

// A one-connection peer on 127.0.0.1 that the test drives byte by byte.
class Peer {
public:
    std::string endpoint() const { return "tcp://127.0.0.1:" + std::to_string(listener_.port); }
    int port() const { return listener_.port; }

    void accept_one() { conn_.reset(accept4(listener_.fd.get(), nullptr, nullptr, SOCK_CLOEXEC)); }
    void write(const std::string& bytes) {
        ASSERT_EQ(::send(conn_.get(), bytes.data(), bytes.size(), 0), (ssize_t)bytes.size());
    }
    void drop() { conn_.reset(); }
    // Reads until a line feed arrives (or the time limit passes).
    std::string read_line() {
        std::string out;
        char c;
        for (;;) {
            pollfd p{conn_.get(), POLLIN, 0};
            if (poll(&p, 1, 10000) != 1) return out;
            if (recv(conn_.get(), &c, 1, 0) != 1) return out;
            if (c == '\n') return out;
            out += c;
        }
    }
    // Reads in large chunks until what arrived ends with `tail` (or the time limit passes).
    std::string read_until(const std::string& tail) {
        std::string out;
        char chunk[65536];
        while (!out.ends_with(tail)) {
            pollfd p{conn_.get(), POLLIN, 0};
            if (poll(&p, 1, 10000) != 1) return out;
            const ssize_t n = recv(conn_.get(), chunk, sizeof chunk, 0);
            if (n <= 0) return out;
            out.append(chunk, static_cast<size_t>(n));
        }
        return out;
    }

private:
    nimbo::testing::LoopbackListener listener_{0, 1};
    nimbo::utils::UniqueFd conn_;
};

class Inbox {
public:
    TcpJsonClient::MessageCallback callback() {
        return [this](const json& v) {
            std::lock_guard<std::mutex> lock(mutex_);
            values_.push_back(v);
            cv_.notify_all();
        };
    }
    // Waits until n values have arrived; returns what is there.
    std::vector<json> wait_for(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return values_.size() >= n; });
        return values_;
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return values_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<json> values_;
};

}  // namespace

TEST(TcpJsonClient, RefusesEndpointsItCannotUse) {
    Peer peer;
    const std::string port = std::to_string(peer.port());
    for (const std::string& endpoint :
         {"tcp://localhost:" + port, "udp://127.0.0.1:" + port, std::string("tcp://127.0.0.1"),
          std::string("tcp://127.0.0.1:"), std::string("tcp://"), std::string("tcp://:9"),
          std::string("tcp://127.0.0.1:abc"), std::string("tcp://127.0.0.1:70000")}) {
        TcpJsonClient client;
        EXPECT_FALSE(client.connect(endpoint, {})) << endpoint;
        EXPECT_FALSE(client.connected());
    }
}

TEST(TcpJsonClient, RefusedConnectionIsFalse) {
    int port;
    {
        Peer gone;
        port = gone.port();
    }
    TcpJsonClient client;
    EXPECT_FALSE(client.connect("tcp://127.0.0.1:" + std::to_string(port), {}));
}

// A listener that takes no connection: once its queue is full a connect gives up after its time-out,
// not after the kernel's minutes of retries.
TEST(TcpJsonClient, APeerThatTakesNoConnectionFailsTheConnectAfterItsTimeout) {
    Peer peer;  // never accepts; its queue holds two
    std::vector<std::unique_ptr<TcpJsonClient>> queued;
    std::chrono::steady_clock::duration failed_after{};
    for (int i = 0; i < 8 && failed_after == std::chrono::steady_clock::duration{}; ++i) {
        auto client = std::make_unique<TcpJsonClient>();
        const auto started = std::chrono::steady_clock::now();
        if (client->connect(peer.endpoint(), {}, std::chrono::milliseconds(300))) {
            queued.push_back(std::move(client));
        } else {
            failed_after = std::chrono::steady_clock::now() - started;
        }
    }
    EXPECT_FALSE(queued.empty());
    EXPECT_GE(failed_after, std::chrono::milliseconds(250));
    EXPECT_LT(failed_after, std::chrono::seconds(3));
}

TEST(TcpJsonClient, FramesIncomingLines) {
    Peer peer;
    Inbox inbox;
    TcpJsonClient client;
    ASSERT_TRUE(client.connect(peer.endpoint(), inbox.callback()));
    peer.accept_one();
    EXPECT_TRUE(client.connected());

    peer.write("{\"a\":1}\n{\"b\":2}\n");  // two values in one write
    peer.write("{\"split\":");             // one value across two writes
    ASSERT_EQ(inbox.wait_for(2).size(), 2u);
    peer.write("true}\r\n\n not json\n");  // CRLF, an empty line, garbage
    peer.write(std::string(70000, 'x'));   // an over-long fragment is dropped
    peer.write("\n[3]\n");

    auto values = inbox.wait_for(4);
    ASSERT_EQ(values.size(), 4u);
    EXPECT_EQ(values[0], json({{"a", 1}}));
    EXPECT_EQ(values[1], json({{"b", 2}}));
    EXPECT_EQ(values[2], json({{"split", true}}));
    EXPECT_EQ(values[3], json::array({3}));
    EXPECT_TRUE(client.connected());
}

TEST(TcpJsonClient, SendsCompactLines) {
    Peer peer;
    TcpJsonClient client;
    ASSERT_TRUE(client.connect(peer.endpoint(), {}));
    peer.accept_one();
    client.send_json({{"type", "audio"}, {"text", "h\xc3\xa4"}});
    EXPECT_EQ(peer.read_line(), "{\"text\":\"h\xc3\xa4\",\"type\":\"audio\"}");
    EXPECT_THROW(client.send_json(json("\xff")), json::exception);
    client.send_json(json::array({1, 2}));  // still usable after a bad value
    EXPECT_EQ(peer.read_line(), "[1,2]");
}

TEST(TcpJsonClient, AThrowingHandlerDoesNotEndTheConnection) {
    Peer peer;
    Inbox inbox;
    auto record = inbox.callback();
    TcpJsonClient client;
    ASSERT_TRUE(client.connect(peer.endpoint(), [&](const json& v) {
        record(v);
        if (v.is_string()) throw std::runtime_error("handler failed");
    }));
    peer.accept_one();
    peer.write("\"boom\"\n{\"after\":1}\n");
    auto values = inbox.wait_for(2);
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[1], json({{"after", 1}}));
    EXPECT_TRUE(client.connected());
}

TEST(TcpJsonClient, PeerCloseEndsTheConnectionQuietly) {
    Peer peer;
    TcpJsonClient client;
    ASSERT_TRUE(client.connect(peer.endpoint(), {}));
    peer.accept_one();
    peer.drop();
    for (int i = 0; i < 1000 && client.connected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(client.connected());
    client.send_json({{"ignored", true}});  // returns normally, sends nothing

    // The same object connects again.
    Peer second;
    ASSERT_TRUE(client.connect(second.endpoint(), {}));
    second.accept_one();
    client.send_json(1);
    EXPECT_EQ(second.read_line(), "1");
    client.close();
    EXPECT_FALSE(client.connected());
}

TEST(TcpJsonClient, APeerThatStopsReadingNeverHoldsTheSenderAndLosesTheConnectionAtTheBound) {
    Peer peer;
    TcpJsonClient client;
    ASSERT_TRUE(client.connect(peer.endpoint(), {}));
    peer.accept_one();
    // 32 lines of 1 MiB, past the bound and any socket buffer, the peer reading none of them.
    const json line = std::string(1 << 20, 'a');
    auto sends = std::async(std::launch::async, [&] {
        for (int i = 0; i < 32; ++i) client.send_json(line);
    });
    const bool returned = sends.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    peer.drop();  // frees a sender still held, so the test ends either way
    sends.wait();
    EXPECT_TRUE(returned) << "send_json waited on a peer that reads nothing";
    EXPECT_FALSE(client.connected());
}

TEST(TcpJsonClient, PeersThatStopReadingHoldTheSharedBoundTogetherAndTheLargestQueuesGoFirst) {
    constexpr size_t kMiB = 1 << 20;
    // Queues of 2, 3 and five of 7 MiB, filled one after another: 33 MiB at the sixth and 40 at the
    // seventh, each under its own bound. Past the shared one a queue of 7 MiB goes each time, never
    // the one filling while it is smaller, nor a small one, nor the queue of a peer that reads.
    const std::vector<size_t> fills = {2 * kMiB, 3 * kMiB, 7 * kMiB, 7 * kMiB, 7 * kMiB, 7 * kMiB, 7 * kMiB};
    ASSERT_LT(fills[0] + fills[1] + 3 * fills[2], TcpJsonClient::kMaxTotalQueuedBytes);
    std::vector<std::unique_ptr<Peer>> peers;
    std::vector<std::unique_ptr<TcpJsonClient>> clients;
    for (size_t i = 0; i < fills.size(); ++i) {
        peers.push_back(std::make_unique<Peer>());
        clients.push_back(std::make_unique<TcpJsonClient>());
        ASSERT_TRUE(clients.back()->connect(peers.back()->endpoint(), {}));
        peers.back()->accept_one();
    }
    Peer reader;
    TcpJsonClient reading;
    ASSERT_TRUE(reading.connect(reader.endpoint(), {}));
    reader.accept_one();
    auto read = std::async(std::launch::async, [&] { return reader.read_until("\"end\"\n"); });

    const json line = std::string(64 * 1024, 'a');
    const json small = std::string(1000, 'r');
    size_t read_lines = 0;
    size_t most_held = 0;
    for (size_t i = 0; i < fills.size(); ++i) {
        // Past what the kernel takes unread, which a socket's buffer bounds.
        for (int sent = 0; sent < 512 && clients[i]->connected() && clients[i]->queued_bytes() < fills[i]; ++sent) {
            clients[i]->send_json(line);
            most_held = std::max(most_held, TcpJsonClient::total_queued_bytes());
            reading.send_json(small);
            ++read_lines;
            most_held = std::max(most_held, TcpJsonClient::total_queued_bytes());
        }
        EXPECT_TRUE(clients[i]->connected()) << "client " << i << ", filled to " << clients[i]->queued_bytes();
    }
    reading.send_json("end");
    const std::string got = read.get();
    EXPECT_EQ(static_cast<size_t>(std::count(got.begin(), got.end(), '\n')), read_lines + 1);
    EXPECT_TRUE(reading.connected());

    EXPECT_LE(most_held, TcpJsonClient::kMaxTotalQueuedBytes);
    std::vector<size_t> closed;
    for (size_t i = 0; i < clients.size(); ++i) {
        if (!clients[i]->connected()) closed.push_back(i);
    }
    ASSERT_EQ(closed.size(), 2u) << "held together: " << TcpJsonClient::total_queued_bytes();
    // The queues filled before the sixth, or the sixth's before the seventh: never the filling one.
    EXPECT_TRUE(closed[0] >= 2 && closed[0] <= 4) << closed[0];
    EXPECT_TRUE(closed[1] >= 3 && closed[1] <= 5) << closed[1];
    EXPECT_TRUE(clients[0]->connected() && clients[1]->connected() && clients[6]->connected());
    clients.clear();
    reading.close();
    EXPECT_EQ(TcpJsonClient::total_queued_bytes(), 0u);
}

TEST(TcpJsonClient, ClientsThatGoAwayWhileOthersPassTheSharedBoundLeaveNothingCounted) {
    // Six threads fill stalled queues of 6 MiB, 36 together; then half drop their clients while the
    // others send on, so that the clients being ended for the shared bound close and go away meanwhile.
    constexpr int kThreads = 6;
    constexpr size_t kFill = 6 << 20;
    const json line = std::string(256 * 1024, 'a');
    std::barrier filled(kThreads);
    auto churn = [&](int thread) {
        for (int round = 0; round < 5; ++round) {
            Peer peer;
            auto client = std::make_unique<TcpJsonClient>();
            EXPECT_TRUE(client->connect(peer.endpoint(), {}));
            peer.accept_one();
            for (int sent = 0; sent < 128 && client->connected() && client->queued_bytes() < kFill; ++sent)
                client->send_json(line);
            filled.arrive_and_wait();
            if ((thread + round) % 2 == 0) {
                if (round % 4 == 0) client->close();
                client.reset();
            } else {
                for (int sent = 0; sent < 16; ++sent) client->send_json(line);
            }
        }
    };
    std::vector<std::future<void>> threads;
    for (int i = 0; i < kThreads; ++i) threads.push_back(std::async(std::launch::async, churn, i));
    for (auto& thread : threads) thread.get();
    EXPECT_EQ(TcpJsonClient::total_queued_bytes(), 0u);
}
