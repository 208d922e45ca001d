#pragma once
// The check of a job's steps as a whole before the job is accepted: usable
// unique ids, known operations, well-formed conditions, and jump targets that
// only lead to later steps, so that every job moves forward and ends.
// Params, extract and inputs are not examined.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "server/jobs/job_record.h"

namespace nimbo::jobs {

// The first problem found, in a fixed order (ids of every step first, then
// each step's op, when, on_done, branch cases and on_fail), or empty when the
// steps are valid. Throws nothing of its own.
std::string validate_job_steps(const std::vector<JobStep>& steps, const std::set<std::string>& op_names);

// A step's reference to another step.
struct StepReference {
    std::string field;   // the member that holds it: "on_done", "branch goto", "on_fail"
    std::string target;  // the step id it names
};

// The refusal of the reference of step `index`: its target unknown, or not
// after that step; empty when it names a later step. `ids` maps every step
// id to its index.
std::string check_step_target(const std::vector<JobStep>& steps, const std::map<std::string, std::size_t>& ids,
                              std::size_t index, const StepReference& reference);

// Empty when the condition is empty or well-formed; else label + ": " + the
// syntax error.
std::string expression_error(const std::string& label, const std::string& condition);

}  // namespace nimbo::jobs
