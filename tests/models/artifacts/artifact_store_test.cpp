// The artifact store over hand-built hub-cache trees: completeness, path
// resolution, copies in the extra models directory, provenance records, the
// cache inspection helpers and the removal of superseded files and blobs.

#include "server/models/artifacts/artifact_store.h"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "server/models/artifacts/model_files.h"
#include "server/recipes/backend_ops.h"
#include "tests/support/log_capture.h"
#include "tests/support/model_hub.h"
#include "tests/support/test_files.h"

namespace nimbo::models {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::LogCapture;
using testing::read_file;
using testing::ScopedTempDir;
using testing::tiny_gguf;
using testing::write_file;

// Both ids have the 40 hex digits of a Git commit hash, the name a snapshot directory carries in
// the hub cache. The tests only need the two to differ.
const std::string kOld = "1111111111111111111111111111111111111111";
const std::string kNew = "2222222222222222222222222222222222222222";

// Fills in just the "main" checkpoint and leaves `source` and `resolved_paths` at their defaults.
// Tests that need another origin or a projector set those fields on the returned copy.
ModelInfo registry_model(const std::string& name, const std::string& checkpoint) {
    ModelInfo model;
    model.name = name;
    model.recipe = "llamacpp";
    model.registry_source = "huggingface";
    model.checkpoints["main"] = checkpoint;
    return model;
}

// A hub cache and an extra models directory with a store over both.
class StoreTest : public ::testing::Test {
protected:
    // The store receives callbacks, not values, so a test may set or clear `extra_dir` after
    // construction and the next call sees the change. The lambdas capture `this`, which ties them
    // to this fixture's members.
    StoreTest()
        : store([this] { return cache.str(); },
                [this](const ModelInfo& model, const std::string& role) { return binder.bind(model, role); },
                [this] { return extra_dir; }) {}

    // <root>/models--org--<name>/snapshots/<commit>/<file>, with refs/main naming `active` when given.
    fs::path snapshot_file(const fs::path& root, const std::string& name, const std::string& commit,
                           const std::string& file, const std::string& bytes, const std::string& active = "") {
        const fs::path repo = root / ("models--org--" + name);
        write_file(repo / "snapshots" / commit / file, bytes);
        // Without `active`, refs/main stays as it was. A test can therefore add a second file to a
        // snapshot, or build a repository that has no active commit at all.
        if (!active.empty()) backends::write_hf_ref_main(repo, active);
        return repo / "snapshots" / commit / file;
    }

