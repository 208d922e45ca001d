// The worker thread and step execution: jobs run one at a time, step by
// step from their cursor, persisting after every change.

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <unordered_map>

#include "server/jobs/job_error.h"
#include "server/jobs/job_expression.h"
#include "server/jobs/job_json.h"
#include "server/jobs/job_manager.h"
#include "server/jobs/job_media.h"
#include "server/utils/log/log.h"

namespace nimbo::jobs {
namespace {

constexpr const char* kWorkerTag = "Jobs";
constexpr const char* kEmDash = "\xe2\x80\x94";

// A client's step id, op or target as a record quotes it, and a failure's text, which may quote such values.
std::string shown(const std::string& text) { return log::printable(log::excerpt(text)); }
std::string shown_failure(const std::string& text) {
    return log::printable(log::excerpt(text, log::kMaxQuotedMessage));
}

// A hook that throws must not end the worker thread: the failure is logged
// and counts as a refusal.
template <typename Call>
bool ask_hook(const char* hook, const std::string& id, Call call) {
    try {
        return call();
    } catch (const std::exception& e) {
        LOG_WARNING(kWorkerTag) << "job " << id << " hook " << hook << " failed: " << shown_failure(e.what());
    }
    return false;
}

// For hooks without an answer: the true returned here only fits ask_hook, whose result is dropped,
// so after a failed hook the caller carries on.
template <typename Call>
void run_hook(const char* hook, const std::string& id, Call call) {
    ask_hook(hook, id, [&] {
        call();
        return true;
    });
}

// The pointer leads into job.steps and holds only as long as that record and its vector stay as
// they are. An id that no step has gives null.
JobStep* find_step(JobRecord& job, const std::string& id) {
    const int index = step_index(job, id);
    return index < 0 ? nullptr : &job.steps[static_cast<std::size_t>(index)];
}

// The record keeps what a failure's text quotes of a client's values as a log line does.
std::string kept_failure(const std::string& text) { return log::excerpt(text, log::kMaxQuotedMessage); }

// Changes the record only: the caller holds the mutex and persists afterwards. `step` is null when
// no single step is to blame, as with a cursor that names none.
void fail_job(JobRecord& job, JobStep* step, const std::string& text) {
    const std::string message = kept_failure(text);
    if (step) {
        step->status = StepStatus::Failed;
        step->error = message;
    }
    job.status = JobStatus::Failed;
    job.error = message;
    job.finished_at = utc_timestamp_now();
}

// What an output counts towards the media limit, capped just above it: a
// sum of such counts decides "over the limit" as the whole sum would.
uint64_t capped_media(const ojson& output) { return std::min(output_media_bytes(output), kMediaStoreLimit + 1); }

// The id of the step after the one at `index`; empty after the last.
std::string id_after(const JobRecord& job, std::size_t index) {
    return index + 1 < job.steps.size() ? job.steps[index + 1].id : std::string();
}

// An extracted value under "inputs", which stays the context's first member,
// where the job's inputs stood.
void put_inputs_member(ojson& context, ojson value) {
    // An existing member is overwritten where it stands. Otherwise the object is rebuilt with
    // "inputs" first, and since the context was just found to lack that name, appending without a
    // search cannot make a duplicate.
    if (context.contains("inputs")) {
        context["inputs"] = std::move(value);
        return;
    }
    ojson replaced = ojson::object();
    append_new_member(replaced, "inputs", std::move(value));
    for (auto it = context.begin(); it != context.end(); ++it) append_new_member(replaced, it.key(), std::move(*it));
    context = std::move(replaced);
}

// Puts values under their keys in a context, finding each key through an
// index of its members made once, so that no key costs what the context
// holds.
class ContextMembers {
public:
    // Keeps a reference, so the context must outlive this object, and members must not be added to
    // or removed from it elsewhere between calls of put, or the positions would be stale.
    explicit ContextMembers(ojson& context) : context_(context) {}

