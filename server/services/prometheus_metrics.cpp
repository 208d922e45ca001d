/*
 * Renders the metrics page as text, from one snapshot of the router's statistics, the pages of
 * loaded backends and the host readings passed in. PrometheusWriter collects the lines and
 * remembers which families it has described. Backend pages take a detour through
 * BackendMetricsMerger, which has to receive every page before it writes, since it groups lines by
 * family across backends. Readings that are missing or not finite lose their gauge sample, while
 * missing counters are written as 0.
 */
#include "server/services/prometheus_metrics.h"

#include <cmath>
#include <cstdio>
#include <exception>
#include <map>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "server/recipes/recipe_catalog.h"
#include "server/router/router.h"
#include "server/utils/wmi_helper.h"

namespace nimbo {

namespace {

using json = nlohmann::json;

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// Holds bare pointers, so entries are built from string literals. The order is name, type, help,
// whereas describe_family takes the help before the type.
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
// Unlike the gauges, a counter whose telemetry member is absent is still written, with the value
// 0.
constexpr std::pair<const char*, const char*> kModelCounters[] = {
    {"nimbari_model_requests_total", "request_count_total"},
    {"nimbari_model_input_tokens_total", "input_tokens_total"},
    {"nimbari_model_output_tokens_total", "output_tokens_total"},
    {"nimbari_model_prompt_tokens_total", "prompt_tokens_total"},
    {"nimbari_model_cache_tokens_total", "cache_tokens_total"},
};
// A family without labels, paired with the key it reads from the "totals" object of the router's
// statistics.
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

// Swaps type and help into the order the writer expects; both are strings, so a mix-up would
// compile.
void describe(PrometheusWriter& writer, const Family& family) {
    writer.describe_family(family.name, family.help, family.type);
}

// Absence gives an empty string, but a member that is present with another type, null included,
// throws the JSON type error.
std::string string_member(const json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? std::string() : it->get<std::string>();
}

// Absence gives 0; a member that is present but null or a string throws instead of counting as 0.
uint64_t counter_member(const json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? 0 : it->get<uint64_t>();
}

// Every model series gets the same five label names, with an empty value where the entry lacks the
// member. The keys must stay identical across families so that queries can match one model's
// series with each other.
MetricLabels model_labels(const json& entry) {
    MetricLabels labels;
    for (const char* key : {"checkpoint", "device", "model_name", "recipe", "type"})
        labels[key] = string_member(entry, key);
    return labels;
}

// A gauge described, then sampled once without labels when measured.
void host_gauge(PrometheusWriter& writer, const Family& family, double value) {
    describe(writer, family);
    // NaN already fails the first comparison; the second test is there for positive infinity. The
    // family's HELP and TYPE lines stay on the page even when no sample follows.
    if (value >= 0 && std::isfinite(value)) writer.write_gauge(family.name, {}, value);
}

// (total - available) in bytes; -1 when it cannot be read.
double memory_used_bytes() {
    const utils::DeviceProperties host;
    const uint64_t total = host.physical_memory_bytes();
    const uint64_t available = host.available_memory_bytes();
    // The subtraction is unsigned: an available figure one byte above the total would wrap to
    // nearly 2^64 instead of giving -1. The negative result makes host_gauge leave the sample out.
    if (total == 0 || available > total) return -1;
    return static_cast<double>(total - available);
}

// Plain ASCII ranges keep the result independent of the locale. A colon is not accepted, which is
// why relabel_llamacpp_metrics turns it into an underscore.
bool is_name_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The label names of a sample's own label text (what stood between its braces).
std::set<std::string> label_names(std::string_view text) {
    // Walks the text once, one name and value per round, and skips quoted values whole so that
    // commas inside them do not split a label. For le="0,5",slot="1" the result is le and slot.
    std::set<std::string> names;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ',' || text[i] == ' ')) ++i;
        const size_t start = i;
        while (i < text.size() && text[i] != '=' && text[i] != ',') ++i;
        if (i > start) names.insert(std::string(text.substr(start, i - start)));
        if (i < text.size() && text[i] == '=') {
            ++i;
            if (i < text.size() && text[i] == '"') {
                // A backslash makes the loop step over the next byte, so an escaped quote does not
                // end the value. On an unterminated value the index can pass the end of the text,
                // which is why every loop compares it with the size before reading.
                for (++i; i < text.size() && text[i] != '"'; ++i)
                    if (text[i] == '\\') ++i;
                ++i;
            }
        }
        while (i < text.size() && text[i] != ',') ++i;
    }
    return names;
}

