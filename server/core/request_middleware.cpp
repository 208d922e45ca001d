#include "server/core/request_middleware.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/config/runtime_config.h"
#include "server/core/error_bodies.h"
#include "server/core/parsed_origin.h"
#include "server/core/route_registry.h"
#include "server/front/request_context.h"
#include "server/front/upgradable_http_server.h"
#include "server/telemetry/inference_span.h"
#include "server/utils/http/client_probe.h"
#include "server/utils/http/http_headers.h"
#include "server/utils/log/log.h"
#include "server/utils/text/text.h"
#include "server/utils/text/url_utils.h"

namespace nimbo {

namespace {

void write_json(httplib::Response& response, int status, const nlohmann::json& body) {
    response.status = status;
    response.set_content(body.dump(), "application/json");
}

// Method and path as the request log writes them.
std::string request_line(const httplib::Request& request) {
    return log::excerpt(request.method) + " " + log::excerpt(request.path);
}

// {"error": {"message": ..., "type": ...}}, the shape of every error answer without a body of its own.
void write_error_body(httplib::Response& response, const std::string& message, const std::string& type) {
    const nlohmann::json body = {{"error", {{"message", message}, {"type", type}}}};
    response.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

// The message and type of an error status that reaches the handler without a body.
std::pair<std::string, std::string> error_reason(int status) {
    switch (status) {
    case 405:
        return {"Method not allowed", "method_not_allowed"};
    case 408:
        return {"Request timeout", "request_timeout"};
    case 413:
        return {"Request body too large", "payload_too_large"};
    case 414:
        return {"Request URI too long", "uri_too_long"};
    case 415:
        return {"Unsupported media type", "unsupported_media_type"};
    case 416:
        return {"Range not satisfiable", "range_not_satisfiable"};
    case 417:
        return {"Expectation failed", "expectation_failed"};
    case 431:
        return {"Request header fields too large", "header_fields_too_large"};
    case 500:
        return {"Internal server error", "internal_error"};
    case 501:
        return {"Not implemented", "not_implemented"};
    case 503:
        return {"Service unavailable", "service_unavailable"};
    default:
        return {"HTTP error " + std::to_string(status), "http_error"};
    }
}

// The front refuses a request before any route sees it (a framing it cannot
// trust, a body too large or too slow), in the OpenAI shape; a route of
// another format answers in its own.
void reshape_refusal(const httplib::Request& request, httplib::Response& response, const RouteRegistry* registry) {
    const RouteSpec* spec = registry ? registry->find_spec(request.method, request.path) : nullptr;
    if (!spec || spec->error_format == ErrorFormat::OpenAi) return;
    const nlohmann::json body = nlohmann::json::parse(response.body, nullptr, false);
    const nlohmann::json* error = body.is_object() && body.contains("error") ? &body["error"] : nullptr;
    // A key or origin refusal of the routes' judge is Plain on every route, and
    // an Anthropic answer is in its shape already: both are left as they are.
    if ((error && !error->is_object()) || (body.is_object() && body.contains("type") && body["type"] == "error"))
        return;
    const nlohmann::json* message = error && error->contains("message") ? &(*error)["message"] : nullptr;
    write_error(response, spec->error_format, RouteErrorDoc{.status = response.status, .code = "", .when = ""},
                message && message->is_string() ? message->get<std::string>() : error_reason(response.status).first);
}

// The token of an Authorization value that holds a bearer token, else empty.
std::string bearer_token(std::string_view authorization) {
    // The scheme word is case-insensitive; anything but a bearer token counts as none.
    if (!utils::equals_lower(authorization.substr(0, 7), "bearer ")) return "";
    return std::string(authorization.substr(7));
}

// Methods whose body a route reads: with no route to read it, the body is never waited for.
bool carries_body_method(const std::string& method) {
    return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// The request headers every admitted origin may send.
constexpr char kAllowedHeaders[] =
    "Content-Type, Authorization, X-Client-Session-Id, X-Account-Session-Id, mcp-protocol-version, traceparent, "
    "Mcp-Session-Id";

// The items of a comma-separated list, each trimmed of `blanks` (a field
// value's by default); empty ones are kept.
std::vector<std::string> comma_items(std::string_view list, std::string_view blanks = " \t") {
    std::vector<std::string> items;
    while (!list.empty()) {
        const size_t comma = std::min(list.find(','), list.size());
        items.push_back(utils::trim(list.substr(0, comma), blanks));
        list.remove_prefix(std::min(comma + 1, list.size()));
    }
    return items;
}

// kAllowedHeaders, then each field name a preflight asks for that it does not
// list: the browser clients send headers of their own (x-api-key, their SDK's
// x-stainless-*), which a fixed list would have the browser refuse. What is no
// field name is left out, not refused.
std::string allowed_headers(std::string_view asked) {
    std::string allowed = kAllowedHeaders;
    std::unordered_set<std::string> listed;
    for (const std::string& name : comma_items(kAllowedHeaders)) listed.insert(utils::to_lower(name));
    for (const std::string& name : comma_items(asked)) {
        if (utils::is_http_token(name) && listed.insert(utils::to_lower(name)).second) allowed += ", " + name;
    }
    return allowed;
}

// pre_route has answered the origin: it always names it in Vary.
bool varies_by_origin(const httplib::Response& response) {
    const auto [vary] = utils::header_values(response.headers, {"vary"});
    return vary && vary->find("Origin") != std::string_view::npos;
}

bool is_ip_literal(std::string host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    unsigned char address[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), address) == 1 || ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

}  // namespace

const char* http_reason_phrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 413:
        return "Payload Too Large";
    case 414:
        return "URI Too Long";
    case 415:
        return "Unsupported Media Type";
    case 416:
        return "Range Not Satisfiable";
    case 417:
        return "Expectation Failed";
    case 422:
        return "Unprocessable Entity";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    default:
        return "";
    }
}

void log_failed_request(const httplib::Request& request, const httplib::Response& response) {
    // A request with no record has nothing said of why.
    std::optional<RequestContext> none;
    RequestContext* const record = RequestContext::serving();
    RequestContext& context = record ? *record : none.emplace();
    std::string& failure = context.failure;
    if (const ClientProbe* probe = ClientProbe::serving(); probe && probe->found_gone()) {
        // Whatever the route wrote (the child's answer to the cancel, say) reaches no one.
        failure.clear();
        context.failure_logged = true;
        LOG_INFO("Server") << request_line(request) << " - the client closed its connection before the answer";
        return;
    }
    std::string line = request_line(request) + " - " + std::to_string(response.status);
    if (const std::string_view reason = http_reason_phrase(response.status); !reason.empty())
        line.append(" ").append(reason);
    if (!failure.empty()) {
        line += ": " + failure;
    } else if (response.status == 400) {
        // Refused before any route said why.
        line += " (a body of " + std::to_string(request.body.size()) +
                " bytes, Content-Type: " + log::excerpt(request.get_header_value("Content-Type")) + ")";
    }
    failure.clear();
    context.failure_logged = true;
    LOG_AT(log::severity_for_status(response.status), "Server") << line;
}

bool is_local_peer(const std::string& remote_addr, const std::string& local_addr) {
    if (remote_addr == "127.0.0.1" || remote_addr == "::1" || remote_addr == "::ffff:127.0.0.1") return true;
    return !remote_addr.empty() && remote_addr == local_addr;
}

bool is_local_host_header(const std::string& host_header, const std::string& server_host) {
    if (host_header.empty()) return true;
    const ParsedOrigin host = parse_origin(host_header);
    if (host.host.empty()) return false;
    return is_ip_literal(host.host) || local_host_names(server_host, false).count(host.host) > 0;
}

RequestMiddleware::RequestMiddleware(RuntimeConfig* config, RouteRegistry* registry)
    : config_(config), registry_(registry), context_settings_(config) {
    api_key_ = api_key_from_environment();
    admin_key_ = admin_key_from_environment();
}

void RequestMiddleware::install(httplib::Server& server) {
    server.set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return pre_route(req, res); });
    server.set_default_headers({
        {"Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS"},
        {"Access-Control-Allow-Headers", kAllowedHeaders},
    });
    server.Options(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    server.set_error_handler([this](const httplib::Request& req, httplib::Response& res) {
        // The front's refusals and the library's own are answered before pre_route runs.
        if (!varies_by_origin(res)) answer_origin(req, res);
        handle_error(req, res, registry_);
    });
    server.set_logger([this](const httplib::Request& req, const httplib::Response& res) { log_response(req, res); });
}