    ScopedTempDir cache;
    ScopedTempDir extra;
    // Starts empty, which means no extra directory is configured even though `extra` already
    // exists on disk. Tests opt in by assigning `extra.str()`.
    std::string extra_dir;
    ArtifactSourceBinder binder;
    // Declared last so that it is constructed after, and destroyed before, the members its
    // callbacks read.
    ModelArtifactStore store;
};

TEST_F(StoreTest, ModelsAreCompleteOnlyWithEveryFileInPlace) {
    const fs::path main = snapshot_file(cache.path(), "m", kOld, "m-Q4_0.gguf", tiny_gguf(1), kOld);
    snapshot_file(cache.path(), "m", kOld, "mmproj-F16.gguf", tiny_gguf(2));
    ModelInfo model = registry_model("m", "org/m:Q4_0");
    // Resolution fills `resolved_paths` through the commit in refs/main, and `complete` then
    // judges those paths. A changed checkpoint therefore needs a new resolve before it is tested
    // again.
    store.resolve_model_paths(model);
    EXPECT_EQ(model.resolved_paths.at("main"), main.string());
    EXPECT_TRUE(store.complete(model));

    // The projector now names a file the snapshot lacks. The main file is still in place, so the
    // false result below comes from the second role alone.
    model.checkpoints["mmproj"] = "org/m:mmproj-missing.gguf";
    store.resolve_model_paths(model);
    {
        // The capture opens after the resolve, so the empty-records check covers only what
        // `complete` itself logs.
        LogCapture logs;
        EXPECT_FALSE(store.complete(model));
        EXPECT_TRUE(logs.records().empty());  // a missing file is not news
    }
    // Both the checkpoint and its resolved path go, so the missing projector cannot explain the
    // next refusal. Only the .partial file is left as a reason.
    model.checkpoints.erase("mmproj");
    model.resolved_paths.erase("mmproj");
    // An empty staged file is enough: its presence next to the finished file marks a download in
    // progress, whatever its size.
    write_file(main.string() + ".partial", "");
    LogCapture logs;
    EXPECT_FALSE(store.complete(model));
    EXPECT_TRUE(logs.contains("download in progress: " + main.string() +
                              ".partial; marking model as not downloaded: " + main.string()));
    // A model with no checkpoints and no paths has nothing that could be missing, so it counts as
    // complete.
    EXPECT_TRUE(store.complete(ModelInfo{}));

    // A file without the GGUF magic is refused by the recipe's check.
    fs::remove(main.string() + ".partial");
    // The path and name stay valid and the .partial file is gone, so only the first four bytes,
    // which should read "GGUF", can cause the refusal.
    write_file(main, "NOPE");
    EXPECT_FALSE(store.complete(model));
}

TEST_F(StoreTest, ResolutionFollowsTheModelsOrigin) {
    ModelInfo local = registry_model("l", "/some/where.gguf");
    local.source = "local_path";
    // A local path comes back exactly as given. The file does not exist here, so resolving does
    // not depend on its presence.
    EXPECT_EQ(store.resolve_checkpoint(local, "main", "/some/where.gguf"), "/some/where.gguf");
    ModelInfo upload = registry_model("u", "uploads\\u.gguf");
    upload.source = "local_upload";
    EXPECT_EQ(store.resolve_checkpoint(upload, "main", "uploads\\u.gguf"), cache.str() + "/uploads/u.gguf");
    ModelInfo collection = registry_model("c", "org/m:Q4_0");
    // A collection recipe has no file of its own, so even a well-formed checkpoint resolves to the
    // empty string.
    collection.recipe = "collection.omni";
    EXPECT_EQ(store.resolve_checkpoint(collection, "main", "org/m:Q4_0"), "");
    ModelInfo unknown = registry_model("x", "org/m:Q4_0");
    unknown.registry_source = "elsewhere";
    // An unknown registry raises an error instead of leaving the path empty, so it cannot be
    // mistaken for a model that is simply not downloaded.
    EXPECT_THROW(store.resolve_model_paths(unknown), std::invalid_argument);
}

TEST_F(StoreTest, ACompleteCopyInTheExtraDirectoryIsUsed) {
    extra_dir = extra.str();
    // The pattern holds four zeros before %d, so i = 2 gives "00002". The five-digit shard number
    // is only right for single digits.
    const std::string shard = "big-Q4_0-0000%d-of-00003.gguf";
    std::vector<fs::path> shards;
    for (int i = 1; i <= 3; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, shard.c_str(), i);
        // The shards sit in a Q4_0 directory inside the extra tree's own snapshot, and refs/main
        // is written there too, so the copy has the same layout as a cache repository.
        shards.push_back(snapshot_file(extra.path(), "big", kOld, std::string("Q4_0/") + name, tiny_gguf(i), kOld));
    }
    ModelInfo model = registry_model("big", "org/big:Q4_0");
    store.resolve_model_paths(model);  // nothing in the cache: the copy is taken
    // A sharded model is represented by the path of its first shard; the other two are implied by
    // the "-of-00003" in the name.
    EXPECT_EQ(model.resolved_paths.at("main"), shards[0].string());

    // With shard 2 of 3 gone, the copy is incomplete and must not be offered as the model.
    fs::remove(shards[1]);
    ModelInfo again = registry_model("big", "org/big:Q4_0");
    std::set<fs::path> claimed;
    // The lookup reports failure and leaves `resolved_paths` untouched, yet still fills `claimed`.
    // A caller can thus tell that the remaining shards belong to this model.
    EXPECT_FALSE(store.find_extra_dir_model(again, &claimed));
    EXPECT_TRUE(again.resolved_paths.empty());
    EXPECT_EQ(claimed, (std::set<fs::path>{shards[0], shards[2]}));  // the shards found are still claimed

