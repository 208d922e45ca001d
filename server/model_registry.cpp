/*
 * Turns source texts into registry ids and checks the source members of a model definition. Names
 * go through the registry descriptors, and a source is accepted when it parses as a registry or
 * equals a local origin. validate_model_sources edits the JSON in place and depends on its order:
 * null members are dropped first, names are checked next, and a default source is filled in last.
 */
#include "server/model_registry.h"

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "server/models/registry_repository.h"

namespace nimbo::models {
namespace {

const RegistryDescriptor& descriptor_for(const RegistryId& id) {
    if (const RegistryDescriptor* d = find_registry_descriptor(id.token)) return *d;
    throw std::invalid_argument("Unsupported model source '" + id.token + "'");
}

// Removes a null member; throws for one that is not a string.
void check_text_member(nlohmann::json& definition, const char* member) {
    const auto it = definition.find(member);
    if (it == definition.end()) return;
    if (it->is_null())
        definition.erase(it);
    else if (!it->is_string())
        throw std::invalid_argument(std::string("'") + member + "' must be a string");
}

// An object under "checkpoints" hides "checkpoint" completely: when it has no string "main", the
// answer is empty and the single member is not consulted.
std::string main_checkpoint(const nlohmann::json& definition) {
    if (const auto it = definition.find("checkpoints"); it != definition.end() && it->is_object()) {
        const auto main = it->find("main");
        return main != it->end() && main->is_string() ? main->get<std::string>() : std::string();
    }
    const auto it = definition.find("checkpoint");
    return it != definition.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

RegistryId parse_registry_id(const std::string& text) {
    const auto id = parse_registry_token(text);
    if (id && (id->token == hugging_face_registry().token || id->token == model_scope_registry().token)) return *id;
    throw std::invalid_argument("Unsupported model source '" + text + "' (expected 'huggingface' or 'modelscope')");
}

std::string registry_token(const RegistryId& id) { return descriptor_for(id).token; }

std::string registry_display_name(const RegistryId& id) { return descriptor_for(id).display_name; }

// The empty text is refused before parsing because parse_registry_id takes it for Hugging Face,
// and a blank source must not count as a named registry.
bool is_registry_source(const std::string& text) { return !text.empty() && parse_registry_token(text).has_value(); }

const std::vector<std::string>& local_origin_tokens() {
    static const std::vector<std::string> tokens = {"local_upload", "local_path", "extra_models_dir"};
    return tokens;
}

bool is_local_source(const std::string& text) {
    const auto& tokens = local_origin_tokens();
    return std::find(tokens.begin(), tokens.end(), text) != tokens.end();
}

void validate_model_sources(nlohmann::json& definition, const std::string& default_source) {
    if (definition.value("local_import", false)) return;
    check_text_member(definition, "source");
    check_text_member(definition, "registry_source");
    // Parsed only for its exception; the member keeps the spelling it came with, alias or not.
    if (const auto it = definition.find("registry_source"); it != definition.end())
        parse_registry_id(it->get<std::string>());
    if (const auto it = definition.find("source"); it != definition.end()) {
        const std::string source = it->get<std::string>();
        // The empty text is neither kind, so an empty "source" throws here.
        if (!is_registry_source(source) && !is_local_source(source))
            throw std::invalid_argument("Unsupported model source '" + source +
                                        "' (expected remote registry or local import type)");
    }
    const std::string main = main_checkpoint(definition);
    // Null members are already erased, so a null "source" counts as absent and can still receive
    // the default.
    if (main.empty() || definition.contains("source") || definition.contains("registry_source")) return;
    const std::string recipe = definition.value("recipe", "");
    if (recipe == "rvb" || recipe == "cloud" || !is_repo_checkpoint(main)) return;
    definition["source"] = default_source;
}

bool is_repo_checkpoint(const std::string& checkpoint) {
    if (!checkpoint.empty() && (checkpoint.front() == '/' || checkpoint.front() == '\\')) return false;
    // The text is cut at the first ':' before the search, so "org/name:Q4" is judged by "org/name"
    // and passes, while a drive path such as "C:/models/x" shrinks to "C" and fails.
    return checkpoint_repo(checkpoint).find('/') != std::string::npos;
}

std::string checkpoint_repo(const std::string& checkpoint) { return checkpoint.substr(0, checkpoint.find(':')); }

}  // namespace nimbo::models
