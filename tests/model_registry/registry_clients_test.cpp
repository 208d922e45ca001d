// The two hub clients against the loopback hub over HTTPS: listings with
// sizes, hashes and commits at two revisions, download URLs, the status and
// shape errors, percent-encoding, and what happens to the tokens.

#include "server/model_registry/registry_clients.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/model_registry/registry_errors.h"
#include "server/utils/text/url_utils.h"
#include "tests/support/log_capture.h"
#include "tests/support/model_hub.h"
#include "tests/support/test_files.h"

namespace nimbo::models {
namespace {

using nlohmann::json;
using testing::ModelHub;
using testing::ScopedEnv;
using testing::ScopedTempDir;
using testing::tiny_gguf;
using utils::HttpClient;

const std::string kOld = "1111111111111111111111111111111111111111";
const std::string kNew = "2222222222222222222222222222222222222222";
const std::string kConfig = R"({"architectures": ["LlamaForCausalLM"]})";

const ModelRegistry& hugging_face() { return registry_for({"huggingface"}); }
const ModelRegistry& model_scope() { return registry_for({"modelscope"}); }

const RepoFile* find_file(const RepoFileList& list, const std::string& path) {
    for (const RepoFile& file : list.files)
        if (file.path == path) return &file;
    return nullptr;
}

class RegistryClientsTest : public ::testing::Test {
protected:
    void SetUp() override {
        hub.use_in_this_process();
        // Two commits: the config stays, the model changes; one file in a folder.
        hub.fixtures()
            .file("org/model", kOld, "config.json", kConfig)
            .file("org/model", kOld, "model-Q4_0.gguf", tiny_gguf(1))
            .file("org/model", kNew, "config.json", kConfig)
            .file("org/model", kNew, "model-Q4_0.gguf", tiny_gguf(2))
            .file("org/model", kNew, "Q8_0/model-Q8_0.gguf", tiny_gguf(3))
            .facts("org/model", {{"refs", {{"main", kNew}}}});
    }

    // The listed hash is the digest of these bytes, by the listed algorithm.
    void expect_hash_of(const RepoFile* file, const std::string& bytes) {
        ASSERT_NE(file, nullptr);
        testing::write_file(out / "check", bytes);
        EXPECT_EQ(file->size, bytes.size()) << file->path;
        EXPECT_TRUE(HttpClient::verify_file_hash((out / "check").string(), {file->hash_kind, file->hash}).ok)
            << file->path << " " << file->hash_kind << ":" << file->hash;
    }

    std::string last_raw_target() { return hub.requests().back().at("raw_target").get<std::string>(); }

