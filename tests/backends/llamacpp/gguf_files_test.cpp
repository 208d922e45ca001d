// The GGUF file of a variant in a made-up hub cache and in plain folders.

#include "server/backends/llamacpp/gguf_files.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/scoped_temp_dir.h"

namespace {

using namespace nimbo::backends::llamacpp;
namespace fs = std::filesystem;

// Builds throwaway folder trees and checks which path resolve_local_gguf gives back for a variant
// string. repo() lays out a hub-style repository under dir_ with the help of touch(), and snap()
// turns a path relative to snapshots/ into the full path expected back. The googletest library
// makes a new fixture object for each test, so no test sees another's files. The last test needs
// no files and checks snapshot_relative_name on plain strings.
class GgufFilesTest : public ::testing::Test {
protected:
    // A repository folder with refs/main naming `current` and the given files under snapshots/.
    std::string repo(const std::string& current, const std::vector<std::string>& files) {
        // snap() spells out the same folder name, so the two must change together.
        const fs::path root = dir_ / "models--org--m-GGUF";
        // An empty `current` writes no refs/main at all, which gives a hub folder without a
        // current revision.
        if (!current.empty()) {
            fs::create_directories(root / "refs");
            // The newline is part of the test: "abc\n" names no snapshot folder, so a reader that
            // kept it would find nothing.
            std::ofstream(root / "refs" / "main") << current << "\n";
        }
        for (const std::string& f : files) touch(root / "snapshots" / f);
        return root.string();
    }
    static void touch(const fs::path& path) {
        // An ofstream makes no folders; without this the write would fail silently and the file
        // would be absent.
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "GGUF";
    }
    std::string snap(const std::string& rel) const {
        return (dir_ / "models--org--m-GGUF" / "snapshots" / rel).string();
    }
    nimbo::testing::ScopedTempDir dir_;
};

TEST_F(GgufFilesTest, VariantStagesInTheCurrentSnapshot) {
    const std::string root =
        repo("abc", {"abc/Model-Q8_0.gguf", "abc/A-IQ4_K_M.gguf", "abc/B-Q4_K_M.gguf", "abc/mmproj-F16.gguf",
                     "abc/Q5_K_M/x-00001-of-00002.gguf", "abc/Q5_K_M/x-00002-of-00002.gguf", "abc/notes.txt"});
    struct Case {
        std::string variant;
        std::string expected;  // relative to snapshots/, "" for none
    } cases[] = {
        {"", "abc/A-IQ4_K_M.gguf"},
        {"*", "abc/A-IQ4_K_M.gguf"},
        {"Model-Q8_0.gguf", "abc/Model-Q8_0.gguf"},
        {"model-q8_0.gguf", ""},  // a file name is matched exactly
        {"q8_0", "abc/Model-Q8_0.gguf"},
        {"Q4_K_M", "abc/A-IQ4_K_M.gguf"},  // a plain suffix; the first in byte order wins
        {"Q5_K_M", "abc/Q5_K_M/x-00001-of-00002.gguf"},
        {"F16", ""},  // only the projector has it, and it is never a main file
    };
    // An expected "" must not go through snap(), which would turn it into the path of the
    // snapshots folder.
    for (const Case& c : cases)
        EXPECT_EQ(resolve_local_gguf(root, c.variant), c.expected.empty() ? "" : snap(c.expected)) << c.variant;
}

TEST_F(GgufFilesTest, OlderSnapshotsAndUnfinishedOnes) {
    const std::string root = repo("new", {"new/m-Q4_0.gguf", "old/m-Q8_0.gguf", "part/m-Q6_K.gguf"});
    // The manifest marks this snapshot as unfinished. Q6_K exists nowhere else, so the lookup must
    // come back empty rather than give a partial file.
    std::ofstream(dir_ / "models--org--m-GGUF" / "snapshots" / "part" / ".download_manifest.json") << "{}";
    // The current snapshot has no Q8_0 file, so the search goes on to the older one.
    EXPECT_EQ(resolve_local_gguf(root, "Q8_0"), snap("old/m-Q8_0.gguf"));
    EXPECT_EQ(resolve_local_gguf(root, "Q6_K"), "");
    EXPECT_EQ(resolve_local_gguf(root, ""), snap("new/m-Q4_0.gguf"));
}

TEST_F(GgufFilesTest, HubFolderWithoutCurrentRevisionYieldsNothing) {
    const std::string root = repo("", {"abc/m-Q4_0.gguf"});
    EXPECT_EQ(resolve_local_gguf(root, ""), "");
}

TEST_F(GgufFilesTest, PlainPathsPassThroughOrGiveTheirFirstFile) {
    const fs::path plain = dir_ / "plain";
    // b is made before a, so creation order cannot explain the result; the upper-case extension of
    // a.GGUF must count too.
    touch(plain / "b.gguf");
    touch(plain / "a.GGUF");
    EXPECT_EQ(resolve_local_gguf(plain.string(), ""), (plain / "a.GGUF").string());
    EXPECT_EQ(resolve_local_gguf((plain / "b.gguf").string(), ""), (plain / "b.gguf").string());
    // A path that does not exist comes back unchanged even with a variant, unlike a hub folder
    // without a match, which gives "".
    EXPECT_EQ(resolve_local_gguf((dir_ / "missing").string(), "Q4_0"), (dir_ / "missing").string());
    const fs::path empty = dir_ / "empty";
    fs::create_directories(empty);
    EXPECT_EQ(resolve_local_gguf(empty.string(), ""), empty.string());
}

TEST(GgufFilesNames, SnapshotRelativeName) {
    EXPECT_EQ(snapshot_relative_name("snapshots/abc/Q4/x.gguf"), "Q4/x.gguf");
    EXPECT_EQ(snapshot_relative_name("snapshots\\abc\\x.gguf"), "x.gguf");
    // With no file name after the revision there is nothing to strip down to, so the input comes
    // back whole.
    EXPECT_EQ(snapshot_relative_name("snapshots/abc/"), "snapshots/abc/");
    EXPECT_EQ(snapshot_relative_name("other/x.gguf"), "other/x.gguf");
}

}  // namespace
