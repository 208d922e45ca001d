// The job manager's control operations and its worker, over the test
// operation table.

#include "server/jobs/job_manager.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "server/jobs/job_error.h"
#include "tests/jobs/job_manager_harness.h"
#include "tests/support/job_error_of.h"
#include "tests/support/log_capture.h"

namespace {

using nimbo::jobs::JobError;
using nimbo::jobs::JobRecord;
using nimbo::jobs::JobStatus;
using nimbo::jobs::ojson;
using nimbo::jobs::StepStatus;
using nimbo::testing::job_error_of;
using nimbo::testing::JobManagerTest;
using nimbo::testing::LogCapture;
using nimbo::testing::steps_of;

using JobRun = JobManagerTest;

// Drives a real JobManager and its worker through the fixture: a test creates jobs from step
// lists, waits for a status, and then compares the record, the log, jobs.json or the hooks that
// the test operations recorded. The worker takes jobs one after another, so a job in a "hold" step
// keeps later ones queued until ops.release() or an interrupt. A status can be visible before the
// worker's cleanup has ended, so hooks and erasures are polled for, and wait_persisted() comes
// before a look at the file. Calling start() again builds a new manager over the same directory,
// which acts as a restart.
std::vector<StepStatus> statuses(const JobRecord& job) {
    std::vector<StepStatus> out;
    for (const auto& step : job.steps) out.push_back(step.status);
    return out;
}

TEST_F(JobRun, AJobRunsToCompletedThroughReferencesExtractsAndConditions) {
    start();
    // A reference that is the whole string keeps its type, so n becomes the number 5, while one
    // inside a longer string is written as text, "n=5". The extract copies n from the output of a
    // to the context as count; then b runs because 5 == 5 and c is skipped because 5 > 5 is false.
    const std::string id = create(R"([
        {"id": "a", "op": "echo", "params": {"n": "${inputs.n}", "label": "n=${inputs.n}"}, "extract": {"count": "n"}},
        {"id": "b", "op": "echo", "when": "${count} == 5", "params": {"double": "${a.n}"}},
        {"id": "c", "op": "fail", "when": "${count} > 5"},
        {"id": "d", "op": "context"}])",
                                  ojson{{"n", 5}});
    const JobRecord job = wait_status(id, JobStatus::Completed);
    EXPECT_EQ(statuses(job),
              (std::vector{StepStatus::Completed, StepStatus::Completed, StepStatus::Skipped, StepStatus::Completed}));
    EXPECT_EQ(job.context["a"].dump(), R"({"n":5,"label":"n=5"})");
    EXPECT_EQ(job.context["count"], 5);
    EXPECT_EQ(job.context["b"]["double"], 5);
    // The operation's copy of the context names the job; the job's own context does not.
    EXPECT_EQ(job.steps[3].output["_job_id"], id);
    EXPECT_FALSE(job.context.contains("_job_id"));
    // The cursor names the next step to run, so it is empty once the job has gone past its last
    // step.
    EXPECT_EQ(job.cursor, "");
    EXPECT_FALSE(job.started_at.empty());
    EXPECT_FALSE(job.finished_at.empty());
    // The id holds a date, a time and a counter of six digits. The counter is 1 because each test
    // has a directory of its own.
    EXPECT_TRUE(RE2::FullMatch(id, R"(job-\d{8}-\d{6}-000001)")) << id;
    EXPECT_TRUE(RE2::FullMatch(job.created_at, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")) << job.created_at;

    const ojson listed = manager->list_json();
    ASSERT_EQ(listed.size(), 1u);
    // Completed is 4 although only three steps ran: the skipped step c counts as done, so the
    // progress of a finished job reaches its step count.
    EXPECT_EQ(listed[0]["progress"].dump(), R"({"cursor":"","completed":4,"step_count":4})");
    EXPECT_EQ(listed[0]["status"], "completed");
    EXPECT_FALSE(listed[0].contains("error"));
    // The context an operation reads holds the inputs first.
    EXPECT_EQ(job.steps[3].output.begin().key(), "inputs");
    EXPECT_EQ(job.steps[3].output["inputs"], (ojson{{"n", 5}}));

    // An extract into "inputs" puts its value where the inputs stood, and later references read it.
    const std::string replaced = create(R"([
        {"id": "a", "op": "echo", "params": {"v": [9]}},
        {"id": "b", "op": "echo", "params": {"v": 8}, "extract": {"inputs": "v"}},
        {"id": "c", "op": "echo", "when": "${inputs} == 8", "params": {"w": "${inputs}"}}])",
                                        ojson{{"n", 5}});
    const JobRecord after = wait_status(replaced, JobStatus::Completed);
    EXPECT_EQ(after.steps[2].output["w"], 8);
    // The 8 stands first, in the place of the inputs, and not after "a", where a key added by step
    // b would land. The job's own inputs keep {"n":5}, as the next line checks.
    EXPECT_EQ(nimbo::jobs::full_context(after).dump(), R"({"inputs":8,"a":{"v":[9]},"b":{"v":8},"c":{"w":8}})");
    EXPECT_EQ(after.inputs.text(), R"({"n":5})");
}

