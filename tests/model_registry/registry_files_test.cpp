// CHECKPOINT:VARIANT selection over repository layouts, and the per-file
// metadata of the tree API that decides whether a cached snapshot still
// serves a newer revision.

#include "server/model_registry/registry_files.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/model_registry/registry_clients.h"
#include "tests/support/model_hub.h"
#include "tests/support/test_files.h"

namespace nimbo::models {
namespace {

using nlohmann::json;
using testing::ModelHub;
using testing::ScopedEnv;
using testing::ScopedTempDir;
using testing::tiny_gguf;
using testing::write_file;
using Files = std::vector<std::string>;

// The selection joined by "|", or "error: " and the message without the help text.
std::string selected(const std::string& variant, const Files& files) {
    try {
        std::string out;
        for (const std::string& f : select_variant_files("org/repo", variant, files))
            out += (out.empty() ? "" : "|") + f;
        return out;
    } catch (const std::runtime_error& e) {
        std::string message = e.what();
        const std::string help = ". " + variant_help_text();
        if (message.ends_with(help)) return "error: " + message.substr(0, message.size() - help.size()) + " +help";
        return "error: " + message;
    }
}

TEST(VariantSelection, HelpTextIsTheFixedSeventeenLines) {
    const std::string& help = variant_help_text();
    EXPECT_EQ(help.size(), 936u);
    EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 16);
    EXPECT_TRUE(help.starts_with("\n    The CHECKPOINT:VARIANT scheme"));
    EXPECT_TRUE(help.ends_with("folder\n    "));
}

TEST(VariantSelection, ChoosesTheFilesOfEachLayout) {
    const Files flat = {"README.md",       "config.json",      "Model-Q4_K_M.gguf",
                        "Model-Q8_0.gguf", "mmproj-Q8_0.gguf", "tokenizer.model"};
    const Files shards = {"Q4_0/m-00002-of-00002.gguf", "Q4_0/m-00001-of-00002.gguf", "q8_0/m.gguf", "config.json"};
    const Files suffix_folder = {"Qwen3-8B-Q4_K_M/b.gguf", "Qwen3-8B-Q4_K_M/a.gguf", "other/c.gguf"};
    const Files onnx = {"onnx/model.onnx", "onnx/model.onnx_data", "weights/model.onnx", "config.json"};
    const Files onnx_gguf = {"onnx/model.onnx", "onnx/model.gguf"};
    const Files split_root = {"big-Q4_0-00001-of-00002.gguf", "big-Q4_0-00002-of-00002.gguf", "config.json"};
    const Files twins = {"a-Q4_0.gguf", "b-Q4_0.gguf"};
    const Files only_mmproj = {"mmproj-Q4_K_M.gguf", "model-f16.gguf"};
    const Files no_gguf = {"model.safetensors", "config.json"};
    const struct {
        const char* variant;
        const Files& files;
        const char* expected;
    } cases[] = {
        // Empty: the listing unchanged, nothing added.
        {"", flat, "README.md|config.json|Model-Q4_K_M.gguf|Model-Q8_0.gguf|mmproj-Q8_0.gguf|tokenizer.model"},
        // Wildcard: every .gguf (mmproj included), sorted, then the root companions.
        {"*", flat, "Model-Q4_K_M.gguf|Model-Q8_0.gguf|mmproj-Q8_0.gguf|config.json|tokenizer.model"},
        {"*", no_gguf, "error: No .gguf files found in repository org/repo +help"},
        // A named file, any extension; unlisted weights and .gguf names are refused differently.
        {"weights/model.onnx", onnx, "weights/model.onnx|config.json"},
        {"model.safetensors", no_gguf, "model.safetensors|config.json"},
        {"other.safetensors", no_gguf, "error: Model file not found in repository org/repo: other.safetensors"},
        {"Model.Q4_0.gguf", flat, "error: File Model.Q4_0.gguf not found in remote model repository org/repo +help"},
        // A quantisation group or suffix, any letter case; mmproj never matches a suffix.
        {"q4_k_m", flat, "Model-Q4_K_M.gguf|config.json|tokenizer.model"},
        {"Q4_K_M", only_mmproj, "error: No .gguf files found for variant Q4_K_M +help"},
        {"Q4_0", twins, "error: Multiple .gguf files matched variant 'Q4_0': a-Q4_0.gguf, b-Q4_0.gguf +help"},
        // Shards of one group at the root: the group, first shard first.
        {"Q4_0", split_root, "big-Q4_0-00001-of-00002.gguf|big-Q4_0-00002-of-00002.gguf|config.json"},
        // A folder (any letter case), sorted, shard 00001 first.
        {"Q4_0", shards, "Q4_0/m-00001-of-00002.gguf|Q4_0/m-00002-of-00002.gguf|config.json"},
        {"Q8_0", shards, "q8_0/m.gguf|config.json"},
        // A top folder ending with -VARIANT.
        {"Q4_K_M", suffix_folder, "Qwen3-8B-Q4_K_M/a.gguf|Qwen3-8B-Q4_K_M/b.gguf"},
        // A folder without .gguf files is taken whole, in listing order; with one it goes to the GGUF rules.
        {"onnx", onnx, "onnx/model.onnx|onnx/model.onnx_data|config.json"},
        {"onnx/", onnx, "onnx/model.onnx|onnx/model.onnx_data|config.json"},
        {"onnx", onnx_gguf, "onnx/model.gguf"},
        {"Q2_K", flat, "error: No .gguf files found for variant Q2_K +help"},
    };
    for (const auto& c : cases) EXPECT_EQ(selected(c.variant, c.files), c.expected) << "variant " << c.variant;
}

TEST(VariantSelection, AmbiguousGroupsAreRefusedWithTheirFiles) {
    // A folder group and a root group share the name Q4_0.
    const Files files = {"Q4_0/x.gguf", "y-Q4_0.gguf"};
    EXPECT_EQ(selected("Q4_0", files),
              "error: Multiple GGUF variant groups matched 'Q4_0': Q4_0/x.gguf, y-Q4_0.gguf +help");
}

TEST(VariantSelection, MergesSelectionsWithoutDuplicates) {
    const Files one = {"Q4_0/m-00001-of-00002.gguf"};
    const Files both = {"Q4_0/m-00001-of-00002.gguf", "Q4_0/m-00002-of-00002.gguf"};
    EXPECT_EQ(append_variant_files("org/repo", "Q4_0", one, both),
              (Files{"Q4_0/m-00001-of-00002.gguf", "Q4_0/m-00002-of-00002.gguf"}));
    EXPECT_EQ(merge_variant_files({"mmproj.gguf", "Q4_0/m-00002-of-00002.gguf"}, "org/repo", "Q4_0", one, both),
              (Files{"mmproj.gguf", "Q4_0/m-00002-of-00002.gguf", "Q4_0/m-00001-of-00002.gguf"}));
    const GgufVariantSelection group = select_gguf_variant("org/repo", "Q4_0", both);
    EXPECT_EQ(group.named.at("variant"), "Q4_0/m-00001-of-00002.gguf");
    EXPECT_EQ(group.files.size(), 2u);
}

TEST(CachePaths, RevisionOfASnapshotPathOrTheActiveRef) {
    ScopedTempDir dir;
    const auto repo = dir.path() / "models--org--repo";
    EXPECT_EQ(snapshot_revision_of_path(repo / "snapshots" / "abc" / "x" / "m.gguf", repo), "abc");
    EXPECT_EQ(snapshot_revision_of_path(repo / "blobs" / "abc", repo), "");
    EXPECT_EQ(snapshot_revision_of_path(repo / "snapshots" / ".." / "x", repo), "");
    EXPECT_EQ(snapshot_revision_of_path("", repo), "");
    EXPECT_EQ(cached_repo_revision("", repo), "");
    write_file(repo / "refs" / "main", "def\n");
    EXPECT_EQ(cached_repo_revision(repo / "blobs" / "abc", repo), "def");
    EXPECT_EQ(cached_repo_revision(repo / "snapshots" / "abc" / "m.gguf", repo), "abc");
}

TEST(TreeMetadata, ReadsLfsAndGitObjectIds) {
    const struct {
        const char* entry;
        uint64_t size;
        const char* content_id;
        const char* kind;
    } cases[] = {
        {R"({"size": 10, "oid": "g", "lfs": {"oid": "l", "size": 99}})", 99, "lfs:l", "sha256"},
        {R"({"size": 10, "oid": "g", "lfs": {"size": 99.0}})", 99, "", ""},
        {R"({"size": 10, "oid": "g"})", 10, "git:g", "git-sha1"},
        {R"({"size": -1, "oid": 5})", 0, "", ""},
    };
    for (const auto& c : cases) {
        const RepoFileMetadata m = parse_tree_entry_metadata(json::parse(c.entry));
        EXPECT_EQ(m.size, c.size) << c.entry;
        EXPECT_EQ(m.content_id, c.content_id) << c.entry;
        EXPECT_EQ(m.hash_kind, c.kind) << c.entry;
    }
}

TEST(ExtraCheckpointVariants, ListsFurtherRolesWithAVariant) {
    const auto extra = extra_checkpoint_variants_by_repo(
        "llamacpp", {{"main", "org/m:Q4_0"}, {"mmproj", "org/p"}, {"draft", "org/d:Q8_0"}, {"lora", "org/d:a.gguf"}});
    EXPECT_EQ(extra, (std::map<std::string, std::vector<std::string>>{{"org/d", {"Q8_0", "a.gguf"}}}));
}

const std::string kOld = "1111111111111111111111111111111111111111";
const std::string kNew = "2222222222222222222222222222222222222222";

class SnapshotMetadataTest : public ::testing::Test {
protected:
    void SetUp() override {
        hub.use_in_this_process();
        // Between the commits Q4_0/a.gguf changes, config.json does not.
        hub.fixtures()
            .file("org/repo", kOld, "config.json", "{}")
            .file("org/repo", kOld, "Q4_0/a.gguf", tiny_gguf(1))
            .file("org/repo", kNew, "config.json", "{}")
            .file("org/repo", kNew, "Q4_0/a.gguf", tiny_gguf(2))
            .facts("org/repo", {{"refs", {{"main", kNew}}}});
        write_file(snapshot / "config.json", "{}");
        write_file(snapshot / "Q4_0" / "a.gguf", tiny_gguf(1));
    }

