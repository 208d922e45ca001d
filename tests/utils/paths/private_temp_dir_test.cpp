/*
 * Checks that a private temporary folder is made under TMPDIR with owner-only rights, and that
 * leaving its scope removes it with its contents.
 */
#include "server/utils/paths/private_temp_dir.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/scoped_temp_dir.h"

namespace nimbo::utils {
namespace {

namespace fs = std::filesystem;

TEST(PrivateTempDir, IsTheOwnersAloneAndGoesWithEverythingInIt) {
    testing::ScopedTempDir tmp;
    testing::ScopedEnv env("TMPDIR", tmp.str());
    std::string path;
    {
        const PrivateTempDir dir("sd-upscale-");
        ASSERT_TRUE(dir.created());
        path = dir.path();
        EXPECT_EQ(fs::path(path).parent_path(), tmp.path());
        EXPECT_EQ(fs::path(path).filename().string().rfind("sd-upscale-", 0), 0u);
        struct stat st {};
        // lstat does not follow links, so a link to a folder would fail the directory check.
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        fs::create_directories(fs::path(dir.file("nested")) / "deeper");
        std::ofstream(dir.file("input.png")) << "bytes";
        // Same prefix while the first folder still exists: the names must differ.
        const PrivateTempDir other("sd-upscale-");
        EXPECT_NE(other.path(), path);
    }
    // path was copied out because dir is gone by now.
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

}  // namespace
}  // namespace nimbo::utils