// The sample's own labels, then each model label it does not carry itself:
// a repeated label name would make the whole page unreadable.
std::string merge_labels(std::string_view own, const MetricLabels& added) {
    // The backend's label text is kept byte for byte, since its values are already escaped; only
    // the added values go through escape_label_value. With own text slot="0" and an added device
    // of cpu, the result is slot="0",device="cpu". Where both have a name, the backend's value
    // wins.
    std::string merged(own);
    const std::set<std::string> present = label_names(own);
    for (const auto& [name, value] : added) {
        if (present.contains(name)) continue;
        if (!merged.empty()) merged += ',';
        merged += name + "=\"" + escape_label_value(value) + "\"";
    }
    return merged;
}

// The backend's own /metrics page, or "" when it has none or cannot be had.
std::string scrape_backend(const Router& router, const json& entry) {
    const backends::RecipeDef* def = backends::find_recipe_def(string_member(entry, "recipe"));
    // Checked before the server is looked up, so a recipe that is unknown or exposes no metrics
    // costs no request.
    if (!def || !def->exposes_metrics) return {};
    const Router::ServerPtr server = router.find_server(string_member(entry, "model_name"));
    // The lookup can come back empty although the entry was in the statistics; that is treated
    // like a backend with no page.
    return server ? server->fetch_metrics_text() : std::string();
}

}  // namespace

void PrometheusWriter::describe_family(const std::string& name, const std::string& help, const std::string& type) {
    // The insert both tests and records the name. The first description wins; a later one with
    // other help text or type is ignored.
    if (!described_.insert(name).second) return;
    text_ += "# HELP " + name + " " + help + "\n";
    text_ += "# TYPE " + name + " " + type + "\n";
}

void PrometheusWriter::write_gauge(const std::string& name, const MetricLabels& labels, double value) {
    if (!std::isfinite(value)) return;
    char number[40];
    // 17 significant digits are enough to read the same double back, at the price of output such
    // as 0.10000000000000001 for 0.1. The longest result has 24 characters, for example with a
    // sign, a point and a three-digit exponent, so the buffer has room to spare.
    std::snprintf(number, sizeof number, "%.17g", value);
    text_ += name + format_labels(labels) + " " + number + "\n";
}

// Printed as an integer, so totals above 2^53 stay exact, which a conversion to double could not
// promise.
void PrometheusWriter::write_counter(const std::string& name, const MetricLabels& labels, uint64_t value) {
    text_ += name + format_labels(labels) + " " + std::to_string(value) + "\n";
}

// Bypasses the record of described families: a HELP line added this way does not stop
// describe_family from writing another for the same name.
void PrometheusWriter::append_line(const std::string& line) {
    text_ += line;
    text_ += '\n';
}

// Works byte by byte, so UTF-8 sequences pass through intact. The value C:\m becomes C:\\m;
// without this a quote or line feed in a model name would end the label or the line early.
std::string escape_label_value(const std::string& value) {
    std::string escaped;
    escaped.reserve(value.size());
    for (const char c : value) {
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '"')
            escaped += "\\\"";
        else if (c == '\n')
            escaped += "\\n";
        else
            escaped += c;
    }
    return escaped;
}

std::string format_labels(const MetricLabels& labels) {
    if (labels.empty()) return {};
    std::string text = "{";
    for (const auto& [name, value] : labels) {
        // The text starts with the opening brace, so a length above 1 means a pair has been
        // written and a comma is due.
        if (text.size() > 1) text += ',';
        text += name + "=\"" + escape_label_value(value) + "\"";
    }
    return text + "}";
}

// Leaves out unchanged when it returns false. Integers are converted to double; booleans, null and
// numeric strings are refused.
bool json_finite_number(const json& value, double& out) {
    if (!value.is_number()) return false;
    const double number = value.get<double>();
    if (!std::isfinite(number)) return false;
    out = number;
    return true;
}

// Cleaning comes before the prefix test so that the colon form matches too: llamacpp:prompt_tokens
// becomes llamacpp_prompt_tokens, loses its first nine characters and ends as
// nimbari_llamacpp_prompt_tokens. A name without that prefix just gains the new one.
std::string relabel_llamacpp_metrics(const std::string& name) {
    std::string clean;
    clean.reserve(name.size() + 1);
    for (const char c : name) clean += is_name_byte(c) ? c : '_';
    if (clean.empty() || (clean[0] >= '0' && clean[0] <= '9')) clean.insert(clean.begin(), '_');
    if (clean.size() >= 9 && clean.compare(0, 9, "llamacpp_") == 0) clean.erase(0, 9);
    return "nimbari_llamacpp_" + clean;
}

