// What tracing costs per span in CPU time, measured on the thread's own CPU
// clock, which other work on the machine does not move:
//   - on the request thread with export off and no span listener (the span
//     is never made);
//   - on the request thread with export off but a span listener registered:
//     a chat span made, given the attributes the router sets, finished with
//     its usage and answer, and handed to the listener;
//   - the same with export on, the span queued for the exporter (the queue
//     emptied every 64 spans, as a serving pace leaves it);
//   - on the exporter's side: one batch of spans encoded as an OTLP protobuf
//     body and as an OTLP/JSON body, per span;
//   - in the whole process with export on, to a loopback collector that
//     answers 200 at once (the request thread, the exporter's encoding and
//     post, and the collector's own reading), per span.
// Each figure is the median of --rounds rounds of --spans spans.
//
//   nimbo_telemetry_span_bench [--rounds 9] [--spans 2000] [--semantics openinference,otel_genai]

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <httplib.h>
#include <spdlog/sinks/null_sink.h>
#include <nlohmann/json.hpp>

#include "server/telemetry/inference_span.h"
#include "server/telemetry/metrics_worker.h"
#include "server/telemetry/otlp_encoding.h"
#include "server/telemetry/otlp_exporter.h"
#include "server/telemetry/span_listeners.h"
#include "server/utils/log/log.h"
#include "tests/support/loopback_serving.h"
#include "tests/support/scoped_config.h"

