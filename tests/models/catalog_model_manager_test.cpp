/*
 * Runs CatalogModelManager as a whole on a temporary directory with a small built-in catalog, a
 * user catalog and optional fakes for file storage and cloud providers. Tests first adjust files
 * or options, then call make, then drive the manager through its public methods and compare its
 * answers with the files it writes. Together they cover name resolution, saved options and who may
 * change them, the extra models directory, deletion, cloud models and change notifications. The
 * composed model set is cached, so a test that alters files behind the manager's back has to
 * invalidate it before reading again.
 */
#include "server/models/catalog_model_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "server/models/cloud/cloud_providers.h"
#include "server/service_errors.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

using nimbo::BackendArgsAuthorizationError;
using nimbo::CatalogModelManager;
using nimbo::ModelInfo;
using nimbo::ModelManagerOptions;
using nimbo::testing::LogCapture;
using nimbo::testing::read_file;
using nimbo::testing::ScopedTempDir;
using nimbo::testing::write_file;
using nlohmann::json;
using namespace nimbo::models;
namespace fs = std::filesystem;

namespace {

// The router collection has one component, so its state follows that single model. "shared" also
// exists in the user catalog with a different checkpoint, which sets up the name clash used below.
const char* kBuiltin = R"({
  "Qwen3-4B-GGUF": {"checkpoint": "unsloth/Qwen3-4B-GGUF:Q4_K_M", "recipe": "llamacpp", "labels": ["chat"],
                    "size": 2.5, "recipe_options": {"ctx_size": 4096}},
  "router": {"recipe": "collection.router", "components": ["Qwen3-4B-GGUF"]},
  "shared": {"checkpoint": "org/shared:Q4_K_M", "recipe": "llamacpp", "labels": ["chat"]}
})";

// Rows are stored under bare names here; the manager shows them with the user. prefix.
const char* kUser = R"({
  "Mine": {"checkpoint": "org/mine:Q8_0", "recipe": "llamacpp", "labels": ["chat"],
           "recipe_options": {"llamacpp_args": "-np 1"}},
  "shared": {"checkpoint": "org/other:Q8_0", "recipe": "llamacpp", "labels": ["chat"]}
})";

// Deletes nothing and reports what it was told to; every file counts as
// present until its model is deleted.
class FakeArtifacts final : public ModelArtifactStore {
public:
    ArtifactDeletion deletion;
    // Mutable because the store's interface is const while the fake has to remember its calls.
    mutable std::vector<std::string> deleted;
    bool complete(const ModelInfo& model) const override {
        return std::find(deleted.begin(), deleted.end(), model.name) == deleted.end();
    }
    void resolve_model_paths(ModelInfo&) const override {}
    ArtifactDeletion delete_artifacts(const ModelInfo& model, const StoreSnapshot&) const override {
        // The call is recorded even when the prepared answer says the files lie outside the
        // managed cache, so complete turns false for that name in either case.
        deleted.push_back(model.name);
        return deletion;
    }
    // Reports the same single orphan whatever the flag says; the manager turns it into JSON and a
    // log line.
    OrphanReport cleanup_orphaned_cache(const StoreSnapshot&, bool) const override {
        return {{{"m", "mmproj", "org/m", "/cache/x", 1048576}}, 1048576};
    }
};

// "acme" lists one new model and one under a built-in name; "down" does not answer.
class FakeCloud final : public nimbo::CloudProviderRegistry {
public:
    std::vector<nimbo::CloudProvider> list() const override { return {{"acme"}, {"down"}}; }
    std::vector<ModelInfo> provider_models(const std::string& provider) const override {
        if (provider != "acme") throw std::runtime_error("no answer");
        std::vector<ModelInfo> out;
        for (const char* name : {"gpt-cloud", "Qwen3-4B-GGUF"}) {
            ModelInfo model;
            model.name = name;
            model.recipe = "cloud";
            model.cloud_provider = provider;
            model.labels = {"cloud", "chat"};
            model.downloaded = true;
            out.push_back(model);
        }
        return out;
    }
};

