// The loopback model hub itself, through the server's own HTTP client: the
// wire shapes later tests rely on, its two commits, ranges, and each fault
// switch.

#include "tests/support/model_hub.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/utils/http/http_client.h"
#include "tests/support/test_files.h"

namespace nimbo::testing {
namespace {

using nlohmann::json;
using utils::HttpClient;

const std::string kOld = "1111111111111111111111111111111111111111";
const std::string kNew = "2222222222222222222222222222222222222222";

class ModelHubTest : public ::testing::Test {
protected:
    void SetUp() override {
        hub.use_in_this_process();
        // Two commits: the config stays, the model changes.
        hub.fixtures()
            .file("org/model", kOld, "config.json", R"({"a": 1})")
            .file("org/model", kOld, "model-Q4_0.gguf", tiny_gguf(1))
            .file("org/model", kNew, "config.json", R"({"a": 1})")
            .file("org/model", kNew, "model-Q4_0.gguf", tiny_gguf(2))
            .facts("org/model", {{"refs", {{"main", kNew}}}, {"downloads", 12}});
    }

    json get_json(const std::string& path) {
        const auto response = HttpClient::get(hub.url() + path, {.timeout_s = 30});
        EXPECT_EQ(response.status_code, 200) << path << ": " << response.body;
        return json::parse(response.body);
    }

    json sibling(const json& info, const std::string& name) {
        for (const json& s : info.at("siblings"))
            if (s.at("rfilename") == name) return s;
        return nullptr;
    }

    ModelHub hub;
    ScopedTempDir out;
};

TEST_F(ModelHubTest, ServesTwoCommitsWhoseListedHashesMatchTheBytes) {
    const json head = get_json("/api/models/org/model?blobs=true");
    const json old = get_json("/api/models/org/model/revision/" + kOld + "?blobs=true");
    EXPECT_EQ(head.at("sha"), kNew);
    EXPECT_EQ(old.at("sha"), kOld);
    EXPECT_EQ(sibling(head, "config.json").at("blobId"), sibling(old, "config.json").at("blobId"));
    EXPECT_FALSE(sibling(head, "config.json").contains("lfs"));
    EXPECT_NE(sibling(head, "model-Q4_0.gguf").at("lfs").at("sha256"),
              sibling(old, "model-Q4_0.gguf").at("lfs").at("sha256"));
    EXPECT_EQ(head.at("gguf").at("architecture"), "llama");

    // Each listed hash is the hash of the bytes served at that commit, on both hubs.
    const json files = get_json("/api/v1/models/org/model/repo/files?Revision=" + kOld + "&Recursive=True");
    ASSERT_EQ(files.at("Code"), 200);
    const std::string old_sha = sibling(old, "model-Q4_0.gguf").at("lfs").at("sha256");
    for (const json& f : files.at("Data").at("Files")) {
        if (f.at("Path") == "model-Q4_0.gguf") {
            EXPECT_EQ(f.at("Sha256"), old_sha);
        }
    }
    for (const std::string& url :
         {hub.url() + "/org/model/resolve/" + kOld + "/model-Q4_0.gguf",
          hub.url() + "/api/v1/models/org/model/repo?Revision=" + kOld + "&FilePath=model-Q4_0.gguf"}) {
        const auto result = HttpClient::download_file(url, (out / "m.gguf").string(),
                                                      {.max_retries = 0, .expected_hash = "sha256:" + old_sha});
        EXPECT_TRUE(result.succeeded()) << url << ": " << result.error;
        std::filesystem::remove(out / "m.gguf");
    }
    EXPECT_EQ(get_json("/api/models/org/model/tree/main").size(), 2u);
    EXPECT_EQ(get_json("/api/models?search=MODEL&limit=5").at(0).at("id"), "org/model");
    EXPECT_EQ(get_json("/openapi/v1/models?page_number=1&page_size=1&search=model").at("data").at("total_count"), 1);
}

TEST_F(ModelHubTest, AnswersRangesWithTheFileTag) {
    const std::string url = hub.url() + "/org/model/resolve/main/config.json";
    const auto whole = HttpClient::get(url, {.timeout_s = 30});
    const auto tail = HttpClient::get(url, {.headers = {{"Range", "bytes=2-"}}, .timeout_s = 30});
    EXPECT_EQ(tail.status_code, 206);
    EXPECT_EQ(tail.body, whole.body.substr(2));
    EXPECT_EQ(tail.headers.at("etag"), whole.headers.at("etag"));
    EXPECT_EQ(tail.headers.at("x-repo-commit"), kNew);
    const auto stale =
        HttpClient::get(url, {.headers = {{"Range", "bytes=2-"}, {"If-Range", "\"other\""}}, .timeout_s = 30});
    EXPECT_EQ(stale.status_code, 200);
    const auto beyond = HttpClient::get(url, {.headers = {{"Range", "bytes=999-"}}, .timeout_s = 30});
    EXPECT_EQ(beyond.status_code, 416);
}

TEST_F(ModelHubTest, FaultSwitchesStatusCutAndWrongBytes) {
    hub.add_fault(json::array({{{"route", "hf.info"}, {"status", 429}, {"retry_after", 7}, {"times", 1}},
                               {{"route", "hf.resolve"}, {"cut_after", 10}, {"times", 1}},
                               {{"route", "ms.download"}, {"corrupt", true}}}));
    const auto throttled = HttpClient::get(hub.url() + "/api/models/org/model", {.timeout_s = 30});
    EXPECT_EQ(throttled.status_code, 429);
    EXPECT_EQ(throttled.headers.at("retry-after"), "7");
    EXPECT_EQ(HttpClient::get(hub.url() + "/api/models/org/model", {.timeout_s = 30}).status_code, 200);

    // A cut transfer resumes from where it broke off.
    const json info = get_json("/api/models/org/model?blobs=true");
    const std::string sha = sibling(info, "model-Q4_0.gguf").at("lfs").at("sha256");
    hub.clear_requests();
    auto cut =
        HttpClient::download_file(hub.url() + "/org/model/resolve/main/model-Q4_0.gguf", (out / "cut.gguf").string(),
                                  {.retry_delay_ms = 10, .expected_hash = "sha256:" + sha});
    EXPECT_TRUE(cut.succeeded()) << cut.error;
    const json log = hub.requests();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log.back().at("headers").value("Range", ""), "bytes=10-");

