// The Quillon bundle store against the loopback hub: downloads at the format
// tag (or the default branch), the refusals before anything is fetched, the
// lock check, the completion marker, reuse of verified cached origin files,
// the completeness rule (marker, else sizes and digests) and removal.

#include "server/backends/quillon/quillon_store.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/models/artifacts/artifact_sources.h"
#include "server/models/artifacts/registry_repository.h"
#include "tests/support/log_capture.h"
#include "tests/support/quillon_bundles.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace nimbo::backends::quillon {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::write_file;

class QuillonStoreTest : public ::testing::Test {
protected:
    QuillonStoreTest() { hub.use_in_this_process(); }

    void publish() { testing::write_quillon_bundle(hub.fixtures(), bundle); }

    // One download of the fixture's repository; `progress` may be empty.
    void download(const std::string& device_key = "", models::DownloadProgressCallback progress = {}) {
        models::ArtifactSourceBinder binder;
        QuillonBundleDownload run(binder.repository_for(quillon_bundle_ref(bundle.repo, "huggingface"), {}),
                                  std::move(progress), {}, device_key);
        run.run();
    }
    std::string download_refusal(const std::string& device_key = "") {
        try {
            download(device_key);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
    fs::path repo_dir() const { return quillon_repo_cache_dir(bundle.repo); }
    fs::path snapshot() const { return repo_dir() / "snapshots" / bundle.commit; }
    // Targets of the hub's file downloads, in order.
    std::vector<std::string> fetched() const {
        std::vector<std::string> files;
        for (const json& request : hub.requests())
            if (request["route"] == "hf.resolve") files.push_back(request["target"]);
        return files;
    }

    testing::ScopedTempDir cache;
    testing::ScopedEnv hub_cache{"HF_HUB_CACHE", cache.str()};
    testing::ModelHub hub;
    testing::QuillonBundleFixture bundle;
};

TEST_F(QuillonStoreTest, ADownloadFillsTheRevisionDirectoryAndRecordsItsCompletion) {
    publish();
    std::vector<models::DownloadProgress> reports;
    download("", [&](const models::DownloadProgress& p) {
        reports.push_back(p);
        return true;
    });
    EXPECT_EQ(read_file(snapshot() / "weights" / "model.safetensors"), bundle.weights);
    EXPECT_EQ(read_file(snapshot() / "tokenizer.json"), bundle.tokenizer);
    EXPECT_TRUE(fs::exists(snapshot() / "info.json"));
    EXPECT_FALSE(fs::exists(snapshot() / ".gitattributes"));
    EXPECT_EQ(read_file(repo_dir() / "refs" / "main"), bundle.commit);
    EXPECT_FALSE(fs::exists(repo_dir() / "blobs"));
    const json marker = json::parse(read_file(snapshot() / kQuillonMarker));
    EXPECT_EQ(marker, json({{"model_id", bundle.model_id},
                            {"quillon", "v0.2.0"},
                            {"repo_id", bundle.repo},
                            {"revision", bundle.commit}}));
    ASSERT_FALSE(reports.empty());
    EXPECT_TRUE(reports.back().complete);
    EXPECT_EQ(reports.back().percent, 100);
    EXPECT_EQ(reports.back().file, "");
    EXPECT_EQ(quillon_bundle_dir(bundle.repo + ":Q4"), snapshot());

    // Again at the same commit: nothing is fetched, and the marker is written anew.
    hub.clear_requests();
    download();
    EXPECT_TRUE(fetched().empty()) << hub.requests().dump();
    EXPECT_TRUE(fs::exists(snapshot() / kQuillonMarker));
}

TEST_F(QuillonStoreTest, WithoutTheFormatTagTheDefaultBranchIsListed) {
    bundle.tagged = false;
    publish();
    nimbo::testing::LogCapture log;
    download();
    EXPECT_TRUE(log.contains(bundle.repo + " has no v0.2.0 tag; using its default branch")) << log.text();
    EXPECT_FALSE(quillon_bundle_dir(bundle.repo).empty());
}

TEST_F(QuillonStoreTest, RefusalsComeBeforeAnyFileIsFetched) {
    // A listing without the card names "model.json" even when the lock is missing too.
    hub.fixtures().file(bundle.repo, bundle.commit, "README.md", "not a bundle");
    EXPECT_EQ(download_refusal(), bundle.repo + " is not a Quillon bundle: it has no model.json");
    hub.fixtures().file(bundle.repo, bundle.commit, "model.json", "{}");
    EXPECT_EQ(download_refusal(), bundle.repo + " is not a Quillon bundle: it has no model.json.lock");
    EXPECT_TRUE(fetched().empty());

    try {
        quillon_bundle_ref("org/name", "modelscope");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Quillon bundles download from Hugging Face only");
    }
}

TEST_F(QuillonStoreTest, ABundleThatRefusesTheDeviceIsNotFetched) {
    bundle.info = {{"devices", {{"kv601-16gb", {{"state", "not_a_target"}}}}}};
    publish();
    EXPECT_EQ(download_refusal("kv601-16gb"), bundle.repo + " is not supported on this GPU (kv601-16gb)");
    EXPECT_FALSE(fs::exists(snapshot() / "weights" / "model.safetensors"));
    // Without a device key nothing is checked.
    EXPECT_EQ(download_refusal(), "");
}

TEST_F(QuillonStoreTest, AFileThatFailsTheLockIsRemovedAndNoMarkerIsWritten) {
    publish();
    json lock = bundle.lock();
    lock["files"][1]["sha256"] = std::string(64, '0');  // the hub's own listing still vouches for the bytes
    hub.fixtures().file(bundle.repo, bundle.commit, "model.json.lock", lock.dump());
    EXPECT_EQ(download_refusal(), "tokenizer.json does not match the bundle's lock");
    EXPECT_FALSE(fs::exists(snapshot() / "tokenizer.json"));
    EXPECT_FALSE(fs::exists(snapshot() / kQuillonMarker));
    EXPECT_FALSE(fs::exists(repo_dir() / "refs" / "main"));
    EXPECT_TRUE(quillon_bundle_dir(bundle.repo).empty());
}

TEST_F(QuillonStoreTest, ACorruptTransferIsFetchedAgainAndNeverKept) {
    publish();
    hub.add_fault({{"route", "hf.resolve"}, {"path", "model.safetensors"}, {"corrupt", true}, {"times", 1}});
    download();
    EXPECT_EQ(read_file(snapshot() / "weights" / "model.safetensors"), bundle.weights);
    const auto files = fetched();
    EXPECT_EQ(std::count_if(files.begin(), files.end(),
                            [](const std::string& t) { return t.find("model.safetensors") != std::string::npos; }),
              2);
}

TEST_F(QuillonStoreTest, WithoutAMarkerADirectoryIsCompleteOnlyWhenSizesAndDigestsMatchTheLock) {
    publish();
    download();
    fs::remove(snapshot() / kQuillonMarker);
    EXPECT_TRUE(quillon_bundle_complete(snapshot()));
    // The same size with other bytes: incomplete, and the next download replaces the file.
    write_file(snapshot() / "weights" / "model.safetensors", std::string(bundle.weights.size(), 'x'));
    EXPECT_FALSE(quillon_bundle_complete(snapshot()));
    EXPECT_TRUE(quillon_bundle_dir(bundle.repo).empty());
    download();
    EXPECT_EQ(read_file(snapshot() / "weights" / "model.safetensors"), bundle.weights);
    EXPECT_EQ(quillon_bundle_dir(bundle.repo), snapshot());

    // A marker of another format version makes even a full directory incomplete.
    for (const json& marker : {json{{"quillon", "v0.1.0"}}, json{{"quillon", 2}}, json::object()}) {
        write_file(snapshot() / kQuillonMarker, marker.dump());
        EXPECT_FALSE(quillon_bundle_complete(snapshot())) << marker.dump();
    }
    write_file(snapshot() / kQuillonMarker, "not json");
    EXPECT_FALSE(quillon_bundle_complete(snapshot()));
}

TEST_F(QuillonStoreTest, AMarkerlessDirectoryThatChecksOutGetsTheMarkerAndIsNotHashedAgain) {
    publish();
    download();
    const std::string downloaded = read_file(snapshot() / kQuillonMarker);
    const fs::path weights = snapshot() / "weights" / "model.safetensors";

    // The check fails: nothing is recorded.
    fs::remove(snapshot() / kQuillonMarker);
    write_file(weights, std::string(bundle.weights.size(), 'x'));
    EXPECT_TRUE(quillon_bundle_dir(bundle.repo).empty());
    EXPECT_FALSE(fs::exists(snapshot() / kQuillonMarker));

    // It passes, with the weights only in the origin's cache: they are linked in and the download's marker written.
    fs::remove(weights);
    write_file(quillon_repo_cache_dir(bundle.origin_repo) / "blobs" / testing::sha256_hex(bundle.weights),
               bundle.weights);
    EXPECT_EQ(quillon_bundle_dir(bundle.repo), snapshot());
    EXPECT_EQ(read_file(snapshot() / kQuillonMarker), downloaded);
    EXPECT_EQ(read_file(weights), bundle.weights);

    // Other bytes of the same size: a lookup that hashed again would refuse the directory.
    write_file(weights, std::string(bundle.weights.size(), 'x'));
    EXPECT_EQ(quillon_bundle_dir(bundle.repo), snapshot());

    // A revision the lookup falls back to is recorded alike, under its own name.
    const fs::path older = repo_dir() / "snapshots" / "older";
    fs::copy(snapshot(), older, fs::copy_options::recursive);
    fs::remove(older / kQuillonMarker);
    write_file(older / "weights" / "model.safetensors", bundle.weights);
    fs::remove(snapshot() / kQuillonMarker);
    EXPECT_EQ(quillon_bundle_dir(bundle.repo), older);
    EXPECT_EQ(json::parse(read_file(older / kQuillonMarker))["revision"], "older");
}

TEST_F(QuillonStoreTest, CachedOriginFilesAreLinkedOnlyWhenTheirDigestMatches) {
    publish();
    const fs::path origin = quillon_repo_cache_dir(bundle.origin_repo);
    const std::string digest = testing::sha256_hex(bundle.weights);
    // A blob of the right size but other bytes is never used; the weights are fetched.
    write_file(origin / "blobs" / digest, std::string(bundle.weights.size(), 'x'));
    download();
    EXPECT_EQ(read_file(snapshot() / "weights" / "model.safetensors"), bundle.weights);
    EXPECT_EQ(fs::hard_link_count(snapshot() / "weights" / "model.safetensors"), 1u);

    // The verified blob is linked into the next revision instead of fetched.
    remove_quillon_bundle(bundle.repo);
    write_file(origin / "blobs" / digest, bundle.weights);
    hub.clear_requests();
    nimbo::testing::LogCapture log;
    download();
    EXPECT_TRUE(log.contains("Reusing ")) << log.text();
    EXPECT_EQ(fs::hard_link_count(origin / "blobs" / digest), 2u);
    for (const std::string& target : fetched()) EXPECT_EQ(target.find("model.safetensors"), std::string::npos);

    // A marker-less directory whose weights are only in the cache counts as complete with a verified copy.
    fs::remove(snapshot() / kQuillonMarker);
    fs::remove(snapshot() / "weights" / "model.safetensors");
    EXPECT_TRUE(quillon_bundle_complete(snapshot()));
    write_file(origin / "blobs" / digest, std::string(bundle.weights.size(), 'x'));
    EXPECT_FALSE(quillon_bundle_complete(snapshot()));
}

TEST_F(QuillonStoreTest, TheLookupFallsBackToTheNewestCompleteRevision) {
    publish();
    download();
    // refs/main names an incomplete directory: the lookup goes on to the complete one.
    fs::create_directories(repo_dir() / "snapshots" / "newer");
    write_file(repo_dir() / "snapshots" / "newer" / "model.json", bundle.card().dump());
    write_file(repo_dir() / "refs" / "main", "newer");
    EXPECT_EQ(quillon_bundle_dir(bundle.repo), snapshot());
    fs::remove(snapshot() / kQuillonMarker);
    fs::remove(snapshot() / "tokenizer.json");
    EXPECT_TRUE(quillon_bundle_dir(bundle.repo).empty());

    for (const char* bad : {"org", "org/name/extra"}) {
        EXPECT_THROW(quillon_bundle_dir(bad), std::invalid_argument) << bad;
        EXPECT_THROW(remove_quillon_bundle(bad), std::invalid_argument) << bad;
    }
}

TEST_F(QuillonStoreTest, RemovalTakesEveryRevisionAndAMissingBundleIsNoError) {
    EXPECT_NO_THROW(remove_quillon_bundle(bundle.repo));
    publish();
    download();
    write_file(repo_dir() / "snapshots" / "older" / "model.json", "{}");
    remove_quillon_bundle(bundle.repo);
    EXPECT_FALSE(fs::exists(repo_dir()));
}

}  // namespace
}  // namespace nimbo::backends::quillon
