/*
 * Checks what WrappedServer answers by itself while no child process runs: its identity, its
 * state, and the JSON errors for operations it cannot serve. IdleServer never starts anything, so
 * these replies come from the base class and need no backend. Failures are returned as JSON
 * objects, not thrown.
 */
#include "server/wrapped_server.h"

#include <gtest/gtest.h>

#include "nimbo/model_info.h"

namespace nimbo {
namespace {

// A backend that loads nothing; enough for the base's own answers.
class IdleServer : public WrappedServer {
public:
    IdleServer() : WrappedServer("idle-server", "info", nullptr, nullptr) {}
    void load(const std::string&, const ModelInfo&, const models::RecipeOptions&, bool) override {}
};

TEST(WrappedServerBase, InstanceIdsCountUp) {
    IdleServer first;
    IdleServer second;
    // The exact step of one holds because no other server is constructed between these two.
    EXPECT_EQ(second.instance_id, first.instance_id + 1);
}

TEST(WrappedServerBase, WithoutChildNamesPortZeroAndIsStopped) {
    IdleServer server;
    EXPECT_EQ(server.base_url(), "http://127.0.0.1:0");
    EXPECT_EQ(server.port(), 0);
    EXPECT_EQ(server.pid(), 0);
    EXPECT_TRUE(server.process_info().launch_command.empty());
    EXPECT_EQ(server.backend_health(), "stopped");
    EXPECT_FALSE(server.is_alive());
    // Stopping without a child is allowed, and so is stopping twice; the state stays "stopped".
    server.stop_process();
    server.stop_process();
    EXPECT_EQ(server.backend_health(), "stopped");
}

TEST(WrappedServerBase, UnservedOperationsAnswerTheUnsupportedError) {
    IdleServer server;
    // The message is built from the server's name and the operation. It is compared in full once;
    // the other operations check only their own part of it.
    const nlohmann::json expected = {
        {"error",
         {{"code", "model_not_applicable"},
          {"message",
           "idle-server does not support chat completion. Use the appropriate endpoint for this model type instead."},
          {"type", "unsupported_operation"}}}};
    EXPECT_EQ(server.chat_completion({}), expected);
    EXPECT_NE(server.completion({})["error"]["message"].get<std::string>().find("support text completion."),
              std::string::npos);
    EXPECT_NE(server.responses({})["error"]["message"].get<std::string>().find("support responses."),
              std::string::npos);
}

TEST(WrappedServerBase, NotLoadedServerForwardsNothing) {
    IdleServer server;
    const nlohmann::json reply = server.forward_request("/v1/x", nlohmann::json{{"a", 1}});
    EXPECT_EQ(reply,
              (nlohmann::json{{"error", {{"message", "No model loaded: idle-server"}, {"type", "model_not_loaded"}}}}));
}

TEST(WrappedServerBase, ResetIsRecordedOnceAndReported) {
    // The first reason wins, so a later request cannot hide the original cause.
    IdleServer server;
    server.request_backend_reset_from_watchdog("first");
    server.request_backend_reset_from_watchdog("second");
    EXPECT_EQ(server.watchdog_reset_reason(), "first");
    EXPECT_TRUE(server.is_watchdog_reset());
    EXPECT_EQ(server.backend_health(), "watchdog_reset");
    // No model is loaded here either, yet the reply reports the reset and not "model_not_loaded":
    // the reset takes precedence, and retryable tells the caller that another attempt makes sense.
    const nlohmann::json reply = server.forward_get_request("/health");
    EXPECT_EQ(
        reply["error"]["details"],
        (nlohmann::json{
            {"backend", "idle-server"}, {"code", "backend_watchdog_reset"}, {"reason", "first"}, {"retryable", true}}));
    EXPECT_EQ(reply["error"]["type"], "backend_error");
}

}  // namespace
}  // namespace nimbo
