#pragma once
// The failure of a job request or of a job operation: the message is the
// error text, `code` an HTTP-style status. Codes in use: 400 bad
// specification or parameters, 404 unknown or not downloaded model, 413 media
// output over the job media limit, 424 a backend answered with an error or
// without a result, 429 job limit, 499 interrupted, 500 other load failure,
// 501 operation not available, 502 no output, 503 shutting down.

#include <stdexcept>
#include <string>

namespace nimbo::jobs {

class JobError : public std::runtime_error {
public:
    JobError(int status, const std::string& message) : std::runtime_error(message), code(status) {}

    int code;
};

}  // namespace nimbo::jobs
