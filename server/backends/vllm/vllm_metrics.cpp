// VLLMServer's metrics: five gauges of the child's Prometheus page as span attributes.

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/backends/vllm/vllm_server.h"
#include "server/telemetry/backend_metrics_page.h"
#include "server/utils/http/http_client.h"
#include "server/utils/log/log.h"

namespace nimbo::backends {

namespace {

using nlohmann::json;

// Passed as the timeout of the page fetch in get_additional_telemetry, where a fetch that fails
// costs only the attributes.
constexpr int kMetricsTimeoutSeconds = 1;

// Both views point at string literals, so read_sample can return an attribute without copying it.
struct MetricAttribute {
    std::string_view metric;
    std::string_view attribute;
};

// Only names in this table pass; other samples are dropped. Keep the count equal to the rows: a
// larger one would add rows with an empty name, which a line starting with a blank would match.
constexpr std::array<MetricAttribute, 5> kVllmMetricAttributes = {{
    {"vllm:gpu_cache_usage_factor", "llm.vllm.gpu_cache_usage_factor"},
    {"vllm:cpu_cache_usage_factor", "llm.vllm.cpu_cache_usage_factor"},
    {"vllm:num_requests_waiting", "llm.vllm.num_requests_waiting"},
    {"vllm:num_requests_running", "llm.vllm.num_requests_running"},
    {"vllm:num_requests_swapped", "llm.vllm.num_requests_swapped"},
}};

// '#' is not a name character, so a HELP or TYPE line yields an empty name and matches no row.
bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':';
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The position after a label set that starts at `at` ('{'), quoted values
// with their escapes included; npos when it is not closed.
size_t after_labels(std::string_view line, size_t at) {
    // A brace ends the set only outside quotes: in {model_name="a}b"} the first '}' belongs to the
    // value.
    bool quoted = false;
    for (size_t i = at + 1; i < line.size(); ++i) {
        if (quoted && line[i] == '\\') {
            // Steps over the escaped character, so \" does not close the value. A backslash at the
            // end of the line ends the loop and gives npos.
            ++i;
        } else if (line[i] == '"') {
            quoted = !quoted;
        } else if (!quoted && line[i] == '}') {
            // This may equal line.size(); sample_value then finds an empty field and returns
            // nothing.
            return i + 1;
        }
    }
    return std::string_view::npos;
}

// The sample's value: the whole field after the name and labels. A
// timestamp after it, or anything glued to it, is not the value.
std::optional<double> sample_value(std::string_view line, size_t at) {
    while (at < line.size() && is_blank(line[at])) ++at;
    size_t end = at;
    while (end < line.size() && !is_blank(line[end])) ++end;
    if (end == at) return std::nullopt;
    // strtod needs a terminated string, and the view is only a slice of the page.
    const std::string field(line.substr(at, end - at));
    char* parsed = nullptr;
    // strtod sets errno on a range error but does not clear it, so an older ERANGE would reject a
    // good value.
    errno = 0;
    const double value = std::strtod(field.c_str(), &parsed);
    // The parse must reach the end of the field: "3abc" stops after the 3 and is refused, as is
    // "1e999", which overflows.
    if (parsed != field.c_str() + field.size() || errno == ERANGE) return std::nullopt;
    return value;
}

// The attribute and value of one sample line of the five metrics.
std::optional<std::pair<std::string_view, double>> read_sample(std::string_view line) {
    // Lines are cut at '\n', so a CRLF page leaves a '\r' that would stick to the value and fail
    // the parse.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t name_end = 0;
    while (name_end < line.size() && is_name_char(line[name_end])) ++name_end;
    const std::string_view name = line.substr(0, name_end);
    const auto row = std::find_if(kVllmMetricAttributes.begin(), kVllmMetricAttributes.end(),
                                  [&](const MetricAttribute& r) { return r.metric == name; });
    // The whole name was compared, so a longer name that merely begins with a listed one is
    // dropped here.
    if (row == kVllmMetricAttributes.end()) return std::nullopt;
    size_t at = name_end;
    if (at < line.size() && line[at] == '{') {
        at = after_labels(line, at);
        if (at == std::string_view::npos) return std::nullopt;
    } else if (at >= line.size() || !is_blank(line[at])) {
        return std::nullopt;
    }
    const std::optional<double> value = sample_value(line, at);
    if (!value) return std::nullopt;
    // The attribute view refers to the static table, not to the line, so it stays valid after the
    // page is gone.
    return std::make_pair(row->attribute, *value);
}

}  // namespace

// A metric without a readable sample is absent from the map, not reported as zero.
std::map<std::string, json> vllm_metrics_to_attributes(const std::string& page) {
    std::map<std::string, json> attributes;
    std::string_view rest(page);
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        // Without a final newline, find gives npos: the last line is still read whole, and the
        // emptied rest ends the loop.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // Samples of one metric that differ only in labels share a key, so the last one on the
        // page wins.
        if (const auto sample = read_sample(line)) attributes[std::string(sample->first)] = sample->second;
    }
    return attributes;
}

// Empty while there is no positive port, which get_additional_telemetry takes as nothing to ask.
std::string VLLMServer::metrics_url() const {
    const int child = port();
    return child > 0 ? "http://127.0.0.1:" + std::to_string(child) + "/metrics" : std::string();
}

WrappedServer::MetricsReader VLLMServer::metrics_reader() const { return vllm_metrics_to_attributes; }

// Best effort: no child, a status other than 200 or an exception during the fetch all end in an
// empty map.
std::map<std::string, json> VLLMServer::get_additional_telemetry() {
    const std::string url = metrics_url();
    if (url.empty()) return {};
    try {
        const utils::HttpResponse page = utils::HttpClient::get(url, {.timeout_s = kMetricsTimeoutSeconds,
                                                                      .policy = utils::PlainHttpOnly,
                                                                      .max_body_bytes = telemetry::kBackendPageMaxBytes,
                                                                      .follow_redirects = false});
        if (page.status_code != 200) return {};
        return vllm_metrics_to_attributes(page.body);
    } catch (const std::exception& e) {
        LOG_DEBUG("vLLM") << "Failed to fetch metrics from vllm-server: " << e.what();
    } catch (...) {
        LOG_DEBUG("vLLM") << "Failed to fetch metrics from vllm-server: unknown error";
    }
    return {};
}

}  // namespace nimbo::backends