// Writes the catalogs up front but builds no manager, so a test can still replace files, set
// cloud_ or set tweak_ before it calls make.
class ManagerTest : public ::testing::Test {
protected:
    ManagerTest() {
        write_file(dir_ / "resources" / "server_models.json", kBuiltin);
        // "odd" is not an object on purpose, to see that such an entry reads as no defaults.
        write_file(dir_ / "resources" / "architecture_defaults.json", R"({"qwen3": {"ctx_size": 8192}, "odd": 5})");
        write_file(dir_ / "config" / "user_models.json", kUser);
    }

    // Can be called again on the same directory to imitate a restart. Without an artifact store
    // the files under the hub directory decide what counts as downloaded.
    std::unique_ptr<CatalogModelManager> make(std::shared_ptr<ModelArtifactStore> artifacts = nullptr) {
        ModelManagerOptions options;
        options.cache_dir = (dir_ / "cache").string();
        options.config_dir = (dir_ / "config").string();
        options.resources_dir = (dir_ / "resources").string();
        // Answers with a fixed host, so the results do not depend on the memory of the machine
        // running the tests.
        options.host_availability = [] {
            HostAvailability host;
            host.system_ram_gb = 64;
            return host;
        };
        options.models_dir = (dir_ / "hub").string();
        options.artifact_store = std::move(artifacts);
        options.cloud_providers = cloud_;
        // Runs after the other options are set, so a test can override them.
        if (tweak_) tweak_(options);
        return std::make_unique<CatalogModelManager>(std::move(options));
    }

    // Reads the file anew on each call: it shows what was saved, not what the manager holds in
    // memory.
    json saved_file() { return json::parse(read_file(dir_ / "config" / "recipe_options.json")); }

    // Member of the fixture, so it outlives a manager held in a test body and the files stay until
    // that manager is gone.
    ScopedTempDir dir_;
    // Not owned. The test that sets it keeps the registry alive for as long as the manager.
    nimbo::CloudProviderRegistry* cloud_ = nullptr;
    std::function<void(ModelManagerOptions&)> tweak_;
};

TEST_F(ManagerTest, WithoutServerModelsItDoesNotStart) {
    fs::remove(dir_ / "resources" / "server_models.json");
    LogCapture log;
    try {
        make();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to load server_models.json");
    }
    const auto lines = log.messages();
    // Guards the index arithmetic below, which would wrap around with fewer than three lines.
    // Counting from the end allows for other messages before these.
    ASSERT_GE(lines.size(), 3u);
    // rfind with position 0 finds only a match at the start, so comparing with 0 tests for a
    // prefix; the rest of the line varies.
    EXPECT_EQ(lines[lines.size() - 3].rfind("Failed to load server_models.json: ", 0), 0u);
    EXPECT_EQ(lines[lines.size() - 2], "This is a critical file required for the application to run.");
    EXPECT_EQ(lines[lines.size() - 1].rfind("Executable directory: ", 0), 0u);
}

