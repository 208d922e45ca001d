// The sync service with scripted hooks over a small model store: the status
// before any sync, one full generation with its results, steps and outcome
// line, the refusals of single targets, a request that joins the running
// generation, cancellation during a transfer, a dry run that changes nothing,
// the 32 kept statuses, terminal errors and the guard, and destruction
// while a generation runs; then the model manager's own service cancelling
// a real update transfer through the stop sequence.

#include "server/models/sync/sync_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/models/catalog_model_manager.h"
#include "server/models/store/store.h"
#include "tests/models/hub_model_manager.h"
#include "tests/support/gate.h"
#include "tests/support/log_capture.h"
#include "tests/support/model_hub.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace nimbo::models {
namespace {

using nlohmann::json;
using testing::Gate;
using testing::LogCapture;
using Names = std::vector<std::string>;

// Feeds the sync service a scripted scan and a scripted transfer, records what it asks for, and
// compares the JSON statuses and log lines that come back. Generations run on a thread other than
// the test's, so tests that look at one midway hold its transfer at a gate, read the status, then
// open the gate. The scripts are looked up at call time, so a test can swap them between
// generations, but not during one. The last test drops the scripts for a real manager, a loopback
// hub and a slowed download.
constexpr auto kBound = std::chrono::seconds(30);

// The stored name carries the "user." prefix while the hooks and results use the bare one:
// user_model("A", true) is stored as "user.A" with checkpoint "org/A-GGUF:Q4_0" and shows up as
// "A" in a status.
ModelInfo user_model(const std::string& bare, bool downloaded) {
    ModelInfo model;
    model.name = "user." + bare;
    model.recipe = "llamacpp";
    model.labels = {"chat"};
    model.checkpoints = {{"main", "org/" + bare + "-GGUF:Q4_0"}};
    model.downloaded = downloaded;
    return model;
}

// The store holds user.A to user.C downloaded and user.D not; the hooks are the test's.
class SyncServiceTest : public ::testing::Test {
protected:
    // Each composition builds the same four models, so composing again cannot change what a test
    // sees.
    SyncServiceTest()
        : store(
              [] {
                  CompositionResult result;
                  for (const ModelInfo& model :
                       {user_model("A", true), user_model("B", true), user_model("C", true), user_model("D", false)})
                      result.models.emplace(model.name, model);
                  return result;
              },
              nullptr) {}

    // The hooks capture this and point to the store, so the service must go before the fixture
    // does; the tests hold it in a local, which ends first. Because the hooks read check and sync
    // when called, a script set after make() still takes effect.
    std::unique_ptr<SyncService> make() {
        SyncServiceHooks hooks;
        // The lock stays held while the check script runs, so a script must not lock the mutex
        // itself.
        hooks.check_updates = [this](const Names& targets) {
            std::lock_guard lock(mutex);
            checks.push_back(targets);
            return check(targets);
        };
        hooks.sync_model = [this](const std::string& name, const json& options, bool do_not_upgrade,
                                  const DownloadProgressCallback& progress, const utils::CancelToken& cancel) {
            // Runs for every scripted transfer: a request that names no options has to arrive as
            // an empty object with do_not_upgrade false.
            EXPECT_EQ(options, json::object());
            EXPECT_FALSE(do_not_upgrade);
            {
                std::lock_guard lock(mutex);
                synced.push_back(name);
            }
            // Called with the mutex released, because a script may wait at a gate; holding it
            // would block the check that a dry run makes meanwhile. An empty sync means the
            // transfer succeeds at once.
            if (sync) sync(name, progress, cancel);
        };
        hooks.store = &store;
        hooks.on_step = [this](const std::string& step) {
            std::lock_guard lock(mutex);
            steps.push_back(step);
        };
        return std::make_unique<SyncService>(std::move(hooks));
    }

    // The scan of a world where A has an update, B is current and C fails.
    static UpdateScanResult world(const Names& targets) {
        UpdateScanResult all{.updates = {"A"}, .up_to_date = {"B"}, .failed = {{"C", "registry said no"}}};
        // No targets means a scan of everything, the same convention the service uses for a full
        // sync.
        if (targets.empty()) return all;
        UpdateScanResult some;
        // A name outside these three lands in no list: {"A", "C"} gives updates A and failed C,
        // while {"D"} gives an empty result.
        for (const std::string& name : targets) {
            if (name == "A") some.updates.push_back(name);
            if (name == "B") some.up_to_date.push_back(name);
            if (name == "C") some.failed[name] = "registry said no";
        }
        return some;
    }

