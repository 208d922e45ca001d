// The registry-backed repository against the loopback hub: listing, the
// download plan into the hub cache layout, the active revision, presence,
// and a plan run end to end.

#include "server/models/artifacts/registry_repository.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/models/artifacts/repository_factory.h"
#include "server/recipes/backend_ops.h"
#include "tests/support/model_hub.h"
#include "tests/support/test_files.h"

namespace nimbo::models {
namespace {

namespace fs = std::filesystem;
using testing::ModelHub;
using testing::read_file;
using testing::ScopedEnv;
using testing::ScopedTempDir;
using testing::tiny_gguf;
using testing::write_file;

const std::string kSha = "4444444444444444444444444444444444444444";

class RegistryRepositoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        hub.use_in_this_process();
        hub.fixtures()
            .file("org/repo", kSha, "model-Q4_0.gguf", tiny_gguf(1))
            .file("org/repo", kSha, "model-Q8_0.gguf", tiny_gguf(2))
            .file("org/repo", kSha, "mmproj-F16.gguf", tiny_gguf(3))
            .file("org/repo", kSha, "config.json", "{}");
    }

    std::unique_ptr<FetchableRepository> repository(const std::string& checkpoint, const std::string& role = "main",
                                                    SourcePlacement placement = {}) {
        ArtifactRef ref{
            .role = role, .repository = checkpoint_repo(checkpoint), .variant = checkpoint_variant(checkpoint)};
        return make_repository_for_registry({"huggingface"}, ref, std::move(placement));
    }

    fs::path repo_dir() const { return cache.path() / "models--org--repo"; }

    ModelHub hub;
    ScopedTempDir cache;
    ScopedEnv hub_cache{"HF_HUB_CACHE", cache.str()};
};

TEST_F(RegistryRepositoryTest, ACheckpointIsPlannedIntoItsSnapshotAndFetched) {
    const auto repo = repository("org/repo:Q4_0");
    ASSERT_NE(repo, nullptr);
    EXPECT_EQ(repo->kind(), ArtifactSourceKind::Registry);
    EXPECT_EQ(repo->presence().reason, "no active snapshot for org/repo");

    const AcquisitionPlan acquisition = repo->acquisition_plan();
    ASSERT_EQ(acquisition.kind, AcquisitionPlan::Download);
    const DownloadPlan& plan = acquisition.plan;
    EXPECT_EQ(plan.download_path, (repo_dir() / "snapshots" / kSha).string());
    ASSERT_EQ(plan.files.size(), 2u);
    EXPECT_EQ(plan.files[0].name, "model-Q4_0.gguf");
    EXPECT_EQ(plan.files[0].url, hub.url() + "/org/repo/resolve/" + kSha + "/model-Q4_0.gguf");
    EXPECT_EQ(plan.files[0].size, tiny_gguf(1).size());
    EXPECT_EQ(plan.files[0].hash.algorithm, "sha256");
    EXPECT_EQ(plan.files[1].name, "config.json");
    EXPECT_FALSE(fs::exists(repo_dir()));  // planning writes nothing

    execute(default_file_transfers(), plan, {.confine_to = {repo_dir().string()}});
    EXPECT_EQ(read_file(repo_dir() / "snapshots" / kSha / "model-Q4_0.gguf"), tiny_gguf(1));
    hf_hub_layout()->prepare({repo_dir().string(), kSha, ""});

    const RevisionRef local = repo->local_revision("org/repo");
    EXPECT_EQ(local.name, kSha);
    EXPECT_TRUE(local.is_commit);
    // The active path is the variant taken as a file name in the active snapshot.
    EXPECT_EQ(repo->location(), (repo_dir() / "snapshots" / kSha / "Q4_0").string());
    EXPECT_EQ(repo->presence().reason, "no bytes at " + repo->location());
    EXPECT_TRUE(repository("org/repo:model-Q4_0.gguf")->presence().present);
    EXPECT_EQ(repository("org/repo")->location(), (repo_dir() / "snapshots" / kSha).string());
    EXPECT_EQ(repository("org/repo", "main", {.resolved_path = "/known"})->location(), "/known");

    RepoListing newer = repo->list_files("org/repo", "", {});
    EXPECT_FALSE(repo->check_update("org/repo", newer).update_available);
    newer.commit = std::string(40, 'b');
    EXPECT_TRUE(repo->check_update("org/repo", newer).update_available);
    repo->record_revision("org/repo", "main");
    EXPECT_FALSE(repo->local_revision("org/repo").is_commit);
    EXPECT_TRUE(repo->supports_search());
}

TEST_F(RegistryRepositoryTest, PlanningRefusesMissingFilesAndUnsafePlaces) {
    const auto repo = repository("org/repo:Q4_0");
    const RepoListing listing = repo->list_files("org/repo", "", {});
    ASSERT_TRUE(listing.commit_is_sha);
    const SnapshotLocation place{repo_dir().string(), listing.commit, ""};
    const auto plan = [&](const ArtifactRef& ref, const SnapshotLocation& where, const RepoListing& files) {
        try {
            return "files: " +
                   std::to_string(RegistryBackedRepository::plan_download(*repo, ref, *hf_hub_layout(), where, files)
                                      .files.size());
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    };
    ArtifactRef projector{
        .host = "huggingface", .role = "mmproj", .repository = "org/repo", .variant = "mmproj-F16.gguf"};
    EXPECT_EQ(plan(projector, place, listing), "files: 1");
    RepoListing with_directory = listing;
    with_directory.files.push_back({.path = "vision", .is_directory = true});
    projector.variant = "vision";
    EXPECT_EQ(plan(projector, place, with_directory), "Checkpoint file not found in repository org/repo: vision");
    const ArtifactRef main{.host = "huggingface", .role = "main", .repository = "org/repo", .variant = "Q8_0"};
    EXPECT_EQ(plan(main, {repo_dir().string(), "a/b", ""}, listing),
              "Refusing to plan a download into 'a/b' for repository org/repo");

    // A listing naming a file outside the snapshot is never planned.
    RepoListing hostile = listing;
    hostile.files.push_back({.path = "../../evil-Q8_0.gguf"});
    const ArtifactRef everything{.host = "huggingface", .role = "main", .repository = "org/repo", .variant = "*"};
    EXPECT_EQ(plan(everything, place, hostile),
              "Refusing to plan '../../evil-Q8_0.gguf' outside the snapshot of repository org/repo");

    // Without a revision the URLs name the commit.
    RepoListing bare = listing;
    bare.revision.clear();
    const DownloadPlan by_commit = RegistryBackedRepository::plan_download(*repo, main, *hf_hub_layout(), place, bare);
    EXPECT_NE(by_commit.files.at(0).url.find("/resolve/" + kSha + "/"), std::string::npos);
}

TEST(RegistryBackedRepositoryHost, OperationsNeedAHost) {
    const RegistryBackedRepository repo({.repository = "org/repo"}, {});
    try {
        (void)repo.host();
        FAIL() << "no refusal";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "A registry source needs a host in its ArtifactRef");
    }
    EXPECT_THROW((void)repo.cache_dir_name("org/repo"), std::logic_error);
    EXPECT_EQ(repo.ownership().owner, ArtifactOwnership::Store);
    const RegistryBackedRepository unknown({.host = "nowhere", .repository = "org/repo"}, {});
    EXPECT_FALSE(unknown.supports_search());
}

}  // namespace
}  // namespace nimbo::models