TEST_F(ManagerTest, NameLookups) {
    auto manager = make();
    std::string error;
    ASSERT_TRUE(manager->set_alias("fav", "Mine", error)) << error;
    ASSERT_TRUE(manager->set_alias("shared", "Mine", error)) << error;
    // An alias may point to a name that does not exist. Setting it succeeds and only the lookups
    // find nothing.
    ASSERT_TRUE(manager->set_alias("dangling", "nothing", error)) << error;

    // The bare name belongs to the user's row when both catalogs have it. The built-in one is
    // still reached as "builtin.shared", which is also its display name.
    EXPECT_EQ(manager->resolve_model_name("shared"), "user.shared");
    EXPECT_EQ(manager->resolve_model_name("nothing"), "nothing");
    // find_model trims white space and drops ":latest", whereas get_model_info takes the name
    // exactly as given and throws.
    EXPECT_EQ(manager->find_model(" Qwen3-4B-GGUF:latest\n")->resolved_name, "Qwen3-4B-GGUF");
    EXPECT_THROW(manager->get_model_info(" Qwen3-4B-GGUF"), std::runtime_error);
    // An alias is answered with the key of its target, but a name that already is a model comes
    // back as typed.
    EXPECT_EQ(manager->resolve_requested_name("fav"), "user.Mine");
    EXPECT_EQ(manager->resolve_requested_name("Mine"), "Mine");
    EXPECT_TRUE(manager->model_exists("builtin.shared"));
    EXPECT_EQ(manager->display_name("shared"), "builtin.shared");
    // The shared record is the copy's, under every name model_exists takes.
    for (const std::string name : {"Mine", "user.Mine", "builtin.shared", "Qwen3-4B-GGUF"}) {
        const auto shared = manager->find_model_info(name);
        ASSERT_TRUE(shared) << name;
        EXPECT_EQ(shared->name, manager->get_model_info(name).name) << name;
        EXPECT_EQ(shared->recipe, manager->get_model_info(name).recipe) << name;
    }
    for (const std::string name : {"nothing", " Qwen3-4B-GGUF", "dangling"})
        EXPECT_EQ(manager->find_model_info(name), nullptr) << name;

    const auto models = manager->get_models();
    std::vector<std::string> listed;
    for (const auto& [name, record] : manager->list_entries_with_aliases(models)) listed.push_back(name);
    EXPECT_NE(std::find(listed.begin(), listed.end(), "fav"), listed.end());
    // An alias with the name of a model adds no second entry, and one without a target is left
    // out.
    EXPECT_EQ(std::count(listed.begin(), listed.end(), "shared"), 1);
    EXPECT_EQ(std::find(listed.begin(), listed.end(), "dangling"), listed.end());
    EXPECT_TRUE(manager->has_catalog_row("user.Mine"));
    EXPECT_TRUE(manager->has_catalog_row("Mine"));
    EXPECT_FALSE(manager->has_catalog_row("nothing"));
}

// One read of a requested name answers what the separate lookups answered
// one after another (the facade's own composition of them), and what they
// answered before the one read existed (the table's columns).
TEST_F(ManagerTest, ARequestedNameReadOnceIsTheNameKeyAndRecordTheSeparateLookupsRead) {
    // Adds a user collection to the fixture's catalog before the manager reads it.
    json user = json::parse(kUser);
    user["Omni"] = {{"recipe", "collection.omni"}, {"components", {"Mine"}}};
    write_file(dir_ / "config" / "user_models.json", user.dump());
    // Declared before the manager so that it is destroyed after it.
    FakeCloud cloud;
    cloud_ = &cloud;
    auto manager = make();
    std::string error;
    // The aliases cover a plain target, a chain of two, a clash with a model, a missing target and
    // a name that itself ends in ":latest".
    for (const auto& [alias, target] : std::vector<std::pair<std::string, std::string>>{{"fav", "Mine"},
                                                                                        {"fav2", "fav"},
                                                                                        {"shared", "Mine"},
                                                                                        {"dangling", "nothing"},
                                                                                        {"tagged:latest", "router"}})
        ASSERT_TRUE(manager->set_alias(alias, target, error)) << error;

    struct Case {
        std::string requested;
        std::string name;  // with ":latest" allowed
        std::string key;
        std::string recipe;  // of the record; empty for none
    };
    // A match on the full text wins over dropping the suffix: "tagged:latest" is an alias as a
    // whole and leads to router, while "Mine:latest" is read as "Mine". The suffix is dropped even
    // if nothing is found, as "nothing:latest" shows, but ":latest" alone stays as it is.
    const std::vector<Case> cases = {
        {"Mine", "Mine", "user.Mine", "llamacpp"},
        {"user.Mine", "user.Mine", "user.Mine", "llamacpp"},
        {"builtin.shared", "builtin.shared", "shared", "llamacpp"},
        {"shared", "shared", "user.shared", "llamacpp"},  // the model wins over the alias
        {"fav", "user.Mine", "user.Mine", "llamacpp"},
        {"fav2", "user.Mine", "user.Mine", "llamacpp"},
        {"fav:latest", "user.Mine", "user.Mine", "llamacpp"},
        {"Mine:latest", "Mine", "user.Mine", "llamacpp"},
        {"Qwen3-4B-GGUF:latest", "Qwen3-4B-GGUF", "Qwen3-4B-GGUF", "llamacpp"},
        {" Qwen3-4B-GGUF\n", " Qwen3-4B-GGUF\n", " Qwen3-4B-GGUF\n", ""},  // trimmed only by the match
        {" fav", "user.Mine", "user.Mine", "llamacpp"},
        {"tagged:latest", "router", "router", "collection.router"},
        {"router", "router", "router", "collection.router"},
        {"Omni", "Omni", "user.Omni", "collection.omni"},
        {"gpt-cloud", "gpt-cloud", "gpt-cloud", "cloud"},
        {"dangling", "dangling", "dangling", ""},
        {"dangling:latest", "dangling", "dangling", ""},
        {"nothing", "nothing", "nothing", ""},
        {"nothing:latest", "nothing", "nothing", ""},
        {":latest", ":latest", ":latest", ""},
        {"", "", "", ""},
    };
    for (const Case& c : cases) {
        for (const bool latest : {true, false}) {
            SCOPED_TRACE("'" + c.requested + "'" + (latest ? " with :latest allowed" : ""));
            const ModelLookup once = manager->look_up_requested(c.requested, latest);
            // The qualified call bypasses the override and runs the base class's version, which
            // makes the separate lookups.
            const ModelLookup apart = manager->ModelManager::look_up_requested(c.requested, latest);
            EXPECT_EQ(once.name, apart.name);
            EXPECT_EQ(once.key, apart.key);
            EXPECT_EQ(once.info, apart.info);  // the same record of the same snapshot
            if (!latest) continue;
            EXPECT_EQ(once.name, c.name);
            EXPECT_EQ(once.key, c.key);
            EXPECT_EQ(once.info ? once.info->recipe : "", c.recipe);
        }
    }

    // A read after the set went stale sees the set composed again.
    write_file(dir_ / "extra" / "tiny.gguf", "");
    // The file exists, but no extra directory is set yet, so the name is unknown.
    EXPECT_EQ(manager->look_up_requested("tiny", true).info, nullptr);
    manager->set_extra_models_dir((dir_ / "extra").string());
    const ModelLookup tiny = manager->look_up_requested("tiny", true);
    ASSERT_NE(tiny.info, nullptr);
    EXPECT_EQ(tiny.key, "extra.tiny");
    manager->set_extra_models_dir("");
    EXPECT_EQ(manager->look_up_requested("tiny", true).info, nullptr);
}

