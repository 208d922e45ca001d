#pragma once
// A backend kind of the test suite: a WrappedServer without a child process
// whose load sleeps, succeeds or fails as its script says, and whose "child"
// can be killed; a streamed chat gets its chat answer as events. One script
// per model name is shared by every server object made for that model, so a
// test can follow reloads.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/backends/wrapped_server.h"
#include "server/router/router.h"

namespace nimbo::testing {

// The event stream a chat backend sends for a non-streamed chat answer: the
// first choice's reasoning and content as deltas, a last chunk with its
// finish reason, and "[DONE]"; an answer with "error" is that one event.
inline std::string chat_answer_stream(const nlohmann::json& answer) {
    using nlohmann::json;
    const auto event = [](const json& data) { return "data: " + data.dump() + "\n\n"; };
    const auto chunk = [&](const json& delta, const json& finish_reason = nullptr) {
        return event({{"object", "chat.completion.chunk"},
                      {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish_reason}}}}});
    };
    if (answer.is_object() && answer.contains("error")) return event(answer);
    const json* choice = nullptr;
    if (answer.is_object() && answer.contains("choices") && answer["choices"].is_array() &&
        !answer["choices"].empty() && answer["choices"][0].is_object())
        choice = &answer["choices"][0];
    if (!choice) return "data: [DONE]\n\n";
    const json message = choice->value("message", json::object());
    std::string events;
    for (const char* text : {"reasoning_content", "content"}) {
        if (message.contains(text) && message[text].is_string() && !message[text].get<std::string>().empty())
            events += chunk({{text, message[text]}});
    }
    return events + chunk(json::object(), choice->value("finish_reason", json())) + "data: [DONE]\n\n";
}

struct BackendScript {
    std::atomic<int> load_ms{0};
    // Loads still to fail, with which message, and whether as a missing file.
    std::atomic<int> failures{0};
    std::string failure_message = "backend exploded";
    bool failure_is_missing_file = false;
    std::atomic<int> loads{0};
    std::atomic<int> unloads{0};
    std::atomic<int> running_loads{0};
    std::atomic<int> most_running_loads{0};
    // Runs inside each load, before it sleeps.
    std::function<void()> during_load{};
    // Answers of chat_completion, by default {"ok": <instance>}; `reply`, when
    // set, answers from the request instead.
    std::function<nlohmann::json(WrappedServer&)> answer{};
    std::function<nlohmann::json(const nlohmann::json& request)> reply{};
    // The cancel flag the last chat_completion was handed in its record.
    std::atomic<std::atomic<bool>*> chat_cancel{nullptr};
    // The caller's cancellation the last load was handed for its install.
    std::atomic<const utils::HttpRequestCancel*> load_caller{nullptr};
    // What a streaming kind relays: these chunks, then this telemetry; the
    // hook runs after each chunk reached the sink.
    std::vector<std::string> stream_chunks{};
    StreamingProxy::TelemetryData stream_telemetry{};
    std::function<void()> after_chunk{};
    // The loopback port a load gives the child, for a test that serves the
    // child's own pages; 0 leaves it without an address.
    std::atomic<int> child_port{0};
    // The manager whose install_backend each load asks for "llamacpp:cpu"
    // first, as a real backend's load does; null: loads install nothing. Set
    // before the model's first server is made.
    BackendManager* installer = nullptr;
};

class TestBackendServer final : public WrappedServer, public IEmbeddingsServer {
public:
    explicit TestBackendServer(std::shared_ptr<BackendScript> script)
        : WrappedServer("test-backend", "info", nullptr, script->installer), script_(std::move(script)) {}

    void load(const std::string&, const ModelInfo&, const models::RecipeOptions&, bool) override {
        script_->load_caller = &load_caller_cancel();
        if (script_->installer) install_backend_variant("llamacpp", "cpu");
        const int running = ++script_->running_loads;
        int most = script_->most_running_loads.load();
        while (running > most && !script_->most_running_loads.compare_exchange_weak(most, running)) {}
        ++script_->loads;
        if (script_->during_load) script_->during_load();
        std::this_thread::sleep_for(std::chrono::milliseconds(script_->load_ms.load()));
        --script_->running_loads;
        if (script_->failures.load() > 0) {
            --script_->failures;
            if (script_->failure_is_missing_file) throw MissingFileException(script_->failure_message);
            throw std::runtime_error(script_->failure_message);
        }
        if (const int port = script_->child_port.load(); port > 0) {
            std::lock_guard<std::mutex> lock(process_mutex_);
            child_port_ = port;
        }
        alive_ = true;
    }
    void unload() override {
        alive_ = false;
        ++script_->unloads;
    }
    bool is_alive() const override { return alive_ && !is_watchdog_reset(); }
    std::string backend_health() const override { return is_alive() ? "ready" : "exited"; }
    nlohmann::json chat_completion(const nlohmann::json& request, const CallRecord& call) override {
        script_->chat_cancel = call.cancel.cancelled;
        if (script_->reply) return script_->reply(request);
        if (script_->answer) return script_->answer(*this);
        return {{"ok", instance_id()}};
    }
    nlohmann::json embeddings(const nlohmann::json&, const CallRecord&) override {
        return {{"data", nlohmann::json::array()}};
    }
    // The chat answer to the body, as the events of a stream.
    void forward_streaming_request(const std::string&, const std::string& body, httplib::DataSink& sink, bool, int,
                                   const CallRecord&, const TelemetryCallback& on_telemetry) override {
        const std::string events = chat_answer_stream(chat_completion(nlohmann::json::parse(body), CallRecord::none()));
        sink.write(events.data(), events.size());
        if (on_telemetry) on_telemetry({});
        sink.done();
    }

    // The child dies without the router noticing.
    void kill() { alive_ = false; }

private:
    std::shared_ptr<BackendScript> script_;
    std::atomic<bool> alive_{false};
};

// A gate a backend call waits at until the test opens it.
class Latch {
public:
    void open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }
    // True when opened within the bound.
    bool wait(std::chrono::milliseconds bound = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, bound, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

}  // namespace nimbo::testing
