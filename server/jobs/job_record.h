#pragma once
// A job as the job manager holds it: its steps with their run state, its
// inputs, its context and its time stamps. Job documents keep the order of
// their object members (ojson), unlike the sorted documents of the rest of
// the server.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/jobs/job_inputs.h"

namespace nimbo::jobs {

enum class StepStatus { Pending, Running, Completed, Failed, Skipped };

// Declared in this order; "finished" means Completed or Failed, "resumable"
// Paused or Interrupted.
enum class JobStatus { Queued, Running, Paused, Interrupted, Completed, Failed };

// One conditional successor of a step.
struct BranchCase {
    std::string when{};   // a condition; empty matches always
    std::string goto_{};  // the id of a later step ("goto" in JSON)
};

struct JobStep {
    // What the job's definition gives.
    std::string id{};
    std::string op{};
    ojson params = ojson::object();
    std::string when{};               // empty: always run
    ojson extract = ojson::object();  // context key -> dotted path into the result
    std::string on_done{};
    std::vector<BranchCase> branch{};
    std::string on_fail = "abort";  // "abort", "continue" or a later step's id
    // The run state the worker keeps.
    StepStatus status = StepStatus::Pending;
    bool failure_handled = false;  // failed, and on_fail carried the job on
    int64_t duration_ms = 0;
    std::string error{};
    ojson output = ojson::object();
};

struct JobRecord {
    std::string id{};
    std::string name{};
    JobStatus status = JobStatus::Queued;
    bool deleted = false;  // tombstone: removed, erased once the worker has cleaned up
    // The creator held admin authorization: its load steps may change backend
    // arguments, whatever their references resolve to.
    bool admin_authorized = false;
    JobInputs inputs{};
    // The context the steps read, without its first member "inputs", which is
    // the job's inputs: each completed step's output under its id and the
    // values its extract names under their keys. It holds "inputs" (first)
    // only when an extract put another value there.
    ojson context = ojson::object();
    // Bytes of media that extraction wrote into the context, per context key.
    std::map<std::string, uint64_t> media_extract_bytes{};
    std::vector<JobStep> steps{};
    std::string cursor{};  // the next step's id; empty when none is left
    // UTC, "%Y-%m-%dT%H:%M:%SZ"; empty means not set.
    std::string created_at{};
    std::string started_at{};   // the first run
    std::string finished_at{};  // completed or failed
    std::string stopped_at{};   // the last pause or interruption; cleared by resume
    std::string summary{};      // only ever read from jobs.json
    std::string error{};        // why the job failed or stopped; cleared by resume
    // In memory only: counted up by every change of the record, so that a
    // text written of it before the change is known to be stale; 0 is the
    // record as jobs.json's reader found it.
    uint64_t revision = 0;
    // The file of its own (in the job records directory) that held the record
    // when jobs.json was read, and its text's SHA-256: it holds the record
    // while `revision` is 0. Empty when jobs.json held it.
    std::string record_file{};
    std::string record_sha256{};
};

}  // namespace nimbo::jobs