    ModelInfo local = registry_model("big", "org/big:Q4_0");
    local.source = "local_path";
    // The claimed set is optional; a null pointer is accepted by the lookup.
    EXPECT_FALSE(store.find_extra_dir_model(local, nullptr));
    extra_dir.clear();
    // Clearing the string is enough to switch the extra directory off, because the store asks its
    // callback again on this call.
    EXPECT_FALSE(store.find_extra_dir_model(again, nullptr));
}

TEST_F(StoreTest, ManifestsAndCheckpointFileSets) {
    const fs::path dir = cache.path() / "snap";
    write_file(dir / ".download_manifest.json",
               json{{"model_name", "m"}, {"files", {"a.gguf", {{"name", "b.gguf"}}, 3}}}.dump());
    // This manifest lies below the same directory but names another model, so its file "c" must
    // not appear in the result for "m".
    write_file(dir / "sub" / ".download_manifest.json", json{{"model_name", "other"}, {"files", {"c"}}}.dump());
    write_file(cache.path() / "array.json", "[1]");
    write_file(cache.path() / "broken.json", "{");
    // Entries may be plain strings or objects with a "name". The number 3 in the list is neither
    // and is skipped, which leaves a.gguf and b.gguf.
    EXPECT_EQ(manifest_files_for_model(dir, registry_model("m", "")), (std::vector<std::string>{"a.gguf", "b.gguf"}));
    // Valid JSON is not enough: a top-level array is reported through `ok` just like text that
    // does not parse, and neither case throws.
    EXPECT_FALSE(read_download_manifest(cache.path() / "array.json").ok);
    EXPECT_FALSE(read_download_manifest(cache.path() / "broken.json").ok);

    std::set<fs::path> set;
    EXPECT_TRUE(collect_checkpoint_files(dir / "missing.gguf", dir, set));  // a single file is not tested here
    write_file(dir / "s-00001-of-00003.gguf", tiny_gguf(1));
    write_file(dir / "s-00003-of-00003.gguf", tiny_gguf(3));
    // The function adds to the set it is given, so the entry from the single-file call has to be
    // cleared before the size is checked.
    set.clear();
    EXPECT_FALSE(collect_checkpoint_files(dir / "s-00001-of-00003.gguf", dir, set));
    // Shards 1 and 3 are collected although shard 2 is missing and the result is false. The set
    // holds what was found, not what is needed.
    EXPECT_EQ(set.size(), 2u);
    // A directory carrying the missing shard's name must not pass for the shard.
    fs::create_directories(dir / "s-00002-of-00003.gguf");
    EXPECT_FALSE(collect_checkpoint_files(dir / "s-00001-of-00003.gguf", dir, set));
    // The directory has to go first, since the real shard is written to the same path.
    fs::remove(dir / "s-00002-of-00003.gguf");
    write_file(dir / "s-00002-of-00003.gguf", tiny_gguf(2));
    EXPECT_TRUE(collect_checkpoint_files(dir / "s-00001-of-00003.gguf", dir, set));
    // All three shards exist by now, so the refusal is due to the root alone: the files lie in
    // `dir`, not below `dir / "sub"`.
    EXPECT_FALSE(collect_checkpoint_files(dir / "s-00001-of-00003.gguf", dir / "sub", set));  // outside the root
}

// --- provenance ---

json record_of(const fs::path& repo) { return json::parse(read_file(repo / ".nimbari_registry.json")); }

