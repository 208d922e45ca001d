/*
 * Runs argument lists through CommandLineOptions::parse and checks the returned code together with
 * the fields left in the object. A helper builds the argument array and swallows what parse
 * prints, while the version and help test calls parse itself because it needs the printed text.
 * Code 0 alone does not mean that the server should start: help and version also return 0, but
 * leave should_run false. The usage and version texts are spelled out here, so rewording them
 * means changing these expectations too.
 */
#include "server/command_line.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/utils/paths/path_utils.h"

namespace nimbo {
namespace {

// Keeps the return code beside the filled options, which are owned here so that a test can read
// them after the helper has returned.
struct Parsed {
    int code;
    std::unique_ptr<CommandLineOptions> options;
};

Parsed parse(std::vector<std::string> args) {
    args.insert(args.begin(), "nimbarid");
    std::vector<const char*> argv;
    // The pointers borrow the characters of the strings in args, so args must not change between
    // this loop and the end of parse. No closing null pointer is added; the count passed along
    // marks the end.
    for (const auto& a : args) argv.push_back(a.c_str());
    auto options = std::make_unique<CommandLineOptions>();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Both streams are captured around this call and released before returning, because gtest
    // allows one active capture per stream and a test may call the helper many times.
    const int code = options->parse(static_cast<int>(argv.size()), argv.data());
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    return {code, std::move(options)};
}

TEST(CommandLine, DefaultsWithoutArguments) {
    auto p = parse({});
    EXPECT_EQ(p.code, 0);
    EXPECT_TRUE(p.options->should_run);
    EXPECT_EQ(p.options->cache_dir, utils::get_cache_dir());
    EXPECT_EQ(p.options->config_dir, utils::get_config_dir());
    EXPECT_EQ(p.options->port, -1);
    EXPECT_EQ(p.options->host, "");
    // Not given is a third state beside on and off, so the field is an empty optional rather than
    // false.
    EXPECT_FALSE(p.options->broadcast.has_value());
    EXPECT_EQ(p.options->log_file, "");
    EXPECT_EQ(p.options->log_max_size_mb, -1);
    EXPECT_EQ(p.options->log_max_files, -1);
    EXPECT_EQ(p.options->watchdog_fd, -1);
}

TEST(CommandLine, PositionalDirectories) {
    // A single directory serves as both cache and config directory; a second one replaces it for
    // the config alone, and a third is refused.
    auto one = parse({"/tmp/a"});
    EXPECT_EQ(one.options->cache_dir, "/tmp/a");
    EXPECT_EQ(one.options->config_dir, "/tmp/a");
    auto two = parse({"/tmp/a", "/tmp/b"});
    EXPECT_EQ(two.options->cache_dir, "/tmp/a");
    EXPECT_EQ(two.options->config_dir, "/tmp/b");
    auto three = parse({"/tmp/a", "/tmp/b", "/tmp/c"});
    EXPECT_NE(three.code, 0);
    EXPECT_FALSE(three.options->should_run);
}

TEST(CommandLine, BroadcastFlagPairKeepsTheLast) {
    // Comparing with std::optional<bool>(false) also fails on an empty optional, so a flag that
    // was dropped is not mistaken for one that was switched off.
    EXPECT_EQ(parse({"--broadcast", "--no-broadcast"}).options->broadcast, std::optional<bool>(false));
    EXPECT_EQ(parse({"--no-broadcast", "--broadcast"}).options->broadcast, std::optional<bool>(true));
    EXPECT_EQ(parse({"--no-broadcast"}).options->broadcast, std::optional<bool>(false));
}

TEST(CommandLine, RangesAndConversions) {
    struct Case {
        std::vector<std::string> args;
        bool accepted;
    };
    // Rows sit on both sides of a limit: size 1 and 2048 pass while 0 and 4096 fail, port 1 and
    // 65535 pass while 0 and 65536 fail.
    const Case cases[] = {
        {{"--log-max-size-mb", "0"}, false},
        {{"--log-max-size-mb", "4096"}, false},
        {{"--log-max-size-mb", "1"}, true},
        {{"--log-max-size-mb", "2048"}, true},
        {{"--log-max-files", "101"}, false},
        {{"--log-max-files", "0"}, true},
        {{"--port", "abc"}, false},
        {{"--port", "99999"}, false},
        {{"--port", "65536"}, false},
        {{"--port", "0"}, false},
        {{"--port", "-1"}, false},
        {{"--port", "1"}, true},
        {{"--port", "65535"}, true},
        {{"--watchdog-fd", "5"}, true},
        {{"--unknown"}, false},
        {{"--log-file", "disabled"}, true},
        {{"--host", "0.0.0.0"}, true},
    };
    for (const auto& c : cases) {
        auto p = parse(c.args);
        // Refusals are checked as any nonzero code, so the exact number may change without
        // breaking the table.
        EXPECT_EQ(p.code == 0, c.accepted) << c.args[0] << " " << c.args.back();
        EXPECT_EQ(p.options->should_run, c.accepted) << c.args[0] << " " << c.args.back();
    }
    // The table shows acceptance alone; these two lines show that the number also reaches its
    // field.
    EXPECT_EQ(parse({"--watchdog-fd", "5"}).options->watchdog_fd, 5);
    EXPECT_EQ(parse({"--port", "8080"}).options->port, 8080);
}

TEST(CommandLine, VersionAndHelp) {
    CommandLineOptions options;
    const char* argv[] = {"nimbarid", "-v"};
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(options.parse(2, argv), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "nimbarid version 2026.49.0\n");
    // Printing the version was the whole job, so the code reports success while should_run keeps
    // the caller from starting the server.
    EXPECT_FALSE(options.should_run);

    CommandLineOptions help;
    const char* help_argv[] = {"nimbarid", "--help"};
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(help.parse(2, help_argv), 0);
    const std::string text = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(text.find("nimbarid - Lightweight LLM server"), std::string::npos);
    EXPECT_NE(text.find("--log-max-files"), std::string::npos);
    // The option --watchdog-fd is accepted by parse, as the table above shows, yet stays out of
    // the usage text.
    EXPECT_EQ(text.find("watchdog"), std::string::npos);
    // Each option's own line is the fixed text clients of the usage know, whole.
    for (const char* line : {
             "Nimbari cache directory for downloaded/runtime data\n",
             "Nimbari config directory for persistent JSON state\n",
             "Port number to serve on (runtime override)\n",
             "Address to bind for connections (runtime override)\n",
             "Enable or disable UDP broadcasting for server discovery\n",
             "File logging mode: auto (default), disabled, enabled, or custom file path (overrides config.json)\n",
             "Max active log file size in MB before rotation (1..2048, overrides config.json)\n",
             "Max number of rotated log backup files to retain (0..100, overrides config.json)\n",
             "Display program version information and exit\n",
         })
        EXPECT_NE(text.find(std::string(" ") + line), std::string::npos) << line << " is missing from:\n" << text;
    // What a newcomer looks for: broadcast and its default, the log mode auto, where the settings live.
    for (const char* wanted :
         {"--no-broadcast", "UDP datagram every 2 s to port 13305", "on by default",
          "auto (the default: the console only)", "config.json in config_dir", "POST /internal/set", "NIMBARI_API_KEY",
          "NIMBARI_LLAMACPP_SYSTEM_BIN", "HF_ENDPOINT", "/v1/docs"})
        EXPECT_NE(text.find(wanted), std::string::npos) << wanted << " is missing from:\n" << text;
}

}  // namespace
}  // namespace nimbo
