/*
 * Checks the JSON file helpers on real files in temporary folders: loading, saving directly or
 * through a temporary file that is renamed into place, and clearing the temporary files that dead
 * writers left. Further tests cover the in-memory helpers for merging, dropping defaults, base64
 * and token limits. Failures are compared by message through error_of, and names_in shows whether
 * a save left anything beside its target.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "server/utils/json/json_file.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace fs = std::filesystem;
using namespace nimbo::utils;
using nimbo::testing::read_file;
using nimbo::testing::ScopedTempDir;
using nimbo::testing::write_file;

namespace {

// Directory order is unspecified, so the names are sorted for comparison. Subfolders are listed by
// name but not entered.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A call that does not throw gives "no error", so a missing exception fails the comparison and
// shows in the test output.
std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

// A pid that ran a process a moment ago and runs none now.
pid_t ended_pid() {
    // The child leaves through _exit so that it runs none of the test program's exit handlers.
    // Once waitpid has collected it, the pid no longer names a process; before that it would still
    // exist as a zombie.
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

TEST(JsonFile, TemporaryFilesOfInterruptedSavesAreRemovedOnlyWhenTheirWriterIsGone) {
    ScopedTempDir tmp;
    const std::string ended = std::to_string(ended_pid());
    const std::string own = std::to_string(::getpid());
    // Kept in sorted order, because the result is sorted before it is compared.
    const std::vector<std::string> stale = {
        // An earlier build named them after a thread id.
        "recipe_options.json.tmp.140234876543232.98765.9400",
        "user_models.json.tmp." + ended + ".3",
    };
    // Each name misses one condition: the second belongs to this running process, "notes.tmp.txt"
    // has no numbers after the infix, "12ab" is not a number, and ".tmp.1.2" has no document name
    // in front.
    const std::vector<std::string> kept = {
        "recipe_options.json", "user_models.json.tmp." + own + ".0", "notes.tmp.txt", "a.json.tmp.12ab.1", ".tmp.1.2",
    };
    for (const auto& name : stale) write_file(tmp / name, "{\"half\": ");
    for (const auto& name : kept) write_file(tmp / name, "{}");
    fs::create_directories(tmp / "sub");
    // A stale name one folder down, which must survive because this function does not descend.
    write_file(tmp / "sub" / stale[0], "{");

    std::vector<std::string> removed = remove_stale_temp_files(tmp.str());
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, stale);
    std::vector<std::string> left = kept;
    left.push_back("sub");
    std::sort(left.begin(), left.end());
    EXPECT_EQ(names_in(tmp.path()), left);
    EXPECT_TRUE(fs::exists(tmp / "sub" / stale[0]));
    // A folder that does not exist gives an empty list, not an error.
    EXPECT_TRUE(remove_stale_temp_files((tmp / "missing").string()).empty());

    // Limited to one document, for a folder other programs write into too.
    const std::string foreign = "model.gguf.tmp." + ended + ".1";
    const std::string own_record = ".record.json.tmp." + ended + ".2";
    for (const auto& name : {foreign, own_record, ".record.json.tmp." + own + ".3"}) write_file(tmp / name, "{");
    // The foreign file is spared for its document name although its writer is dead, and the file
    // ending in .3 because its writer is this process.
    EXPECT_EQ(remove_stale_temp_files(tmp.str(), ".record.json"), std::vector<std::string>{own_record});
    EXPECT_TRUE(fs::exists(tmp / foreign));
}

TEST(JsonFile, ATreeLosesTheTemporaryFilesOfDeadWritersInEveryFolderButNoneBehindALink) {
    ScopedTempDir tmp;
    const std::string ended = std::to_string(ended_pid());
    // The writer's infix is the last one: a target's own name may hold one.
    const std::string dead = ".cat.tmp.png.tmp." + ended + ".4";
    // temp_file_name makes a name for the running process, so these files count as still being
    // written.
    const std::string live = temp_file_name(".cat.png");
    ScopedTempDir elsewhere;
    write_file(elsewhere / dead, "theirs");
    fs::create_directories(tmp / "a" / "b");
    // Following this link would delete files in a folder outside the tree.
    fs::create_directory_symlink(elsewhere.path(), tmp / "a" / "link");
    for (const fs::path& folder : {tmp.path(), tmp / "a", tmp / "a" / "b"}) {
        write_file(folder / dead, "half");
        write_file(folder / live, "being written");
    }
    // One dead file for each of the three real folders, reported by bare file name without its
    // path.
    EXPECT_EQ(remove_stale_temp_files_below(tmp.str()), std::vector<std::string>(3, dead));
    for (const fs::path& folder : {tmp.path(), tmp / "a", tmp / "a" / "b"}) {
        EXPECT_FALSE(fs::exists(folder / dead)) << folder;
        EXPECT_TRUE(fs::exists(folder / live)) << folder;
    }
    EXPECT_TRUE(fs::exists(elsewhere / dead));
    EXPECT_TRUE(remove_stale_temp_files_below((tmp / "missing").string()).empty());
}

TEST(JsonFile, LoadAndParse) {
    ScopedTempDir tmp;
    const std::string missing = (tmp / "missing.json").string();
    // A missing file is null for the optional load and an error for load_json_file. A file that
    // exists but does not parse is an error for the optional load too.
    EXPECT_TRUE(load_optional_json(missing).is_null());
    EXPECT_EQ(error_of([&] { load_json_file(missing); }), "Failed to open file: " + missing);
    // Opening a directory for reading succeeds on Linux and the read then fails, hence a different
    // message from the missing file's.
    EXPECT_EQ(error_of([&] { load_json_file(tmp.path().string()); }),
              "Failed to read file " + tmp.path().string() + ": Is a directory");

    const std::string bad = (tmp / "bad.json").string();
    write_file(bad, "{\"a\": ");
    // rfind with position 0 tests for a prefix; what follows is the library's own wording and is
    // left unchecked.
    EXPECT_EQ(error_of([&] { load_optional_json(bad); }).rfind("Failed to parse JSON from file " + bad + ": ", 0), 0u);

    const std::string trailing = (tmp / "trailing.json").string();
    write_file(trailing, "{\"a\": 1} trailing text");
    // Loading a file accepts text after the first document, while parse_json_string refuses the
    // same text.
    EXPECT_EQ(load_json_file(trailing), json({{"a", 1}}));
    EXPECT_EQ(error_of([] { parse_json_string("{\"a\": 1} trailing text"); }).rfind("Failed to parse JSON string: ", 0),
              0u);
    EXPECT_EQ(error_of([] { parse_json_string("// c\n{}"); }).rfind("Failed to parse JSON string: ", 0), 0u);
    EXPECT_EQ(parse_json_string("[1,2]"), json({1, 2}));
}

// A file or a peer's text nested too deep for the library's recursive copies and writes is an error naming it,
// never a crash; the server never writes one.
TEST(JsonFile, DocumentsNestedDeeperThanTheBoundAreNeitherReadNorWritten) {
    ScopedTempDir tmp;
    const auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    const std::string deep = (tmp / "deep.json").string();
    // The enclosing object adds a level, so the smaller case is 514 deep. The larger one shows
    // that the bound takes effect before anything recurses that far.
    for (const int levels : {513, 300000}) {
        write_file(deep, "{\"x\": " + nested(levels) + "}");
        EXPECT_EQ(error_of([&] { load_optional_json(deep); }),
                  "Failed to parse JSON from file " + deep + ": nesting deeper than 512 levels");
        EXPECT_EQ(error_of([&] { parse_json_string("{\"x\": " + nested(levels) + "}"); }),
                  "Failed to parse JSON string: nesting deeper than 512 levels");
    }
    // Exactly 512 levels are still accepted.
    write_file(deep, nested(512));
    EXPECT_EQ(load_json_file(deep).dump(), nested(512));

    json document = json::array();
    // One array wrapped 511 times makes 512 levels, the deepest document that may be saved.
    for (int level = 1; level < 512; ++level) document = json::array({std::move(document)});
    save_json_atomic(deep, document);
    EXPECT_EQ(read_file(deep), serialize_json_document(document));
    // One more level makes 513, which the save has to refuse.
    document = json::array({std::move(document)});
    EXPECT_EQ(error_of([&] { save_json_file(document, deep); }),
              "Failed to write JSON to file " + deep + ": nesting deeper than 512 levels");
    // The file still holds the earlier document, so the depth is checked before the target is
    // changed.
    EXPECT_EQ(load_json_file(deep).dump(), nested(512));
}

TEST(JsonFile, AtomicSaveWritesTheDocumentFormat) {
    ScopedTempDir tmp;
    // Neither new nor new/dir exists yet; the atomic save creates them.
    const fs::path target = tmp / "new/dir/doc.json";
    json doc = {{"b", 1}, {"a", "caf\xc3\xa9"}, {"c", {{"x", json::array({1})}}}};
    save_json_atomic(target.string(), doc);
    // The format is sorted keys, an indent of two spaces, UTF-8 left unescaped and no newline at
    // the end.
    EXPECT_EQ(read_file(target),
              "{\n  \"a\": \"caf\xc3\xa9\",\n  \"b\": 1,\n  \"c\": {\n    \"x\": [\n      1\n    ]\n  }\n}");
    EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"doc.json"});
    EXPECT_EQ(load_json_file(target.string()), doc);

    // Replacing keeps the file's permissions.
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    // A rename puts a new file in the target's place, so the old mode has to be carried over to it
    // or the document could become readable by others.
    save_json_atomic(target.string(), json{{"v", 2}});
    EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(load_json_file(target.string()), json({{"v", 2}}));
}

TEST(JsonFile, SaveThroughSymlinkReplacesTheLinkedFile) {
    ScopedTempDir tmp;
    write_file(tmp / "real.json", "{}");
    fs::create_symlink(tmp / "real.json", tmp / "link.json");
    // Renaming onto the link's own path would turn the link into a plain file and leave real.json
    // with the old content.
    save_json_file(json{{"a", 1}}, (tmp / "link.json").string());
    EXPECT_TRUE(fs::is_symlink(tmp / "link.json"));
    EXPECT_EQ(load_json_file((tmp / "real.json").string()), json({{"a", 1}}));
}

// A write that fails half-way (the file-size limit cuts it off) must throw and
// leave the previous document whole, with no temporary file behind.
TEST(JsonFile, SaveFailingMidWayKeepsTheOldDocument) {
    ScopedTempDir tmp;
    const fs::path target = tmp / "doc.json";
    const json old_doc = {{"old", true}};
    save_json_atomic(target.string(), old_doc);
    const std::string old_text = read_file(target);

    json big = json::object();
    big["blob"] = std::string(256 * 1024, 'x');

    for (bool atomic : {true, false}) {
        struct sigaction ignore {
        }, previous{};
        // Going over the file-size limit raises SIGXFSZ, which by default ends the process.
        // Ignored, it makes the write fail with an error that the save can report.
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGXFSZ, &ignore, &previous);
        rlimit old_limit{};
        ::getrlimit(RLIMIT_FSIZE, &old_limit);
        rlimit small = old_limit;
        // The document takes over 256 KiB, so the write breaks off after a part. Only the soft
        // limit is lowered, which lets the process raise it again afterwards.
        small.rlim_cur = 4096;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        // error_of catches the exception, so the limit and the signal handler are restored before
        // any check runs.
        std::string message = error_of([&] {
            if (atomic)
                save_json_atomic(target.string(), big);
            else
                save_json_file(big, target.string());
        });
        ::setrlimit(RLIMIT_FSIZE, &old_limit);
        ::sigaction(SIGXFSZ, &previous, nullptr);

        // The atomic save names its temporary file, the plain save the document.
        const std::string named = atomic ? target.string() + ".tmp." : target.string() + ": ";
        EXPECT_EQ(message.rfind("Failed to write JSON to file " + named, 0), 0u) << message;
        EXPECT_EQ(read_file(target), old_text);
        EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"doc.json"});
    }
}

// Concurrent saves of one target never share a temporary file: none fails,
// the target ends as one complete document and nothing is left beside it.
TEST(JsonFile, ConcurrentAtomicSavesOfOneTarget) {
    ScopedTempDir tmp;
    const std::string target = (tmp / "doc.json").string();
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                try {
                    save_json_atomic(target, json{{"writer", t}, {"round", i}});
                } catch (const std::exception&) {
                    // An exception that left the thread function would end the whole test program,
                    // so failures are counted and checked after the joins.
                    ++failures;
                }
            }
        });
    for (auto& w : writers) w.join();
    EXPECT_EQ(failures, 0);
    const json last = load_json_file(target);
    // Whichever save came last was the final one of its writer, so the round is 24 whatever the
    // order of the threads; the writer is not predictable.
    EXPECT_EQ(last["round"], 24);
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"doc.json"});
}

TEST(JsonFile, SaveErrors) {
    ScopedTempDir tmp;
    // The target's place is taken by a directory: the rename fails and is reported.
    fs::create_directories(tmp / "taken.json/inner");
    const std::string taken = (tmp / "taken.json").string();
    EXPECT_EQ(error_of([&] {
                  save_json_atomic(taken, json::object());
              }).rfind("Failed to replace JSON file " + taken + ": ", 0),
              0u);
    EXPECT_TRUE(fs::is_directory(tmp / "taken.json/inner"));
    // The temporary file is removed after the failed rename as well.
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"taken.json"});

    // Unlike the atomic save, save_json_file does not create missing folders.
    const std::string no_dir = (tmp / "no/such/dir.json").string();
    EXPECT_EQ(error_of([&] { save_json_file(json::object(), no_dir); }), "Failed to open file for writing: " + no_dir);

    // Text that is not UTF-8 cannot be serialised.
    const std::string target = (tmp / "bad.json").string();
    // The byte 0xff occurs in no UTF-8 text, so serialising throws, and the target must not come
    // into being.
    EXPECT_EQ(error_of([&] {
                  save_json_atomic(target, json{{"a", "\xff"}});
              }).rfind("Failed to write JSON to file ", 0),
              0u);
    EXPECT_FALSE(fs::exists(target));
}

TEST(JsonFile, DeepMerge) {
    // Objects merge key by key, so A keeps x and takes the new y. Arrays are replaced whole, and a
    // null in the overlay overwrites the 5 instead of removing the key.
    json base = {{"A", {{"x", 1}, {"y", 2}}}, {"B", {1, 2}}, {"C", 5}};
    json overlay = {{"A", {{"y", 3}}}, {"B", {9}}, {"C", nullptr}, {"D", "new"}};
    EXPECT_EQ(deep_merge_json(base, overlay),
              json({{"A", {{"x", 1}, {"y", 3}}}, {"B", {9}}, {"C", nullptr}, {"D", "new"}}));
    // If either side is not an object there is nothing to merge and the overlay is the result,
    // even when it is null.
    EXPECT_TRUE(deep_merge_json(base, nullptr).is_null());
    EXPECT_EQ(deep_merge_json(nullptr, overlay), overlay);
    EXPECT_EQ(deep_merge_json(base, json::array()), json::array());
}

TEST(JsonFile, StripDefaultValues) {
    // The integer 1 here and the 1.0 in the settings compare equal as JSON numbers, so ratio
    // counts as a default.
    const json defaults = {{"port", 8000}, {"ratio", 1}, {"llamacpp", {{"backend", "vulkan"}, {"args", ""}}}};
    json settings = {{"config_version", 2},
                     {"port", 8000},
                     {"ratio", 1.0},
                     {"llamacpp", {{"backend", "vulkan"}, {"args", "-ngl 99"}}},
                     {"extra", nullptr}};
    // Nested objects are stripped member by member: backend goes and args stays. A key without a
    // default, such as extra, is kept even when null.
    strip_default_values(settings, defaults);
    EXPECT_EQ(settings, json({{"config_version", 2}, {"llamacpp", {{"args", "-ngl 99"}}}, {"extra", nullptr}}));

    // llamacpp is left empty and goes too. With config_version alone remaining, that is dropped as
    // well and the result is an empty object.
    json only_version = {{"config_version", 2}, {"port", 8000}, {"llamacpp", {{"backend", "vulkan"}}}};
    strip_default_values(only_version, defaults);
    EXPECT_EQ(only_version, json::object());

    json not_object = json::array({1});
    strip_default_values(not_object, defaults);
    EXPECT_EQ(not_object, json::array({1}));
}

TEST(JsonFile, Base64) {
    // The last entry gives its length because it starts with a NUL byte. Its bytes 00 ff 10 split
    // into the six-bit values 0, 15, 60 and 16, which are A, P, 8 and Q.
    struct Case {
        std::string bytes;
        std::string text;
    } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string("\0\xff\x10", 3), "AP8Q"}};
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.bytes), c.text);
        EXPECT_EQ(base64_decode(c.text), c.bytes);
    }
    // All 256 byte values, to show that none is altered or ends the text early.
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    EXPECT_EQ(base64_decode(base64_encode(all)), all);
    // The lenient decoder stops at the first character outside the alphabet, here the line break,
    // and what follows is lost without an error.
    EXPECT_EQ(base64_decode("Zm9v\nYmFy"), "foo");
    EXPECT_EQ(base64_decode("Zm9v-_"), "foo");
}

// Outside base64 is read whole or refused: the lenient decoder would cut it
// short at the first stray byte and hand on the part before as if complete.
TEST(JsonFile, StrictBase64SkipsWhiteSpaceAndRefusesEverythingElse) {
    // Padding may be left out entirely, as in "Zm8", but not in part, as in "Zg=". "Zm9vY" fails
    // because a single left-over character carries six bits, too few for a byte. Empty text is a
    // valid empty result, distinct from a refusal.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"", ""},
        {"Zm9vYmFy", "foobar"},
        {"Zm9v\nYmFy\r\n", "foobar"},
        {" Zm9v\tYmE= ", "fooba"},
        {"Zm8", "fo"},
        {"Zg==", "f"},
        {"Zm9v-_", std::nullopt},
        {"Zm9v*YmFy", std::nullopt},
        {"Zm9vYmFy!", std::nullopt},
        {"Zg==Zg==", std::nullopt},
        {"Zg=", std::nullopt},
        {"Zm9=v", std::nullopt},
        {"Z===", std::nullopt},
        {"Zm9vY", std::nullopt},
        {"data:audio/wav;base64,UklG", std::nullopt},
    };
    for (const auto& [text, bytes] : cases) EXPECT_EQ(base64_decode_strict(text), bytes) << text;
}

TEST(JsonFile, JsonHasNonNullAndMaxTokens) {
    // Zero is a value and counts; a null member does not, and asking a non-object gives false
    // instead of throwing.
    EXPECT_TRUE(json_has_non_null({{"a", 0}}, "a"));
    EXPECT_FALSE(json_has_non_null({{"a", nullptr}}, "a"));
    EXPECT_FALSE(json_has_non_null(json::array(), "a"));

    // A max_tokens key that is present blocks the copy even when its value is null.
    json both = {{"max_tokens", nullptr}, {"max_completion_tokens", 5}};
    EXPECT_EQ(with_normalized_max_tokens(both), both);
    json only = {{"max_completion_tokens", 100}};
    // The limit is copied, not moved: the original key stays beside the new one.
    EXPECT_EQ(with_normalized_max_tokens(only), json({{"max_completion_tokens", 100}, {"max_tokens", 100}}));
    json array = json::array();
    // This variant changes its argument in place and leaves anything but an object as it is.
    normalize_max_tokens(array);
    EXPECT_EQ(array, json::array());
}

}  // namespace
