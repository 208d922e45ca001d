#pragma once
// The model registration service: what the management and Ollama-style
// pull and delete routes share to delete a model after unloading it, to
// refuse network work while the server is offline, and to answer deletion
// failures. Free operations on the server's services; no state.

#include <exception>

#include "server/core/route_spec.h"

namespace httplib {
struct Response;
}  // namespace httplib

namespace nimbo {

struct ServerContext;

inline const RouteErrorDoc kDeleteFailedError{
    500, "",
    "Deleting fails for another reason, for example for an `extra.` model, a file that stays locked after the "
    "retries, or a failed unload"};
inline const RouteErrorDoc kOfflineError{400, "nimbarid_offline", "`offline` is set to `true`"};

class ModelRegistrationService {
public:
    // Unloads the model when it is loaded, then deletes it through the model
    // manager, trying again three times, 5 s apart, while a file is in use.
    // Throws the last failure ("Model not found: <name>" for no model).
    static void delete_model_files(const ServerContext& ctx, const std::string& model);

    // True, after answering 400 "nimbarid_offline", when the server is offline.
    static bool reject_if_offline(const ServerContext& ctx, httplib::Response& response);
};

// {"error": message}: the caller's not-found status when the message says
// "Model not found" or "not supported", else 500.
void respond_delete_error(const std::exception& error, const RouteErrorDoc& not_found, httplib::Response& response);

}  // namespace nimbo