    void put(const std::string& key, ojson value) {
        if (key == "inputs") {
            put_inputs_member(context_, std::move(value));
            indexed_ = false;  // the members may have moved one place on
            return;
        }
        // An ordered object is a vector of key and value pairs underneath; seen as one, a member
        // can be reached by its position instead of by a search.
        auto& members = static_cast<ojson::object_t::Container&>(context_.get_ref<ojson::object_t&>());
        if (!indexed_) {
            positions_.clear();
            for (std::size_t i = 0; i < members.size(); ++i) positions_.emplace(members[i].first, i);
            indexed_ = true;
        }
        // The size before the append is the position a new member will take. With three members, a
        // new key is entered at 3 and appended there, while a known key keeps its entry and only
        // its value is replaced.
        const auto [at, added] = positions_.emplace(key, members.size());
        if (added) {
            append_new_member(context_, key, std::move(value));
        } else {
            members[at->second].second = std::move(value);
        }
    }

private:
    ojson& context_;
    std::unordered_map<std::string, std::size_t> positions_;  // of every member, once indexed_
    bool indexed_ = false;
};

// One exclusive operation makes the whole job exclusive, even if its step is skipped later. An
// unknown operation does not count here; start_step fails the job when it reaches that step.
bool needs_exclusive_session(const JobRecord& job, const JobOpTable& table) {
    for (const JobStep& step : job.steps) {
        const JobOp* op = table.find(step.op);
        if (op && op->exclusive) return true;
    }
    return false;
}

}  // namespace

// A linear search for the first step of that id, or -1.
int step_index(const JobRecord& job, const std::string& step_id) {
    for (std::size_t i = 0; i < job.steps.size(); ++i)
        if (job.steps[i].id == step_id) return static_cast<int>(i);
    return -1;
}

std::string next_step_id(const JobRecord& job, const JobStep& step) {
    const int index = step_index(job, step.id);
    if (index < 0 || static_cast<std::size_t>(index) + 1 >= job.steps.size()) return {};
    return job.steps[static_cast<std::size_t>(index) + 1].id;
}

// The first branch case that matches decides, so their order matters and a case with an empty
// condition hides those after it. Without a match on_done is taken, then the following step; empty
// means the job has reached its end. A condition that cannot be evaluated throws, which
// complete_step turns into a failed job.
std::string next_cursor(const JobRecord& job, const JobStep& step) {
    for (const BranchCase& c : step.branch) {
        if (c.when.empty() || evaluate_when(c.when, references_of(job))) return c.goto_;
    }
    if (!step.on_done.empty()) return step.on_done;
    return next_step_id(job, step);
}

// Holds the router's exclusive session for a job from begin to destruction.
class JobManager::ExclusiveGuard {
public:
    ExclusiveGuard(const JobOpTable& table, std::string job_id) : table_(table), job_id_(std::move(job_id)) {}
    // Releases only what begin acquired, on every way out of run_job. The guard is the first local
    // there, so the session is still held while the reconcile and forget hooks run.
    ~ExclusiveGuard() {
        if (!engaged_) return;
        if (table_.release_exclusive) run_hook("release_exclusive", job_id_, [&] { table_.release_exclusive(); });
        LOG_INFO(kWorkerTag) << "job " << job_id_ << " released exclusive slot";
    }
    ExclusiveGuard(const ExclusiveGuard&) = delete;
    ExclusiveGuard& operator=(const ExclusiveGuard&) = delete;

