/*
 * Drives real child processes through NativeProcess to pin down its life cycle: start, stop, a
 * child that ends by itself, destruction while running, a failed start, and reuse. Tests copy the
 * PID before stopping, because the handle reports 0 afterwards, and then ask the kernel whether
 * that process is gone. Log lines are matched through a LogCapture built before the process, so it
 * sees the start message too.
 */
#include "server/backends/server_process.h"

#include <signal.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace nimbo {
namespace {

using testing::LogCapture;

// Signal 0 delivers nothing and only checks that the PID exists. Zero is excluded first because
// kill(0, ...) addresses the caller's own process group and would succeed. An exited child that
// nobody has waited for still counts as existing, so false after a stop also means the child was
// reaped.
bool pid_alive(uint32_t pid) { return pid != 0 && ::kill(static_cast<pid_t>(pid), 0) == 0; }

// Waits (bounded) for a child that ends by itself.
void wait_until_exited(const ServerProcess& process) {
    // At most 500 sleeps of 10 ms, about 5 seconds. Running out of time is silent, so the caller's
    // own expectations must catch it.
    for (int i = 0; i < 500 && process.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST(NativeProcess, StartsTheArgumentVectorAndStopsIt) {
    LogCapture logs;
    NativeProcess process(ChildOutput{});
    EXPECT_EQ(process.start({.executable = "/bin/sleep", .args = {"30"}}), "127.0.0.1");
    const uint32_t pid = process.process_id();
    EXPECT_TRUE(process.is_running());
    EXPECT_EQ(process.command_line(), (std::vector<std::string>{"/bin/sleep", "30"}));
    EXPECT_TRUE(logs.contains("Started /bin/sleep (PID " + std::to_string(pid) + ")"));

    process.stop();
    EXPECT_FALSE(process.is_running());
    EXPECT_EQ(process.process_id(), 0u);
    EXPECT_FALSE(pid_alive(pid));
    EXPECT_TRUE(logs.contains("Stopping /bin/sleep (PID " + std::to_string(pid) + ")"));

    const size_t before = logs.records().size();
    process.stop();
    EXPECT_EQ(logs.records().size(), before);  // the second stop logs nothing
}

TEST(NativeProcess, ChildThatEndedByItselfIsReportedWithItsCode) {
    LogCapture logs;
    NativeProcess process(ChildOutput{});
    process.start({.executable = "/bin/false"});
    const uint32_t pid = process.process_id();
    wait_until_exited(process);
    process.stop();
    EXPECT_TRUE(logs.contains("/bin/false (PID " + std::to_string(pid) + ") had exited with code 1"));
    EXPECT_FALSE(logs.contains("Stopping"));
}

TEST(NativeProcess, DestroyingARunningHandleEndsTheChild) {
    uint32_t pid = 0;
    {
        NativeProcess process(ChildOutput{});
        process.start({.executable = "/bin/sleep", .args = {"30"}});
        pid = process.process_id();
        ASSERT_TRUE(pid_alive(pid));
    }
    EXPECT_FALSE(pid_alive(pid));
}

TEST(NativeProcess, ProgramThatCannotStartThrowsAndStaysIdle) {
    NativeProcess process(ChildOutput{});
    EXPECT_THROW(process.start({.executable = "/nonexistent/backend-program"}), std::exception);
    EXPECT_FALSE(process.is_running());
    EXPECT_EQ(process.process_id(), 0u);
}

TEST(NativeProcess, CanBeStartedAgainAfterStop) {
    NativeProcess process(ChildOutput{});
    process.start({.executable = "/bin/sleep", .args = {"30"}});
    process.stop();
    process.start({.executable = "/bin/sleep", .args = {"31"}});
    EXPECT_TRUE(process.is_running());
    EXPECT_EQ(process.command_line().back(), "31");
}

}  // namespace
}  // namespace nimbo
