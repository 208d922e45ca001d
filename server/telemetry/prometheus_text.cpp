/*
 * Builds the exposition text by appending to one string, so lines stand in the order of the calls.
 * The sample writers neither check nor add a description, so a caller runs describe_family before
 * it writes a family's samples. Both take their label text from format_labels, which escapes the
 * values.
 */
#include "server/telemetry/prometheus_text.h"

#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

namespace nimbo::telemetry {

void PrometheusWriter::describe_family(const std::string& name, const std::string& help, const std::string& type) {
    // The set lasts as long as the writer, so describing a family again, say once per model, adds
    // no second header.
    if (!described_.insert(name).second) return;
    text_ += "# HELP " + name + " " + help + "\n";
    text_ += "# TYPE " + name + " " + type + "\n";
}

void PrometheusWriter::write_gauge(const std::string& name, const MetricLabels& labels, double value) {
    if (!std::isfinite(value)) return;
    // The longest "%.17g" result has 24 characters, as in -2.2250738585072014e-308, so it fits
    // with its terminator.
    char number[40];
    std::snprintf(number, sizeof number, "%.17g", value);
    text_ += name + format_labels(labels) + " " + number + "\n";
}

void PrometheusWriter::write_counter(const std::string& name, const MetricLabels& labels, uint64_t value) {
    text_ += name + format_labels(labels) + " " + std::to_string(value) + "\n";
}

void PrometheusWriter::append_line(const std::string& line) {
    text_ += line;
    text_ += '\n';
}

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
        // Before the first label the text is just the brace, so a length above 1 means a comma is
        // due.
        if (text.size() > 1) text += ',';
        text += name + "=\"" + escape_label_value(value) + "\"";
    }
    return text + "}";
}

bool json_finite_number(const nlohmann::json& value, double& out) {
    if (!value.is_number()) return false;
    const double number = value.get<double>();
    // On a false return out keeps its old value.
    if (!std::isfinite(number)) return false;
    out = number;
    return true;
}

}  // namespace nimbo::telemetry
