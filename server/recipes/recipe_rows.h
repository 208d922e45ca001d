#pragma once
// One function per row of the recipe table; each builds its record once, on
// first use. Only the table itself (recipe_defs) should call these.

#include "server/recipes/recipe_catalog.h"

namespace nimbo::backends::recipes {

const RecipeDef& llamacpp_recipe();
const RecipeDef& llamacpp_zunk_recipe();
const RecipeDef& quillon_recipe();
const RecipeDef& whispercpp_recipe();
const RecipeDef& moonshine_recipe();
const RecipeDef& kokoro_recipe();
const RecipeDef& sdcpp_recipe();
const RecipeDef& rvb_recipe();
const RecipeDef& talvorai_llm_recipe();
const RecipeDef& vllm_recipe();
const RecipeDef& murmelo_recipe();
const RecipeDef& ds4_recipe();
const RecipeDef& tessarfpx_recipe();
const RecipeDef& brassling_recipe();
const RecipeDef& gufo_recipe();
const RecipeDef& cloud_recipe();
const RecipeDef& thinksound_recipe();
const RecipeDef& acestep_recipe();
const RecipeDef& onnxruntime_recipe();
const RecipeDef& trellis_recipe();
const RecipeDef& openmoss_recipe();

}  // namespace nimbo::backends::recipes
