#include "server/model_registry/hub_endpoints.h"

#include <gtest/gtest.h>

#include <optional>

#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace nimbo::models {
namespace {

using testing::ScopedEnv;
using testing::ScopedTempDir;
using testing::write_file;

TEST(HubEndpoints, ComeFromTheEnvironmentWithoutTrailingSlashes) {
    const struct {
        std::optional<std::string> hf;
        std::optional<std::string> ms;
        const char* hf_expected;
        const char* ms_expected;
    } cases[] = {
        {std::nullopt, std::nullopt, "https://huggingface.co", "https://modelscope.cn"},
        {"https://mirror.example///", "https://ms.example/", "https://mirror.example", "https://ms.example"},
        {"/", "", "https://huggingface.co", "https://modelscope.cn"},
        {"http://plain.example", std::nullopt, "http://plain.example", "https://modelscope.cn"},
    };
    for (const auto& c : cases) {
        ScopedEnv hf("HF_ENDPOINT", c.hf);
        ScopedEnv ms("MODELSCOPE_ENDPOINT", c.ms);
        EXPECT_EQ(hf_endpoint(), c.hf_expected);
        EXPECT_EQ(modelscope_endpoint(), c.ms_expected);
    }
}

TEST(HubTokens, HuggingFaceTokenFromTheVariableOrTheTokenFile) {
    ScopedTempDir dir;
    write_file(dir / "home" / "token", "from-home\n");
    write_file(dir / "named", "  from-path\r\nsecond line\n");
    const std::string home = (dir / "home").string();
    const std::string named = (dir / "named").string();
    const struct {
        std::optional<std::string> token;
        std::optional<std::string> token_path;
        std::optional<std::string> hf_home;
        const char* expected;
    } cases[] = {
        {" hf_abc\n", named, home, "hf_abc"},
        {"", named, home, "from-path"},
        {std::nullopt, std::nullopt, home, "from-home"},
        {"  \t", named, home, ""},
        {std::nullopt, (dir / "missing").string(), home, ""},
    };
    ScopedEnv profile("HOME", (dir / "profile").string());
    for (const auto& c : cases) {
        ScopedEnv token("HF_TOKEN", c.token);
        ScopedEnv path("HF_TOKEN_PATH", c.token_path);
        ScopedEnv hf_home("HF_HOME", c.hf_home);
        EXPECT_EQ(hf_token(), c.expected) << c.token.value_or("(unset)");
    }
    ScopedEnv token("HF_TOKEN", std::nullopt);
    ScopedEnv path("HF_TOKEN_PATH", std::nullopt);
    ScopedEnv hf_home("HF_HOME", std::nullopt);
    ScopedEnv cache("HF_HUB_CACHE", (dir / "elsewhere").string());
    EXPECT_EQ(hf_token_file_path(), dir / "profile" / ".cache" / "huggingface" / "token");
}

TEST(HubTokens, ModelScopeTokenPrefersTheApiTokenAndKeepsItsBlanks) {
    {
        ScopedEnv api("MODELSCOPE_API_TOKEN", "");
        ScopedEnv access("MODELSCOPE_ACCESS_TOKEN", "access");
        EXPECT_EQ(modelscope_token(), "access");
    }
    ScopedEnv api("MODELSCOPE_API_TOKEN", "api ");
    ScopedEnv access("MODELSCOPE_ACCESS_TOKEN", "access");
    EXPECT_EQ(modelscope_token(), "api ");
}

}  // namespace
}  // namespace nimbo::models