    // Wrong bytes for the listed hash fail the check.
    auto wrong =
        HttpClient::download_file(hub.url() + "/api/v1/models/org/model/repo?Revision=master&FilePath=model-Q4_0.gguf",
                                  (out / "wrong.gguf").string(), {.max_retries = 0, .expected_hash = "sha256:" + sha});
    EXPECT_FALSE(wrong.succeeded());
    EXPECT_FALSE(std::filesystem::exists(out / "wrong.gguf"));
}

TEST_F(ModelHubTest, RedirectToAnotherHostDropsTheToken) {
    hub.fixtures().facts("org/model", {{"refs", {{"main", kNew}}}, {"token", "hub-secret"}});
    EXPECT_EQ(HttpClient::get(hub.url() + "/org/model/resolve/main/config.json", {.timeout_s = 30}).status_code, 401);
    hub.add_fault({{"route", "hf.resolve"}, {"redirect", "other-host"}});
    hub.clear_requests();
    const auto response = HttpClient::get(hub.url() + "/org/model/resolve/main/config.json",
                                          {.headers = {{"Authorization", "Bearer hub-secret"}}, .timeout_s = 30});
    EXPECT_EQ(response.status_code, 200);
    const json log = hub.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].at("headers").value("Authorization", ""), "Bearer hub-secret");
    EXPECT_EQ(log[1].at("host"), "localhost:" + std::to_string(hub.port()));
    EXPECT_FALSE(log[1].at("headers").contains("Authorization"));
}

TEST(ModelHubPlain, ServesPlainHttpThatTheHttpsPolicyRefuses) {
    ModelHub hub({.plain_http = true});
    EXPECT_EQ(hub.url().rfind("http://127.0.0.1:", 0), 0u);
    EXPECT_TRUE(hub.ca_file().empty());
    EXPECT_EQ(HttpClient::get(hub.url() + "/api/models", {.timeout_s = 30, .policy = utils::HttpAndHttps}).body, "[]");
    EXPECT_THROW(HttpClient::get(hub.url() + "/api/models", {.timeout_s = 30}), std::runtime_error);
}

}  // namespace
}  // namespace nimbo::testing
