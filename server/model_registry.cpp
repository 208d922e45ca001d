#include "server/model_registry.h"

#include <stdexcept>

#include "server/models/registry_repository.h"

namespace nimbo::models {
namespace {

const RegistryDescriptor& descriptor_for(const RegistryId& id) {
    if (const RegistryDescriptor* d = find_registry_descriptor(id.token)) return *d;
    throw std::invalid_argument("Unsupported model source '" + id.token + "'");
}

}  // namespace

RegistryId parse_registry_id(const std::string& text) {
    const auto id = parse_registry_token(text);
    if (id && (id->token == hugging_face_registry().token || id->token == model_scope_registry().token)) return *id;
    throw std::invalid_argument("Unsupported model source '" + text + "' (expected 'huggingface' or 'modelscope')");
}

std::string registry_token(const RegistryId& id) { return descriptor_for(id).token; }

std::string registry_display_name(const RegistryId& id) { return descriptor_for(id).display_name; }

bool is_registry_source(const std::string& text) { return !text.empty() && parse_registry_token(text).has_value(); }

const std::vector<std::string>& local_origin_tokens() {
    static const std::vector<std::string> tokens = {"local_upload", "local_path", "extra_models_dir"};
    return tokens;
}

bool is_repo_checkpoint(const std::string& checkpoint) {
    if (!checkpoint.empty() && (checkpoint.front() == '/' || checkpoint.front() == '\\')) return false;
    return checkpoint_repo(checkpoint).find('/') != std::string::npos;
}

std::string checkpoint_repo(const std::string& checkpoint) { return checkpoint.substr(0, checkpoint.find(':')); }

}  // namespace nimbo::models