TEST_F(JobRun, AStepOfManyExtractsCostsInProportionToThem) {
    start();
    // The worker's CPU time from the create to the end: what the writer of jobs.json does beside it depends on
    // how its writes fall together.
    wait_status(create(R"([{"id": "a", "op": "worker_clock"}])"), JobStatus::Completed);
    // Uses a clock that counts CPU time and not elapsed time, so waiting costs nothing. It can be
    // read only after the worker_clock job above has completed, which is why the test waits for
    // that job first.
    const auto worker_cpu_time = [&] {
        timespec now{};
        clock_gettime(ops.worker_clock, &now);
        return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    };
    // Four times the keys within six times the time: the worker holds the jobs mutex while it stores them. The ten
    // runs of each size alternate with the other size's and each size's least counts, so that a load on the
    // machine, which slows runs by half and more for seconds at a time, slows both alike; each job goes once
    // measured, so that every run finds the same store.
    const auto steps_with = [](int keys) {
        // Builds "k0": "v", "k1": "v" and so on, with a comma before each entry but the first.
        // Every key extracts the same small value, so the number of keys is all that changes
        // between the two sizes.
        std::string extract;
        for (int i = 0; i < keys; ++i) extract += (i ? ", \"k" : "\"k") + std::to_string(i) + "\": \"v\"";
        return steps_of(R"([{"id": "a", "op": "echo", "params": {"v": 1}, "extract": {)" + extract + "}}]");
    };
    const auto cost = [&](const std::vector<nimbo::jobs::JobStep>& steps) {
        const auto begun = worker_cpu_time();
        const std::string id = manager->create("extracts", steps, nullptr);
        // Read without a copy of the record, which would cost the test more than the worker.
        EXPECT_TRUE(eventually([&] { return manager->view(id)->status == JobStatus::Completed; }));
        const auto spent = worker_cpu_time() - begun;
        const auto job = manager->view(id);
        // One member for each extract and one for the output of the step itself: 2,501 for 2,500
        // keys. The last member being 1 shows that the extracts were stored after the output and
        // that the final one arrived.
        EXPECT_EQ(job->context.size(), steps[0].extract.size() + 1);
        EXPECT_EQ(job->context.back(), 1);
        manager->remove(id);
        return spent;
    };
    const auto few = steps_with(2500), many = steps_with(10000);
    // Both start at the largest duration so that the first run always replaces it.
    auto small = std::chrono::nanoseconds::max(), large = std::chrono::nanoseconds::max();
    for (int run = 0; run < 10; ++run) {
        small = std::min(small, cost(few));
        large = std::min(large, cost(many));
    }
    // Four times the keys cost about 4 times as much when the work is linear and about 16 times
    // when each insert searches the keys before it. A bound of 6 leaves room for noise and still
    // tells the two apart.
    EXPECT_LT(large, 6 * small) << small.count() << " ns for 2,500 keys, " << large.count() << " ns for 10,000";
}

