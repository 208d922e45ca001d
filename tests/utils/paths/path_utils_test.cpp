/*
 * Checks how the path helpers choose cache, config and model folders, judge names and containment,
 * and create, probe, replace and read files. The folder choices depend on process-wide state,
 * namely the override setters and environment variables, so those tests share a fixture that
 * clears the overrides and pins the variables before each body runs. The remaining tests work in a
 * temporary folder of their own or on plain strings. Expected values are mostly exact strings,
 * error messages included, so a changed wording in the helpers fails here.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "server/utils/paths/path_utils.h"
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

// Every test starts from no overrides and a controlled environment.
class DirectoryPolicy : public ::testing::Test {
protected:
    // The overrides outlive a single test, so they are cleared on both sides: before, against
    // leftovers from elsewhere, and after, so nothing leaks into the next test. An empty string
    // means no override.
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        set_cache_dir_override("");
        set_config_dir_override("");
        set_models_dir_override("");
    }
    // Must stay declared before home, whose initializer reads tmp.str(). Members are destroyed in
    // reverse order, so the folder also outlasts the variable that points into it.
    ScopedTempDir tmp;
    ScopedEnv home{"HOME", tmp.str() + "/home"};
    // nullopt unsets the variable, so a value from the developer's own shell cannot change the
    // expected paths.
    ScopedEnv xdg_cache{"XDG_CACHE_HOME", std::nullopt};
    ScopedEnv xdg_config{"XDG_CONFIG_HOME", std::nullopt};
    ScopedEnv cache_env{"NIMBARI_CACHE_DIR", std::nullopt};
    ScopedEnv hub_cache{"HF_HUB_CACHE", std::nullopt};
    ScopedEnv hf_home{"HF_HOME", std::nullopt};
};

TEST_F(DirectoryPolicy, CacheDirFromOverrideEnvironmentAndDefaults) {
    const std::string home_dir = tmp.str() + "/home";
    // With no override and neither cache variable set, the result is built from HOME.
    EXPECT_EQ(get_cache_dir(), home_dir + "/.cache/nimbari");
    {
        ScopedEnv xdg("XDG_CACHE_HOME", "/xdg/cache");
        EXPECT_EQ(get_cache_dir(), "/xdg/cache/nimbari");
    }
    {
        // A relative XDG value is ignored rather than resolved against the working directory, so
        // the HOME default comes back.
        ScopedEnv relative("XDG_CACHE_HOME", "relative/cache");
        EXPECT_EQ(get_cache_dir(), home_dir + "/.cache/nimbari");
    }
    // This variable names the cache folder itself: no "nimbari" is appended, unlike with
    // XDG_CACHE_HOME.
    ScopedEnv env("NIMBARI_CACHE_DIR", "/from/env//x/");
    EXPECT_EQ(get_cache_dir(), "/from/env//x/");  // verbatim
    // The environment variable is still set here, which shows that the override ranks above it.
    set_cache_dir_override("/from/override");
    EXPECT_EQ(get_cache_dir(), "/from/override");
}

TEST_F(DirectoryPolicy, ConfigDirIgnoresEnvironmentVariableAndKeepsSeparators) {
    EXPECT_EQ(get_config_dir(), tmp.str() + "/home/.config/nimbari");
    ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg/config");
    EXPECT_EQ(get_config_dir(), "/xdg/config/nimbari");
    // The literal holds one backslash. It must come back as it is, not turned into a slash.
    set_config_dir_override("/cfg/x\\y");
    EXPECT_EQ(get_config_dir(), "/cfg/x\\y");
}

TEST_F(DirectoryPolicy, MissingHomeFailsOnlyWhereADefaultIsNeeded) {
    // Hides the HOME that the fixture set, for the rest of this test.
    ScopedEnv no_home("HOME", std::nullopt);
    // Turns the outcome into text: the message of a runtime_error, or "no error" when the call
    // returns. Other exception types pass through and fail the test.
    auto message_of = [](auto fn) {
        try {
            fn();
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(message_of([] { get_cache_dir(); }), "HOME is not set; cannot resolve Nimbari cache directory");
    EXPECT_EQ(message_of([] { get_config_dir(); }), "HOME is not set; cannot resolve Nimbari config directory");
    EXPECT_EQ(message_of([] { get_hf_cache_dir(); }), "HOME is not set; cannot resolve HuggingFace cache directory");
    EXPECT_EQ(message_of([] { get_default_hf_hub_dir(); }),
              "HOME is not set; cannot resolve HuggingFace cache directory");

    // HOME is still unset, so these calls succeed only if an override is consulted before HOME is
    // needed.
    set_cache_dir_override("/c");
    set_config_dir_override("/g");
    set_models_dir_override("/m");
    EXPECT_EQ(get_cache_dir(), "/c");
    EXPECT_EQ(get_config_dir(), "/g");
    EXPECT_EQ(get_hf_cache_dir(), "/m");
}

TEST_F(DirectoryPolicy, HubCacheDirSources) {
    // Relative model folders are resolved against this directory, so an empty value would make the
    // expectations below meaningless.
    const std::string exe = get_executable_dir();
    ASSERT_FALSE(exe.empty());
    EXPECT_EQ(get_hf_cache_dir(), tmp.str() + "/home/.cache/huggingface/hub");
    {
        ScopedEnv home("HF_HOME", "/hf/");
        EXPECT_EQ(get_hf_cache_dir(), "/hf//hub");  // plain concatenation
        // HF_HOME is still set, so this shows HF_HUB_CACHE winning over it. It is also used as
        // given, with no "/hub" added.
        ScopedEnv hub("HF_HUB_CACHE", "/hub/cache");
        EXPECT_EQ(get_hf_cache_dir(), "/hub/cache");

        // An empty value and "auto" leave the choice to the environment. The match is
        // case-sensitive: "AUTO" is taken as a relative folder name and lands beside the
        // executable.
        struct Case {
            const char* models_dir;
            std::string expected;
        } cases[] = {
            {"", "/hub/cache"},          {"auto", "/hub/cache"},         {"AUTO", exe + "/AUTO"},
            {"models", exe + "/models"}, {"/abs/models", "/abs/models"},
        };
        for (const auto& c : cases) {
            set_models_dir_override(c.models_dir);
            EXPECT_EQ(get_hf_cache_dir(), c.expected) << c.models_dir;
        }
    }
}

TEST_F(DirectoryPolicy, ModelsDirOverrideReplacedWhileOthersRead) {
    // Set before the readers start, so that every value they can see begins with "/models/".
    set_models_dir_override("/models/");
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            while (!stop) {
                std::string dir = get_hf_cache_dir();
                // A torn or half-replaced string would lose the prefix. A failed ASSERT only
                // returns from this lambda, ending the one reader while the others go on.
                ASSERT_TRUE(dir.rfind("/models/", 0) == 0) << dir;
            }
        });
    // The suffix runs from 0 to 96 characters and starts over (i = 97 gives 0 again), so the whole
    // value varies between 8 and 104 characters and short and long strings replace each other
    // under the readers.
    for (int i = 0; i < 2000; ++i) set_models_dir_override("/models/" + std::string(static_cast<size_t>(i % 97), 'x'));
    // Must come before the joins, as the readers loop until they see it. The joins in turn must
    // finish before stop, which the lambdas hold by reference, goes out of scope.
    stop = true;
    for (auto& t : readers) t.join();
}

TEST_F(DirectoryPolicy, BackendBinDirIsCreatedUnderTheCache) {
    // The cache folder does not exist yet, so the call has to create both levels.
    set_cache_dir_override(tmp.str() + "/cache");
    EXPECT_EQ(get_backend_bin_dir(), tmp.str() + "/cache/bin");
    EXPECT_TRUE(fs::is_directory(tmp / "cache/bin"));
}

TEST(PathUtils, ResourcePathSearchesBesideTheExecutableThenTheSourceTree) {
    const fs::path exe = get_executable_dir();
    // The test program's directory holds no CMakeLists.txt; the source root does.
    EXPECT_EQ(get_resource_path("CMakeLists.txt"), nimbo::testing::source_dir() + "/CMakeLists.txt");
    // When neither place has the file, the path beside the executable is returned, not an empty
    // string, so a caller still has to check that it exists.
    EXPECT_EQ(get_resource_path("resources/no-such-file.json"), (exe / "resources/no-such-file.json").string());
}

TEST(PathUtils, NameRules) {
    // One name is put to three rules. For example, 256 letters are too long for a component or a
    // relative path but pass as a command, while "a&b" passes as a file name and fails as a
    // command.
    struct Case {
        std::string name;
        // May stand as a single file name: at most 255 bytes, no slash, not "." or "..".
        bool component;
        // Parts joined by single slashes, each part obeying the limits on a name. "a//b", "a/" and
        // "a/../b" fail on an empty or ".." part.
        bool relative;
        // Judges characters, not structure: absolute paths, "..", spaces and parentheses pass, but
        // control characters, non-ASCII bytes and shell signs such as ; and & do not.
        bool command;
    } cases[] = {
        {"model.gguf", true, true, true},
        {std::string(255, 'a'), true, true, true},
        {std::string(256, 'a'), false, false, true},
        {"", false, false, false},
        {".", false, false, true},
        {"..", false, false, true},
        {"a:b", false, false, true},
        {"a/b", false, true, true},
        {"a/b\\c.txt", false, true, true},
        {"tab\there", false, false, false},
        {"del\x7f", false, false, false},
        {"caf\xc3\xa9", true, true, false},
        {"/a", false, false, true},
        {"a/", false, false, true},
        {"a//b", false, false, true},
        {"a/../b", false, false, true},
        {"C:\\x", false, false, true},
        {"C:\\Program Files (x86)\\tool.exe", false, false, true},
        {"llama-server", true, true, true},
        {"a&b", true, true, false},
        {"a;b", true, true, false},
        {"a\"b", true, true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_safe_path_component(c.name), c.component) << c.name;
        EXPECT_EQ(is_safe_relative_path(c.name), c.relative) << c.name;
        EXPECT_EQ(is_safe_command_name(c.name), c.command) << c.name;
    }
}

TEST(PathUtils, AbsolutePathsAndConversion) {
    EXPECT_TRUE(is_absolute_path("/a/b"));
    EXPECT_FALSE(is_absolute_path("a/b"));
    // Bytes that are not UTF-8 give false here, whereas utf8_to_path throws on such input.
    EXPECT_FALSE(is_absolute_path("\xff/bad"));
    // 0xC3 opens a two-byte sequence, and the string ends before the second byte.
    EXPECT_THROW(utf8_to_path("bad\xc3"), std::system_error);
    EXPECT_THROW(utf8_to_path("\xed\xa0\x80"), std::system_error);  // a surrogate
    EXPECT_EQ(path_to_utf8(utf8_to_path("caf\xc3\xa9/x")), "caf\xc3\xa9/x");
}

TEST(PathUtils, Containment) {
    ScopedTempDir tmp;
    fs::create_directories(tmp / "base/inner");
    fs::create_directories(tmp / "outside");
    // The link sits inside base and leads outside it, which separates the two checks below.
    fs::create_symlink(tmp / "outside", tmp / "base/link");

    struct Case {
        fs::path path;
        fs::path base;
        // Expected from is_path_within, which follows links. The next field is for the check that
        // looks only at the path's text, with ".." folded.
        bool within;
        bool lexically_within;
    } cases[] = {
        {tmp / "base", tmp / "base", true, true},
        {tmp / "base/inner/x", tmp / "base", true, true},
        {tmp / "base/../outside", tmp / "base", false, false},
        {tmp / "base/inner/../../outside/x", tmp / "base", false, false},
        {tmp / "base/inner/../x", tmp / "base", true, true},
        {tmp / "base/link/x", tmp / "base", false, true},  // only resolution sees the link leave
        {"relative/x", tmp / "base", false, false},
        {"", tmp / "base", false, false},
        {tmp / "base", "", false, false},
    };
    // A base counts as within itself, while an empty path or an empty base gives false from both
    // checks.
    for (const auto& c : cases) {
        EXPECT_EQ(is_path_within(c.path, c.base), c.within) << c.path;
        EXPECT_EQ(is_path_lexically_within(c.path, c.base), c.lexically_within) << c.path;
    }
}

TEST(PathUtils, CreateDirectoriesChecked) {
    ScopedTempDir tmp;
    // An empty path is accepted and does nothing.
    EXPECT_NO_THROW(create_directories_checked(""));
    EXPECT_NO_THROW(create_directories_checked(tmp / "a/b/c"));
    EXPECT_TRUE(fs::is_directory(tmp / "a/b/c"));
    EXPECT_NO_THROW(create_directories_checked(tmp / "a/b/c"));
    write_file(tmp / "file", "x");
    try {
        create_directories_checked(tmp / "file");
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Cannot create directory; a non-directory already exists at '" + (tmp / "file").string() + "'");
    }
    try {
        // Here the file stands in a parent's place, so the message ends with the system's own
        // reason. Only the part before it is compared.
        create_directories_checked(tmp / "file/sub");
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Failed to create directory '" + (tmp / "file/sub").string() + "': ", 0),
                  0u)
            << e.what();
    }
}

TEST(PathUtils, WriteProbeLeavesNothingBehind) {
    ScopedTempDir tmp;
    // The result is an error code, so false means the folder is writable.
    EXPECT_FALSE(probe_directory_writable(tmp.path()));
    EXPECT_TRUE(fs::is_empty(tmp.path()));
    EXPECT_TRUE(probe_directory_writable(tmp / "missing"));
    // Root is not held back by permission bits, so the read-only case would not fail for it.
    if (::geteuid() != 0) {
        fs::create_directories(tmp / "ro");
        // Read and search rights stay, so that is_empty can still list the folder. Only creating
        // entries is denied.
        fs::permissions(tmp / "ro", fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_EQ(probe_directory_writable(tmp / "ro"), std::errc::permission_denied);
        EXPECT_TRUE(fs::is_empty(tmp / "ro"));
    }
}

TEST(PathUtils, FindExecutableInPath) {
    ScopedTempDir tmp;
    auto make_tool = [](const fs::path& p) {
        write_file(p, "#!/bin/sh\n");
        fs::permissions(p, fs::perms::owner_all);
    };
    make_tool(tmp / "good/tool-a");
    make_tool(tmp / "bad&dir/tool-b");
    write_file(tmp / "good/not-executable", "x");
    // The empty entry between the two colons must not stop the search, or tool-a in the last
    // folder would not be found.
    ScopedEnv path("PATH", (tmp / "bad&dir").string() + "::" + (tmp / "good").string());
    EXPECT_EQ(find_executable_in_path("tool-a"), (tmp / "good/tool-a").string());
    EXPECT_EQ(find_executable_in_path("tool-b"), "");  // found, but its path fails the rule
    EXPECT_EQ(find_executable_in_path("not-executable"), "");
    EXPECT_EQ(find_executable_in_path("tool-a;rm"), "");
    EXPECT_EQ(find_executable_in_path(""), "");
}

TEST(PathUtils, ReplaceFile) {
    ScopedTempDir tmp;
    write_file(tmp / "new.tmp", "new");
    write_file(tmp / "target", "old");
    std::error_code ec;
    EXPECT_TRUE(replace_file(tmp / "new.tmp", tmp / "target", ec));
    EXPECT_FALSE(ec);
    EXPECT_EQ(read_file(tmp / "target"), "new");
    EXPECT_FALSE(fs::exists(tmp / "new.tmp"));

    // A missing source fails without touching the target.
    EXPECT_FALSE(replace_file(tmp / "missing", tmp / "target", ec));
    EXPECT_TRUE(ec);
    EXPECT_EQ(read_file(tmp / "target"), "new");

    // A link the user made stays, and the file it leads to gets the content.
    fs::create_directory(tmp / "dotfiles");
    write_file(tmp / "dotfiles/real", "old");
    fs::create_symlink(tmp / "dotfiles/real", tmp / "linked");
    write_file(tmp / "linked.tmp", "newer");
    EXPECT_TRUE(replace_file(tmp / "linked.tmp", tmp / "linked", ec));
    EXPECT_TRUE(fs::is_symlink(tmp / "linked"));
    EXPECT_EQ(read_file(tmp / "dotfiles/real"), "newer");
}

// A named pipe no one writes, or a folder, at a file's place is no file: the read
// says so at once instead of waiting for a writer.
TEST(PathUtils, ReadWholeFileTakesOnlyARegularFile) {
    ScopedTempDir dir;
    const fs::path pipe = dir.path() / "pipe.json";
    // Opening a pipe for plain blocking reading waits until someone opens it for writing, so a
    // reader that opens first and checks later would hang this test.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const std::pair<fs::path, std::string> cases[] = {{pipe, "it is no regular file"}, {dir.path(), "Is a directory"}};
    for (const auto& [path, why] : cases) {
        std::string text;
        std::string error;
        EXPECT_FALSE(read_whole_file(path, text, error)) << path;
        EXPECT_EQ(error, why) << path;
    }
    std::string text;
    std::string error;
    // An absent file also gives false but leaves the error empty, which lets a caller tell "not
    // there" from "there but unreadable".
    EXPECT_FALSE(read_whole_file(dir.path() / "absent", text, error));
    EXPECT_EQ(error, "");
}

}  // namespace
