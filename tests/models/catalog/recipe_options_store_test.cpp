/*
 * Exercises RecipeOptionsStore against a real file in a temporary directory, comparing what the
 * store answers with what is on disk after each step. The cases follow the life of the file:
 * opening a missing or odd one, patching and replacing entries, a save that cannot be written, and
 * the migration of bare names to prefixed keys. The rule behind them is that memory and file agree
 * after a successful save and that a failed save leaves memory as it was.
 */
#include "server/models/catalog/recipe_options_store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "server/utils/json/json_file.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

using nimbo::models::RecipeOptionsStore;
using nimbo::testing::LogCapture;
using nimbo::testing::read_file;
using nimbo::testing::ScopedTempDir;
using nimbo::testing::write_file;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

json file_json(const fs::path& path) { return json::parse(read_file(path)); }

TEST(RecipeOptionsStore, MissingNullAndNonObjectFiles) {
    ScopedTempDir dir;
    const fs::path path = dir / "recipe_options.json";
    {
        RecipeOptionsStore store(path.string());
        // Reading an unknown key answers an empty object and creates no file; the first patch does
        // that.
        EXPECT_EQ(store.get("builtin.x"), json::object());
        EXPECT_FALSE(fs::exists(path));
        store.apply_patch("builtin.x", {{"llamacpp_args", "-np 2 -kvu"}});
        // The extra parentheses keep the commas inside the braces from splitting the macro's
        // arguments.
        EXPECT_EQ(file_json(path), (json{{"builtin.x", {{"llamacpp_args", "-np 2 -kvu"}}}}));
    }
    // Both contents read as an empty store, but only the array is worth a warning; null passes
    // silently. Opening alone does not rewrite the file.
    for (const char* content : {"null", "[1, 2]"}) {
        write_file(path, content);
        LogCapture log;
        RecipeOptionsStore store(path.string());
        EXPECT_EQ(store.all(), json::object());
        EXPECT_EQ(log.contains("recipe_options.json is not a JSON object; resetting to empty object"),
                  std::string(content) != "null");
        EXPECT_EQ(read_file(path), content);
    }
    write_file(path, "{broken");
    // The parse_error of nlohmann::json is not a std::runtime_error, so it cannot reach the caller
    // as it is.
    EXPECT_THROW(RecipeOptionsStore(path.string()), std::runtime_error);
}

TEST(RecipeOptionsStore, PatchAndReplace) {
    ScopedTempDir dir;
    const fs::path path = dir / "recipe_options.json";
    write_file(path, R"({"builtin.a": {"ctx_size": 4096}, "builtin.b": 7})");
    RecipeOptionsStore store(path.string());
    // A null in a patch removes that option. ctx_size was the only one, so the whole entry leaves
    // the file as well.
    EXPECT_EQ(store.apply_patch("builtin.a", {{"ctx_size", nullptr}}), json::object());
    EXPECT_FALSE(file_json(path).contains("builtin.a"));
    // The stored 7 is not an object and reads as empty options; the next patch puts an object in
    // its place.
    EXPECT_EQ(store.get("builtin.b"), json::object());
    EXPECT_EQ(store.apply_patch("builtin.b", {{"pinned", true}}), (json{{"pinned", true}}));
    // A patch that is not an object changes nothing and answers the current options.
    EXPECT_EQ(store.apply_patch("builtin.b", "not an object"), (json{{"pinned", true}}));
    // Replacing with null removes the entry, which is why the file ends with user.c alone.
    EXPECT_EQ(store.replace("builtin.b", nullptr), json::object());
    EXPECT_EQ(store.replace("user.c", {{"ctx_size", 1}}), (json{{"ctx_size", 1}}));
    EXPECT_EQ(file_json(path), (json{{"user.c", {{"ctx_size", 1}}}}));
}

