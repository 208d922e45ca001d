// Measures what the streaming proxy adds to an event stream: the scripted
// backend child streams N events of a given size straight to a local client,
// through StreamingProxy behind a local HTTP server, and through a backend
// server's forward_streaming_request (the road of a real request), and the
// program prints events per second (back-to-back events) and the latency of
// each event from the child's stamp to the client (events spaced apart).
//
//   nimbo_streaming_proxy_bench [--events N] [--bytes S] [--latency-events N] [--interval-ms M]

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/backends/streaming_proxy.h"
#include "server/backends/wrapped_server.h"
#include "server/recipes/model_info.h"
#include "server/utils/log/log.h"
#include "server/utils/net/socket_bind.h"
#include "server/utils/process/process_manager.h"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Defaults for a run without arguments; parse overwrites the fields whose flags are given, and
// main uses them for all three paths alike.
struct Settings {
    int events = 20000;
    int bytes = 200;
    int latency_events = 500;
    int interval_ms = 2;
};

// events counts each JSON event, while latencies_us gains an entry only for those that carry a
// stamp, so the two can differ in size.
struct RunResult {
    int events = 0;
    double seconds = 0.0;
    std::vector<double> latencies_us;
};

// The steady clock has no calendar meaning, so a latency is valid only when the stamp it is
// subtracted from was read from the same clock on the same machine.
long long now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

// Reads one event stream, noting each event's arrival against its stamp.
RunResult read_stream(int port, const std::string& body) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(120);
    RunResult result;
    std::string buffer;
    const auto start = Clock::now();
    // A read can end in the middle of an event, so bytes are collected in buffer and only events
    // closed by a blank line are handled; the rest waits for the next read.
    auto on_data = [&](const char* data, size_t length) {
        buffer.append(data, length);
        // One erase per read, so the client's own parsing stays linear in what it reads.
        size_t start = 0;
        // With "data: {a}\n\ndata: {b" in the buffer, end is 9 and start moves to 11; the second
        // search finds no blank line, and the open event stays. This start is an offset and hides
        // the outer start time inside the lambda.
        for (size_t end; (end = buffer.find("\n\n", start)) != std::string::npos; start = end + 2) {
            const std::string_view event(buffer.data() + start, end - start);
            // Anything that does not open a JSON object, such as a closing "data: [DONE]", is
            // neither counted nor timed.
            if (event.substr(0, 7) != "data: {") continue;
            // The offset is relative to the event, so start is added back to reach the buffer; the
            // further 7 skips the key with its quotes and colon. atoll then stops at the first
            // character after the digits.
            const size_t at = event.find("\"t_us\":");
            if (at != std::string::npos)
                result.latencies_us.push_back(now_us() - std::atoll(buffer.c_str() + start + at + 7));
            ++result.events;
        }
        // start now points just past the last complete event. The erase must come after the loop,
        // since it shifts the bytes that event views and offsets refer to.
        buffer.erase(0, start);
        return true;
    };
    httplib::Request request;
    request.method = "POST";
    request.path = "/v1/chat/completions";
    request.body = body;
    request.set_header("Content-Type", "application/json");
    // Receiving piecewise lets events be timed as they arrive; a body collected whole would give
    // every event the arrival time of the last one.
    request.content_receiver = [&](const char* data, size_t length, uint64_t, uint64_t) {
        return on_data(data, length);
    };
    client.send(request);
    // The time runs from before the connection is made until the stream has ended, so it includes
    // connecting and the wait for the first event.
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return result;
}

std::string body_for(int events, int bytes, int interval_ms) {
    return json{{"model", "bench"},
                {"stream", true},
                {"script", {{"events", events}, {"event_bytes", bytes}, {"interval_ms", interval_ms}, {"stamp", true}}}}
        .dump();
}

// Takes a copy because it sorts. The rank is p times the count, rounded down without
// interpolation: 4 values at p 0.5 give index 2, the third smallest. The min keeps p = 1.0 on the
// last value.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

double mean(const std::vector<double>& values) {
    double sum = 0.0;
    for (double v : values) sum += v;
    return values.empty() ? 0.0 : sum / static_cast<double>(values.size());
}

// The rate comes from the back-to-back run and the latencies from the spaced run, where events are
// less likely to wait behind one another.
void report(const char* path, const RunResult& throughput, const RunResult& latency) {
    std::printf("%-8s %8d events in %7.3f s = %10.0f events/s | latency us: mean %8.1f p50 %8.1f p99 %8.1f\n", path,
                throughput.events, throughput.seconds, throughput.events / throughput.seconds,
                mean(latency.latencies_us), percentile(latency.latencies_us, 0.5),
                percentile(latency.latencies_us, 0.99));
}

Settings parse(int argc, char** argv) {
    Settings s;
    // Arguments are read in pairs. An unknown name is skipped along with its value, a last flag
    // without a value is ignored, and text that is not a number becomes 0.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (name == "--events")
            s.events = value;
        else if (name == "--bytes")
            s.bytes = value;
        else if (name == "--latency-events")
            s.latency_events = value;
        else if (name == "--interval-ms")
            s.interval_ms = value;
    }
    return s;
}

