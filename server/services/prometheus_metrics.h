#pragma once
// The Prometheus page: the text exposition (format 0.0.4, every name under
// "nimbari_") of the server, its models, requests, tokens and routing, the
// host's CPU, memory, GPU and NPU use, and the metrics of each loaded
// llama.cpp-family backend renamed under "nimbari_llamacpp_" and labelled
// with their model. Built fresh on every call.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace nimbo {

class Router;

// Host readings for the page; a negative (or non-finite) field is not measured.
struct HostMetricsSample {
    double cpu_percent = -1;
    double gpu_percent = -1;
    double gpu_memory_used_gb = -1;
    double npu_percent = -1;
};

// Label name to value; samples write them in name order.
using MetricLabels = std::map<std::string, std::string>;

// The page being built: lines, and the families already described.
class PrometheusWriter {
public:
    // "# HELP" and "# TYPE" lines, the first time a family is named.
    void describe_family(const std::string& name, const std::string& help, const std::string& type);
    // Nothing for NaN or an infinite value; 17 significant digits otherwise.
    void write_gauge(const std::string& name, const MetricLabels& labels, double value);
    void write_counter(const std::string& name, const MetricLabels& labels, uint64_t value);
    // Lines already in exposition form, each without its line feed.
    void append_line(const std::string& line);
    const std::string& text() const { return text_; }

private:
    std::string text_;
    std::set<std::string> described_;
};

// Backslash, double quote and line feed escaped; every other byte as it is.
std::string escape_label_value(const std::string& value);
// "{a="x",b="y"}" in name order; "" for no labels.
std::string format_labels(const MetricLabels& labels);
// Finite JSON numbers only.
bool json_finite_number(const nlohmann::json& value, double& out);

// A backend's metric name in the server's namespace: reduced to letters,
// digits and underscores, a leading "llamacpp_" dropped, "nimbari_llamacpp_"
// in front.
std::string relabel_llamacpp_metrics(const std::string& name);
// A backend's page converted: families renamed (a counter's name ends in
// "_total"), every sample given the model's labels that it does not carry
// itself, and each family's lines grouped across backends. Lines that are
// neither HELP, TYPE nor a readable sample are dropped.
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

// The whole page. Loaded backends of a recipe that exposes metrics are
// scraped one after the other (1 s to connect, 1 s per read); one that fails
// adds nothing.
std::string render_prometheus_metrics(const Router& router, const HostMetricsSample& sample);

}  // namespace nimbo
