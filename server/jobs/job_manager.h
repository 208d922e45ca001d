#pragma once
// Every job of the server: a named sequence of steps, each calling one
// operation of the JobOpTable, run in the background by one worker thread,
// kept across restarts in <config dir>/jobs.json (inputs of more than
// kInlineInputsLimit bytes in a file of their own under <config dir>/job-inputs,
// written once by the create; records whose text is longer than
// JobsFileWriter::kInlineRecordLimit in one of their own under
// <config dir>/job-records, written at each change), and read, listed, paused, interrupted, resumed
// and removed while it runs.
//
// Concurrency: the jobs mutex guards the store, the controls, the job order,
// the run queue, the current job, the id counter and the stopping flag. The
// worker holds it while it picks a job or changes a record, and never while
// an operation, a hook, the wait for the exclusive session, a condition or
// the resolution of a step's references runs (on the record it holds: a
// record still shared is copied before it changes). Every change marks
// jobs.json stale for its writer, which takes a snapshot and writes it on its
// own thread: nobody waits on the disk with the mutex held; a create and a
// control call wait, without it, until their change is on disk, a create's
// inputs file written before. Control flags are atomics, set under
// the mutex and read without it. The shutdown mutex comes before the jobs mutex. An unknown or removed job is never an
// error: get answers nothing, the other controls false. While jobs.json could
// not be read (not its content: a permission, a disk), create, get, view,
// list and the controls throw JobError 500 naming it, and nothing writes it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "server/jobs/job_file_writer.h"
#include "server/jobs/job_op_table.h"
#include "server/jobs/job_record.h"
#include "server/utils/json/json_nesting.h"
#include "server/utils/lifetime/worker_thread.h"

namespace nimbo::jobs {

// The system clock in whole seconds as UTC, "%Y-%m-%dT%H:%M:%SZ".
std::string utc_timestamp_now();

// The index of the first step with that id, or -1.
int step_index(const JobRecord& job, const std::string& step_id);
// The id of the step after `step` in the list; empty after the last.
std::string next_step_id(const JobRecord& job, const JobStep& step);
// Where a job goes after `step` completed: the goto of the first branch case
// whose condition holds (an empty one always does), else on_done, else the
// next step in the list. A failing condition throws its JobError.
std::string next_cursor(const JobRecord& job, const JobStep& step);

class JobManager {
public:
    // The control requests of one job, read by the worker and the running
    // operation without the jobs mutex.
    struct Control {
        std::atomic<bool> pause_requested{false};      // pause before the next step
        std::atomic<bool> interrupt_requested{false};  // stop between steps or after the current one
        std::atomic<bool> delete_requested{false};     // erase once the job has stopped
        std::atomic<bool> cancel{false};               // ends the running operation and the exclusive wait
    };

    // Unfinished jobs beyond this refuse a new one; finished ones make room.
    static constexpr std::size_t kJobLimit = 50;
    // The most a job's inputs may hold, as compact JSON text.
    static constexpr std::size_t kInputsLimit = 8388608;
    // The most a job's definition (its name and its steps as compact JSON)
    // may hold, as the inputs have theirs: what the store holds in memory and
    // reads at a start stays bounded.
    static constexpr std::size_t kDefinitionLimit = 2097152;
    // Inputs up to this many bytes of compact JSON stay in jobs.json; larger
    // ones get a file of their own, so that no other job's change rewrites them.
    static constexpr std::size_t kInlineInputsLimit = 4096;
    // How deep a step's params, extract and output, and a job's inputs, may
    // nest: jobs.json holds them five levels down (the document, "jobs", the
    // record, "steps", the step) and three, and a file nested deeper than
    // utils::kMaxJsonNesting is not read.
    static constexpr int kStepValueNesting = utils::kMaxJsonNesting - 5;
    static constexpr int kInputsNesting = utils::kMaxJsonNesting - 3;

    // Loads <config_dir>/jobs.json, then starts the worker; a failure to
    // start the thread raises std::system_error.
    JobManager(const std::string& config_dir, JobOpTable table);
    // Shuts down, then frees everything.
    ~JobManager();
    JobManager(const JobManager&) = delete;
    JobManager& operator=(const JobManager&) = delete;