TEST_F(ManagerTest, SavedOptionsRoundTripUnderScopedKeys) {
    auto manager = make();
    manager->update_saved_options("Qwen3-4B-GGUF", {{"ctx_size", 8192}});
    manager->update_saved_options("Mine", {{"ctx_size", 2048}});
    // Options are stored under scoped keys even though both calls used bare names.
    EXPECT_EQ(saved_file(),
              (json{{"builtin.Qwen3-4B-GGUF", {{"ctx_size", 8192}}}, {"user.Mine", {{"ctx_size", 2048}}}}));
    EXPECT_EQ(manager->get_model_info("Qwen3-4B-GGUF").recipe_options.get("ctx_size"), 8192);
    // Saving ctx_size does not hide the arguments of the catalog row; the layers are merged option
    // by option.
    EXPECT_EQ(manager->get_model_info("Mine").recipe_options.get("llamacpp_args"), "-np 1");

    // The second argument is a trial patch. A null takes the saved 8192 away for this answer only,
    // so resolved_with falls back to the catalog's 4096 while saved still shows 8192.
    const json layers = manager->saved_options("Qwen3-4B-GGUF", {{"ctx_size", nullptr}});
    EXPECT_EQ(layers["saved"], (json{{"ctx_size", 8192}}));
    EXPECT_EQ(layers["defaults"]["ctx_size"], 4096);
    EXPECT_EQ(layers["resolved_with"]["ctx_size"], 4096);
    const json unknown = manager->saved_options("nothing", json::object());
    // An unknown name is no error here; it has null defaults.
    EXPECT_TRUE(unknown["defaults"].is_null());

    manager->update_saved_options("Qwen3-4B-GGUF", {{"ctx_size", nullptr}});
    // Removing the last option removes the entry too.
    EXPECT_FALSE(saved_file().contains("builtin.Qwen3-4B-GGUF"));
    // A value that is not an object is stored as no options at all.
    EXPECT_EQ(manager->write_saved_model_options_entry("Mine", "not an object", true), json::object());

    // A restart reads the same document back.
    manager->update_saved_options("Mine", {{"pinned", true}});
    // The first manager has to be gone before the second one opens the same files.
    manager.reset();
    manager = make();
    EXPECT_EQ(manager->get_model_info("Mine").recipe_options.get("pinned"), true);
}