TEST_F(JobRun, BranchOnDoneAndOnFailChooseTheNextStep) {
    struct Case {
        std::string steps;
        JobStatus status;
        std::vector<StepStatus> steps_after;
        // The job's error, not a step's. It stays empty when on_fail handled the failure, so a job
        // can be Completed with a Failed step in it.
        std::string error;
    };
    using S = StepStatus;
    // Steps that a jump passes over end Skipped, while steps after a failure that ends the job
    // stay Pending, since they were never reached. The expected lists depend on that difference.
    const std::vector<Case> cases = {
        // The first matching case wins over on_done; the steps jumped over end skipped.
        {R"([{"id": "a", "op": "echo", "params": {"v": 1}, "on_done": "e",
              "branch": [{"when": "${a.v} == 2", "goto": "c"}, {"when": "", "goto": "d"}]},
             {"id": "b", "op": "fail"}, {"id": "c", "op": "fail"}, {"id": "d", "op": "echo"}, {"id": "e", "op": "echo"}])",
         JobStatus::Completed,
         {S::Completed, S::Skipped, S::Skipped, S::Completed, S::Completed},
         ""},
        // No case matches: on_done.
        {R"([{"id": "a", "op": "echo", "on_done": "c", "branch": [{"when": "false", "goto": "b"}]},
             {"id": "b", "op": "fail"}, {"id": "c", "op": "echo"}])",
         JobStatus::Completed,
         {S::Completed, S::Skipped, S::Completed},
         ""},
        // A skipped step follows neither branch nor on_done.
        {R"([{"id": "a", "op": "echo", "when": "false", "on_done": "c"}, {"id": "b", "op": "echo"},
             {"id": "c", "op": "echo"}])",
         JobStatus::Completed,
         {S::Skipped, S::Completed, S::Completed},
         ""},
        {R"([{"id": "a", "op": "fail", "on_fail": "continue"}])", JobStatus::Completed, {S::Failed}, ""},
        {R"([{"id": "a", "op": "fail", "on_fail": "c"}, {"id": "b", "op": "echo"}, {"id": "c", "op": "echo"}])",
         JobStatus::Completed,
         {S::Failed, S::Skipped, S::Completed},
         ""},
        {R"([{"id": "a", "op": "echo"}, {"id": "b", "op": "fail", "params": {"message": "boom"}}, {"id": "c", "op": "echo"}])",
         JobStatus::Failed,
         {S::Completed, S::Failed, S::Pending},
         "boom"},
        // Run-time failures of a condition or a reference ignore on_fail.
        {R"([{"id": "a", "op": "echo", "when": "${nothing} == 1", "on_fail": "continue"}, {"id": "b", "op": "echo"}])",
         JobStatus::Failed,
         {S::Failed, S::Pending},
         "unknown reference: ${nothing}"},
        {R"([{"id": "a", "op": "echo", "when": "'a' < 1"}])",
         JobStatus::Failed,
         {S::Failed},
         "cannot order-compare these operand types"},
        {R"([{"id": "a", "op": "echo", "params": {"x": "${inputs.none}"}, "on_fail": "continue"}])",
         JobStatus::Failed,
         {S::Failed},
         "unknown reference: ${inputs.none}"},
        // An extract that is no string fails the job after the output was stored.
        {R"([{"id": "a", "op": "echo", "params": {"p": 1}, "extract": {"k": 5}, "on_fail": "continue"}])",
         JobStatus::Failed,
         {S::Failed},
         "[json.exception.type_error.302] type must be string, but is number"},
        {R"([{"id": "a", "op": "echo", "extract": {"k": "missing.path"}}])",
         JobStatus::Failed,
         {S::Failed},
         "unknown reference: ${missing.path}"},
        {R"([{"id": "a", "op": "echo", "branch": [{"when": "${x}", "goto": "b"}]}, {"id": "b", "op": "echo"}])",
         JobStatus::Failed,
         {S::Failed, S::Pending},
         "unknown reference: ${x}"},
    };
    start();
    LogCapture logs;
    // One manager runs all the cases in turn and the log is read once at the end, so the checks
    // below look for pieces of text that belong to particular cases.
    for (const Case& c : cases) {
        const std::string id = create(c.steps);
        const JobRecord job = wait_status(id, c.status);
        EXPECT_EQ(statuses(job), c.steps_after) << c.steps;
        EXPECT_EQ(job.error, c.error) << c.steps;
        // A failed job keeps its cursor on the failed step.
        if (c.status == JobStatus::Failed) {
            // Finds the failed step through the cursor and not by its status, which also proves
            // that the cursor was not moved on before the failure was recorded.
            EXPECT_EQ(job.steps.at(step_index(job, job.cursor)).error, c.error);
        }
    }
    const std::string text = logs.text();
    // The fail step in this case has no message param, and the text in parentheses is its error.
    // Continuing and branching are logged differently, so the log tells which way on_fail went.
    EXPECT_NE(text.find("' failed (failed), continuing"), std::string::npos) << text;
    EXPECT_NE(text.find("' failed (failed), branching to 'c'"), std::string::npos) << text;
    EXPECT_NE(text.find("' (op fail): boom"), std::string::npos) << text;
    // A failure after the operation has returned is logged as extract/branch, apart from the
    // failure of the operation itself, which names its op.
    EXPECT_NE(text.find("' (extract/branch): unknown reference: ${x}"), std::string::npos) << text;
    EXPECT_NE(text.find("' completed in "), std::string::npos) << text;
    EXPECT_NE(text.find("ms -> end"), std::string::npos) << text;
    // No line for run-time condition and reference failures.
    EXPECT_EQ(text.find("${nothing}"), std::string::npos) << text;
}

