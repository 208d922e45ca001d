// Files an operator edited by hand, restored from an older build or a disk
// damaged, read by the real nimbarid at its start: each gets a clear error
// naming it, is handled as that file's other damage is, and never crashes
// the server.

#include <signal.h>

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
using nimbo::testing::Nimbarid;
using nimbo::testing::read_file;
using nimbo::testing::ScopedTempDir;
using nimbo::testing::write_file;

class DamagedFiles : public ::testing::Test {
protected:
    // The server on a free port; `serves`: it is expected to listen.
    std::unique_ptr<Nimbarid> start(const std::string& name, bool serves = true) {
        port_ = nimbo::testing::free_loopback_port();
        auto server = std::make_unique<Nimbarid>(
            dir_,
            std::vector<std::string>{"--no-broadcast", "--port", std::to_string(port_), "--host", "127.0.0.1",
                                     (dir_ / "cache").string(), config_.string()},
            std::map<std::string, std::string>{}, name);
        if (serves) {
            EXPECT_TRUE(server->wait_for_output("HTTP server listening on 127.0.0.1:" + std::to_string(port_)))
                << server->out() << server->err();
        }
        return server;
    }
    static std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

    ScopedTempDir dir_;
    fs::path config_ = dir_ / "config";
    int port_ = 0;
};

// Every JSON file the server reads is read with the depth bound of request bodies: too deep is the file's
// damage, never a stack overflow, at the start or at the first request that copies the settings.
TEST_F(DamagedFiles, AFileNestedTooDeepIsNamedAndHandledAsItsOtherDamage) {
    struct Case {
        std::string file;
        std::string text;
        std::string said;  // the line naming the file
        bool serves;       // the server starts, else it stops with the error
    };
    const std::string config = (config_ / "config.json").string();
    const std::string jobs = (config_ / "jobs.json").string();
    const std::string models = (config_ / "user_models.json").string();
    const std::vector<Case> cases = {
        {"config.json", R"({"unknown": )" + nested(20000) + "}",
         "Failed to parse " + config + " at line 1, column 524: nesting deeper than 512 levels; it was moved to " +
             config + ".corrupted and the server starts with the default settings",
         true},
        {"config.json", R"({"telemetry": {"otlp": {"headers": )" + nested(300000) + "}}}",
         "Failed to parse " + config + " at line 1, column 545: nesting deeper than 512 levels", true},
        {"jobs.json", R"({"version": 1, "jobs": [{"id": "job-1", "inputs": )" + nested(20000) + "}]}",
         "Could not load " + jobs + ": nesting deeper than 512 levels", true},
        {"user_models.json", R"({"user.deep": {"recipe_options": )" + nested(20000) + "}}",
         "Error: Failed to parse JSON from file " + models + ": nesting deeper than 512 levels", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        fs::remove_all(config_);
        write_file(config_ / c.file, c.text);
        auto server = start("run" + std::to_string(n++), c.serves);
        if (c.serves) {
            const auto settings = httplib::Client("127.0.0.1", port_).Get("/internal/config");
            ASSERT_TRUE(settings) << c.file << " " << server->err().substr(0, 2000);
            EXPECT_EQ(settings->status, 200);
            EXPECT_EQ(read_file(config_ / (c.file + ".corrupted")), c.text) << c.file;
            server->signal(SIGTERM);
            EXPECT_EQ(server->wait(), 0) << server->err().substr(0, 2000);
        } else {
            EXPECT_EQ(server->wait(), 1) << server->err().substr(0, 2000);
        }
        EXPECT_NE(server->out().find(c.said), std::string::npos) << c.said << "\n" << server->out();
    }
}

}  // namespace