    // Validates the steps against the table's operations and their params
    // checks, the definition against kDefinitionLimit, the inputs against
    // kInputsLimit, and both against their nesting bounds (JobError 400 with
    // the first problem, also while stopping), then stores the job, waits until
    // jobs.json (and the file of its inputs) holds it, queues it and returns
    // its id. JobError 503 while stopping; 429 when kJobLimit jobs are held
    // and none is finished; 500 when it could not be written (the job is
    // dropped). Null inputs become {}. `admin_authorized`: the creator held
    // admin authorization.
    std::string create(const std::string& name, std::vector<JobStep> steps, JobInputs inputs,
                       bool admin_authorized = false);
    std::string create(const std::string& name, std::vector<JobStep> steps, const ojson& inputs,
                       bool admin_authorized = false);
    // A copy of the record; nothing for an unknown or removed job.
    std::optional<JobRecord> get(const std::string& id) const;
    // The record as it stands, shared and never changed in place (a change goes to a copy of its
    // own), for readers that need a few fields of large records; null for an unknown or removed job.
    std::shared_ptr<const JobRecord> view(const std::string& id) const;
    // One summary object per job, newest first: "id", "name", "status",
    // "created_at", "progress" {"cursor", "completed", "step_count"}, then
    // when set "finished_at", "summary", "error".
    ojson list_json() const;
    // A queued job stops at once, a running one at its next step boundary
    // (interrupt also cancels its operation); false for any other state.
    // These four return once jobs.json holds the change they made (or its
    // write has failed, which the writer logs): an answer given after them
    // survives a kill.
    bool interrupt(const std::string& id);
    bool pause(const std::string& id);
    // Requeues a paused or interrupted job at its cursor; false otherwise.
    // JobError 503 while stopping, whatever the id.
    bool resume(const std::string& id);
    // Erases the job, or marks it removed until the worker has stopped it and
    // cleaned up after it; false for an unknown or removed job.
    bool remove(const std::string& id);
    // Refuses new work, interrupts every job, waits for the worker and for
    // jobs.json to hold what it left. May be called again and from any thread
    // but the worker's.
    void shutdown();
    // Returns once every change made before the call is in jobs.json, or its
    // write has failed.
    void wait_persisted();

private:
    class ExclusiveGuard;
    using Lock = std::unique_lock<std::mutex>;
    // What one run of a step's operation gave.
    struct StepOutcome;

    // The job's Control, created when it has none. Jobs mutex held.
    std::shared_ptr<Control> control_for(const std::string& id);
    // Appends the id to the run queue. Jobs mutex held.
    void enqueue(const std::string& id);
    // Marks jobs.json stale: its writer takes a snapshot of every record and
    // writes it without the mutex; a failure is logged and the state in
    // memory stands. The change's generation; 0 when the file is kept
    // damaged and nothing is written. Jobs mutex held.
    uint64_t persist_locked();
    // Every record in the job order, and the id counter. Takes the mutex.
    JobsFileWriter::Snapshot snapshot();
    // Fills the record of a new job outside the mutex; JobError 400 for
    // params an operation refuses or inputs over kInputsLimit.
    std::shared_ptr<JobRecord> new_record(const std::string& name, std::vector<JobStep> steps, JobInputs inputs,
                                          bool admin_authorized) const;
    // The inputs, in a file of their own when larger than kInlineInputsLimit:
    // written whole and flushed to disk under a fresh name before any record
    // names it. Throws std::runtime_error when the file cannot be written.
    JobInputs stored_inputs(const JobInputs& inputs) const;
    // The path of an inputs file of that name; empty for a name no inputs
    // file of ours has (32 lower-case hex digits and ".json").
    std::string inputs_path(const std::string& file) const;
    // Fills the record's inputs from their file, checked against its digest;
    // throws std::runtime_error saying what is wrong with it.
    void read_inputs_file(JobRecord& record) const;
    // Removes the files of inputs or records in `dir` that no record read
    // names, nor jobs.json or a copy of it moved aside, and the temporary
    // files of cut-off writes.
    void remove_unnamed_files(const std::string& dir, const std::set<std::string>& named) const;
    // One record of jobs.json: the record itself, or the one its own file
    // holds (a failed record naming the file when that cannot be read, whose
    // name goes to `named`, and `unread` is set). Throws the JSON library's
    // error for a record of the wrong shape.
    JobRecord read_record(const ojson& stored, std::set<std::string>& named, bool& unread) const;
    JobRecord record_from_file(const std::string& file, const std::string& sha256) const;
    // Marks a record read from jobs.json failed for what is wrong with its inputs file.
    void fail_for_inputs(JobRecord& record, const std::string& problem) const;
    // The record's inputs file goes once jobs.json no longer names it. Jobs
    // mutex held.
    void release_inputs_locked(const JobRecord& record);
    // Stores the new record under a new id; the generation of its write.
    uint64_t store_new_locked(const std::shared_ptr<JobRecord>& job);
    void load_from_disk();
    // What load_from_disk did with one record of the file.
    enum class RecordFate { Loaded, Recovered, Dropped, Skipped };
    RecordFate restore_record(JobRecord record, std::size_t index);
    std::size_t move_large_inputs(JobRecord& record) const;
    // JobError 500 naming the file while jobs.json could not be read. Jobs mutex held.
    void refuse_unread_locked() const;
    // Moves a jobs.json that cannot be used whole to jobs.json.corrupted.
    void move_aside_damaged_file();