TEST_F(JobRun, AStepOverTheMediaLimitFailsAndOnlyMediaCounts) {
    start();
    const std::string limit = "blob output would exceed the per-job media store limit of 16777216 bytes";
    // 9 MB of media counts twice (step output and context).
    JobRecord job = wait_status(create(R"([{"id": "a", "op": "blob", "params": {"bytes": 9000000, "mime": true}}])"),
                                JobStatus::Failed);
    EXPECT_EQ(job.error, limit);
    // The output is dropped from the step as well, so a refused blob takes no room in the record.
    EXPECT_EQ(job.steps[0].output, ojson::object());

    job = wait_status(create(R"([{"id": "a", "op": "blob", "params": {"bytes": 9000000, "mime": true},
                                  "on_fail": "continue"}, {"id": "b", "op": "echo"}])"),
                      JobStatus::Completed);
    // The limit is an ordinary step failure, so on_fail applies and the job goes on to b. The
    // refused output must not reach the context either.
    EXPECT_TRUE(job.steps[0].failure_handled);
    EXPECT_FALSE(job.context.contains("a"));

    // Without "mime_type" a "data" string is no media, whatever its size.
    job =
        wait_status(create(R"([{"id": "a", "op": "blob", "params": {"bytes": 9000000}, "extract": {"copy": "data"}}])"),
                    JobStatus::Completed);
    // The extracted copy comes from an output that is no media, so no size is recorded for it.
    EXPECT_TRUE(job.media_extract_bytes.empty());
    manager->remove(job.id);  // the tests' copies of a 27 MB record are slow

    // Extracted media counts once: 6 MB of output (12 MB) with its extracted copy is over, 4 MB is not.
    job = wait_status(create(R"([{"id": "a", "op": "blob", "params": {"bytes": 6000000, "mime": true},
                                  "extract": {"copy": "data"}}])"),
                      JobStatus::Failed);
    // The output counts 12,000,000 and the extracted copy 6,000,000 more, 18,000,000 in all. The
    // output alone would have fitted, so the extract is what goes over.
    EXPECT_EQ(job.error, limit);
    job = wait_status(create(R"([{"id": "a", "op": "blob", "params": {"bytes": 4000000, "mime": true},
                                  "extract": {"copy": "data", "kind": "mime_type"}}])"),
                      JobStatus::Completed);
    // With 4,000,000 bytes the output counts 8,000,000 and the copy 4,000,000, about 12 million
    // and under the limit. Each extract from a media output has its size recorded under its key,
    // even the short type string with its 9 bytes.
    EXPECT_EQ(job.media_extract_bytes, (std::map<std::string, uint64_t>{{"copy", 4000000}, {"kind", 9}}));
}

TEST_F(JobRun, PauseLetsTheStepFinishAndResumeGoesOn) {
    start();
    const std::string id = create(R"([{"id": "a", "op": "hold"}, {"id": "b", "op": "echo", "params": {"v": 2}}])");
    // Waits until the worker is inside the hold step; a pause sent earlier could find the job
    // still queued, which is a different case.
    ASSERT_TRUE(ops.wait_held());
    EXPECT_TRUE(manager->pause(id));
    EXPECT_FALSE(manager->resume(id));  // still running
    ops.release();
    // The pause was accepted while step a was running but takes effect only between steps: a
    // completes and stores its output, and the cursor moves to b before the job stops.
    JobRecord job = wait_status(id, JobStatus::Paused);
    EXPECT_EQ(job.cursor, "b");
    EXPECT_EQ(job.steps[0].output["released"], true);
    EXPECT_EQ(job.steps[1].status, StepStatus::Pending);
    EXPECT_FALSE(job.stopped_at.empty());
    // A paused job is already stopped, so a second pause and an interrupt both answer false and
    // change nothing.
    EXPECT_FALSE(manager->pause(id));
    EXPECT_FALSE(manager->interrupt(id));

    EXPECT_TRUE(manager->resume(id));
    job = wait_status(id, JobStatus::Completed);
    EXPECT_EQ(job.steps[1].output["v"], 2);
    // Resuming clears the stop time, so a completed job does not look as if it were still stopped.
    EXPECT_TRUE(job.stopped_at.empty());
    EXPECT_FALSE(manager->resume(id));
}

TEST_F(JobRun, InterruptStopsASleepAtOnceAndResumeRunsTheStepAgain) {
    start();
    const std::string id = create(R"([{"id": "a", "op": "sleep", "params": {"ms": 60000}}])");
    // The sleep does not report its arrival as hold does, so the test polls the step's status. An
    // interrupt before Running would only stop a queued job.
    ASSERT_TRUE(eventually([&] { return manager->get(id)->steps[0].status == StepStatus::Running; }));
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(manager->interrupt(id));
    JobRecord job = wait_status(id, JobStatus::Interrupted);
    // The sleep would last 60 s, so a stop within 150 ms shows that the interrupt wakes the
    // operation and does not wait for its end.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(150));
    // Unlike a pause, an interrupt gives up the running step: it returns to Pending with the
    // cursor still on it, so a resume runs it from its start. The empty error shows that this is
    // not a failure.
    EXPECT_EQ(job.steps[0].status, StepStatus::Pending);
    EXPECT_EQ(job.cursor, "a");
    EXPECT_EQ(job.error, "");
    EXPECT_FALSE(manager->interrupt(id));

    EXPECT_TRUE(manager->resume(id));
    ASSERT_TRUE(eventually([&] { return manager->get(id)->steps[0].status == StepStatus::Running; }));
    // Interrupts the second run too, so that the test does not end with a 60 s sleep in progress.
    EXPECT_TRUE(manager->interrupt(id));
    wait_status(id, JobStatus::Interrupted);
}

