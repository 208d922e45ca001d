#pragma once
// The rvb tool's own model store as the server sees it: the tool's model list
// turned into catalog records of recipe "rvb", the config.json the tool keeps
// for an installed model and the context window read from it, whether a
// model is missing or older than the store's version, and why the backend is
// not ready. The server never places files in that store itself.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "server/recipes/model_info.h"
#include "server/system_info/backend_support.h"

namespace nimbo::backends::rvb {

// The models of the tool's `list --json`, when the backend's state is
// "installed"; empty otherwise. Never throws for tool or output problems.
std::vector<ModelInfo> rvb_discover_models();
// The records of one `list --json` output, in list order; an element that
// cannot be read ends the list with a warning (the earlier records stay).
std::vector<ModelInfo> read_rvb_model_list(const std::string& output);

// The tool's model directories, searched in order: $RVB_MODEL_PATH/models,
// then under the home directory .rvb/models, Documents/rvb/models and
// rvb/models. Unset or empty variables add nothing.
std::vector<std::filesystem::path> rvb_model_dirs();
// The repository folder name of a model URL (".../org/Name/tree/main?x" gives "Name").
std::string rvb_repo_dir_name(const std::string& url);
// The first <model dir>/<name>/config.json that exists; empty when none does.
std::filesystem::path find_rvb_model_config(const std::string& dir_name);
// "max_position_embeddings" (or that of "text_config") of a language model's
// config.json; 0 when unknown or not positive.
int64_t read_rvb_max_context_window(const ModelInfo& model);
// Completes a listed model's labels: a "decision" model gets "classification"
// and "systemone"; else "transcription" for a whisper name, "embeddings" for
// an embedding name, "chat" otherwise. Labels already present are not added twice.
void complete_rvb_labels(const std::string& name, std::vector<std::string>& labels);

// Where a model stands in the tool's store.
struct RvbModelStanding {
    bool installed = false;
    // The store has a newer version than the installed copy: an element whose
    // "installed_version" and "version" are both given and differ.
    bool outdated = false;
};
// The standing of `name` in one `list --json` output; not installed when it is
// not listed or the output is unreadable.
RvbModelStanding read_rvb_model_standing(const std::string& output, const std::string& name);
// The same, asked of the tool at `executable`.
RvbModelStanding rvb_model_standing(const std::string& executable, const std::string& name);

// "RVB is not ready: " + why + (". " + the action when there is one). On a
// machine without an NPU the reason says so.
std::string rvb_not_ready_message(const NpuBackendState& state);
// The reason alone.
std::string rvb_not_ready_reason(const NpuBackendState& state);

}  // namespace nimbo::backends::rvb
