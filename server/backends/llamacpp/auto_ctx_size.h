#pragma once
// The context size a load runs with when its options leave "ctx_size" to the
// server: sized from the model's geometry and the memory free on its devices.

#include <cstdint>

#include "nimbo/model_info.h"
#include "server/models/recipe_options.h"

namespace nimbo::backends::llamacpp {

// -2 when the context is not chosen automatically (the recipe takes none, or
// "ctx_size" holds a number other than -1); otherwise the chosen size, > 0.
int64_t resolve_auto_ctx_size(const models::RecipeOptions& options, const ModelInfo& model);

}  // namespace nimbo::backends::llamacpp
