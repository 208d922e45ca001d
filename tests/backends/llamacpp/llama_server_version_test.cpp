// The version probe of a llama-server on the search path.

#include "server/backends/llamacpp/llama_server_version.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/llama_tools.h"
#include "tests/support/scoped_temp_dir.h"

namespace {

using namespace nimbo::backends::llamacpp;

// Checks how a build number is read from version text, how the llama-server found through PATH is
// asked for it, and how refused arguments are told apart from a program's other failures. The
// first test works on strings; the others run programs, some of them small shell scripts written
// to a temporary folder. Checks that need a real llama-server come last in their test and are
// skipped with a reason where the tools are missing.
TEST(LlamaServerVersion, ParsesBothForms) {
    EXPECT_EQ(parse_llama_server_version("version: 4567 (abc)\nbuilt with gcc\n"), "b4567");
    EXPECT_EQ(parse_llama_server_version("llama-server version b1234\n"), "b1234");
    EXPECT_EQ(parse_llama_server_version("llama-server version 77\n"), "b77");
    EXPECT_EQ(parse_llama_server_version("some other text\n"), "detected");
    EXPECT_EQ(parse_llama_server_version(""), "unknown");
}

TEST(LlamaServerVersion, AsksTheProgramOnThePath) {
    nimbo::testing::ScopedTempDir empty;
    {
        // An empty folder as the whole PATH means that no llama-server can be found.
        nimbo::testing::ScopedEnv path("PATH", empty.str());
        EXPECT_EQ(probe_llama_server_version(), "unknown");
    }
    // Placed after the check that needs no tools, so that one still runs on a machine without
    // them.
    if (const std::string why = nimbo::testing::llama_tools_missing(); !why.empty()) GTEST_SKIP() << why;
    const std::string dir = std::filesystem::path(nimbo::testing::llama_server_path()).parent_path().string();
    nimbo::testing::ScopedEnv path("PATH", dir);
    // This build prints "version: 0.5.0-dev (build 1, ...)" on stderr.
    EXPECT_EQ(probe_llama_server_version(), "b0");
}

// A refusal is exit code 1, as llama-server ends on arguments it cannot parse;
// the program's other faults are not the arguments' (a missing library is 127).
TEST(LlamaServerVersion, ArgumentsAreRefusedOnlyByExitCodeOne) {
    nimbo::testing::ScopedTempDir dir;
    const auto script = [&dir](const std::string& name, const std::string& body) {
        const std::filesystem::path file = dir / name;
        // The temporary stream closes at the end of this statement. Linux refuses to run a file
        // that is still open for writing.
        std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
        std::filesystem::permissions(file, std::filesystem::perms::owner_all);
        return file.string();
    };
    // $2 is the second argument the script gets, so "--bogus" in the message shows that the
    // arguments arrive first and in order. The lines around the error must not end up in the
    // message.
    const std::string refusing = script("refusing",
                                        "echo 'load_backend: loaded CPU'; echo \"error: invalid argument: $2\" >&2; "
                                        "echo 'usage: llama-server [options]'; exit 1");
    EXPECT_EQ(llama_server_argument_refusal(refusing, {"--threads", "--bogus"}),
              "llama-server rejects the custom arguments: error: invalid argument: --bogus");
    EXPECT_EQ(llama_server_argument_refusal(script("accepting", "echo \"version: 1 ($#)\""), {"--threads", "1"}), "");
    // A failure with another exit code gives no refusal, and neither does a program that cannot be
    // started.
    EXPECT_EQ(llama_server_argument_refusal(script("broken", "echo 'cannot open libvulkan' >&2; exit 127"), {}), "");
    EXPECT_EQ(llama_server_argument_refusal((dir / "missing").string(), {"--bogus"}), "");

    if (const std::string why = nimbo::testing::llama_tools_missing(); !why.empty()) GTEST_SKIP() << why;
    EXPECT_EQ(llama_server_argument_refusal(nimbo::testing::llama_server_path(), {"--threads", "1", "--no-such-flag"}),
              "llama-server rejects the custom arguments: error: invalid argument: --no-such-flag");
    EXPECT_EQ(llama_server_argument_refusal(nimbo::testing::llama_server_path(), {"--threads", "1"}), "");
}

}  // namespace
