// The models of running jobs: the pins snapshot taken with the exclusive
// slot, the records of the job's own loads, the reconcile that unloads them
// and the restore that loads them back.

#include <gtest/gtest.h>

#include "tests/services/job_ops/job_ops_harness.h"
#include "tests/support/scoped_temp_dir.h"

namespace nimbo {
namespace {

using jobs::ojson;
using jobs::OpProviders;
using testing::job_error_of;
using testing::JobOpsHarness;

// Each test gets its own router and its own job records. Loads go through the bound provider, as a
// job step would do them, and the assertions compare the router's view with the records.
class JobModelState : public ::testing::Test {
protected:
    JobModelState() {
        for (const char* name : {"base", "mine", "other"}) h_.add(name);
        // The llamacpp recipe is here so that a restore can be checked for replaying a ctx_size.
        // Adding a model puts it in the catalog and loads nothing.
        h_.add("third", ModelType::Llm, "llamacpp");
    }
    // The job's exclusive slot around the calls.
    template <typename Calls>
    void as_job(const std::string& id, Calls calls) {
        // A failed ASSERT leaves this helper alone, not the test that called it: the calls are
        // then skipped and the test goes on.
        ASSERT_TRUE(h_.ops.acquire_exclusive_slot(id, &clear_));
        calls();
        h_.ops.release_exclusive_slot();
    }
    // Whether this load is recorded depends on the caller: inside as_job it belongs to that job,
    // outside it belongs to none.
    void load(const std::string& name, bool pinned = false) {
        h_.call(&OpProviders::load, {{"model", name}, {"pinned", pinned}});
    }
    // Throws when the job has no entry, so use it after the job has held the slot or been
    // restored.
    std::map<std::string, ojson> loaded(const std::string& id) { return h_.states->state_of(id).value().loaded; }

