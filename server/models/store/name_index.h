#pragma once
// Scoped model names and the name index of a model set. Every model is stored
// under one key; the same bare name may come from several catalogs, kept
// apart by a scope prefix ("user.", "extra.", "builtin."). The index says
// which model a bare name means (its winner) and under which name each model
// is shown. Winners, by rank: user registrations, cloud listings, the extra
// models directory, then every other model.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "server/recipes/model_info.h"

namespace nimbo::models {

enum class NameScope : int32_t { User = 0, Extra = 1, Builtin = 2 };

// The scope's prefix followed by the bare name; a value outside the three
// scopes gives the bare name alone.
std::string scoped_name(NameScope scope, const std::string& bare);

// Tests "user.", "extra." and "builtin." in this order, case-sensitively; the
// bare name is the rest (may be empty). Nothing when no prefix matches.
std::optional<std::pair<NameScope, std::string>> parse_scoped_name(const std::string& name);

struct NameIndex {
    // A bare name, or another name a model answers to, to the model's key.
    std::map<std::string, std::string> scoped_by_name;
    // A model key to the name the model is shown under.
    std::map<std::string, std::string> display_by_scoped;
};

// Reads each key and, of each model, its recipe, cloud_provider and
// additional_names. No side effects.
NameIndex build_name_index(const std::map<std::string, ModelInfo>& models);

}  // namespace nimbo::models
