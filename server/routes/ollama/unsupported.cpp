#include "server/routes/ollama/unsupported.h"

#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "server/core/error_bodies.h"
#include "server/core/route_schemas.h"
#include "server/routes/ollama/ollama_route_helpers.h"

namespace nimbo {

namespace {

inline const RouteArg kDigestArg =
    path_arg("digest", kIdSchema, "SHA256 digest of the blob.", {.required = true, .supported = Support::NotAvailable});

void refuse(ServerContext*, RouteRequest&, httplib::Response& response) {
    write_plain_error(response, kOllamaUnsupportedError, "not supported by Nimbari");
}

// One refused operation, described by the record given: a Raw body and the
// 501 refusal.
RouteRecord unsupported_route(RouteSpec spec) {
    spec.errors = {kOllamaUnsupportedError};
    spec.request_format = RequestFormat::Raw;
    return {.spec = ollama_route_spec(std::move(spec)), .handle = refuse};
}

}  // namespace

// HEAD, which the HTTP library answers through GET, is how a client asks
// whether a blob is here before it uploads one: a 404 would have it send a
// whole model file only to be refused.
RouteRecord make_ollama_blobs_route() {
    return unsupported_route(RouteSpec{.id = "ollama.blobs",
                                       .methods = {"GET", "POST"},
                                       .paths = {"/api/blobs/{digest}"},
                                       .prefixes = PathScope::Root,
                                       .args = {kDigestArg}});
}

RouteRecord make_ollama_copy_route() {
    return unsupported_route(
        RouteSpec{.id = "ollama.copy", .methods = {"POST"}, .paths = {"/api/copy"}, .prefixes = PathScope::Root});
}

RouteRecord make_ollama_create_route() {
    return unsupported_route(
        RouteSpec{.id = "ollama.create", .methods = {"POST"}, .paths = {"/api/create"}, .prefixes = PathScope::Root});
}

RouteRecord make_ollama_push_route() {
    return unsupported_route(
        RouteSpec{.id = "ollama.push", .methods = {"POST"}, .paths = {"/api/push"}, .prefixes = PathScope::Root});
}

}  // namespace nimbo
