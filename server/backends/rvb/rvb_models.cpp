/*
 * Turns the JSON that the tool prints for its model list into catalog records, and answers
 * questions about one model's place in that list. Discovery runs the tool, parses its output, and
 * for an installed model looks up a config.json on disk, whose path is stored in the record. The
 * context window is later read through that stored path, so a record without it yields 0. Problems
 * with the tool or its output are logged or turned into empty results, not thrown to the caller.
 */
#include "server/backends/rvb/rvb_models.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "server/backends/rvb/rvb_tool.h"
#include "server/recipes/model_type_labels.h"
#include "server/recipes/recipe_catalog.h"
#include "server/system_info/system_info.h"
#include "server/utils/json/json_file.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"
#include "server/utils/text/text.h"

namespace nimbo::backends::rvb {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Bounds both runs of the list command, the discovery and the standing check.
constexpr int kListTimeoutSeconds = 30;

// Keeps the labels free of duplicates while preserving their order.
void add_label(std::vector<std::string>& labels, const std::string& label) {
    if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(label);
}

// Takes the device from the catalog's recipe entry and falls back to the NPU flag when the catalog
// has no such entry.
DeviceType rvb_device_flags() {
    const RecipeDef* def = find_recipe_def(kRvbRecipe);
    return def ? def->device_type : DEVICE_NPU;
}

// Builds one record from a list element whose "name" the caller has already checked to be a
// string. For "name:1b" the catalog name becomes "name-1b-RVB", while the "main" checkpoint keeps
// "name:1b", the form the tool understands in later commands.
ModelInfo model_from_element(const json& element) {
    const std::string name = element.at("name").get<std::string>();
    ModelInfo model;
    model.name = name;
    std::replace(model.name.begin(), model.name.end(), ':', '-');
    model.name += "-RVB";
    model.checkpoints["main"] = name;
    model.recipe = kRvbRecipe;
    model.suggested = true;
    const auto installed = element.find("installed");
    // An "installed" of another type throws the library's type error, which ends the listing.
    model.downloaded = installed != element.end() && !installed->is_null() && installed->get<bool>();
    // The config path is looked up for installed models alone, through the repository folder named
    // by the URL. When no file is found the key stays absent, and the context window reads as
    // unknown.
    if (const auto url = element.find("url"); model.downloaded && url != element.end() && url->is_string()) {
        const fs::path config = find_rvb_model_config(rvb_repo_dir_name(url->get<std::string>()));
        if (!config.empty()) model.resolved_paths["config"] = utils::path_to_utf8(config);
    }
    if (const auto footprint = element.find("footprint"); footprint != element.end() && footprint->is_number())
        model.size = footprint->get<double>();
    if (const auto labels = element.find("label"); labels != element.end() && labels->is_array()) {
        for (const json& label : *labels)
            if (label.is_string()) model.labels.push_back(label.get<std::string>());
    }
    // Labels are completed before the type is derived from them, so that a label added from the
    // name counts too. Llm is set first as the starting value.
    complete_rvb_labels(name, model.labels);
    model.type = ModelType::Llm;
    try_model_type_from_labels(model.labels, model.type);
    model.device = rvb_device_flags();
    return model;
}

// Returns the first element with exactly this name, or null. The pointer refers into the document,
// so the document must outlive it. A document that failed to parse is not an object and gives null
// as well.
const json* listed_model(const json& document, const std::string& name) {
    if (!document.is_object()) return nullptr;
    const auto models = document.find("models");
    if (models == document.end() || !models->is_array()) return nullptr;
    for (const json& element : *models) {
        if (!element.is_object()) continue;
        const auto it = element.find("name");
        if (it != element.end() && it->is_string() && it->get<std::string>() == name) return &element;
    }
    return nullptr;
}

// A missing member and one of another type both give an empty string, which the version check
// treats as unknown.
std::string text_member(const json& element, const char* name) {
    const auto it = element.find(name);
    return it != element.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The try block encloses the whole loop, so unparsable text gives an empty list, while an
// exception from a later element keeps the records already pushed.
std::vector<ModelInfo> read_rvb_model_list(const std::string& output) {
    std::vector<ModelInfo> models;
    try {
        const json document = json::parse(output);
        const auto list = document.is_object() ? document.find("models") : document.end();
        if (list == document.end() || !list->is_array()) return models;
        for (const json& element : *list) {
            const auto name = element.is_object() ? element.find("name") : element.end();
            // An element without a string name is skipped and the loop goes on, unlike one whose
            // conversion throws.
            if (name == element.end() || !name->is_string()) continue;
            models.push_back(model_from_element(element));
        }
    } catch (const std::exception& e) {
        const std::string what = e.what();
        LOG_WARNING("ModelManager") << (what.empty() ? std::string("RVB model discovery failed with unknown error")
                                                     : "RVB model discovery failed: " + what);
    }
    return models;
}

// Checks the backend state and then the executable path before starting a process.
std::vector<ModelInfo> rvb_discover_models() {
    if (get_npu_backend_state().state != "installed") return {};
    const std::string executable = rvb_installed_executable();
    if (!is_usable_rvb_path(executable)) return {};
    LOG_INFO("ModelManager") << "RVB binary found at: " << executable;
    const RvbRun run = run_rvb(executable, {"list", "--json"}, RvbStderr::Merged, kListTimeoutSeconds);
    LOG_INFO("ModelManager") << "rvb list --json exit code: " << run.exit_code
                             << ", output length: " << run.output.size();
    // A bad exit code is logged but does not end discovery: the output is still parsed, so a
    // readable list is used regardless. Empty output fails to parse and gives no models.
    if (run.exit_code != 0 || run.output.empty())
        LOG_WARNING("ModelManager") << "rvb list --json failed or returned empty. Output: "
                                    << run.output.substr(0, 200);
    return read_rvb_model_list(run.output);
}

std::vector<fs::path> rvb_model_dirs() {
    std::vector<fs::path> dirs;
    if (const std::string own = utils::get_env("RVB_MODEL_PATH"); !own.empty())
        dirs.push_back(utils::utf8_to_path(own) / "models");
    if (const std::string home = utils::get_env("HOME"); !home.empty()) {
        const fs::path profile = utils::utf8_to_path(home);
        dirs.push_back(profile / ".rvb" / "models");
        dirs.push_back(profile / "Documents" / "rvb" / "models");
        dirs.push_back(profile / "rvb" / "models");
    }
    return dirs;
}

std::string rvb_repo_dir_name(const std::string& url) {
    std::string text = url;
    while (!text.empty() && text.back() == '/') text.pop_back();
    if (const size_t cut = text.find_first_of("?#"); cut != std::string::npos) text.resize(cut);
    // Cutting at the branch or file part leaves the repository as the last segment:
    // ".../org/Name/resolve/main/config.json" becomes ".../org/Name", which gives "Name". Text
    // without a slash is returned whole.
    if (const size_t tree = text.find("/tree/"); tree != std::string::npos) {
        text.resize(tree);
    } else if (const size_t resolve = text.find("/resolve/"); resolve != std::string::npos) {
        text.resize(resolve);
    }
    const size_t slash = text.rfind('/');
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

fs::path find_rvb_model_config(const std::string& dir_name) {
    // A name that climbs or names a path would look outside the model directories.
    if (!utils::is_safe_path_component(dir_name)) return {};
    for (const fs::path& dir : rvb_model_dirs()) {
        const fs::path candidate = dir / utils::utf8_to_path(dir_name) / "config.json";
        std::error_code ec;
        // The error_code form keeps an unreadable directory from throwing; the search moves on to
        // the next one.
        if (fs::exists(candidate, ec) && !ec) return candidate;
    }
    return {};
}

// Needs the "config" path that the listing stores for installed models. Without it, or for another
// model type, the answer is 0 and no file is opened.
int64_t read_rvb_max_context_window(const ModelInfo& model) {
    if (model.type != ModelType::Llm) return 0;
    const std::string config = model.resolved_checkpoint_path("config");
    if (config.empty()) return 0;
    try {
        const json root = utils::load_json_file(config);
        auto window_of = [](const json& object) -> std::optional<int64_t> {
            if (!object.is_object()) return std::nullopt;
            const auto it = object.find("max_position_embeddings");
            if (it == object.end() || !it->is_number_integer()) return std::nullopt;
            // Values above INT64_MAX are clamped before the cast, and negative ones become 0
            // below.
            if (it->is_number_unsigned()) {
                const uint64_t value = it->get<uint64_t>();
                return value > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(value);
            }
            return std::max<int64_t>(it->get<int64_t>(), 0);
        };
        // A top-level integer wins even when it yields 0: with -1 there, the result is 0 and
        // "text_config" is not consulted. The nested object counts when the top-level key is
        // absent or not an integer.
        if (const auto top = window_of(root)) return *top;
        if (root.is_object()) {
            if (const auto text = root.find("text_config"); text != root.end())
                if (const auto inner = window_of(*text)) return *inner;
        }
    } catch (const std::exception& e) {
        LOG_DEBUG("Riverbolt") << "Could not read RVB config metadata for " << model.name << ": " << e.what();
    }
    return 0;
}

// The "decision" label takes precedence over the name and returns early, so such a model gets no
// "chat" label here. The name tests ignore case, and the whisper test comes first for a name that
// matches both.
void complete_rvb_labels(const std::string& name, std::vector<std::string>& labels) {
    if (std::find(labels.begin(), labels.end(), "decision") != labels.end()) {
        add_label(labels, "classification");
        add_label(labels, "systemone");
        return;
    }
    const std::string lowered = utils::to_lower(name);
    if (lowered.find("whisper") != std::string::npos) {
        add_label(labels, "transcription");
    } else if (lowered.find("embed") != std::string::npos) {
        add_label(labels, "embeddings");
    } else {
        add_label(labels, "chat");
    }
}

// Parses without exceptions, and a non-boolean "installed" counts as false instead of throwing as
// it does in the listing.
RvbModelStanding read_rvb_model_standing(const std::string& output, const std::string& name) {
    const json document = json::parse(output, nullptr, false);
    const json* element = listed_model(document, name);
    if (element == nullptr) return {};
    RvbModelStanding standing;
    const auto installed = element->find("installed");
    standing.installed = installed != element->end() && installed->is_boolean() && installed->get<bool>();
    const std::string have = text_member(*element, "installed_version");
    const std::string current = text_member(*element, "version");
    // Versions are compared as text for inequality, without ordering them. If either is empty the
    // model is not called outdated.
    standing.outdated = standing.installed && !have.empty() && !current.empty() && have != current;
    return standing;
}

// The exit code is not consulted: a run that printed nothing usable reads as not installed. Error
// output is discarded so that it cannot mix with the JSON.
RvbModelStanding rvb_model_standing(const std::string& executable, const std::string& name) {
    if (!is_usable_rvb_path(executable)) return {};
    const RvbRun run = run_rvb(executable, {"list", "--json"}, RvbStderr::Discarded, kListTimeoutSeconds);
    return read_rvb_model_standing(run.output, name);
}

// For an "unsupported" state the system snapshot decides whether the missing device is the cause.
// If the device is reported available, or the state is another one, the state's own message is
// used. The shared pointer keeps the snapshot alive while npu points into it.
std::string rvb_not_ready_reason(const NpuBackendState& state) {
    if (state.state == "unsupported") {
        const std::shared_ptr<const json> document = system_info_snapshot();
        const json* npu = nullptr;
        if (document && document->is_object()) {
            const auto devices = document->find("devices");
            if (devices != document->end() && devices->is_object()) {
                const auto it = devices->find("corvane_npu");
                if (it != devices->end() && it->is_object()) npu = &*it;
            }
        }
        const auto available = npu ? npu->find("available") : json::const_iterator();
        // The null test must come first: without a device entry, available is a default iterator
        // that may not be compared or read.
        if (npu == nullptr || available == npu->end() || !available->is_boolean() || !available->get<bool>()) {
            std::string reason = "this machine has no Corvane NPU";
            if (npu != nullptr)
                if (const auto error = npu->find("error"); error != npu->end() && error->is_string())
                    reason += " (" + error->get<std::string>() + ")";
            return reason;
        }
    }
    return state.message;
}

std::string rvb_not_ready_message(const NpuBackendState& state) {
    std::string message = "RVB is not ready: " + rvb_not_ready_reason(state);
    if (!state.action.empty()) message += ". " + state.action;
    return message;
}

}  // namespace nimbo::backends::rvb
