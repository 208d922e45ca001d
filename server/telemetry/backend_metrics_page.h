#pragma once
// The metrics pages that llama.cpp-family backends publish themselves, as
// they join the server's Prometheus page: every name moved under
// "nimbari_llamacpp_", every sample labelled with its model, and the pages
// of all loaded backends read at once under one deadline.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/telemetry/prometheus_text.h"

namespace nimbo::telemetry {

// Reads one backend's page on any thread; "" when it has none or cannot be
// had. It holds copies of what it needs, so it may outlive its caller.
using BackendPageRead = std::function<std::string()>;
// For a loaded-server entry of the router's statistics, how to read its
// backend's page; an empty function when it cannot be read.
using BackendPageSource = std::function<BackendPageRead(const nlohmann::json& loaded_entry)>;

// A backend's own read gives up after 1 s to connect and 1 s to read, and
// once its body runs past the deadline or this size.
inline constexpr std::chrono::milliseconds kBackendPagesDeadline{2000};
inline constexpr size_t kBackendPageMaxBytes = 8u << 20;

// Whether the backends of this recipe publish a metrics page to relay.
bool recipe_exposes_metrics(const std::string& recipe);

// Every read started at once, each on its own thread; the pages in by the
// deadline, in the reads' order, "" for the others. A read still running at
// the deadline finishes on its own and its page is dropped; one that throws
// gives "".
std::vector<std::string> read_pages_by_deadline(std::vector<BackendPageRead> reads, std::chrono::milliseconds deadline);

// A backend's metric name in the server's namespace: reduced to letters,
// digits and underscores, a leading "llamacpp_" dropped, "nimbari_llamacpp_"
// in front.
std::string relabel_llamacpp_metrics(const std::string& name);

// A backend's page converted: families renamed, every sample given the
// model's labels that it does not carry itself, and each family's lines
// grouped across backends, described once. Every other line is dropped, and
// so is each that Prometheus could not read (a HELP with an unknown escape, an
// unknown TYPE, a sample whose labels, value or timestamp are not its own
// form): one such line would make the whole page unreadable.
class BackendMetricsMerger {
public:
    void add_page(const std::string& body, const MetricLabels& model_labels);
    void write_to(PrometheusWriter& writer) const;

private:
    struct Family {
        std::string help;
        std::string type;
        std::vector<std::string> samples;
    };
    Family& family(const std::string& name);
    std::vector<std::string> order_;
    std::map<std::string, Family> families_;
};

}  // namespace nimbo::telemetry
