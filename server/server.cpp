/*
 * Builds the server's services in dependency order, ties them together with callbacks that capture
 * the Server, and takes them down again. The constructor fills context_ as each service comes into
 * being; the route groups get its address, so what a handler reaches is what was wired there. Work
 * that would delay start-up, the first model list and the update check, runs on warmup_thread_.
 * stop() ends the model source monitor, the job worker, the models, telemetry, the model sync and
 * the warm-up in that order, under stop_mutex_. The destructor calls it before it releases
 * anything, since the callbacks use the members without owning them.
 */
#include "server/server.h"

#include <algorithm>
#include <filesystem>

#include <httplib.h>

#include "server/backends/backend_manager.h"
#include "server/backends/install/install_swap.h"
#include "server/config/runtime_config.h"
#include "server/core/config_effects.h"
#include "server/core/request_middleware.h"
#include "server/core/route_registry.h"
#include "server/core/web_ui.h"
#include "server/front/http_listener.h"
#include "server/front/network_discovery_beacon.h"
#include "server/front/upgradable_http_server.h"
#include "server/front/websocket/websocket_server.h"
#include "server/jobs/job_manager.h"
#include "server/jobs/job_operations.h"
#include "server/model_registry/model_source_monitor.h"
#include "server/models/catalog_model_manager.h"
#include "server/models/cloud/cloud_providers.h"
#include "server/router/router.h"
#include "server/routes/anthropic/anthropic_routes.h"
#include "server/routes/internal/internal_routes.h"
#include "server/routes/llamacpp/llamacpp_routes.h"
#include "server/routes/mcp/mcp_routes.h"
#include "server/routes/nimbari/backends/backend_routes.h"
#include "server/routes/nimbari/downloads/download_routes.h"
#include "server/routes/nimbari/inference/inference_routes.h"
#include "server/routes/nimbari/jobs/job_routes.h"
#include "server/routes/nimbari/load/load_routes.h"
#include "server/routes/nimbari/models/model_management_routes.h"
#include "server/routes/nimbari/system/system_routes.h"
#include "server/routes/nimbari/videos/video_routes.h"
#include "server/routes/ollama/ollama_routes.h"
#include "server/routes/openai/audio/audio_routes.h"
#include "server/routes/openai/images/image_routes.h"
#include "server/routes/openai/model_routes.h"
#include "server/routes/openai/text/text_routes.h"
#include "server/routes/routing/router_routes.h"
#include "server/routing_policy/route_policy.h"
#include "server/services/download_manager.h"
#include "server/services/host_usage.h"
#include "server/services/job_ops/job_ops.h"
#include "server/services/model_json_view.h"
#include "server/services/model_loader.h"
#include "server/services/realtime/realtime_session.h"
#include "server/system_info/backend_policy.h"
#include "server/telemetry/metrics_worker.h"
#include "server/utils/http/http_client.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"