    // False when the wait for the session was cancelled through the flag.
    bool begin(std::atomic<bool>& cancel) {
        // Without an acquire hook the guard still counts as engaged, so run_job goes on to restore
        // the models. A hook that throws is a refusal like a cancelled wait, and leaves nothing to
        // release.
        if (table_.acquire_exclusive &&
            !ask_hook("acquire_exclusive", job_id_, [&] { return table_.acquire_exclusive(job_id_, &cancel); }))
            return false;
        engaged_ = true;
        LOG_INFO(kWorkerTag) << "job " << job_id_ << " acquired exclusive slot";
        return true;
    }
    bool engaged() const { return engaged_; }

private:
    const JobOpTable& table_;
    std::string job_id_;
    bool engaged_ = false;
};

// What start_step decided about a step, worked out without the mutex and applied by run_next_step
// under it. `params` and `context` are complete only for Run.
struct JobManager::StepStart {
    enum class Kind { Run, Skip, Fail };
    Kind kind = Kind::Run;
    const JobOp* op = nullptr;
    ojson params{};
    ojson context{};      // what the operation is given
    std::string error{};  // why the job fails (Fail)
};

// Carries one step from its start to its storing. The id, op and extract are copies, because the
// operation runs without the mutex and the record may be changed or erased meanwhile.
// account_result fills in the footprint and the extracted values, and store_result_locked moves
// them into the record.
struct JobManager::StepOutcome {
    std::size_t index = 0;
    std::string step_id{};
    std::string op{};
    ojson extract{};
    bool succeeded = false;
    ojson result{};
    std::string failure{};  // when the operation threw or the media limit was exceeded
    int64_t duration_ms = 0;
    MediaFootprint footprint{};
    std::unordered_map<std::string, ojson> extracted{};  // by extract key: a step may name many
    std::unordered_map<std::string, std::exception_ptr> extract_errors{};
    uint64_t output_media = 0;  // what the result counts as the step's output, capped
    bool stored = false;        // the result became the step's output
};

void JobManager::worker_main() {
    while (true) {
        Lock lock(mutex_);
        worker_wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        // The wait ends with an empty queue only when stopping_ is set, so this ends the thread;
        // ids still queued at that time are handled first.
        if (queue_.empty()) return;
        const std::string id = queue_.front();
        queue_.pop_front();
        const JobRecord* held = find_locked(id);
        if (!held) continue;
        // The shared pointer keeps the flags alive for the whole run, even if the job's entry goes
        // away.
        const std::shared_ptr<Control> control = control_for(id);
        if (held->deleted) {
            // erase_after_reconcile runs its hooks without the mutex and then locks it itself, so
            // it must be free here.
            lock.unlock();
            erase_after_reconcile(id);
            continue;
        }
        // A queue entry is only a hint: a job that has left Queued since it was entered is passed
        // over, so a second entry does not run it again.
        if (held->status != JobStatus::Queued) continue;
        JobRecord* job = edit_locked(id);
        job->status = JobStatus::Running;
        if (job->started_at.empty()) job->started_at = utc_timestamp_now();
        current_ = id;
        // Whatever is needed after the unlock is taken from the record now, as `job` must not be
        // used without the mutex.
        const bool needs_exclusive = needs_exclusive_session(*job, table_);
        const std::string cursor = job->cursor;
        persist_locked();
        LOG_INFO(kWorkerTag) << "running job " << id << " from step '" << shown(cursor) << "'";
        lock.unlock();
        run_job(id, control, needs_exclusive);
    }
}

// Takes one job through its whole run: acquire the session if needed, restore models, execute the
// steps, then clean up by the state the job ended in. Hooks are called without the mutex, so the
// record is looked up again after each of them.
void JobManager::run_job(const std::string& id, const std::shared_ptr<Control>& control, bool needs_exclusive) {
    ExclusiveGuard guard(table_, id);
    bool proceed = !needs_exclusive || guard.begin(control->cancel);
    // A job without exclusive operations leaves the guard unengaged and so skips restoring. For a
    // first run the manifest is empty, as no step has completed.
    if (proceed && guard.engaged() && table_.restore_models) {
        const ojson manifest = restore_manifest(id);
        bool authorized = false;
        {
            Lock lock(mutex_);
            const JobRecord* job = find_locked(id);
            authorized = job && job->admin_authorized;
        }
        proceed = ask_hook("restore_models", id,
                           [&] { return table_.restore_models(id, manifest, authorized, &control->cancel); });
    }
    if (proceed) {
        execute(id, control);
    } else {
        Lock lock(mutex_);
        // A refused wait and a refused restore both end here. The cursor is untouched, so the job
        // can go on later from the same step.
        if (JobRecord* job = edit_locked(id)) {
            stop_interrupted_locked(*job);
            persist_locked();
        }
        LOG_INFO(kWorkerTag) << "job " << id << " interrupted while waiting for the exclusive slot";
    }

    bool interrupted = false, finished = false, deleted = false;
    {
        Lock lock(mutex_);
        // A paused job sets neither flag. Unless it was removed as well, neither hook below runs
        // for it, and its models stay loaded for the resume.
        if (const JobRecord* job = find_locked(id)) {
            interrupted = job->status == JobStatus::Interrupted;
            finished = job->status == JobStatus::Completed || job->status == JobStatus::Failed;
        }
        // Read with current_ cleared: a later remove finds the job stopped and queues its erasure.
        deleted = control->delete_requested;
        current_.clear();
    }
    // A job removed as it paused still holds its models.
    if ((interrupted || (deleted && !finished)) && table_.reconcile_models) {
        run_hook("reconcile_models", id, [&] { table_.reconcile_models(id); });
        if (interrupted)
            LOG_INFO(kWorkerTag) << "job " << id << " interrupted " << kEmDash << " reconciled job-loaded model(s)";
    }
    // A job that is merely paused or interrupted may be resumed, so it is not forgotten.
    if ((finished || deleted) && table_.forget_job) run_hook("forget_job", id, [&] { table_.forget_job(id); });
    // The record goes last, after the hooks that need the job's id have run.
    if (deleted) {
        Lock lock(mutex_);
        erase_locked(id);
        persist_locked();
        LOG_INFO(kWorkerTag) << "erased deleted job " << id << " after cleanup";
    }
}

// The end of a removed job that the worker finds in its queue instead of running. Both hooks run
// whatever state it was in, and the record is erased even when one of them fails.
void JobManager::erase_after_reconcile(const std::string& id) {
    if (table_.reconcile_models) run_hook("reconcile_models", id, [&] { table_.reconcile_models(id); });
    if (table_.forget_job) run_hook("forget_job", id, [&] { table_.forget_job(id); });
    Lock lock(mutex_);
    erase_locked(id);
    persist_locked();
    LOG_INFO(kWorkerTag) << "erased deleted job " << id << " after reconcile";
}

// Replays the completed load and unload steps in step order to find which models the job should
// have loaded, each with the parameters of its last load. Loading A, loading B and unloading A
// leaves only B.
ojson JobManager::restore_manifest(const std::string& id) {
    ojson manifest = ojson::object();
    Lock lock(mutex_);
    const JobRecord* job = find_locked(id);
    if (!job) return manifest;
    for (const JobStep& step : job->steps) {
        if (step.status != StepStatus::Completed || (step.op != "load" && step.op != "unload")) continue;
        try {
            ojson params = resolve_references(step.params, references_of(*job));
            // Without a model name there is no key to enter or erase, so the step is left out.
            if (!params.is_object() || !params.contains("model") || !params["model"].is_string()) continue;
            const std::string model = params["model"].get<std::string>();
            if (step.op == "load")
                manifest[model] = std::move(params);
            else
                manifest.erase(model);
        } catch (const std::exception& e) {
            // One step whose references no longer resolve costs only its own entry; the other
            // models are still restored.
            LOG_WARNING(kWorkerTag) << "job " << id << " restore manifest skipped step '" << shown(step.id)
                                    << "': " << shown_failure(e.what());
        }
    }
    return manifest;
}

// Sets up the run's bookkeeping once, so that no step has to look up ids or measure all outputs
// again. Outputs kept from before a pause or restart are counted too, so a resumed job does not
// start with a fresh media allowance.
void JobManager::execute(const std::string& id, const std::shared_ptr<Control>& control) {
    JobRun run;
    {
        Lock lock(mutex_);
        if (const JobRecord* job = find_locked(id)) {
            for (std::size_t i = 0; i < job->steps.size(); ++i) {
                run.steps.emplace(job->steps[i].id, i);
                run.output_media.push_back(capped_media(job->steps[i].output));
                run.outputs_total += run.output_media.back();
            }
        }
    }
    while (run_next_step(id, *control, run)) {}
}

// Gives the index of the step to run, or nothing when the run is over, in which case the record
// already holds the reason and has been persisted. An interruption comes before a pause, and both
// before completion: a pause asked for during the last step leaves the job Paused with an empty
// cursor.
std::optional<std::size_t> JobManager::pick_step_locked(const std::string& id, Control& control,
                                                        const std::map<std::string, std::size_t>& steps) {
    const JobRecord* held = find_locked(id);
    if (!held) return std::nullopt;
    if (control.interrupt_requested) {
        JobRecord* job = edit_locked(id);
        // No step is found for an empty cursor, when the last step was already done.
        if (JobStep* step = find_step(*job, job->cursor)) step->status = StepStatus::Pending;
        stop_interrupted_locked(*job);
        persist_locked();
        LOG_INFO(kWorkerTag) << "job " << id << " interrupted at step '" << shown(job->cursor) << "'";
        return std::nullopt;
    }
    if (control.pause_requested) {
        JobRecord* job = edit_locked(id);
        job->status = JobStatus::Paused;
        job->stopped_at = utc_timestamp_now();
        persist_locked();
        LOG_INFO(kWorkerTag) << "job " << id << " paused before step '" << shown(job->cursor) << "'";
        return std::nullopt;
    }
    if (held->cursor.empty()) {
        complete_job_locked(*edit_locked(id));
        return std::nullopt;
    }
    const auto at = steps.find(held->cursor);
    if (at == steps.end()) {
        JobRecord* job = edit_locked(id);
        fail_job(*job, nullptr, "cursor points to unknown step '" + log::excerpt(job->cursor) + "'");
        persist_locked();
        return std::nullopt;
    }
    return at->second;
}

// Reads a record that the caller keeps alive and changes nothing, so it needs no lock.
JobManager::StepStart JobManager::start_step(const JobRecord& job, const JobStep& step) const {
    StepStart start;
    // A condition or a reference that fails at run time fails the job, whatever on_fail says.
    try {
        // The condition comes first: a step that is skipped may hold references that do not
        // resolve, for instance to the output of a step that was itself skipped.
        if (!evaluate_when(step.when, references_of(job))) {
            start.kind = StepStart::Kind::Skip;
            return start;
        }
        start.op = table_.find(step.op);
        if (!start.op) throw JobError(ErrorKind::InvalidRequest, "unknown op '" + step.op + "'");
        start.params = resolve_references(step.params, references_of(job));
    } catch (const std::exception& e) {
        start.kind = StepStart::Kind::Fail;
        start.error = e.what();
        return start;
    }
    // Only an operation that reads the context gets all of it; the others are spared the cost of
    // building it.
    start.context = start.op->reads_context ? full_context(job) : ojson::object();
    start.context["_job_id"] = job.id;
    if (job.admin_authorized) start.context["_admin_authorized"] = true;
    return start;
}

// One pass of the loop in execute, false when the run is over. The mutex is held to pick the step,
// to mark it Running and to store its result, but not while its references are resolved or its
// operation runs, so other threads can read jobs and make requests meanwhile.
bool JobManager::run_next_step(const std::string& id, Control& control, JobRun& run) {
    std::shared_ptr<const JobRecord> held;
    std::size_t index = 0;
    {
        Lock lock(mutex_);
        const std::optional<std::size_t> picked = pick_step_locked(id, control, run.steps);
        if (!picked) return false;
        index = *picked;
        held = jobs_.at(id);
    }
    // Conditions and references are worked out on the held record, without the mutex.
    StepStart start = start_step(*held, held->steps[index]);
    // The shared hold on the record is given up before the record is edited below.
    held.reset();

    Lock lock(mutex_);
    JobRecord* job = edit_locked(id);
    if (!job) return false;
    // A request made meanwhile is taken by the next pass, before the step changed.
    if (control.interrupt_requested || control.pause_requested) return true;
    JobStep& step = job->steps[index];
    if (start.kind == StepStart::Kind::Fail) {
        fail_job(*job, &step, start.error);
        persist_locked();
        return false;
    }
    if (start.kind == StepStart::Kind::Skip) {
        step.status = StepStatus::Skipped;
        LOG_DEBUG(kWorkerTag) << "job " << id << " step '" << shown(step.id) << "' skipped (when=false)";
        // A skipped step leads to the next one in order; its on_done and branch cases apply only
        // to a step that completed.
        job->cursor = id_after(*job, index);
        persist_locked();
        return true;
    }
    step.status = StepStatus::Running;
    StepOutcome outcome{.index = index, .step_id = step.id, .op = step.op, .extract = step.extract};
    // Cleared under the lock that just found no request, so a cancel left over from earlier does
    // not stop this operation.
    control.cancel = false;
    // Running is submitted for saving before the operation begins, so a restart in the middle can
    // find the step at the cursor and set it back to Pending.
    persist_locked();
    LOG_DEBUG(kWorkerTag) << "job " << id << " running step '" << shown(outcome.step_id) << "' (op "
                          << shown(outcome.op) << ")";
    lock.unlock();

    const auto begun = std::chrono::steady_clock::now();
    try {
        outcome.result = start.op->run(start.params, start.context, control.cancel);
        outcome.succeeded = true;
    } catch (const std::exception& e) {
        // An operation's exception is only noted here; finish_step decides by on_fail whether the
        // job goes on.
        outcome.failure = e.what();
    } catch (...) {
        outcome.failure = "unknown error";
    }
    outcome.duration_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun).count();
    // False here means the record is gone. A result that was refused comes back as true with
    // `succeeded` cleared, and goes on to finish_step as an ordinary failure.
    if (outcome.succeeded && !account_result(id, outcome, run.outputs_total)) return false;
    const bool more = finish_step(id, control, outcome);
    if (outcome.stored) {
        // Replaces this step's share of the total: with 100 in all, 30 of it from this step's old
        // output, a new output of 50 gives 120. The old share is part of the total, so the
        // subtraction cannot go below zero. This applies even if the job failed after the result
        // was stored.
        run.outputs_total = run.outputs_total - run.output_media[index] + outcome.output_media;
        run.output_media[index] = outcome.output_media;
    }
    return more;
}

