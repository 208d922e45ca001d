#pragma once
// What served a request: the key of the router's per-model statistics and the
// backend attributes of telemetry spans.

#include <string>

namespace nimbo {

// The served model's facts, as the server that answered named them. An empty
// model_name stands for no server.
struct TelemetryIdentity {
    std::string model_name{};
    std::string checkpoint{};
    std::string model_type{};
    std::string device_type{};
    std::string recipe{};

    // The five texts in field order joined by a line feed.
    std::string key() const {
        return model_name + '\n' + checkpoint + '\n' + model_type + '\n' + device_type + '\n' + recipe;
    }
    bool operator==(const TelemetryIdentity&) const = default;
};

}  // namespace nimbo
