// POST /internal/set: changes settings of the running server and saves them.
// Every key is checked before the first changes anything; each changed key's
// live effect then runs in key order, and config.json is written as the
// stored file plus the changes minus every default.

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/config/config_file.h"
#include "server/config/runtime_config.h"
#include "server/core/config_effects.h"
#include "server/core/route_schemas.h"
#include "server/routes/internal/internal_routes.h"
#include "server/utils/log/log.h"

namespace nimbo {

namespace {

// Describes and answers the request that changes settings at run time. setting_args() derives the
// arguments from the factory defaults, so a new default normally becomes an argument without an
// edit here, and set_spec() joins them with the answer's schema and errors. handle_set() leaves
// the change itself to apply_live_set_request() and turns std::invalid_argument into the
// documented refusal; other exceptions pass on to the failure reply named in make_set_route().
const RouteErrorDoc kRefusedSettingError{
    ErrorKind::InvalidRequest, "",
    "The body is `{}`, names an unknown setting, or gives a setting a value outside its range or options"};
const RouteErrorDoc kNotSavedError{ErrorKind::Internal, "",
                                   "The change is in force, but `config.json` cannot be written; the answer says why"};

// The type follows how the default is written: 1 gives `integer`, but 1.0 gives `number`. A null
// default falls through to `string`.
const char* schema_type(const json& value) {
    if (value.is_boolean()) return "boolean";
    if (value.is_number_integer()) return "integer";
    if (value.is_number_float()) return "number";
    if (value.is_object()) return "object";
    if (value.is_array()) return "array";
    return "string";
}

// One argument per top-level key of the factory defaults, in their order.
std::vector<RouteArg> setting_args() {
    std::vector<RouteArg> args;
    const json defaults = ConfigFile::load_builtin_defaults();
    for (const auto& [key, value] : defaults.items()) {
        if (key == "_generated" || key == "cloud_providers") continue;
        // A default value can show only one type, so the key that takes both text and an integer
        // is spelled out.
        const json schema =
            key == "websocket_port" ? types_schema({"string", "integer"}) : json{{"type", schema_type(value)}};
        // For a nested object only the outer type is given, so this schema says nothing about the
        // keys inside. Other defaults are shown as JSON, which keeps the quotes around a text.
        args.push_back(body_arg(key, schema,
                                value.is_object() ? "`" + key + "` settings; send only the keys to change."
                                                  : "Defaults to `" + value.dump() + "`."));
    }
    return args;
}

RouteSpec set_spec() {
    return RouteSpec{
        .id = "internal.set",
        .methods = {"POST"},
        .paths = {"set"},
        .prefixes = PathScope::Internal,
        .args = setting_args(),
        .responses =
            {{ResponseFormat::Json,
              object_schema(
                  {{"status", described(const_schema("success"), "Always `success`.")},
                   {"updated",
                    described(kObjectSchema,
                              "The keys the request set, with their new values, in `config.json`'s nested form: a "
                              "flat key such as `llamacpp_backend` appears under `llamacpp`.")},
                   {"message",
                    described(kStringSchema,
                              "Present when a deprecated value was replaced, such as `tessar_channel=preview`.")}},
                  {"status", "updated"})}},
        .errors = {kInvalidJsonError, kInvalidArgumentError, kRefusedSettingError, kNotSavedError, kUnexpectedError},
        .error_format = ErrorFormat::Plain,
        .request_format = RequestFormat::Json};
}

void handle_set(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    try {
        // This is a runtime_error on purpose of type: the catch below takes only invalid_argument,
        // so a missing configuration is not reported as a bad setting.
        if (!ctx->config) throw std::runtime_error("No configuration is available");
        const json result = apply_live_set_request(*ctx->config, ctx->config_effects, ctx->config_dir, request.body);
        response.status = 200;
        response.set_content(result.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
    } catch (const std::invalid_argument& e) {
        // The exception's text becomes the message the client reads.
        write_plain_error(response, kRefusedSettingError, e.what());
    }
}

}  // namespace

RouteRecord make_set_route() { return {.spec = set_spec(), .handle = handle_set, .failure = kPlainErrorReply}; }

}  // namespace nimbo
