/*
 * Tests the life of a ModelStore: a read composes the set through the callback given to the
 * constructor, publishes it as a numbered snapshot, and later reads reuse it until invalidate()
 * makes it stale. Changes go through a Write, whose edits stay unseen until commit() publishes
 * them together. The composers here are lambdas that count calls, throw, or disturb the store
 * midway, so the tests can watch retries and failures. The patch tests use a fake artifact store
 * whose answers they control.
 */
#include "server/models/store/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "server/models/artifacts/artifact_store.h"
#include "server/models/store/alias_manager.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_temp_dir.h"

using nimbo::CompiledRoutePolicy;
using nimbo::ModelInfo;
using nimbo::testing::LogCapture;
using nimbo::testing::ScopedTempDir;
using namespace nimbo::models;

namespace {

ModelInfo model(const std::string& name, const std::string& recipe = "llamacpp") {
    ModelInfo m;
    m.name = name;
    m.recipe = recipe;
    m.labels = {"chat"};
    return m;
}

// Adds up the downloaded flags, so the count in the composition matches its models and the "Cache
// built" message can be checked.
CompositionResult result_of(std::vector<ModelInfo> models) {
    CompositionResult result;
    for (ModelInfo& m : models) {
        result.downloaded_count += m.downloaded;
        // Copied out first, because the model itself is moved in the next statement.
        const std::string name = m.name;
        result.models.emplace(name, std::move(m));
    }
    return result;
}

// Counts messages that hold the text, not occurrences: a message with the text twice adds one.
int count_lines(LogCapture& log, const std::string& text) {
    int n = 0;
    for (const auto& message : log.messages()) n += message.find(text) != std::string::npos;
    return n;
}

// current_snapshot() and generation() do not compose, so before the first read they show an
// incomplete set with generation 0.
TEST(ModelStore, TheFirstReadComposesAndPublishesGenerationOne) {
    int compositions = 0;
    ModelStore store(
        [&] {
            ++compositions;
            ModelInfo a = model("a");
            a.downloaded = true;
            return result_of({a, model("b")});
        },
        nullptr);
    EXPECT_FALSE(store.current_snapshot()->complete);
    EXPECT_EQ(store.generation(), 0u);
    LogCapture log;
    const auto snap = store.snapshot();
    EXPECT_TRUE(snap->complete);
    EXPECT_EQ(snap->generation, 1u);
    EXPECT_TRUE(log.contains("Building models cache..."));
    EXPECT_TRUE(log.contains("Cache built: 2 total, 1 downloaded"));
    // Two invalidations followed by two reads cost one more composition, which makes two in total.
    store.invalidate();
    store.invalidate();
    store.snapshot();
    store.snapshot();
    EXPECT_EQ(compositions, 2);
}

TEST(ModelStore, ACompositionOverlappingAPublicationIsRetried) {
    // The composer needs the store it is passed to, so it goes through a pointer that is set after
    // construction and before the first read.
    ModelStore* self = nullptr;
    int calls = 0;
    ModelStore store(
        [&] {
            // The first composition sees a write transaction publish meanwhile.
            if (++calls == 1) {
                // The commit runs on another thread and is joined inside the composer, so it lands
                // while the composition is under way. If the store composed while holding a lock
                // that commit() needs, join() would never return.
                std::thread([&] { ModelStore::Write(*self).commit(); }).join();
            }
            return result_of({model("a")});
        },
        nullptr);
    self = &store;
    LogCapture log;
    EXPECT_TRUE(store.contains("a"));
    // The result of the first call is discarded, as a newer generation was published after it
    // began.
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(log.contains("Model set changed while composing a new one; the next read will rebuild"));
}

// Each composition is overtaken by an invalidation, so none may be published. After four attempts
// the read gives up and returns the set it had, here the initial one without "a".
TEST(ModelStore, FourVoidedCompositionsLeaveTheStoreStale) {
    ModelStore* self = nullptr;
    int calls = 0;
    ModelStore store(
        [&] {
            ++calls;
            std::thread([&] { self->invalidate(); }).join();
            return result_of({model("a")});
        },
        nullptr);
    self = &store;
    LogCapture log;
    const auto snap = store.snapshot();
    EXPECT_EQ(calls, 4);
    EXPECT_FALSE(snap->models.count("a"));
    // The warning comes once for the whole read, not once per attempt.
    EXPECT_EQ(count_lines(log, "Model set kept changing mid-compose; the store stays invalid for the next read"), 1);
    EXPECT_FALSE(store.is_current());
}

// An exception from the composer passes through snapshot() unchanged and is not remembered, so the
// next read composes again.
TEST(ModelStore, ComposerFailuresReachTheReaderAndTheNextReadRetries) {
    bool fail = true;
    ModelStore store(
        [&] {
            if (fail) throw std::runtime_error("catalog unreadable");
            return result_of({model("a")});
        },
        nullptr);
    EXPECT_THROW(store.snapshot(), std::runtime_error);
    fail = false;
    EXPECT_TRUE(store.contains("a"));
}

TEST(ModelStore, LookupsByNameIndexAliasAndLatest) {
    AliasManager aliases("");
    std::string error;
    // The alias points at the bare name, which the index then resolves further: fav to Qwen to
    // user.Qwen.
    ASSERT_TRUE(aliases.set_alias("fav", "Qwen", error)) << error;
    ModelStore store(
        [] {
            return result_of({model("user.Qwen"), model("Qwen"), model("tag:latest"), model("tail ")});
        },
        &aliases);
    EXPECT_EQ(store.find("Qwen"), nullptr);  // find never composes
    store.snapshot();

    // find() takes the exact key and so returns the built-in, while get() goes through the name
    // index, where the user's model holds the bare name.
    EXPECT_EQ(store.find("Qwen")->name, "Qwen");
    EXPECT_EQ(store.get("Qwen")->name, "user.Qwen");
    EXPECT_EQ(store.find("missing"), nullptr);
    EXPECT_THROW(store.get("missing"), std::runtime_error);
    // An unknown name comes back unchanged, whereas get() throws.
    EXPECT_EQ(store.resolve_name("missing"), "missing");

    // Surrounding blanks and line ends are trimmed, then ":latest" is dropped, which leaves
    // "Qwen".
    const auto trimmed = store.find_match("  Qwen:latest\r\n");
    ASSERT_TRUE(trimmed);
    EXPECT_EQ(trimmed->resolved_name, "user.Qwen");
    EXPECT_FALSE(trimmed->via_alias);
    const auto alias = store.find_match("fav");
    ASSERT_TRUE(alias);
    EXPECT_TRUE(alias->via_alias);
    EXPECT_EQ(alias->display_name, "fav");
    EXPECT_EQ(alias->resolved_name, "user.Qwen");
    // A key that really ends in ":latest" is found with its suffix in place.
    EXPECT_EQ(store.find_match("tag:latest")->resolved_name, "tag:latest");
    // Nothing is left once the suffix is gone, so there is no match.
    EXPECT_FALSE(store.find_match(":latest"));
    // A name that ends in a blank is found as it is, once its trimmed form names nothing.
    ASSERT_TRUE(store.find_match("tail "));
    EXPECT_EQ(store.find_match("tail ")->resolved_name, "tail ");
    EXPECT_FALSE(store.find_match("tail"));

    // The listing is keyed by display name: user.Qwen appears as "Qwen", its name field rewritten
    // to match, and the built-in moves to "builtin.Qwen".
    const auto listed = store.list_models();
    ASSERT_TRUE(listed.count("Qwen"));
    EXPECT_EQ(listed.at("Qwen").name, "Qwen");
    EXPECT_TRUE(listed.count("builtin.Qwen"));
}

TEST(ModelStore, ReadersDuringWritesNeverSeeAHalfAppliedSet) {
    ModelStore store([] { return result_of({model("a"), model("b")}); }, nullptr);
    // The set has to exist before the threads start, as at() would throw in a reader that found no
    // "a" or "b".
    store.snapshot();
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i)
        readers.emplace_back([&] {
            while (!stop) {
                const auto snap = store.current_snapshot();
                // Every write sets both sizes to the same value.
                if (snap->models.at("a").size != snap->models.at("b").size) ++torn;
            }
        });
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w)
        writers.emplace_back([&, w] {
            // i stays below 1000, so each write uses a size of its own and a half-applied edit
            // shows up as two different sizes.
            for (int i = 0; i < 40; ++i) {
                ModelStore::Write write(store);
                write.models()["a"].size = w * 1000 + i;
                // Yielding between the two edits gives readers a chance to run while the write is
                // half done.
                std::this_thread::yield();
                write.models()["b"].size = w * 1000 + i;
                ModelInfo added = model("w" + std::to_string(w) + "-" + std::to_string(i));
                write.models().emplace(added.name, added);
                write.commit();
            }
        });
    for (auto& t : writers) t.join();
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(torn, 0);
    const auto last = store.current_snapshot();
    // Writers must take turns and start from the latest set. Were two to start from the same one,
    // an added model would be lost and the size would fall short of 2 + 160 = 162.
    EXPECT_EQ(last->models.size(), 2u + 4 * 40);
    // Generation 1 comes from the first read, and each of the 160 commits adds one.
    EXPECT_EQ(last->generation, 1u + 4 * 40);
}