TEST_F(StoreTest, ProvenanceRecordsKeepEveryModelsEntry) {
    const fs::path repo = cache.path() / "models--org--m";
    ModelInfo model = registry_model("m", "org/m:Q4_0");
    model.checkpoints["mmproj"] = "org/p:mmproj.gguf";
    // The last two ids play different parts: the fourth field becomes the record's own
    // "snapshot_id", the fifth the one in the model's entry. An empty role records the whole
    // model.
    store.record_processed_model(repo, model, {"huggingface", "org/m", "main", kOld, kOld}, "");
    json record = record_of(repo);
    EXPECT_EQ(record.at("snapshot_id"), kOld);
    // This reference points into `record`, so it must not be used once `record` is assigned again
    // below.
    const json& entry = record.at("processed_models").at("m");
    // The selection text is the recipe followed by one role=checkpoint line per role. It
    // identifies what was chosen, so a changed checkpoint gives a different text.
    EXPECT_EQ(entry.at("selection"), "llamacpp\nmain=org/m:Q4_0\nmmproj=org/p:mmproj.gguf");
    EXPECT_EQ(entry.at("checkpoints").at("main").at("selection"), "main=org/m:Q4_0");
    EXPECT_FALSE(entry.contains("previous_snapshot_id"));
    EXPECT_FALSE(record.contains("version"));
    EXPECT_EQ(store.recorded_snapshot(repo, model), kOld);

    // New commit active: the entry remembers the old one. Kept snapshot: no previous id.
    store.record_processed_model(repo, model, {"huggingface", "org/m", "main", kNew, kNew}, "main");
    // The entry moved from kOld to kNew, so the commit it left is kept as the previous id.
    EXPECT_EQ(record_of(repo).at("processed_models").at("m").at("previous_snapshot_id"), kOld);
    // Here the repository's active commit is kNew while the model stays on kOld. The two levels of
    // the record then disagree on purpose, as the next checks show.
    store.record_processed_model(repo, model, {"huggingface", "org/m", "main", kNew, kOld}, "main");
    record = record_of(repo);
    EXPECT_EQ(record.at("snapshot_id"), kNew);
    EXPECT_EQ(record.at("processed_models").at("m").at("snapshot_id"), kOld);
    EXPECT_FALSE(record.at("processed_models").at("m").contains("previous_snapshot_id"));

    const fs::path projector_repo = cache.path() / "models--org--p";
    // Recording only the "mmproj" role in the projector's repository stores just that checkpoint.
    // The entry has no top-level selection or snapshot id, and the record is marked version 2.
    store.record_processed_model(projector_repo, model, {"huggingface", "org/p", "main", kOld, kOld}, "mmproj");
    const json projector = record_of(projector_repo);
    EXPECT_EQ(projector.at("version"), 2);
    EXPECT_EQ(
        projector.at("processed_models").at("m"),
        (json{{"checkpoints", {{"mmproj", {{"selection", "mmproj=org/p:mmproj.gguf"}, {"snapshot_id", kOld}}}}}}));

    ModelInfo requantised = model;
    requantised.checkpoints["main"] = "org/m:Q8_0";
    // The recorded selection says Q4_0 and the model now asks for Q8_0, so the stored snapshot no
    // longer applies and the answer is empty.
    EXPECT_EQ(store.recorded_snapshot(repo, requantised), "");
    write_file(repo / ".nimbari_registry.json", "{broken");
    // An unreadable record counts as no record, and the next write replaces it with a valid one
    // instead of failing.
    EXPECT_EQ(store.recorded_snapshot(repo, model), "");
    store.record_processed_model(repo, model, {"huggingface", "org/m", "main", kNew, kNew}, "");
    EXPECT_EQ(store.recorded_snapshot(repo, model), kNew);
}

TEST_F(StoreTest, ConcurrentProvenanceWritersLoseNoEntry) {
    const fs::path repo = cache.path() / "models--org--shared";
    // The leftover lock file must neither block the writers nor survive them; the directory
    // listing at the end checks the latter.
    write_file(repo / ".nimbari_registry.json.lock", "");  // what earlier builds left
    constexpr int kWriters = 8;
    constexpr int kRounds = 5;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        // `w` is captured by value because the loop changes it while threads start. `repo` may be
        // captured by reference, since it outlives the joins.
        writers.emplace_back([&, w] {
            const ModelInfo model = registry_model("model-" + std::to_string(w), "org/shared:Q4_0");
            // Each call reads, extends and rewrites the same file. Without mutual exclusion, two
            // overlapping calls would drop one of the two entries.
            for (int r = 0; r < kRounds; ++r)
                record_processed_model(repo, model, {"huggingface", "org/shared", "main", kOld, kOld}, "");
        });
    }
    for (std::thread& t : writers) t.join();
    // Forty writes leave eight entries, because a model's later rounds replace its own entry
    // instead of adding another.
    EXPECT_EQ(record_of(repo).at("processed_models").size(), static_cast<size_t>(kWriters));
    // Nothing but the record is left: no lock file, no temporary file.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(repo)) names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{".nimbari_registry.json"}));
}