bool RequestMiddleware::is_quiet(const std::string& path) const {
    return registry_ != nullptr && registry_->is_quiet_path(path);
}

RequestMiddleware::HandlerResponse RequestMiddleware::pre_route(const httplib::Request& request,
                                                                httplib::Response& response) {
    // The quiet paths are looked up only where the record would be written.
    if (log::should_log(log::Severity::Debug) && !is_quiet(request.path)) LOG_DEBUG("Server") << request_line(request);

    if (answer_origin(request, response)) return authenticate(request, response);
    const auto [origin] = utils::header_values(request.headers, {"origin"});
    LOG_WARNING("Server") << "Rejected request from unauthorized origin: " << log::excerpt(origin.value_or(""))
                          << ". Configure allowed_origins in config.json or via 'nimbari config set "
                             "allowed_origins=...' to allow this origin.";
    write_json(response, 403, {{"error", "Origin not allowed"}});
    return HandlerResponse::Handled;
}

bool RequestMiddleware::answer_origin(const httplib::Request& request, httplib::Response& response) const {
    const auto [existing_vary] = utils::header_values(response.headers, {"vary"});
    if (existing_vary) {
        std::string vary(*existing_vary);
        if (vary.find("Origin") == std::string::npos) vary += ", Origin";
        response.set_header("Vary", vary);
    } else {
        // The usual answer, with no Vary of its own yet: a header the library's
        // check for line breaks would pass, added without it.
        response.headers.emplace("Vary", "Origin");
    }

    const auto [origin, private_network, asked_headers] = utils::header_values(
        request.headers, {"origin", "access-control-request-private-network", "access-control-request-headers"});
    if (!origin) return true;
    if (!origin_admitted(request, std::string(*origin))) return false;
    response.set_header("Access-Control-Allow-Origin", std::string(*origin));
    if (private_network == "true") response.set_header("Access-Control-Allow-Private-Network", "true");
    if (request.method == "OPTIONS" && asked_headers) {
        response.headers.erase("Access-Control-Allow-Headers");
        response.set_header("Access-Control-Allow-Headers", allowed_headers(*asked_headers));
    }
    return true;
}

