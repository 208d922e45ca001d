/*
 * Refuses a job whose steps could not run forward to an end, giving the first problem found as
 * text, or an empty string. validate_job_steps works in two passes: id_problem fills a map from id
 * to index, and step_problem then checks each step against it. The map has to be complete before
 * the second pass, because a jump names a later step that a single pass would not have met yet.
 */
#include "server/jobs/job_validation.h"

#include "server/jobs/job_expression.h"
#include "server/utils/log/log.h"

namespace nimbo::jobs {
namespace {

using StepIndex = std::map<std::string, std::size_t>;

// A client's id or target as a refusal quotes it.
// Built by appending: GCC 12 takes "'" + std::string&& for an overlapping copy.
std::string quoted(const std::string& text) {
    std::string out = "'";
    out += log::excerpt(text);
    out += '\'';
    return out;
}

// The first pass: every id usable and unique; fills `ids`.
std::string id_problem(const std::vector<JobStep>& steps, StepIndex& ids) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const std::string& id = steps[i].id;
        if (id.empty()) return "step " + std::to_string(i) + " has an empty id";
        // A step's output is stored in the context under the step's id, where "inputs" stands for
        // the job's inputs.
        if (id == "inputs") return "step id 'inputs' is reserved";
        if (id.find('.') != std::string::npos) return "step id " + quoted(id) + " must not contain '.'";
        if (!ids.emplace(id, i).second) return "duplicate step id " + quoted(id);
    }
    return {};
}

std::string step_problem(const std::vector<JobStep>& steps, const StepIndex& ids, std::size_t j,
                         const std::set<std::string>& op_names) {
    const JobStep& step = steps[j];
    const std::string s = quoted(step.id);
    if (step.op.empty()) return "step " + s + " has no op";
    if (!op_names.count(step.op)) return "step " + s + " uses unknown op " + quoted(step.op);
    // Only the syntax is checked here; a condition that fails when evaluated fails the job at run
    // time.
    if (std::string e = expression_error("step " + s + " when", step.when); !e.empty()) return e;
    if (!step.on_done.empty()) {
        if (std::string e = check_step_target(steps, ids, j, {.field = "on_done", .target = step.on_done}); !e.empty())
            return e;
    }
    for (const BranchCase& c : step.branch) {
        if (c.goto_.empty()) return "a branch case in step " + s + " has no goto";
        if (std::string e = check_step_target(steps, ids, j, {.field = "branch goto", .target = c.goto_}); !e.empty())
            return e;
        if (std::string e = expression_error("step " + s + " branch when", c.when); !e.empty()) return e;
    }
    // The two words are taken before ids are looked up, so a step whose id is "abort" or
    // "continue" cannot be an on_fail target.
    if (step.on_fail != "abort" && step.on_fail != "continue")
        return check_step_target(steps, ids, j, {.field = "on_fail", .target = step.on_fail});
    return {};
}

}  // namespace

std::string expression_error(const std::string& label, const std::string& condition) {
    if (condition.empty()) return {};
    const std::string error = check_expression(condition);
    return error.empty() ? error : label + ": " + error;
}

std::string check_step_target(const std::vector<JobStep>& steps, const StepIndex& ids, std::size_t index,
                              const StepReference& reference) {
    const auto it = ids.find(reference.target);
    const std::string where =
        reference.field + " target " + quoted(reference.target) + " in step " + quoted(steps[index].id);
    if (it == ids.end()) return where + " is not a known step id";
    // From step 2 a jump may lead to step 3 or beyond; step 2 itself and step 1 are refused, which
    // is what rules out a cycle.
    if (it->second <= index) return where + " must reference a later step (no loops)";
    return {};
}

std::string validate_job_steps(const std::vector<JobStep>& steps, const std::set<std::string>& op_names) {
    if (steps.empty()) return "a job needs at least one step";
    StepIndex ids;
    if (std::string e = id_problem(steps, ids); !e.empty()) return e;
    for (std::size_t j = 0; j < steps.size(); ++j) {
        if (std::string e = step_problem(steps, ids, j, op_names); !e.empty()) return e;
    }
    return {};
}

}  // namespace nimbo::jobs