// Checks a result against the nesting and media limits before anything of it reaches the record,
// and resolves the extract paths on the way. All of this can be slow for large results, so the
// mutex is held only to fetch the record.
bool JobManager::account_result(const std::string& id, StepOutcome& outcome, uint64_t outputs_total) {
    if (!utils::json_value_nesting_within(outcome.result, kStepValueNesting)) {
        outcome.succeeded = false;
        outcome.result = nullptr;
        outcome.failure = outcome.op + " output nests deeper than " + std::to_string(kStepValueNesting) + " levels";
        return true;
    }
    {
        std::shared_ptr<const JobRecord> held;
        {
            Lock lock(mutex_);
            const auto it = jobs_.find(id);
            if (it == jobs_.end()) return false;
            held = it->second;
        }
        outcome.footprint = MediaFootprint::of_result(*held, outcome.result, outcome.step_id, outputs_total);
    }
    outcome.output_media = capped_media(outcome.result);
    MediaFootprint& footprint = outcome.footprint;
    const bool has_media = media_bytes(outcome.result) != 0;
    bool over = false;
    for (auto it = outcome.extract.begin(); it != outcome.extract.end() && !over; ++it) {
        // Once the output alone is over the limit, no value is copied out of it.
        if (has_media && footprint.total > kMediaStoreLimit) {
            over = true;
            break;
        }
        ojson value;
        try {
            value = resolve_path(it->get<std::string>(), outcome.result);
        } catch (...) {
            // Kept instead of failing at once: the media limit is judged first, and
            // store_result_locked rethrows the error when it comes to this key.
            outcome.extract_errors[it.key()] = std::current_exception();
            continue;
        }
        footprint.account(it.key(), value, has_media);
        over = footprint.total > kMediaStoreLimit;
        // The value that crosses the limit is not kept, and the loop ends with it.
        if (!over) outcome.extracted[it.key()] = std::move(value);
    }
    // The footprint is tested again because a step without extract never enters the loop.
    if (over || footprint.total > kMediaStoreLimit) {
        outcome.succeeded = false;
        outcome.result = nullptr;
        outcome.failure = outcome.op + " output would exceed the per-job media store limit of " +
                          std::to_string(kMediaStoreLimit) + " bytes";
    }
    return true;
}

