// GET /metrics: the Prometheus text exposition for scrapers, rendered fresh
// from the router's statistics and limits, the failures raised of each error
// kind, a reading of the host taken for this request, and the pages of the
// loaded backends that publish one.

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

// Collects the figures for one Prometheus scrape and has telemetry::render_prometheus_metrics turn
// them into text. answer_metrics fills a PrometheusPageInputs from the host, the error counters
// and the router, and hands over a callback through which the loaded backends' own pages are
// reached. Both the page and the error body go out under this content type.
constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

void answer_metrics(ServerContext& ctx, httplib::Response& response) {
    try {
        telemetry::PrometheusPageInputs page;
        page.usage.cpu_percent = cpu_usage_percent(ctx);
        // The counts carry no kind with them: entry i belongs to row i of kErrorKindTable, so the
        // order must be kept.
        for (const ErrorKindRow& row : kErrorKindTable) page.raised_errors.push_back(raised_error_count(row.kind));
        // Without a platform the GPU and NPU readings keep their defaults; the CPU reading does
        // not depend on it.
        if (SystemMetricsPlatform* platform = ctx.metrics_platform) {
            const GpuMetrics gpu = platform->gpu_metrics();
            page.usage.gpu_percent = gpu.usage_percent;
            page.usage.gpu_memory_used_gb = gpu.memory_used_gb;
            page.usage.npu_percent = platform->npu_usage_percent();
        }
        const Router& router = *ctx.router;
        page.stats = router.stats_json();
        page.max_models = router.max_models_json();
        // An entry without a string model_name, or a model the router no longer finds, yields an
        // empty read instead of failing the whole scrape.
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
        // Replaces the 200 that may already be set when rendering throws. The body is a comment
        // line in the exposition format, so it holds no samples.
        response.status = failure_status(e);
        response.set_content("# Nimbari metrics error\n", kContentType);
    }
}

}  // namespace

RouteRecord make_metrics_route() {
    return monitoring_route({.id = "nimbari.metrics",
                             .methods = {"GET"},
                             .paths = {"/metrics"},
                             .prefixes = PathScope::Root,
                             .responses = {{ResponseFormat::Text, nullptr}},
                             .errors = {kUnexpectedError}},
                            answer_metrics);
}

}  // namespace nimbo