    JobOpsHarness h_;
    std::atomic<bool> clear_{false};
};

TEST_F(JobModelState, ACancelledWaitForTheSlotCreatesNothing) {
    std::atomic<bool> cancel{true};
    // The slot is taken and given back first, so the refusal below comes from the raised flag and
    // not from a busy slot.
    ASSERT_TRUE(h_.ops.acquire_exclusive_slot("first", &clear_));
    h_.ops.release_exclusive_slot();
    EXPECT_FALSE(h_.ops.acquire_exclusive_slot("second", &cancel));
    EXPECT_FALSE(h_.states->state_of("second"));
    EXPECT_EQ(h_.states->active_job(), "");
}

TEST_F(JobModelState, ThePinsSnapshotIsTheOneOfTheFirstAcquire) {
    load("base", true);
    as_job("j", [] {});
    // Loaded between two acquires of the same job. If the second acquire took a new snapshot,
    // "other" would appear in the pins.
    load("other");
    as_job("j", [&] { EXPECT_EQ(h_.states->active_job(), "j"); });
    EXPECT_EQ(h_.states->state_of("j")->pins, (std::map<std::string, bool>{{"base", true}}));
    EXPECT_EQ(h_.states->active_job(), "");
}

TEST_F(JobModelState, LoadsAreRecordedOnlyForTheJobHoldingTheSlot) {
    load("other");
    as_job("j", [&] {
        load("mine");
        load("third");
        h_.call(&OpProviders::unload, {{"model", "third"}});
    });
    EXPECT_FALSE(h_.states->state_of("other"));
    // A record holds the pid of the process the job started. "third" is gone because its unload,
    // made while the job held the slot, removed the record as well.
    EXPECT_EQ(loaded("j"), (std::map<std::string, ojson>{{"mine", {{"pid", h_.router->get_model_pid("mine")}}}}));
    as_job("j", [&] { h_.call(&OpProviders::unload, ojson::object()); });
    EXPECT_TRUE(loaded("j").empty()) << "unloading every model clears the records";
}

TEST_F(JobModelState, ReconcileUnloadsTheJobsOwnModelsAndKeepsThePinnedOnes) {
    load("base", true);
    as_job("j", [&] {
        // This also takes the pin off base, which the reconcile has to put back from the snapshot.
        load("base", false);  // loaded before the job: recorded, but not the job's to unload
        load("mine", true);
    });
    EXPECT_TRUE(loaded("j").contains("base"));
    EXPECT_FALSE(h_.router->loaded_model_pins().at("base"));
    // Two rules meet here. "mine" is not in the snapshot, so it is unloaded even though the job
    // pinned it; "base" is, so it stays and gets its earlier pin.
    h_.ops.reconcile_job_models("j");
    EXPECT_EQ(h_.router->loaded_model_pins(), (std::map<std::string, bool>{{"base", true}}))
        << "base keeps running with its pin back; mine is gone";
    const auto records = loaded("j");
    // The pid is of no use after the unload. The record now keeps the load options and the pin
    // instead, which is what a later restore works from.
    ASSERT_TRUE(records.at("mine").contains("options")) << records.at("mine").dump();
    EXPECT_EQ(records.at("mine")["pinned"], true);
    EXPECT_EQ(records.at("base"), (ojson{{"pid", h_.router->get_model_pid("base")}}));

    // Only reconciled records left: the router is not asked again.
    const int unloads = h_.script("base")->unloads;
    h_.ops.reconcile_job_models("j");
    h_.ops.reconcile_job_models("unknown");
    EXPECT_EQ(h_.script("base")->unloads, unloads);
}

TEST_F(JobModelState, RestoreReloadsReconciledAndManifestModelsItHasNoRecordOf) {
    as_job("j", [&] { load("mine", true); });
    h_.ops.reconcile_job_models("j");
    ASSERT_FALSE(h_.router->is_model_loaded("mine"));
    load("other");  // someone else's meanwhile
    // "mine" has both a reconciled record, pinned, and a manifest entry, not pinned; "other" is
    // running already; "third" is known from the manifest alone.
    const ojson manifest = {{"mine", {{"model", "mine"}, {"pinned", false}}},
                            {"other", {{"model", "other"}}},
                            {"third", {{"model", "third"}, {"pinned", true}, {"ctx_size", 1024}}}};
    ASSERT_TRUE(h_.ops.restore_job_models("j", manifest, false, &clear_));
    EXPECT_TRUE(h_.router->loaded_model_pins().at("mine")) << "the reconciled record wins over the manifest";
    EXPECT_TRUE(h_.router->loaded_model_pins().at("third"));
    EXPECT_EQ(h_.router->get_loaded_recipe_options("third").get("ctx_size"), 1024);
    const auto records = loaded("j");
    // Once reloaded, the record is back to a pid and nothing else, so the next reconcile treats
    // the model as the job's running one.
    EXPECT_EQ(records.at("mine"), (ojson{{"pid", h_.router->get_model_pid("mine")}}));
    EXPECT_TRUE(records.contains("third"));
    EXPECT_FALSE(records.contains("other")) << "running already: not the job's";
    EXPECT_EQ(h_.script("other")->loads, 1);

    // After a restart there is no entry: only what the manifest names comes back.
    h_.router->unload_model("");
    EXPECT_TRUE(h_.ops.restore_job_models("fresh", {{"mine", ojson::object()}}, false, nullptr));
    EXPECT_TRUE(h_.router->is_model_loaded("mine"));
    // A null manifest is accepted and answers true. An array has no model names as keys, and
    // nlohmann's own exception comes through unchanged.
    EXPECT_TRUE(h_.ops.restore_job_models("j", nullptr, false, nullptr));
    EXPECT_THROW(h_.ops.restore_job_models("j", ojson::array({1}), false, nullptr), ojson::invalid_iterator);
}

TEST_F(JobModelState, RestoreStopsAtTheFlagAndKeepsWhatItReloaded) {
    std::atomic<bool> cancel{false};
    // The flag is raised while the first model, in name order, loads.
    h_.script("mine")->during_load = [&] { cancel = true; };
    // "other" is written first in the manifest, yet "mine" loads first, so the restore sorts by
    // name. The flag does not undo the load in progress; it keeps the next one from starting.
    EXPECT_FALSE(
        h_.ops.restore_job_models("j", {{"other", ojson::object()}, {"mine", ojson::object()}}, false, &cancel));
    EXPECT_TRUE(h_.router->is_model_loaded("mine"));
    EXPECT_FALSE(h_.router->is_model_loaded("other"));
    EXPECT_EQ(h_.script("other")->loads, 0);
}

TEST_F(JobModelState, RestoreReplaysOnlyOptionsThatPassTheLoadChecks) {
    testing::ScopedEnv admin("NIMBARI_ADMIN_API_KEY", std::string("admin-key"));
    // Built after the key is set, unlike the fixture's h_, which exists before the test body runs.
    JobOpsHarness guarded;
    guarded.add("chat", ModelType::Llm, "llamacpp");
    guarded.add("mine");
    // "mine" needs no authorization. It still must not load while "chat" is refused, so all
    // entries are checked before the first load.
    const ojson manifest = {{"chat", {{"model", "chat"}, {"llamacpp_args", "-t 2"}}}, {"mine", ojson::object()}};
    EXPECT_EQ(job_error_of([&] { guarded.ops.restore_job_models("j", manifest, false, nullptr); }).first, 403);
    EXPECT_EQ(guarded.router->loaded_count(), 0u) << "refused before anything loads";
    // A job whose creator held admin authorization replays them.
    EXPECT_TRUE(guarded.ops.restore_job_models("j", manifest, true, nullptr));
    EXPECT_TRUE(guarded.router->is_model_loaded("chat"));
    guarded.router->unload_model("");

    h_.add("chat", ModelType::Llm, "llamacpp");
    EXPECT_THROW(h_.ops.restore_job_models("j", {{"chat", {{"llamacpp_args", "-m other.gguf"}}}}, false, nullptr),
                 ModelLoadRefusedException);
    EXPECT_FALSE(h_.router->is_model_loaded("chat"));
}

TEST_F(JobModelState, ForgetDropsTheEntry) {
    as_job("j", [&] { load("mine"); });
    h_.ops.forget_job("j");
    // Forgetting a job without an entry does nothing.
    h_.ops.forget_job("never");
    EXPECT_FALSE(h_.states->state_of("j"));
}

}  // namespace
}  // namespace nimbo