TEST_F(StoreTest, SnapshotsOfARepository) {
    const fs::path repo = cache.path() / "models--org--m";
    snapshot_file(cache.path(), "m", kOld, "a.gguf", "a");
    snapshot_file(cache.path(), "m", kNew, "a.gguf", "a", kNew);
    EXPECT_EQ(store.active_snapshot_dir(repo), repo / "snapshots" / kNew);
    EXPECT_EQ(store.read_ref_main(repo), kNew);
    // The directory of the commit given as active is kept even when it is the one named for
    // removal.
    store.remove_unused_snapshot(repo, (repo / "snapshots" / kNew).string(), kNew);
    EXPECT_TRUE(fs::exists(repo / "snapshots" / kNew));
    store.remove_unused_snapshot(repo, (repo / "snapshots" / kOld).string(), kNew);
    EXPECT_FALSE(fs::exists(repo / "snapshots" / kOld));
    // A repository that does not exist yields an empty path, not an error.
    EXPECT_EQ(store.active_snapshot_dir(cache.path() / "models--org--none"), fs::path());
}

// --- cache inspection ---

TEST(CacheInspection, BookkeepingNamesAndSelectors) {
    // The paths in this test need not exist, as these helpers decide from the names alone.
    const fs::path repo = "/c/models--o--r";
    EXPECT_TRUE(is_cache_bookkeeping_path(repo / ".nimbari_registry.json", repo));
    EXPECT_TRUE(is_cache_bookkeeping_path(repo / "refs" / "main", repo));
    EXPECT_TRUE(is_cache_bookkeeping_path(repo / "blobs" / "abc", repo));
    // A path outside the repository is also classed as bookkeeping. Only files under snapshots
    // count as model content.
    EXPECT_TRUE(is_cache_bookkeeping_path("/c/other/x.gguf", repo));
    EXPECT_FALSE(is_cache_bookkeeping_path(repo / "snapshots" / "s" / "x.gguf", repo));
    EXPECT_EQ(display_relative_path("/c/a/b/x.gguf", "/c/a"), "b/x.gguf");
    // When the file is not below the given root, the bare file name is shown instead of a path
    // that climbs out with "..".
    EXPECT_EQ(display_relative_path("/elsewhere/x.gguf", "/c/a"), "x.gguf");
    // The directory, the .partial ending, the .gguf extension and the shard number are all
    // stripped, so the three shards of one model share a stem.
    EXPECT_EQ(artifact_stem("snap/model-Q4_K_M-00002-of-00003.gguf.partial"), "model-Q4_K_M");

    const struct {
        const char* candidate;
        const char* selector;
        bool matches;
    } cases[] = {
        {"s/q4_k_m/model.gguf", "Q4_K_M", true},  // the directory holding it
        {"s/m-Q4_K_M.gguf", "Q4_K_M", true},      // its quantisation
        {"s/m-Q8_0.gguf", "Q4_K_M", false},
        {"s/Q4_K_M/deeper/model.gguf", "Q4_K_M", false},  // two levels below
        {"a/mmproj-F16.gguf", "mmproj-F16.gguf", true},
        {"b/mmproj-F16.gguf", "MMPROJ-F16.GGUF", true},
        {"s/x.gguf", "", false},
        {"s/model.gguf", "other/model.gguf", false},  // a selector with '/' names a path only
    };
    // The failing pair is streamed into the message, since the loop would otherwise not reveal
    // which row broke.
    for (const auto& c : cases)
        EXPECT_EQ(file_matches_selector(c.candidate, c.selector), c.matches) << c.candidate << " ~ " << c.selector;
    EXPECT_FALSE(snapshots_have_foreign_files("/does/not/matter", "*", {}));
}