bool RequestMiddleware::origin_admitted(const httplib::Request& request, const std::string& origin) const {
    const auto [host] = utils::header_values(request.headers, {"host"});
    const std::string server_host = config_ ? config_->host() : "";
    return is_origin_allowed(
        origin, *configured_origin_allow_list(),
        {.host_header = std::string(host.value_or("")), .scheme = "http", .server_host = server_host});
}

bool RequestMiddleware::refuses(const httplib::Request& request, const std::string& replaced_host) const {
    const auto [origin] = utils::header_values(request.headers, {"origin"});
    if (origin && !origin_admitted(request, std::string(*origin))) return true;
    return key_refusal(request, request_key(request), replaced_host) != KeyRefusal::None;
}

void RequestMiddleware::install(RoutedHttpServer& server) {
    install(static_cast<httplib::Server&>(server));
    // A body a route would not read is never waited for: refused from its head.
    server.set_head_judge({
        .refuses =
            [this](const httplib::Request& request, const std::string& replaced_host) {
                return refuses(request, replaced_host) || (carries_body_method(request.method) && !routed(request));
            },
        .answer =
            [this](const httplib::Request& request, httplib::Response& response) {
                if (pre_route(request, response) == HandlerResponse::Handled) return response.status;
                if (!carries_body_method(request.method) || routed(request)) return 0;
                response.status = 404;
                return 404;
            },
    });
}

bool RequestMiddleware::routed(const httplib::Request& request) const {
    return !registry_ || registry_->find_spec(request.method, request.path) != nullptr;
}

std::string RequestMiddleware::configured_allowed_origins() {
    if (const RuntimeConfig* instance = RuntimeConfig::instance()) return instance->allowed_origins();
    const char* env = std::getenv("NIMBARI_ALLOWED_ORIGINS");
    return env ? env : "";
}

std::shared_ptr<const OriginAllowList> RequestMiddleware::configured_origin_allow_list() {
    // Parsed again only when the settings changed (their generation) or, before they exist, the variable.
    struct Kept {
        const RuntimeConfig* config;
        uint64_t generation;
        std::string variable;
        std::shared_ptr<const OriginAllowList> list;
    };
    static std::atomic<std::shared_ptr<const Kept>> kept;
    const RuntimeConfig* config = RuntimeConfig::instance();
    const uint64_t generation = config ? config->generation() : 0;
    const char* variable = config ? nullptr : std::getenv("NIMBARI_ALLOWED_ORIGINS");
    const std::shared_ptr<const Kept> last = kept.load();
    if (last && last->config == config && last->generation == generation &&
        (config || last->variable == (variable ? variable : "")))
        return last->list;
    // Read after the generation: a change meanwhile raises it again, and the next request parses anew.
    std::string text = config ? config->allowed_origins() : std::string(variable ? variable : "");
    auto list = std::make_shared<const OriginAllowList>(text);
    kept.store(std::make_shared<const Kept>(Kept{.config = config,
                                                 .generation = generation,
                                                 .variable = config ? std::string() : std::move(text),
                                                 .list = list}));
    return list;
}