// Brings the outcome into the record, true when the job goes on. Only an interruption discards a
// result; a pause requested during the operation lets it be stored and takes effect in the next
// pass.
bool JobManager::finish_step(const std::string& id, Control& control, StepOutcome& outcome) {
    Lock lock(mutex_);
    JobRecord* job = edit_locked(id);
    if (!job || outcome.index >= job->steps.size()) return false;
    JobStep& step = job->steps[outcome.index];
    step.duration_ms = outcome.duration_ms;
    if (control.interrupt_requested) {
        // The result is dropped: the step runs again on resume.
        step.status = StepStatus::Pending;
        step.error.clear();
        stop_interrupted_locked(*job);
        persist_locked();
        LOG_INFO(kWorkerTag) << "job " << id << " interrupted during step '" << shown(outcome.step_id) << "'";
        return false;
    }
    return outcome.succeeded ? complete_step(id, lock, outcome) : handle_failure_locked(*job, step, outcome);
}

// Stores the output and the extracted values. Errors here fail the job whatever on_fail says,
// unlike those of the operation itself.
bool JobManager::store_result_locked(JobRecord& job, StepOutcome& outcome) {
    JobStep& step = job.steps[outcome.index];
    try {
        // The copy for the step has to come before the next line, which moves the result away.
        step.output = outcome.result;
        job.context[step.id] = std::move(outcome.result);
        // Made only after the output has its place in the context, so that the index includes it.
        // An extract key equal to the step's id then replaces that context member, while
        // step.output keeps the full result.
        ContextMembers context(job.context);
        for (auto it = outcome.extract.begin(); it != outcome.extract.end(); ++it) {
            if (const auto error = outcome.extract_errors.find(it.key()); error != outcome.extract_errors.end())
                std::rethrow_exception(error->second);
            context.put(it.key(), std::move(outcome.extracted[it.key()]));
        }
        // Replaced only when every value is in place, as the new counts describe the context with
        // all of them.
        job.media_extract_bytes = std::move(outcome.footprint.by_key);
    } catch (const std::exception& e) {
        fail_job(job, &step, e.what());
        LOG_ERROR(kWorkerTag) << "job " << job.id << " failed at step '" << shown(step.id)
                              << "' (extract/branch): " << shown_failure(e.what());
        persist_locked();
        return false;
    }
    return true;
}

