#pragma once
// The automatic context size of a model load, as the router and the
// model-options route ask for it, and the model facts that settle it
// without any memory arithmetic or decide what the child serves. Nothing is
// cached: each call reads the options, probes free memory afresh and never
// throws.

#include <cstdint>
#include <string>

#include "server/recipes/model_info.h"
#include "server/recipes/recipe_options.h"

namespace nimbo {

// The model is labelled "systemone", its GGUF says it is not causal, and its
// trained context is known.
bool is_systemone_encoder(const ModelInfo& model);
// The model has a non-empty "rulehead" checkpoint.
bool has_rulehead_checkpoint(const ModelInfo& model);
// Its llama-server is started with "--embeddings": an embedding model, or one
// whose token vectors nimbarid's rule head reads. The embeddings route asks it
// before the load, the loaded server again.
bool embeds_text(const ModelInfo& model);
// The refusal of an embedding request naming a model that does not embed.
std::string not_embedding_model_message(const std::string& model);

// -2 when sizing does not apply (the recipe takes no "ctx_size", or the option
// holds an explicit number): the caller keeps its value. Otherwise the context
// to load with, at least 1: a decision encoder's trained context, 2048 for a
// rule-head model, else what fits the free memory of the model's device, up
// to its trained context.
int64_t resolve_auto_ctx_size(const models::RecipeOptions& options, const ModelInfo& model);

}  // namespace nimbo
