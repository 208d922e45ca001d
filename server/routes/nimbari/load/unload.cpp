// POST unload: frees one loaded model, or every one, while the server runs on.

#include <string>

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/core/route_schemas.h"
#include "server/router/router.h"
#include "server/routes/nimbari/load/load_routes.h"
#include "server/service_errors.h"
#include "server/utils/log/log.h"

namespace nimbo {

namespace {

constexpr const char* kTag = "Server";

// An omitted name means every model, so the schema refuses an empty string: handle_unload() uses
// the empty string internally for that same meaning and could not tell the two apart.
const RouteArg kUnloadModelArg = body_arg("model_name", kNonEmptyStringSchema,
                                          "The model to unload; omit it to unload every model. An empty name is "
                                          "refused, so that a name lost on the client's side never unloads everything.",
                                          {.aliases = {"model"}});
const RouteErrorDoc kModelNotLoadedError{ErrorKind::ModelNotLoaded, "",
                                         "The named model is not loaded, which includes an omni collection, whose "
                                         "components are unloaded by their own names"};

// The body is optional because a request without one is a valid way to unload every model.
// `model_name` is likewise not among the required reply fields, since it is present only when one
// model was named.
RouteSpec unload_spec() {
    return RouteSpec{
        .id = "nimbari.unload",
        .methods = {"POST"},
        .paths = {"unload"},
        .args = {kUnloadModelArg},
        .responses = {{ResponseFormat::Json,
                       object_schema(
                           {{"status", described(const_schema("success"), "Always `success`.")},
                            {"message",
                             described(kStringSchema, "A confirmation that one model, or every model, was unloaded.")},
                            {"model_name", described(kStringSchema, "Only when one model was unloaded.")}},
                           {"status", "message"})}},
        .errors = {kInvalidJsonError, kInvalidArgumentError, kModelNotLoadedError, kUnexpectedError},
        .request_format = RequestFormat::OptionalJson};
}

// Uses one string for both cases: empty stands for every model, anything else for one. No
// exception is caught here, so a failed unload leaves before a success answer is built.
void handle_unload(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    LOG_INFO(kTag) << "Unload request received";
    LOG_DEBUG(kTag) << "Request method: " << request.request->method
                    << ", body length: " << request.request->body.size();
    LOG_DEBUG(kTag) << "Content-Type: " << log::excerpt(request.request->get_header_value("Content-Type"));
    std::string name = request.has_arg(kUnloadModelArg) ? request.get(kUnloadModelArg).get<std::string>() : "";
    // Resolving is skipped for the empty string, which must reach the router unchanged. Unlike the
    // load route, this one lets the resolver accept a latest tag.
    if (!name.empty()) name = resolve_model_name(ctx, name, /*allow_latest_tag=*/true);
    // Must come before the answer is put together, since the log lines and messages below state
    // that the unload has succeeded.
    ctx->router->unload_model(name);
    json body = {{"status", "success"}};
    // Tests the same string the router was given, so the message matches what was unloaded.
    // `model_name` carries the resolved name, which may differ from the one the client sent.
    if (name.empty()) {
        LOG_INFO(kTag) << "All models unloaded successfully";
        body["message"] = "All models unloaded successfully";
    } else {
        LOG_INFO(kTag) << "Model '" << log::excerpt(name) << "' unloaded successfully";
        body["message"] = "Model unloaded successfully";
        body["model_name"] = name;
    }
    write_json_answer(response, 200, body);
}

}  // namespace

// Sets a failure reply of its own, which the load route's record does not; it concerns exceptions
// that leave handle_unload().
RouteRecord make_unload_route() {
    return {.spec = unload_spec(), .handle = handle_unload, .failure = kPlainErrorReply};
}

}  // namespace nimbo
