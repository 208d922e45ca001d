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

// One refused operation, described by the record given: POST at its path
// (Root scope), a Raw body and the 501 refusal.
class UnsupportedRoute final : public ApiRoute {
public:
    UnsupportedRoute(ServerContext* context, RouteSpec spec) : ApiRoute(context), spec_(refused(std::move(spec))) {}

    RouteSpec spec() const override { return spec_; }

    void handle(RouteRequest&, httplib::Response& response) override {
        write_plain_error(response, kOllamaUnsupportedError, "not supported by Nimbari");
    }

private:
    static RouteSpec refused(RouteSpec spec) {
        spec.methods = {"POST"};
        spec.errors = {kOllamaUnsupportedError};
        spec.request_format = RequestFormat::Raw;
        return ollama_route_spec(std::move(spec));
    }

    RouteSpec spec_;
};

}  // namespace

std::unique_ptr<ApiRoute> make_ollama_blobs_route(ServerContext* context) {
    return std::make_unique<UnsupportedRoute>(
        context,
        RouteSpec{
            .id = "ollama.blobs", .paths = {"/api/blobs/{digest}"}, .summary = "Upload a blob", .args = {kDigestArg}});
}

std::unique_ptr<ApiRoute> make_ollama_copy_route(ServerContext* context) {
    return std::make_unique<UnsupportedRoute>(
        context, RouteSpec{.id = "ollama.copy", .paths = {"/api/copy"}, .summary = "Copy a model"});
}

std::unique_ptr<ApiRoute> make_ollama_create_route(ServerContext* context) {
    return std::make_unique<UnsupportedRoute>(
        context, RouteSpec{.id = "ollama.create",
                           .paths = {"/api/create"},
                           .summary = "Create a model from a Modelfile",
                           .description = "Register a model with [`POST /v1/pull`](#post-v1pull) instead."});
}

std::unique_ptr<ApiRoute> make_ollama_push_route(ServerContext* context) {
    return std::make_unique<UnsupportedRoute>(
        context, RouteSpec{.id = "ollama.push", .paths = {"/api/push"}, .summary = "Push a model to a registry"});
}

}  // namespace nimbo
