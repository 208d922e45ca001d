#pragma once
// The JSON form of jobs and steps: what a create request's steps are read
// with, what the job routes answer and what jobs.json holds. Members are
// written in a fixed order and optional ones only when set, so that a step
// written and read back comes back unchanged (a null or empty-array output or
// extract reads back as an empty object).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/jobs/job_ordered_json.h"
#include "server/jobs/job_record.h"

namespace nimbo::jobs {

// Missing members take the JobStep defaults. "params" and "extract" are taken
// only when objects, "branch" only when an array; a status text other than
// "running", "completed", "failed" or "skipped" reads as pending. A member of
// the wrong type, or a step or branch case that is no object, raises the JSON
// library's type error. A fractional "duration_ms" is truncated.
JobStep job_step_from_json(const ojson& step);
BranchCase branch_case_from_json(const ojson& branch_case);

// The steps of a job definition (the create request's body): those of
// "definition" when it is an object holding "steps", else the top-level
// "steps", else none; each read as a stored step is. The run state a client
// may send with a step (status, output, error, duration_ms,
// failure_handled) is dropped: a new job's steps start pending, so no client
// can mark a step done or make a job claim an output it did not produce. A
// member of the wrong type throws the JSON library's type error.
std::vector<JobStep> job_steps_of_definition(const ojson& definition);

// "id", "op", "params", "status", "duration_ms", then when set: "when",
// "extract", "on_done", "branch", "on_fail" (not "abort"), "failure_handled"
// (true), "error", "output" (not null, {} or []).
ojson job_step_to_json(const JobStep& step);
// {"when", "goto"}.
ojson branch_case_to_json(const BranchCase& branch_case);

// "queued", "running", "paused", "interrupted", "completed"; "failed" for
// any other value.
std::string job_status_name(JobStatus status);
// The step status texts; "skipped" for a value outside the enumeration.
std::string step_status_name(StepStatus status);

// The context the steps read: "inputs" (the job's, unless the context holds
// its own) first, then the context's members.
ojson full_context(const JobRecord& job);

// "id", "name", "status", "inputs", "context" (full_context), "steps",
// "cursor", "created_at", then when set: "media_extract_bytes" (not with
// `media_account` false), "deleted" (true), "started_at", "finished_at",
// "stopped_at", "summary", "error".
ojson job_to_json(const JobRecord& job);
// job_to_json's compact text (non-ASCII as it is), written with the inputs'
// text as it is held, so that no document of them is built.
std::string job_json_text(const JobRecord& job, bool media_account = true);

// A record as jobs.json holds it: job_to_json with the inputs once, either
// under "inputs" or, for inputs in a file of their own, as "inputs_file":
// {"name", "sha256"} in their place, without "inputs" in the context when it
// holds the job's inputs, and "admin_authorized" (only true) last.
ojson job_to_stored_json(const JobRecord& job);

// The inverse of job_to_json and job_to_stored_json for one record of
// jobs.json: missing members take the JobRecord defaults ("status" missing
// reads as queued, an unknown status text as failed); "steps" and
// "media_extract_bytes" are read only when an array and an object; a context
// "inputs" equal to the job's inputs is left out of the record's context. For
// "inputs_file" the record's inputs are {} in that file, for the caller to
// read. A member of the wrong type raises the JSON library's type error.
JobRecord job_from_json(const ojson& job);

// The text of jobs.json holding these records in this order:
// {"version": 1, "id_counter": n, "jobs": [...]} ("id_counter", the number of
// the newest id issued, only when not 0), indented by two spaces, non-ASCII
// text as it is (bytes that are no UTF-8 become U+FFFD), no line break at the end.
std::string jobs_file_text(const std::vector<const JobRecord*>& records, uint64_t id_counter = 0);
// One record's part of that text: job_to_stored_json indented to its place in
// the array, without the separator after it. A JSON text itself, as the file
// of a record kept apart holds it.
std::string stored_record_text(const JobRecord& record);
// The part in place of a record that a file of its own holds:
// {"id", "record_file": {"name", "sha256"}}, indented as stored_record_text.
std::string record_reference_text(const std::string& id, const std::string& file, const std::string& sha256);
// jobs_file_text of the records whose stored_record_text these are.
std::string jobs_file_text(const std::vector<const std::string*>& record_texts, uint64_t id_counter);

}  // namespace nimbo::jobs