using Relay = std::function<void(const std::string& body, httplib::DataSink& sink)>;

// A local server whose one route relays the child's stream.
class ProxyFront {
public:
    explicit ProxyFront(Relay relay) {
        server_.Post("/v1/chat/completions", [relay](const httplib::Request& req, httplib::Response& res) {
            // The provider runs after this handler has returned, so it holds its own copies of the
            // relay and the body.
            res.set_chunked_content_provider("text/event-stream",
                                             [relay, body = req.body](size_t, httplib::DataSink& sink) {
                                                 // The relay carries the whole stream in one call and
                                                 // must also finish the sink: returning true alone
                                                 // makes httplib call the provider again.
                                                 relay(body, sink);
                                                 return true;
                                             });
        });
        // Binding before the thread starts means port_ is set once the constructor returns.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~ProxyFront() {
        // listen_after_bind blocks its thread until stop, so joining first would wait forever.
        server_.stop();
        thread_.join();
    }
    int port() const { return port_; }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

// A backend server whose child is a second scripted backend, so the third
// path also pays for the server base's own share (activity, progress stamps).
class ScriptedServer : public nimbo::WrappedServer {
public:
    ScriptedServer() : WrappedServer("scripted-backend", "warning", nullptr, nullptr) {}
    void load(const std::string&, const nimbo::ModelInfo&, const nimbo::models::RecipeOptions&, bool) override {
        nimbo::BackendLaunchSpec spec;
        spec.executable = NIMBO_SCRIPTED_BACKEND_PATH;
        // The port must be chosen before args is built, as the child learns it from there.
        spec.port = choose_port();
        spec.args = {"--port", std::to_string(spec.port)};
        start_process(std::make_unique<nimbo::NativeProcess>(nimbo::ChildOutput{}), spec, 30);
    }
};

}  // namespace

int main(int argc, char** argv) {
    const Settings settings = parse(argc, argv);
    nimbo::log::replace_sinks({}, nimbo::log::Severity::Warning);
    const int child_port = nimbo::utils::bind_loopback().port;
    auto child = nimbo::utils::ProcessManager::start_process(NIMBO_SCRIPTED_BACKEND_PATH,
                                                             {"--port", std::to_string(child_port)}, {});
    httplib::Client probe("127.0.0.1", child_port);
    // Any HTTP answer ends the wait, whatever its status. After 500 failed tries, about 5 seconds
    // of sleeping, the run goes on regardless.
    for (int i = 0; i < 500 && !probe.Get("/health"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string url = "http://127.0.0.1:" + std::to_string(child_port) + "/v1/chat/completions";
    ProxyFront front([url](const std::string& body, httplib::DataSink& sink) {
        nimbo::StreamingProxy::forward_sse_stream(url, body, sink, {.stall_timeout_seconds = 60});
    });
    ScriptedServer backend;
    backend.load("bench", nimbo::ModelInfo{}, nimbo::models::RecipeOptions{}, false);
    // The relay keeps a reference to backend, which must therefore be declared first, so that it
    // is destroyed after this front has stopped.
    ProxyFront wrapped_front([&backend](const std::string& body, httplib::DataSink& sink) {
        backend.forward_streaming_request("/v1/chat/completions", body, sink, true, 60, nimbo::CallRecord{});
    });

    std::printf("%d events of %d bytes back to back; latency over %d events %d ms apart\n", settings.events,
                settings.bytes, settings.latency_events, settings.interval_ms);
    const std::string fast = body_for(settings.events, settings.bytes, 0);
    const std::string spaced = body_for(settings.latency_events, settings.bytes, settings.interval_ms);
    // One short stream per path, with its result dropped, keeps first-use costs out of the
    // measured runs.
    read_stream(child_port, body_for(100, settings.bytes, 0));  // warm-up
    read_stream(front.port(), body_for(100, settings.bytes, 0));
    read_stream(wrapped_front.port(), body_for(100, settings.bytes, 0));
    // The runs follow one another, so the paths do not compete for the processor.
    const RunResult direct = read_stream(child_port, fast);
    const RunResult direct_latency = read_stream(child_port, spaced);
    const RunResult proxied = read_stream(front.port(), fast);
    const RunResult proxied_latency = read_stream(front.port(), spaced);
    const RunResult wrapped = read_stream(wrapped_front.port(), fast);
    const RunResult wrapped_latency = read_stream(wrapped_front.port(), spaced);
    report("direct", direct, direct_latency);
    report("proxied", proxied, proxied_latency);
    report("wrapped", wrapped, wrapped_latency);
    // The p50 figure is the difference of two medians, not the median of per-event differences: 80
    // us proxied against 50 us direct prints 30.0. Noise can make it negative.
    for (const auto& [name, latency] : {std::pair{"proxied", &proxied_latency}, std::pair{"wrapped", &wrapped_latency}})
        std::printf("added latency per event (%s): mean %.1f us, p50 %.1f us\n", name,
                    mean(latency->latencies_us) - mean(direct_latency.latencies_us),
                    percentile(latency->latencies_us, 0.5) - percentile(direct_latency.latencies_us, 0.5));
    nimbo::utils::ProcessManager::stop_process(child);
    return 0;
}
