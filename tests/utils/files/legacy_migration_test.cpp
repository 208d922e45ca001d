/*
 * Checks how files from older locations are moved to where the program now looks for them. Known
 * JSON documents go from the cache folder to the config folder, and a service also takes over the
 * legacy tree under the user's cache home. The rule throughout is that an existing file at the
 * destination wins and the old one stays where it was. Every path and environment variable is
 * redirected into a temporary folder, so the tests never touch real data.
 */
#include <gtest/gtest.h>

#include "server/utils/files/legacy_migration.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"
#include "tests/support/test_paths.h"

namespace fs = std::filesystem;
using namespace nimbo::utils;
using nimbo::testing::read_file;
using nimbo::testing::ScopedEnv;
using nimbo::testing::ScopedTempDir;
using nimbo::testing::write_file;

namespace {

class Migration : public ::testing::Test {
protected:
    // Declared first because the paths and the XDG value below are built from it.
    ScopedTempDir tmp;
    fs::path cache = tmp / "cache";
    fs::path config = tmp / "config";
    // Cleared so that a test starts as a non-service even when the test run itself has this
    // variable set.
    ScopedEnv cache_directory{"CACHE_DIRECTORY", std::nullopt};
    ScopedEnv state_directory{"STATE_DIRECTORY", std::nullopt};
    ScopedEnv xdg{"XDG_CACHE_HOME", (tmp / "xdg").string()};
};

TEST_F(Migration, JsonDocumentsMoveButNeverOverwrite) {
    write_file(cache / "jobs.json", "[1]");
    write_file(cache / "config.json", "{\"cache\":1}");
    write_file(config / "config.json", "{\"config\":1}");
    write_file(cache / "other.json", "{}");
    migrate_legacy_paths(cache.string(), config.string());
    EXPECT_EQ(read_file(config / "jobs.json"), "[1]");
    EXPECT_FALSE(fs::exists(cache / "jobs.json"));
    EXPECT_EQ(read_file(config / "config.json"), "{\"config\":1}");
    // The document that lost the clash is kept, not deleted.
    EXPECT_EQ(read_file(cache / "config.json"), "{\"cache\":1}");
    // Only known document names move; any other JSON file belongs to the cache.
    EXPECT_TRUE(fs::exists(cache / "other.json"));
    EXPECT_FALSE(fs::exists(config / "other.json"));
}

// Source and destination are the same file here, which must survive.
TEST_F(Migration, SameDirectoryMovesNothing) {
    write_file(cache / "jobs.json", "[]");
    migrate_legacy_paths(cache.string(), cache.string());
    EXPECT_TRUE(fs::exists(cache / "jobs.json"));
}

TEST_F(Migration, LegacyCacheTreeMergesOnlyForAService) {
    const fs::path legacy = tmp / "xdg/nimbari";
    write_file(legacy / "user_models.json", "{\"legacy\":1}");
    write_file(legacy / "bin/llama/version.txt", "b1");
    write_file(legacy / "models/a.gguf", "A");
    write_file(legacy / "clash.txt", "legacy");
    write_file(cache / "clash.txt", "current");
    write_file(cache / "models/b.gguf", "B");

    migrate_legacy_paths(cache.string(), config.string());
    EXPECT_TRUE(fs::exists(legacy / "bin/llama/version.txt")) << "not a service: the legacy tree stays";

    // The variable marks the process as a service. The files still land in the folder passed as an
    // argument, not in the one named here.
    ScopedEnv service("CACHE_DIRECTORY", "/var/cache/nimbari");
    migrate_legacy_paths(cache.string(), config.string());
    EXPECT_EQ(read_file(config / "user_models.json"), "{\"legacy\":1}");
    EXPECT_EQ(read_file(cache / "bin/llama/version.txt"), "b1");
    EXPECT_EQ(read_file(cache / "models/a.gguf"), "A");
    EXPECT_EQ(read_file(cache / "models/b.gguf"), "B");
    EXPECT_EQ(read_file(cache / "clash.txt"), "current");
    // The clashing file keeps the legacy tree alive.
    EXPECT_EQ(read_file(legacy / "clash.txt"), "legacy");
    // A folder emptied by the merge is removed, even while the tree above it stays.
    EXPECT_FALSE(fs::exists(legacy / "models"));

    fs::remove(legacy / "clash.txt");
    // With the clash gone nothing is left to move, and this run removes the empty tree.
    migrate_legacy_paths(cache.string(), config.string());
    EXPECT_FALSE(fs::exists(legacy));
}

TEST_F(Migration, MoveTreeSkipsNamedEntries) {
    write_file(tmp / "src/config.json", "{}");
    write_file(tmp / "src/keep/x", "x");
    // False says that something stayed in the source, here the skipped entry.
    EXPECT_FALSE(move_tree_into(tmp / "src", tmp / "dst", {"config.json"}));
    EXPECT_TRUE(fs::exists(tmp / "src/config.json"));
    EXPECT_TRUE(fs::exists(tmp / "dst/keep/x"));
    // A missing source counts as fully moved.
    EXPECT_TRUE(move_tree_into(tmp / "nothing-here", tmp / "dst", {}));
}

}  // namespace
