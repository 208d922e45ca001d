// Deleting models pulled from the loopback hub through the model manager:
// one of two models sharing a repository loses only its own bytes, the last
// one takes the repository, an interrupted download is cleaned up, a
// checkpoint that names the cache or another model's repository removes
// nothing, and the orphan scan spares files other models read.

#include "server/models/artifacts/artifact_store.h"

#include <gtest/gtest.h>

#include "server/models/catalog_model_manager.h"
#include "tests/models/hub_model_manager.h"
#include "tests/support/log_capture.h"
#include "tests/support/model_hub.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace nimbo::models {
namespace {

using nlohmann::json;
using testing::LogCapture;
using testing::ModelHub;
using testing::read_file;
using testing::ScopedTempDir;
using testing::tiny_gguf;
using testing::write_file;
namespace fs = std::filesystem;

// Names the commit the hub serves, and so the snapshot directory the paths below are built from.
const std::string kSha = "1111111111111111111111111111111111111111";

json definition(const std::string& checkpoint) { return {{"checkpoint", checkpoint}, {"recipe", "llamacpp"}}; }

class DeletionTest : public ::testing::Test {
protected:
    // Two quantisations share one repository and one commit but hold different bytes, so a test
    // can tell which file survived. The big file is padded by 3 MiB (3 << 20 is 3145728 bytes) to
    // give a download that can be stopped before it is complete.
    DeletionTest() {
        hub.use_in_this_process();
        hub.fixtures()
            .file("org/tiny-GGUF", kSha, "tiny-Q4_0.gguf", tiny_gguf(1))
            .file("org/tiny-GGUF", kSha, "tiny-Q8_0.gguf", tiny_gguf(2))
            .file("org/big-GGUF", kSha, "big-Q4_0.gguf", tiny_gguf(3) + std::string(3u << 20, 'x'));
    }

    // Builds a new manager over the same directory, so state passes from one to the next only
    // through the files on disk.
    std::unique_ptr<CatalogModelManager> make() { return testing::make_hub_model_manager(dir.path()); }

    fs::path hub_dir() const { return dir.path() / "hub"; }
    fs::path tiny_dir() const { return hub_dir() / "models--org--tiny-GGUF"; }
    fs::path snapshot() const { return tiny_dir() / "snapshots" / kSha; }
    // Reads the saved rows from disk rather than from the manager. They are keyed without the
    // "user." prefix, so user.A is stored as A.
    json user_rows() const { return json::parse(read_file(dir.path() / "config" / "user_models.json")); }

    ModelHub hub;
    ScopedTempDir dir;
};

TEST_F(DeletionTest, ASharedRepositoryLosesOnlyTheDeletedModelsBytes) {
    auto manager = make();
    manager->pull_model("user.A", definition("org/tiny-GGUF:Q4_0"), {.is_admin = true});
    manager->pull_model("user.B", definition("org/tiny-GGUF:Q8_0"), {.is_admin = true});

    manager->delete_model("user.A");
    EXPECT_FALSE(fs::exists(snapshot() / "tiny-Q4_0.gguf"));
    // Comparing the content, not just the existence, shows that the neighbour's file was left
    // intact.
    EXPECT_EQ(read_file(snapshot() / "tiny-Q8_0.gguf"), tiny_gguf(2));
    EXPECT_FALSE(manager->model_exists("user.A"));
    EXPECT_FALSE(user_rows().contains("A"));
    EXPECT_TRUE(manager->get_model_info("user.B").downloaded);

    manager->delete_model("user.B");  // the sole user takes the repository with it
    EXPECT_FALSE(fs::exists(tiny_dir()));
    // Only the repository directory goes; the cache root above it must stay.
    EXPECT_TRUE(fs::exists(hub_dir()));
    EXPECT_EQ(user_rows(), json::object());
}

TEST_F(DeletionTest, AnInterruptedDownloadIsCleanedUp) {
    auto manager = make();
    // Returning false cancels the download. The first report that shows received bytes does so,
    // which leaves a started file behind.
    const auto stop = [](const DownloadProgress& report) { return report.bytes_downloaded == 0; };
    EXPECT_ANY_THROW(
        manager->pull_model("user.Big", definition("org/big-GGUF:Q4_0"), {.progress = stop, .is_admin = true}));
    // Makes sure there is a leftover to clean up; without it the checks below would also pass on
    // an empty cache.
    ASSERT_TRUE(fs::exists(hub_dir() / "models--org--big-GGUF" / "snapshots" / kSha / "big-Q4_0.gguf.partial"));
    // The capture starts after the failed pull, so the message can only come from the deletion.
    LogCapture log;
    manager->delete_model("user.Big");
    EXPECT_TRUE(log.contains("Cleaned up an interrupted download of user.Big"));
    EXPECT_FALSE(fs::exists(hub_dir() / "models--org--big-GGUF"));
}

TEST_F(DeletionTest, AnUploadedCheckpointNamingTheCacheOrAnotherRepositoryRemovesNothing) {
    auto manager = make();
    manager->pull_model("user.B", definition("org/tiny-GGUF:Q8_0"), {.is_admin = true});
    // "." resolves to the cache directory itself and the second text to the repository that user.B
    // reads. Deleting either as if it were the upload's own bytes would take user.B's file with
    // it.
    for (const std::string& checkpoint : {std::string("."), std::string("models--org--tiny-GGUF")}) {
        SCOPED_TRACE(checkpoint);
        manager->register_local_model("user.Evil", {{"checkpoint", checkpoint}, {"recipe", "llamacpp"}}, "local_upload",
                                      true);
        // The registration itself is accepted, so it is the deletion that has to refuse.
        ASSERT_TRUE(manager->model_exists("user.Evil"));
        try {
            manager->delete_model("user.Evil");
            ADD_FAILURE() << "the deletion ran";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("Refusing to remove"), std::string::npos) << e.what();
        }
        // The refusal must come before anything is removed, so user.B is checked after each
        // attempt.
        EXPECT_EQ(read_file(snapshot() / "tiny-Q8_0.gguf"), tiny_gguf(2));
        EXPECT_TRUE(manager->get_model_info("user.B").downloaded);
    }
}