// The only place that adds a family, which keeps order_ and families_ in step: each name enters
// order_ once, at first sight. The returned reference survives later insertions because map nodes
// do not move.
BackendMetricsMerger::Family& BackendMetricsMerger::family(const std::string& name) {
    auto [it, added] = families_.try_emplace(name);
    if (added) order_.push_back(name);
    return it->second;
}

// Reads the page twice: first for the counter types, then to file descriptions and samples under
// their new names. The line views point into the body, so whatever is kept in families_ is copied
// into strings.
void BackendMetricsMerger::add_page(const std::string& body, const MetricLabels& model_labels) {
    std::vector<std::string_view> lines;
    for (size_t start = 0; start < body.size();) {
        size_t end = body.find('\n', start);
        // A last line without a line feed still counts; start then becomes one more than the size
        // and ends the loop.
        if (end == std::string::npos) end = body.size();
        std::string_view line(body.data() + start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    // The types come first: a counter's new name ends in "_total", and its
    // HELP line precedes its TYPE line.
    std::set<std::string, std::less<>> counters;
    for (const std::string_view line : lines) {
        if (!line.starts_with("# TYPE ")) continue;
        // Seven is the length of "# TYPE " with its blank, and "# HELP " below has the same
        // length.
        const std::string_view rest = line.substr(7);
        const size_t space = rest.find(' ');
        if (space != std::string_view::npos && rest.substr(space + 1) == "counter")
            counters.insert(std::string(rest.substr(0, space)));
    }
    // Counters are looked up by the backend's own name, before renaming. A counter
    // llamacpp:evictions becomes nimbari_llamacpp_evictions_total, while one already ending in
    // "_total" keeps a single suffix. HELP, TYPE and sample lines must all pass through here, or
    // they would land in different families.
    const auto new_name = [&counters](std::string_view original) {
        std::string name = relabel_llamacpp_metrics(std::string(original));
        if (counters.contains(original) && !name.ends_with("_total")) name += "_total";
        return name;
    };

    std::string current_original;  // the family of the latest HELP or TYPE line
    for (const std::string_view line : lines) {
        const bool help = line.starts_with("# HELP ");
        if (help || line.starts_with("# TYPE ")) {
            const std::string_view rest = line.substr(7);
            const size_t space = rest.find(' ');
            // A line with a name but no blank after it is skipped before current_original changes,
            // so the samples that follow are still compared with the earlier family.
            if (rest.empty() || space == std::string_view::npos || space == 0) continue;
            current_original = std::string(rest.substr(0, space));
            Family& entry = family(new_name(current_original));
            std::string& text = help ? entry.help : entry.type;
            // The first text seen for a family stays, so several backends reporting the same
            // metric yield one HELP and one TYPE line.
            if (text.empty()) text = std::string(rest.substr(space + 1));
            continue;
        }
        if (line.empty() || line.front() == '#') continue;
        // A sample name has to be followed by a label brace or a blank; a line holding nothing but
        // a name has no value and is dropped.
        const size_t name_end = line.find_first_of("{ \t");
        if (name_end == std::string_view::npos || name_end == 0) continue;
        const std::string_view original = line.substr(0, name_end);
        std::string_view own_labels;
        std::string_view rest = line.substr(name_end);
        if (line[name_end] == '{') {
            const size_t close = line.find('}', name_end);
            if (close == std::string_view::npos) continue;
            own_labels = line.substr(name_end + 1, close - name_end - 1);
            // What remains starts at the blank before the value and is carried over unparsed,
            // including a timestamp if there is one.
            rest = line.substr(close + 1);
        }
        // A histogram's or summary's samples belong to the family before them.
        const bool in_current = !current_original.empty() && original.starts_with(current_original);
        // The family name comes from the latest described family when the sample's name starts
        // with it, otherwise from the sample's own name, which then forms a family without HELP or
        // TYPE.
        const std::string family_name = new_name(in_current ? std::string_view(current_original) : original);
        // Puts the suffix back after renaming. After a description of llamacpp:wait, the sample
        // llamacpp:wait_bucket is filed under nimbari_llamacpp_wait and written as
        // nimbari_llamacpp_wait_bucket.
        std::string sample = in_current && original.size() > current_original.size()
                                 ? family_name + std::string(original.substr(current_original.size()))
                                 : family_name;
        const std::string labels = merge_labels(own_labels, model_labels);
        if (!labels.empty()) sample += "{" + labels + "}";
        sample += rest;
        family(family_name).samples.push_back(std::move(sample));
    }
}

void BackendMetricsMerger::write_to(PrometheusWriter& writer) const {
    // Families appear in the order they were first met, not in the map's alphabetical order. The
    // at call relies on family() having added every name in order_ to the map.
    for (const std::string& name : order_) {
        const Family& entry = families_.at(name);
        if (!entry.help.empty()) writer.append_line("# HELP " + name + " " + entry.help);
        if (!entry.type.empty()) writer.append_line("# TYPE " + name + " " + entry.type);
        for (const std::string& sample : entry.samples) writer.append_line(sample);
    }
}

std::string render_prometheus_metrics(const Router& router, const HostMetricsSample& sample) {
    PrometheusWriter writer;
    describe(writer, {"nimbari_server_up", "gauge", "Whether the Nimbari server is running."});
    writer.write_gauge("nimbari_server_up", {}, 1);
    describe(writer, {"nimbari_server_info", "gauge", "Nimbari server build information."});
    writer.write_gauge("nimbari_server_info", {{"version", NIMBO_VERSION}}, 1);

    // Taken once, so the loaded models, the per-model figures and the totals below all come from
    // the same call. The members are read with defaults, and a missing one gives an empty section
    // instead of an exception.
    const json stats = router.stats_json();
    const json loaded = stats.value("loaded_models", json::array());
    const json model_metrics = stats.value("model_metrics", json::array());
    describe(writer, {"nimbari_loaded_models", "gauge", "Number of models currently loaded in Nimbari."});
    writer.write_gauge("nimbari_loaded_models", {}, static_cast<double>(loaded.size()));

    for (const Family& family : kModelFamilies) describe(writer, family);
    for (const json& entry : model_metrics) {
        const MetricLabels labels = model_labels(entry);
        const json telemetry = entry.value("telemetry", json::object());
        writer.write_gauge("nimbari_model_info", labels, 1);
        // This list is separate from the loaded one, so an entry here may describe a model that is
        // not loaded; it then gets 0, as does an entry without the member.
        writer.write_gauge("nimbari_model_loaded", labels, entry.value("loaded", false) ? 1 : 0);
        for (const auto& [name, member] : kModelGauges) {
            // An absent, null or non-finite member writes no line at all, so "not reported" stays
            // distinct from a measured 0.
            double value = 0;
            if (const auto it = telemetry.find(member); it != telemetry.end() && json_finite_number(*it, value))
                writer.write_gauge(name, labels, value);
        }
        for (const auto& [name, member] : kModelCounters)
            writer.write_counter(name, labels, counter_member(telemetry, member));
    }

    // One merger serves all backends, because those of the same kind report the same families and
    // the text format allows only one HELP and one TYPE line per name.
    BackendMetricsMerger backends;
    for (const json& entry : loaded) {
        // Scraping happens while the page is being built, so slow backends delay the whole answer,
        // one after the other.
        const std::string page = scrape_backend(router, entry);
        if (!page.empty()) backends.add_page(page, model_labels(entry));
    }
    backends.write_to(writer);

    describe(writer, {"nimbari_max_loaded_models", "gauge", "Configured loaded model limit per model type."});
    const json limits = router.max_models_json();
    // Each key of the limits object becomes the value of the "type" label; a limit that is not a
    // finite number gets no sample.
    for (const auto& [type, limit] : limits.items()) {
        double value = 0;
        if (json_finite_number(limit, value)) writer.write_gauge("nimbari_max_loaded_models", {{"type", type}}, value);
    }

    const json totals = stats.value("totals", json::object());
    for (const TotalFamily& total : kTotals) describe(writer, total.family);
    // Without a "totals" object every one of these counters is still written, as 0.
    for (const TotalFamily& total : kTotals)
        writer.write_counter(total.family.name, {}, counter_member(totals, total.member));

    host_gauge(writer, {"nimbari_cpu_usage_percent", "gauge", "System CPU utilization percentage."},
               sample.cpu_percent);
    // Bytes, the base unit: "_gb" names are refused by Prometheus's own lint.
    host_gauge(writer, {"nimbari_memory_used_bytes", "gauge", "System memory in use, in bytes."}, memory_used_bytes());
    host_gauge(writer, {"nimbari_gpu_usage_percent", "gauge", "Primary GPU utilization percentage."},
               sample.gpu_percent);
    // The sign is tested before scaling, so "not measured" reaches host_gauge as -1; NaN fails the
    // comparison and takes the same way. A reading of 1.5 becomes 1610612736 bytes.
    host_gauge(writer, {"nimbari_vram_used_bytes", "gauge", "Primary GPU memory in use, in bytes."},
               sample.gpu_memory_used_gb >= 0 ? sample.gpu_memory_used_gb * kGiB : -1);
    host_gauge(writer, {"nimbari_npu_usage_percent", "gauge", "NPU utilization percentage."}, sample.npu_percent);
    // The accessor returns a reference into the local writer, so the result is a copy made before
    // the writer is destroyed.
    return writer.text();
}

}  // namespace nimbo
