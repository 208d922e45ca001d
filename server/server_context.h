#pragma once
// The services every route, the job operations, ConfigEffects and the web UI
// reach. The Server embeds one, fills it in its constructor and never changes
// it afterwards; every pointer is non-owning and may be null while the service
// it names does not exist.

#include <atomic>
#include <functional>
#include <string>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace nimbo {

class Server;
class Router;
struct CallRecord;
class ModelManager;
class BackendManager;
class CloudProviderRegistry;
class RuntimeConfig;
class SystemMetricsPlatform;
class HttpListener;
class RouteRegistry;
class RequestMiddleware;
class ConfigEffects;
class ModelLoader;
class ModelJsonView;
class DownloadManager;
struct CpuSampleState;
namespace jobs {
class JobManager;
}  // namespace jobs

struct ServerContext {
    Server* server = nullptr;
    Router* router = nullptr;
    ModelManager* model_manager = nullptr;
    BackendManager* backend_manager = nullptr;
    CloudProviderRegistry* cloud_providers = nullptr;
    RuntimeConfig* config = nullptr;
    SystemMetricsPlatform* metrics_platform = nullptr;
    jobs::JobManager* job_manager = nullptr;
    HttpListener* listener = nullptr;
    RouteRegistry* route_registry = nullptr;
    RequestMiddleware* middleware = nullptr;
    ConfigEffects* config_effects = nullptr;
    ModelLoader* model_loader = nullptr;
    ModelJsonView* model_json_view = nullptr;
    DownloadManager* download_manager = nullptr;
    // The Server's CPU sample: every reading of the CPU busy share measures
    // from the one before it, whoever took that.
    CpuSampleState* cpu_sample = nullptr;
    // True: requests take the plain paths beside their fast paths
    // (server/core/arriving_body.h), as every request does in a build without
    // fast paths; a test sets it to hold the two against each other.
    bool plain_paths = false;
    // Set once the warm-up has ended its start-up model update check.
    const std::atomic<bool>* update_check_done = nullptr;
    // Where config.json lives; empty when settings are not written back.
    std::string config_dir{};
    // Server::dispatch_internal: a request built in process by the call of
    // the record, run through the routes without the middleware (404 with no
    // body when none serves it). Empty while no Server exists.
    std::function<void(const httplib::Request&, httplib::Response&, const CallRecord&)> dispatch_internal{};
    // Server::request_stop: the stop a SIGTERM makes (transfers abort, the
    // listener ends its requests and returns, the entry stops the Server).
    // Empty while no Server exists.
    std::function<void()> request_shutdown{};
};

}  // namespace nimbo
