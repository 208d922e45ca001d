/*
 * Checks the shape of the setting and leaves the entries to a callback held in one process-wide
 * slot; while that slot is empty, the shape alone decides.
 */
#include "server/model_catalogs_setting.h"

#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace nimbo {

namespace {

std::mutex& check_mutex() {
    static std::mutex m;
    return m;
}

ModelCatalogsEntryCheck& check_slot() {
    static ModelCatalogsEntryCheck check;
    return check;
}

}  // namespace

void set_model_catalogs_entry_check(ModelCatalogsEntryCheck check) {
    std::lock_guard lock(check_mutex());
    check_slot() = std::move(check);
}

void validate_model_catalogs_setting(const nlohmann::json& value) {
    if (value.is_null()) return;
    if (!value.is_array()) throw std::invalid_argument("'model_catalogs' must be an array");
    for (const auto& entry : value) {
        if (!entry.is_object()) throw std::invalid_argument("every entry of 'model_catalogs' must be an object");
    }
    ModelCatalogsEntryCheck check;
    {
        // The callback is copied under the lock and run after its release, so it may itself
        // install another check without deadlocking on this non-recursive mutex.
        std::lock_guard lock(check_mutex());
        check = check_slot();
    }
    if (check) check(value);
}

}  // namespace nimbo
