#pragma once
// Validation of the `model_catalogs` setting. The shape of the value is
// checked here; the entries are parsed by the model catalog, which installs
// its entry check at start-up.

#include <functional>

#include <nlohmann/json_fwd.hpp>

namespace nimbo {

// Throws std::invalid_argument with the first problem of the entries.
using ModelCatalogsEntryCheck = std::function<void(const nlohmann::json& entries)>;

void set_model_catalogs_entry_check(ModelCatalogsEntryCheck check);

// Accepts null or an array of objects that the installed entry check accepts.
void validate_model_catalogs_setting(const nlohmann::json& value);

}  // namespace nimbo
