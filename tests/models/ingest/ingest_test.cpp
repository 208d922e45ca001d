// The model ingest through the model manager against the loopback hub: a
// pull registers a user model and leaves the hub layout (snapshot, refs/main,
// provenance, no manifest or partial), an unchanged update moves no bytes, a
// changed one replaces the previous version's file, a stopped download
// resumes, two pulls of one model share one transfer, and the registration
// and collection refusals, which write nothing.

#include "server/models/ingest/ingest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "server/models/catalog_model_manager.h"
#include "server/service_errors.h"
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

// Forty characters each, like a commit id. A revision names a folder below snapshots, and
// refs/main holds the current one.
const std::string kFirst = "1111111111111111111111111111111111111111";
const std::string kSecond = "2222222222222222222222222222222222222222";
const std::string kThird = "3333333333333333333333333333333333333333";
// The part after the colon picks the file: the hub also offers tiny-Q8_0.gguf, which a pull of
// this definition leaves alone.
const json kTiny = {{"checkpoint", "org/tiny-GGUF:Q4_0"}, {"recipe", "llamacpp"}};

// A GGUF file of about 3 MiB, so a transfer reports progress before it ends.
std::string large_gguf() { return tiny_gguf(9) + std::string(3u << 20, 'x'); }

// Each test gets a loopback hub with one repository of two files, whose main ref points to kFirst,
// and its own temporary directory. The fixture does not create a manager: a test calls make() once
// its configuration is in place, pulls, and then reads the directory, the user rows and the hub's
// request log.
class IngestTest : public ::testing::Test {
protected:
    IngestTest() {
        hub.use_in_this_process();
        hub.fixtures()
            .file("org/tiny-GGUF", kFirst, "tiny-Q4_0.gguf", tiny_gguf(1))
            .file("org/tiny-GGUF", kFirst, "tiny-Q8_0.gguf", tiny_gguf(2))
            .facts("org/tiny-GGUF", {{"refs", {{"main", kFirst}}}});
    }

    std::unique_ptr<CatalogModelManager> make() { return testing::make_hub_model_manager(dir.path()); }

    fs::path hub_dir() const { return dir.path() / "hub"; }
    fs::path repo_dir() const { return hub_dir() / "models--org--tiny-GGUF"; }
    // Parsed from disk on each call, so it shows what was really written. The rows are keyed
    // without the prefix: user.Tiny is stored as Tiny.
    json user_rows() const { return json::parse(read_file(dir.path() / "config" / "user_models.json")); }

    // Counts whole and ranged GETs alike, but no other method and no other route, by searching the
    // target for the file name.
    size_t downloads_of(const std::string& file) const {
        size_t count = 0;
        for (const json& request : hub.requests())
            if (request["route"] == "hf.resolve" && request["method"] == "GET" &&
                request["target"].get<std::string>().find(file) != std::string::npos)
                ++count;
        return count;
    }

    // Every file below the repository directory, relative, sorted.
    std::vector<std::string> tree() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::recursive_directory_iterator(repo_dir()))
            if (!entry.is_directory()) out.push_back(entry.path().lexically_relative(repo_dir()).string());
        // Directory iteration has no fixed order; the sort lets a test compare with a literal
        // list. A dot sorts before the letters, so .nimbari_registry.json comes first.
        std::sort(out.begin(), out.end());
        return out;
    }

    ModelHub hub;
    ScopedTempDir dir;
};

