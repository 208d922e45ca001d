// The real nimbarid under the low limits of a small or crowded machine: too
// few descriptors at its start or while it loads a model. Whatever runs out,
// the server ends with an error status or answers with an error in the
// route's format, at once, and never aborts or leaves a request waiting.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "tests/e2e/nimbarid_child.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using nimbo::testing::Nimbarid;
using nimbo::testing::ScopedTempDir;

constexpr const char* kPrlimit = "/usr/bin/prlimit";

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
            httplib::Client client("127.0.0.1", limited.port);
            client.set_read_timeout(20, 0);
            const auto health = client.Get("/v1/health");
            EXPECT_TRUE(health && health->status == 200) << "limit " << limited.limit;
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

}  // namespace
