// DELETE /internal/aliases/{alias}: removes an alias.

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/core/route_schemas.h"
#include "server/models/model_manager.h"
#include "server/routes/internal/internal_routes.h"
#include "server/utils/text/text.h"

namespace nimbo {

namespace {

// Both the spec and the handler use this one constant, so the documented argument and the one read
// from the request can't drift apart.
const RouteArg kAliasPathArg = path_arg("alias", kIdSchema, "The alias name to remove.", {.required = true});
const RouteErrorDoc kAliasNotFoundError{ErrorKind::NotFound, "alias_not_found", "`alias` names no alias"};

RouteSpec aliases_delete_spec() {
    return RouteSpec{.id = "internal.aliases_delete",
                     .methods = {"DELETE"},
                     .paths = {"aliases/{alias}"},
                     .prefixes = PathScope::Internal,
                     .args = {kAliasPathArg},
                     .responses = {{ResponseFormat::Json,
                                    object_schema({{"status", described(const_schema("deleted"), "Always `deleted`.")},
                                                   {"alias", described(kStringSchema, "The alias that was removed.")}},
                                                  {"status", "alias"})}},
                     .errors = {kAliasNotFoundError, kAliasInternalError},
                     .error_format = ErrorFormat::Plain,
                     .request_format = RequestFormat::Raw};
}

// Runs inside alias_handler: a returned body becomes the 200 answer, while null says the refusal
// is already in the response and must not be overwritten.
json answer_aliases_delete(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    const json& given = request.get(kAliasPathArg);
    // The trimmed name is used for the removal, the error message and the answer alike, so a
    // padded name such as " fast " is looked up and reported as "fast". A value that isn't a
    // string becomes an empty name and takes the same path.
    const std::string alias = given.is_string() ? utils::trim(given.get<std::string>()) : "";
    // The removal happens inside this condition, so once it is passed the alias is gone. The null
    // test has to come first, and without a manager the caller gets the same answer as for an
    // unknown alias.
    if (!ctx->model_manager || !ctx->model_manager->remove_alias(alias)) {
        write_alias_error(response, kAliasNotFoundError, "Alias not found: " + alias, "invalid_request_error");
        return nullptr;
    }
    return {{"status", "deleted"}, {"alias", alias}};
}

}  // namespace

RouteRecord make_aliases_delete_route() {
    return {.spec = aliases_delete_spec(), .handle = alias_handler(answer_aliases_delete)};
}

}  // namespace nimbo
