#pragma once
// The catalogue of job operations the job manager owns and its worker calls:
// for each operation name the function that performs it and whether a job
// using it must hold the router's exclusive session, plus the five hooks the
// worker calls around a job. The operations that reach the router and the
// model manager are bound above this folder and handed in as functions; the
// table is complete before the worker starts and read-only afterwards, so
// lookups take no lock.

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "server/jobs/job_record.h"

namespace nimbo::jobs {

// Called on the job worker thread with the step's params after reference
// resolution, a context object with "_job_id" set to the job's id (and
// "_admin_authorized": true when its creator held admin authorization) that
// is a copy of the job's context when the operation reads it, and the job's
// cancel flag, which other threads set on interrupt, removal
// and shutdown. The result becomes the step's output; a failure is thrown
// (JobError for the operation's own checks) and becomes the step's error.
using JobOpFunction = std::function<ojson(const ojson& params, const ojson& context, const std::atomic<bool>& cancel)>;

struct JobOp {
    JobOpFunction run{};
    bool exclusive = false;  // a job with such a step runs under the router's exclusive session
    // The operation reads the job's context: it is copied for each run, a
    // cost that grows with the job's steps.
    bool reads_context = false;
    // Refuses, before the job is accepted, step params the operation can
    // never run with (JobError 400); references are left to the run. Empty:
    // every params object is taken.
    std::function<void(const ojson& params)> check{};
};

struct JobOpTable {
    // Begins the job's exclusive router session; false when the wait for it
    // was cancelled through the flag.
    std::function<bool(const std::string& job_id, const std::atomic<bool>* cancel)> acquire_exclusive{};
    // Ends the exclusive session.
    std::function<void()> release_exclusive{};
    // Reconciles the models the job loaded (after an interruption).
    std::function<void(const std::string& job_id)> reconcile_models{};
    // Brings back the models of `manifest` (model name -> the params of the
    // "load" step that loaded it) before a resumed job goes on; false refuses.
    // `admin_authorized`: the job's creator held admin authorization.
    std::function<bool(const std::string& job_id, const ojson& manifest, bool admin_authorized,
                       const std::atomic<bool>* cancel)>
        restore_models{};
    // Drops the job's model state.
    std::function<void(const std::string& job_id)> forget_job{};
    // By name, in byte order of the names.
    std::map<std::string, JobOp> ops{};

    // Inserts or replaces the operation of that name.
    void add(const std::string& name, JobOp op);
    // The operation of exactly that name (case-sensitive), or null.
    const JobOp* find(const std::string& name) const;
    // Every operation name, sorted.
    std::set<std::string> names() const;
};

}  // namespace nimbo::jobs