TEST_F(JobRun, QueuedJobsStopAtOnceAndNeverRun) {
    start();
    // Keeps the only worker busy, so the two jobs created next are certain to be still queued when
    // they are stopped.
    const std::string holder = create(R"([{"id": "a", "op": "hold"}])");
    ASSERT_TRUE(ops.wait_held());
    const std::string paused = create(R"([{"id": "a", "op": "echo"}])");
    const std::string interrupted = create(R"([{"id": "a", "op": "echo"}])");
    EXPECT_EQ(manager->get(paused)->status, JobStatus::Queued);
    EXPECT_TRUE(manager->pause(paused));
    EXPECT_TRUE(manager->interrupt(interrupted));
    // Read without waiting: a queued job needs no help from the worker, so its status has changed
    // by the time the call returns.
    EXPECT_EQ(manager->get(paused)->status, JobStatus::Paused);
    EXPECT_EQ(manager->get(interrupted)->status, JobStatus::Interrupted);
    EXPECT_FALSE(manager->get(interrupted)->stopped_at.empty());
    ops.release();
    wait_status(holder, JobStatus::Completed);
    // The worker takes jobs in order, so once this later one has completed, the paused job has
    // been passed over and is not merely waiting for its turn.
    const std::string after = create(R"([{"id": "a", "op": "echo"}])");
    wait_status(after, JobStatus::Completed);
    EXPECT_EQ(manager->get(paused)->status, JobStatus::Paused);
    // An interrupted job that never started can still be resumed. It goes back to the queue and
    // runs from its first step.
    EXPECT_TRUE(manager->resume(interrupted));
    EXPECT_EQ(wait_status(interrupted, JobStatus::Completed).stopped_at, "");
}

TEST_F(JobRun, RemoveErasesAtOnceOrOnceTheWorkerHasCleanedUp) {
    start();
    LogCapture logs;
    // A finished job goes at once, without a hook.
    const std::string finished = create(R"([{"id": "a", "op": "echo"}])");
    wait_status(finished, JobStatus::Completed);
    EXPECT_TRUE(manager->remove(finished));
    EXPECT_FALSE(manager->get(finished));
    // A second remove answers false, as for an id that never existed.
    EXPECT_FALSE(manager->remove(finished));

    // The running job is tombstoned in jobs.json until the worker erases it.
    const std::string running = create(R"([{"id": "a", "op": "hold"}, {"id": "b", "op": "echo"}])");
    ASSERT_TRUE(ops.wait_held());
    // The job disappears for every caller at once, although its operation is still running. The
    // test never releases the hold, so the remove itself has to end the step, or the wait for the
    // erasure below would run out.
    EXPECT_TRUE(manager->remove(running));
    EXPECT_FALSE(manager->get(running));
    EXPECT_FALSE(manager->remove(running));
    EXPECT_FALSE(manager->pause(running));
    ASSERT_TRUE(eventually([&] { return logs.contains("erased deleted job " + running + " after cleanup"); }));
    // The log line and the file are written independently, so the test waits for pending writes
    // before it reads jobs.json.
    manager->wait_persisted();
    EXPECT_EQ(file()["jobs"].size(), 0u);
    // Reconcile comes before forget: the first still deals with what the job had loaded, and after
    // the second the operations hold nothing for that id.
    EXPECT_EQ(ops.hooks_of(running), (std::vector<std::string>{"reconcile " + running, "forget " + running}));

    // An interrupted job is reconciled by the worker; a remove, whether it comes while the worker
    // reconciles it or once the worker has moved on, queues its erasure: reconciled again,
    // forgotten, erased.
    for (const bool during_reconcile : {true, false}) {
        SCOPED_TRACE(during_reconcile ? "removed during the worker's reconcile" : "removed after the worker's run");
        // Decides whether the worker is stopped inside its reconcile hook, which lets the test
        // place the remove exactly within it or after it.
        ops.hold_reconcile = during_reconcile;
        const std::string stopped = create(R"([{"id": "a", "op": "sleep", "params": {"ms": 60000}}])");
        ASSERT_TRUE(eventually([&] { return manager->get(stopped)->steps[0].status == StepStatus::Running; }));
        manager->interrupt(stopped);
        wait_status(stopped, JobStatus::Interrupted);
        if (during_reconcile) {
            // Interrupted is visible before the reconcile has ended, so the status alone does not
            // tell where the worker is; the gate does.
            ASSERT_TRUE(ops.reconcile_gate.wait_arrival());
            EXPECT_TRUE(manager->remove(stopped));
            // Cleared before the gate opens, because the queued erasure reconciles a second time
            // and would otherwise stop there with nobody to let it go on.
            ops.hold_reconcile = false;
            ops.reconcile_gate.open();
        } else {
            // The worker takes jobs in order: once a later one has run, it is done with this one.
            const std::string later = create(R"([{"id": "a", "op": "echo"}])");
            wait_status(later, JobStatus::Completed);
            // Removed as well, so that the list and the file are empty when the loop is over.
            EXPECT_TRUE(manager->remove(later));
            EXPECT_TRUE(manager->remove(stopped));
        }
        ASSERT_TRUE(eventually([&] { return logs.contains("erased deleted job " + stopped + " after reconcile"); }));
        // The two log texts tell the paths apart: "after cleanup" belongs to a job removed while
        // it ran, "after reconcile" to one that had already stopped and was erased from the queue.
        EXPECT_FALSE(logs.contains("erased deleted job " + stopped + " after cleanup"));
        // One reconcile belongs to the interrupt and one to the erasure. The list is the same for
        // both timings, so a remove during the first reconcile neither skips the second nor
        // forgets the job twice.
        EXPECT_EQ(ops.hooks_of(stopped),
                  (std::vector<std::string>{"reconcile " + stopped, "reconcile " + stopped, "forget " + stopped}));
        EXPECT_TRUE(logs.contains("job " + stopped + " interrupted \xe2\x80\x94 reconciled job-loaded model(s)"));
    }
    EXPECT_EQ(manager->list_json(), ojson::array());
    manager->wait_persisted();
    EXPECT_EQ(file()["jobs"].size(), 0u);
}