TEST_F(ManagerTest, ChangingSavedBackendArgumentsNeedsAdminRights) {
    auto manager = make();
    manager->update_saved_options("Mine", {{"llamacpp_args", "-np 2"}, {"ctx_size", 1024}});
    const json before = saved_file();
    // Repeating the saved arguments is no change and needs no rights. The call replaces the whole
    // entry, though, and so drops ctx_size, which the next line puts back.
    EXPECT_NO_THROW(manager->write_saved_model_options_entry("Mine", {{"llamacpp_args", "-np 2"}}, false));
    manager->update_saved_options("Mine", {{"llamacpp_args", "-np 2"}, {"ctx_size", 1024}});
    // Each of these would change the saved arguments: by another value, by an empty one, by null,
    // or by leaving them out, which in a replacing write means removal.
    for (const json& request : {json{{"llamacpp_args", "-np 8"}}, json{{"llamacpp_args", ""}},
                                json{{"llamacpp_args", nullptr}}, json{{"ctx_size", 1}}}) {
        try {
            manager->write_saved_model_options_entry("Mine", request, false);
            FAIL() << request;
        } catch (const BackendArgsAuthorizationError& e) {
            EXPECT_STREQ(e.what(), "Admin authorization is required to change saved backend arguments");
        }
    }
    // Refused writes must leave no trace, not even of the ctx_size in the last request.
    EXPECT_EQ(saved_file(), before);

    ModelInfo pulled = manager->get_model_info("Mine");
    pulled.name = "user.Mine";
    pulled.recipe_options = RecipeOptions("llamacpp", {{"llamacpp_args", "--evil"}, {"ctx_size", 512}});
    // Unlike the entry write above, this save does not throw without admin rights. It keeps the
    // saved arguments, ignores the new ones and stores the rest, here ctx_size 512.
    manager->save_model_options(pulled, false);
    EXPECT_EQ(saved_file()["user.Mine"]["llamacpp_args"], "-np 2");
    EXPECT_EQ(saved_file()["user.Mine"]["ctx_size"], 512);
    EXPECT_EQ(manager->get_model_info("Mine").recipe_options.get("llamacpp_args"), "-np 2");
}

// The owner's hand edit of the saved arguments, made while the server runs, is what a save without admin
// rights must keep: the check and the kept arguments are the file's, not those read before the edit.
TEST_F(ManagerTest, ASaveWithoutAdminRightsKeepsTheArgumentsEditedByHand) {
    auto manager = make();
    manager->update_saved_options("Mine", {{"llamacpp_args", "-np 2"}, {"ctx_size", 1024}});
    json edited = saved_file();
    edited["user.Mine"]["llamacpp_args"] = "-np 4 --hand";
    write_file(dir_ / "config" / "recipe_options.json", edited.dump());

    ModelInfo pulled = manager->get_model_info("Mine");
    pulled.name = "user.Mine";
    // The pulled options carry no arguments, so whatever ends up in the file was kept from it.
    pulled.recipe_options = RecipeOptions("llamacpp", {{"ctx_size", 512}});
    manager->save_model_options(pulled, false);
    EXPECT_EQ(saved_file()["user.Mine"]["llamacpp_args"], "-np 4 --hand");
    EXPECT_EQ(saved_file()["user.Mine"]["ctx_size"], 512);

    edited = saved_file();
    edited["user.Mine"]["llamacpp_args"] = "-np 8 --hand";
    write_file(dir_ / "config" / "recipe_options.json", edited.dump());
    // Accepted because the arguments equal those now in the file, although the manager never wrote
    // them itself.
    EXPECT_NO_THROW(manager->write_saved_model_options_entry(
        "Mine", {{"llamacpp_args", "-np 8 --hand"}, {"ctx_size", 256}}, false));
    // These were the saved arguments until the last edit. Comparing with a copy in memory would
    // let them through and undo the edit.
    EXPECT_THROW(manager->write_saved_model_options_entry("Mine", {{"llamacpp_args", "-np 4 --hand"}}, false),
                 BackendArgsAuthorizationError);
    EXPECT_EQ(saved_file()["user.Mine"], (json{{"llamacpp_args", "-np 8 --hand"}, {"ctx_size", 256}}));
}

