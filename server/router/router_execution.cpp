// Request dispatch: the lookup and slot under the router mutex, the backend
// call without it, and one reload and retry after a backend reset, on a slot
// the reload held so that no other load evicts the new server first.

#include <httplib.h>

#include <optional>

#include "server/config/runtime_config.h"
#include "server/models/model_manager.h"
#include "server/router/router.h"
#include "server/service_errors.h"
#include "server/telemetry/inference_span.h"
#include "server/utils/log/log.h"
#include "server/utils/machine/suspend_inhibitor.h"

using nlohmann::json;

namespace nimbo {
namespace {

constexpr const char* kHangReason = "GPU Hang / compute error detected";

// Keeps the machine awake while a backend works; nests through the inhibitor's count.
class SuspendHold {
public:
    explicit SuspendHold(SuspendInhibitor* inhibitor) : inhibitor_(inhibitor) {
        if (inhibitor_) inhibitor_->acquire();
    }
    ~SuspendHold() {
        if (inhibitor_) inhibitor_->release();
    }
    SuspendHold(const SuspendHold&) = delete;
    SuspendHold& operator=(const SuspendHold&) = delete;

private:
    SuspendInhibitor* inhibitor_;
};

// Gives the slot back on every way out of a backend call.
class SlotRelease {
public:
    explicit SlotRelease(LoadedServer& loaded) : loaded_(&loaded) {}
    ~SlotRelease() { release(); }
    void release() {
        if (loaded_) loaded_->release_slot();
        loaded_ = nullptr;
    }
    SlotRelease(const SlotRelease&) = delete;
    SlotRelease& operator=(const SlotRelease&) = delete;

private:
    LoadedServer* loaded_;
};

json no_model_body() { return error_json_from_exception(InvalidRequestException("No model specified in request")); }

json not_loaded_body(const std::string& model) { return error_json_from_exception(ModelNotLoadedException(model)); }

json unavailable_body(const std::string& model) {
    return make_error_json("Backend for model '" + model + "' is unavailable", kBackendErrorType,
                           {{"code", "backend_unavailable"}, {"retryable", true}});
}

void write_error_event(httplib::DataSink& sink, const json& body) {
    const std::string event = "data: " + body.dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n";
    sink.write(event.data(), event.size());
    sink.done();
}

}  // namespace

const std::string& requested_model(const json& request) {
    static const std::string kNone;
    if (!request.is_object()) return kNone;
    const auto it = request.find("model");
    return it != request.end() && it->is_string() ? it->get_ref<const std::string&>() : kNone;
}

// What one attempt found under the router mutex.
struct Router::Attempt {
    enum class Kind { NotFound, NoSlot, Live, Dead };
    Kind kind = Kind::NotFound;
    LoadedPtr loaded;
    uint64_t instance = 0;
    std::string reload_name;
    // Taken only for a reload: most attempts need none.
    std::optional<models::RecipeOptions> options;

    void keep_for_reload(const std::string& requested) {
        options = loaded->backend().loaded_recipe_options();
        const std::string name = loaded->backend().loaded_model_name();
        reload_name = name.empty() ? requested : name;
    }

