/*
 * Checks a watch over a list of paths that is asked for a generation number instead of calling
 * back. The number rises between two asks if a watched path changed and stays equal otherwise. Two
 * tables of changes drive the first two tests, one with changes that must count and one with
 * changes that must not. A missing file is followed step by step, with a new watch() after each
 * folder that appears.
 */
#include "server/models/file_watch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace fs = std::filesystem;
using nimbo::models::FileWatch;
using nimbo::testing::ScopedTempDir;
using nimbo::testing::write_file;

namespace {

// A model's file, a hub snapshot's link to its blob, and a file not there yet.
struct Files {
    explicit Files(const ScopedTempDir& dir) : root(dir.path()) {
        write_file(root / "models" / "a.gguf", "GGUF-a");
        write_file(root / "hub" / "blobs" / "b-blob", "GGUF-b");
        write_file(root / "hub" / "blobs" / "c-blob", "GGUF-c");
        fs::create_directories(root / "hub" / "snap");
        // The target is relative to the link's own folder, so it resolves to hub/blobs/b-blob.
        fs::create_symlink("../blobs/b-blob", root / "hub" / "snap" / "b.gguf");
    }
    // The order matters, as a later test picks the link with index 1. The third path has neither
    // its file nor its two folders yet.
    std::vector<std::string> paths() const {
        return {(root / "models" / "a.gguf").string(), (root / "hub" / "snap" / "b.gguf").string(),
                (root / "later" / "deep" / "c.gguf").string()};
    }
    fs::path root;
};

struct Change {
    const char* what;
    std::function<void(const fs::path& root)> make;
};

// Each change of what a stat of a watched path answers.
const Change kWatchedChanges[] = {
    {"the file removed", [](const fs::path& root) { fs::remove(root / "models" / "a.gguf"); }},
    {"the file rewritten", [](const fs::path& root) { write_file(root / "models" / "a.gguf", "GGUF-a2"); }},
    {"the file's times set", [](const fs::path& root) { fs::last_write_time(root / "models" / "a.gguf", {}); }},
    {"the file replaced by a rename",
     [](const fs::path& root) {
         // Written under another name first, so the watched name switches to a different file in
         // one step and is never absent.
         write_file(root / "models" / "new", "GGUF-n");
         fs::rename(root / "models" / "new", root / "models" / "a.gguf");
     }},
    {"the file's folder removed", [](const fs::path& root) { fs::remove_all(root / "models"); }},
    {"the file's folder renamed", [](const fs::path& root) { fs::rename(root / "models", root / "moved"); }},
    {"the folder above renamed",
     [](const fs::path& root) {
         // Renamed away and back, so every watched path ends where it began; the generation has to
         // rise although the files are in place again at the next ask.
         fs::rename(root, root.string() + "-moved");
         fs::rename(root.string() + "-moved", root);
     }},
    {"the link's blob removed", [](const fs::path& root) { fs::remove(root / "hub" / "blobs" / "b-blob"); }},
    {"the link pointed elsewhere",
     [](const fs::path& root) {
         fs::remove(root / "hub" / "snap" / "b.gguf");
         fs::create_symlink("../blobs/c-blob", root / "hub" / "snap" / "b.gguf");
     }},
    {"the missing file's first folder made", [](const fs::path& root) { fs::create_directory(root / "later"); }},
};

// Changes beside the watched paths.
const Change kOtherChanges[] = {
    {"a file read",
     [](const fs::path& root) {
         // Reading may move the access time, but it changes neither the bytes nor the write time.
         std::ifstream in(root / "models" / "a.gguf");
         const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
         EXPECT_EQ(bytes, "GGUF-a");
     }},
    {"another file made beside it", [](const fs::path& root) { write_file(root / "models" / "b.txt", "x"); }},
    {"a file made in a folder above", [](const fs::path& root) { write_file(root / "notes.txt", "x"); }},
    {"another blob removed", [](const fs::path& root) { fs::remove(root / "hub" / "blobs" / "c-blob"); }},
    {"a folder made beside the missing one", [](const fs::path& root) { fs::create_directory(root / "sooner"); }},
};

TEST(FileWatch, TheAskAfterAChangeOfAWatchedPathSeesIt) {
    for (const Change& change : kWatchedChanges) {
        // A fresh directory and watch for each row, as the changes remove or move files that the
        // next row needs.
        ScopedTempDir dir;
        const Files files(dir);
        FileWatch watch;
        ASSERT_TRUE(watch.watch(files.paths())) << change.what;
        const uint64_t before = watch.generation();
        // Asking alone must not raise the number, or the check after the change would prove
        // nothing.
        EXPECT_EQ(watch.generation(), before) << change.what;
        change.make(dir.path());
        EXPECT_GT(watch.generation(), before) << change.what;
    }
}

TEST(FileWatch, ChangesBesideTheWatchedPathsLeaveItAsItWas) {
    for (const Change& change : kOtherChanges) {
        ScopedTempDir dir;
        const Files files(dir);
        FileWatch watch;
        ASSERT_TRUE(watch.watch(files.paths())) << change.what;
        const uint64_t before = watch.generation();
        change.make(dir.path());
        EXPECT_EQ(watch.generation(), before) << change.what;
    }
}

TEST(FileWatch, WatchedAgainItFollowsAMissingFileAsItsFoldersCome) {
    ScopedTempDir dir;
    const Files files(dir);
    FileWatch watch;
    ASSERT_TRUE(watch.watch(files.paths()));
    uint64_t generation = watch.generation();
    // First later, then later/deep: each new folder raises the generation, and the repeated
    // watch() lets the next level be seen.
    for (const fs::path& part : {dir / "later", dir / "later" / "deep"}) {
        fs::create_directory(part);
        EXPECT_GT(watch.generation(), generation) << part;
        ASSERT_TRUE(watch.watch(files.paths()));
        // Read after watch(), so a rise caused by watching again is not taken for the next change.
        generation = watch.generation();
    }
    write_file(dir / "later" / "deep" / "c.gguf", "GGUF-c");
    EXPECT_GT(watch.generation(), generation);
    ASSERT_TRUE(watch.watch(files.paths()));
    generation = watch.generation();
    write_file(dir / "later" / "deep" / "c.gguf", "GGUF-c2");
    EXPECT_GT(watch.generation(), generation);
}

TEST(FileWatch, APathItCannotFollowLeavesItInexactUntilAWatchWithoutIt) {
    ScopedTempDir dir;
    const Files files(dir);
    // A link that names itself, so no path through it can be resolved.
    fs::create_symlink("loop", dir / "loop");
    FileWatch watch;
    std::vector<std::string> paths = files.paths();
    paths.push_back((dir / "loop" / "x.gguf").string());
    EXPECT_FALSE(watch.watch(paths));
    EXPECT_FALSE(watch.exact());
    // The new list replaces the old one, and with the loop gone from it the watch is exact again.
    EXPECT_TRUE(watch.watch(files.paths()));
    EXPECT_TRUE(watch.exact());
}

TEST(FileWatch, AWatchThatNoLongerNamesAFileIgnoresIt) {
    ScopedTempDir dir;
    const Files files(dir);
    FileWatch watch;
    ASSERT_TRUE(watch.watch(files.paths()));
    // From here on only the link is watched.
    ASSERT_TRUE(watch.watch({files.paths()[1]}));
    const uint64_t before = watch.generation();
    fs::remove(dir / "models" / "a.gguf");
    EXPECT_EQ(watch.generation(), before);
    // The blob is not in the list itself; it counts because the watched link leads to it.
    fs::remove(dir / "hub" / "blobs" / "b-blob");
    EXPECT_GT(watch.generation(), before);
}

}  // namespace
