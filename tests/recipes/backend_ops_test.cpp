/*
 * Checks the default backend operations against temporary directories laid out like a Hugging Face
 * cache. The file refs/main names a commit, and that commit is the name of a folder under
 * snapshots, so the path tests write the reference before they expect a snapshot to be chosen.
 * Downloads are handed to a fetch service passed in by the caller, and without a model store the
 * presence check rests on the model's source and its resolved files.
 */
#include "server/recipes/backend_ops.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "server/recipes/artifact_services.h"
#include "tests/support/scoped_temp_dir.h"

namespace nimbo::backends {
namespace {

namespace fs = std::filesystem;
using testing::ScopedTempDir;

void write_file(const fs::path& path, const std::string& text) {
    // An output stream does not create missing directories, so refs or snapshots folders have to
    // exist before the file is opened.
    fs::create_directories(path.parent_path());
    // Binary mode keeps \r\n as given, which the trimming case relies on. The temporary stream
    // closes at the end of the statement, so the text is written out before the caller reads the
    // file.
    std::ofstream(path, std::ios::binary) << text;
}

TEST(HubRefMain, FirstLineIsTrimmedAndMustBeOnePathComponent) {
    ScopedTempDir dir;
    // The result serves as a folder name under snapshots, so a line with a separator or equal to
    // .. gives an empty string instead of a path leading elsewhere.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"abc123\r\n", "abc123"}, {"  abc \t\nsecond", "abc"}, {"../x", ""}, {"a/b", ""}, {"", ""}, {"..", ""}};
    for (const auto& [text, expected] : cases) {
        write_file(dir.path() / "refs" / "main", text);
        EXPECT_EQ(read_hf_ref_main(dir.path()), expected) << text;
    }
    // A missing file must read the same as an empty one, so callers have a single value for an
    // unknown commit.
    fs::remove(dir.path() / "refs" / "main");
    EXPECT_EQ(read_hf_ref_main(dir.path()), "");
}

TEST(HubRefMain, WrittenCommitIsReadBackAndUnsafeOnesAreNeverWritten) {
    ScopedTempDir dir;
    const fs::path repo = dir.path() / "models--org--name";
    // The repository folder does not exist yet, so the write has to create it together with refs.
    write_hf_ref_main(repo, "c0ffee");
    EXPECT_EQ(read_hf_ref_main(repo), "c0ffee");
    // A refused name leaves the file alone: the earlier commit is still read back, not an empty
    // value.
    write_hf_ref_main(repo, "../evil");
    EXPECT_EQ(read_hf_ref_main(repo), "c0ffee");
    EXPECT_TRUE(hf_snapshot_dir(repo).empty());  // no snapshot folder yet
    fs::create_directories(repo / "snapshots" / "c0ffee");
    EXPECT_EQ(hf_snapshot_dir(repo), repo / "snapshots" / "c0ffee");
}

// Lays out cache folders and builds matching requests. GoogleTest constructs a new fixture for
// each test, so every test starts with an empty cache.
class CheckpointPath : public ::testing::Test {
protected:
    // For org/a and q4.gguf the cache directory ends in models--org--a and the checkpoint is
    // org/a:q4.gguf. An empty variant leaves out the colon as well. The directory is only named
    // here, not created.
    CheckpointPathRequest request(const std::string& repo, const std::string& variant) {
        return {.repo_cache_dir = (hub.path() / ("models--" + dashed(repo))).string(),
                .repo_id = repo,
                .variant = variant,
                .role = "main",
                .checkpoint = variant.empty() ? repo : repo + ":" + variant,
                .registry_source = "huggingface"};
    }
    // Needs a slash in the name: without one, find returns npos and replace throws
    // std::out_of_range. The argument is a copy, so the caller's string is not changed.
    static std::string dashed(std::string repo) {
        const size_t slash = repo.find('/');
        return repo.replace(slash, 1, "--");
    }
    fs::path repo_dir(const std::string& repo) { return hub.path() / ("models--" + dashed(repo)); }