TEST_F(JobRun, FiftyUnfinishedJobsRefuseAnotherAndAFinishedOneMakesRoom) {
    start();
    // Completed before the others are made, so that exactly one job can be evicted later.
    const std::string first = create(R"([{"id": "a", "op": "echo"}])");
    wait_status(first, JobStatus::Completed);
    create(R"([{"id": "a", "op": "hold"}])");
    ASSERT_TRUE(ops.wait_held());
    // The finished job, the held one and these 48 make 50. The 48 stay queued behind the hold, so
    // none of them can finish and make room during the test.
    for (int i = 0; i < 48; ++i) create(R"([{"id": "a", "op": "echo"}])");
    EXPECT_EQ(manager->list_json().size(), 50u);
    // The 51st job evicts the oldest finished one.
    const std::string fifty_first = create(R"([{"id": "a", "op": "echo"}])");
    EXPECT_FALSE(manager->get(first));
    EXPECT_EQ(manager->list_json().size(), 50u);
    // The newest job comes first in the list.
    EXPECT_EQ(manager->list_json()[0]["id"], fifty_first);
    try {
        create(R"([{"id": "a", "op": "echo"}])");
        ADD_FAILURE() << "a 51st unfinished job was accepted";
    } catch (const JobError& e) {
        // Now all 50 jobs are unfinished and nothing may be evicted, so the create is refused with
        // 429 and no job is lost.
        EXPECT_EQ(e.code, 429);
        EXPECT_STREQ(e.what(),
                     "job limit (50) reached and every existing job is still active or resumable; delete a job first");
    }
    // Validation comes first.
    try {
        create(R"([])");
        ADD_FAILURE() << "an empty job was accepted";
    } catch (const JobError& e) {
        // The list is still full here, so a 400 instead of a 429 proves that the steps are checked
        // before the limit.
        EXPECT_EQ(e.code, 400);
    }
    ops.release();
}

TEST_F(JobRun, ExclusiveJobsHoldTheSessionAndRestoreWhatTheyLoaded) {
    start();
    LogCapture logs;
    const std::string plain = create(R"([{"id": "a", "op": "echo"}])");
    wait_status(plain, JobStatus::Completed);
    // The forget hook runs after the status has become Completed, so it has to be polled for. The
    // check below then shows that a job without load steps takes no exclusive session at all.
    ASSERT_TRUE(eventually([&] { return ops.saw("forget " + plain); }));
    EXPECT_EQ(ops.hooks(), (std::vector<std::string>{"forget " + plain}));

    // Loads m1 and other, unloads other, and then holds, so that exactly one model is loaded when
    // the interrupt arrives. The model name m1 comes from a reference, which makes the restore
    // below show resolved params.
    const std::string id = create(R"([
        {"id": "l1", "op": "load", "params": {"model": "${inputs.m}", "ctx": 8}},
        {"id": "l2", "op": "load", "params": {"model": "other"}},
        {"id": "u2", "op": "unload", "params": {"model": "other"}},
        {"id": "h", "op": "hold"}])",
                                  ojson{{"m", "m1"}});
    ASSERT_TRUE(ops.wait_held());
    manager->interrupt(id);
    wait_status(id, JobStatus::Interrupted);
    // The release follows the Interrupted status. Waiting for it before the resume keeps the hooks
    // of the two runs from mixing.
    ASSERT_TRUE(eventually([&] { return logs.contains("job " + id + " released exclusive slot"); }));
    EXPECT_TRUE(manager->resume(id));
    ASSERT_TRUE(eventually([&] { return ops.hooks_of(id).size() >= 6; }));
    // The first restore has nothing to load. The second gets m1 with the params it was loaded with
    // and not other, which was unloaded. It is needed because the resumed job goes on at the hold
    // step and does not run its load steps again.
    EXPECT_EQ(ops.hooks_of(id),
              (std::vector<std::string>{"acquire " + id, "restore " + id + " {}", "reconcile " + id, "release",
                                        "acquire " + id, "restore " + id + R"( {"m1":{"model":"m1","ctx":8}})"}));
    ops.release();
    wait_status(id, JobStatus::Completed);

    // A refused or cancelled wait for the session ends the job interrupted.
    ops.refuse_exclusive = true;
    const std::string waiting = create(R"([{"id": "a", "op": "load"}])");
    // Once the acquire is recorded the worker is waiting for the session, so the interrupt reaches
    // a job that has been taken from the queue but has not run a step.
    ASSERT_TRUE(eventually([&] { return ops.saw("acquire " + waiting); }));
    manager->interrupt(waiting);
    wait_status(waiting, JobStatus::Interrupted);
    EXPECT_TRUE(logs.contains("job " + waiting + " interrupted while waiting for the exclusive slot")) << logs.text();
}