std::string RequestMiddleware::request_key(const httplib::Request& request) {
    std::optional<std::string_view> authorization;
    std::optional<std::string_view> api_key;
    const RequestContext* record = RequestContext::serving();
    if (record && record->sent_keys.request == &request) {
        // As sent: the library's own values are percent-decoded.
        authorization = record->sent_keys.authorization;
        api_key = record->sent_keys.api_key;
    } else {
        const auto fields = utils::header_values(request.headers, {"authorization", "x-api-key"});
        authorization = fields[0];
        api_key = fields[1];
    }
    std::string token = bearer_token(authorization.value_or(""));
    // Anthropic's wire format carries the key in its own header.
    if (token.empty() && api_key) token = *api_key;
    return token;
}

RequestMiddleware::HandlerResponse RequestMiddleware::authenticate(const httplib::Request& request,
                                                                   httplib::Response& response) {
    // A request no front read (a library server in process) has no record to leave the values in.
    std::optional<RequestContext> none;
    RequestContext* const served = RequestContext::serving();
    RequestContext& record = served ? *served : none.emplace();
    record_request_context(context_settings_, request, record);
    const std::string token = request_key(request);
    record.telemetry.api_key = token;
    switch (key_refusal(request, token, record.replaced_host)) {
    case KeyRefusal::None:
        return HandlerResponse::Unhandled;
    case KeyRefusal::AdminKey:
        write_json(response, 401, {{"error", "Invalid or missing admin API key"}});
        return HandlerResponse::Handled;
    case KeyRefusal::RemotePeer:
        LOG_WARNING("Server") << "Refused " << request_line(request) << " from " << log::excerpt(request.remote_addr)
                              << ": no admin key is set";
        write_json(response, 403,
                   {{"error",
                     "The /internal/ routes answer only clients on this machine while no admin key is "
                     "set; set NIMBARI_ADMIN_API_KEY to reach them from another host"}});
        return HandlerResponse::Handled;
    case KeyRefusal::ForeignHost:
        write_json(response, 403,
                   {{"error",
                     "The /internal/ routes answer only requests addressed to this machine by an "
                     "address or one of its own names while no admin key is set; set "
                     "NIMBARI_ADMIN_API_KEY to allow others"}});
        return HandlerResponse::Handled;
    case KeyRefusal::ApiKey:
        write_json(response, 401, {{"error", "Invalid or missing API key"}});
        return HandlerResponse::Handled;
    }
    return HandlerResponse::Unhandled;
}

RequestMiddleware::KeyRefusal RequestMiddleware::key_refusal(const httplib::Request& request, const std::string& token,
                                                             const std::string& replaced_host) const {
    const std::string& path = request.path;
    const bool internal = path.starts_with("/internal/");
    const bool api =
        path.starts_with("/api/") || path.starts_with("/v0/") || path.starts_with("/v1/") || path == "/mcp";
    const bool metrics = path == "/metrics";
    const bool options = request.method == "OPTIONS";
    if (internal && !options) {
        if (!admin_key_.empty()) return keys_equal(token, admin_key_) ? KeyRefusal::None : KeyRefusal::AdminKey;
        // The control plane can stop the server and change the programs it
        // runs: without a key only this machine reaches it, and only under a
        // name a rebinding DNS answer cannot give it.
        if (!is_local_peer(request.remote_addr, request.local_addr)) return KeyRefusal::RemotePeer;
        const auto [host] = utils::header_values(request.headers, {"host"});
        const std::string server_host = config_ ? config_->host() : "";
        // An absolute-form target's authority stands in for the Host, and the Host it replaced still counts.
        if (!is_local_host_header(std::string(host.value_or("")), server_host) ||
            !is_local_host_header(replaced_host, server_host))
            return KeyRefusal::ForeignHost;
        return KeyRefusal::None;
    }
    if (internal) return KeyRefusal::None;
    if ((api || metrics) && !options && !carries_key(token)) return KeyRefusal::ApiKey;
    return KeyRefusal::None;
}

