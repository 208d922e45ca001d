#include "server/routes/ollama/unsupported.h"
#include "server/core/route_schemas.h"

#include <nlohmann/json.hpp>

#include "server/routes/ollama/ollama_route_helpers.h"

namespace nimbo {

namespace {

inline const RouteArg kDigestArg{.name = "digest",
                                 .in = ArgIn::Path,
                                 .schema = kIdSchema,
                                 .required = true,
                                 .supported = Support::NotAvailable,
                                 .description = "SHA256 digest of the blob."};

class BlobsRoute final : public OllamaUnsupportedRoute {
public:
    using OllamaUnsupportedRoute::OllamaUnsupportedRoute;
    RouteSpec spec() const override {
        RouteSpec s = unsupported_spec("ollama.blobs", "/api/blobs/{digest}", "Upload a blob");
        s.args = {kDigestArg};
        return s;
    }
};

class CopyRoute final : public OllamaUnsupportedRoute {
public:
    using OllamaUnsupportedRoute::OllamaUnsupportedRoute;
    RouteSpec spec() const override { return unsupported_spec("ollama.copy", "/api/copy", "Copy a model"); }
};

class CreateRoute final : public OllamaUnsupportedRoute {
public:
    using OllamaUnsupportedRoute::OllamaUnsupportedRoute;
    RouteSpec spec() const override {
        RouteSpec s = unsupported_spec("ollama.create", "/api/create", "Create a model from a Modelfile");
        s.description = "Register a model with [`POST /v1/pull`](#post-v1pull) instead.";
        return s;
    }
};

class PushRoute final : public OllamaUnsupportedRoute {
public:
    using OllamaUnsupportedRoute::OllamaUnsupportedRoute;
    RouteSpec spec() const override {
        return unsupported_spec("ollama.push", "/api/push", "Push a model to a registry");
    }
};

}  // namespace

void OllamaUnsupportedRoute::handle(RouteRequest&, httplib::Response& response) {
    write_plain_error(response, kOllamaUnsupportedError, "not supported by Nimbari");
}

RouteSpec OllamaUnsupportedRoute::unsupported_spec(const char* id, const char* path, const char* summary) {
    RouteSpec s = ollama_route_spec(id, "POST", path, summary, "", RequestFormat::Raw);
    s.errors = {kOllamaUnsupportedError};
    return s;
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
