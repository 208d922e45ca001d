// A voice described in words: the speech child stops, a design child on the
// model's "voicegen" checkpoint speaks a sample sentence in that voice, its
// WAV is kept, and the speech child starts again. The whole design, the
// speech child's restart included, has 300 seconds; a client that leaves ends
// it at the next check. Every way out leaves the speech child started again
// (or, should that fail too, logged) and no design child behind.

#include <httplib.h>

#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "server/backends/openmoss/openmoss_server.h"
#include "server/utils/json/json_file.h"
#include "server/utils/log/log.h"
#include "server/utils/process/process_manager.h"

namespace nimbo::backends {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kDesignTag = "openmoss-server";
constexpr auto kDesignBudget = std::chrono::seconds(300);
constexpr int kRestartAfterFailureSeconds = 60;
constexpr auto kReadinessPause = std::chrono::milliseconds(200);
constexpr const char* kSampleSentence = "Hello there. This is a short sample of the voice you described.";

// The client asked for no more: its connection is gone, or its request (a
// job's interrupt) was cancelled.
bool client_gone(httplib::DataSink& sink, const utils::HttpRequestCancel& cancel) {
    if (sink.is_writable && !sink.is_writable()) return true;
    return cancel.should_abort();
}

// A port of find_free_port, handed back when the design ends.
class DesignPort {
public:
    DesignPort() : port_(utils::ProcessManager::find_free_port(8001)) {
        if (port_ <= 0) throw std::runtime_error("Failed to find an available port");
    }
    ~DesignPort() { utils::ProcessManager::release_port(port_); }
    DesignPort(const DesignPort&) = delete;
    DesignPort& operator=(const DesignPort&) = delete;
    int value() const { return port_; }

private:
    int port_;
};

// Sets the flag for the life of the scope.
class DesigningFlag {
public:
    explicit DesigningFlag(std::atomic<bool>& flag) : flag_(flag) { flag_.store(true); }
    ~DesigningFlag() { flag_.store(false); }
    DesigningFlag(const DesigningFlag&) = delete;
    DesigningFlag& operator=(const DesigningFlag&) = delete;

private:
    std::atomic<bool>& flag_;
};

}  // namespace

int64_t seconds_until(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return std::max<int64_t>(1, (left + 999) / 1000);
}

std::string OpenMossServer::design_reference_sample(const std::string& description, httplib::DataSink& sink,
                                                    const utils::HttpRequestCancel& cancel) {
    if (std::optional<std::string> stored = designed_voices_.find(description)) return *stored;
    const Clock::time_point deadline = Clock::now() + kDesignBudget;
    const DesigningFlag designing(designing_);
    LOG_INFO(kDesignTag) << "Designing reference voice for: " << log::excerpt(description);
    stop_process();
    std::string sample;
    try {
        sample = render_reference_sample(description, sink, deadline, cancel);
        const int64_t left = seconds_until(deadline);
        if (left == 0) throw std::runtime_error("voice design deadline expired before speech restart");
        start_speech_child(static_cast<int>(left));
    } catch (const std::exception&) {
        try {
            start_speech_child(kRestartAfterFailureSeconds);
        } catch (const std::exception& restart) {
            LOG_ERROR(kDesignTag) << "Speech model failed to restart after an unsuccessful voice design: "
                                  << restart.what();
        }
        throw;
    }
    designed_voices_.store(description, sample);
    return sample;
}

std::string OpenMossServer::render_reference_sample(const std::string& description, httplib::DataSink& sink,
                                                    Clock::time_point deadline,
                                                    const utils::HttpRequestCancel& cancel) {
    const DesignPort port;
    const BackendLaunchSpec spec = make_launch_spec(voicegen_path_, port.value());
    // Its own handle: stopped on every way out, never the server's child.
    NativeProcess child(ChildOutput{.keep = is_debug_log_level(), .capture = true});
    child.start(spec);
    const std::string base = "http://127.0.0.1:" + std::to_string(port.value());

    for (;;) {
        if (Clock::now() >= deadline) throw std::runtime_error("voice-design backend timed out while becoming ready");
        if (client_gone(sink, cancel)) throw std::runtime_error("voice design cancelled by client");
        if (!child.is_running()) {
            child.stop();  // lets the readers take its last lines
            const std::string errors = child.error_summary(utils::WithoutErrorLines::LastLines);
            throw std::runtime_error("voice-design backend exited during startup" +
                                     (errors.empty() ? "" : ": " + errors));
        }
        const int probe = Clock::now() + std::chrono::seconds(2) > deadline ? 1 : 2;
        try {
            if (utils::HttpClient::get(base + "/health", {.timeout_s = probe, .policy = utils::PlainHttpOnly})
                    .status_code == 200)
                break;
        } catch (const std::exception&) {
            // Not listening yet.
        }
        if (Clock::now() < deadline) std::this_thread::sleep_for(kReadinessPause);
    }
    if (client_gone(sink, cancel)) throw std::runtime_error("voice design cancelled by client");
    const int64_t left = seconds_until(deadline);
    if (left == 0) throw std::runtime_error("voice design deadline expired before generation");

    const std::string body = json{{"input", kSampleSentence}, {"voice", description}, {"response_format", "wav"}}.dump(
        -1, ' ', false, json::error_handler_t::replace);
    std::string wav;
    int status = 200;
    std::string transport_error;
    utils::HttpResponse answer;
    try {
        answer = utils::HttpClient::post_stream(base + "/v1/audio/speech", body,
                                                [&](const char* data, size_t size) {
                                                    wav.append(data, size);
                                                    return true;
                                                },
                                                {.headers = {{"Content-Type", "application/json"}},
                                                 .idle_timeout_s = static_cast<int>(left),
                                                 .on_status = [&](int reported) { status = reported; },
                                                 .policy = utils::PlainHttpOnly,
                                                 .should_cancel = [&] { return client_gone(sink, cancel); }});
    } catch (const std::exception& e) {
        transport_error = e.what();
    }
    if (client_gone(sink, cancel)) throw std::runtime_error("voice design cancelled by client");
    if (!transport_error.empty()) throw std::runtime_error("voice design transport failed: " + transport_error);
    if (status == 200) status = answer.status_code;
    if (status != 200 || wav.empty()) throw std::runtime_error("voice design failed: HTTP " + std::to_string(status));
    child.stop();
    LOG_INFO(kDesignTag) << "Voice-design subprocess released";
    return utils::base64_encode(wav);
}

}  // namespace nimbo::backends