TEST_F(ManagerTest, ExtraModelsDirectoryComesAndGoes) {
    auto manager = make();
    uint64_t published = 0;
    // Remembers the generation of the last notification, to compare it with the one the manager
    // reports.
    manager->subscribe_models_changed([&](uint64_t generation) { published = generation; });
    write_file(dir_ / "extra" / "tiny.gguf", "");
    manager->set_extra_models_dir((dir_ / "extra").string());
    EXPECT_TRUE(manager->model_exists("extra.tiny"));
    // Like user rows, extra models can be reached without their prefix.
    EXPECT_TRUE(manager->model_exists("tiny"));
    EXPECT_EQ(published, manager->model_set_generation());
    manager->set_extra_models_dir("");
    EXPECT_FALSE(manager->model_exists("extra.tiny"));
    // Taking the directory away is a change of the model set as well and is published with its own
    // generation.
    EXPECT_EQ(published, manager->model_set_generation());
}

TEST_F(ManagerTest, ReplacingTheExtraDirectoryWhileComposing) {
    auto manager = make();
    write_file(dir_ / "one" / "a.gguf", "");
    write_file(dir_ / "two" / "b.gguf", "");
    std::atomic<bool> stop{false};
    // Keeps dropping and composing the set while the main thread swaps the directory, so both meet
    // in the middle of a composition.
    std::thread reader([&] {
        while (!stop) {
            manager->invalidate_cache(false);
            manager->get_models();
        }
    });
    // The last round has i = 19, which is odd, so "one" is the final directory and only its model
    // may remain.
    for (int i = 0; i < 20; ++i) manager->set_extra_models_dir((dir_ / (i % 2 ? "one" : "two")).string());
    // Must come before join, or the reader's loop would not end.
    stop = true;
    reader.join();
    EXPECT_EQ(manager->extra_models_dir(), (dir_ / "one").string());
    EXPECT_TRUE(manager->model_exists("extra.a"));
    EXPECT_FALSE(manager->model_exists("extra.b"));
}

TEST_F(ManagerTest, Deletion) {
    // The test keeps its own reference, so it can change the fake's answer and read its record
    // while the manager uses it.
    auto artifacts = std::make_shared<FakeArtifacts>();
    write_file(dir_ / "extra" / "tiny.gguf", "");
    auto manager = make(artifacts);
    manager->set_extra_models_dir((dir_ / "extra").string());
    // Extra models belong to the user: the manager refuses and names the file to delete by hand.
    try {
        manager->delete_model("extra.tiny");
        FAIL();
    } catch (const nimbo::UserManagedFilesException& e) {
        EXPECT_EQ(
            std::string(e.what()),
            "Cannot delete extra models via API. Models of the extra_models_dir setting are user-managed. Delete the "
            "file directly from: " +
                (dir_ / "extra" / "tiny.gguf").string());
    }
    EXPECT_THROW(manager->delete_model("nothing"), std::runtime_error);
    // Both refusals happen before the artifact store is asked to delete anything.
    EXPECT_TRUE(artifacts->deleted.empty());

    // From here the fake says the files lie outside the managed cache. For a built-in model that
    // is a refusal, and the model stays.
    artifacts->deletion.outside_managed_cache = true;
    EXPECT_THROW(manager->delete_model("Qwen3-4B-GGUF"), nimbo::UserManagedFilesException);
    EXPECT_TRUE(manager->model_exists("Qwen3-4B-GGUF"));

    manager->delete_model("Mine");  // a user registration outside the cache: forgotten, files kept
    EXPECT_FALSE(manager->model_exists("user.Mine"));
    // The row is gone from the file too, under the bare name it is stored by.
    EXPECT_FALSE(json::parse(read_file(dir_ / "config" / "user_models.json")).contains("Mine"));

    artifacts->deletion.outside_managed_cache = false;
    int published = 0;
    manager->subscribe_models_changed([&](uint64_t) { ++published; });
    // Deleting a built-in model removes its files but keeps the row, now not downloaded, and
    // publishes no change. Deleting the collection does publish one.
    manager->delete_model("Qwen3-4B-GGUF");
    EXPECT_FALSE(manager->get_model_info("Qwen3-4B-GGUF").downloaded);
    EXPECT_EQ(published, 0);
    manager->delete_model("router");
    EXPECT_EQ(published, 1);

    LogCapture log;
    // A dry run. The fake's 1048576 bytes appear exactly in the report and as 1 MB in the log.
    const json report = manager->cleanup_orphaned_cache(true);
    EXPECT_EQ(report["total_bytes"], 1048576);
    EXPECT_EQ(report["orphaned_files"][0]["type"], "mmproj");
    EXPECT_TRUE(log.contains("Cache cleanup: found 1 orphaned file(s), 1 MB (dry run)"));
}

