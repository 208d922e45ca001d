#pragma once
// The load options of one model for its recipe. Only the record is here so
// far; the option table, the layering and the typed reads come with the load
// options themselves.

#include <string>

#include <nlohmann/json.hpp>

namespace nimbo::models {

struct RecipeOptions {
    // Option name to value, for the options explicitly set.
    nlohmann::json values = nlohmann::json::object();
    // Every option of the recipe present in the construction input, as given.
    nlohmann::json given_values = nlohmann::json::object();
    // The recipe whose option list applies; empty for a default record.
    std::string recipe;
};

}  // namespace nimbo::models