bool RequestMiddleware::carries_key(const std::string& token) const {
    return api_key_.empty() || keys_equal(token, api_key_) || (!admin_key_.empty() && keys_equal(token, admin_key_));
}

bool RequestMiddleware::carries_api_key(const httplib::Request& request) const {
    return carries_key(request_key(request));
}

bool RequestMiddleware::is_admin(const httplib::Request& request) const {
    if (admin_key_.empty()) return true;
    const std::string token = request_key(request);
    return !token.empty() && keys_equal(token, admin_key_);
}

bool RequestMiddleware::is_origin_allowed(const std::string& origin, const std::string& allowed_origins,
                                          const OriginContext& at) {
    return is_origin_allowed(origin, OriginAllowList(allowed_origins), at);
}

bool RequestMiddleware::is_origin_allowed(const std::string& origin, const OriginAllowList& allowed,
                                          const OriginContext& at) {
    if (origin.empty()) return true;
    const ParsedOrigin parsed = parse_origin(origin);
    if (parsed.host.empty()) return false;
    if (is_local_origin(parsed)) return true;
    if (!allowed.empty()) {
        if (allowed.allows_any()) return true;
        const bool opaque = parsed.scheme.empty() && parsed.host == "null" && parsed.port == -1;
        return (opaque && allowed.allows_null()) || allowed.matches(parsed);
    }
    if (at.host_header.empty()) return false;
    return is_same_host_origin(origin, at);
}

bool RequestMiddleware::is_same_host_origin(const std::string& origin, const OriginContext& at) {
    const ParsedOrigin parsed = parse_origin(origin);
    if (parsed.host.empty() || parsed.scheme.empty()) return false;
    ParsedOrigin host = parse_origin(at.host_header);
    if (host.host.empty()) return false;
    host.scheme = at.scheme.empty() ? "http" : utils::to_lower(at.scheme);
    if (!parsed.matches(host)) return false;
    if (is_local_origin(host)) return true;
    if (!at.local_names.empty()) return at.local_names.count(host.host) > 0;
    return local_host_names(at.server_host, false).count(host.host) > 0;
}

void RequestMiddleware::log_response(const httplib::Request& request, const httplib::Response& response) {
    const std::string& path = request.path;
    if (path == "/metrics") {
        // A refusal has its record already, from the error handler.
        bool expected = false;
        if (response.status == 200 && metrics_success_logged_.compare_exchange_strong(expected, true)) {
            LOG_INFO("Server") << request_line(request) << " - " << response.status;
        }
        return;
    }
    // What follows only decides whether to write the debug record.
    if (!log::should_log(log::Severity::Debug) || is_quiet(path)) return;
    if (request.method == "GET") {
        static const char* const kPolled[] = {"/",
                                              "/api/v0/models",
                                              "/api/v1/models",
                                              "/v0/models",
                                              "/v1/models",
                                              "/api/v0/system-info",
                                              "/api/v1/system-info",
                                              "/v0/system-info",
                                              "/v1/system-info"};
        for (const char* polled : kPolled) {
            if (path == polled) return;
        }
        for (const char* asset : {".js", ".css", ".svg", ".png", ".ico", ".woff"}) {
            if (path.find(asset) != std::string::npos) return;
        }
    }
    LOG_DEBUG("Server") << request_line(request) << " - " << response.status;
}

void RequestMiddleware::handle_error(const httplib::Request& request, httplib::Response& response,
                                     const RouteRegistry* registry) {
    const RequestContext* const record = RequestContext::serving();
    const uint64_t outgrown = record ? record->body_limit_exceeded : 0;
    if (response.status == 400 && outgrown != 0) {
        // The library reports a body that outgrew the limit as it arrived as unreadable.
        response.status = 413;
        write_error_body(response, "Request body is larger than the limit of " + std::to_string(outgrown) + " bytes",
                         "payload_too_large");
    }
    if (response.status == 413 || (record && record->refusal)) reshape_refusal(request, response, registry);
    if (!record || !record->failure_logged) log_failed_request(request, response);
    if (response.status == 404 && response.body.empty()) {
        const nlohmann::json body = {
            {"error",
             {{"message", "The requested endpoint does not exist"}, {"type", "not_found"}, {"path", request.path}}}};
        response.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
    } else if (response.status == 400) {
        if (response.body.empty()) write_error_body(response, "Bad request", "bad_request");
    } else if (response.body.empty()) {
        const auto [message, type] = error_reason(response.status);
        write_error_body(response, message, type);
    }
}

}  // namespace nimbo