TEST(ModelStore, AnEditCutShortByAnExceptionIsNotPublished) {
    ModelStore store([] { return result_of({model("a")}); }, nullptr);
    const uint64_t generation = store.snapshot()->generation;
    try {
        // The exception destroys the Write before commit() is reached, and that discards the
        // erase.
        ModelStore::Write write(store);
        write.models().erase("a");
        throw std::runtime_error("edit failed");
    } catch (const std::runtime_error&) {}
    EXPECT_EQ(store.generation(), generation);
    EXPECT_TRUE(store.current_snapshot()->models.count("a"));
}

TEST(ModelStore, AFailedPublicationReachesTheCallerAndKeepsTheSnapshot) {
    ModelStore store([] { return result_of({model("a")}); }, nullptr);
    const auto before = store.snapshot();
    // Only the address is used, as a non-null policy pointer; the classifier throws without
    // reading what it points to.
    static int policy_storage = 0;
    // This hook is global to the process, so it has to be cleared below or it would stay in place
    // for later tests.
    set_route_policy_classifiers(
        [](const CompiledRoutePolicy&) -> std::vector<std::string> { throw std::runtime_error("policy unreadable"); });
    {
        ModelStore::Write write(store);
        ModelInfo router = model("router", "collection.router");
        // Shares ownership with an empty pointer, so the policy pointer is set but nothing is
        // deleted when it goes away.
        router.route_policy = std::shared_ptr<const CompiledRoutePolicy>(
            std::shared_ptr<void>(), reinterpret_cast<const CompiledRoutePolicy*>(&policy_storage));
        write.models()["router"] = router;
        write.models().erase("a");
        EXPECT_THROW(write.commit(), std::runtime_error);
    }
    set_route_policy_classifiers(nullptr);
    // Compares pointers: the store must still hold the very same snapshot, not an equal copy.
    EXPECT_EQ(store.current_snapshot(), before);
    EXPECT_TRUE(store.current_snapshot()->models.count("a"));
}

