#pragma once
// The per-recipe policy of "llamacpp", which the Zunk and TessarFPX policies
// forward to: GGUF header facts and capability labels for a model, the
// implied rule head of a zero-shot encoder, the recipe's default llama-server
// arguments merged into the custom ones, the GGUF file of a checkpoint, and
// the refusals of unusable checkpoints, registrations and cached files, as
// texts meant for the user. Stateless: one shared instance serves every thread.

#include <string>
#include <vector>

#include "nimbo/gguf_metadata.h"
#include "server/recipes/backend_ops.h"

namespace nimbo::backends::llamacpp {

// The one LlamaCppOps.
const BackendOps& llamacpp_backend_ops();

// The base of the kinds that run GGUF checkpoints (Zunk, TessarFPX): the model
// facts, checkpoint paths and checkpoint, model-file and cached-file checks
// of the llama.cpp policy; everything else is the base behaviour.
class GgufFileOps : public BackendOps {
public:
    void refresh_model_info(ModelInfo& model, const BackendOpsContext& context) const override;
    std::string resolve_checkpoint_path(const ModelInfo& model, const CheckpointPathRequest& request) const override;
    std::string resolve_model_file(const std::string& path) const override;
    std::string validate_checkpoint(const std::string& checkpoint) const override;
    std::string validate_cached_gguf(const std::string& path) const override;
};

// One default argument, left out when the custom arguments already carry its flag.
struct DefaultArg {
    std::string text;  // "--parallel 1"
    std::string flag;  // "--parallel"
    std::vector<std::string> aliases;
};

// The custom text with each missing default appended after one space, in
// list order; a default's words count for the ones after it. Unchanged
// without `merge`.
std::string merge_default_args(const std::string& custom, const std::vector<DefaultArg>& defaults, bool merge);

// The recipe's defaults merged into the custom text: the speculative-decoding
// type of a DFlash draft or an "mtp" model, "--parallel 1", and for the
// "kerrow" and "lumbrabox" backends "-b 2048" and "-ub 2048".
std::string llamacpp_default_args(const ModelInfo& model, const std::string& backend, const std::string& custom,
                                  bool merge);

// Appends "vision", "tool-calling" and "mtp" where the header shows them and
// the labels lack them; true when it appended one.
bool add_capability_labels(std::vector<std::string>& labels, const GgufMetadata& gguf);

}  // namespace nimbo::backends::llamacpp
