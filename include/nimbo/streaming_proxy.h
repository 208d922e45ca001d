#pragma once
// Token counts and timings of one inference, and how they are read from a
// backend's reply.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace nimbo {

class StreamingProxy {
public:
    struct TelemetryData {
        std::int32_t input_tokens = 0;
        std::int32_t output_tokens = 0;
        std::int32_t prompt_tokens = -1;   // as a usage block reported it; -1 when none did
        std::int32_t cached_tokens = -1;   // -1 when unknown
        double time_to_first_token = 0.0;  // seconds; 0 or less: not measured
        double tokens_per_second = 0.0;    // 0 or less: not measured
        std::string error;
        std::string model;
    };
};

// Reads the "usage" block (or "response"."usage") and llama.cpp's "timings"
// into data, overwriting only what it finds; timings win. A counter that is
// neither a number nor a boolean throws the JSON library's type error.
void read_usage_and_timings(const nlohmann::json& response, StreamingProxy::TelemetryData& data);

// A fresh record filled from a finished, non-streamed reply.
StreamingProxy::TelemetryData telemetry_from_response(const nlohmann::json& response);

}  // namespace nimbo
