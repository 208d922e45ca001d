#pragma once
// Admission policy of the HTTP front: origins, CORS, API and admin keys, the
// per-request context, one log line per response and JSON error bodies.

#include <atomic>
#include <memory>
#include <string>
#include <unordered_set>

#include <httplib.h>

#include "server/core/parsed_origin.h"
#include "server/front/request_context.h"
#include "server/utils/crypto/api_keys.h"

namespace nimbo {

class RoutedHttpServer;
class RuntimeConfig;
class RouteRegistry;

// The standard phrase of an HTTP status ("Not Found"); empty for one not listed.
const char* http_reason_phrase(int status);

// The one record of a request answered with an error status: its method,
// path and status, and why (note_request_failure) when a route said so; at
// the Info level for a client's mistake (below 500), Error above. The front
// writes it for every error answer, unless the route wrote it first.
void log_failed_request(const httplib::Request& request, const httplib::Response& response);

class RequestMiddleware {
public:
    using HandlerResponse = httplib::Server::HandlerResponse;

    // Reads NIMBARI_API_KEY and NIMBARI_ADMIN_API_KEY once.
    RequestMiddleware(RuntimeConfig* config, RouteRegistry* registry);

    void install(httplib::Server& server);
    // The same, with the judge of heads: a request the middleware or the
    // routes refuse whatever its body is answered before its body is read.
    void install(RoutedHttpServer& server);
    // Whether pre_route refuses the request (its origin, its key), asked
    // without answering or logging; `replaced_host`: the Host an
    // absolute-form target's authority replaced.
    bool refuses(const httplib::Request& request, const std::string& replaced_host = "") const;

    HandlerResponse pre_route(const httplib::Request& request, httplib::Response& response);
    HandlerResponse authenticate(const httplib::Request& request, httplib::Response& response);
    void log_response(const httplib::Request& request, const httplib::Response& response);
    // Bodies for errors that reach the front without one; a 413 of a route
    // whose errors have the Anthropic shape (found in the registry) gets it.
    static void handle_error(const httplib::Request& request, httplib::Response& response,
                             const RouteRegistry* registry = nullptr);

    bool has_api_key() const { return !api_key_.empty(); }
    bool has_admin_key() const { return !admin_key_.empty(); }
    bool is_admin(const httplib::Request& request) const;
    // Whether the request may see what the API routes answer: no API key is
    // set, or it presents the API key or the admin key.
    bool carries_api_key(const httplib::Request& request) const;

    // Where a request with an origin arrived.
    struct OriginContext {
        std::string host_header;  // the request's Host; empty: no same-host rule
        std::string scheme = "http";
        std::string server_host;                        // the address the server listens on
        std::unordered_set<std::string> local_names{};  // this machine's names; empty: found from server_host
    };
    static bool is_origin_allowed(const std::string& origin, const std::string& allowed_origins,
                                  const OriginContext& at);
    static bool is_origin_allowed(const std::string& origin, const OriginAllowList& allowed, const OriginContext& at);
    // The allow-list in force: the "allowed_origins" setting, else (before
    // the settings exist) NIMBARI_ALLOWED_ORIGINS.
    static std::string configured_allowed_origins();
    // The same, parsed once per change and shared by every request.
    static std::shared_ptr<const OriginAllowList> configured_origin_allow_list();
    static bool is_same_host_origin(const std::string& origin, const OriginContext& at);

    // The key a request presents: the token of its "Authorization: Bearer
    // <token>" header, else its "x-api-key" header.
    static std::string request_key(const httplib::Request& request);

private:
    // Why a request's key does not admit it to its path.
    enum class KeyRefusal { None, AdminKey, RemotePeer, ForeignHost, ApiKey };
    KeyRefusal key_refusal(const httplib::Request& request, const std::string& token,
                           const std::string& replaced_host) const;
    bool origin_admitted(const httplib::Request& request, const std::string& origin) const;
    // The CORS headers of an answer: Vary names Origin, and an admitted
    // origin is echoed, with the request headers its preflight asks for.
    // False for an origin not admitted, which is not echoed.
    bool answer_origin(const httplib::Request& request, httplib::Response& response) const;
    // A route of the registry serves the method and path.
    bool routed(const httplib::Request& request) const;
    bool is_quiet(const std::string& path) const;
    // carries_api_key for the key a request presents.
    bool carries_key(const std::string& token) const;

    RuntimeConfig* config_;
    RouteRegistry* registry_;
    RequestContextSettings context_settings_;
    std::string api_key_;
    std::string admin_key_;
    std::atomic<bool> metrics_success_logged_{false};
};

// A peer on this machine: the loopback address, or the very address the
// connection came in on (a client of this host reaching one of its own
// addresses). Another loopback address (127.0.0.3) stands for another host.
bool is_local_peer(const std::string& remote_addr, const std::string& local_addr);
// A Host header (or none) naming this machine by an IP address or by one of
// its own names, never by a name some DNS server chose to point here.
bool is_local_host_header(const std::string& host_header, const std::string& server_host);

}  // namespace nimbo