TEST(CacheInspection, SelectorsOverASnapshotAndOtherUsers) {
    ScopedTempDir dir;
    const fs::path repo = dir.path() / "models--o--r";
    write_file(repo / "snapshots" / kOld / "m-Q4_0.gguf", "x");
    write_file(repo / "snapshots" / kOld / ".download_manifest.json", "{}");
    write_file(repo / "snapshots" / kOld / "m-Q8_0.gguf.partial", "x");
    // The manifest and the unfinished Q8_0 download are ignored, and the remaining file matches
    // the selector, so nothing foreign is found.
    EXPECT_FALSE(snapshots_have_foreign_files(repo, "Q4_0", {}));
    write_file(repo / "snapshots" / kOld / "mmproj.gguf", "x");
    EXPECT_TRUE(snapshots_have_foreign_files(repo, "Q4_0", {}));
    // The third argument lists names that are accounted for elsewhere; listing the projector makes
    // the snapshot free of foreign files again.
    EXPECT_FALSE(snapshots_have_foreign_files(repo, "Q4_0", {"mmproj.gguf"}));
    EXPECT_EQ(list_regular_files(repo).size(), 2u);  // no manifest, no partial

    ModelInfo mine = registry_model("mine", "o/r:Q4_0");
    ModelInfo local = registry_model("local", "o/r:Q4_0");
    // Neither extra model counts as a user: one has a local origin, the other shares the
    // repository id but belongs to a different registry. The model asking is not counted either.
    local.source = "local_path";
    ModelInfo scope = registry_model("scope", "o/r:Q4_0");
    scope.registry_source = "modelscope";
    std::map<std::string, ModelInfo> models = {{"mine", mine}, {"local", local}, {"scope", scope}};
    EXPECT_FALSE(repo_used_by_other_model("o/r", "huggingface", mine, models));
    // A different quantisation of the same repository is still a user of it, so the checkpoint's
    // selector plays no part.
    models["other"] = registry_model("other", "o/r:Q8_0");
    EXPECT_TRUE(repo_used_by_other_model("o/r", "huggingface", mine, models));
}

TEST(CacheInspection, LinkChainsStopAfterFortySteps) {
    ScopedTempDir dir;
    write_file(dir.path() / "file", "x");
    fs::create_symlink(dir.path() / "file", dir.path() / "b");
    // A relative target is resolved against the link's own directory, so "b" leads to the sibling
    // created above.
    fs::create_symlink("b", dir.path() / "a");
    std::set<fs::path> chain;
    follow_symlink_chain(dir.path() / "a", chain);
    // The chain holds each link as well as the final file: a, b and file.
    EXPECT_EQ(chain.size(), 3u);
    fs::create_symlink("loop2", dir.path() / "loop1");
    fs::create_symlink("loop1", dir.path() / "loop2");
    chain.clear();
    follow_symlink_chain(dir.path() / "loop1", chain);
    // The two links point at each other. The walk has to end, and the set keeps each of them once.
    EXPECT_EQ(chain.size(), 2u);
}

// The size the model list shows: GiB with three decimals under 1, two under 10, one above.
TEST(ModelSizes, RoundToTheFiguresTheListShows) {
    ScopedTempDir dir;
    struct Case {
        uint64_t bytes;
        double gib;
    };
    // 1073741823 is one byte short of 1 GiB and rounds up to 1.0. 1572864 bytes are 1.5 MiB, or
    // 0.00146 GiB, which three decimals cut to 0.001.
    const Case cases[] = {
        {536870912, 0.5}, {1610612736, 1.5}, {1073741823, 1.0}, {30ull << 30, 30.0}, {1572864, 0.001}};
    for (const Case& c : cases) {
        const fs::path file = dir.path() / "m.gguf";
        write_file(file, "");
        fs::resize_file(file, c.bytes);  // sparse: no bytes are written
        ModelInfo model;
        model.resolved_paths["main"] = file.string();
        compute_model_size(model);
        EXPECT_DOUBLE_EQ(model.size, c.gib) << c.bytes;
    }
    // Shards count as one set, whichever shard is named; nothing on disk keeps the old size.
    write_file(dir.path() / "s-00001-of-00002.gguf", std::string(1048576, 'a'));
    write_file(dir.path() / "s-00002-of-00002.gguf", std::string(1048576, 'b'));
    ModelInfo sharded;
    sharded.resolved_paths["main"] = (dir.path() / "s-00002-of-00002.gguf").string();
    compute_model_size(sharded);
    // Two shards of 1 MiB make 2/1024 = 0.00195 GiB, shown as 0.002. Counting only the named shard
    // would give 0.001, so the value proves both were added.
    EXPECT_DOUBLE_EQ(sharded.size, 0.002);
    ModelInfo gone;
    gone.size = 4.2;
    gone.resolved_paths["main"] = (dir.path() / "missing.gguf").string();
    compute_model_size(gone);
    EXPECT_DOUBLE_EQ(gone.size, 4.2);
}

