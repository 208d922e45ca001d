#pragma once
// Where the rule head of a prompt-router encoder comes from: the "rulehead"
// checkpoint a main GGUF checkpoint implies, whether a checkpoint is read
// from disk, and the refusals of registrations whose head cannot be found.

#include <string>

namespace nimbo::backends::llamacpp {

// True when the model comes from a local source, the checkpoint begins with
// "file://", or it holds no "://" and is an absolute path. Anything else with
// "://", a relative path and a repository name ("org/enc:Q8_0") are remote.
// The disk is not consulted.
bool is_local_checkpoint(const std::string& checkpoint, bool from_local_source);

// The head a main checkpoint implies: beside a local GGUF ("/m/enc.gguf" gives
// "/m/rulehead.bin", a bare file name "rulehead.bin"); in the repository of a
// remote one, its variant replaced ("org/enc:Q8_0" and "org/enc" give
// "org/enc:rulehead.bin"; the ':' of a scheme is skipped).
std::string derive_rulehead_checkpoint(const std::string& main_checkpoint, bool from_local_source);

// The refusal when the GGUF and its head would be read from different kinds
// of place (one on disk, one in a repository); empty when they agree or there
// is no "rulehead" checkpoint.
std::string rulehead_placement_error(const std::string& model_name, const std::string& main_checkpoint,
                                     const std::string& rulehead_checkpoint, bool from_local_source);

// The message for a zero-shot model whose head file is missing.
std::string missing_rulehead_message(const std::string& model_name, const std::string& rulehead_checkpoint);

// The refusal when a checkpoint (one leading "file://" stripped) names an
// existing directory; empty otherwise.
std::string checkpoint_folder_error(const std::string& model_name, const std::string& checkpoint);

}  // namespace nimbo::backends::llamacpp
