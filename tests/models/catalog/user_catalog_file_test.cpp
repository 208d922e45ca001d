/*
 * Tests UserCatalogFile, which pairs fixed built-in rows with a user document kept on disk.
 * Readers take a snapshot, and writers pass a callback to update that edits the document and
 * returns whether to save it. The tests check that each update starts from the file as it is now,
 * that snapshots taken earlier do not change, and that updates from several threads do not lose
 * one another's rows.
 */
#include "server/models/catalog/user_catalog_file.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

using nimbo::models::UserCatalogFile;
using nimbo::testing::read_file;
using nimbo::testing::ScopedTempDir;
using nimbo::testing::write_file;
using nlohmann::json;

namespace {

TEST(UserCatalogFile, NonObjectFilesReadAsEmptyAndTheFirstUpdateWritesAnObject) {
    ScopedTempDir dir;
    const auto path = dir / "user_models.json";
    for (const char* content : {"", "[1]", "null"}) {
        // Only non-empty content is written, so an empty entry runs the round without a file.
        if (*content) write_file(path, content);
        UserCatalogFile file({{"builtin-row", json::object()}}, path.string());
        const auto pin = file.snapshot();
        EXPECT_EQ(*pin.user, json::object()) << content;
        EXPECT_TRUE(pin.builtin->contains("builtin-row"));
        EXPECT_TRUE(file.update([](json& doc) {
            doc["m"] = {{"checkpoint", "org/m"}};
            return true;
        }));
        EXPECT_EQ(json::parse(read_file(path)), (json{{"m", {{"checkpoint", "org/m"}}}}));
        // Removes what the update wrote, so the next round starts fresh.
        std::filesystem::remove(path);
    }
    write_file(path, "{oops");
    EXPECT_THROW(UserCatalogFile(json::object(), path.string()), std::runtime_error);
}

TEST(UserCatalogFile, UpdateStartsFromDiskAndWritesOnlyWhenChanged) {
    ScopedTempDir dir;
    const auto path = dir / "user_models.json";
    write_file(path, R"({"a": {}})");
    UserCatalogFile file(json::object(), path.string());
    const auto before = file.snapshot();
    write_file(path, R"({"a": {}, "by_hand": {}})");
    // The return value decides, not the edit: the added key is discarded and the file keeps its
    // exact text.
    EXPECT_FALSE(file.update([](json& doc) {
        doc["ignored"] = 1;
        return false;
    }));
    EXPECT_EQ(read_file(path), R"({"a": {}, "by_hand": {}})");
    EXPECT_TRUE(file.update([](json& doc) {
        doc["b"] = json::object();
        return true;
    }));
    // The row written by hand is here because update reads the file again; the snapshot taken
    // earlier still holds only "a".
    EXPECT_EQ(*file.snapshot().user, json::parse(R"({"a": {}, "b": {}, "by_hand": {}})"));
    EXPECT_EQ(*before.user, json::parse(R"({"a": {}})"));
    EXPECT_THROW(file.update([](json&) -> bool { throw std::runtime_error("change failed"); }), std::runtime_error);
    // The failed change leaves the three rows a, b and by_hand.
    EXPECT_EQ(file.snapshot().user->size(), 3u);
}

TEST(UserCatalogFile, ConcurrentUpdatesSeeEachOther) {
    ScopedTempDir dir;
    UserCatalogFile file(json::object(), (dir / "user_models.json").string());
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&file, i] {
            // Read, change and save must happen as one step. If two threads started from the same
            // document, the later save would drop the other's row and the count would fall below
            // 8.
            file.update([i](json& doc) {
                doc["m" + std::to_string(i)] = i;
                return true;
            });
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(file.snapshot().user->size(), 8u);
    EXPECT_EQ(json::parse(read_file(dir / "user_models.json")).size(), 8u);
}

}  // namespace