TEST_F(IngestTest, APullRegistersTheModelAndLeavesTheHubLayout) {
    auto manager = make();
    std::vector<std::string> updated;
    manager->subscribe_model_updated([&updated](const std::string& name) { updated.push_back(name); });
    std::vector<DownloadProgress> reports;
    manager->pull_model("user.Tiny", kTiny,
                        {.progress =
                             [&reports](const DownloadProgress& report) {
                                 reports.push_back(report);
                                 // True lets the transfer go on; a false answer stops it.
                                 return true;
                             },
                         .is_admin = true});

    EXPECT_EQ(read_file(repo_dir() / "snapshots" / kFirst / "tiny-Q4_0.gguf"), tiny_gguf(1));
    EXPECT_EQ(read_file(repo_dir() / "refs" / "main"), kFirst);  // no line end
    // The whole list is compared, so the Q8_0 file or any other leftover would fail here.
    EXPECT_EQ(tree(), (std::vector<std::string>{".nimbari_registry.json", "refs/main",
                                                "snapshots/" + kFirst + "/tiny-Q4_0.gguf"}));
    const std::string provenance = read_file(repo_dir() / ".nimbari_registry.json");
    // dump() gives the quoted text with its line break escaped, the form in which the string
    // stands inside the JSON file.
    EXPECT_NE(provenance.find(json("llamacpp\nmain=org/tiny-GGUF:Q4_0").dump()), std::string::npos) << provenance;

    const json row = user_rows()["Tiny"];
    EXPECT_EQ(row["checkpoint"], "org/tiny-GGUF:Q4_0");
    EXPECT_EQ(row["recipe"], "llamacpp");
    // kTiny sets neither this nor the options and size below; the pull adds them to the row.
    EXPECT_EQ(row["suggested"], true);
    EXPECT_TRUE(row["recipe_options"].is_object());
    EXPECT_TRUE(row["size"].is_number());

    // The model set shows it downloaded, at its snapshot path, without a rebuild from scratch.
    const ModelInfo model = manager->get_model_info("user.Tiny");
    EXPECT_TRUE(model.downloaded);
    EXPECT_EQ(fs::path(model.resolved_checkpoint_path("main")), repo_dir() / "snapshots" / kFirst / "tiny-Q4_0.gguf");
    // One pull sends one notice, under the name with its prefix.
    EXPECT_EQ(updated, std::vector<std::string>{"user.Tiny"});
    ASSERT_FALSE(reports.empty());
    EXPECT_TRUE(reports.back().complete);
    // Completion is reported once, by the last report. The bound is written as i + 1 because
    // size() - 1 would wrap around on an empty list.
    for (size_t i = 0; i + 1 < reports.size(); ++i) EXPECT_FALSE(reports[i].complete);
}

// A client that sends its pull body again (a retry, an imported file) pulls
// the registered model, not "not available on this system".
TEST_F(IngestTest, APullWithTheSameDefinitionAgainSucceeds) {
    auto manager = make();
    manager->pull_model("user.Tiny", kTiny, {.is_admin = true});
    // Equal metadata is accepted for a registered name; RegistrationRefusals shows such a call
    // refused when the recipe differs.
    manager->pull_model("user.Tiny", kTiny, {.is_admin = true});
    EXPECT_TRUE(manager->get_model_info("user.Tiny").downloaded);
    EXPECT_EQ(user_rows()["Tiny"]["checkpoint"], "org/tiny-GGUF:Q4_0");
}

TEST_F(IngestTest, AnUpdateKeepsUnchangedFilesAndReplacesChangedOnes) {
    auto manager = make();
    manager->pull_model("user.Tiny", kTiny, {.is_admin = true});

    // A new commit with the same bytes: the active snapshot stays, nothing is fetched.
    hub.fixtures()
        .file("org/tiny-GGUF", kSecond, "tiny-Q4_0.gguf", tiny_gguf(1))
        .file("org/tiny-GGUF", kSecond, "tiny-Q8_0.gguf", tiny_gguf(2))
        .facts("org/tiny-GGUF", {{"refs", {{"main", kSecond}}}});
    // The first pull already fetched this file, so its request has to go before the count below
    // can be zero.
    hub.clear_requests();
    {
        LogCapture log;
        // An empty definition pulls the model as it was registered.
        manager->pull_model("user.Tiny", json::object(), {.is_admin = true});
        EXPECT_TRUE(log.contains("Keeping active Hugging Face snapshot for org/tiny-GGUF at " + kFirst +
                                 " because selected artifacts are unchanged in " + kSecond));
    }
    EXPECT_EQ(downloads_of("tiny-Q4_0.gguf"), 0u);
    // The hub's main is now kSecond, yet the local ref still names the snapshot that holds the
    // files.
    EXPECT_EQ(read_file(repo_dir() / "refs" / "main"), kFirst);
    EXPECT_FALSE(fs::exists(repo_dir() / "snapshots" / kSecond));

    // A commit that changes the file: the new bytes arrive and the old file goes.
    hub.fixtures()
        .file("org/tiny-GGUF", kThird, "tiny-Q4_0.gguf", tiny_gguf(3))
        .file("org/tiny-GGUF", kThird, "tiny-Q8_0.gguf", tiny_gguf(2))
        .facts("org/tiny-GGUF", {{"refs", {{"main", kThird}}}});
    // The same call as before, but tiny_gguf(3) differs from the stored bytes. The update goes
    // from kFirst straight to kThird, as kSecond never became a local snapshot.
    manager->pull_model("user.Tiny", json::object(), {.is_admin = true});
    EXPECT_EQ(read_file(repo_dir() / "refs" / "main"), kThird);
    EXPECT_EQ(read_file(repo_dir() / "snapshots" / kThird / "tiny-Q4_0.gguf"), tiny_gguf(3));
    EXPECT_FALSE(fs::exists(repo_dir() / "snapshots" / kFirst / "tiny-Q4_0.gguf"));
    // The manager has to give the new path as well, or it would keep pointing to a file that is
    // gone.
    EXPECT_EQ(fs::path(manager->get_model_info("user.Tiny").resolved_checkpoint_path("main")),
              repo_dir() / "snapshots" / kThird / "tiny-Q4_0.gguf");
}

