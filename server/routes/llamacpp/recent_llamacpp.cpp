#include "server/routes/llamacpp/recent_llamacpp.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/core/backend_replies.h"
#include "server/core/error_bodies.h"
#include "server/core/route_docs.h"
#include "server/core/route_helpers.h"
#include "server/router/router.h"
#include "server/utils/log/log.h"

namespace nimbo {

namespace {

inline const RouteErrorDoc kNoModelLoadedError{ErrorKind::ModelNotLoaded, "", "No model is loaded"};
inline const RouteErrorDoc kNotLlamaCppError{400, "", "The most recently used model is not a llama.cpp model"};

// The router's answer when it found no server that can take the request: none
// loaded, or the one it chose went away.
bool is_model_not_loaded(const json& answer) {
    if (!answer.is_object()) return false;
    const auto error = answer.find("error");
    if (error == answer.end() || !error->is_object()) return false;
    const auto type = error->find("type");
    return type != error->end() && *type == "model_not_loaded";
}

void answer_no_model(const std::string& what, httplib::Response& response) {
    LOG_TRACE("Server") << "No model loaded for " << log::excerpt(what);
    write_plain_error(response, kNoModelLoadedError, "No model loaded for " + what);
}

}  // namespace

std::vector<RouteErrorDoc> recent_llamacpp_error_docs() {
    return {kNoModelLoadedError, kNotLlamaCppError, kBackendError, kUnexpectedError};
}

void write_backend_answer(const json& answer, httplib::Response& response) {
    if (answer.is_object() && answer.contains("error")) {
        write_backend_response(answer, response, kBackendError);
        return;
    }
    write_json_answer(response, 200, answer);
}

void serve(Router& router, httplib::Response& response, const std::string& what, const std::function<json()>& call) {
    if (!router.has_alive_server()) return answer_no_model(what, response);
    const json answer = call();
    // The check and the router's choice lock apart: a server evicted in
    // between is as absent as one never loaded.
    if (is_model_not_loaded(answer)) return answer_no_model(what, response);
    write_backend_answer(answer, response);
}

}  // namespace nimbo
