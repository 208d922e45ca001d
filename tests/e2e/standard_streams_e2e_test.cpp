// How the real nimbarid meets its standard descriptors: started without
// them, it holds them with the null device (no socket or file of its own
// takes their numbers); a console whose reader left or stopped reading (a
// pipe, a socket, a terminal) neither ends the server nor holds up a request,
// and the lines it could not take are counted once it reads again.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "tests/e2e/nimbarid_child.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/scoped_temp_dir.h"

namespace {

using namespace std::chrono_literals;
using nimbo::testing::Nimbarid;
using nimbo::testing::ScopedTempDir;
using nimbo::testing::StandardStreams;

// The two ends of a console: what the server writes to, what the test reads.
struct Console {
    int server_end = -1;
    int reader_end = -1;
};

Console make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    // One page: the start-up's own lines nearly fill it.
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    return {fds[1], fds[0]};
}

Console make_socket() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
    const int small = 4096;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    return {fds[0], fds[1]};
}

Console make_terminal() {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return {};
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    return {slave, master};
}

// Reads what waits at `fd` without blocking.
std::string read_waiting(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    return text;
}

class StandardStreamsTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (int fd : opened_) ::close(fd);
    }

    std::unique_ptr<Nimbarid> start(StandardStreams streams) {
        port_ = nimbo::testing::free_loopback_port();
        auto server = std::make_unique<Nimbarid>(
            dir_,
            std::vector<std::string>{"--no-broadcast", "--port", std::to_string(port_), "--host", "127.0.0.1",
                                     (dir_ / "cache").string(), (dir_ / "config").string()},
            std::map<std::string, std::string>{}, "run", nimbo::testing::nimbarid_path(), streams);
        EXPECT_TRUE(nimbo::testing::eventually(
            [&] { return server->wait(1ms) || client().Get("/v1/health") != nullptr; }, 60s));
        EXPECT_FALSE(server->wait(1ms)) << "the server ended with " << *server->wait(1ms);
        return server;
    }

    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port_);
        c.set_connection_timeout(2s);
        c.set_read_timeout(10s);
        return c;
    }

    // A request the server answers and logs a line of about 300 bytes for.
    int logged_request() {
        const auto answer =
            client().Post("/v1/chat/completions", R"({"model":"nonesuch","messages":[{"role":"user","content":"hi"}]})",
                          "application/json");
        return answer ? answer->status : -1;
    }

    int keep(int fd) {
        opened_.push_back(fd);
        return fd;
    }

    ScopedTempDir dir_;
    int port_ = 0;
    std::vector<int> opened_;
};

TEST_F(StandardStreamsTest, StartedWithoutItsStandardDescriptorsTheServerHoldsThemWithTheNullDevice) {
    auto server =
        start({.in = StandardStreams::kClosed, .out = StandardStreams::kClosed, .err = StandardStreams::kClosed});
    ASSERT_EQ(logged_request(), 404);
    for (int fd = 0; fd <= 2; ++fd) {
        std::error_code ec;
        const auto target =
            std::filesystem::read_symlink("/proc/" + std::to_string(server->pid()) + "/fd/" + std::to_string(fd), ec);
        EXPECT_EQ(target.string(), "/dev/null") << "descriptor " << fd;
    }
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0);
}

TEST_F(StandardStreamsTest, AConsoleWhoseReaderLeftNeitherEndsTheServerNorFailsItsRequests) {
    const Console console = make_pipe();
    ASSERT_GE(console.server_end, 0);
    keep(console.server_end);
    // As `nimbarid | head -0`: the reader is gone before the first line.
    ::close(console.reader_end);
    auto server = start({.out = console.server_end, .err = console.server_end});
    for (int i = 0; i < 20; ++i) ASSERT_EQ(logged_request(), 404) << "request " << i;
    EXPECT_FALSE(server->wait(200ms)) << "the server ended with " << *server->wait(1ms);
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0);
}

TEST_F(StandardStreamsTest, AConsoleNobodyReadsHoldsUpNoRequestAndCountsTheLinesItLost) {
    const std::vector<std::pair<const char*, std::function<Console()>>> consoles = {
        {"pipe", make_pipe}, {"socket", make_socket}, {"terminal", make_terminal}};
    for (const auto& [kind, make] : consoles) {
        SCOPED_TRACE(kind);
        const Console console = make();
        ASSERT_GE(console.server_end, 0);
        keep(console.server_end);
        keep(console.reader_end);
        auto server = start({.out = console.server_end, .err = console.server_end});
        // Far more than the console holds, and than the server keeps for it.
        for (int i = 0; i < 600; ++i) ASSERT_EQ(logged_request(), 404) << "request " << i;
        std::string read = read_waiting(console.reader_end);
        ASSERT_EQ(logged_request(), 404);
        // The lines kept for the console come first, then the note: read
        // until it shows or the server has nothing more to write.
        EXPECT_TRUE(nimbo::testing::eventually(
            [&] {
                read += read_waiting(console.reader_end);
                if (read.find("console lines were dropped while standard output was not read") != std::string::npos)
                    return true;
                logged_request();
                return false;
            },
            20s))
            << read.substr(read.size() > 2000 ? read.size() - 2000 : 0);
        server->signal(SIGTERM);
        EXPECT_EQ(server->wait(), 0);
    }
}

}  // namespace