TEST_F(IngestTest, AStoppedDownloadKeepsItsPartialAndTheNextPullResumesIt) {
    // Takes the place of the fixture's small file under the same name and commit.
    hub.fixtures().file("org/tiny-GGUF", kFirst, "tiny-Q4_0.gguf", large_gguf());
    auto manager = make();
    // True while no byte has arrived and false from the first report with bytes on, so the stop
    // leaves a partial that is not empty.
    const auto stop_at_first_bytes = [](const DownloadProgress& report) { return report.bytes_downloaded == 0; };
    EXPECT_ANY_THROW(manager->pull_model("user.Tiny", kTiny, {.progress = stop_at_first_bytes, .is_admin = true}));

    const fs::path target = repo_dir() / "snapshots" / kFirst / "tiny-Q4_0.gguf";
    ASSERT_TRUE(fs::exists(target.string() + ".partial"));
    // Read before the next pull continues the file. With 1048576 bytes kept, for example, the
    // Range header checked below has to be bytes=1048576-.
    const auto kept = fs::file_size(target.string() + ".partial");
    EXPECT_GT(kept, 0u);
    EXPECT_TRUE(fs::exists(repo_dir() / "snapshots" / kFirst / ".download_manifest.json"));
    // Without the ref, nothing names the unfinished snapshot as the current one.
    EXPECT_FALSE(fs::exists(repo_dir() / "refs" / "main"));
    EXPECT_TRUE(user_rows().contains("Tiny"));  // the registration stays
    EXPECT_FALSE(manager->get_model_info("user.Tiny").downloaded);

    hub.clear_requests();
    // The stopped pull left its row behind, so the name alone is enough.
    manager->pull_model("user.Tiny", json::object(), {.is_admin = true});
    EXPECT_EQ(read_file(target), large_gguf());
    // Holds the outcome for the last request with a Range header, so a later one with another
    // offset would clear it.
    bool resumed = false;
    for (const json& request : hub.requests())
        if (request["route"] == "hf.resolve" && request["headers"].contains("Range"))
            resumed = request["headers"]["Range"] == "bytes=" + std::to_string(kept) + "-";
    EXPECT_TRUE(resumed) << hub.requests().dump();
    // Both traces of the unfinished download, the partial and the manifest, have to go once the
    // file is complete.
    EXPECT_FALSE(fs::exists(target.string() + ".partial"));
    EXPECT_FALSE(fs::exists(repo_dir() / "snapshots" / kFirst / ".download_manifest.json"));
    EXPECT_TRUE(manager->get_model_info("user.Tiny").downloaded);
}

