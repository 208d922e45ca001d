// The update scan through the model manager against the loopback hub: models
// pulled at one commit, then the hub publishes others. One scan over several
// repositories sorts them into updates, up to date and failed, and writes the
// update_available flags of the checked models, which outlive a
// recomposition of the model set; offline, a cancellation
// before the first repository and a failed repository leave the flags alone;
// a model reading two repositories is current only when both are; a
// repository is listed once per scan however many models read it.

#include "server/models/sync/update_scan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/models/catalog_model_manager.h"
#include "tests/models/hub_model_manager.h"
#include "tests/support/log_capture.h"
#include "tests/support/model_hub.h"
#include "tests/support/scoped_config.h"
#include "tests/support/scoped_temp_dir.h"

namespace nimbo::models {
namespace {

using nlohmann::json;
using testing::LogCapture;
using testing::ModelHub;
using testing::ScopedConfig;
using testing::ScopedTempDir;
using testing::tiny_gguf;
using Names = std::vector<std::string>;

const std::string kFirst = "1111111111111111111111111111111111111111";
const std::string kSecond = "2222222222222222222222222222222222222222";

json gguf_model(const std::string& repo) { return {{"checkpoint", repo + ":Q4_0"}, {"recipe", "llamacpp"}}; }

Names keys(const std::map<std::string, std::string>& map) {
    Names out;
    for (const auto& [key, value] : map) out.push_back(key);
    return out;
}

class UpdateScanTest : public ::testing::Test {
protected:
    UpdateScanTest() { hub.use_in_this_process(); }

    // A repository with the model's file (Q4_0) and another one (Q8_0) at a commit that becomes main.
    void publish(const std::string& repo, const std::string& commit, uint32_t model_seed, uint32_t other_seed) {
        hub.fixtures()
            .file(repo, commit, "tiny-Q4_0.gguf", tiny_gguf(model_seed))
            .file(repo, commit, "tiny-Q8_0.gguf", tiny_gguf(other_seed))
            .facts(repo, {{"refs", {{"main", commit}}}});
    }

    void pull(const std::string& name, const json& definition) {
        manager->pull_model(name, definition, {.is_admin = true});
    }

    bool flagged(const std::string& name) { return manager->get_model_info(name).update_available; }

    size_t requests_of(const std::string& route, const std::string& repo) {
        size_t count = 0;
        for (const json& request : hub.requests())
            if (request["route"] == route && request["repo"] == repo) ++count;
        return count;
    }

