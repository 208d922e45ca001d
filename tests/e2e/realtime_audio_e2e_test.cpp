// The audio realtime sessions hold on the real nimbarid: all of them
// together keep at most what the max_realtime_audio_mb setting says, each
// refusing an append past it with the event a full buffer gets, and what one
// clears, or held when it closed, is free for the others.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/utils/json/json_file.h"
#include "tests/e2e/nimbarid_child.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/websocket_client.h"

namespace {

using namespace std::chrono_literals;
using nimbo::testing::Nimbarid;
using nimbo::testing::ScopedTempDir;
using nimbo::testing::WebSocketClient;
using nlohmann::json;

// Two seconds of 16 kHz 16-bit silence: the detector never hears speech in it.
constexpr size_t kChunkBytes = 64 * 1024;

const json& append_silence() {
    static const json message = {{"audio", nimbo::utils::base64_encode(std::string(kChunkBytes, '\0'))},
                                 {"type", "input_audio_buffer.append"}};
    return message;
}

class RealtimeAudioTest : public ::testing::Test {
protected:
    std::unique_ptr<Nimbarid> start(const json& settings) {
        port_ = nimbo::testing::free_loopback_port();
        std::filesystem::create_directories(dir_ / "config");
        std::ofstream(dir_ / "config" / "config.json") << settings.dump();
        auto server = std::make_unique<Nimbarid>(
            dir_, std::vector<std::string>{"--no-broadcast", "--port", std::to_string(port_), "--host", "127.0.0.1",
                                           (dir_ / "cache").string(), (dir_ / "config").string()});
        EXPECT_TRUE(server->wait_for_output("HTTP server listening on 127.0.0.1:" + std::to_string(port_)))
            << server->out() << server->err();
        return server;
    }

    std::unique_ptr<WebSocketClient> open_session() {
        auto session = std::make_unique<WebSocketClient>(port_, "/realtime");
        EXPECT_EQ(session->status(), 101);
        for (auto event = session->receive_json(30s); event; event = session->receive_json(30s)) {
            if ((*event)["type"] == "session.created") return session;
        }
        ADD_FAILURE() << "no session.created";
        return session;
    }

    ScopedTempDir dir_;
    int port_ = 0;
};

// The appends the session's messages so far were refused, counted up to the
// answer to a probe sent after them (each is answered in turn).
int refusals_so_far(WebSocketClient& session) {
    session.send_json({{"type", "probe"}});
    int refused = 0;
    for (auto event = session.receive_json(30s); event; event = session.receive_json(30s)) {
        if ((*event)["type"] != "error") continue;
        const std::string message = (*event)["error"]["message"];
        if (message == "Unknown message type: probe") return refused;
        EXPECT_TRUE(message.starts_with("Audio buffer is full: commit or clear it before appending more")) << message;
        EXPECT_EQ((*event)["error"]["type"], "invalid_request_error");
        ++refused;
    }
    ADD_FAILURE() << "no answer to the probe";
    return refused;
}

TEST_F(RealtimeAudioTest, SessionsTogetherKeepAtMostTheSettingsAudio) {
    auto server = start({{"max_realtime_audio_mb", 1}});
    std::vector<std::unique_ptr<WebSocketClient>> sessions;
    for (int i = 0; i < 4; ++i) sessions.push_back(open_session());
    // A MiB holds 16 chunks; four sessions offer six each, in turn.
    constexpr int kHeld = (1 << 20) / kChunkBytes;
    constexpr int kOffered = 6;
    for (int round = 0; round < kOffered; ++round) {
        for (auto& session : sessions) ASSERT_TRUE(session->send_json(append_silence()));
    }
    std::vector<int> refused;
    for (auto& session : sessions) refused.push_back(refusals_so_far(*session));
    EXPECT_EQ(refused[0] + refused[1] + refused[2] + refused[3], 4 * kOffered - kHeld);

    // What one clears is free for another, and no more.
    sessions[0]->send_json({{"type", "input_audio_buffer.clear"}});
    for (auto event = sessions[0]->receive_json(30s); event && (*event)["type"] != "input_audio_buffer.cleared";
         event = sessions[0]->receive_json(30s)) {}
    for (int i = refused[0]; i <= kOffered; ++i) sessions[3]->send_json(append_silence());
    EXPECT_EQ(refusals_so_far(*sessions[3]), 1);

    // What a session held is free once it closed.
    const int held_by_second = kOffered - refused[1];
    ASSERT_GT(held_by_second, 0);
    sessions[1].reset();
    bool freed = false;
    for (const auto until = std::chrono::steady_clock::now() + 30s;
         !freed && std::chrono::steady_clock::now() < until;) {
        sessions[2]->send_json(append_silence());
        freed = refusals_so_far(*sessions[2]) == 0;
    }
    ASSERT_TRUE(freed);
    for (int i = 1; i <= held_by_second; ++i) sessions[2]->send_json(append_silence());
    EXPECT_EQ(refusals_so_far(*sessions[2]), 1);
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0) << server->err();
}

}  // namespace
