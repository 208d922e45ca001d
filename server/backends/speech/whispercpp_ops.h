#pragma once
// The model-file policy of the "whispercpp" recipe: a whisper.cpp model is one
// GGML weight file whose name holds ".bin", found in its repository or a
// local directory; the "npu_cache" role (the NPU build's precompiled encoder)
// lies beside it and is fetched by the server at load time, not by the store.

#include <string>

#include "server/recipes/backend_ops.h"

namespace nimbo::backends::whispercpp {

// Whether a file name is a whisper model file: it holds ".bin", and it is
// neither a download in progress (".partial", ".download", ".tmp" after the
// ".bin") nor a file of a compiled encoder cache ("-encoder" in the name, as
// whisper.cpp names the files it loads beside a model).
bool is_whisper_model_file_name(const std::string& file_name);

class WhisperCppOps final : public BackendOps {
public:
    // Without a variant: the first model file under the repository directory in
    // byte order of the whole path; the directory itself when none (or when it
    // does not exist). With a variant: the base policy.
    std::string resolve_checkpoint_path(const ModelInfo& model, const CheckpointPathRequest& request) const override;
    // The first model file in walk order below the path; empty when the path
    // does not exist or holds none.
    std::string resolve_model_file(const std::string& local_path) const override;
    // The sibling layout for "npu_cache", else none.
    const models::ArtifactLayout* checkpoint_role_handler(const CheckpointRoleRef& ref) const override;
    // Exactly "npu_cache".
    bool handles_checkpoint_role(const std::string& role) const override;
};

const BackendOps& whispercpp_backend_ops();

}  // namespace nimbo::backends::whispercpp