TEST_F(ManagerTest, TheHubCacheDecidesWhichModelsAreDownloaded) {
    auto manager = make();
    EXPECT_NO_THROW(manager->delete_model("Qwen3-4B-GGUF"));  // nothing on disk: nothing to remove
    EXPECT_EQ(manager->cleanup_orphaned_cache(true),
              (json{{"dry_run", true}, {"orphaned_files", json::array()}, {"total_bytes", 0}}));
    EXPECT_EQ(manager->get_downloaded_models().size(), 0u);

    // Follows the hub cache layout: the snapshot folder is named after the commit, and refs/main
    // names that commit.
    const std::string commit = "0123456789abcdef0123456789abcdef01234567";
    const fs::path repo = dir_ / "hub" / "models--unsloth--Qwen3-4B-GGUF";
    const fs::path file = repo / "snapshots" / commit / "Qwen3-4B-Q4_K_M.gguf";
    write_file(file, "GGUF" + std::string(1024 * 1024, 'w'));
    write_file(repo / "refs" / "main", commit);
    // The set was composed before these files existed, so it has to be dropped for the manager to
    // see them.
    manager->invalidate_cache(false);
    const ModelInfo model = manager->get_model_info("Qwen3-4B-GGUF");
    EXPECT_TRUE(model.downloaded);
    EXPECT_EQ(model.resolved_checkpoint_path("main"), file.string());
    // A little over one MiB rounds to 0.001. The measured size takes the place of the 2.5 given in
    // the catalog.
    EXPECT_DOUBLE_EQ(model.size, 0.001);
    EXPECT_TRUE(manager->get_model_info("router").downloaded);  // its one component is there
    EXPECT_FALSE(manager->get_model_info("user.Mine").downloaded);

    write_file(file.string() + ".partial", "");  // a download is writing it again
    manager->invalidate_cache(false);
    EXPECT_FALSE(manager->get_model_info("Qwen3-4B-GGUF").downloaded);
}

TEST_F(ManagerTest, MaintenanceAndDefaults) {
    auto manager = make();
    // Composes the set first; without it the at() call below would have no row to find.
    manager->current_snapshot();
    {
        // The inner block ends the Write before the manager is used again.
        ModelStore::Write write(manager->store());
        write.models().at("Qwen3-4B-GGUF").registry_choice = "auto";
        write.commit();
    }
    manager->invalidate_cache(false);
    // Invalidating without the flag keeps a choice made in the store. The snapshot can still be
    // read while the set is stale.
    EXPECT_EQ(manager->store().current_snapshot()->models.at("Qwen3-4B-GGUF").registry_choice, "auto");
    manager->invalidate_cache(true);
    EXPECT_EQ(manager->store().current_snapshot()->models.at("Qwen3-4B-GGUF").registry_choice, "");
    EXPECT_FALSE(manager->store().is_current());

    EXPECT_EQ(manager->architecture_defaults("qwen3"), (json{{"ctx_size", 8192}}));
    // An entry that is not an object and an unknown architecture both answer an empty object, so
    // callers need no check.
    EXPECT_EQ(manager->architecture_defaults("odd"), json::object());
    EXPECT_EQ(manager->architecture_defaults(""), json::object());
    EXPECT_EQ(manager->architecture_defaults("llama"), json::object());
    // Without a cloud registry a refresh has nothing to do and answers 0 instead of throwing.
    EXPECT_EQ(manager->refresh_cloud_models("p"), 0u);
    // Recipes are collected from the catalogs as a set, so llamacpp, used by several rows, appears
    // once.
    EXPECT_EQ(manager->catalog_recipe_names(), (std::set<std::string>{"collection.router", "llamacpp"}));

    int first = 0;
    int second = 0;
    manager->subscribe_models_changed([&](uint64_t) { ++first; });
    manager->subscribe_models_changed([&](uint64_t) { ++second; });
    manager->notify_models_changed();
    EXPECT_EQ(first, 0);
    // There is one subscriber at a time: the second subscription replaced the first.
    EXPECT_EQ(second, 1);
}