    bool current(const Files& files) {
        return snapshot_still_current({.repo_id = "org/repo",
                                       .cached_revision = kOld,
                                       .remote_revision = kNew,
                                       .snapshot_dir = snapshot,
                                       .files = files},
                                      {}, &cache);
    }

    ModelHub hub;
    ScopedTempDir dir;
    std::filesystem::path snapshot = dir.path() / "snapshots" / kOld;
    TreeMetadataCache cache;
};

TEST_F(SnapshotMetadataTest, OneTreeRequestPerDirectoryWithEncodedPieces) {
    hub.fixtures().file("org/my repo", kNew, "sub dir/x.gguf", "x").file("org/my repo", kNew, "y.gguf", "y");
    const auto metadata =
        fetch_file_metadata_for_ref("org/my repo", "main", {"y.gguf", "sub dir/x.gguf", "absent"}, {}, nullptr);
    const json seen = hub.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].at("raw_target"), "/api/models/org/my%20repo/tree/main");
    EXPECT_EQ(seen[1].at("raw_target"), "/api/models/org/my%20repo/tree/main/sub%20dir");
    ASSERT_EQ(metadata.size(), 2u);
    EXPECT_EQ(metadata.at("org/my repo:y.gguf").content_id.rfind("lfs:", 0), 0u);
    EXPECT_EQ(metadata.at("org/my repo:sub dir/x.gguf").size, 1u);
    EXPECT_TRUE(fetch_file_metadata_for_ref("org/my repo", "", {"y.gguf"}, {}, nullptr).empty());
    EXPECT_EQ(hub.requests().size(), 2u);
}