// Says every model is complete unless its name is listed as missing.
class FakeArtifacts final : public ModelArtifactStore {
public:
    // Tests add names midway to make a model's files seem to vanish.
    std::set<std::string> missing;
    bool complete(const ModelInfo& m) const override { return !missing.count(m.name); }
    // The path is built from the name, so a test can tell that a patch resolved paths for the
    // right model: "b" gives "/models/b".
    void resolve_model_paths(ModelInfo& m) const override { m.resolved_paths["main"] = "/models/" + m.name; }
    ArtifactDeletion delete_artifacts(const ModelInfo&, const StoreSnapshot&) const override { return {}; }
    OrphanReport cleanup_orphaned_cache(const StoreSnapshot&, bool) const override { return {}; }
};

// A "user." model and a local upload leave the set when removed, as nothing else would list them.
// A built-in stays and merely loses its downloaded flag.
TEST(ModelStorePatches, RemovedModelsLeaveOrAreMarkedNotDownloaded) {
    ModelInfo upload = model("upload");
    upload.source = "local_upload";
    ModelStore store(
        [&] {
            ModelInfo builtin = model("builtin");
            builtin.downloaded = true;
            return result_of({model("user.mine"), builtin, upload});
        },
        nullptr);
    store.snapshot();
    LogCapture log;
    store.patch_removed("user.mine");
    store.patch_removed("builtin");
    store.patch_removed("upload");
    const auto snap = store.current_snapshot();
    EXPECT_FALSE(snap->models.count("user.mine"));
    EXPECT_FALSE(snap->models.count("upload"));
    ASSERT_TRUE(snap->models.count("builtin"));
    EXPECT_FALSE(snap->models.at("builtin").downloaded);
    EXPECT_TRUE(log.contains("Removed 'user.mine' from cache"));
    EXPECT_TRUE(log.contains("Marked 'builtin' as not downloaded"));
}

