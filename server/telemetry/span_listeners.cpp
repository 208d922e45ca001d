/*
 * Hands a finished span first to the local listeners and then, if telemetry is enabled, to the
 * OTLP exporter. The listener list is an immutable snapshot behind a shared pointer: adding and
 * clearing swap in a new list under the mutex, while a delivery walks the snapshot it took. An
 * atomic flag mirrors whether listeners exist, for callers that need only that answer.
 */
#include "server/telemetry/span_listeners.h"

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/config/runtime_config.h"
#include "server/telemetry/otlp_exporter.h"
#include "server/utils/log/log.h"

namespace nimbo::telemetry {

namespace {

using Listeners = std::vector<SpanListener>;

// The list is replaced, never changed in place, so a delivery copies one
// pointer under the lock. Whether it is empty is asked on every request and
// read without the lock.
struct ListenerList {
    std::mutex mutex;
    std::shared_ptr<const Listeners> listeners = std::make_shared<const Listeners>();  // guarded by mutex
    std::atomic<bool> any{false};                                                      // written under mutex
};

ListenerList& listener_list() {
    // Created on first use, which the language makes thread-safe, so listeners can be added during
    // the start-up of other static objects.
    static ListenerList list;
    return list;
}

std::shared_ptr<const Listeners> current_listeners() {
    ListenerList& list = listener_list();
    std::lock_guard<std::mutex> lock(list.mutex);
    // The copied pointer keeps this snapshot alive even if another thread replaces the list during
    // delivery.
    return list.listeners;
}

void remove_auth_token_hash(nlohmann::json& span) {
    const auto attributes = span.find("attributes");
    if (attributes == span.end() || !attributes->is_array()) return;
    nlohmann::json& list = *attributes;
    for (auto it = list.begin(); it != list.end();) {
        // The contains test must come first: on a mutable object, operator[] would insert a null
        // "key" where none exists.
        const bool secret = it->is_object() && it->contains("key") && (*it)["key"] == "nimbo.auth_token_hash";
        // Erasing returns the iterator to the following element, so stepping on as well would skip
        // one.
        it = secret ? list.erase(it) : it + 1;
    }
}

}  // namespace

void submit_span(nlohmann::json span) {
    // Listeners run before the hash is removed and the span is moved away, so they see it
    // complete.
    emit_span(span);
    const RuntimeConfig* config = RuntimeConfig::instance();
    if (!config || !config->telemetry_enabled()) return;
    remove_auth_token_hash(span);
    OtlpExporter::instance().push(std::move(span), config->telemetry_otlp_endpoint(),
                                  build_otlp_headers(config->telemetry_otlp_headers()),
                                  config->telemetry_otlp_protocol());
}

void emit_span(const nlohmann::json& span) {
    const std::shared_ptr<const Listeners> listeners = current_listeners();
    for (const SpanListener& listener : *listeners) {
        // An exception that escaped here would skip the remaining listeners and also leave
        // submit_span before the export.
        try {
            listener(span);
        } catch (const std::exception& e) {
            LOG_WARNING("Telemetry") << "Span listener failed: " << e.what();
        } catch (...) {
            LOG_WARNING("Telemetry") << "Span listener failed with unknown error";
        }
    }
}

void add_span_listener(SpanListener listener) {
    ListenerList& list = listener_list();
    std::lock_guard<std::mutex> lock(list.mutex);
    // Copying and swapping stay under one lock; otherwise two simultaneous additions could start
    // from the same list and one would be lost.
    auto grown = std::make_shared<Listeners>(*list.listeners);
    grown->push_back(std::move(listener));
    list.listeners = std::move(grown);
    list.any.store(true, std::memory_order_release);
}

void clear_span_listeners() {
    ListenerList& list = listener_list();
    std::lock_guard<std::mutex> lock(list.mutex);
    // A delivery that already holds the old snapshot still calls its listeners after this returns,
    // so whatever they capture must outlive the clearing.
    list.listeners = std::make_shared<const Listeners>();
    list.any.store(false, std::memory_order_release);
}

bool has_span_listeners() { return listener_list().any.load(std::memory_order_acquire); }

}  // namespace nimbo::telemetry
