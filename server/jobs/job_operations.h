#pragma once
// The fourteen operations a job step may name, and the record of functions
// through which they reach the services. The operations are thin: they read
// at most one parameter and forward to the record, whose members are bound
// above this floor (services/job_ops) and handed down once at start-up.

#include <atomic>
#include <functional>
#include <string>

#include "server/jobs/job_op_table.h"
#include "server/jobs/job_record.h"

namespace nimbo::jobs {

// What the operations and the worker's hooks call. Every JSON argument and
// result is of the ordered kind; `params` is the step's evaluated params and
// `cancel` the running job's flag, only read. An empty member makes its
// operation fail 501 "<op> op not available" (or answer {} for the three
// read-only ones); the hooks are moved into the table unchanged.
struct OpProviders {
    std::function<ojson()> system_info{};
    std::function<ojson()> system_stats{};
    std::function<ojson()> models{};
    std::function<ojson(const std::string& name)> model{};  // null for an unknown model
    // `admin_authorized`: the job's creator held admin authorization.
    std::function<ojson(const ojson& params, bool admin_authorized, const std::atomic<bool>& cancel)> load{};
    std::function<ojson(const ojson& params, const std::atomic<bool>& cancel)> unload{};
    std::function<ojson(const ojson& params, const std::atomic<bool>& cancel)> chat{};
    std::function<ojson(const ojson& params, const std::string& job_id, const std::atomic<bool>& cancel)>
        generate_video{};
    std::function<ojson(const ojson& params, const std::atomic<bool>& cancel)> image_generations{};
    std::function<ojson(const ojson& params, const std::atomic<bool>& cancel)> image_edits{};
    std::function<ojson(const ojson& params, const std::atomic<bool>& cancel)> image_variations{};
    std::function<ojson(const ojson& params, const std::atomic<bool>& cancel)> audio_speech{};
    std::function<ojson(const ojson& params, const std::atomic<bool>& cancel)> audio_generations{};
    std::function<ojson(const ojson& params, const std::atomic<bool>& cancel)> model_3d_generations{};
    std::function<bool(const std::string& job_id, const std::atomic<bool>* cancel)> acquire_exclusive_slot{};
    std::function<void()> release_exclusive_slot{};
    std::function<void(const std::string& job_id)> reconcile_job_models{};
    std::function<bool(const std::string& job_id, const ojson& manifest, bool admin_authorized,
                       const std::atomic<bool>* cancel)>
        restore_job_models{};
    std::function<void(const std::string& job_id)> forget_job{};
};

// The table of the fourteen operations, each with its own copy of the
// providers, and the five hooks moved out of them. Exclusive: load, unload,
// chat and the six media operations; generate_video runs beside other work.
// sleep refuses (JobError 400, also before the job is accepted unless it is a
// reference) an "ms" that is no number, below 0 or more than a 64-bit integer
// holds.
JobOpTable build_job_op_table(OpProviders providers);

}  // namespace nimbo::jobs
