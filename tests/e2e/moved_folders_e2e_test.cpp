// The server's folders after a user moved, linked or shared them, seen by the
// real nimbarid: a folder left behind as a link to nothing is refused with
// where the link leads, and a run by root on another user's folders leaves
// that user the files it saved.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "tests/e2e/nimbarid_child.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace {

namespace fs = std::filesystem;
using nimbo::testing::Nimbarid;
using nimbo::testing::ScopedTempDir;
using nimbo::testing::write_file;

class MovedFolders : public ::testing::Test {
protected:
    std::unique_ptr<Nimbarid> start(const fs::path& cache, const fs::path& config, const std::string& name) {
        port_ = nimbo::testing::free_loopback_port();
        return std::make_unique<Nimbarid>(
            dir_,
            std::vector<std::string>{"--no-broadcast", "--port", std::to_string(port_), "--host", "127.0.0.1",
                                     cache.string(), config.string()},
            std::map<std::string, std::string>{}, name);
    }

    ScopedTempDir dir_;
    int port_ = 0;
};

// A folder moved to a disk that is not mounted leaves its old name a link to nothing, the folder itself or a parent
// of it: the server stops before it reads or writes anything, and says which link leads where, instead of serving
// with the default settings (config) or failing on a subfolder with "File exists" (cache).
TEST_F(MovedFolders, AFolderLinkedToNothingIsRefusedWithWhereTheLinkLeads) {
    struct Case {
        std::string which;  // "cache" or "config": the folder behind the link
        bool parent;        // the link is the folder's parent, not the folder
    };
    const std::vector<Case> cases = {{"cache", false}, {"config", false}, {"cache", true}, {"config", true}};
    int n = 0;
    for (const Case& c : cases) {
        const fs::path set = dir_ / ("set " + std::to_string(n));
        const fs::path target = dir_ / ("unmounted disk " + std::to_string(n));
        fs::create_directories(set);
        const fs::path link = c.parent ? set / "moved" : set / c.which;
        fs::create_directory_symlink(target, link);
        const fs::path folder = c.parent ? link / "nimbari" : link;
        const fs::path cache = c.which == "cache" ? folder : set / "cache";
        const fs::path config = c.which == "config" ? folder : set / "config";
        auto server = start(cache, config, "run" + std::to_string(n++));
        const std::string what = c.which + (c.parent ? " behind a linked parent" : "");
        ASSERT_EQ(server->wait(std::chrono::seconds(20)), 1) << what << "\n" << server->out();
        const std::string kind = c.which == "cache" ? "Cache dir " : "Config dir ";
        const std::string said = kind + folder.string() + " cannot be used: " + link.string() +
                                 " is a symbolic link to " + target.string() + ", which does not exist";
        EXPECT_NE(server->out().find(said), std::string::npos) << said << "\n" << server->out();
        EXPECT_FALSE(fs::exists(target)) << what;
    }
}

// Root started on a user's folders (sudo, a service) saves settings, aliases and jobs there: each file it saves
// keeps its owner, a new one takes its folder's, so that the user's next server can still read its owner-only files.
TEST_F(MovedFolders, ASaveByRootKeepsTheFilesOfTheFoldersOwner) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can run a server on another user's folders";
    }
    constexpr uid_t kUser = 54321;
    const fs::path cache = dir_ / "cache";
    const fs::path config = dir_ / "config";
    write_file(config / "config.json", R"({"log_level": "info"})");
    fs::create_directories(cache);
    for (const fs::path& p : {cache, config, config / "config.json"}) ASSERT_EQ(::chown(p.c_str(), kUser, kUser), 0);
    ASSERT_EQ(::chmod((config / "config.json").c_str(), 0600), 0);

    auto server = start(cache, config, "root");
    ASSERT_TRUE(server->wait_for_output("HTTP server listening on 127.0.0.1:" + std::to_string(port_)))
        << server->out();
    httplib::Client client("127.0.0.1", port_);
    const auto set = client.Post("/internal/set", R"({"log_level": "debug"})", "application/json");
    ASSERT_TRUE(set);
    EXPECT_EQ(set->status, 200) << set->body;
    const auto alias =
        client.Post("/internal/aliases", R"({"alias": "short", "target": "some-model"})", "application/json");
    ASSERT_TRUE(alias);
    EXPECT_EQ(alias->status, 200) << alias->body;
    const auto job = client.Post(
        "/v1/jobs", R"({"name": "j", "steps": [{"id": "s", "op": "sleep", "params": {"ms": 1}}]})", "application/json");
    ASSERT_TRUE(job);
    EXPECT_EQ(job->status, 202) << job->body;
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0) << server->out();

    for (const fs::path& file : {config / "config.json", config / "jobs.json", cache / "aliases.json"}) {
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_uid, kUser) << file;
        EXPECT_EQ(st.st_gid, kUser) << file;
    }
}

}  // namespace
