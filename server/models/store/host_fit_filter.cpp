/*
 * Splits a model set into the models this host may offer and the hidden ones, each hidden one with
 * a reason text. For each model, filter_models_for_host checks the checkpoint paths first, then
 * lets collection and remote recipes through, then applies backend support, recipe availability,
 * the general memory rule and the fixed RAM minimums; the first rule that fails supplies the
 * reason. The rule helpers share one convention: they return an empty string when the model passes
 * and the explanation otherwise. Models are moved, not copied, into either the kept map or the
 * reasons record, so nothing may read a model after it has been placed.
 */
#include "server/models/store/host_fit_filter.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <string_view>

#include "nimbo/model_origin.h"
#include "server/config/runtime_config.h"
#include "server/model_registry/model_registry.h"
#include "server/models/store/name_index.h"
#include "server/recipes/recipe_catalog.h"
#include "server/utils/paths/path_utils.h"

namespace nimbo::models {
namespace {

// Rounding is for the messages only and comparisons use the full values, so a model of 25.62 GB
// refused at a limit of 25.6 GB shows as 25.6 in both places.
std::string fixed1(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f", value);
    return buffer;
}

// This lifts only the general rule in memory_reason; support, availability and the fixed minimums
// still apply to these models.
bool exempt_from_memory_rules(const std::string& name, const ModelInfo& model) {
    const auto scoped = parse_scoped_name(name);
    if (scoped && (scoped->first == NameScope::User || scoped->first == NameScope::Extra)) return true;
    return model.source == "local_upload";
}

// The text of a general memory rule that removes the model; empty when it fits.
std::string memory_reason(const ModelInfo& model, const RecipeHostFit& fit, const HostAvailability& host) {
    // A size of zero or less means there is nothing to compare, so the model stays.
    if (model.size <= 0) return {};
    if (fit.streams_from_disk) {
        // A streaming recipe is held to its resident part and to the GPU pool, not to system RAM.
        // A 120 GB model with min_resident_gb 20 fits a 24 GB pool; without that figure the full
        // 120 is compared and it is removed. An unknown pool of 0 removes nothing.
        const double need = model.min_resident_gb > 0 ? model.min_resident_gb : model.size;
        if (host.largest_memory_pool_gb > 0 && need > host.largest_memory_pool_gb)
            return "This model streams from disk but needs about " + fixed1(need) +
                   " GB resident in GPU memory, and this device's largest memory pool is only " +
                   fixed1(host.largest_memory_pool_gb) + " GB.";
        return {};
    }
    // Unknown RAM removes nothing here, even when the GPU pool is known.
    if (host.system_ram_gb <= 0) return {};
    // With 32 GB of RAM and a 24 GB pool the limit is 25.6 GB; with a 48 GB pool it is 48. A model
    // exactly at the limit is kept.
    const double limit = std::max(host.largest_memory_pool_gb, 0.8 * host.system_ram_gb);
    if (model.size <= limit) return {};
    return "This model requires approximately " + fixed1(model.size) + " GB of memory, but your system only has " +
           fixed1(host.system_ram_gb) + " GB of RAM. Models larger than " + fixed1(limit) +
           " GB (80% of system RAM) are filtered out.";
}

// The two models with fixed minimums of RAM.
std::string fixed_minimum_reason(const std::string& name, double ram_gb) {
    static const std::pair<const char*, double> kMinimums[] = {{"gpt-oss-20b-RVB", 48},
                                                               {"qwen3.6-moe-35b-a3b-RVB", 64}};
    if (ram_gb <= 0) return {};
    for (const auto& [model, minimum] : kMinimums) {
        // Names are compared by content and in full, and RAM equal to the minimum is enough: 48
        // passes the first entry, while 47.9 does not.
        if (name != model || ram_gb >= minimum) continue;
        return std::string("The ") + model + " model requires at least " + std::to_string(static_cast<int>(minimum)) +
               " GB of RAM. Your system has " + fixed1(ram_gb) + " GB.";
    }
    return {};
}

// How a path fails the safe relative path rule, as a clause; empty when it
// passes. A segment's misplaced byte is named only when no segment breaks
// the rule otherwise.
std::string path_fault(const std::string& path) {
    if (path.find('\\') != std::string::npos) return "holds a backslash";
    bool forbidden_byte = false;
    // The loop has no condition because the last segment has no slash after it and must still be
    // checked. A trailing slash therefore produces one final empty segment, which is tested like
    // the others.
    for (size_t start = 0;;) {
        const size_t end = path.find('/', start);
        const std::string segment = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        switch (utils::path_component_fault(segment)) {
        case utils::PathComponentFault::None:
            break;
        case utils::PathComponentFault::Empty:
            return "has an empty segment";
        case utils::PathComponentFault::TooLong:
            return "has a segment longer than 255 bytes";
        case utils::PathComponentFault::DotName:
            return "has a '" + segment + "' segment";
        case utils::PathComponentFault::ForbiddenByte:
            // Only noted here, so the scan goes on and a later segment with another fault decides
            // the message.
            forbidden_byte = true;
            break;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return forbidden_byte ? "holds a control character or a ':'" : std::string();
}

// How a repository id could share its cache folder with another id, as a
// clause; empty when it cannot. The folder writes each '/' as "--", so only
// segments free of "--" and of a '-' at either end keep the split readable.
std::string shared_folder_fault(const std::string& repository) {
    // For example, "a/b--c" and "a--b/c" would both become "a--b--c", and "a-/b" and "a/-b" would
    // both become "a---b". Refusing these forms leaves each "--" in a folder name with one
    // reading, as a slash.
    for (size_t start = 0;;) {
        const size_t end = repository.find('/', start);
        const std::string_view segment =
            std::string_view(repository).substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (segment.find("--") != std::string_view::npos) return "has a segment holding '--'";
        if (segment.starts_with('-') || segment.ends_with('-')) return "has a segment that begins or ends with '-'";
        if (end == std::string::npos) return {};
        start = end + 1;
    }
}

}  // namespace

// A relative path with several segments is accepted as long as each segment passes; an absolute
// one is refused before its segments are looked at.
bool is_safe_checkpoint_variant(const std::string& variant) {
    return !utils::is_absolute_path(variant) && path_fault(variant).empty();
}

std::string unsafe_checkpoint_reason(const std::string& checkpoint) {
    if (!is_repo_checkpoint(checkpoint)) return {};
    const std::string repository = checkpoint_repo(checkpoint);
    if (const std::string fault = path_fault(repository); !fault.empty())
        return "'" + repository + "' is not a valid repository id, as it " + fault;
    // The text after the repository starts past one separator character, so a checkpoint no longer
    // than that has no variant to test. With a repository of 9 characters, the variant begins at
    // index 10.
    if (checkpoint.size() <= repository.size() + 1) return {};
    const std::string variant = checkpoint.substr(repository.size() + 1);
    // The absolute test comes first so that the message says so, instead of blaming the empty
    // segment before a leading slash.
    const std::string fault = utils::is_absolute_path(variant) ? "is an absolute path" : path_fault(variant);
    if (!fault.empty()) return "the variant '" + variant + "' " + fault + ", so it names no file of the repository";
    return {};
}

// A local source answers false whatever its recipe. Such a model skips the shared-folder rule in
// checkpoint_path_problem but still has to pass the path rule there.
bool checkpoints_name_hub_repositories(const std::string& recipe, const std::string& source) {
    return !is_local_source(source) && backends::recipe_trait(recipe, &backends::RecipeDef::hub_checkpoints, true);
}

std::string shared_cache_folder_reason(const std::string& checkpoint) {
    if (!is_repo_checkpoint(checkpoint)) return {};
    const std::string repository = checkpoint_repo(checkpoint);
    if (const std::string fault = shared_folder_fault(repository); !fault.empty())
        return "'" + repository + "' is not a valid repository id, as it " + fault +
               ", so its cache folder could be another repository's";
    return {};
}

// Only the emptiness of the detailed reasons is used, and the first checkpoint that fails decides
// the text. The model is reported as a whole, so one bad checkpoint hides it even if the others
// pass.
std::string checkpoint_path_problem(const ModelInfo& model) {
    const bool hub = checkpoints_name_hub_repositories(model.recipe, model.source);
    for (const auto& [role, checkpoint] : model.checkpoints) {
        if (!unsafe_checkpoint_reason(checkpoint).empty())
            return "The checkpoint '" + role + "' (" + checkpoint +
                   ") names a file outside the model cache, so this model is not offered.";
        if (hub && !shared_cache_folder_reason(checkpoint).empty())
            return "The checkpoint '" + role + "' (" + checkpoint +
                   ") names a repository whose cache folder could be another repository's, so this model is not "
                   "offered.";
    }
    return {};
}

std::pair<std::map<std::string, ModelInfo>, std::shared_ptr<const FilterReasons>> filter_models_for_host(
    std::map<std::string, ModelInfo> models, const HostProbe& probe) {
    // The probe needs the candidates' recipes, so it has to run before the loop below moves the
    // models away.
    HostAvailability host = probe ? probe() : probe_backend_availability(models);
    if (const RuntimeConfig* config = RuntimeConfig::instance())
        host.disable_model_filtering = config->disable_model_filtering();

    auto reasons = std::make_shared<FilterReasons>();
    std::map<std::string, ModelInfo> kept;
    std::set<std::string> lost_to_memory;
    std::set<std::string> kept_recipes;
    // The last argument is 1 when a memory rule removed the model and 0 otherwise. The model is
    // moved out, so callers must be done with its fields, including references to them.
    auto remove = [&](const std::string& name, ModelInfo& model, std::string reason, int32_t memory) {
        reasons->entries.push_back({name, std::move(reason), memory});
        reasons->hidden_models.emplace(name, std::move(model));
    };

    for (auto& [name, model] : models) {
        // This check comes before the filtering switch, so turning filtering off doesn't bring
        // back a model with a refused checkpoint.
        if (std::string problem = checkpoint_path_problem(model); !problem.empty()) {
            remove(name, model, std::move(problem), 0);
            continue;
        }
        const std::string& recipe = model.recipe;
        if (host.disable_model_filtering || backends::is_collection_recipe(recipe) ||
            backends::recipe_trait(recipe, &backends::RecipeDef::remote)) {
            kept.emplace(name, std::move(model));
            continue;
        }
        const auto fit_it = host.recipes.find(recipe);
        // A recipe the probe did not cover gets empty reasons and so counts as supported.
        const RecipeHostFit fit = fit_it == host.recipes.end() ? RecipeHostFit{} : fit_it->second;
        if (!fit.unsupported_reason.empty()) {
            remove(name, model,
                   fit.unsupported_reason + " Detected processor: " + host.processor +
                       ". Detected operating system: " + host.os_version + ".",
                   0);
            continue;
        }
        if (!fit.availability_reason.empty()) {
            remove(name, model, fit.availability_reason, 0);
            continue;
        }
        if (!exempt_from_memory_rules(name, model)) {
            if (std::string reason = memory_reason(model, fit, host); !reason.empty()) {
                // The recipe must be recorded before remove, because it is a reference into the
                // model that remove moves away. The insert into kept_recipes further down precedes
                // its move for the same reason.
                lost_to_memory.insert(recipe);
                remove(name, model, std::move(reason), 1);
                continue;
            }
        }
        if (std::string reason = fixed_minimum_reason(name, host.system_ram_gb); !reason.empty()) {
            remove(name, model, std::move(reason), 1);
            continue;
        }
        kept_recipes.insert(recipe);
        kept.emplace(name, std::move(model));
    }
    // A recipe is listed when the general memory rule hid at least one of its models and none of
    // its models survived the checks. If one model of 40 GB is hidden and one of 4 GB is kept, the
    // recipe is not listed. The set yields the names sorted and without duplicates.
    for (const std::string& recipe : lost_to_memory)
        if (!kept_recipes.count(recipe)) reasons->memory_hidden_recipes.push_back(recipe);
    return {std::move(kept), std::move(reasons)};
}

}  // namespace nimbo::models
