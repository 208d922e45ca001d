// The version probe of a llama-server on the search path.

#include "server/backends/llamacpp/llama_server_version.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/llama_tools.h"
#include "tests/support/scoped_temp_dir.h"

namespace {

using namespace nimbo::backends::llamacpp;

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
        nimbo::testing::ScopedEnv path("PATH", empty.str());
        EXPECT_EQ(probe_llama_server_version(), "unknown");
    }
    if (const std::string why = nimbo::testing::llama_tools_missing(); !why.empty()) GTEST_SKIP() << why;
    const std::string dir = std::filesystem::path(nimbo::testing::llama_server_path()).parent_path().string();
    nimbo::testing::ScopedEnv path("PATH", dir);
    // This build prints "version: 0.5.0-dev (build 1, ...)" on stderr.
    EXPECT_EQ(probe_llama_server_version(), "b0");
}

}  // namespace