TEST(RecipeOptionsStore, AFailedWriteChangesNothingInMemory) {
    ScopedTempDir dir;
    const fs::path path = dir / "cfg" / "recipe_options.json";
    write_file(path, R"({"builtin.a": {"ctx_size": 4096}})");
    RecipeOptionsStore store(path.string());
    // The directory turns into a file, so the next save cannot be written.
    fs::remove_all(dir / "cfg");
    write_file(dir / "cfg", "not a directory");
    EXPECT_ANY_THROW(store.apply_patch("builtin.a", {{"ctx_size", 8192}}));
    EXPECT_ANY_THROW(store.replace("builtin.a", json::object()));
    // Memory may change only after the file is written. A store that changed its copy first would
    // answer 8192 here, or an empty object after the replace.
    EXPECT_EQ(store.get("builtin.a"), (json{{"ctx_size", 4096}}));
    EXPECT_EQ(store.all(), (json{{"builtin.a", {{"ctx_size", 4096}}}}));
}

TEST(RecipeOptionsStore, MigrateMovesBuiltinKeysAndMergesIntoAnExistingTwin) {
    ScopedTempDir dir;
    const fs::path path = dir / "recipe_options.json";
    // Two of these bare names are known to the predicate below. The Whisper entry meets a prefixed
    // twin: the twin's "cpu" wins over "npu", and only the missing whispercpp_args is taken over.
    // "Unknown" stays where it is.
    write_file(path, R"({
        "Whisper-Large-v3-Turbo": {"whispercpp_backend": "npu", "whispercpp_args": "--convert"},
        "builtin.Whisper-Large-v3-Turbo": {"whispercpp_backend": "cpu"},
        "Qwen3-4B-GGUF": {"ctx_size": 8192},
        "user.Mine": {"ctx_size": 1},
        "extra.Other": {"ctx_size": 2},
        "Unknown": {"ctx_size": 3}})");
    RecipeOptionsStore store(path.string());
    LogCapture log;
    store.migrate([](const std::string& name) { return name == "Whisper-Large-v3-Turbo" || name == "Qwen3-4B-GGUF"; });
    const json expected = {
        {"builtin.Whisper-Large-v3-Turbo", {{"whispercpp_backend", "cpu"}, {"whispercpp_args", "--convert"}}},
        {"builtin.Qwen3-4B-GGUF", {{"ctx_size", 8192}}},
        {"user.Mine", {{"ctx_size", 1}}},
        {"extra.Other", {{"ctx_size", 2}}},
        {"Unknown", {{"ctx_size", 3}}}};
    EXPECT_EQ(store.all(), expected);
    EXPECT_EQ(file_json(path), expected);
    EXPECT_TRUE(log.contains("migrated 2 legacy recipe_options keys to builtin. prefix"));
}

TEST(RecipeOptionsStore, MigrateWithNothingToMoveLeavesTheFileAlone) {
    ScopedTempDir dir;
    const fs::path path = dir / "recipe_options.json";
    write_file(path, R"({"user.x": {"ctx_size": 1}, "Unknown": {}})");
    const auto before = fs::last_write_time(path);
    RecipeOptionsStore store(path.string());
    LogCapture log;
    store.migrate([](const std::string&) { return false; });
    // An unchanged write time shows that a migration without any move does not save the file.
    EXPECT_EQ(fs::last_write_time(path), before);
    EXPECT_FALSE(log.contains("migrated"));
}

TEST(RecipeOptionsStore, SavedOptionsKeys) {
    // Only a bare name gets the builtin. prefix; a name that already carries one of the three
    // prefixes is its own key.
    EXPECT_EQ(nimbo::models::saved_options_key("Qwen3-4B-GGUF"), "builtin.Qwen3-4B-GGUF");
    EXPECT_EQ(nimbo::models::saved_options_key("user.Mine"), "user.Mine");
    EXPECT_EQ(nimbo::models::saved_options_key("extra.x"), "extra.x");
    EXPECT_EQ(nimbo::models::saved_options_key("builtin.y"), "builtin.y");
}

}  // namespace
