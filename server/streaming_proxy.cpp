#include "nimbo/streaming_proxy.h"

namespace nimbo {

namespace {

using json = nlohmann::json;

// The block of that name at the top level, else inside "response".
const json* find_block(const json& response, const char* name) {
    if (!response.is_object()) return nullptr;
    if (const auto it = response.find(name); it != response.end()) return &*it;
    const auto inner = response.find("response");
    if (inner == response.end() || !inner->is_object()) return nullptr;
    const auto it = inner->find(name);
    return it == inner->end() ? nullptr : &*it;
}

const json* member(const json& object, const char* name) {
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

void read_cached(const json& usage, const char* details_name, bool& done, std::int32_t& out) {
    if (done) return;
    const json* details = member(usage, details_name);
    if (!details || !details->is_object()) return;
    const json* cached = member(*details, "cached_tokens");
    if (!cached || !cached->is_number()) return;
    out = cached->get<std::int32_t>();
    done = true;
}

}  // namespace

void read_usage_and_timings(const json& response, StreamingProxy::TelemetryData& data) {
    if (const json* usage = find_block(response, "usage"); usage && usage->is_object()) {
        const json* input = member(*usage, "prompt_tokens");
        if (!input) input = member(*usage, "input_tokens");
        if (input) {
            data.input_tokens = input->get<std::int32_t>();
            data.prompt_tokens = data.input_tokens;
        }
        const json* output = member(*usage, "completion_tokens");
        if (!output) output = member(*usage, "output_tokens");
        if (output) data.output_tokens = output->get<std::int32_t>();
        if (const json* ttft = member(*usage, "prefill_duration_ttft")) data.time_to_first_token = ttft->get<double>();
        if (const json* tps = member(*usage, "decoding_speed_tps")) data.tokens_per_second = tps->get<double>();
        bool cached = false;
        read_cached(*usage, "prompt_tokens_details", cached, data.cached_tokens);
        read_cached(*usage, "input_tokens_details", cached, data.cached_tokens);
    }
    if (const json* timings = find_block(response, "timings"); timings && timings->is_object()) {
        if (const json* v = member(*timings, "prompt_n")) data.input_tokens = v->get<std::int32_t>();
        if (const json* v = member(*timings, "predicted_n")) data.output_tokens = v->get<std::int32_t>();
        if (const json* v = member(*timings, "prompt_ms")) data.time_to_first_token = v->get<double>() / 1000.0;
        if (const json* v = member(*timings, "predicted_per_second")) data.tokens_per_second = v->get<double>();
        if (const json* v = member(*timings, "cache_n"); v && v->is_number())
            data.cached_tokens = v->get<std::int32_t>();
    }
}

StreamingProxy::TelemetryData telemetry_from_response(const json& response) {
    StreamingProxy::TelemetryData data;
    read_usage_and_timings(response, data);
    return data;
}

}  // namespace nimbo
