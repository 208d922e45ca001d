/*
 * Runs the archive platform against real archives made with the system's own tools. The fixture
 * writes a source tree, packs it into the test root, and each test extracts the result elsewhere
 * and compares the files found there with the expected set. Log lines are checked as well, since
 * they show which path the extraction took. The tools tar, bsdtar and zip must be installed for
 * these tests to pass.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "server/utils/files/archive_platform.h"
#include "server/utils/process/process_manager.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace fs = std::filesystem;
using nimbo::utils::has_single_top_folder;
using nimbo::utils::make_archive_platform;

namespace {

// Everything a test makes lives under one temporary root, so source trees, archives and
// destinations need distinct names within a test.
class ArchiveTest : public ::testing::Test {
protected:
    // Writes files (relative path -> content) under a fresh source folder.
    fs::path make_tree(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
        fs::path dir = root_ / name;
        for (const auto& [rel, content] : files) nimbo::testing::write_file(dir / rel, content);
        // With an empty file list this is what makes the folder, which later serves as a working
        // directory.
        fs::create_directories(dir);
        return dir;
    }

    // Runs an archiver in the source folder; the archive lands in the test root.
    fs::path pack(const fs::path& dir, const std::string& archive, const std::vector<std::string>& tool) {
        // The first element is the program and the rest its arguments, so the list must not be
        // empty.
        std::vector<std::string> args(tool.begin() + 1, tool.end());
        int code = nimbo::utils::ProcessManager::run_command(
            tool[0], args, {}, {.working_dir = dir.string(), .timeout_seconds = 60, .merge_stderr = true});
        // An ASSERT cannot be used here, because it returns without a value and this method
        // returns a path.
        EXPECT_EQ(code, 0) << tool[0];
        // The path is only put together here: the tool's own arguments must name the same file.
        return root_ / archive;
    }

    // Lists regular files only, as paths relative to the folder, so a stray empty directory does
    // not show up in a comparison.
    std::set<std::string> files_under(const fs::path& dir) {
        std::set<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(dir))
            if (e.is_regular_file()) out.insert(fs::relative(e.path(), dir).string());
        return out;
    }

    nimbo::testing::ScopedTempDir tmp_;
    // Built from tmp_, so it has to be declared after it.
    const fs::path root_{tmp_.path()};
};

}  // namespace

// A listing counts as single when its entries share one first component and at least one of them
// lies below it. Blank lines and a leading "./" do not count as entries of their own.
TEST(HasSingleTopFolder, DecidesFromTheListing) {
    struct Case {
        const char* listing;
        bool single;
    } cases[] = {
        {"pkg/\npkg/bin/\npkg/bin/tool\npkg/README\n", true},
        {"pkg/bin/tool\npkg/README\n", true},  // the folder itself never named
        {"pkg/\npkg/a\nREADME\n", false},      // a file next to the folder
        {"a/\na/x\nb/\nb/y\n", false},         // two top-level folders
        {"pkg/\n", false},                     // only the folder entry
        {"", false},
        {"a\nb\n", false},
        {"\n\npkg/x\n\n", true},
        {"./\n./pkg/\n./pkg/x\n", true},
    };
    for (const auto& c : cases) EXPECT_EQ(has_single_top_folder(c.listing), c.single) << c.listing;
}

TEST_F(ArchiveTest, TarballWithOneTopFolderIsStripped) {
    auto src = make_tree("src", {{"release-1.0/bin/tool", "t"}, {"release-1.0/README", "r"}});
    // The folder is named instead of ".", so members are stored as "release-1.0/..." and the
    // listing shows one top folder.
    auto archive = pack(src, "r.tar.gz", {"tar", "-czf", (root_ / "r.tar.gz").string(), "release-1.0"});
    nimbo::testing::LogCapture logs;
    // Neither level exists yet: the extraction has to create both.
    auto dest = root_ / "out" / "deep";
    ASSERT_TRUE(make_archive_platform()->extract_tarball(archive.string(), dest.string(), "Test"));
    EXPECT_EQ(files_under(dest), (std::set<std::string>{"bin/tool", "README"}));
    EXPECT_TRUE(logs.contains("Tarball strip-components: 1"));
}

// Stripping a level here would lose top.txt, which has no folder to strip, and drop the names a
// and b.
TEST_F(ArchiveTest, TarballWithSeveralTopEntriesKeepsThem) {
    auto src = make_tree("src", {{"a/x", "1"}, {"b/y", "2"}, {"top.txt", "3"}});
    auto archive = pack(src, "m.tar.xz", {"tar", "-cJf", (root_ / "m.tar.xz").string(), "a", "b", "top.txt"});
    nimbo::testing::LogCapture logs;
    auto dest = root_ / "out";
    ASSERT_TRUE(make_archive_platform()->extract_tarball(archive.string(), dest.string(), "Test"));
    EXPECT_EQ(files_under(dest), (std::set<std::string>{"a/x", "b/y", "top.txt"}));
    EXPECT_TRUE(logs.contains("Tarball strip-components: 0"));
}

// One method takes both formats. The file name with a blank shows that names come through whole.
TEST_F(ArchiveTest, ZipAnd7zExtract) {
    auto src = make_tree("src", {{"lib/a.so", "a"}, {"run me.sh", "b"}});
    struct Case {
        std::string name;
        std::vector<std::string> tool;
    } cases[] = {
        {"z.zip", {"zip", "-qr", (root_ / "z.zip").string(), "."}},
        {"s.7z", {"bsdtar", "--format", "7zip", "-cf", (root_ / "s.7z").string(), "lib", "run me.sh"}},
    };
    for (const auto& c : cases) {
        auto archive = pack(src, c.name, c.tool);
        // A destination for each format, so that files left by the first cannot make the second
        // pass.
        auto dest = root_ / ("out-" + c.name);
        nimbo::testing::LogCapture logs;
        ASSERT_TRUE(make_archive_platform()->extract_zip(archive.string(), dest.string(), "Test")) << c.name;
        EXPECT_TRUE(logs.contains("Extracting ZIP with native tar to " + dest.string())) << c.name;
        EXPECT_EQ(files_under(dest), (std::set<std::string>{"lib/a.so", "run me.sh"})) << c.name;
    }
}

TEST_F(ArchiveTest, BrokenArchivesFailWithTheirRecords) {
    auto junk = root_ / "junk.bin";
    nimbo::testing::write_file(junk, "this is not an archive");
    auto platform = make_archive_platform();
    {
        nimbo::testing::LogCapture logs;
        EXPECT_FALSE(platform->extract_tarball(junk.string(), (root_ / "t").string(), "Test"));
        // A tarball is listed before it is extracted, to decide on stripping, so junk already
        // fails at that step.
        EXPECT_TRUE(logs.contains("Could not list tarball contents, code: 2"));
    }
    {
        nimbo::testing::LogCapture logs;
        EXPECT_FALSE(platform->extract_zip(junk.string(), (root_ / "z").string(), "Test"));
        // Only the start of the record is compared, as the archiver's own words follow the dash.
        EXPECT_TRUE(logs.contains("Extraction failed with code: 1 - ")) << ::testing::PrintToString(logs.messages());
    }
    {
        nimbo::testing::LogCapture logs;
        EXPECT_FALSE(platform->extract_zip((root_ / "missing.zip").string(), (root_ / "m").string(), "Test"));
        EXPECT_TRUE(fs::is_directory(root_ / "m"));  // the destination is made first
    }
}

TEST_F(ArchiveTest, MembersNeverLandOutsideTheDestination) {
    // An archive whose member climbs out with "..": the tools refuse it.
    auto src = make_tree("src", {{"inner/ok.txt", "ok"}, {"escape.txt", "bad"}});
    auto archive = root_ / "evil.tar";
    // Packed from inside "inner", with -P so that bsdtar keeps the ".." in the second member's
    // name.
    int code = nimbo::utils::ProcessManager::run_command(
        "bsdtar", {"-cPf", archive.string(), "-C", (src / "inner").string(), "ok.txt", "../escape.txt"}, {},
        {.timeout_seconds = 60, .merge_stderr = true});
    ASSERT_EQ(code, 0);
    // One level deeper than the root, so that "../escape.txt" would land in "box", where the
    // checks look for it.
    auto dest = root_ / "box" / "dest";
    for (const char* tool : {"tarball", "zip"}) {
        if (std::string(tool) == "zip") {
            // Cleared so that the ok.txt checked at the end can only come from the zip run.
            fs::remove_all(dest);
            // The result is left unchecked, since what matters here is where files land, not
            // whether a refused member counts as a failure.
            make_archive_platform()->extract_zip(archive.string(), dest.string(), "Test");
        } else {
            make_archive_platform()->extract_tarball(archive.string(), dest.string(), "Test");
        }
        EXPECT_FALSE(fs::exists(root_ / "box" / "escape.txt")) << tool;
        // The member must not appear inside the destination with its ".." dropped either.
        EXPECT_FALSE(fs::exists(dest / "escape.txt")) << tool;
    }
    EXPECT_FALSE(fs::exists(root_ / "box" / "escape.txt"));
    // Refusing one member does not cost the others.
    EXPECT_TRUE(fs::exists(dest / "ok.txt"));
}

TEST(ArchivePlatform, ToolsAreFoundOnThePath) {
    auto platform = make_archive_platform();
    EXPECT_EQ(platform->tar_executable(), "tar");
    EXPECT_TRUE(platform->tar_available());
}
