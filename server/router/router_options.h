#pragma once
// The load options a model is started with: the request, the model's own
// options, the architecture defaults and the server-wide settings layered in
// that order, with the free-form "*_args" texts merged flag by flag instead of
// replaced. Pure functions over copies; no router lock is involved.

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/recipes/model_info.h"
#include "server/recipes/recipe_options.h"

namespace nimbo {

class RuntimeConfig;
class ModelManager;

// Flag token ("--ctx-size", "-ngl") to its uses in order; each use is the list
// of value tokens that followed it (empty for a switch). Ordered by flag text.
using FlagMap = std::map<std::string, std::vector<std::vector<std::string>>>;

// Tokens to flags and values: "--a=b" is flag "--a" with value "b"; negative
// numbers are values; values before the first flag are dropped.
FlagMap parse_flag_map(const std::vector<std::string>& tokens);
// The upper map with each lower flag it lacks, except a lower switch whose
// opposite ("--x" / "--no-x") the result already holds.
FlagMap merge_flag_maps(const FlagMap& upper, const FlagMap& lower);
// Every flag and its values, in map order, joined by single spaces.
std::string render_flag_map(const FlagMap& map);
// The upper text merged over the lower one; either side empty passes the
// other through unchanged.
std::string merge_arg_strings(const std::string& upper, const std::string& lower);
// The option's value in the object when it is a string, else "".
std::string option_text(const nlohmann::json& values, const std::string& name);

// The effective options of a model for a load request (empty request: the
// model's own effective options). Throws std::invalid_argument
// "'<option>' must be a string or null" for a request "*_args" of another
// type, and the backends::check_forbidden_args message for an "*_args" text
// (from any layer) that holds a forbidden flag; lets the recipe's
// validate_load_options failure through.
models::RecipeOptions effective_recipe_options(const ModelInfo& model, const models::RecipeOptions& request,
                                               const RuntimeConfig& config, const ModelManager& model_manager);
// effective_recipe_options(model, empty request).get("ctx_size") without the
// work that cannot move it: the "*_args" merging, the saved options' defaults
// and the recipe's checks, which touch "*_args" only.
nlohmann::json configured_ctx_size(const ModelInfo& model, const RuntimeConfig& config,
                                   const ModelManager& model_manager);

}  // namespace nimbo
