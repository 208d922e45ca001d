#pragma once
// What a job operation raised: the code and message of its JobError.

#include <string>
#include <utility>

#include "server/jobs/job_error.h"

namespace nimbo::testing {

// {code, message} of the JobError the call raises; {0, ""} when it returns.
// Any other exception passes.
template <typename Call>
std::pair<int, std::string> job_error_of(Call&& call) {
    try {
        call();
    } catch (const jobs::JobError& e) {
        return {e.code, e.what()};
    }
    return {0, ""};
}

}  // namespace nimbo::testing