TEST_F(JobRun, ShutdownInterruptsTheRunningJobAndRefusesNewWork) {
    start();
    const std::string running = create(R"([{"id": "a", "op": "hold"}])");
    ASSERT_TRUE(ops.wait_held());
    const std::string queued = create(R"([{"id": "a", "op": "echo"}])");
    const std::string paused = create(R"([{"id": "a", "op": "echo"}])");
    manager->pause(paused);
    // Shutdown returns only when the worker is done with the running job, so the record and the
    // hooks below are read without waiting. The hold is never released; the shutdown ends it.
    manager->shutdown();

    const JobRecord job = *manager->get(running);
    EXPECT_EQ(job.status, JobStatus::Interrupted);
    // An interrupt by a client leaves the error empty, while a shutdown says why the job stopped.
    // The step is Pending in both cases, so the job can be resumed after a restart.
    EXPECT_EQ(job.error, "server stopped while the job was active");
    EXPECT_EQ(job.steps[0].status, StepStatus::Pending);
    // There is no forget, since the job still exists and can be resumed.
    EXPECT_EQ(ops.hooks_of(running), (std::vector<std::string>{"reconcile " + running}));
    EXPECT_EQ(manager->get(queued)->status, JobStatus::Queued);

    // Gives the code of the JobError, or 0 when the call throws none, so a call that is wrongly
    // accepted shows up as a mismatch.
    const auto code_of = [](const std::function<void()>& call) {
        try {
            call();
        } catch (const JobError& e) {
            return e.code;
        }
        return 0;
    };
    // An unknown id would answer false on a running manager. Here it throws 503, so the shutdown
    // is checked before the job is looked up.
    EXPECT_EQ(code_of([&] { manager->resume("no-such-job"); }), 503);
    EXPECT_EQ(code_of([&] { manager->resume(paused); }), 503);
    EXPECT_EQ(code_of([&] { create(R"([{"id": "a", "op": "echo"}])"); }), 503);
    // An unknown operation is still a 400 after the shutdown: a create checks its steps before it
    // asks whether the manager takes work.
    EXPECT_EQ(code_of([&] { create(R"([{"id": "a", "op": "nope"}])"); }), 400);
    EXPECT_EQ(manager->list_json().size(), 3u);
    // Interrupting a queued job and removing a paused one need no worker, so both still succeed
    // after it has ended.
    EXPECT_TRUE(manager->interrupt(queued));
    EXPECT_TRUE(manager->remove(paused));
    EXPECT_FALSE(manager->get(paused));
    // A second shutdown must return quietly and neither wait for the worker again nor throw.
    manager->shutdown();
}

TEST_F(JobRun, ControlsOfUnknownJobsAnswerFalse) {
    start();
    EXPECT_FALSE(manager->get("job-x"));
    EXPECT_FALSE(manager->pause("job-x"));
    EXPECT_FALSE(manager->interrupt("job-x"));
    EXPECT_FALSE(manager->resume("job-x"));
    EXPECT_FALSE(manager->remove("job-x"));
    EXPECT_EQ(manager->list_json(), ojson::array());
    const std::string id = manager->create("no inputs", steps_of(R"([{"id": "a", "op": "echo"}])"), nullptr);
    const JobRecord job = *manager->get(id);
    // Null inputs become {} and not null, so a reference to ${inputs} always finds an object.
    EXPECT_EQ(job.inputs.text(), "{}");
    EXPECT_EQ(nimbo::jobs::full_context(job)["inputs"], ojson::object());
}

// The number after an id's last "-".
uint64_t counter_of(const std::string& id) { return std::stoull(id.substr(id.rfind('-') + 1)); }

