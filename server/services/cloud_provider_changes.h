#pragma once
// What the provider routes share: the two documented errors, and changes of
// the provider list that are written to config.json as one step.

#include <functional>
#include <string>

#include "server/core/route_spec.h"

namespace httplib {
struct Response;
}  // namespace httplib

namespace nimbo {

class CloudProviderRegistry;
struct ServerContext;

inline const RouteErrorDoc kInsecureHttpError{
    ErrorKind::InvalidRequest, "insecure_http_requires_opt_in",
    "The provider's base URL is `http://`, an API key would be sent to it, and neither this request nor an earlier "
    "install sets `allow_insecure_http`"};
inline const RouteErrorDoc kProviderNotInstalledError{
    ErrorKind::NotFound, "", "`provider` was not installed with [`POST /v1/install`](#post-v1install)"};

void write_insecure_http_error(httplib::Response& response, const std::string& provider);
void write_provider_not_installed_error(httplib::Response& response, const std::string& provider);

// Applies `change` to the registry and writes the provider list into the
// context's config.json (nothing is written without a configuration
// directory). Changes run one at a time, and the file's read-modify-write is
// serialised with live settings changes. When the file cannot be written the
// registry is put back as it was before the change and runtime_error
// "Failed to persist cloud_providers to config.json: <why>" is thrown.
void change_cloud_providers(const ServerContext& context, const std::function<void(CloudProviderRegistry&)>& change);

}  // namespace nimbo