TEST_F(IngestTest, TwoPullsOfOneModelShareOneTransfer) {
    hub.fixtures().file("org/tiny-GGUF", kFirst, "tiny-Q4_0.gguf", large_gguf());
    auto manager = make();
    // Registered up front, so the threads need only the name and the test is about the transfer,
    // not about which of them registers first.
    manager->register_model_definition("user.Tiny", kTiny, {.is_admin = true});
    // One slow answer holds the first pull up for 1.5 s, which gives the other pulls time to
    // arrive while it is still running.
    hub.add_fault({{"route", "hf.resolve"}, {"delay_ms", 1500}, {"times", 1}});

    std::vector<std::string> failures;
    std::mutex failures_mutex;
    const auto pull = [&] {
        // An exception that leaves a thread's function ends the process, so it is kept as text and
        // checked after the joins. Both threads may fail at once, hence the mutex.
        try {
            manager->pull_model("user.Tiny", json::object(), {.is_admin = true});
        } catch (const std::exception& e) {
            std::lock_guard lock(failures_mutex);
            failures.push_back(e.what());
        }
    };
    std::thread first(pull);
    // Up to 600 waits of 10 ms, about 6 s, for the first GET to reach the hub. Going on earlier
    // could let the cancelled pull begin before there is a transfer to wait for.
    for (int i = 0; i < 600 && downloads_of("tiny-Q4_0.gguf") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A waiting fetch stops when its cancel flag is set, without touching the files.
    std::atomic<bool> cancelled{true};
    // The flag is set before the call, so this pull has to give up instead of waiting for the
    // first one. The cancelled member tells the caller a cancel from a transfer that failed.
    try {
        manager->pull_model("user.Tiny", json::object(), {.cancel = {.cancelled = &cancelled}, .is_admin = true});
        ADD_FAILURE() << "a cancelled wait ran";
    } catch (const TransferError& e) {
        EXPECT_STREQ(e.what(), "Download cancelled");
        EXPECT_TRUE(e.cancelled);
    }
    // Started only now, so the cancelled pull met the first one alone.
    std::thread second(pull);
    first.join();
    second.join();
    // front() is evaluated only if the check fails, thus never on an empty list. Both threads are
    // joined, so reading without the lock is fine.
    EXPECT_TRUE(failures.empty()) << failures.front();
    // Two successful pulls and a cancelled one, yet a single GET: the second pull used what the
    // first had fetched.
    EXPECT_EQ(downloads_of("tiny-Q4_0.gguf"), 1u);
    EXPECT_EQ(read_file(repo_dir() / "snapshots" / kFirst / "tiny-Q4_0.gguf"), large_gguf());
}

TEST_F(IngestTest, RegistrationRefusals) {
    auto manager = make();
    // Needed twice below: as the row that a different recipe conflicts with, and as a component
    // that is already registered in the last case.
    manager->register_model_definition("user.Tiny", kTiny, {.is_admin = true});
    struct Case {
        std::string name;
        json definition;
        std::string message;
    };
    // The messages are compared in full, so each case is built to reach one particular check. In
    // the last one user.Tiny is registered and the main checkpoint of user.Up is well formed; only
    // its draft checkpoint org/.. has a '..' segment, so the message has to name draft.
    const std::vector<Case> cases = {
        {"user.A",
         {{"checkpoints", json::array({"org/x"})}, {"recipe", "llamacpp"}},
         "If present, the `checkpoints` property must be an object and must contain `main`"},
        {"A", kTiny,
         "When providing 'checkpoint' or 'recipe', the model name must include the `user.` prefix, for example "
         "`user.Phi-4-Mini-GGUF`. Received: A"},
        {"Nothing", json::object(),
         "When registering a new model, the model name must include the `user` namespace, for example "
         "`user.Phi-4-Mini-GGUF`. Received: Nothing"},
        {"user.A",
         {{"checkpoint", "org/x:Q4_0"}},
         "Model user.A is not registered with Nimbari Server. To register it, provide the `recipe` argument."},
        {"user.A",
         {{"recipe", "llamacpp"}},
         "Model user.A is not registered with Nimbari Server. To register and install it, provide the "
         "`checkpoint` and `recipe` arguments."},
        {"user.Tiny",
         {{"checkpoint", "org/tiny-GGUF:Q4_0"}, {"recipe", "whispercpp"}},
         "Model 'user.Tiny' is already registered with different model metadata: recipe (existing='llamacpp', "
         "requested='whispercpp'). Choose a different model name for this registry checkpoint."},
        {"user.C",
         {{"recipe", "collection.omni"}, {"components", json::array({"user.missing"})}},
         "Collection component not registered: 'user.missing'. Pull or register it before referencing it in a "
         "collection."},
        {"user.C",
         {{"recipe", "collection.omni"}, {"components", json::array({"user.C"})}},
         "Collection cannot reference itself: user.C"},
        {"user.C",
         {{"recipe", "collection.omni"}, {"components", json::array()}},
         "Collection recipe requires a non-empty 'components' array"},
        {"user.Up",
         {{"checkpoint", "org/../../x:Q4_0"}, {"recipe", "llamacpp"}},
         "Model 'user.Up': the checkpoint 'main' (org/../../x:Q4_0) is not valid: 'org/../../x' is not a valid "
         "repository id, as it has a '..' segment"},
        {"user.C",  // an embedded component is judged before the collection's row or any other is written
         {{"recipe", "collection.omni"},
          {"components", json::array({"user.Tiny", "user.Up"})},
          {"models", json::array({{{"model_name", "user.Up"},
                                   {"checkpoint", "org/tiny-GGUF:Q4_0"},
                                   {"checkpoints", {{"draft", "org/..:Q4_0"}}},
                                   {"recipe", "llamacpp"}}})}},
         "Model 'user.Up': the checkpoint 'draft' (org/..:Q4_0) is not valid: 'org/..' is not a valid repository "
         "id, as it has a '..' segment"},
    };
    // Taken after user.Tiny is registered and compared after all cases, so a row added or altered
    // by one of them shows up.
    const json before = user_rows();
    for (const Case& c : cases) {
        try {
            // Admin rights are given, so a refusal comes from the name or the definition and not
            // from missing rights.
            manager->pull_model(c.name, c.definition, {.is_admin = true});
            // ADD_FAILURE records the miss and goes on, so the remaining cases still run.
            ADD_FAILURE() << c.name << " " << c.definition.dump() << " was accepted";
        } catch (const std::exception& e) {
            // what() is a C string, but the std::string on the other side makes this a comparison
            // of text, not of pointers.
            EXPECT_EQ(e.what(), c.message) << c.definition.dump();
        }
    }
    // The loop accepts any std::exception; repeating the Nothing case here pins down its type.
    EXPECT_THROW(manager->pull_model("Nothing", json::object(), {.is_admin = true}), UnknownModelError);
    EXPECT_EQ(user_rows(), before);  // nothing was written by a refusal

    // Without admin rights a registration cannot bring backend arguments.
    json with_args = kTiny;
    // A new name with a well-formed checkpoint, so the backend arguments are what gets refused.
    with_args["checkpoint"] = "org/tiny-GGUF:Q8_0";
    with_args["recipe_options"] = {{"llamacpp_args", "--no-mmap"}};
    EXPECT_THROW(manager->register_model_definition("user.Args", with_args, {}), BackendArgsAuthorizationError);
    EXPECT_FALSE(user_rows().contains("Args"));
}

TEST_F(IngestTest, ACollectionCycleIsRefused) {
    // Written to disk before the manager is made, because registration refuses a component that is
    // not registered yet: user.c1 could not name user.c2 first, nor the other way round.
    write_file(dir.path() / "config" / "user_models.json",
               json{{"c1", {{"recipe", "collection.omni"}, {"components", {"user.c2"}}}},
                    {"c2", {{"recipe", "collection.omni"}, {"components", {"user.c1"}}}}}
                   .dump());
    auto manager = make();
    try {
        // The components lead from user.c1 to user.c2 and back to user.c1, which is the name the
        // message gives.
        manager->pull_model("user.c1", json::object(), {.is_admin = true});
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "Cycle detected in collection components: 'user.c1' transitively references itself. Edit the "
                     "offending collection in user_models.json to remove the cycle.");
    }
}