// Entered and left with `lock` held, but released in between for a step with branch cases. Status
// and cursor change together at the end, so no snapshot shows a completed step with the cursor
// still on it.
bool JobManager::complete_step(const std::string& id, Lock& lock, StepOutcome& outcome) {
    JobRecord* job = edit_locked(id);
    if (!store_result_locked(*job, outcome)) return false;
    outcome.stored = true;
    std::string next, error;
    const JobStep* step = &job->steps[outcome.index];
    if (step->branch.empty()) {
        next = step->on_done.empty() ? id_after(*job, outcome.index) : step->on_done;
    } else {
        // The branch conditions are evaluated on the held record, without the mutex.
        std::shared_ptr<const JobRecord> held = jobs_.at(id);
        lock.unlock();
        try {
            // The conditions can already refer to this step's own output and extracted values,
            // which were stored above.
            next = next_cursor(*held, held->steps[outcome.index]);
        } catch (const std::exception& e) {
            error = e.what();
        }
        held.reset();
        lock.lock();
        // The record may have been changed or erased while the mutex was free, so pointers from
        // before the unlock are no longer used.
        job = edit_locked(id);
        if (!job) return false;
    }
    JobStep& done = job->steps[outcome.index];
    if (!error.empty()) {
        fail_job(*job, &done, error);
        LOG_ERROR(kWorkerTag) << "job " << job->id << " failed at step '" << shown(done.id)
                              << "' (extract/branch): " << shown_failure(error);
        persist_locked();
        return false;
    }
    done.status = StepStatus::Completed;
    job->cursor = next;
    LOG_DEBUG(kWorkerTag) << "job " << job->id << " step '" << shown(done.id) << "' completed in "
                          << outcome.duration_ms << "ms -> " << (next.empty() ? "end" : "'" + shown(next) + "'");
    persist_locked();
    return true;
}

