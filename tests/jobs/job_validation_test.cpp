// The whole-job check of a definition's steps.

#include "server/jobs/job_validation.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/jobs/job_test_steps.h"

namespace {

using nimbo::jobs::validate_job_steps;
using nimbo::testing::steps_of;

// Each case pairs a step list with the full error text, compared exactly, so rewording a message
// in the validator breaks its case here. Where a list holds two problems, the expected text also
// pins the order in which the checks run.
TEST(JobValidation, RefusesTheFirstProblemWithItsText) {
    // Op names match by case: "load" is in this set, yet the case with "Load" expects an unknown
    // op.
    const std::set<std::string> ops = {"echo", "load", "sleep"};
    // Step numbers in messages count from 0: in the second case the third entry has no id, and the
    // text says step 2. Targets must point strictly forward, so a step naming itself is refused
    // just like one naming an earlier step.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"([])", "a job needs at least one step"},
        {R"([{"id": "a", "op": "echo"}, {"id": "b", "op": "echo"}, {"op": "echo"}])", "step 2 has an empty id"},
        {R"([{"id": "inputs", "op": "echo"}])", "step id 'inputs' is reserved"},
        {R"([{"id": "a.b", "op": "echo"}])", "step id 'a.b' must not contain '.'"},
        // Every id is checked before any op: the later unknown op is not reported.
        {R"([{"id": "a", "op": "nope"}, {"id": "b", "op": "echo"}, {"id": "a", "op": "echo"}])",
         "duplicate step id 'a'"},
        {R"([{"id": "a"}])", "step 'a' has no op"},
        {R"([{"id": "a", "op": "Load"}])", "step 'a' uses unknown op 'Load'"},
        {R"([{"id": "a", "op": "echo", "when": "flag == 'yes'"}])",
         "step 'a' when: unexpected identifier 'flag' in expression"},
        {R"([{"id": "a", "op": "echo", "when": "  "}])", "step 'a' when: unexpected token in expression"},
        {R"([{"id": "a", "op": "echo"}, {"id": "b", "op": "echo", "on_done": "b"}])",
         "on_done target 'b' in step 'b' must reference a later step (no loops)"},
        {R"([{"id": "a", "op": "echo", "on_done": "zz"}])", "on_done target 'zz' in step 'a' is not a known step id"},
        {R"([{"id": "a", "op": "echo", "branch": [{"when": "1"}]}, {"id": "b", "op": "echo"}])",
         "a branch case in step 'a' has no goto"},
        {R"([{"id": "a", "op": "echo"}, {"id": "b", "op": "echo", "branch": [{"goto": "a"}]}])",
         "branch goto target 'a' in step 'b' must reference a later step (no loops)"},
        {R"([{"id": "a", "op": "echo", "branch": [{"when": "(1", "goto": "b"}]}, {"id": "b", "op": "echo"}])",
         "step 'a' branch when: missing ) in expression"},
        {R"([{"id": "a", "op": "echo", "on_fail": ""}])", "on_fail target '' in step 'a' is not a known step id"},
        {R"([{"id": "a", "op": "echo", "on_fail": "end"}])", "on_fail target 'end' in step 'a' is not a known step id"},
        {R"([{"id": "a", "op": "echo"}, {"id": "b", "op": "echo", "on_fail": "a"}])",
         "on_fail target 'a' in step 'b' must reference a later step (no loops)"},
    };
    // The step text is streamed into the failure output because the cases share this one line, and
    // EXPECT_EQ lets the remaining cases run after a mismatch.
    for (const auto& [steps, message] : cases) EXPECT_EQ(validate_job_steps(steps_of(steps), ops), message) << steps;
}

// An empty string from the validator means the steps are accepted.
TEST(JobValidation, AcceptsForwardTargetsAndWellFormedConditions) {
    const std::set<std::string> ops = {"echo"};
    // These sit just beside refused forms: "Inputs" passes while "inputs" is reserved, "abort" and
    // "continue" pass as on_fail values though no step has those ids, and an empty branch
    // condition passes while a blank "  " step condition does not.
    const std::vector<std::string> valid = {
        R"([{"id": "a", "op": "echo"}])",
        R"([{"id": "Inputs", "op": "echo"}])",
        R"([{"id": "a", "op": "echo", "on_fail": "abort"}, {"id": "b", "op": "echo", "on_fail": "continue"}])",
        R"([{"id": "a", "op": "echo", "when": "${inputs.flag} == 'yes'", "on_done": "c", "on_fail": "b",
             "branch": [{"when": "", "goto": "c"}, {"when": "${a.n} > 1", "goto": "b"}]},
            {"id": "b", "op": "echo"}, {"id": "c", "op": "echo"}])",
    };
    for (const std::string& steps : valid) EXPECT_EQ(validate_job_steps(steps_of(steps), ops), "") << steps;
}

}  // namespace