TEST_F(DeletionTest, TheOrphanScanSparesFilesAnotherModelReads) {
    // The repository is laid out by hand, with no pull: a snapshot with weights and projector, and
    // refs/main naming the commit.
    const fs::path vis = hub_dir() / "models--org--vis" / "snapshots" / kSha;
    write_file(vis / "vis-Q4_0.gguf", tiny_gguf(4));
    write_file(vis / "mmproj-F16.gguf", tiny_gguf(5));
    write_file(hub_dir() / "models--org--vis" / "refs" / "main", kSha);
    // The projector the model now reads comes from its own repository.
    write_file(hub_dir() / "models--org--proj" / "snapshots" / kSha / "mmproj-F16.gguf", tiny_gguf(5));
    write_file(hub_dir() / "models--org--proj" / "refs" / "main", kSha);
    // Both models share the main file. "moved" takes its projector from org/proj, while "reader"
    // still uses the one in org/vis, and that is the only thing that keeps the file there from
    // being an orphan.
    const json moved = {{"checkpoints", {{"main", "org/vis:Q4_0"}, {"mmproj", "org/proj:mmproj-F16.gguf"}}},
                        {"recipe", "llamacpp"}};
    const json reader = {{"checkpoints", {{"main", "org/vis:Q4_0"}, {"mmproj", "org/vis:mmproj-F16.gguf"}}},
                         {"recipe", "llamacpp"}};

    // While another model reads the projector from the main repository, it is no orphan.
    write_file(dir.path() / "config" / "user_models.json", json{{"moved", moved}, {"reader", reader}}.dump());
    {
        auto manager = make();
        // Passing false really deletes, so the file's survival below is a result of the scan and
        // not of a dry run.
        const json report = manager->cleanup_orphaned_cache(false);
        EXPECT_EQ(report["orphaned_files"], json::array());
        EXPECT_TRUE(fs::exists(vis / "mmproj-F16.gguf"));
    }

    write_file(dir.path() / "config" / "user_models.json", json{{"moved", moved}}.dump());
    // The rows on disk have changed, so a new manager is made to read them.
    auto manager = make();
    const json dry = manager->cleanup_orphaned_cache(true);
    // An assertion, because the lines below index the first entry.
    ASSERT_EQ(dry["orphaned_files"].size(), 1u) << dry.dump();
    EXPECT_EQ(dry["orphaned_files"][0]["type"], "mmproj");
    // belongs_to names the repository the projector is now read from, not org/vis, where the
    // orphaned copy lies.
    EXPECT_EQ(dry["orphaned_files"][0]["belongs_to"], "org/proj");
    EXPECT_EQ(dry["total_bytes"], tiny_gguf(5).size());
    EXPECT_TRUE(fs::exists(vis / "mmproj-F16.gguf"));
    // The real run must report the same files as the dry run, and only then is the copy gone. The
    // main file beside it is still in use and stays.
    EXPECT_EQ(manager->cleanup_orphaned_cache(false)["orphaned_files"], dry["orphaned_files"]);
    EXPECT_FALSE(fs::exists(vis / "mmproj-F16.gguf"));
    EXPECT_TRUE(fs::exists(vis / "vis-Q4_0.gguf"));
}

}  // namespace
}  // namespace nimbo::models
