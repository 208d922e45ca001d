#pragma once
// Collects every finished span JSON object (as span listeners receive them)
// for the lifetime of the object; the listener list is cleared after it.

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/telemetry/span_listeners.h"

namespace nimbo::testing {

class SpanCapture {
public:
    SpanCapture() {
        telemetry::add_span_listener([this](const nlohmann::json& span) {
            std::lock_guard<std::mutex> lock(mutex_);
            spans_.push_back(span);
        });
    }
    ~SpanCapture() { telemetry::clear_span_listeners(); }
    SpanCapture(const SpanCapture&) = delete;
    SpanCapture& operator=(const SpanCapture&) = delete;

    std::vector<nlohmann::json> spans() {
        std::lock_guard<std::mutex> lock(mutex_);
        return spans_;
    }
    // The only span captured; fails the test unless exactly one was.
    nlohmann::json only();

private:
    std::mutex mutex_;
    std::vector<nlohmann::json> spans_;
};

// The value object ({"stringValue": ...}) of the span's attribute `key`; null when it has none.
nlohmann::json span_attribute(const nlohmann::json& span, const std::string& key);
// The keys of the span's attributes, in array order.
std::vector<std::string> span_attribute_keys(const nlohmann::json& span);

}  // namespace nimbo::testing
