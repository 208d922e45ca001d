#include "server/utils/paths/file_stamp.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace nimbo::utils {
namespace {

namespace fs = std::filesystem;

// The stamper answers what file_stamp answers, path after path, while files
// and folders change between the asks (its folder is held open between them).
TEST(FileStamper, AnswersAsFileStampWhileFilesAndFoldersChange) {
    nimbo::testing::ScopedTempDir dir;
    const fs::path a = dir.path() / "a";
    const fs::path b = dir.path() / "b";
    fs::create_directories(a);
    fs::create_directories(b);
    for (const char* name : {"1.gguf", "2.gguf", "3.gguf"}) nimbo::testing::write_file((a / name).string(), name);
    nimbo::testing::write_file((b / "1.gguf").string(), "b");
    fs::create_symlink(a / "1.gguf", b / "link.gguf");

    FileStamper stamper;
    const auto same = [&](const fs::path& path) {
        const FileStamp expected = file_stamp(path.string());
        EXPECT_EQ(stamper.stamp(path.string()), expected) << path;
        return expected.exists;
    };
    EXPECT_TRUE(same(a / "1.gguf"));
    EXPECT_TRUE(same(a / "2.gguf"));  // asked relative to the folder from here on
    fs::remove(a / "3.gguf");
    EXPECT_FALSE(same(a / "3.gguf"));
    nimbo::testing::write_file((a / "2.gguf").string(), "rewritten, longer");
    EXPECT_TRUE(same(a / "2.gguf"));
    EXPECT_TRUE(same(b / "1.gguf"));
    EXPECT_TRUE(same(b / "link.gguf"));  // links followed, as stat does
    EXPECT_FALSE(same(b / "missing.gguf"));
    EXPECT_FALSE(same(dir.path() / "gone" / "1.gguf"));
    EXPECT_FALSE(same(dir.path() / "gone" / "2.gguf"));
    EXPECT_EQ(stamper.stamp(""), FileStamp{});
    EXPECT_EQ(stamper.stamp("relative-name"), file_stamp("relative-name"));
}

}  // namespace
}  // namespace nimbo::utils
