#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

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