TEST_F(ManagerTest, CloudProvidersListTheirModelsAndRowsFollowThem) {
    FakeCloud cloud;
    cloud_ = &cloud;
    auto manager = make();
    const auto models = manager->get_models();
    ASSERT_TRUE(models.count("gpt-cloud"));
    EXPECT_EQ(models.at("gpt-cloud").cloud_provider, "acme");
    // The built-in row keeps its name; the provider that does not answer costs only its own models.
    EXPECT_EQ(models.at("Qwen3-4B-GGUF").recipe, "llamacpp");
    std::set<std::string> ids;
    // A provider that failed to list its models still has its catalog among the descriptors.
    for (const CatalogDescriptor& catalog : manager->current_snapshot()->catalogs) ids.insert(catalog.id);
    EXPECT_TRUE(ids.count("listed:acme") && ids.count("listed:down"));

    // acme offers two models, but the one under a built-in name was not taken, so only gpt-cloud
    // counts as its own.
    EXPECT_EQ(manager->count_cloud_models("acme"), 1u);
    EXPECT_EQ(manager->evict_cloud_models("acme"), 1u);
    EXPECT_FALSE(manager->model_exists("gpt-cloud"));
    // A refresh brings the evicted model back and again counts only the one that was added; the
    // built-in row is not overwritten.
    EXPECT_EQ(manager->refresh_cloud_models("acme"), 1u);
    EXPECT_TRUE(manager->model_exists("gpt-cloud"));
    EXPECT_EQ(manager->store().current_snapshot()->models.at("Qwen3-4B-GGUF").recipe, "llamacpp");
    // A refresh asked for by name reports the provider's failure, which composing the whole set
    // only passes over.
    EXPECT_THROW(manager->refresh_cloud_models("down"), std::runtime_error);
}

TEST_F(ManagerTest, BuiltinRowsWithoutARegistryTakeTheDefaultSource) {
    // Replaces the fixture's catalog with one row for each case: no source, a known alias and a
    // source that is neither a registry nor a local import.
    write_file(dir_ / "resources" / "server_models.json", R"({
      "plain": {"checkpoint": "org/plain:Q4_K_M", "recipe": "llamacpp", "labels": ["chat"]},
      "named": {"checkpoint": "org/named:Q4_K_M", "recipe": "llamacpp", "labels": ["chat"], "source": "hf"},
      "odd": {"checkpoint": "org/odd:Q4_K_M", "recipe": "llamacpp", "labels": ["chat"], "source": "disk"}})");
    // Has to be set before make, which applies it. With source_is_auto false, the default source
    // is used for rows that name none.
    tweak_ = [](ModelManagerOptions& options) {
        options.source_is_auto = [] { return false; };
        options.default_model_source = [] { return std::string("modelscope"); };
    };
    auto manager = make();
    LogCapture log;
    const auto models = manager->get_models();
    EXPECT_EQ(models.at("plain").registry_source, "modelscope");
    // A named source is kept and stored under its full token, so "hf" becomes "huggingface".
    EXPECT_EQ(models.at("named").registry_source, "huggingface");
    // The bad source costs a log line and not the whole set; the other rows are composed as usual.
    EXPECT_TRUE(
        log.contains("Cannot apply default source to built-in model 'odd': Unsupported model source 'disk' "
                     "(expected remote registry or local import type)"));
    // The user's own rows keep what they name.
    EXPECT_EQ(models.at("Mine").registry_source, "");
}

}  // namespace