// A collection counts as downloaded while all its components are. "a" is there from the start, so
// adding "b" completes omni, and losing "a" undoes it again.
TEST(ModelStorePatches, DownloadsKeepCollectionsInStep) {
    ModelStore store(
        [] {
            ModelInfo omni = model("omni", "collection.omni");
            omni.components = {"a", "b"};
            ModelInfo a = model("a");
            a.downloaded = true;
            return result_of({omni, a, model("b")});
        },
        nullptr);
    store.snapshot();
    FakeArtifacts artifacts;
    LogCapture log;
    store.patch_download(&artifacts, "b", true);
    auto snap = store.current_snapshot();
    EXPECT_TRUE(snap->models.at("b").downloaded);
    EXPECT_EQ(snap->models.at("b").resolved_paths.at("main"), "/models/b");
    EXPECT_TRUE(snap->models.at("omni").downloaded);
    EXPECT_TRUE(log.contains("Collection 'omni' downloaded=1 (dependent on b)"));
    store.patch_download(&artifacts, "a", false);
    EXPECT_FALSE(store.current_snapshot()->models.at("omni").downloaded);
    store.patch_download(&artifacts, "missing", true);
    EXPECT_TRUE(log.contains("'missing' not found in cache"));
}

// A patch on a stale set does not change the model. The first one publishes the old models again,
// marked incomplete, and the second finds nothing left to do.
TEST(ModelStorePatches, DownloadPatchesWaitForACurrentSet) {
    ModelStore store([] { return result_of({model("a")}); }, nullptr);
    store.snapshot();
    store.invalidate();
    const uint64_t generation = store.generation();
    store.patch_download(nullptr, "a", true);  // the published set was complete: one empty publication
    EXPECT_EQ(store.generation(), generation + 1);
    EXPECT_FALSE(store.current_snapshot()->models.at("a").downloaded);
    store.patch_download(nullptr, "a", true);  // now incomplete: nothing at all
    EXPECT_EQ(store.generation(), generation + 1);
}

// is_downloaded() composes when needed, so no snapshot() call comes first. If the file check
// contradicts the stored flag, the published set is corrected too.
TEST(ModelStorePatches, IsDownloadedRechecksTheFiles) {
    ModelStore store(
        [] {
            ModelInfo a = model("a");
            a.downloaded = true;
            return result_of({a});
        },
        nullptr);
    FakeArtifacts artifacts;
    EXPECT_TRUE(store.is_downloaded(&artifacts, "a"));
    artifacts.missing.insert("a");
    EXPECT_FALSE(store.is_downloaded(&artifacts, "a"));
    EXPECT_FALSE(store.current_snapshot()->models.at("a").downloaded);
    EXPECT_FALSE(store.is_downloaded(&artifacts, "nothing"));
}

// For a cloud model the flag stands as composed, and the artifact store's verdict is ignored.
TEST(ModelStorePatches, AModelWithoutFilesStaysDownloaded) {
    ModelStore store(
        [] {
            ModelInfo remote = model("acme.gpt", "cloud");
            remote.downloaded = true;
            return result_of({remote});
        },
        nullptr);
    FakeArtifacts artifacts;
    artifacts.missing.insert("acme.gpt");  // whatever the file check would say
    EXPECT_TRUE(store.is_downloaded(&artifacts, "acme.gpt"));
    EXPECT_TRUE(store.current_snapshot()->models.at("acme.gpt").downloaded);
}

// With a null artifact store, the files named in resolved_paths decide.
TEST(ModelStorePatches, WithoutAStoreALocalModelIsDownloadedWhileItsFilesExist) {
    ScopedTempDir dir;
    const std::string file = (dir.path() / "local.gguf").string();
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // store looks for it.
    std::ofstream(file) << "GGUF";
    ModelStore store(
        [file] {
            ModelInfo a = model("a");
            a.recipe = "llamacpp";
            a.source = "extra_models_dir";
            a.downloaded = true;
            a.resolved_paths["main"] = file;
            return result_of({a});
        },
        nullptr);
    EXPECT_TRUE(store.is_downloaded(nullptr, "a"));
    std::filesystem::remove(file);
    EXPECT_FALSE(store.is_downloaded(nullptr, "a"));
    EXPECT_FALSE(store.current_snapshot()->models.at("a").downloaded);
}

TEST(ModelStorePatches, PatchOptionsOnAMissingNameOnlyWarns) {
    ModelStore store([] { return result_of({model("a")}); }, nullptr);
    store.snapshot();
    LogCapture log;
    // patch_options() edits the models of an open Write and publishes nothing itself, so both
    // patches share one commit, and the unknown name does not stop the change to "a".
    ModelStore::Write write(store);
    ModelInfo record = model("a");
    record.recipe_options = RecipeOptions("llamacpp", {{"ctx_size", 1024}});
    ModelStore::patch_options(write.models(), record);
    ModelStore::patch_options(write.models(), model("zzz"));
    write.commit();
    EXPECT_TRUE(log.contains("'zzz' not found in cache"));
    EXPECT_EQ(store.current_snapshot()->models.at("a").recipe_options.get("ctx_size"), 1024);
}

}  // namespace