namespace {

using json = nlohmann::json;
using namespace nimbo;

double cpu_ns(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

int option(int argc, char** argv, const char* name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return std::max(1, std::atoi(argv[i + 1]));
    return fallback;
}

std::string text_option(int argc, char** argv, const char* name, const std::string& fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    return fallback;
}

// A chat request of a few turns, as a client sends it.
const json& chat_request() {
    static const json request = [] {
        json messages = json::array();
        messages.push_back({{"role", "system"}, {"content", "You are a helpful assistant."}});
        for (int i = 0; i < 3; ++i) {
            messages.push_back({{"role", "user"}, {"content", "Tell me about the number " + std::to_string(i) + "."}});
            messages.push_back(
                {{"role", "assistant"}, {"content", "The number " + std::to_string(i) + " is a fine number."}});
        }
        return json{{"model", "tiny-chat"}, {"messages", messages}, {"max_tokens", 256}, {"stream", true}};
    }();
    return request;
}

// One chat span, from its start to its queueing, as the router makes it.
void one_chat_span(const std::string& answer) {
    const telemetry::RequestTelemetryContext context;
    const std::shared_ptr<telemetry::InferenceSpan> span =
        telemetry::start_inference_span("LLM", "chat.completions", "tiny-chat", chat_request(), context);
    if (!span) return;
    span->set_attribute("llm.backend", "llamacpp");
    span->set_attribute("llm.time_to_first_token_ms", 12.5);
    span->apply_route_attributes(context);
    span->end_with_response({{"prompt_tokens", 64}, {"completion_tokens", 256}, {"total_tokens", 320}}, answer, {});
}

// CPU ns per span of `spans` chat spans on this thread. With `flush_every`,
// the exporter's queue is emptied after that many spans (the wait is not on
// this thread's clock), as requests that come at a serving pace leave it.
double request_thread_round(int spans, const std::string& answer, int flush_every = 0) {
    const double start = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
    for (int i = 0; i < spans; ++i) {
        one_chat_span(answer);
        if (flush_every > 0 && (i + 1) % flush_every == 0) telemetry::flush_telemetry();
    }
    return (cpu_ns(CLOCK_THREAD_CPUTIME_ID) - start) / spans;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = option(argc, argv, "--rounds", 9);
    const int spans = option(argc, argv, "--spans", 2000);
    const std::string semantics = text_option(argc, argv, "--semantics", "openinference,otel_genai");
    json semantic_list = json::array();
    for (size_t start = 0; start <= semantics.size();) {
        const size_t comma = std::min(semantics.find(',', start), semantics.size());
        if (comma > start) semantic_list.push_back(semantics.substr(start, comma - start));
        start = comma + 1;
    }
    nimbo::log::replace_sinks({std::make_shared<spdlog::sinks::null_sink_mt>()}, nimbo::log::Severity::Info);
    // 256 tokens of answer, about 4 bytes each.
    std::string answer;
    while (answer.size() < 1024) answer += "Once upon a time, a tiny model told a story. ";

    std::vector<double> off;
    std::vector<double> listener;
    {
        testing::ScopedConfig config(
            json{{"telemetry", {{"enabled", false}, {"otlp", {{"semantics", semantic_list}}}}}});
        for (int r = 0; r < rounds; ++r) off.push_back(request_thread_round(spans, answer));
        telemetry::add_span_listener([](const json&) {});
        for (int r = 0; r < rounds; ++r) listener.push_back(request_thread_round(spans, answer));
        telemetry::clear_span_listeners();
    }

    httplib::Server collector;
    std::atomic<long> received{0};
    collector.Post("/v1/traces", [&received](const httplib::Request&, httplib::Response& response) {
        ++received;
        response.status = 200;
    });
    testing::LoopbackServing serving(collector);
    const std::string endpoint = "http://127.0.0.1:" + std::to_string(serving.port()) + "/v1/traces";
    telemetry::start_telemetry();
    std::vector<double> on;
    std::vector<double> process;
    std::vector<json> batch;
    {
        testing::ScopedConfig config(json{{"telemetry",
                                           {{"enabled", true},
                                            {"otlp",
                                             {{"endpoint", endpoint},
                                              {"protocol", "http/protobuf"},
                                              {"batch_timeout_s", 0.05},
                                              {"semantics", semantic_list}}}}}});
        telemetry::add_span_listener([&batch](const json& span) {
            if (batch.size() < 64) batch.push_back(span);
        });
        one_chat_span(answer);
        telemetry::flush_telemetry();
        telemetry::clear_span_listeners();
        for (int r = 0; r < rounds; ++r) {
            const double process_start = cpu_ns(CLOCK_PROCESS_CPUTIME_ID);
            on.push_back(request_thread_round(spans, answer, 64));
            telemetry::flush_telemetry();
            process.push_back((cpu_ns(CLOCK_PROCESS_CPUTIME_ID) - process_start) / spans);
        }
    }
    std::vector<double> protobuf;
    std::vector<double> otlp_json;
    size_t protobuf_bytes = 0;
    size_t json_bytes = 0;
    for (int r = 0; r < rounds; ++r) {
        double start = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
        for (int i = 0; i < spans / 64 + 1; ++i) protobuf_bytes = telemetry::encode_otlp_protobuf(batch).size();
        protobuf.push_back((cpu_ns(CLOCK_THREAD_CPUTIME_ID) - start) / ((spans / 64 + 1) * batch.size()));
        start = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
        for (int i = 0; i < spans / 64 + 1; ++i) json_bytes = telemetry::encode_otlp_json(batch).size();
        otlp_json.push_back((cpu_ns(CLOCK_THREAD_CPUTIME_ID) - start) / ((spans / 64 + 1) * batch.size()));
    }
    telemetry::shutdown_telemetry();

    const auto show = [](const char* what, const std::vector<double>& values) {
        std::printf("%-58s %8.2f us  (min %.2f, max %.2f)\n", what, median(values) / 1e3,
                    *std::min_element(values.begin(), values.end()) / 1e3,
                    *std::max_element(values.begin(), values.end()) / 1e3);
    };
    std::printf("%d rounds of %d chat spans; semantics %s; CPU time per span, median:\n", rounds, spans,
                semantics.c_str());
    show("request thread, export off (no span made)", off);
    show("request thread, export off, one span listener (made, finished)", listener);
    show("request thread, export on (made, finished, queued; flushed per 64)", on);
    show("exporter, OTLP protobuf encoding", protobuf);
    show("exporter, OTLP/JSON encoding", otlp_json);
    show("whole process, export on, to a loopback collector", process);
    std::printf("body bytes per span: protobuf %zu, JSON %zu; collector requests: %ld\n",
                protobuf_bytes / std::max<size_t>(1, batch.size()), json_bytes / std::max<size_t>(1, batch.size()),
                received.load());
    return 0;
}