namespace nimbo {

namespace {

// The WebSocket server of one listener generation; its upgrades follow the
// HTTP front's origin rules, and its realtime sessions' audio together the
// max_realtime_audio_mb setting.
std::shared_ptr<IWebSocketServer> make_websocket_server(const RuntimeConfig& config, Router* router,
                                                        const std::string& host, int port) {
    WebSocketServer::Options options;
    options.host = host;
    options.port = port;
    if (router) {
        // The limit is a callback, so it reads the setting whenever it is asked and not once per
        // listener. The shift turns MiB into bytes: 8 gives 8 << 20 = 8388608. It holds a plain
        // pointer to the config, which must outlive the sessions. Without a router no sessions are
        // set.
        options.sessions = realtime::make_realtime_sessions(router, options.limits, [config = &config] {
            return static_cast<size_t>(config->max_realtime_audio_mb()) << 20;
        });
    }
    // The allow list is fetched on each check and not kept, so the lambda needs no capture and
    // holds no list of its own.
    options.origin_check = [](const std::string& origin, const std::string& host_header,
                              const std::string& server_host) {
        return RequestMiddleware::is_origin_allowed(
            origin, *RequestMiddleware::configured_origin_allow_list(),
            {.host_header = host_header, .scheme = "http", .server_host = server_host});
    };
    return std::make_shared<WebSocketServer>(std::move(options));
}

}  // namespace

// The config must not be null: it is dereferenced throughout. The order of the steps matters,
// because most services take raw pointers or references to those built before them.
Server::Server(std::shared_ptr<RuntimeConfig> config, const std::string& cache_dir, const std::string& config_dir)
    : config_(std::move(config)), cache_dir_(cache_dir), config_dir_(config_dir) {
    // The monitor is built before the model manager and released after it, so its callback has to
    // allow for there being none.
    model_source_monitor_ = std::make_unique<ModelSourceMonitor>([this] {
        if (model_manager_) model_manager_->invalidate_cache(false);
    });
    context_.server = this;
    context_.config = config_.get();
    context_.config_dir = config_dir_;

    // These callbacks look the members up when they run, not now. Only the listener is checked for
    // null; the model manager, backend manager and router are built further down, so no effect
    // that needs them may be applied before then.
    ConfigEffectTargets targets;
    targets.rebind_listener = [this] {
        if (listener_) listener_->rebind();
    };
    targets.refresh_model_source_monitor = [this] { refresh_model_source_monitor(); };
    targets.reload_catalogs = [this] { model_manager_->reload_catalogs(); };
    targets.invalidate_model_cache = [this](bool clear) { model_manager_->invalidate_cache(clear); };
    targets.set_extra_models_dir = [this](const std::string& dir) { model_manager_->set_extra_models_dir(dir); };
    targets.install_backend = [this](const std::string& recipe, const std::string& backend) {
        backend_manager_->install_backend(recipe, backend);
    };
    targets.loaded_models_info = [this] { return router_->get_all_loaded_models_info(); };
    // The options travel as std::any, so ConfigEffects can carry them from here to reload_model
    // without knowing their type. Both ends must name exactly models::RecipeOptions for the cast
    // there to succeed.
    targets.loaded_recipe_options = [this](const std::string& model) {
        return std::any(router_->get_loaded_recipe_options(model));
    };
    targets.unload_model = [this](const std::string& model) { router_->unload_model(model); };
    targets.reload_model = [this](const std::string& model, const std::any& options) {
        const ModelInfo info = model_manager_->get_model_info(model);
        // The pointer form of any_cast gives null on another type or an empty any instead of
        // throwing; the model is then loaded with empty options for its recipe.
        const auto* kept = std::any_cast<models::RecipeOptions>(&options);
        router_->load_model(model, info, kept ? *kept : models::RecipeOptions(info.recipe, nlohmann::json::object()),
                            {.do_not_upgrade = true, .reload_on_options_change = false});
    };
    targets.apply_loaded_model_limit = [this] { router_->apply_loaded_model_limit(); };
    targets.flush_telemetry = [] { telemetry::flush_telemetry(); };
    config_effects_ = std::make_unique<ConfigEffects>(*config_, std::move(targets));
    context_.config_effects = config_effects_.get();

    // Both values are shared by the whole process, so they are set here before any service of this
    // Server is built that might make a request.
    utils::HttpClient::default_timeout.exchange(config_->global_timeout());
    utils::HttpClient::download_rate_limit.exchange(config_->download_rate_limit_bytes_per_second());

    cloud_providers_ = std::make_unique<CloudProviderRegistry>();
    // The snapshot is a named copy that lives through the whole if statement, so the section
    // passed on stays valid during the call.
    if (const nlohmann::json settings = config_->snapshot(); settings.contains("cloud_providers")) {
        cloud_providers_->load_from_config(settings["cloud_providers"]);
    }
    context_.cloud_providers = cloud_providers_.get();
    install_route_policy_parser();
    // Needs cloud_providers_ to exist: model_manager_options() copies its raw pointer into the
    // options.
    model_manager_ = std::make_unique<CatalogModelManager>(model_manager_options());
    context_.model_manager = model_manager_.get();
    backend_manager_ = std::make_unique<BackendManager>();
    // Nothing installs yet: what a killed install left is cleared before it could be mistaken for an install.
    backends::clean_interrupted_installs();
    // Registers a pointer the whole process can reach; the destructor sets it back to null before
    // the backend manager goes.
    BackendManager::set_instance(backend_manager_.get());
    context_.backend_manager = backend_manager_.get();
    // The router keeps company with the config, model manager and backend manager built above, and
    // the destructor therefore releases it before the latter two.
    router_ = std::make_unique<Router>(*config_, *model_manager_, backend_manager_.get());
    router_->set_cloud_provider_registry(cloud_providers_.get());
    context_.router = router_.get();
    // Has to come before the warm-up thread starts: its notify_models_changed() is what hands the
    // router the first set of helpers.
    subscribe_routing_helpers();

    metrics_platform_ = create_metrics_platform();
    context_.metrics_platform = metrics_platform_.get();
    context_.cpu_sample = &cpu_sample_;
    context_.update_check_done = &update_check_done_;

    model_json_view_ = std::make_unique<ModelJsonView>(*model_manager_, router_.get());
    context_.model_json_view = model_json_view_.get();
    model_loader_ = std::make_unique<ModelLoader>(router_.get(), model_manager_.get());
    context_.model_loader = model_loader_.get();
    download_manager_ = std::make_unique<DownloadManager>();
    context_.download_manager = download_manager_.get();
    // Waits until here because the install hook runs its work through download_manager_, and the
    // usage probe asks router_.
    wire_backend_manager();
    // The job operations reach the services above; the manager reloads jobs.json and starts its worker.
    job_manager_ = std::make_unique<jobs::JobManager>(config_dir_.empty() ? utils::get_config_dir() : config_dir_,
                                                      jobs::build_job_op_table(JobOps::build(context_)));
    context_.job_manager = job_manager_.get();

    LOG_DEBUG("Server") << "Debug logging enabled - subprocess output will be visible";

    route_registry_ = std::make_unique<RouteRegistry>();
    context_.route_registry = route_registry_.get();
    context_.dispatch_internal = [this](const httplib::Request& request, httplib::Response& response,
                                        const CallRecord& caller) { dispatch_internal(request, response, caller); };
    context_.request_shutdown = [this] { request_stop(); };
    // Route groups register here, each with the context; the route list
    // publishes them in this order, which the route table's keeps.
    register_openai_text_routes(*route_registry_, &context_);
    register_openai_audio_routes(*route_registry_, &context_);
    register_openai_image_routes(*route_registry_, &context_);
    register_model_management_routes(*route_registry_, &context_);
    register_openai_model_routes(*route_registry_, &context_);
    register_load_routes(*route_registry_, &context_);
    register_download_routes(*route_registry_, &context_);
    register_inference_routes(*route_registry_, &context_);
    register_backend_routes(*route_registry_, &context_);
    register_system_routes(*route_registry_, &context_);
    register_job_routes(*route_registry_, &context_);
    register_video_routes(*route_registry_, &context_);
    register_llamacpp_routes(*route_registry_, &context_);
    register_router_routes(*route_registry_, &context_);
    register_internal_routes(*route_registry_, &context_);
    register_ollama_routes(*route_registry_, &context_);
    register_anthropic_routes(*route_registry_, &context_);
    register_mcp_routes(*route_registry_, &context_);
    // Runs after the last group has registered, so that it sees the complete set of routes. A new
    // group belongs above this line.
    route_registry_->check_route_table();

    middleware_ = std::make_unique<RequestMiddleware>(config_.get(), route_registry_.get());
    context_.middleware = middleware_.get();

    web_ui_ = std::make_unique<WebUi>(&context_);
    web_ui_->set_download_jobs([this] { return download_manager_->list_jobs(); });

    // Handed to the listener as a callback, so the same three steps can be applied to whichever
    // server it passes in. It uses the middleware, registry and web UI through this, and they must
    // outlive the listener.
    auto mount_routes = [this](RoutedHttpServer& server) {
        middleware_->install(server);
        route_registry_->mount(server);
        web_ui_->register_routes(server);
    };
    listener_ = std::make_unique<HttpListener>(HttpListener::Options{
        .config = config_.get(),
        .router = router_.get(),
        .mount_routes = mount_routes,
        .on_shutdown = [this] { stop(); },
        .has_api_key = middleware_->has_api_key(),
        .has_admin_key = middleware_->has_admin_key(),
        .beacon = std::make_unique<NetworkDiscoveryBeacon>(),
        .websocket_factory = [config = config_.get()](
                                 Router* router, const std::string& host,
                                 int port) { return make_websocket_server(*config, router, host, port); },
    });
    context_.listener = listener_.get();

    refresh_model_source_monitor();
    // Started last, as the new thread uses the model manager, router and config at once, while the
    // constructor is still returning.
    warmup_thread_ = utils::WorkerThread([this] { warm_up(); });
}

// Users go before what they use: the listener first, then the web UI, middleware and routes, then
// jobs and downloads, and the router ahead of both managers. Keep this order when adding a
// service.
Server::~Server() {
    // Download jobs end first: their workers call into the model manager.
    download_manager_->cancel_all();
    stop();
    listener_.reset();
    web_ui_.reset();
    middleware_.reset();
    route_registry_.reset();
    config_effects_.reset();
    job_manager_.reset();
    download_manager_.reset();
    model_loader_.reset();
    model_json_view_.reset();
    router_.reset();
    // This lookup is reachable from outside the Server and captures this, so it is emptied before
    // the backend manager it calls is released.
    set_latest_release_lookup({});
    BackendManager::set_instance(nullptr);
    backend_manager_.reset();
    model_manager_.reset();
    cloud_providers_.reset();
    model_source_monitor_.reset();
}

void Server::subscribe_routing_helpers() {
    // The callback gets only a generation number and reads the current set from the model manager
    // itself; the number goes along to the router with that set.
    model_manager_->subscribe_models_changed([this](uint64_t generation) {
        router_->set_referenced_routing_helpers(model_manager_->referenced_routing_helpers(), generation);
    });
}

void Server::wire_backend_manager() {
    // An install becomes a job of the download manager: the backend manager's id, kind and label
    // turn into the job's id, type and name. The cancel flag is passed on as a pointer, so its
    // owner must keep it alive until the call returns.
    backend_manager_->set_job_runner([this](const std::string& id, const std::string& kind, const std::string& label,
                                            const BackendManager::JobBody& body, const std::atomic<bool>* cancel) {
        download_manager_->run_and_wait({.id = id, .type = kind, .name = label}, body, cancel);
    });
    backend_manager_->set_usage_probe([this](const std::string& dir) { return models_running_from(dir); });
    set_latest_release_lookup([this](const std::string& recipe, const std::string& backend) {
        return backend_manager_->get_or_resolve_latest_tag(recipe, backend);
    });
}

// Finds the loaded models whose program lies under install_dir, comparing whole path components
// and not text. With "/b/cpu", the program "/b/cpu/bin/run" matches, while "/b/cpu2/run" does not,
// although the strings share a prefix. Paths are normalised by their text alone: "." and ".." are
// folded, symbolic links are not followed.
std::vector<std::string> Server::models_running_from(const std::string& install_dir) const {
    std::vector<std::string> users;
    const std::filesystem::path root = std::filesystem::path(install_dir).lexically_normal();
    for (const nlohmann::json& record : router_->get_all_loaded_models_info()) {
        const auto command = record.find("launch_command");
        // A record whose launch command is absent, not an array, empty or not led by a string
        // gives no program to compare and is passed over.
        if (command == record.end() || !command->is_array() || command->empty() || !(*command)[0].is_string()) continue;
        const std::filesystem::path program =
            std::filesystem::path((*command)[0].get<std::string>()).lexically_normal();
        // The four-iterator form stops at the end of the shorter path, so a program path with
        // fewer components than the root is never read past its end. The root having run out means
        // that all of it matched.
        const auto [root_end, program_it] = std::mismatch(root.begin(), root.end(), program.begin(), program.end());
        if (root_end == root.end()) users.push_back(record.value("model_name", std::string()));
    }
    return users;
}

void Server::unload_all_models() {
    try {
        // The empty name stands for every model. A failure is caught here so that stop() still
        // goes on to connections, telemetry and sync.
        router_->unload_model("");
    } catch (const std::exception& e) {
        LOG_WARNING("Server") << "Not every model could be unloaded: " << e.what();
    }
}

// Directories are copied once, while the model source and catalogs are callbacks that read the
// config each time, so a changed setting counts from the next call. A later change of the extra
// models directory reaches the manager through the set_extra_models_dir effect instead.
ModelManagerOptions Server::model_manager_options() {
    ModelManagerOptions options;
    options.cache_dir = cache_dir_;
    options.gguf_facts_file = (cache_dir_.empty() ? utils::get_cache_dir() : cache_dir_) + "/gguf_facts.bin";
    options.extra_models_dir = config_->extra_models_dir();
    options.cloud_providers = cloud_providers_.get();
    // "auto" is replaced by the source the monitor has selected; any other value is used as it
    // stands.
    options.default_model_source = [this] {
        const std::string source = config_->default_model_source();
        return source == "auto" ? model_source_monitor_->selected_source() : source;
    };
    options.model_catalogs = [this] { return config_->model_catalogs(); };
    options.source_is_auto = [this] { return config_->default_model_source() == "auto"; };
    options.resolved_model_source = [this] { return model_source_monitor_->resolve_pull_source(*config_); };
    return options;
}

// Body of the warm-up thread. A failure to build the list is logged and does not keep the update
// check from running.
void Server::warm_up() {
    try {
        // Composes the first set and hands its routing helpers to the router,
        // off the constructor so that start-up does not wait for the catalogs.
        model_manager_->notify_models_changed();
        model_manager_->get_models();
    } catch (const std::exception& e) {
        LOG_ERROR("Server") << "Could not build the model list: " << e.what();
    }
    if (config_->auto_check_model_updates()) check_model_updates_at_start();
    // Set also when the check is turned off, finds nothing or fails in its scan, so the flag means
    // that the check is over, not that it succeeded.
    update_check_done_ = true;
}

void Server::check_model_updates_at_start() {
    models::UpdateScanResult result;
    try {
        LOG_INFO("Server") << "Checking downloaded models for updates...";
        result = model_manager_->check_updates({});
        LOG_INFO("Server") << "Model update check complete";
    } catch (const std::exception& e) {
        LOG_WARNING("Server") << "Model update check failed: " << e.what();
        return;
    }
    // A scan can succeed for some models and fail for others; the failures are logged and the
    // updates it did find are still used.
    for (const auto& [name, reason] : result.failed)
        LOG_WARNING("Server") << "Model update check failed for " << name << ": " << reason;
    std::vector<std::string> targets;
    for (const std::string& name : result.updates) {
        // The try sits inside the loop so that one model whose record cannot be read costs only
        // its own update.
        try {
            if (model_manager_->auto_update_enabled(model_manager_->get_model_info(name))) targets.push_back(name);
        } catch (const std::exception& e) {
            LOG_WARNING("Server") << "Not updating " << name << ": " << e.what();
        }
    }
    if (targets.empty()) return;
    uint64_t sync_id = 0;
    {
        // The lock covers the test and the enqueue together, and is released before the wait
        // below. Holding it while waiting would block stop() at this mutex, before it reaches the
        // stop_sync() that cuts the sync short.
        std::lock_guard lock(sync_start_mutex_);
        if (stopping_) return;
        sync_id = model_manager_->enqueue_sync(targets, false).sync_id;
    }
    model_manager_->wait_for_sync(sync_id);
}

void Server::run() { listener_->start(); }

void Server::dispatch_internal(const httplib::Request& request, httplib::Response& response,
                               const CallRecord& caller) const {
    // The inner route's record is its own: what it notes of a failure is not the calling request's.
    RequestContext inner;
    // Declared after inner, so it is destroyed first and never outlasts the context it refers to.
    const RequestContext::Serving serving(inner);
    if (route_registry_->dispatch(request, response, caller)) return;
    response.status = 404;
    response.body.clear();
}

// The nimbo:: is needed: inside the class the bare name finds this member, which takes no
// argument, and hides the free function.
double Server::cpu_usage_percent() { return nimbo::cpu_usage_percent(context_); }

// Reached from the listener's on_shutdown callback and from the destructor, hence the mutex. It is
// held across the join at the end, so the warm-up thread must never call stop() itself.
void Server::stop() {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    model_source_monitor_->stop();
    // The result of listener_->stop() decides whether this call does the teardown inside the
    // block; the steps outside it run on every call.
    if (listener_ && listener_->stop()) {
        // The job worker ends before the models its steps use go.
        job_manager_->shutdown();
        // Told before the unloading starts, so that the router knows of the shutdown while its
        // models are being removed.
        router_->begin_shutdown();
        LOG_INFO("Server") << "Unloading models and stopping backend servers...";
        unload_all_models();
        // What the models' requests had to say is written by now or being written.
        listener_->end_connections();
        LOG_INFO("Server") << "Shutting down telemetry queue...";
        telemetry::shutdown_telemetry();
        LOG_INFO("Server") << "Cleanup complete";
    }
    {
        // Either the start-up check got the mutex first, and its sync is already queued for
        // stop_sync() to cancel, or this did, and the check sees stopping_ and queues nothing.
        std::lock_guard sync_lock(sync_start_mutex_);
        stopping_ = true;
    }
    model_manager_->stop_sync();
    model_manager_->wait_until_sync_idle();
    // Joined after the sync has gone idle, because the warm-up may be sitting in wait_for_sync().
    warmup_thread_.join();
}

void Server::request_stop() {
    // Raised before the listener is asked to stop, so that a request held up by an outbound
    // transfer can end and does not delay the listener.
    utils::HttpClient::shutdown_requested.exchange(true);
    request_listener_stop(true);
}

void Server::request_listener_stop(bool value) {
    if (listener_) listener_->request_stop(value);
}

bool Server::listener_failed() const { return listener_ && listener_->fatal_error(); }

void Server::refresh_model_source_monitor() {
    // Held over both the reading of the settings and the switch, so that of two refreshes at once
    // the later one also reads the later settings. The monitor runs only for "auto" while online;
    // "auto" with offline set turns it off.
    std::lock_guard<std::mutex> lock(model_source_monitor_->mutex());
    model_source_monitor_->set_enabled(config_->default_model_source() == "auto" && !config_->offline());
}

}  // namespace nimbo
