#include "server/telemetry/prometheus_page.h"

#include <cmath>
#include <utility>
#include <vector>

#include "server/service_errors.h"
#include "server/utils/machine/sysfs_devices.h"

namespace nimbo::telemetry {

namespace {

using json = nlohmann::json;

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

struct Family {
    const char* name;
    const char* type;
    const char* help;
};
// The per-model families, described together before any of their samples.
constexpr Family kModelFamilies[] = {
    {"nimbari_model_info", "gauge", "Metadata for each Nimbari model observed by this process."},
    {"nimbari_model_loaded", "gauge", "Whether this model is currently loaded in Nimbari."},
    {"nimbari_model_input_tokens", "gauge", "Latest input token count reported by a model."},
    {"nimbari_model_output_tokens", "gauge", "Latest output token count reported by a model."},
    {"nimbari_model_prompt_tokens", "gauge", "Latest prompt token count reported by a model."},
    {"nimbari_model_cache_tokens", "gauge", "Latest prompt tokens served from the backend prefix cache for a model."},
    {"nimbari_model_time_to_first_token_seconds", "gauge",
     "Latest time to first token reported by a model; when the latest request's backend reports no timing, no "
     "sample is emitted and the series goes stale."},
    {"nimbari_model_tokens_per_second", "gauge",
     "Latest generation throughput reported by a model; when the latest request's backend reports no timing, no "
     "sample is emitted and the series goes stale."},
    {"nimbari_model_requests_total", "counter", "Cumulative inference requests observed for a model."},
    {"nimbari_model_input_tokens_total", "counter", "Cumulative input tokens observed for a model."},
    {"nimbari_model_output_tokens_total", "counter", "Cumulative output tokens observed for a model."},
    {"nimbari_model_prompt_tokens_total", "counter", "Cumulative prompt tokens observed for a model."},
    {"nimbari_model_cache_tokens_total", "counter",
     "Cumulative prompt tokens served from the backend prefix cache for a model."},
};
// The latest-value gauges (families 2 to 7 above) and the counters (8 to 12),
// with the telemetry member each reads.
constexpr std::pair<const char*, const char*> kModelGauges[] = {
    {"nimbari_model_input_tokens", "input_tokens"},
    {"nimbari_model_output_tokens", "output_tokens"},
    {"nimbari_model_prompt_tokens", "prompt_tokens"},
    {"nimbari_model_cache_tokens", "cache_tokens"},
    {"nimbari_model_time_to_first_token_seconds", "time_to_first_token"},
    {"nimbari_model_tokens_per_second", "tokens_per_second"},
};
constexpr std::pair<const char*, const char*> kModelCounters[] = {
    {"nimbari_model_requests_total", "request_count_total"},
    {"nimbari_model_input_tokens_total", "input_tokens_total"},
    {"nimbari_model_output_tokens_total", "output_tokens_total"},
    {"nimbari_model_prompt_tokens_total", "prompt_tokens_total"},
    {"nimbari_model_cache_tokens_total", "cache_tokens_total"},
};
struct TotalFamily {
    Family family;
    const char* member;
};
constexpr TotalFamily kTotals[] = {
    {{"nimbari_requests_total", "counter", "Cumulative inference requests observed by Nimbari."}, "requests"},
    {{"nimbari_input_tokens_total", "counter", "Cumulative input tokens observed by Nimbari."}, "input_tokens"},
    {{"nimbari_output_tokens_total", "counter", "Cumulative output tokens observed by Nimbari."}, "output_tokens"},
    {{"nimbari_prompt_tokens_total", "counter", "Cumulative prompt tokens observed by Nimbari."}, "prompt_tokens"},
    {{"nimbari_cache_tokens_total", "counter", "Cumulative prompt tokens served from backend prefix caches."},
     "cache_tokens"},
    {{"nimbari_routing_decisions_total", "counter", "Cumulative collection.router routing decisions."},
     "routing_decisions"},
    {{"nimbari_routing_switches_total", "counter",
      "Cumulative routing decisions that changed a conversation's routed model."},
     "routing_switches"},
};

void describe(PrometheusWriter& writer, const Family& family) {
    writer.describe_family(family.name, family.help, family.type);
}

std::string string_member(const json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? std::string() : it->get<std::string>();
}

uint64_t counter_member(const json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? 0 : it->get<uint64_t>();
}

MetricLabels model_labels(const json& entry) {
    MetricLabels labels;
    for (const char* key : {"checkpoint", "device", "model_name", "recipe", "type"})
        labels[key] = string_member(entry, key);
    return labels;
}

// A gauge described, then sampled once without labels when measured.
void host_gauge(PrometheusWriter& writer, const Family& family, double value) {
    describe(writer, family);
    if (value >= 0 && std::isfinite(value)) writer.write_gauge(family.name, {}, value);
}

// (total - available) in GiB, to one decimal; -1 when it cannot be read.
double memory_used_gb() {
    const utils::DeviceProperties host;
    const uint64_t total = host.physical_memory_bytes();
    const uint64_t available = host.available_memory_bytes();
    if (total == 0 || available > total) return -1;
    return std::round(static_cast<double>(total - available) / kGiB * 10) / 10;
}

// The loaded backends' own pages, read all at once, merged.
void write_backend_pages(PrometheusWriter& writer, const json& loaded, const PrometheusPageInputs& inputs) {
    if (!inputs.backend_pages) return;
    std::vector<BackendPageRead> reads;
    std::vector<MetricLabels> labels;
    for (const json& entry : loaded) {
        if (!recipe_exposes_metrics(string_member(entry, "recipe"))) continue;
        BackendPageRead read = inputs.backend_pages(entry);
        if (!read) continue;
        reads.push_back(std::move(read));
        labels.push_back(model_labels(entry));
    }
    if (reads.empty()) return;
    const std::vector<std::string> pages = read_pages_by_deadline(std::move(reads), inputs.backend_deadline);
    BackendMetricsMerger backends;
    for (size_t i = 0; i < pages.size(); ++i)
        if (!pages[i].empty()) backends.add_page(pages[i], labels[i]);
    backends.write_to(writer);
}

}  // namespace

std::string render_prometheus_metrics(const PrometheusPageInputs& inputs) {
    PrometheusWriter writer;
    describe(writer, {"nimbari_server_up", "gauge", "Whether the Nimbari server is running."});
    writer.write_gauge("nimbari_server_up", {}, 1);
    describe(writer, {"nimbari_server_info", "gauge", "Nimbari server build information."});
    writer.write_gauge("nimbari_server_info", {{"version", NIMBO_VERSION}}, 1);

    const json& stats = inputs.stats;
    const json loaded = stats.value("loaded_models", json::array());
    const json model_metrics = stats.value("model_metrics", json::array());
    describe(writer, {"nimbari_loaded_models", "gauge", "Number of models currently loaded in Nimbari."});
    writer.write_gauge("nimbari_loaded_models", {}, static_cast<double>(loaded.size()));

    for (const Family& family : kModelFamilies) describe(writer, family);
    for (const json& entry : model_metrics) {
        const MetricLabels labels = model_labels(entry);
        const json telemetry = entry.value("telemetry", json::object());
        writer.write_gauge("nimbari_model_info", labels, 1);
        writer.write_gauge("nimbari_model_loaded", labels, entry.value("loaded", false) ? 1 : 0);
        for (const auto& [name, member] : kModelGauges) {
            double value = 0;
            if (const auto it = telemetry.find(member); it != telemetry.end() && json_finite_number(*it, value))
                writer.write_gauge(name, labels, value);
        }
        for (const auto& [name, member] : kModelCounters)
            writer.write_counter(name, labels, counter_member(telemetry, member));
    }

    write_backend_pages(writer, loaded, inputs);

    describe(writer, {"nimbari_max_loaded_models", "gauge", "Configured loaded model limit per model type."});
    for (const auto& [type, limit] : inputs.max_models.items()) {
        double value = 0;
        if (json_finite_number(limit, value)) writer.write_gauge("nimbari_max_loaded_models", {{"type", type}}, value);
    }

    const json totals = stats.value("totals", json::object());
    for (const TotalFamily& total : kTotals) describe(writer, total.family);
    for (const TotalFamily& total : kTotals)
        writer.write_counter(total.family.name, {}, counter_member(totals, total.member));

    // Every kind of the one kind table, 0 included, so that a rate of any of them reads from the first scrape.
    describe(writer, {"nimbari_errors_total", "counter", "Cumulative failures the server raised, by error kind."});
    for (const ErrorKindRow& row : kErrorKindTable) {
        const auto index = static_cast<std::size_t>(row.kind);
        writer.write_counter("nimbari_errors_total", {{"kind", row.token}},
                             index < inputs.raised_errors.size() ? inputs.raised_errors[index] : 0);
    }

    host_gauge(writer, {"nimbari_cpu_usage_percent", "gauge", "System CPU utilization percentage."},
               inputs.usage.cpu_percent);
    // Named in GiB as dashboards know them, though promtool's lint prefers bytes.
    host_gauge(writer, {"nimbari_memory_used_gb", "gauge", "System memory usage in GiB."}, memory_used_gb());
    host_gauge(writer, {"nimbari_gpu_usage_percent", "gauge", "Primary GPU utilization percentage."},
               inputs.usage.gpu_percent);
    host_gauge(writer, {"nimbari_vram_used_gb", "gauge", "Primary GPU memory usage in GiB."},
               inputs.usage.gpu_memory_used_gb);
    host_gauge(writer, {"nimbari_npu_usage_percent", "gauge", "NPU utilization percentage."}, inputs.usage.npu_percent);
    return writer.text();
}

}  // namespace nimbo::telemetry
