#include "server/routes/ollama/unsupported.h"
#include "server/core/route_schemas.h"

#include <nlohmann/json.hpp>

#include "server/routes/ollama/ollama_route_helpers.h"

namespace nimbo {

namespace {

inline const RouteArg kDigestArg =
    path_arg("digest", kIdSchema, "SHA256 digest of the blob.", {.required = true, .supported = Support::NotAvailable});

class BlobsRoute final : public OllamaUnsupportedRoute {
public:
    using OllamaUnsupportedRoute::OllamaUnsupportedRoute;
    RouteSpec spec() const override {
        return unsupported_spec(
            {.id = "ollama.blobs", .paths = {"/api/blobs/{digest}"}, .summary = "Upload a blob", .args = {kDigestArg}});
    }
};

class CopyRoute final : public OllamaUnsupportedRoute {
public:
    using OllamaUnsupportedRoute::OllamaUnsupportedRoute;
    RouteSpec spec() const override {
        return unsupported_spec({.id = "ollama.copy", .paths = {"/api/copy"}, .summary = "Copy a model"});
    }
};

class CreateRoute final : public OllamaUnsupportedRoute {
public:
    using OllamaUnsupportedRoute::OllamaUnsupportedRoute;
    RouteSpec spec() const override {
        return unsupported_spec({.id = "ollama.create",
                                 .paths = {"/api/create"},
                                 .summary = "Create a model from a Modelfile",
                                 .description = "Register a model with [`POST /v1/pull`](#post-v1pull) instead."});
    }
};

class PushRoute final : public OllamaUnsupportedRoute {
public:
    using OllamaUnsupportedRoute::OllamaUnsupportedRoute;
    RouteSpec spec() const override {
        return unsupported_spec({.id = "ollama.push", .paths = {"/api/push"}, .summary = "Push a model to a registry"});
    }
};

}  // namespace

void OllamaUnsupportedRoute::handle(RouteRequest&, httplib::Response& response) {
    write_plain_error(response, kOllamaUnsupportedError, "not supported by Nimbari");
}

RouteSpec OllamaUnsupportedRoute::unsupported_spec(RouteSpec spec) {
    spec.methods = {"POST"};
    spec.errors = {kOllamaUnsupportedError};
    spec.request_format = RequestFormat::Raw;
    return ollama_route_spec(std::move(spec));
}

std::unique_ptr<ApiRoute> make_ollama_blobs_route(ServerContext* context) {
    return std::make_unique<BlobsRoute>(context);
}
std::unique_ptr<ApiRoute> make_ollama_copy_route(ServerContext* context) {
    return std::make_unique<CopyRoute>(context);
}
std::unique_ptr<ApiRoute> make_ollama_create_route(ServerContext* context) {
    return std::make_unique<CreateRoute>(context);
}
std::unique_ptr<ApiRoute> make_ollama_push_route(ServerContext* context) {
    return std::make_unique<PushRoute>(context);
}

}  // namespace nimbo
