#pragma once
// The failure of a job request or of a job operation: the message is the
// error text, the kind says what went wrong and `code` is its HTTP status.
// Kinds in use: InvalidRequest (400) a malformed job body or parameters,
// AdminRequired (403), NotFound (404) unknown or not downloaded model,
// TooLarge (413) media output over the job media limit, BackendFailed (424)
// a backend answered with an error or without a result, LimitReached (429)
// job limit, Cancelled (499) interrupted, Internal (500) other load failure,
// NotAvailable (501) operation not available, NoOutput (502), ShuttingDown (503).

#include <string>

#include "server/service_errors.h"

namespace nimbo::jobs {

class JobError : public NimboException {
public:
    JobError(ErrorKind kind, const std::string& message) : NimboException(kind, message), code(http_status(kind)) {}

    int code;
};

}  // namespace nimbo::jobs