    ModelHub hub;
    ScopedTempDir dir;
    std::unique_ptr<CatalogModelManager> manager = testing::make_hub_model_manager(dir.path());
};

TEST_F(UpdateScanTest, OneScanSortsEveryRepositoryAndFlagsWhatItChecked) {
    struct Case {
        std::string model;
        std::string change;  // what the hub publishes after the pull
        Names in;            // "updates", "up_to_date" or "failed"
        bool flag;           // update_available after the scan
    };
    const std::vector<Case> cases = {
        {"Same", "nothing", {"up_to_date"}, false},
        {"Changed", "a commit with new bytes for the model's file", {"updates"}, true},
        {"Sibling", "a commit that changes only another file of the repository", {"up_to_date"}, false},
        {"Gone", "the repository disappears", {"failed"}, false},
    };
    for (const Case& c : cases) {
        publish("org/" + c.model + "-GGUF", kFirst, 1, 2);
        pull("user." + c.model, gguf_model("org/" + c.model + "-GGUF"));
    }
    publish("org/Changed-GGUF", kSecond, 3, 2);
    publish("org/Sibling-GGUF", kSecond, 1, 4);
    std::filesystem::remove_all(hub.fixtures().root() / "org" / "Gone-GGUF");
    // A registered model that was never pulled is no candidate.
    publish("org/Later-GGUF", kFirst, 1, 2);
    manager->register_model_definition("user.Later", gguf_model("org/Later-GGUF"), {.is_admin = true});

    LogCapture log;
    const UpdateScanResult result = manager->check_updates({});
    EXPECT_EQ(result.updates, Names{"Changed"});
    EXPECT_EQ(result.up_to_date, (Names{"Same", "Sibling"}));
    EXPECT_EQ(keys(result.failed), Names{"Gone"});
    for (const Case& c : cases) {
        const bool updates = std::count(result.updates.begin(), result.updates.end(), c.model) > 0;
        const bool current = std::count(result.up_to_date.begin(), result.up_to_date.end(), c.model) > 0;
        const bool failed = result.failed.count(c.model) > 0;
        const Names where = updates   ? Names{"updates"}
                            : current ? Names{"up_to_date"}
                            : failed  ? Names{"failed"}
                                      : Names{};
        EXPECT_EQ(where, c.in) << c.model << ": " << c.change;
        EXPECT_EQ(flagged("user." + c.model), c.flag) << c.model << ": " << c.change;
    }
    EXPECT_TRUE(log.contains("Skipping update for user.Sibling: artifacts unchanged in " + kSecond.substr(0, 18) +
                             ", keeping " + kFirst.substr(0, 18)));
    EXPECT_TRUE(log.contains("Update available for org/Changed-GGUF on Hugging Face: latest=" + kSecond.substr(0, 18) +
                             " (1 variant(s))"));
    EXPECT_TRUE(log.contains("Updates available for 1 model(s)"));

    // The finding outlives a recomposition of the model set.
    manager->invalidate_cache(false);
    EXPECT_TRUE(flagged("user.Changed"));
    EXPECT_FALSE(flagged("user.Sibling"));

    // Pulling the update clears the flag, and the next scan finds the model current.
    pull("user.Changed", json::object());
    EXPECT_FALSE(flagged("user.Changed"));
    EXPECT_EQ(manager->check_updates({"Changed"}).up_to_date, Names{"Changed"});
}

TEST_F(UpdateScanTest, WhatLeavesTheFlagsAlone) {
    publish("org/Tiny-GGUF", kFirst, 1, 2);
    pull("user.Tiny", gguf_model("org/Tiny-GGUF"));
    publish("org/Tiny-GGUF", kSecond, 3, 2);
    ASSERT_EQ(manager->check_updates({}).updates, Names{"Tiny"});
    ASSERT_TRUE(flagged("user.Tiny"));
    hub.clear_requests();

    {
        // Offline: nothing is asked and nothing changes, not even the flag of an earlier scan.
        ScopedConfig offline(json{{"offline", true}});
        const UpdateScanResult result = manager->check_updates({});
        EXPECT_TRUE(result.updates.empty() && result.up_to_date.empty() && result.failed.empty());
        EXPECT_TRUE(hub.requests().empty());
        EXPECT_TRUE(flagged("user.Tiny"));
    }

    // A cancellation before the first repository: no list holds the model.
    UpdateScanContext context;
    context.artifact_store = &manager->artifact_store();
    context.ensure_current = [this] { manager->store().ensure_current(); };
    context.snapshot = [this] { return manager->store().current_snapshot(); };
    context.binder = &manager->source_binder();
    context.cancel_requested = [] { return true; };
    context.apply_determination = [this](const ScanDetermination& determination, UpdateScanResult& result) {
        EXPECT_TRUE(determination.checked.empty());
        EXPECT_EQ(determination.candidates, Names{"user.Tiny"});
        manager->store().apply_update_determination(determination, result);
    };
    const UpdateScanResult cancelled = run_update_scan(context, {});
    EXPECT_TRUE(cancelled.updates.empty() && cancelled.up_to_date.empty() && cancelled.failed.empty());
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(flagged("user.Tiny"));

    // A registry that answers "not found": failed only, the flag stays as the last answer left it.
    std::filesystem::remove_all(hub.fixtures().root() / "org" / "Tiny-GGUF");
    const UpdateScanResult missing = manager->check_updates({});
    ASSERT_EQ(keys(missing.failed), Names{"Tiny"});
    EXPECT_TRUE(missing.updates.empty() && missing.up_to_date.empty());
    EXPECT_TRUE(flagged("user.Tiny"));

    // Targets that name no downloaded model scan nothing.
    hub.clear_requests();
    const UpdateScanResult none = manager->check_updates({"Nobody", "user.Nobody"});
    EXPECT_TRUE(none.updates.empty() && none.up_to_date.empty() && none.failed.empty());
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(UpdateScanTest, AModelOfTwoRepositoriesIsCurrentOnlyWhenBothAre) {
    publish("org/Main-GGUF", kFirst, 1, 2);
    hub.fixtures()
        .file("org/Proj-GGUF", kFirst, "mmproj-F16.gguf", tiny_gguf(7))
        .facts("org/Proj-GGUF", {{"refs", {{"main", kFirst}}}});
    json definition = gguf_model("org/Main-GGUF");
    definition["checkpoints"] = {{"main", "org/Main-GGUF:Q4_0"}, {"mmproj", "org/Proj-GGUF:mmproj-F16.gguf"}};
    definition.erase("checkpoint");
    pull("user.Vision", definition);
    ASSERT_EQ(manager->check_updates({}).up_to_date, Names{"Vision"});

    // Only the projector's repository moves, with new bytes for it.
    hub.fixtures()
        .file("org/Proj-GGUF", kSecond, "mmproj-F16.gguf", tiny_gguf(8))
        .facts("org/Proj-GGUF", {{"refs", {{"main", kSecond}}}});
    const UpdateScanResult result = manager->check_updates({});
    EXPECT_EQ(result.updates, Names{"Vision"});
    EXPECT_TRUE(result.up_to_date.empty());
    EXPECT_TRUE(flagged("user.Vision"));
}

TEST_F(UpdateScanTest, ARepositoryIsListedOncePerScan) {
    publish("org/Shared-GGUF", kFirst, 1, 2);
    pull("user.Small", gguf_model("org/Shared-GGUF"));
    pull("user.Large", {{"checkpoint", "org/Shared-GGUF:Q8_0"}, {"recipe", "llamacpp"}});
    publish("org/Shared-GGUF", kSecond, 1, 5);
    hub.clear_requests();

    const UpdateScanResult result = manager->check_updates({});
    EXPECT_EQ(result.updates, Names{"Large"});
    EXPECT_EQ(result.up_to_date, Names{"Small"});
    // The latest listing and the previous revision's, once each for both models.
    EXPECT_EQ(requests_of("hf.info", "org/Shared-GGUF"), 2u);
}

}  // namespace
}  // namespace nimbo::models