    ModelStore store;
    // Guards checks, synced and steps against the worker thread. The tests read those lists
    // without it, but only once the generation that fills them has ended.
    std::mutex mutex;
    std::function<UpdateScanResult(const Names&)> check = world;
    // A script reports a failed transfer by throwing; the exception's text becomes the model's
    // entry in failed_models.
    std::function<void(const std::string&, const DownloadProgressCallback&, const utils::CancelToken&)> sync;
    // One entry per call of the check hook; an empty entry is a full scan.
    std::vector<Names> checks;
    // Filled before the script runs, so a transfer that fails or is cancelled is listed too.
    Names synced;
    Names steps;
};

TEST_F(SyncServiceTest, BeforeAnySyncTheStatusIsIdle) {
    auto service = make();
    // Id 0 asks for the current or latest state and is never a generation's own id, since those
    // start at 1.
    EXPECT_EQ(service->status_for(0), json::parse(R"({
        "status": "idle", "sync_id": 0, "completed_sync_id": 0, "already_in_progress": false,
        "is_full_sync": false, "active_targets": [], "pending_targets": [], "completed_targets": [],
        "models_updated": [], "models_up_to_date": [], "failed_models": {}, "terminal_error": "",
        "checked_count": 0, "updated_count": 0})"));
    // An id that was never handed out gets a short answer without result lists, though it still
    // tells the last completed id.
    EXPECT_EQ(service->status_for(7), json::parse(R"({
        "status": "not_found", "sync_id": 7, "completed_sync_id": 0, "already_in_progress": false})"));
}

TEST_F(SyncServiceTest, AFullGenerationChecksSyncsWhatHasAnUpdateAndRecordsItsOutcome) {
    auto service = make();
    LogCapture log;
    // sync() blocks until its generation has ended, so this is already the final status.
    const json status = service->sync({}, {});
    // One failed model makes the whole status "failed" even though A was updated. checked_count 3
    // matches one updated, one current and one failed model; D is not downloaded and appears
    // nowhere.
    EXPECT_EQ(status, json::parse(R"({
        "status": "failed", "sync_id": 1, "completed_sync_id": 1, "already_in_progress": false,
        "is_full_sync": false, "active_targets": [], "pending_targets": [], "completed_targets": ["A"],
        "models_updated": ["A"], "models_up_to_date": ["B"], "failed_models": {"C": "registry said no"},
        "terminal_error": "", "checked_count": 3, "updated_count": 1})"));
    EXPECT_EQ(service->status_for(1), status);
    EXPECT_EQ(service->status_for(0), status);  // the results outlive the generation
    EXPECT_EQ(synced, Names{"A"});
    EXPECT_EQ(checks, std::vector<Names>{Names{}});  // A's state from the full check is not asked again
    // The full scan reports its failed models first, then those with updates, then the current
    // ones, and closes with full_check_done. The second step for user.A belongs to the stage that
    // transfers it.
    EXPECT_EQ(steps, (Names{"check_model:user.C", "check_model:user.A", "check_model:user.B", "full_check_done",
                            "check_model:user.A"}));
    EXPECT_TRUE(log.contains("Checking all models for sync/update..."));
    EXPECT_TRUE(log.contains("Syncing model: A"));
    EXPECT_TRUE(
        log.contains("Model sync 1 finished with failures: 1 updated, 1 up to date, 1 failed (C: registry said no)"));

    // A world with nothing in it: the generation finishes idle with the plain line.
    check = [](const Names&) { return UpdateScanResult{}; };
    const json empty = service->sync({}, {});
    // With no model updated, current or failed the result is "idle" rather than "success", yet the
    // generation still uses up an id.
    EXPECT_EQ(empty["status"], "idle");
    EXPECT_EQ(empty["sync_id"], 2);
    EXPECT_EQ(service->status_for(0)["status"], "idle");
    EXPECT_TRUE(log.contains("Model sync 2 finished: 0 updated, 0 up to date, 0 failed"));
}

TEST_F(SyncServiceTest, TargetsThatCannotBeSynced) {
    check = [](const Names& targets) {
        UpdateScanResult result = world(targets);
        if (targets == Names{"B"}) result.up_to_date.clear();  // neither listed nor failed
        return result;
    };
    sync = [](const std::string& name, const DownloadProgressCallback&, const utils::CancelToken&) {
        if (name == "A") throw std::runtime_error("disk full");
    };
    auto service = make();
    LogCapture log;
    // Targets may be given with or without the prefix; results use the bare name, so "user.B" is
    // reported as "B".
    const json status = service->sync({"A", "user.B", "C", "D", "Nobody"}, {});
    EXPECT_EQ(status["status"], "failed");
    // Each target fails for its own reason: A in its transfer, B because the scan gave no verdict,
    // C in the scan itself. D and Nobody are refused before any scan, which is why the recorded
    // checks stop at C.
    EXPECT_EQ(status["failed_models"], json::parse(R"({
        "A": "disk full",
        "B": "Model is not eligible for remote registry update checks",
        "C": "registry said no",
        "D": "Model is not downloaded",
        "Nobody": "Model not found: Nobody"})"));
    EXPECT_EQ(status["models_updated"], json::array());
    EXPECT_EQ(status["checked_count"], 1);  // A only: checked, then its sync failed
    EXPECT_TRUE(log.contains("Failed to sync model A: disk full"));
    // Every check asked about one display name.
    EXPECT_EQ(checks, (std::vector<Names>{{"A"}, {"B"}, {"C"}}));
}

TEST_F(SyncServiceTest, ARequestWhileAGenerationRunsJoinsIt) {
    // Declared before the service so that it outlives the worker that may still be waiting at it.
    Gate gate;
    sync = [&gate](const std::string& name, const DownloadProgressCallback&, const utils::CancelToken&) {
        if (name == "A") gate.wait();
    };
    auto service = make();
    LogCapture log;
    const SyncEnqueueResult first = service->enqueue({"A"}, false);
    EXPECT_FALSE(first.already_in_progress);
    EXPECT_EQ(first.sync_id, 1u);
    // From here the worker is inside A's transfer and stays there until the gate opens, so the
    // statuses read below cannot change by themselves.
    ASSERT_TRUE(gate.wait_arrival());

    const json running = service->status_for(1);
    EXPECT_EQ(running["status"], "in_progress");
    EXPECT_EQ(running["active_targets"], Names{"A"});
    EXPECT_TRUE(running.contains("progress"));
    // Joining: B is queued, A (active) is not; attaching queues nothing.
    const SyncEnqueueResult joined = service->enqueue({"user.B", "A"}, false);
    EXPECT_TRUE(joined.already_in_progress);
    EXPECT_EQ(joined.sync_id, 1u);
    // "user.B" was queued under its bare name.
    EXPECT_EQ(service->status_for(0)["pending_targets"], Names{"B"});
    // The second argument set to true only attaches to the running generation: C is dropped, not
    // queued.
    EXPECT_TRUE(service->enqueue({"C"}, true).already_in_progress);
    EXPECT_EQ(service->status_for(0)["pending_targets"], Names{"B"});
    EXPECT_TRUE(
        log.contains("Sync requested while a model synchronization is already in progress. Enqueueing targets."));

    // A dry run meanwhile answers at once, says "in_progress" and starts nothing.
    const json dry = service->sync({"B", "D", "Nobody"}, {.dry_run = true});
    // completed_sync_id is still 0 because generation 1 is held at the gate. The text for Nobody
    // differs from the one a real generation records.
    EXPECT_EQ(dry, json::parse(R"({
        "status": "in_progress", "dry_run": true, "already_in_progress": true, "sync_id": 1,
        "completed_sync_id": 0, "checked_count": 1, "updated_count": 0, "models_updated": [],
        "models_up_to_date": ["B"], "failed_models": {"D": "Model is not downloaded",
        "Nobody": "Model not found or registered"}})"));

    gate.open();
    // Targets that joined belong to the same id, so this wait also covers B, which is checked
    // after A's transfer.
    const json done = service->wait_for(1);
    EXPECT_EQ(done["models_updated"], Names{"A"});
    EXPECT_EQ(done["models_up_to_date"], Names{"B"});
    // An empty object also proves that C was never checked, since the scripted scan would have
    // failed it.
    EXPECT_EQ(done["failed_models"], json::object());
    EXPECT_EQ(done["status"], "success");
    EXPECT_EQ(synced, Names{"A"});

    // Idle again: a dry run finds the same and changes no id.
    const json idle_dry = service->sync({"A"}, {.dry_run = true});
    // A has an update in the scripted world, so a real sync would transfer it again and leave
    // synced as {"A", "A"}.
    EXPECT_EQ(idle_dry["status"], "success");
    EXPECT_EQ(idle_dry["sync_id"], 1);
    EXPECT_EQ(service->status_for(0)["sync_id"], 1);
    EXPECT_EQ(synced, Names{"A"});
}

TEST_F(SyncServiceTest, ACancelledTransferStopsAndTheGenerationStillCompletes) {
    Gate gate;
    // A promise can be set once, so this script serves a single transfer.
    std::promise<bool> answer;
    std::atomic<bool> token_saw_cancel{false};
    sync = [&](const std::string&, const DownloadProgressCallback& progress, const utils::CancelToken& cancel) {
        // The first report comes before any cancellation and must be told to go on; its numbers
        // are what the status shows while the gate is closed.
        EXPECT_TRUE(progress(DownloadProgress{.file = "tiny-Q4_0.gguf",
                                              .file_index = 1,
                                              .total_files = 1,
                                              .bytes_downloaded = 10,
                                              .bytes_total = 100,
                                              .percent = 10}));
        gate.wait();
        token_saw_cancel = cancel.should_abort();
        const bool go_on = progress(DownloadProgress{.file = "tiny-Q4_0.gguf", .bytes_downloaded = 20});
        answer.set_value(go_on);
        // Ends the transfer the way a stopped download would; the text turns up as the reason for
        // A.
        if (!go_on) throw std::runtime_error("Download cancelled");
    };
    auto service = make();
    LogCapture log;
    const uint64_t id = service->enqueue({"A"}, false).sync_id;
    ASSERT_TRUE(gate.wait_arrival());
    EXPECT_EQ(service->status_for(id)["progress"], json::parse(R"({"current_model": "A", "file": "tiny-Q4_0.gguf",
        "file_index": 1, "total_files": 1, "bytes_downloaded": 10, "bytes_total": 100, "percent": 10})"));

    // Has to fall between the arrival and the opening of the gate, otherwise the second report
    // could be answered before the cancellation is set.
    service->request_cancel();
    EXPECT_TRUE(service->cancel_requested());
    gate.open();
    // Blocks until the script has made its second report; false is the order to stop.
    EXPECT_FALSE(answer.get_future().get());
    const json done = service->wait_for(id);
    EXPECT_TRUE(token_saw_cancel);
    EXPECT_EQ(done["failed_models"], json::parse(R"({"A": "Download cancelled"})"));
    EXPECT_FALSE(done.contains("progress"));
    EXPECT_TRUE(log.contains("Model sync 1 cancelled: 0 updated, 0 up to date, 1 failed"));
    // The cancellation ended with its generation: later checks are not cut short.
    EXPECT_FALSE(service->cancel_requested());

    // The old script would set its promise a second time, which throws. Without a script the
    // transfer succeeds, which shows that the new generation starts uncancelled.
    sync = nullptr;
    EXPECT_EQ(service->sync({"A"}, {})["models_updated"], Names{"A"});
}

TEST_F(SyncServiceTest, ThirtyTwoStatusesAreKept) {
    check = [](const Names&) { return UpdateScanResult{}; };
    auto service = make();
    // Ids run from 1 to 33, so keeping 32 drops id 1 and leaves 2 to 33. A dropped id is answered
    // like one that never existed.
    for (int i = 0; i < 33; ++i) service->sync({}, {});
    EXPECT_EQ(service->status_for(1), json::parse(R"({
        "status": "not_found", "sync_id": 1, "completed_sync_id": 33, "already_in_progress": false})"));
    EXPECT_EQ(service->status_for(2)["status"], "idle");
    EXPECT_EQ(service->status_for(33)["sync_id"], 33);
}

TEST_F(SyncServiceTest, AFailingGenerationIsRecordedAndTheWorkerGoesOn) {
    check = [](const Names&) -> UpdateScanResult { throw std::runtime_error("store unreadable"); };
    auto service = make();
    LogCapture log;
    const json terminal = service->sync({}, {});
    EXPECT_EQ(terminal["status"], "failed");
    // An error of the generation itself goes into terminal_error, not into failed_models, which is
    // kept for single models.
    EXPECT_EQ(terminal["terminal_error"], "store unreadable");
    EXPECT_TRUE(log.contains("Terminal error in model synchronization: store unreadable"));
    EXPECT_TRUE(
        log.contains("Model sync 1 finished with failures: 0 updated, 0 up to date, 0 failed (store unreadable)"));

    // Something that is no standard exception: the guard records the generation.
    check = [](const Names&) -> UpdateScanResult { throw 42; };
    // This record is the short form: it has no target or result lists, so a reader of a status
    // cannot count on them.
    EXPECT_EQ(service->sync({}, {}), json::parse(R"({"status": "failed", "sync_id": 2,
        "completed_sync_id": 2, "already_in_progress": false,
        "terminal_error": "Sync worker terminated unexpectedly"})"));
    // The worker must be done with the old script before check is replaced below.
    service->wait_until_idle();

    check = world;
    // B is current, so success needs no transfer; it shows that the worker survived both failures.
    EXPECT_EQ(service->sync({"B"}, {})["status"], "success");
}

TEST_F(SyncServiceTest, DestroyingTheServiceFinishesARunningGenerationUnderCancellation) {
    std::promise<void> arrived;
    std::atomic<bool> cancelled_at_end{false};
    // The loop is bounded at 30000 waits of at least 1 ms, about 30 seconds, so a cancellation
    // that never comes fails the test instead of hanging it.
    sync = [&](const std::string&, const DownloadProgressCallback&, const utils::CancelToken& cancel) {
        arrived.set_value();
        // A transfer that runs until it is told to stop.
        for (int i = 0; i < 30000 && !cancel.should_abort(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        cancelled_at_end = cancel.should_abort();
    };
    auto service = make();
    service->enqueue({"A"}, false);
    // Destroying the service before the transfer has begun would not exercise a running
    // generation.
    ASSERT_EQ(arrived.get_future().wait_for(kBound), std::future_status::ready);
    // The destructor must both cancel and wait: the flag and the list are read right after it, and
    // the script writes to locals of this test.
    service.reset();
    EXPECT_TRUE(cancelled_at_end);
    EXPECT_EQ(synced, Names{"A"});

    // An idle service ends at once.
    auto idle = make();
    idle.reset();
}

}  // namespace
}  // namespace nimbo::models

namespace nimbo::models {
namespace {

// The manager's own service over the loopback hub: the stop sequence
// (stop_sync, then wait_until_sync_idle) cuts a running update transfer short,
// and the model keeps the version it had.
TEST(ModelManagerSync, TheStopSequenceCancelsARunningUpdate) {
    const std::string first = "1111111111111111111111111111111111111111";
    const std::string second = "2222222222222222222222222222222222222222";
    // 8 MiB at 64 KiB/s: more than two minutes unless the cancellation reaches the transfer.
    const auto big = [](char fill) { return std::string("GGUF") + std::string(8u << 20, fill); };
    testing::ModelHub hub;
    hub.use_in_this_process();
    hub.fixtures()
        .file("org/Big-GGUF", first, "big-Q4_0.gguf", big('a'))
        .facts("org/Big-GGUF", {{"refs", {{"main", first}}}});
    testing::ScopedTempDir dir;
    auto manager = testing::make_hub_model_manager(dir.path());
    // Runs before the rate limit is set, so the first version arrives at full speed.
    manager->pull_model("user.Big", {{"checkpoint", "org/Big-GGUF:Q4_0"}, {"recipe", "llamacpp"}}, {.is_admin = true});
    const std::string before = manager->get_model_info("user.Big").resolved_checkpoint_path("main");
    // Moves main to a commit with other bytes, which is what makes the scan find an update.
    hub.fixtures()
        .file("org/Big-GGUF", second, "big-Q4_0.gguf", big('b'))
        .facts("org/Big-GGUF", {{"refs", {{"main", second}}}});

    // The limit is shared by the whole process, so the old value is kept and put back once the
    // sync is idle. 64 << 10 is 65536 bytes per second.
    const int64_t previous_limit = utils::HttpClient::download_rate_limit.exchange(64 << 10);
    LogCapture log;
    EXPECT_EQ(manager->enqueue_sync({"Big"}, false).sync_id, 1u);
    bool transferring = false;
    // Polls for at most 3000 rounds of 10 ms, about 30 seconds, until bytes have really moved;
    // stopping earlier could cancel before the transfer.
    for (int i = 0; i < 3000 && !transferring; ++i) {
        const json status = manager->sync_status(0);
        transferring = status.contains("progress") && status["progress"]["bytes_downloaded"].get<uint64_t>() > 0;
        if (!transferring) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(transferring) << manager->sync_status(0).dump();
    // stop_sync only asks; the wait that follows makes the status and files below final.
    manager->stop_sync();
    manager->wait_until_sync_idle();
    utils::HttpClient::download_rate_limit = previous_limit;

    const json status = manager->sync_status(1);
    EXPECT_EQ(status["status"], "failed");
    EXPECT_EQ(status["models_updated"], json::array());
    EXPECT_EQ(status["failed_models"].size(), 1u) << status.dump();
    EXPECT_TRUE(log.contains("Model sync 1 cancelled: 0 updated, 0 up to date, 1 failed"));
    const ModelInfo model = manager->get_model_info("user.Big");
    EXPECT_TRUE(model.downloaded);
    EXPECT_EQ(model.resolved_checkpoint_path("main"), before);
    // Both versions have the same length, 4 + 8388608 bytes, so only the contents can tell that
    // the old file was not overwritten.
    EXPECT_EQ(testing::read_file(before), big('a'));
}

}  // namespace
}  // namespace nimbo::models
