// The server's folders after a user moved, linked or shared them, seen by the
// real nimbarid: a folder left behind as a link to nothing is refused with
// where the link leads.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/nimbarid_child.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace {

namespace fs = std::filesystem;
using nimbo::testing::Nimbarid;
using nimbo::testing::ScopedTempDir;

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

}  // namespace
