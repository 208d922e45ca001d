#pragma once
// The job operations' way to the services: JobOps::build binds each provider
// of the operation table to the router, the model manager, the model loader,
// the model JSON view and the metrics platform of a ServerContext, and makes
// the job model state the exclusive-slot hooks share. Called once while the
// server is assembled, before the JobManager.

#include <memory>

#include "server/jobs/job_operations.h"

namespace nimbo {

struct ServerContext;

namespace jobs {
class JobModelStates;
}  // namespace jobs

class JobOps {
public:
    // Every provider is filled; each holds the service pointers it needs and,
    // where it uses it, the shared model state (`states`, when given, gets it
    // too, for a caller that looks at it). Backend arguments in a load step's
    // options are refused while an admin key is configured.
    static jobs::OpProviders build(const ServerContext& context,
                                   std::shared_ptr<jobs::JobModelStates>* states = nullptr);
};

}  // namespace nimbo
