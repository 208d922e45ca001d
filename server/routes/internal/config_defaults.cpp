// GET /internal/config/defaults: the factory defaults of this release, read
// afresh from resources/defaults.json and the recipe table on every request.

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/config/config_file.h"
#include "server/config/secret_settings.h"
#include "server/routes/internal/internal_routes.h"
#include "server/utils/log/log.h"

namespace nimbo {

namespace {

// Stands for any standard exception the handler catches, since loading, redacting and serializing
// share one try block.
const RouteErrorDoc kDefaultsUnreadableError{ErrorKind::Configuration, "",
                                             "`resources/defaults.json` is missing or is not valid JSON"};

// Uses the same document schema as the config route, so a client can read current values and
// defaults with one parser and compare them key by key.
RouteSpec config_defaults_spec() {
    return RouteSpec{.id = "internal.config_defaults",
                     .methods = {"GET"},
                     .paths = {"config/defaults"},
                     .prefixes = PathScope::Internal,
                     .responses = {{ResponseFormat::Json,
                                    settings_document_schema("Every `config.json` key with its factory default.")}},
                     .errors = {kDefaultsUnreadableError},
                     .error_format = ErrorFormat::Plain,
                     .request_format = RequestFormat::Raw};
}

void handle_config_defaults(ServerContext*, RouteRequest& request, httplib::Response& response) {
    try {
        // Loading inside the try block turns a missing or malformed file into the documented
        // error. The defaults go through the same redaction as live settings, so a secret key
        // looks alike in both answers.
        const json defaults = redact_secret_settings(ConfigFile::load_builtin_defaults());
        response.status = 200;
        // The indent of 2 makes the document readable, and invalid UTF-8 is replaced instead of
        // throwing.
        response.set_content(defaults.dump(2, ' ', false, json::error_handler_t::replace), "application/json");
    } catch (const std::exception& e) {
        // The exception's own text is the message, with no prefix added.
        write_failure(request, e, response, kDefaultsUnreadableError, e.what());
    }
}

}  // namespace

RouteRecord make_config_defaults_route() { return {.spec = config_defaults_spec(), .handle = handle_config_defaults}; }

}  // namespace nimbo