    // The record to read, or to change (copied first when a reader still
    // holds it), or null when the id is unknown. Jobs mutex held.
    const JobRecord* find_locked(const std::string& id) const;
    JobRecord* edit_locked(const std::string& id);
    // Drops the job from the store, the controls, the order and the queue.
    void erase_locked(const std::string& id);
    // A queued job leaves the run queue as paused or interrupted; the generation of its write.
    uint64_t stop_queued_locked(const std::string& id, JobStatus status);
    // remove's change: the generation of its write, or kUnknownJob. Jobs mutex held.
    static constexpr uint64_t kUnknownJob = UINT64_MAX;
    uint64_t remove_locked(const std::string& id);
    // Returns once the write of that generation (0: none) has ended; when it
    // failed, throws JobError (500) "the job is <change>, but jobs.json was not
    // saved: <why>", as the change holds only until a restart. Without the jobs mutex.
    void wait_durable(uint64_t generation, const char* change);
    std::string next_job_id_locked();
    void evict_finished_locked();

    void worker_main();
    void run_job(const std::string& id, const std::shared_ptr<Control>& control, bool needs_exclusive);
    void erase_after_reconcile(const std::string& id);
    ojson restore_manifest(const std::string& id);
    // What execute keeps through one run of a job, so that no step costs
    // time in proportion to the job's steps: every step id's index, and what
    // each step's output counts towards the media limit (capped just above
    // it), with their sum.
    struct JobRun {
        std::map<std::string, std::size_t> steps{};
        std::vector<uint64_t> output_media{};
        uint64_t outputs_total = 0;
    };
    void execute(const std::string& id, const std::shared_ptr<Control>& control);
    // One pass of execute: false once the job has stopped, ended or vanished.
    bool run_next_step(const std::string& id, Control& control, JobRun& run);
    // The index of the cursor's step; nothing once the job has stopped,
    // ended or vanished, which it records. Jobs mutex held.
    std::optional<std::size_t> pick_step_locked(const std::string& id, Control& control,
                                                const std::map<std::string, std::size_t>& steps);
    // What a step needs before its operation runs, worked out on a held
    // record without the mutex.
    struct StepStart;
    StepStart start_step(const JobRecord& job, const JobStep& step) const;
    // Resolves the extract paths of a successful result and accounts its
    // media, without the jobs mutex; false when the job has vanished.
    bool account_result(const std::string& id, StepOutcome& outcome, uint64_t outputs_total);
    bool finish_step(const std::string& id, Control& control, StepOutcome& outcome);
    // Stores the result in the record, then follows the step's branch cases
    // without the mutex (`lock` holds it on entry and return); false when
    // the job failed or vanished.
    bool complete_step(const std::string& id, Lock& lock, StepOutcome& outcome);
    // The output and the extracted values into the record; false (the job
    // failed) when an extract path failed.
    bool store_result_locked(JobRecord& job, StepOutcome& outcome);
    bool handle_failure_locked(JobRecord& job, JobStep& step, const StepOutcome& outcome);
    void complete_job_locked(JobRecord& job);
    void stop_interrupted_locked(JobRecord& job);

    std::string path_;
    std::string inputs_dir_;   // <config dir>/job-inputs
    std::string records_dir_;  // <config dir>/job-records
    JobOpTable table_;
    mutable std::mutex mutex_;  // the jobs mutex
    std::mutex shutdown_mutex_;
    std::condition_variable worker_wake_;  // with mutex_
    // Records are shared with readers that copy them after the mutex is
    // released and with the writer's snapshots; a record still shared is
    // copied before it changes.
    std::map<std::string, std::shared_ptr<JobRecord>> jobs_;    // guarded by mutex_
    std::map<std::string, std::shared_ptr<Control>> controls_;  // guarded by mutex_
    std::deque<std::string> order_;                             // newest first; guarded by mutex_
    std::deque<std::string> queue_;                             // guarded by mutex_
    std::string current_;                                       // the job the worker runs; guarded by mutex_
    uint64_t counter_ = 0;                                      // guarded by mutex_
    bool stopping_ = false;                                     // guarded by mutex_
    // Set when a damaged jobs.json could not be moved aside: it is kept, not
    // overwritten. Guarded by mutex_.
    bool keep_damaged_file_ = false;
    // Why jobs.json could not be read (a permission, a disk, not its
    // content), or empty: the file is left alone, and every job operation is
    // refused rather than show or write a list that lacks its jobs. Guarded by mutex_.
    std::string unreadable_{};
    // Inputs files of records dropped since the last snapshot; guarded by mutex_.
    std::vector<std::string> released_inputs_{};
    JobsFileWriter writer_;
    utils::WorkerThread worker_;
};

}  // namespace nimbo::jobs
