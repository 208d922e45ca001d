#pragma once
// Job steps written as JSON text in tests.

#include <string>
#include <vector>

#include "server/jobs/job_json.h"

namespace nimbo::testing {

inline std::vector<jobs::JobStep> steps_of(const std::string& text) {
    std::vector<jobs::JobStep> steps;
    for (const jobs::ojson& step : jobs::ojson::parse(text)) steps.push_back(jobs::job_step_from_json(step));
    return steps;
}

}  // namespace nimbo::testing