    // Takes the server found for the attempt; false, the attempt Dead and
    // kept for a reload, when its backend was reset or is not alive.
    bool take_server(LoadedPtr server, bool alive, const std::string& requested) {
        loaded = std::move(server);
        const WrappedServer& backend = loaded->backend();
        instance = backend.instance_id();
        if (!backend.is_watchdog_reset() && alive) return true;
        kind = Kind::Dead;
        keep_for_reload(requested);
        return false;
    }
};

Router::Attempt Router::begin_attempt(const std::string& model, const FoundServer& found) {
    const std::string key = resolve_model_name_locked(model);
    if (std::optional<Attempt> held = take_held_slot(model, key, found)) return std::move(*held);
    Attempt attempt;
    Lock lock(mutex_);
    wait_out_session(lock);
    const ServerLookup lookup = look_up_locked(key, &found);
    if (!lookup.loaded || !attempt.take_server(lookup.loaded, lookup.alive, model)) return attempt;
    if (!attempt.loaded->acquire_slot()) {
        attempt.kind = Attempt::Kind::NoSlot;
        return attempt;
    }
    attempt.loaded->touch();
    attempt.kind = Attempt::Kind::Live;
    return attempt;
}

std::optional<Router::Attempt> Router::take_held_slot(const std::string& model, const std::string& key,
                                                      const FoundServer& found) {
    if (!found.held || !found.held->take()) return std::nullopt;
    LoadedServer& loaded = *found.held->loaded();
    // Given back with no router lock held: the last release may queue a reclaim.
    if (loaded.model_name() != key) {
        loaded.release_slot();
        return std::nullopt;
    }
    Attempt attempt;
    if (!attempt.take_server(found.held->loaded(), loaded.backend().is_alive(), model)) {
        loaded.release_slot();
        return attempt;
    }
    // The slot was taken before any session could be sought: the session waits for it, not it for the session.
    attempt.kind = Attempt::Kind::Live;
    std::lock_guard<std::mutex> lock(mutex_);
    loaded.touch();
    return attempt;
}

json Router::execute(const json& request, const JsonCall& call, const CallRecord& record) {
    const std::string& model = requested_model(request);
    if (model.empty()) return no_model_body();
    FoundServer reloaded;
    for (int number = 0; number < 2; ++number) {
        FoundServer* const retry = number == 0 ? &reloaded : nullptr;
        Attempt attempt = begin_attempt(model, retry ? record.found : reloaded);
        switch (attempt.kind) {
        case Attempt::Kind::NotFound:
        case Attempt::Kind::NoSlot:
            return not_loaded_body(model);
        case Attempt::Kind::Dead:
            if (reload_for_retry(attempt, retry)) continue;
            return unavailable_body(model);
        case Attempt::Kind::Live:
            break;
        }
        bool again = false;
        json answer = run_json_attempt(attempt, model, call, retry, again);
        if (!again) return answer;
    }
    return unavailable_body(model);
}

json Router::run_json_attempt(Attempt& attempt, const std::string& model, const JsonCall& call, FoundServer* retry,
                              bool& again) {
    WrappedServer& server = attempt.loaded->backend();
    SuspendHold hold(config_.inhibit_suspend() ? suspend_inhibitor_.get() : nullptr);
    SlotRelease slot(*attempt.loaded);
    json answer = call(server);
    const bool reported = detect_watchdog_reset(answer);
    if (!server.is_watchdog_reset() && reported) server.request_backend_reset_from_watchdog(kHangReason);
    const bool reset = server.is_watchdog_reset() || reported;
    if (retry && reset) attempt.keep_for_reload(model);
    slot.release();
    if (reset && reload_for_retry(attempt, retry)) {
        again = true;
        return json();
    }
    return answer;
}

void Router::execute_streaming(const std::string& body, httplib::DataSink& sink, const StreamCall& call,
                               const std::shared_ptr<telemetry::InferenceSpan>& span, const CallRecord& record) {
    std::string model;
    const json parsed = json::parse(body, nullptr, false);
    if (parsed.is_discarded())
        LOG_DEBUG("Router") << "Failed to parse request body for model extraction";
    else
        model = requested_model(parsed);
    stream_to_model(model, sink, call, span, record);
}

void Router::stream_to_model(const std::string& model, httplib::DataSink& sink, const StreamCall& call,
                             const std::shared_ptr<telemetry::InferenceSpan>& span, const CallRecord& record) {
    if (model.empty()) {
        LOG_ERROR("Router") << "No model specified in streaming request";
        write_error_event(sink, no_model_body());
        return;
    }
    FoundServer reloaded;
    for (int number = 0; number < 2; ++number) {
        FoundServer* const retry = number == 0 ? &reloaded : nullptr;
        Attempt attempt = begin_attempt(model, retry ? record.found : reloaded);
        switch (attempt.kind) {
        case Attempt::Kind::NotFound:
            return write_error_event(sink, not_loaded_body(model));
        case Attempt::Kind::NoSlot:
            return write_error_event(
                sink, json{{"error", {{"message", "Model evicted: " + model}, {"type", "model_not_loaded"}}}});
        case Attempt::Kind::Dead:
            if (reload_for_retry(attempt, retry)) continue;
            return write_error_event(sink, unavailable_body(model));
        case Attempt::Kind::Live:
            break;
        }
        if (!run_stream_attempt(attempt, model, sink, call, span, retry)) return;
    }
}

bool Router::run_stream_attempt(Attempt& attempt, const std::string& model, httplib::DataSink& sink,
                                const StreamCall& call, const std::shared_ptr<telemetry::InferenceSpan>& span,
                                FoundServer* retry) {
    WrappedServer& server = attempt.loaded->backend();
    SuspendHold hold(config_.inhibit_suspend() ? suspend_inhibitor_.get() : nullptr);
    SlotRelease slot(*attempt.loaded);
    try {
        call(server);
    } catch (const BackendStreamRetryableReset& reset) {
        attempt.keep_for_reload(model);
        slot.release();
        if (reload_for_retry(attempt, retry)) return true;
        if (span) span->end(reset.what());
        write_error_event(
            sink, make_error_json("Backend for model '" + model +
                                      "' crashed before streaming started and could not be reloaded: " + reset.what(),
                                  kBackendErrorType, {{"code", "backend_watchdog_reset"}, {"retryable", true}}));
        return false;
    }
    if (server.is_watchdog_reset()) {
        attempt.keep_for_reload(model);
        slot.release();
        // The client already has its stream; only the next request gains from the reload.
        reload_model_after_watchdog_reset(attempt.reload_name, *attempt.options, attempt.instance);
    }
    return false;
}

bool Router::reload_for_retry(const Attempt& attempt, FoundServer* retry) {
    return retry && reload_model_after_watchdog_reset(attempt.reload_name, *attempt.options, attempt.instance, retry);
}

bool Router::reload_model_after_watchdog_reset(const std::string& name, const models::RecipeOptions& options,
                                               uint64_t expected_instance, FoundServer* retry) {
    if (retry) *retry = {};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            LOG_INFO("Router") << "Not reloading model " << name << ": the server is shutting down";
            return false;
        }
    }
    LOG_WARNING("Router") << "Reloading model after backend watchdog reset: " << name;
    try {
        const std::string resolved = resolve_model_name_locked(name);
        const ModelInfo info = model_manager_.get_model_info(resolved);
        // Its record only carries the slot the load holds for the retry; nothing cancels the reload.
        CallRecord held;
        LoadRequest request{.reload_on_options_change = false, .dispatch = retry ? &held : nullptr};
        {
            Lock lock(mutex_);
            load_cv_.wait(lock, [&] { return !load_in_progress_; });
            const LoadedPtr loaded = find_server_locked(resolved);
            if (loaded && expected_instance != 0 && loaded->backend().instance_id() != expected_instance) {
                LOG_INFO("Router") << "Model '" << name << "' already reloaded by another thread. Skipping reload.";
                // Held before the lock goes: the next load may otherwise evict it before the retry.
                if (retry) hold_for_dispatch_locked(loaded, *retry);
                return true;
            }
            request.pinned = loaded ? loaded->pinned() : false;
            request.residency = loaded ? loaded->residency() : ResidencyClass::Standard;
        }
        load_model(resolved, info, options, request);
        if (retry) *retry = std::move(held.found);
        return true;
    } catch (const std::exception& e) {
        LOG_ERROR("Router") << "Automatic reload after watchdog reset failed for " << name << ": " << e.what();
        return false;
    }
}

}  // namespace nimbo