TEST_F(JobRun, ACreateAnswersOnceItsJobIsOnDiskAndNoIdIsIssuedTwice) {
    start();
    // Eight clients at once: each one's job is in jobs.json the moment its create returns.
    std::mutex mutex;
    std::vector<std::string> ids, missing;  // guarded by mutex
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c) {
        clients.emplace_back([&] {
            for (int n = 0; n < 5; ++n) {
                const std::string id = create(R"([{"id": "a", "op": "echo"}])");
                // The file is read directly, without wait_persisted(), because the promise under
                // test is that create does not return before its job is written. The quotes make
                // the search match a whole id.
                const bool stored = file_text().find("\"" + id + "\"") != std::string::npos;
                // Locked only after the create and the read, so the lock does not put the clients
                // in line and their creates really overlap.
                std::lock_guard lock(mutex);
                ids.push_back(id);
                if (!stored) missing.push_back(id);
            }
        });
    }
    // After the joins no other thread uses the vectors, so the rest of the test reads them without
    // the mutex.
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(missing, std::vector<std::string>{});

    // The newest id is gone from the file once its job is removed; a restart still numbers after it.
    std::sort(ids.begin(), ids.end(), [](const auto& a, const auto& b) { return counter_of(a) < counter_of(b); });
    // Eight clients with five jobs each make 40 ids, so a highest counter of 40 leaves no room for
    // a gap.
    ASSERT_EQ(counter_of(ids.back()), 40u);
    // A finished job is erased at once by the remove, with no cleanup left for the worker.
    wait_status(ids.back(), JobStatus::Completed);
    ASSERT_TRUE(manager->remove(ids.back()));
    start();
    // The highest id still in a job is 39, so numbering from the stored jobs alone would issue 40
    // again. Getting 41 shows that the last number issued is kept apart from the jobs.
    EXPECT_EQ(counter_of(create(R"([{"id": "a", "op": "echo"}])")), 41u);
}

TEST_F(JobRun, ARefusedParamOrOversizedInputsLeaveNoJob) {
    start();
    struct Case {
        std::string steps;
        ojson inputs;
        std::string error;
    };
    // The limit applies to the compact text and not to the string inside it. {"text":""} adds 11
    // bytes, so 8,388,608 characters give 8,388,619 bytes and are refused, while 11 characters
    // fewer give exactly the limit and pass.
    const std::string big(nimbo::jobs::JobManager::kInputsLimit, 'x');
    const std::vector<Case> cases = {
        {R"([{"id": "a", "op": "echo"}, {"id": "b", "op": "picky", "params": {"refuse": "no"}}])", nullptr, "no"},
        {R"([{"id": "a", "op": "echo"}])", ojson{{"text", big}},
         "inputs of " + std::to_string(big.size() + 11) + " bytes exceed the limit of 8388608 bytes"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(job_error_of([&] { create(c.steps, c.inputs); }), std::make_pair(400, c.error)) << c.steps;
    // Both refusals come before a job is stored, so neither leaves a record behind.
    EXPECT_TRUE(manager->list_json().empty());
    // Just within the limit.
    create(R"([{"id": "a", "op": "echo"}])", ojson{{"text", big.substr(11)}});
}

TEST_F(JobRun, TheCreatorsAuthorizationReachesTheOperationsAndOutlivesARestart) {
    start();
    const std::string id = manager->create("t", steps_of(R"([
        {"id": "c", "op": "context"},
        {"id": "l", "op": "load", "params": {"model": "m"}},
        {"id": "h", "op": "hold"}])"),
                                           nullptr, true);
    ASSERT_TRUE(ops.wait_held());
    manager->interrupt(id);
    wait_status(id, JobStatus::Interrupted);
    // The operation sees the flag in its own copy of the context. The job's context must not hold
    // it, or a reference in a step could read it and a client would see it.
    EXPECT_EQ(manager->get(id)->steps[0].output["_admin_authorized"], true);
    EXPECT_FALSE(manager->get(id)->context.contains("_admin_authorized"));
    // The restart below reads the job from disk, so the interrupted state has to be written first.
    manager->wait_persisted();
    EXPECT_EQ(file()["jobs"][0]["admin_authorized"], true);

    start();
    EXPECT_TRUE(manager->resume(id));
    // The new manager knows the job only from jobs.json, so both the loaded model and the
    // authorization have to come from there. The hook records "authorized" only when the flag was
    // passed on.
    ASSERT_TRUE(eventually([&] { return ops.saw("restore " + id + R"( {"m":{"model":"m"}} authorized)"); }))
        << testing::PrintToString(ops.hooks());
    ops.release();
    wait_status(id, JobStatus::Completed);

    const std::string plain = create(R"([{"id": "c", "op": "context"}])");
    // Without the authorization the key is absent, not false, so an operation may test for its
    // presence.
    EXPECT_FALSE(wait_status(plain, JobStatus::Completed).steps[0].output.contains("_admin_authorized"));
}

}  // namespace