    ScopedTempDir hub;
    ModelInfo model{.name = "m"};
};

TEST_F(CheckpointPath, WithoutVariantTheSnapshotTheRepoOrNothing) {
    const BackendOps& ops = default_backend_ops();
    // No repository at all: the repository directory itself.
    EXPECT_EQ(ops.resolve_checkpoint_path(model, request("org/a", "")), repo_dir("org/a").string());
    // Snapshots but no usable refs/main: unknown.
    fs::create_directories(repo_dir("org/a") / "snapshots" / "old");
    // An empty string differs from the case above: the repository exists, but nothing says which
    // snapshot is current, and the single one present is not guessed.
    EXPECT_EQ(ops.resolve_checkpoint_path(model, request("org/a", "")), "");
    write_hf_ref_main(repo_dir("org/a"), "old");
    EXPECT_EQ(ops.resolve_checkpoint_path(model, request("org/a", "")),
              (repo_dir("org/a") / "snapshots" / "old").string());
}

TEST_F(CheckpointPath, VariantIsFoundInTheSnapshotOrOtherSnapshotsButNeverInAnotherRepository) {
    const BackendOps& ops = default_backend_ops();
    write_file(repo_dir("org/a") / "snapshots" / "cur" / "q4.gguf", "x");
    // This file sits outside the snapshot that refs/main names, so its request succeeds only by
    // searching the other snapshots.
    write_file(repo_dir("org/a") / "snapshots" / "old" / "q8.gguf", "x");
    write_hf_ref_main(repo_dir("org/a"), "cur");
    write_file(repo_dir("org/main") / "snapshots" / "m1" / "mmproj.gguf", "x");

    EXPECT_EQ(ops.resolve_checkpoint_path(model, request("org/a", "q4.gguf")),
              (repo_dir("org/a") / "snapshots" / "cur" / "q4.gguf").string());
    EXPECT_EQ(ops.resolve_checkpoint_path(model, request("org/a", "q8.gguf")),
              (repo_dir("org/a") / "snapshots" / "old" / "q8.gguf").string());
    // The main repository's file of that name belongs to another checkpoint.
    EXPECT_EQ(ops.resolve_checkpoint_path(model, request("org/a", "mmproj.gguf")), "");
    EXPECT_EQ(ops.resolve_checkpoint_path(model, request("org/a", "missing.gguf")), "");
}

TEST(BackendOpsBase, DownloadWithoutFetchServiceNamesTheMainCheckpoint) {
    const ModelInfo model{.name = "m", .checkpoints = {{"main", "org/name:q4"}}};
    try {
        // The last argument holds no services. FAIL returns from the test without throwing, so a
        // download that wrongly succeeds cannot end up in the handler below.
        default_backend_ops().download_model(model, false, {}, {});
        FAIL() << "downloaded";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "No fetch service for org/name:q4");
    }
}

TEST(BackendOpsBase, DownloadHandsTheModelToTheFetchService) {
    struct Fetch : models::ArtifactFetchService {
        void fetch(const ModelInfo& model, const std::function<bool(const models::DownloadProgress&)>& progress,
                   const utils::HttpRequestCancel&) override {
            fetched = model.name;
            // Reports once, so the count of 1 below shows that the caller's callback is reached
            // and that download_model adds no report of its own.
            progress({.percent = 100, .complete = true});
        }
        std::string fetched;
    } fetch;
    int reports = 0;
    default_backend_ops().download_model(ModelInfo{.name = "m"}, true,
                                         [&](const models::DownloadProgress&) {
                                             ++reports;
                                             return true;
                                         },
                                         {.fetch_service = &fetch});
    EXPECT_EQ(fetch.fetched, "m");
    EXPECT_EQ(reports, 1);
}

TEST(BackendOpsBase, WithoutAStoreOnlyALocalModelWhoseFilesAllExistIsDownloaded) {
    ScopedTempDir dir;
    write_file(dir.path() / "a.gguf", "GGUF");
    const std::string present = (dir.path() / "a.gguf").string();
    const std::string absent = (dir.path() / "b.gguf").string();
    struct Case {
        std::string source;
        std::map<std::string, std::string> paths;
        bool downloaded;
    };
    // Both conditions must hold: one of the three local sources, and at least one path with every
    // listed file on disk. A missing mmproj is enough for false, an empty map does not count as
    // complete, and with huggingface or an empty source an existing file changes nothing.
    const Case cases[] = {
        {"extra_models_dir", {{"main", present}}, true},
        {"local_path", {{"main", present}, {"mmproj", present}}, true},
        {"local_upload", {{"main", present}, {"mmproj", absent}}, false},
        {"extra_models_dir", {}, false},
        {"", {{"main", present}}, false},
        {"huggingface", {{"main", present}}, false},
    };
    for (const Case& c : cases) {
        const ModelInfo model{.name = "m", .resolved_paths = c.paths, .source = c.source};
        EXPECT_EQ(default_backend_ops().is_model_downloaded(model, {}), c.downloaded) << c.source;
    }
}

}  // namespace
}  // namespace nimbo::backends
