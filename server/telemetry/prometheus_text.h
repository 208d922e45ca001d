#pragma once
// Writing the Prometheus text exposition (format 0.0.4): family descriptions,
// samples with their labels, and label values escaped.

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace nimbo::telemetry {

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

}  // namespace nimbo::telemetry
