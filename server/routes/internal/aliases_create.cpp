// POST /internal/aliases: points an alias at a target, replacing any target
// it had; the target need not exist.

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/core/route_schemas.h"
#include "server/models/model_manager.h"
#include "server/routes/internal/internal_routes.h"
#include "server/utils/log/log.h"
#include "server/utils/text/text.h"

namespace nimbo {

namespace {

const RouteArg kAliasArg = body_arg("alias", kStringSchema, "The alias name to create or update.", {.required = true});
// The body may name this field "model" instead of "target".
const RouteArg kTargetArg = body_arg(
    "target", kStringSchema, "The model name, canonical ID or other alias to point at, which is not checked to exist.",
    {.required = true, .aliases = {"model"}});
// The required check covers a field that is absent; this record is for one that is present but
// empty after trimming.
const RouteErrorDoc kBlankError{ErrorKind::InvalidRequest, "invalid_request", "`alias` or `target` is blank"};
const RouteErrorDoc kSelfError{ErrorKind::InvalidRequest, "invalid_alias", "`alias` equals `target`"};
const RouteErrorDoc kReservedError{ErrorKind::InvalidRequest, "invalid_alias",
                                   "`alias` starts with `user.`, `extra.` or `builtin.`"};
const RouteErrorDoc kModelNameError{409, "alias_conflict", "`alias` is already a registered model's name"};
// The cycle and depth checks are made inside set_alias; this file answers with this record
// whenever set_alias returns false.
const RouteErrorDoc kChainError{409, "alias_conflict",
                                "The alias would form a cycle or an alias chain deeper than 10 links"};

// A value that is not a string becomes "", which the caller then refuses as blank. Trimming
// happens before any comparison, so " fast " and "fast" are the same alias.
std::string trimmed_string(const json& value) { return value.is_string() ? utils::trim(value.get<std::string>()) : ""; }

// The dot is part of the prefix and case counts: "user.fast" is reserved, while "username" and
// "User.fast" are not.
bool has_reserved_prefix(const std::string& alias) {
    for (const char* prefix : {"user.", "extra.", "builtin."}) {
        if (alias.starts_with(prefix)) return true;
    }
    return false;
}

RouteSpec aliases_create_spec() {
    return RouteSpec{
        .id = "internal.aliases_create",
        .methods = {"POST"},
        .paths = {"aliases"},
        .prefixes = PathScope::Internal,
        .args = {kAliasArg, kTargetArg},
        .responses = {{ResponseFormat::Json,
                       object_schema({{"status", described(const_schema("ok"), "Always `ok`.")},
                                      {"alias", described(kStringSchema, "The alias name.")},
                                      {"target", described(kStringSchema, "Model or alias the alias now points to.")}},
                                     {"status", "alias", "target"})}},
        .errors = {kInvalidJsonError, kMissingArgumentError, kInvalidArgumentError, kBlankError, kSelfError,
                   kReservedError, kModelNameError, kChainError, kAliasInternalError},
        .error_format = ErrorFormat::OpenAi,
        .request_format = RequestFormat::Json};
}

// Returns the success body, or null once an error has been written to the response. Expects names
// that are already trimmed and checked by answer_aliases_create.
json bind(ServerContext* ctx, const std::string& alias, const std::string& target, httplib::Response& response) {
    if (!ctx->model_manager) throw std::runtime_error("The alias manager is not initialized");
    ModelManager& models = *ctx->model_manager;
    if (models.model_exists(alias)) {
        // Existing is not enough to refuse a name; what it resolves to decides. For the alias
        // "fast", a result of "fast", "user.fast" or "builtin.fast" is a conflict, while
        // "extra.fast" lets the alias be set.
        const std::string scoped = models.resolve_model_name(alias);
        // A bare name an extra-directory model goes by may become an alias.
        if (scoped == alias || scoped == "user." + alias || scoped == "builtin." + alias) {
            write_alias_error(response, kModelNameError,
                              "Cannot create alias '" + alias + "': Name conflicts with an existing canonical model",
                              "invalid_request_error");
            return nullptr;
        }
    }
    std::string error;
    // Two kinds of failure are kept apart: false means the alias breaks a rule, with the reason in
    // `error`, and an exception is left to the caller to log.
    if (!models.set_alias(alias, target, error)) {
        write_alias_error(response, kChainError, error, "invalid_request_error");
        return nullptr;
    }
    // Echoes the target as given, after trimming, not the model it finally resolves to.
    return {{"status", "ok"}, {"alias", alias}, {"target", target}};
}

json answer_aliases_create(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    const std::string alias = trimmed_string(request.get(kAliasArg));
    const std::string target = trimmed_string(request.get(kTargetArg));
    // Has to come before the equality test: two blank fields are equal and would otherwise be
    // reported as an alias pointing to itself.
    if (alias.empty() || target.empty()) {
        write_alias_error(response, kBlankError, "Alias and target fields are required", "invalid_request_error");
        return nullptr;
    }
    // Catches the one-step loop by comparing the names exactly; longer loops are found in
    // set_alias.
    if (alias == target) {
        write_alias_error(response, kSelfError, "Alias cannot point to itself", "invalid_request_error");
        return nullptr;
    }
    if (has_reserved_prefix(alias)) {
        write_alias_error(response, kReservedError, "Alias name cannot use reserved prefixes (user., extra., builtin.)",
                          "invalid_request_error");
        return nullptr;
    }
    try {
        return bind(ctx, alias, target, response);
    } catch (const std::exception& e) {
        // Saving the binding failed: nothing was changed.
        LOG_ERROR("Server") << "Alias " << log::excerpt(alias)
                            << " was not set: " << log::excerpt(e.what(), log::kMaxQuotedMessage);
        // Rethrown so that the failure is still answered as an error; the log line above is there
        // to record which alias was involved.
        throw;
    }
}

}  // namespace

// alias_handler adapts a function that returns JSON to the route's handler signature, so null from
// answer_aliases_create must mean that the response is already written.
RouteRecord make_aliases_create_route() {
    return {.spec = aliases_create_spec(), .handle = alias_handler(answer_aliases_create)};
}

}  // namespace nimbo