// Applies on_fail and returns whether the job goes on. In each case the step stays Failed with its
// error, and with "continue" or a target failure_handled tells that the job went past it.
bool JobManager::handle_failure_locked(JobRecord& job, JobStep& step, const StepOutcome& outcome) {
    step.status = StepStatus::Failed;
    step.error = kept_failure(outcome.failure);
    if (step.on_fail == "abort") {
        fail_job(job, &step, outcome.failure);
        LOG_ERROR(kWorkerTag) << "job " << job.id << " failed at step '" << shown(step.id) << "' (op " << shown(step.op)
                              << "): " << shown_failure(outcome.failure);
        persist_locked();
        return false;
    }
    step.failure_handled = true;
    if (step.on_fail == "continue") {
        // Like a skipped step, this goes to the next one in order and leaves on_done and branch
        // aside.
        job.cursor = id_after(job, outcome.index);
        LOG_WARNING(kWorkerTag) << "job " << job.id << " step '" << shown(step.id) << "' failed ("
                                << shown_failure(outcome.failure) << "), continuing";
    } else {
        job.cursor = step.on_fail;
        LOG_WARNING(kWorkerTag) << "job " << job.id << " step '" << shown(step.id) << "' failed ("
                                << shown_failure(outcome.failure) << "), branching to '" << shown(step.on_fail) << "'";
    }
    persist_locked();
    return true;
}

// Reached when the cursor is empty. Steps still Pending were jumped over: a jump from step 0 to
// step 3 leaves 1 and 2 to be marked Skipped here. A failed step that was handled keeps its Failed
// status, though the job counts as completed.
void JobManager::complete_job_locked(JobRecord& job) {
    job.status = JobStatus::Completed;
    for (JobStep& step : job.steps) {
        if (step.status == StepStatus::Pending) step.status = StepStatus::Skipped;
    }
    if (job.finished_at.empty()) job.finished_at = utc_timestamp_now();
    persist_locked();
    LOG_INFO(kWorkerTag) << "job " << job.id << " completed";
}

// Leaves the cursor, the steps and the saving to the caller. The error is set only when the server
// is stopping; after an interruption asked for otherwise it stays as it was.
void JobManager::stop_interrupted_locked(JobRecord& job) {
    job.status = JobStatus::Interrupted;
    job.stopped_at = utc_timestamp_now();
    if (stopping_) job.error = "server stopped while the job was active";
}

}  // namespace nimbo::jobs
