/*
 * Takes jobs in, answers questions about them and carries out control requests, while a single
 * worker thread runs them. A create is validated without the jobs mutex, stored under it, waited
 * for until the writer has saved it, and only then queued. Control calls either change a record
 * that is not running or set atomic flags for a running one. Changes to a record go through
 * edit_locked, which copies a record that a reader still shares, and are followed by
 * persist_locked, whose generation the caller waits for after unlocking. Functions ending in
 * _locked expect the caller to hold the jobs mutex.
 */
#include "server/jobs/job_manager.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "server/jobs/job_error.h"
#include "server/jobs/job_json.h"
#include "server/jobs/job_validation.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"

namespace nimbo::jobs {
namespace {

constexpr const char* kTag = "Jobs";

// strftime returns 0 when the text does not fit the 32 bytes, which would give an empty string;
// the longest format used here needs 20 characters.
std::string utc_text(const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    char text[32];
    const std::size_t length = std::strftime(text, sizeof(text), format, &parts);
    return std::string(text, length);
}

bool is_finished(JobStatus status) { return status == JobStatus::Completed || status == JobStatus::Failed; }

// A failed step counts once its failure was handled, because the job went on past it. Steps that
// are completed, skipped, failed and handled, and pending therefore count as 3 of 4.
bool counts_as_completed(const JobStep& step) {
    return step.status == StepStatus::Completed || step.status == StepStatus::Skipped ||
           (step.status == StepStatus::Failed && step.failure_handled);
}

ojson job_summary_json(const JobRecord& job) {
    ojson progress = ojson::object();
    progress["cursor"] = job.cursor;
    progress["completed"] = std::count_if(job.steps.begin(), job.steps.end(), counts_as_completed);
    progress["step_count"] = job.steps.size();
    ojson out = ojson::object();
    out["id"] = job.id;
    out["name"] = job.name;
    out["status"] = job_status_name(job.status);
    out["created_at"] = job.created_at;
    out["progress"] = std::move(progress);
    if (!job.finished_at.empty()) out["finished_at"] = job.finished_at;
    if (!job.summary.empty()) out["summary"] = job.summary;
    if (!job.error.empty()) out["error"] = job.error;
    return out;
}

// Removes every occurrence and does nothing when the id is not queued, so callers need not check
// first.
void drop_from_queue(std::deque<std::string>& queue, const std::string& id) {
    queue.erase(std::remove(queue.begin(), queue.end(), id), queue.end());
}

}  // namespace

std::string utc_timestamp_now() { return utc_text("%Y-%m-%dT%H:%M:%SZ"); }

// The records are loaded before the worker starts, so the worker never sees a half-filled store.
// The writer's callback reads members through this, which is why writer_ is declared after the
// state it takes its snapshot from.
JobManager::JobManager(const std::string& config_dir, JobOpTable table)
    : path_(config_dir + "/jobs.json"),
      inputs_dir_(config_dir + "/job-inputs"),
      records_dir_(config_dir + "/job-records"),
      table_(std::move(table)),
      writer_(path_, records_dir_, [this] { return snapshot(); }) {
    load_from_disk();
    worker_ = utils::WorkerThread([this] { worker_main(); });
}

JobManager::~JobManager() { shutdown(); }

// Touches no shared state, so a large definition is checked without holding up other clients. The
// id and the creation time stay empty until store_new_locked fills them in. Setting the cursor
// takes the first step, which relies on validate_job_steps having refused an empty list.
std::shared_ptr<JobRecord> JobManager::new_record(const std::string& name, std::vector<JobStep> steps, JobInputs inputs,
                                                  bool admin_authorized) const {
    if (const std::string problem = validate_job_steps(steps, table_.names()); !problem.empty())
        throw JobError(ErrorKind::InvalidRequest, problem);
    for (const JobStep& step : steps) {
        const JobOp* op = table_.find(step.op);
        if (op && op->check) op->check(step.params);
        // Has to come before the size count below, since dump recurses once for each level of
        // nesting.
        if (!utils::json_value_nesting_within(step.params, kStepValueNesting) ||
            !utils::json_value_nesting_within(step.extract, kStepValueNesting))
            throw JobError(ErrorKind::InvalidRequest, "the params or extract of step '" + log::excerpt(step.id) +
                                                          "' nest deeper than " + std::to_string(kStepValueNesting) +
                                                          " levels");
    }
    // Counts the name's bytes plus each step's compact JSON, without the separators between steps:
    // a name of 10 bytes and steps of 100 and 150 give 260. Invalid UTF-8 is counted as its
    // replacement character, where the strict mode would throw. Exactly kDefinitionLimit bytes
    // still pass.
    std::size_t definition = name.size();
    for (const JobStep& step : steps)
        definition += job_step_to_json(step).dump(-1, ' ', false, ojson::error_handler_t::replace).size();
    if (definition > kDefinitionLimit)
        throw JobError(ErrorKind::InvalidRequest, "the job's definition (its name and steps) of " +
                                                      std::to_string(definition) +
                                                      " bytes as compact JSON exceeds the limit of " +
                                                      std::to_string(kDefinitionLimit) + " bytes");
    if (inputs.size() > kInputsLimit)
        throw JobError(ErrorKind::InvalidRequest, "inputs of " + std::to_string(inputs.size()) +
                                                      " bytes exceed the limit of " + std::to_string(kInputsLimit) +
                                                      " bytes");
    if (!utils::json_nesting_within(inputs.text(), kInputsNesting))
        throw JobError(ErrorKind::InvalidRequest,
                       "inputs nest deeper than " + std::to_string(kInputsNesting) + " levels");
    auto job = std::make_shared<JobRecord>();
    job->name = name;
    job->admin_authorized = admin_authorized;
    job->inputs = std::move(inputs);
    job->steps = std::move(steps);
    job->cursor = job->steps.front().id;
    return job;
}

// Every refusal comes before the first change, so a throw from these checks leaves the store, the
// order and the counter as they were.
uint64_t JobManager::store_new_locked(const std::shared_ptr<JobRecord>& job) {
    if (stopping_) throw JobError(ErrorKind::ShuttingDown, "the server is shutting down");
    std::size_t live = 0;
    bool any_finished = false;
    for (const std::string& held : order_) {
        const JobRecord* other = find_locked(held);
        // Jobs marked removed but not yet erased do not count towards the limit. With 50 live
        // jobs, one of them finished, the new job is accepted and eviction makes room; with none
        // finished it is refused.
        if (!other || other->deleted) continue;
        ++live;
        any_finished = any_finished || is_finished(other->status);
    }
    if (live >= kJobLimit && !any_finished)
        throw JobError(ErrorKind::LimitReached,
                       "job limit (" + std::to_string(kJobLimit) +
                           ") reached and every existing job is still active or resumable; delete a job first");
    // A job that cannot reach jobs.json would be lost at the next start, so it is refused here
    // rather than accepted in memory only.
    if (!unreadable_.empty()) throw JobError(ErrorKind::Internal, "could not store the job: " + unreadable_);
    if (keep_damaged_file_)
        throw JobError(ErrorKind::Internal, "could not store the job: the damaged " + path_ + " is kept");
    job->id = next_job_id_locked();
    job->created_at = utc_timestamp_now();
    order_.push_front(job->id);
    controls_[job->id] = std::make_shared<Control>();
    jobs_[job->id] = job;
    // Runs after the insertion, when the new job is still queued and so cannot be the one evicted,
    // and before the persist, so that one write covers both changes.
    evict_finished_locked();
    return persist_locked();
}

std::string JobManager::create(const std::string& name, std::vector<JobStep> steps, const ojson& inputs,
                               bool admin_authorized) {
    return create(name, std::move(steps), JobInputs::of(inputs), admin_authorized);
}

// Takes the mutex twice, to store the job and later to queue it, and holds it neither while
// validating nor while waiting for the disk. Other calls can therefore change or remove the job in
// between.
std::string JobManager::create(const std::string& name, std::vector<JobStep> steps, JobInputs inputs,
                               bool admin_authorized) {
    std::shared_ptr<JobRecord> job = new_record(name, std::move(steps), std::move(inputs), admin_authorized);
    const std::size_t step_count = job->steps.size();
    // Large inputs are written once, here, before any record names them: no later write of jobs.json holds them.
    try {
        job->inputs = stored_inputs(job->inputs);
    } catch (const std::exception& e) {
        throw JobError(ErrorKind::Internal, std::string("could not store the job: ") + e.what());
    }
    uint64_t generation = 0;
    try {
        Lock lock(mutex_);
        generation = store_new_locked(job);
    } catch (...) {
        // No record names the file when storing was refused, so it is removed here. Inputs kept
        // inline have an empty file name and leave nothing to delete. The error code overload
        // keeps a failed removal from replacing the exception that is rethrown.
        if (!job->inputs.file().empty()) {
            std::error_code ignored;
            std::filesystem::remove(utils::utf8_to_path(inputs_path(job->inputs.file())), ignored);
        }
        throw;
    }
    const std::string id = job->id;
    // Gives up this reference so that it does not make edit_locked copy the record at its next
    // change.
    job.reset();
    // Without the mutex, so that the creates of other clients join the same write.
    const std::string failure = writer_.wait_written(generation);
    Lock lock(mutex_);
    // Looked up again because the job may have been paused, interrupted or removed during the
    // wait; the pointer is null once it is erased.
    const JobRecord* held = find_locked(id);
    if (!failure.empty()) {
        if (held && held->status == JobStatus::Queued) {
            erase_locked(id);
            persist_locked();
        }
        throw JobError(ErrorKind::Internal, "could not store the job: " + failure);
    }
    // Queued only now: a job that is not on disk never runs.
    if (held && !held->deleted && held->status == JobStatus::Queued && !stopping_) {
        enqueue(id);
        worker_wake_.notify_all();
    }
    LOG_INFO(kTag) << "created job " << id << " '" << log::excerpt(name) << "' (" << step_count << " steps)";
    return id;
}

std::optional<JobRecord> JobManager::get(const std::string& id) const {
    // Copied without the mutex: a change meanwhile goes to a copy of its own.
    const std::shared_ptr<const JobRecord> held = view(id);
    if (!held) return std::nullopt;
    return *held;
}

// Called ahead of the lookups, since a store that lacks its jobs would otherwise answer that an
// existing job is unknown.
void JobManager::refuse_unread_locked() const {
    if (!unreadable_.empty())
        throw JobError(ErrorKind::Internal, "the jobs are unknown: " + unreadable_ +
                                                " and is left as it is; restart the server once it can read it");
}

// The returned pointer raises the record's use count, which is what makes edit_locked leave this
// version alone and change a copy. A job marked removed is hidden although its record is still
// held.
std::shared_ptr<const JobRecord> JobManager::view(const std::string& id) const {
    std::lock_guard lock(mutex_);
    refuse_unread_locked();
    const auto it = jobs_.find(id);
    if (it == jobs_.end() || it->second->deleted) return nullptr;
    return it->second;
}

ojson JobManager::list_json() const {
    std::lock_guard lock(mutex_);
    refuse_unread_locked();
    ojson out = ojson::array();
    for (const std::string& id : order_) {
        const JobRecord* job = find_locked(id);
        if (job && !job->deleted) out.push_back(job_summary_json(*job));
    }
    return out;
}

// Must be called without the jobs mutex: the writer's snapshot takes that mutex, so waiting with
// it held could never end. A failed write does not undo the change in memory; the caller only
// learns that it was not saved.
void JobManager::wait_durable(uint64_t generation, const char* change) {
    if (generation == 0) return;
    const std::string failure = writer_.wait_written(generation);
    if (!failure.empty())
        throw JobError(ErrorKind::Internal,
                       std::string("the job is ") + change + ", but jobs.json was not saved: " + failure);
}

// For a running job, true means that the request was made, not that the job has stopped: the
// record is left unchanged here and nothing is written. Only a queued job changes state within the
// call.
bool JobManager::interrupt(const std::string& id) {
    Lock lock(mutex_);
    refuse_unread_locked();
    const JobRecord* held = find_locked(id);
    if (!held || held->deleted) return false;
    if (held->status == JobStatus::Queued) {
        const uint64_t generation = stop_queued_locked(id, JobStatus::Interrupted);
        LOG_INFO(kTag) << "interrupted queued job " << id;
        lock.unlock();
        wait_durable(generation, "interrupted");
        return true;
    }
    if (held->status != JobStatus::Running) return false;
    const std::shared_ptr<Control> control = control_for(id);
    // Set before cancel, so that whoever sees the cancellation made here also finds the reason for
    // it.
    control->interrupt_requested = true;
    control->cancel = true;
    LOG_INFO(kTag) << "interrupt requested for job " << id;
    return true;
}

bool JobManager::pause(const std::string& id) {
    Lock lock(mutex_);
    refuse_unread_locked();
    const JobRecord* held = find_locked(id);
    if (!held || held->deleted) return false;
    if (held->status == JobStatus::Queued) {
        const uint64_t generation = stop_queued_locked(id, JobStatus::Paused);
        LOG_INFO(kTag) << "paused queued job " << id;
        lock.unlock();
        wait_durable(generation, "paused");
        return true;
    }
    if (held->status != JobStatus::Running) return false;
    // Leaves cancel alone, so the running operation may finish, unlike with an interrupt.
    control_for(id)->pause_requested = true;
    LOG_INFO(kTag) << "pause requested for job " << id << " (takes effect at next step)";
    return true;
}

bool JobManager::resume(const std::string& id) {
    Lock lock(mutex_);
    refuse_unread_locked();
    if (stopping_) throw JobError(ErrorKind::ShuttingDown, "the server is shutting down");
    const JobRecord* held = find_locked(id);
    if (!held || held->deleted) return false;
    if (held->status != JobStatus::Paused && held->status != JobStatus::Interrupted) return false;
    const std::shared_ptr<Control> control = control_for(id);
    // Flags left over from the earlier pause or interrupt would stop the job again as soon as it
    // ran, so they are cleared before it is queued.
    control->pause_requested = false;
    control->interrupt_requested = false;
    control->cancel = false;
    // From here on use job, not held: edit_locked may have put a copy in the store, and held would
    // then point to the old version. The cursor is not touched, so the job goes on at the step
    // where it stopped.
    JobRecord* job = edit_locked(id);
    job->status = JobStatus::Queued;
    job->error.clear();
    job->stopped_at.clear();
    enqueue(id);
    const uint64_t generation = persist_locked();
    worker_wake_.notify_all();
    LOG_INFO(kTag) << "resumed job " << id << " at step '" << log::printable(log::excerpt(job->cursor)) << "'";
    lock.unlock();
    wait_durable(generation, "resumed");
    return true;
}

bool JobManager::remove(const std::string& id) {
    Lock lock(mutex_);
    refuse_unread_locked();
    const uint64_t generation = remove_locked(id);
    lock.unlock();
    if (generation == kUnknownJob) return false;
    wait_durable(generation, "deleted");
    return true;
}

// There are three cases. The worker's current job is marked deleted and cancelled, as its record
// is still in use. A paused or interrupted job is marked and queued, so that the worker can
// reconcile before erasing it. Any other job, such as a queued or finished one, is erased at once.
uint64_t JobManager::remove_locked(const std::string& id) {
    const JobRecord* held = find_locked(id);
    if (!held || held->deleted) return kUnknownJob;
    if (id == current_) {
        edit_locked(id)->deleted = true;
        const std::shared_ptr<Control> control = control_for(id);
        control->interrupt_requested = true;
        control->cancel = true;
        control->delete_requested = true;
        LOG_INFO(kTag) << "delete requested for active job " << id << " (tombstoned; erased after cleanup)";
        return persist_locked();
    }
    if (held->status == JobStatus::Paused || held->status == JobStatus::Interrupted) {
        // Taken before edit_locked, after which held may no longer point to the stored record.
        const std::string status = job_status_name(held->status);
        edit_locked(id)->deleted = true;
        control_for(id)->delete_requested = true;
        enqueue(id);
        worker_wake_.notify_all();
        LOG_INFO(kTag) << "delete requested for " << status << " job " << id << " (tombstoned; erased after reconcile)";
        return persist_locked();
    }
    erase_locked(id);
    LOG_INFO(kTag) << "deleted job " << id;
    return persist_locked();
}

// The first mutex makes concurrent calls run one after another. The jobs mutex is released before
// the join, because the worker needs it to finish. The flush comes after the join, so that it
// includes the worker's last changes. Clearing the queue does not alter the records, so jobs that
// were waiting keep their queued status.
void JobManager::shutdown() {
    std::lock_guard stopping(shutdown_mutex_);
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();
        for (const auto& [id, control] : controls_) {
            control->interrupt_requested = true;
            control->cancel = true;
        }
    }
    worker_wake_.notify_all();
    // Joining from the worker itself would never return.
    worker_.join();
    wait_persisted();
}