    ModelHub hub;
    ScopedTempDir out;
    ScopedEnv no_hf_token{"HF_TOKEN", std::string()};
    ScopedEnv no_hf_token_path{"HF_TOKEN_PATH", (out / "no-token").string()};
    ScopedEnv no_ms_token{"MODELSCOPE_API_TOKEN", std::nullopt};
    ScopedEnv no_ms_access{"MODELSCOPE_ACCESS_TOKEN", std::nullopt};
};

TEST_F(RegistryClientsTest, HuggingFaceListsSizesHashesAndTheCommitOfEachRevision) {
    const RepoFileList head = hugging_face().list_repo_files("org/model", "", {});
    EXPECT_EQ(last_raw_target(), "/api/models/org/model?blobs=true");
    hugging_face().list_repo_files("org/model", "main", {});
    EXPECT_EQ(last_raw_target(), "/api/models/org/model?blobs=true");
    EXPECT_EQ(head.repo_id, "org/model");
    EXPECT_EQ(head.commit, kNew);
    EXPECT_EQ(head.revision, kNew);
    ASSERT_EQ(head.files.size(), 3u);
    ASSERT_TRUE(head.raw && head.raw->contains("siblings"));
    expect_hash_of(find_file(head, "model-Q4_0.gguf"), tiny_gguf(2));
    EXPECT_EQ(find_file(head, "model-Q4_0.gguf")->hash_kind, "sha256");
    expect_hash_of(find_file(head, "config.json"), kConfig);
    EXPECT_EQ(find_file(head, "config.json")->hash_kind, "git-sha1");
    EXPECT_FALSE(find_file(head, "Q8_0/model-Q8_0.gguf")->is_directory);

    const RepoFileList old = hugging_face().list_repo_files("org/model", kOld, {});
    EXPECT_EQ(last_raw_target(), "/api/models/org/model/revision/" + kOld + "?blobs=true");
    EXPECT_EQ(old.commit, kOld);
    EXPECT_EQ(old.files.size(), 2u);
    expect_hash_of(find_file(old, "model-Q4_0.gguf"), tiny_gguf(1));
    EXPECT_EQ(find_file(old, "config.json")->hash, find_file(head, "config.json")->hash);
}

TEST_F(RegistryClientsTest, ModelScopeListsSizesHashesAndAFingerprintOfTheListing) {
    const RepoFileList master = model_scope().list_repo_files("org/model", "", {});
    EXPECT_EQ(last_raw_target(), "/api/v1/models/org/model/repo/files?Revision=master&Recursive=True");
    EXPECT_EQ(master.revision, "master");
    expect_hash_of(find_file(master, "model-Q4_0.gguf"), tiny_gguf(2));
    expect_hash_of(find_file(master, "config.json"), kConfig);
    ASSERT_NE(find_file(master, "Q8_0"), nullptr);
    EXPECT_TRUE(find_file(master, "Q8_0")->is_directory);
    ASSERT_EQ(master.commit.rfind("modelscope-master-", 0), 0u) << master.commit;
    EXPECT_EQ(master.commit.size(), std::string("modelscope-master-").size() + 16);

    // The fingerprint follows the content, not the order of the answer.
    EXPECT_EQ(model_scope().list_repo_files("org/model", "master", {}).commit, master.commit);
    const RepoFileList old = model_scope().list_repo_files("org/model", kOld, {});
    EXPECT_NE(old.commit, master.commit);
    std::vector<RepoFile> reversed(master.files.rbegin(), master.files.rend());
    EXPECT_EQ(modelscope_snapshot_fingerprint("modelscope", "master", reversed), master.commit);
    reversed.front().hash.back() ^= 1;
    EXPECT_NE(modelscope_snapshot_fingerprint("modelscope", "master", reversed), master.commit);
    EXPECT_EQ(modelscope_snapshot_fingerprint("modelscope", "refs/pr/1", {}).rfind("modelscope-refs-pr-1-", 0), 0u);
}

TEST_F(RegistryClientsTest, DownloadUrlsFetchTheListedBytes) {
    for (const ModelRegistry* registry : {&hugging_face(), &model_scope()}) {
        for (const auto& [revision, path, bytes] :
             {std::tuple<std::string, std::string, std::string>{"", "Q8_0/model-Q8_0.gguf", tiny_gguf(3)},
              {kOld, "model-Q4_0.gguf", tiny_gguf(1)}}) {
            const std::string url = registry->download_url("org/model", revision, path);
            const auto response = HttpClient::get(url);
            EXPECT_EQ(response.status_code, 200) << url;
            EXPECT_EQ(response.body, bytes) << url;
        }
    }
    EXPECT_EQ(model_scope().download_url("org/model", "", "Q8_0/a b.gguf"),
              hub.url() + "/api/v1/models/org/model/repo?Revision=master&FilePath=Q8_0%2Fa%20b.gguf");
    EXPECT_EQ(hugging_face().download_url("org/my model", "refs/pr/1", "Q8_0/é.gguf"),
              hub.url() + "/org/my%20model/resolve/refs/pr/1/Q8_0/%C3%A9.gguf");
}

TEST_F(RegistryClientsTest, RepositoryIdsAndRevisionsArePercentEncoded) {
    hub.fixtures().file("org/my model", kNew, "a.gguf", tiny_gguf(4));
    EXPECT_EQ(hugging_face().list_repo_files("org/my model", "", {}).files.size(), 1u);
    EXPECT_EQ(last_raw_target(), "/api/models/org/my%20model?blobs=true");
    EXPECT_EQ(model_scope().list_repo_files("org/my model", "", {}).files.size(), 1u);
    EXPECT_EQ(last_raw_target(), "/api/v1/models/org/my%20model/repo/files?Revision=master&Recursive=True");
    EXPECT_THROW(model_scope().list_repo_files("org/model", "refs/pr/1", {}), RegistryNotFoundError);
    EXPECT_EQ(last_raw_target(), "/api/v1/models/org/model/repo/files?Revision=refs%2Fpr%2F1&Recursive=True");
    EXPECT_THROW(hugging_face().list_repo_files("org/model", "a b/c", {}), RegistryNotFoundError);
    EXPECT_EQ(last_raw_target(), "/api/models/org/model/revision/a%20b/c?blobs=true");
    EXPECT_EQ(hf_model_api_url("https://h//", "org/é", ""), "https://h/api/models/org/%C3%A9");
    EXPECT_EQ(utils::percent_encode("a/b c~-._", false), "a%2Fb%20c~-._");
}

// "ok", or the class, status and text of what listing threw.
std::string listing_outcome(const ModelRegistry& registry) {
    try {
        registry.list_repo_files("org/model", "", {});
        return "ok";
    } catch (const RegistryRateLimitError& e) {
        return "rate limit " + std::to_string(e.status) + "/" + std::to_string(e.retry_after) + ": " + e.what();
    } catch (const RegistryNotFoundError& e) {
        return std::string("not found: ") + e.what();
    } catch (const std::runtime_error& e) {
        return std::string("error: ") + e.what();
    }
}

TEST_F(RegistryClientsTest, HubStatusesAndShapesBecomeTypedErrors) {
    const std::string hf_missing = "not found: Hugging Face repository not found or not accessible: org/model";
    const std::string ms_missing = "not found: ModelScope repository not found or not accessible: org/model";
    const struct {
        const char* route;
        json fault;
        std::string expected;
    } cases[] = {
        {"hf.info", {{"status", 404}}, hf_missing},
        {"hf.info", {{"status", 403}}, hf_missing},
        {"hf.info", {{"status", 402}}, "error: Hugging Face API returned status 402 for org/model"},
        {"hf.info",
         {{"status", 429}, {"retry_after", 5}},
         "rate limit 429/30: Hugging Face API returned status 429 for org/model"},
        {"hf.info", {{"status", 503}}, "rate limit 503/30: Hugging Face API returned status 503 for org/model"},
        {"hf.info",
         {{"status", 200}, {"body", {{"id", "org/model"}}}},
         "error: Hugging Face response for org/model is missing the siblings array"},
        {"ms.files", {{"status", 404}}, ms_missing},
        {"ms.files", {{"status", 429}}, "error: ModelScope API returned status 429 for org/model"},
        {"ms.files", {{"status", 503}}, "error: ModelScope API returned status 503 for org/model"},
        {"ms.files",
         {{"status", 200}, {"body", {{"Code", 200}, {"Data", {{"Other", 1}}}}}},
         "error: ModelScope response for org/model does not contain a file list"},
        {"ms.files",
         {{"status", 200}, {"body", {{"Success", false}, {"Message", "Model not found"}}}},
         ms_missing + " (Model not found)"},
    };
    for (const auto& c : cases) {
        json rule = c.fault;
        rule["route"] = c.route;
        hub.add_fault(rule);
        const ModelRegistry& registry = std::string(c.route).starts_with("hf.") ? hugging_face() : model_scope();
        EXPECT_EQ(listing_outcome(registry), c.expected) << rule.dump();
        hub.clear_faults();
    }
    EXPECT_EQ(listing_outcome(hugging_face()), "ok");
    EXPECT_EQ(listing_outcome(model_scope()), "ok");
}

TEST_F(RegistryClientsTest, TokensAuthenticateAndStayOnTheirHost) {
    hub.fixtures().facts("org/model", {{"refs", {{"main", kNew}}}, {"token", "tok-secret"}});
    EXPECT_THROW(hugging_face().list_repo_files("org/model", "", {}), RegistryNotFoundError);
    EXPECT_TRUE(hugging_face().auth_headers().empty());
    EXPECT_TRUE(model_scope().auth_headers().empty());

    ScopedEnv hf("HF_TOKEN", "tok-secret");
    ScopedEnv ms("MODELSCOPE_API_TOKEN", "tok-secret");
    EXPECT_EQ(hugging_face().auth_headers(), (utils::HttpHeaders{{"Authorization", "Bearer tok-secret"}}));
    EXPECT_EQ(model_scope().auth_headers(),
              (utils::HttpHeaders{{"Authorization", "Bearer tok-secret"}, {"Cookie", "m_session_id=tok-secret"}}));
    testing::LogCapture logs;
    EXPECT_EQ(hugging_face().list_repo_files("org/model", "", {}).files.size(), 3u);
    EXPECT_EQ(model_scope().list_repo_files("org/model", "", {}).files.size(), 4u);

    // A redirect to another host carries neither the bearer token nor the cookie.
    hub.add_fault(json::array({{{"route", "hf.info"}, {"redirect", "other-host"}, {"times", 1}},
                               {{"route", "ms.files"}, {"redirect", "other-host"}, {"times", 1}}}));
    hub.clear_requests();
    EXPECT_EQ(hugging_face().list_repo_files("org/model", "", {}).files.size(), 3u);
    EXPECT_EQ(model_scope().list_repo_files("org/model", "", {}).files.size(), 4u);
    const json seen = hub.requests();
    ASSERT_EQ(seen.size(), 4u);
    for (const json& request : seen) {
        const bool other_host = request.at("host") != "127.0.0.1:" + std::to_string(hub.port());
        EXPECT_EQ(request.at("headers").contains("Authorization"), !other_host) << request.dump();
        EXPECT_FALSE(other_host && request.at("headers").contains("Cookie")) << request.dump();
    }

    // Failures name the repository, never the token; nothing logs it.
    hub.add_fault(json::array({{{"route", "hf.info"}, {"status", 500}}, {{"route", "ms.files"}, {"status", 500}}}));
    for (const ModelRegistry* registry : {&hugging_face(), &model_scope()}) {
        const std::string outcome = listing_outcome(*registry);
        EXPECT_NE(outcome, "ok");
        EXPECT_EQ(outcome.find("tok-secret"), std::string::npos) << outcome;
    }
    for (const auto& record : logs.records()) EXPECT_EQ(record.message.find("tok-secret"), std::string::npos);
}

TEST(RegistryClientsPlain, APlainHttpMirrorIsRefusedBeforeAnyRequest) {
    ModelHub hub({.plain_http = true});
    hub.fixtures().file("org/model", kNew, "a.gguf", tiny_gguf(1));
    hub.use_in_this_process();
    for (const ModelRegistry* registry : {&hugging_face(), &model_scope()}) {
        const std::string outcome = listing_outcome(*registry);
        EXPECT_EQ(outcome.rfind("error: Could not reach the model hub at 127.0.0.1 (http://127.0.0.1:", 0), 0u)
            << outcome;
        // Why, as the user can mend it, not the HTTP client's "Unsupported protocol". (Both variables name this
        // one hub, which the message takes for Hugging Face's.)
        EXPECT_TRUE(
            outcome.ends_with(" to download them: hubs are reached over HTTPS only, and this address is not "
                              "an https:// one; HF_ENDPOINT must name an https:// hub or mirror"))
            << outcome;
    }
    EXPECT_TRUE(hub.requests().empty());
}

}  // namespace
}  // namespace nimbo::models