// --- removals ---

TEST(CacheRemoval, PrimitivesRemoveOnlyWhatTheySay) {
    ScopedTempDir dir;
    {
        LogCapture logs;
        // Removing something that is already absent is a success without a log line.
        remove_file_or_throw(dir.path() / "absent", "file");
        EXPECT_TRUE(logs.records().empty());
    }
    const fs::path deep = dir.path() / "stop" / "1" / "2" / "3" / "4" / "5" / "6" / "7" / "x";
    write_file(deep, "x");
    remove_file_or_throw(deep, "file");
    // The file lay in stop/1/2/3/4/5/6/7. Six empty directories are removed, from 7 up to 2, and
    // "1" remains although it is empty too.
    prune_empty_parents(deep, dir.path() / "stop");
    EXPECT_TRUE(fs::exists(dir.path() / "stop" / "1"));  // six levels at most
    EXPECT_FALSE(fs::exists(dir.path() / "stop" / "1" / "2"));
    const fs::path shallow = dir.path() / "stop" / "1" / "y";
    write_file(shallow, "y");
    remove_file_or_throw(shallow, "file");
    // This time the walk removes "1" and then reaches the stop directory long before the limit of
    // six.
    prune_empty_parents(shallow, dir.path() / "stop");
    EXPECT_TRUE(fs::exists(dir.path() / "stop"));  // never the stop directory itself

    // Blobs: kept while a snapshot links to them, the blobs directory goes with the last one.
    const fs::path repo = dir.path() / "models--o--r";
    write_file(repo / "blobs" / "b1", "one");
    write_file(repo / "blobs" / "b2", "two");
    write_file(dir.path() / "outside-blob", "x");
    fs::create_directories(repo / "snapshots" / kOld);
    fs::create_directories(repo / "snapshots" / kNew);
    fs::create_symlink(repo / "blobs" / "b1", repo / "snapshots" / kOld / "a.gguf");
    fs::create_symlink(repo / "blobs" / "b1", repo / "snapshots" / kNew / "a.gguf");
    // A link whose blob is missing sits in the scanned snapshot, so the reference search has to
    // cope with a target that cannot be opened.
    fs::create_symlink(repo / "blobs" / "gone", repo / "snapshots" / kNew / "dangling.gguf");
    // The old snapshot's link is passed as the last argument, but the new snapshot also links to
    // b1, so the blob stays.
    EXPECT_FALSE(remove_blob_if_unreferenced(repo / "blobs" / "b1", repo, repo / "snapshots" / kOld / "a.gguf"));
    // A file that is not in the repository's blobs directory is refused even though no link leads
    // to it.
    EXPECT_FALSE(remove_blob_if_unreferenced(dir.path() / "outside-blob", repo, {}));
    EXPECT_TRUE(fs::exists(dir.path() / "outside-blob"));
    EXPECT_TRUE(remove_blob_if_unreferenced(repo / "blobs" / "b2", repo, {}));
    // b1 is still there, so the directory is not empty and must stay.
    EXPECT_TRUE(fs::exists(repo / "blobs"));
    fs::remove(repo / "snapshots" / kOld / "a.gguf");
    fs::remove(repo / "snapshots" / kNew / "a.gguf");
    // The dangling link remains in the new snapshot, but it names another blob and does not hold
    // b1.
    EXPECT_TRUE(remove_blob_if_unreferenced(repo / "blobs" / "b1", repo, {}));
    EXPECT_FALSE(fs::exists(repo / "blobs"));
}