void JobManager::wait_persisted() { writer_.flush(); }

// The id must be in the store, since the edited record is used without a null check; both callers
// have just found it under the same lock.
uint64_t JobManager::stop_queued_locked(const std::string& id, JobStatus status) {
    drop_from_queue(queue_, id);
    JobRecord* job = edit_locked(id);
    job->status = status;
    job->stopped_at = utc_timestamp_now();
    return persist_locked();
}

// An unknown id gets a new entry, so the callers here look the job up first. The shared pointer
// lets a holder keep using the flags after erase_locked has dropped the entry.
std::shared_ptr<JobManager::Control> JobManager::control_for(const std::string& id) {
    std::shared_ptr<Control>& control = controls_[id];
    if (!control) control = std::make_shared<Control>();
    return control;
}

// Does not wake the worker; callers notify worker_wake_ themselves.
void JobManager::enqueue(const std::string& id) { queue_.push_back(id); }

// The pointer is good only while the mutex is held, and only until the record is edited or erased.
// Records marked deleted are returned too, so callers check for that.
const JobRecord* JobManager::find_locked(const std::string& id) const {
    const auto it = jobs_.find(id);
    return it == jobs_.end() ? nullptr : it->second.get();
}

// Copies on write: if a reader holds revision 4, the store gets a copy that becomes revision 5 and
// the reader's stays at 4. An unshared record is changed in place. The revision goes up on every
// call, so call this only when a change follows.
JobRecord* JobManager::edit_locked(const std::string& id) {
    const auto it = jobs_.find(id);
    if (it == jobs_.end()) return nullptr;
    // Only the store holds it, and no one else can take it while the mutex is held.
    if (it->second.use_count() > 1) it->second = std::make_shared<JobRecord>(*it->second);
    ++it->second->revision;
    return it->second.get();
}