TEST_F(IngestTest, ACollectionManifestRegistersItsComponentsWithTheRequestsRights) {
    // The manifest uses the bare name tiny both for the component and for its model; after the
    // pull both are user.tiny.
    const json manifest = {{"recipe", "collection.omni"},
                           {"components", {"tiny"}},
                           {"models",
                            {{{"model_name", "tiny"},
                              {"recipe", "llamacpp"},
                              {"checkpoint", "org/tiny-GGUF:Q4_0"},
                              {"recipe_options", {{"llamacpp_args", "--no-mmap"}}}}}},
                           {"system_prompt", "Be brief."}};
    hub.fixtures().file("org/duo", kFirst, "duo.json", manifest.dump());
    auto manager = make();
    // The request lists no components itself, only the repository whose duo.json names them.
    const json collection = {{"recipe", "collection.omni"}, {"checkpoint", "org/duo"}};

    // The manifest's backend arguments need an admin request, like any other.
    EXPECT_THROW(manager->pull_model("user.duo", collection, {}), BackendArgsAuthorizationError);
    EXPECT_FALSE(user_rows().contains("tiny"));
    EXPECT_FALSE(user_rows().contains("duo"));  // a collection whose components failed is unregistered

    // The same request passes with admin rights, as the refused one left no rows behind that could
    // conflict.
    manager->pull_model("user.duo", collection, {.is_admin = true});
    const ModelInfo duo = manager->get_model_info("user.duo");
    EXPECT_EQ(duo.components, std::vector<std::string>{"user.tiny"});
    EXPECT_EQ(duo.system_prompt, "Be brief.");
    // The collection counts as downloaded now that its one component is there.
    EXPECT_TRUE(duo.downloaded);
    EXPECT_TRUE(manager->get_model_info("user.tiny").downloaded);
    // The arguments that were refused without admin rights are now stored in the component's own
    // row.
    EXPECT_EQ(user_rows()["tiny"]["recipe_options"]["llamacpp_args"], "--no-mmap");
}

}  // namespace
}  // namespace nimbo::models
