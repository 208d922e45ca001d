// GET /metrics: the Prometheus text exposition for scrapers, rendered fresh
// from the router's statistics and limits, a reading of the host taken for
// this request, and the pages of the loaded backends that publish one.

#include <exception>

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/router/router.h"
#include "server/routes/nimbari/system/system_routes.h"
#include "server/services/host_usage.h"
#include "server/system_info/metrics_platform.h"
#include "server/telemetry/prometheus_page.h"
#include "server/utils/log/log.h"

namespace nimbo {

namespace {

constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

const char* kRefreshNote =
    "### Polling and Refresh Rate\n\n"
    "`/metrics` has no refresh timer of its own: each scrape renders the server's state at that moment, so "
    "Prometheus's `scrape_interval` sets how often that happens:\n\n"
    "```yaml\nglobal:\n  scrape_interval: 10s\n```\n\n"
    "Grafana reads from Prometheus, not from this endpoint: a dashboard's refresh rate sets how often it queries "
    "Prometheus, not how often Prometheus scrapes the server.";
const char* kFamiliesNote =
    "### Metric Families\n\n"
    "The names, types, labels and help texts are defined in the server's Prometheus metrics source. Unsupported, "
    "unavailable, null, NaN and infinite values are omitted rather than emitted as samples. Memory is reported in GiB.";
const char* kBackendNote =
    "### llama.cpp Backend Metrics\n\n"
    "The server starts llama.cpp backends with metrics enabled and, for each loaded model of a llama.cpp-family "
    "recipe, makes a best-effort scrape of the backend's private `/metrics` endpoint; all of them are read at once, "
    "and one that has not answered within 2 seconds adds nothing. Those metrics are given names under the "
    "`nimbari_llamacpp_*` prefix and labelled with the same model metadata as `nimbari_model_info`; a failed backend "
    "scrape does not fail the response.";

void answer_metrics(ServerContext& ctx, httplib::Response& response) {
    try {
        telemetry::PrometheusPageInputs page;
        page.usage.cpu_percent = cpu_usage_percent(ctx);
        if (SystemMetricsPlatform* platform = ctx.metrics_platform) {
            const GpuMetrics gpu = platform->gpu_metrics();
            page.usage.gpu_percent = gpu.usage_percent;
            page.usage.gpu_memory_used_gb = gpu.memory_used_gb;
            page.usage.npu_percent = platform->npu_usage_percent();
        }
        const Router& router = *ctx.router;
        page.stats = router.stats_json();
        page.max_models = router.max_models_json();
        page.backend_pages = [&router](const nlohmann::json& entry) -> telemetry::BackendPageRead {
            const auto name = entry.find("model_name");
            if (name == entry.end() || !name->is_string()) return {};
            const Router::ServerPtr server = router.find_server(name->get<std::string>());
            return server ? server->metrics_page_reader() : telemetry::BackendPageRead();
        };
        response.status = 200;
        response.set_content(telemetry::render_prometheus_metrics(page), kContentType);
    } catch (const std::exception& e) {
        LOG_ERROR("Server") << "ERROR in handle_metrics: " << log::excerpt(e.what(), log::kMaxQuotedMessage);
        response.status = failure_status(e);
        response.set_content("# Nimbari metrics error\n", kContentType);
    }
}

}  // namespace

RouteRecord make_metrics_route() {
    return monitoring_route(
        {.id = "nimbari.metrics",
         .paths = {"/metrics"},
         .prefixes = PathScope::Root,
         .summary = "Serve metrics for Prometheus to scrape",
         .description = "Serves Nimbari's metrics in the Prometheus text exposition format, for Prometheus to scrape.",
         .notes = {kRefreshNote, kFamiliesNote, kBackendNote},
         .responses = {{ResponseFormat::Text, nullptr}},
         .examples = {RouteExample{.format = ResponseFormat::Text, .args = nlohmann::json::object()}},
         .errors = {kUnexpectedError}},
        answer_metrics);
}

}  // namespace nimbo