void JobManager::erase_locked(const std::string& id) {
    // Must come first, as it reads the record that the next line destroys.
    if (const JobRecord* job = find_locked(id)) release_inputs_locked(*job);
    jobs_.erase(id);
    controls_.erase(id);
    order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
    drop_from_queue(queue_, id);
}

// The counter tells apart jobs created within the same second: after 41 the id ends in -000042.
// Six digits are a minimum width, so 1000000 is written in full.
std::string JobManager::next_job_id_locked() {
    char counter[32];
    std::snprintf(counter, sizeof(counter), "%06" PRIu64, ++counter_);
    return "job-" + utc_text("%Y%m%d-%H%M%S") + "-" + counter;
}

// Counts every held job, including those marked removed, and drops the oldest finished one until
// kJobLimit remain: 51 jobs with one finished become 50. When none is finished it stops, and the
// store may stay above the limit.
void JobManager::evict_finished_locked() {
    while (order_.size() > kJobLimit) {
        const auto oldest_finished = std::find_if(order_.rbegin(), order_.rend(), [this](const std::string& id) {
            const JobRecord* job = find_locked(id);
            return job && is_finished(job->status);
        });
        if (oldest_finished == order_.rend()) return;
        // Passes a copy, because erase_locked changes order_ while it still compares against the
        // id, and a reference into order_ would not survive that.
        erase_locked(std::string(*oldest_finished));
    }
}

}  // namespace nimbo::jobs
