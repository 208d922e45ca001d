#pragma once
// Removes, while the model set is composed, the models this machine cannot
// run: those whose recipe is unsupported or unavailable here, those too large
// for its memory, and those whose checkpoint would resolve outside the model
// cache. Each removed model leaves a reason for users and a copy of itself in
// the FilterReasons published with the snapshot. Logs nothing.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "server/models/store/host_availability.h"
#include "server/models/store/store.h"
#include "server/recipes/model_info.h"

namespace nimbo::models {

using HostProbe = std::function<HostAvailability()>;

// The kept models and the findings. An empty probe asks
// probe_backend_availability; the process-wide "disable_model_filtering"
// setting, when a configuration exists, overrides the probe's. The path rule
// applies even with filtering disabled.
std::pair<std::map<std::string, ModelInfo>, std::shared_ptr<const FilterReasons>> filter_models_for_host(
    std::map<std::string, ModelInfo> models, const HostProbe& probe);

// Why a repository checkpoint of the model could name a file outside the
// model cache (a variant or repository part holding "..", an absolute path or
// a backslash) or, when its checkpoints name hub repositories, a repository
// whose cache folder another one could share; empty when every checkpoint is
// safe. Local paths and cloud model ids are not repository checkpoints and pass.
std::string checkpoint_path_problem(const ModelInfo& model);

// True when the checkpoints of a model of this recipe and source name hub
// repositories: the source is no local origin (a local import's checkpoint is
// a path in the cache, "models--x/snapshots/..."), and the recipe's
// checkpoints are hub ids (an unknown recipe's are).
bool checkpoints_name_hub_repositories(const std::string& recipe, const std::string& source);

// Why the repository a checkpoint names could share its cache folder with
// another repository, as a clause ("'org/b--c' is not a valid repository id,
// as it has a segment holding '--', so its cache folder could be another
// repository's"): the folder writes each '/' as "--", so a segment holding
// "--" or beginning or ending with '-' is refused, as the hubs refuse it.
// Empty when it cannot, or for no repository checkpoint.
std::string shared_cache_folder_reason(const std::string& checkpoint);

// What makes one checkpoint text such a checkpoint, as a clause naming its
// faulty part ("'org/..' is not a valid repository id, as it has a '..'
// segment"); empty when it is safe or no repository checkpoint.
std::string unsafe_checkpoint_reason(const std::string& checkpoint);

// True when the variant text is a relative path made of safe components,
// without a backslash.
bool is_safe_checkpoint_variant(const std::string& variant);

}  // namespace nimbo::models