TEST_F(SnapshotMetadataTest, ASnapshotStaysCurrentOnlyForUnchangedCompleteFiles) {
    EXPECT_TRUE(current({"config.json"}));
    EXPECT_FALSE(current({"config.json", "Q4_0/a.gguf"}));
    // The cache served the second question: two refs, two directories, once each.
    EXPECT_EQ(hub.requests().size(), 4u);
    EXPECT_FALSE(snapshot_still_current({.repo_id = "org/repo",
                                         .cached_revision = kNew,
                                         .remote_revision = kNew,
                                         .snapshot_dir = snapshot,
                                         .files = {"config.json"}},
                                        {}, &cache));
    EXPECT_EQ(hub.requests().size(), 4u);

    // A partial download beside the file, a wrong size or a missing file is not complete.
    write_file(snapshot / "config.json.partial", "");
    EXPECT_FALSE(current({"config.json"}));
    std::filesystem::remove(snapshot / "config.json.partial");
    write_file(snapshot / "config.json", "{ }");
    EXPECT_FALSE(current({"config.json"}));
    std::filesystem::remove(snapshot / "config.json");
    EXPECT_FALSE(current({"config.json"}));

    // A failing hub answers false instead of throwing.
    write_file(snapshot / "config.json", "{}");
    TreeMetadataCache fresh;
    hub.add_fault({{"route", "hf.tree"}, {"status", 200}, {"body", "not json"}});
    EXPECT_FALSE(snapshot_still_current({.repo_id = "org/repo",
                                         .cached_revision = kOld,
                                         .remote_revision = kNew,
                                         .snapshot_dir = snapshot,
                                         .files = {"config.json"}},
                                        {}, &fresh));
}

}  // namespace
}  // namespace nimbo::models
