#pragma once
// The composition root of nimbarid: builds every long-lived service in a fixed
// order, wires them with callbacks and non-owning pointers, runs the listener
// on the calling thread and stops everything once.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/server_context.h"
#include "server/system_info/metrics_platform.h"
#include "server/utils/lifetime/worker_thread.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace nimbo {

class RuntimeConfig;
class ModelSourceMonitor;
class CloudProviderRegistry;
class CatalogModelManager;
class Router;
class ModelLoader;
struct CallRecord;
struct ModelManagerOptions;
class ConfigEffects;
class RouteRegistry;
class RequestMiddleware;
class WebUi;
class HttpListener;
class ModelJsonView;
class BackendManager;
class DownloadManager;
namespace jobs {
class JobManager;
}  // namespace jobs

class Server {
public:
    Server(std::shared_ptr<RuntimeConfig> config, const std::string& cache_dir, const std::string& config_dir);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Blocks in the listener until it stops.
    void run();
    // The orderly shutdown; later calls find everything stopped.
    void stop();
    // Safe from a signal handler: one atomic store.
    void request_listener_stop(bool value);
    // The stop a SIGTERM makes, also from a signal handler: outbound transfers
    // abort and the listener returns from run once its requests are answered.
    void request_stop();
    bool listener_failed() const;
    void refresh_model_source_monitor();
    bool update_check_done() const { return update_check_done_; }
    // System-wide CPU busy share since the previous call by any caller.
    double cpu_usage_percent();
    // Runs a request built in process through the route registry, without the
    // request middleware, CORS or response logging; a request no route serves
    // gets 404 with an empty body. A failure inside the route reaches the caller.
    void dispatch_internal(const httplib::Request& request, httplib::Response& response,
                           const CallRecord& caller) const;

    ServerContext& context() { return context_; }
    HttpListener* listener() { return listener_.get(); }

private:
    void warm_up();
    // Checks every downloaded model and syncs those with an update that may update automatically.
    void check_model_updates_at_start();
    // Keeps the router's set of referenced routing helpers current.
    void subscribe_routing_helpers();
    // Every model, through the router; a deferred eviction is logged.
    void unload_all_models();
    ModelManagerOptions model_manager_options();
    // The backend manager's hooks: install jobs, the models that run from a
    // directory, the newest release of a backend.
    void wire_backend_manager();
    std::vector<std::string> models_running_from(const std::string& install_dir) const;

    // Declaration order is the reverse of destruction order.
    std::shared_ptr<RuntimeConfig> config_;
    std::string cache_dir_;
    std::string config_dir_;
    std::unique_ptr<ModelSourceMonitor> model_source_monitor_;
    std::unique_ptr<CloudProviderRegistry> cloud_providers_;
    std::unique_ptr<CatalogModelManager> model_manager_;
    std::unique_ptr<BackendManager> backend_manager_;
    std::unique_ptr<Router> router_;
    std::unique_ptr<SystemMetricsPlatform> metrics_platform_;
    CpuSampleState cpu_sample_;
    std::unique_ptr<ModelJsonView> model_json_view_;
    std::unique_ptr<ModelLoader> model_loader_;
    std::unique_ptr<DownloadManager> download_manager_;
    std::unique_ptr<jobs::JobManager> job_manager_;
    ServerContext context_;
    std::unique_ptr<ConfigEffects> config_effects_;
    std::unique_ptr<RouteRegistry> route_registry_;
    std::unique_ptr<RequestMiddleware> middleware_;
    std::unique_ptr<WebUi> web_ui_;
    std::unique_ptr<HttpListener> listener_;
    utils::WorkerThread warmup_thread_;
    std::atomic<bool> update_check_done_{false};
    std::mutex stop_mutex_;
    // Held while the start-up check starts its sync generation and while the
    // stop sequence sets stopping_, so a stop never misses a generation that
    // starts after it has cancelled the sync service.
    std::mutex sync_start_mutex_;
    bool stopping_ = false;  // guarded by sync_start_mutex_
};

}  // namespace nimbo
