// Which backend source an install takes and the download URLs of a release
// asset on the release host and on its ModelScope mirror.

#include "server/backends/install/release_urls.h"

#include <gtest/gtest.h>

#include "tests/support/scoped_config.h"

namespace nimbo::backends {
namespace {

// The source a request or job names wins; without one the setting decides,
// and before there is a configuration the release host.
TEST(BackendSource, TheNamedSourceElseTheSettingElseTheReleaseHost) {
    {
        const testing::ScopedConfig mirror(testing::ScopedConfig::defaults_with({{"backend_source", "modelscope"}}));
        EXPECT_EQ(resolve_backend_source("github"), "github");
        EXPECT_EQ(resolve_backend_source(""), "modelscope");
    }
    RuntimeConfig* const configured = RuntimeConfig::instance();
    RuntimeConfig::set_instance(nullptr);
    EXPECT_EQ(resolve_backend_source(""), "github");
    EXPECT_EQ(resolve_backend_source("modelscope"), "modelscope");
    RuntimeConfig::set_instance(configured);
}

TEST(ReleaseUrls, TheMirrorEncodesTheWholePathAndTheReleaseHostNothing) {
    EXPECT_EQ(
        backend_release_download_url("modelscope", "https://mirror.example///", "owner/repo", "b1234", "pack-win.zip"),
        "https://mirror.example/api/v1/datasets/nimbari-sdk/backends/repo?Revision=master&FilePath="
        "github%2Fowner%2Frepo%2Fb1234%2Fpack-win.zip");
    const std::string web = release_web_base();
    EXPECT_EQ(backend_release_download_url("github", "", "owner/repo", "b1234", "pack win+1.zip"),
              web + "/owner/repo/releases/download/b1234/pack win+1.zip");
    // Only the exact name is the mirror.
    EXPECT_EQ(backend_release_download_url("ModelScope", "https://mirror.example", "o/r", "v", "f"),
              web + "/o/r/releases/download/v/f");
    EXPECT_EQ(backend_release_download_url("", "https://mirror.example", "o/r", "v", "f"),
              web + "/o/r/releases/download/v/f");
    EXPECT_EQ(modelscope_backend_file_url("https://mirror.example", "github/o/r/v/pack win+1.zip"),
              "https://mirror.example/api/v1/datasets/nimbari-sdk/backends/repo?Revision=master&FilePath="
              "github%2Fo%2Fr%2Fv%2Fpack%20win%2B1.zip");
    EXPECT_EQ(percent_encode_path("a-._~Z9/%?\xc3\xa9"), "a-._~Z9%2F%25%3F%C3%A9");
    EXPECT_EQ(percent_encode_path(""), "");
    EXPECT_EQ(modelscope_endpoint_or_default("https://mirror.example//"), "https://mirror.example");
    const std::string fallback = modelscope_endpoint_or_default("");
    EXPECT_EQ(fallback.rfind("https://", 0), 0u) << fallback;
    EXPECT_NE(fallback.back(), '/');
}

}  // namespace
}  // namespace nimbo::backends
