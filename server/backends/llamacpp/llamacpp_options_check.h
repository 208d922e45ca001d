#pragma once
// What a load of a llama.cpp model settles from the model and its options
// alone, before anything is installed, read or started: the backend variant,
// the device selection and the custom arguments, with the refusals a load
// makes of them. The load starts from this plan, and the options POST asks
// the same questions before it saves, so both refuse the same options with
// the same message.

#include <string>

#include "server/backends/llamacpp/llamacpp_command.h"
#include "server/recipes/model_info.h"
#include "server/recipes/recipe_options.h"

namespace nimbo::backends::llamacpp {

struct OptionPlan {
    std::string backend;      // the "llamacpp_backend" option
    std::string variant;      // after the tessar channel
    bool container = false;   // the variant runs in a container
    std::string device;       // the device selection; empty for none or "auto"
    std::string custom_args;  // the merged "llamacpp_args"
};

// Throws invalid_argument for a backend the recipe does not offer here, and
// runtime_error when the model has llama-server download its weights on a
// container variant, which cannot.
OptionPlan plan_llamacpp_options(const std::string& model_name, const ModelInfo& model,
                                 const models::RecipeOptions& options);

// The command inputs of the plan, before the port is known (0) and with the
// files as the model record resolves them.
CommandInputs llamacpp_command_inputs(const ModelInfo& model, const OptionPlan& plan, int32_t ctx_arg, bool rule_head);

// Empty when a load would start the child with these effective options;
// otherwise the load's reason to refuse them: a backend not offered here, a
// device of another accelerator kind, a custom argument that repeats a
// managed flag, or one that the variant's installed llama-server rejects
// (asked with the arguments and "--version", once per program file and
// argument text; a variant not installed yet is not asked). Logs nothing.
std::string llamacpp_options_refusal(const ModelInfo& model, const models::RecipeOptions& options);

}  // namespace nimbo::backends::llamacpp
