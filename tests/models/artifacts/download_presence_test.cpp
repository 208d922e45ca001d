#include "server/models/artifacts/download_presence.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace fs = std::filesystem;
using nimbo::models::partial_download_reason;
using nimbo::testing::ScopedTempDir;
using nimbo::testing::write_file;

namespace {

constexpr const char* kManifest = ".download_manifest.json";

struct HubTree {
    HubTree() {
        write_file(model, "gguf");
        write_file(loose, "gguf");
    }
    ScopedTempDir dir;
    fs::path repo = dir / "hub" / "models--org--name";
    fs::path snapshot = repo / "snapshots" / "abc123";
    fs::path model = snapshot / "sub" / "model.gguf";
    fs::path loose = dir / "extra" / "loose.gguf";
};

TEST(DownloadPresence, ManifestInTheSnapshotMarksItsFiles) {
    HubTree tree;
    EXPECT_EQ(partial_download_reason(tree.model.string()), "");
    write_file(tree.snapshot / kManifest, "{}");
    EXPECT_EQ(partial_download_reason(tree.model.string()),
              "download in progress: " + (tree.snapshot / kManifest).string());
    EXPECT_EQ(partial_download_reason(tree.snapshot.string()),
              "download in progress: " + (tree.snapshot / kManifest).string());
}

TEST(DownloadPresence, ManifestsAboveTheSnapshotAreIgnored) {
    HubTree tree;
    write_file(tree.repo / kManifest, "{}");
    write_file(tree.repo / "snapshots" / kManifest, "{}");
    write_file(tree.dir / "hub" / kManifest, "{}");
    EXPECT_EQ(partial_download_reason(tree.model.string()), "");
}

TEST(DownloadPresence, StrayManifestOutsideTheCacheLayoutIsIgnored) {
    HubTree tree;
    write_file(tree.dir / kManifest, "{}");
    write_file(tree.loose.parent_path() / kManifest, "{}");
    EXPECT_EQ(partial_download_reason(tree.loose.string()), "");
}

TEST(DownloadPresence, PartialSiblingMarksAFileOnly) {
    HubTree tree;
    write_file(tree.loose.string() + ".partial", "g");
    EXPECT_EQ(partial_download_reason(tree.loose.string()),
              "download in progress: " + tree.loose.string() + ".partial");
    write_file(tree.snapshot.string() + ".partial", "g");
    EXPECT_EQ(partial_download_reason(tree.snapshot.string()), "");
    EXPECT_EQ(partial_download_reason(""), "");
}

}  // namespace