TEST_F(StoreTest, AnUpdateRemovesOnlyTheSupersededFilesNobodyReads) {
    // org/m moved from kOld to kNew; its old files are links into blobs.
    const fs::path repo = cache.path() / "models--org--m";
    write_file(repo / "blobs" / "q4", tiny_gguf(1));
    write_file(repo / "blobs" / "shared", tiny_gguf(2));
    write_file(repo / "blobs" / "cfg", std::string(100, 'c'));
    fs::create_directories(repo / "snapshots" / kOld);
    fs::create_symlink(repo / "blobs" / "q4", repo / "snapshots" / kOld / "m-Q4_0.gguf");
    // The "shared" blob is reached from both snapshots, so deleting the old link frees no bytes.
    fs::create_symlink(repo / "blobs" / "shared", repo / "snapshots" / kOld / "m-Q8_0.gguf");
    fs::create_symlink(repo / "blobs" / "cfg", repo / "snapshots" / kOld / "config.json");
    write_file(repo / "snapshots" / kOld / "read-by-other.gguf", tiny_gguf(3));
    snapshot_file(cache.path(), "m", kNew, "m-Q4_0.gguf", tiny_gguf(4), kNew);
    fs::create_directories(repo / "snapshots" / kNew);
    fs::create_symlink(repo / "blobs" / "shared", repo / "snapshots" / kNew / "m-Q8_0.gguf");
    // A repository with no active commit, and a file under no root, are never touched.
    const fs::path unanchored = snapshot_file(cache.path(), "n", kOld, "n.gguf", "n");
    ScopedTempDir foreign;
    const fs::path elsewhere = snapshot_file(foreign.path(), "m", kOld, "m.gguf", "m", kNew);

    ModelInfo updated = registry_model("updated", "org/m:Q4_0");
    ModelInfo reader = registry_model("reader", "/pinned");
    reader.source = "local_path";
    // A model with a local origin reads this file inside the old snapshot. Its resolved path is
    // what protects the file from the cleanup.
    reader.resolved_paths["main"] = (repo / "snapshots" / kOld / "read-by-other.gguf").string();
    const std::map<std::string, ModelInfo> models = {{"updated", updated}, {"reader", reader}};

    // The last entry is an empty path, which has to be passed over like the two that must not be
    // touched.
    const SupersededCleanupResult result = store.remove_superseded_files(
        {(repo / "snapshots" / kOld).string(), unanchored.string(), elsewhere.string(), ""}, models);
    // The three removed files are the old snapshot's links; the one kept is read-by-other.gguf.
    // The skipped paths appear in none of the counters.
    EXPECT_EQ(result.removed_files, 3u);
    EXPECT_EQ(result.kept_files, 1u);
    EXPECT_EQ(result.failed_files, 0u);
    // q4 and cfg blobs are freed; "shared" is still linked from the new snapshot.
    EXPECT_EQ(result.removed_bytes, tiny_gguf(1).size() + 100);
    EXPECT_FALSE(fs::exists(repo / "blobs" / "q4"));
    EXPECT_TRUE(fs::exists(repo / "blobs" / "shared"));
    EXPECT_TRUE(fs::exists(repo / "snapshots" / kOld / "read-by-other.gguf"));
    EXPECT_TRUE(fs::exists(repo / "snapshots" / kNew / "m-Q4_0.gguf"));
    EXPECT_TRUE(fs::exists(unanchored));
    EXPECT_TRUE(fs::exists(elsewhere));
}

TEST_F(StoreTest, TheRepositoryDirectoryFollowsAnExtraCopy) {
    extra_dir = extra.str();
    ModelInfo model = registry_model("m", "org/m:Q4_0");
    EXPECT_EQ(store.repository_dir_for(model, "org/m", "models--org--m"), cache.path() / "models--org--m");
    // Nothing is created on disk here: the resolved path alone moves the repository directory from
    // the cache to the extra tree.
    model.resolved_paths["main"] = (extra.path() / "models--org--m" / "snapshots" / kOld / "m.gguf").string();
    EXPECT_EQ(store.repository_dir_for(model, "org/m", "models--org--m"), extra.path() / "models--org--m");
    model.source = "local_path";
    // For a local model the path under the extra directory is disregarded, and the cache location
    // is returned again.
    EXPECT_EQ(store.repository_dir_for(model, "org/m", "models--org--m"), cache.path() / "models--org--m");
}

}  // namespace
}  // namespace nimbo::models
