/*
 * Drives an AliasManager through binding, removal, resolution and restart, checking both its
 * answers in memory and the aliases.json file in its directory. The file is loaded during
 * construction, so tests of loading write it first, and tests of persistence build a second
 * manager over the same directory. Each accepted change is on disk when the call returns, and a
 * refused one must leave both memory and file as they were. An empty directory string keeps the
 * bindings in memory only. A LogCapture has to be opened before the action whose messages are
 * checked.
 */
#include "server/models/store/alias_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace fs = std::filesystem;
using nimbo::models::AliasManager;
using nimbo::testing::LogCapture;
using nimbo::testing::read_file;
using nimbo::testing::ScopedTempDir;
using nimbo::testing::write_file;

namespace {

// Folds the success flag and the error text into one string, so a table row or an ASSERT can
// compare both at once.
std::string set_error(AliasManager& aliases, const std::string& alias, const std::string& target) {
    std::string error;
    return aliases.set_alias(alias, target, error) ? "ok" : error;
}

TEST(AliasManager, RefusedBindingsChangeNothing) {
    ScopedTempDir dir;
    AliasManager aliases(dir.str());
    ASSERT_EQ(set_error(aliases, "b", "a"), "ok");
    // Snapshot of the file with the single binding b -> a, compared byte for byte after the
    // refusals.
    const std::string file = read_file(dir / "aliases.json");

    // The last row is circular only because b -> a already stands; the message names the binding
    // that would close the loop.
    const struct {
        const char* alias;
        const char* target;
        const char* error;
    } cases[] = {
        {"", "a", "Alias name cannot be empty"},
        {"x", "", "Alias target cannot be empty"},
        {"x", "x", "Alias cannot point to itself"},
        {"a", "b", "Circular alias dependency detected: a -> b"},
    };
    for (const auto& c : cases) EXPECT_EQ(set_error(aliases, c.alias, c.target), c.error) << c.alias;
    EXPECT_EQ(aliases.get_all(), (std::map<std::string, std::string>{{"b", "a"}}));
    EXPECT_EQ(read_file(dir / "aliases.json"), file);
}

TEST(AliasManager, CircularRefusalIsLogged) {
    AliasManager aliases("");
    ASSERT_EQ(set_error(aliases, "b", "a"), "ok");
    // Opened after the first binding, so the message can only come from the refused one.
    LogCapture log;
    EXPECT_NE(set_error(aliases, "a", "b"), "ok");
    EXPECT_TRUE(log.contains("Circular alias dependency detected: a -> b"));
}

TEST(AliasManager, ChainOfTenResolvesAndElevenIsRefused) {
    AliasManager aliases("");
    // a0 -> a1 -> ... -> a9 -> model: ten bindings.
    for (int i = 9; i >= 0; --i) {
        // Binds from the far end backwards: a9 -> model first, then a8 -> a9, down to a0 -> a1.
        // Each new binding therefore sits on top of a complete chain, and the longest one is
        // checked at its full length.
        const std::string target = i == 9 ? "model" : "a" + std::to_string(i + 1);
        ASSERT_EQ(set_error(aliases, "a" + std::to_string(i), target), "ok") << i;
    }
    EXPECT_EQ(aliases.resolve_alias("a0"), "model");
    // b -> a0 would be the eleventh step. The depth is checked when binding, so b stays unbound
    // and no chain that is too long gets stored.
    EXPECT_EQ(set_error(aliases, "b", "a0"), "Alias resolution chain exceeded max depth of 10");
    EXPECT_FALSE(aliases.resolve_alias("b"));
}

TEST(AliasManager, ResolveRemoveAndReplace) {
    ScopedTempDir dir;
    AliasManager aliases(dir.str());
    LogCapture log;
    // A name that is not an alias gives no result and no log message, so callers can try any model
    // name.
    EXPECT_FALSE(aliases.resolve_alias("plain-model"));
    EXPECT_TRUE(log.messages().empty());

    // A target need not be bound yet: x -> y is accepted before y exists.
    ASSERT_EQ(set_error(aliases, "x", "y"), "ok");
    ASSERT_EQ(set_error(aliases, "y", "model"), "ok");
    EXPECT_EQ(aliases.resolve_alias("x"), "model");

    std::string error;
    EXPECT_TRUE(aliases.remove_alias("y", error));
    // Removing y does not touch the binding that points at it, so x now ends at the plain name y.
    EXPECT_EQ(aliases.resolve_alias("x"), "y");

    const std::string file = read_file(dir / "aliases.json");
    // False with an empty error means there was nothing to remove. A removal that could not be
    // saved also returns false, but with an error text.
    EXPECT_FALSE(aliases.remove_alias("not-an-alias", error));
    EXPECT_TRUE(error.empty());
    EXPECT_EQ(read_file(dir / "aliases.json"), file);

    ASSERT_EQ(set_error(aliases, "x", "other"), "ok");
    // Binding x again replaces the old target. The exact text also pins the two-space indent and
    // the final newline.
    EXPECT_EQ(read_file(dir / "aliases.json"), "{\n  \"x\": \"other\"\n}\n");
}

TEST(AliasManager, BindingsPersistAcrossRestarts) {
    ScopedTempDir dir;
    {
        AliasManager aliases(dir.str());
        ASSERT_EQ(set_error(aliases, "fast", "qwen"), "ok");
        ASSERT_EQ(set_error(aliases, "chat", "fast"), "ok");
    }
    AliasManager reloaded(dir.str());
    // The stored pairs are the direct bindings, so chat still maps to fast; only resolving follows
    // the chain to qwen.
    EXPECT_EQ(reloaded.get_all(), (std::map<std::string, std::string>{{"chat", "fast"}, {"fast", "qwen"}}));
    EXPECT_EQ(reloaded.resolve_alias("chat"), "qwen");
}

TEST(AliasManager, LoadIsLenientAndPrunesCycles) {
    ScopedTempDir dir;
    // Only c -> d survives. The pair a and b forms a cycle, s points to itself, n is not a string,
    // and the other two have an empty alias or target.
    write_file(dir / "aliases.json", R"({"a": "b", "b": "a", "c": "d", "n": 5, "": "x", "e": "", "s": "s"})");
    LogCapture log;
    AliasManager aliases(dir.str());
    EXPECT_EQ(aliases.get_all(), (std::map<std::string, std::string>{{"c", "d"}}));
    EXPECT_TRUE(log.contains("Pruning cyclic alias entry from disk: a -> b"));
    EXPECT_TRUE(log.contains("Pruning cyclic alias entry from disk: b -> a"));
    EXPECT_TRUE(log.contains("Loaded 1 alias binding(s) from disk."));
}

TEST(AliasManager, ArrayFileLoadsEmptyAndStays) {
    ScopedTempDir dir;
    // This is valid JSON but not an object. It counts as holding no bindings, not as corruption,
    // so the file is not renamed.
    write_file(dir / "aliases.json", "[1, 2]");
    LogCapture log;
    AliasManager aliases(dir.str());
    EXPECT_TRUE(aliases.get_all().empty());
    EXPECT_TRUE(log.contains("Loaded 0 alias binding(s) from disk."));
    EXPECT_TRUE(fs::exists(dir / "aliases.json"));
}

TEST(AliasManager, CorruptFileIsMovedAsideAndNewAliasesPersist) {
    ScopedTempDir dir;
    write_file(dir / "aliases.json", "{not json");
    {
        LogCapture log;
        AliasManager aliases(dir.str());
        EXPECT_TRUE(aliases.get_all().empty());
        EXPECT_EQ(read_file(dir / "aliases.json.corrupted"), "{not json");
        EXPECT_TRUE(log.contains("Renamed corrupted aliases file to "));
        // The loaded message is for files that parsed; a corrupted one gets the rename message
        // instead.
        EXPECT_FALSE(log.contains("Loaded"));
        // With the damaged file out of the way, saving works again and creates a new aliases.json.
        ASSERT_EQ(set_error(aliases, "fast", "qwen"), "ok");
    }
    AliasManager reloaded(dir.str());
    EXPECT_EQ(reloaded.resolve_alias("fast"), "qwen");
    // A second damage keeps the first damaged copy.
    write_file(dir / "aliases.json", "{damaged again");
    AliasManager again(dir.str());
    // The newest damaged copy takes the plain name, and the older one moves to the suffix .1.
    EXPECT_EQ(read_file(dir / "aliases.json.corrupted"), "{damaged again");
    EXPECT_EQ(read_file(dir / "aliases.json.corrupted.1"), "{not json");
}

TEST(AliasManager, UnreadableFileIsNeverOverwritten) {
    ScopedTempDir dir;
    // A directory in place of the file cannot be read, whoever runs the test.
    fs::create_directories(dir / "aliases.json");
    // This inner file is the evidence: it must still be there after the refused binding.
    write_file(dir / "aliases.json" / "keep", "data");
    LogCapture log;
    AliasManager aliases(dir.str());
    EXPECT_TRUE(log.contains("Failed to open "));

    // A manager that could not read its file refuses to bind, since saving would replace contents
    // it never saw.
    const std::string error = set_error(aliases, "fast", "qwen");
    EXPECT_NE(error, "ok");
    EXPECT_NE(error.find("could not be read"), std::string::npos) << error;
    EXPECT_TRUE(aliases.get_all().empty());
    EXPECT_FALSE(aliases.resolve_alias("fast"));
    EXPECT_EQ(read_file(dir / "aliases.json" / "keep"), "data");
}

TEST(AliasManager, FailedSaveIsNotSuccessAndChangesNothing) {
    ScopedTempDir dir;
    AliasManager aliases(dir.str());
    ASSERT_EQ(set_error(aliases, "keep", "model"), "ok");

    // A directory in the file's place after the start: no save can replace it.
    fs::rename(dir / "aliases.json", dir / "saved");
    // Unlike the unreadable case, the load has already succeeded, so the failure comes from
    // replacing the file during the save.
    fs::create_directories(dir / "aliases.json");
    write_file(dir / "aliases.json" / "keep", "data");
    const std::string error = set_error(aliases, "new", "model");
    EXPECT_NE(error.find("Failed to replace aliases file " + (dir / "aliases.json").string()), std::string::npos)
        << error;
    EXPECT_FALSE(aliases.resolve_alias("new"));

    std::string remove_error;
    // The removal has to be undone in memory too, so keep still resolves afterwards.
    EXPECT_FALSE(aliases.remove_alias("keep", remove_error));
    EXPECT_NE(remove_error.find("aliases.json"), std::string::npos) << remove_error;
    EXPECT_EQ(aliases.resolve_alias("keep"), "model");
    EXPECT_EQ(read_file(dir / "aliases.json" / "keep"), "data");
    // Neither failed save left its temporary file.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"aliases.json", "saved"}));
}

TEST(AliasManager, StartRemovesOnlyTheTemporaryFilesEarlierBuildsLeft) {
    ScopedTempDir dir;
    for (const char* name : {"aliases.json.1.tmp", "aliases.json.27.tmp"}) write_file(dir / name, "{\"cut\": ");
    // Near misses of the removed pattern, which is aliases.json, a number and .tmp: a letter for
    // the number, no number, an extra suffix, and another base name.
    const std::vector<std::string> kept = {"aliases.json", "aliases.json.x.tmp", "aliases.json..tmp",
                                           "aliases.json.1.tmp.bak", "other.json.1.tmp"};
    for (const std::string& name : kept) write_file(dir / name, R"({"fast": "qwen"})");
    const AliasManager aliases(dir.str());
    EXPECT_EQ(aliases.resolve_alias("fast"), "qwen");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected = kept;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
}

TEST(AliasManager, NoDirectoryNeverTouchesDisk) {
    ScopedTempDir dir;
    const fs::path cwd = fs::current_path();
    // With an empty directory string a stray write would use a relative path, so the working
    // directory is moved to where such a file would be noticed.
    fs::current_path(dir.path());
    {
        AliasManager aliases("");
        EXPECT_EQ(set_error(aliases, "a", "b"), "ok");
        std::string error;
        EXPECT_TRUE(aliases.remove_alias("a", error));
    }
    // Restored before the temporary directory is cleaned up, and after the manager is destroyed,
    // so that a write from its destructor would count as well.
    fs::current_path(cwd);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
