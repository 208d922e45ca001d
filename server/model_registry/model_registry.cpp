/*
 * Normalizes where a model comes from: registry names, page URLs, scheme checkpoints and hub cache
 * folder names. The two public rewriting entries collect the checkpoint texts of a definition as
 * pointers into its JSON, replace URLs through them, and record the registry found as "source".
 * validate_model_sources adds the checks of the declared names before that step and the default
 * source after it. Changes are made in place as the work proceeds, so an exception can leave a
 * definition partly rewritten.
 */
#include "server/model_registry/model_registry.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "server/model_registry/registry_descriptors.h"
#include "server/recipes/model_info.h"
#include "server/recipes/recipe_catalog.h"
#include "server/utils/paths/path_utils.h"
#include "server/utils/text/text.h"

namespace nimbo::models {
namespace {

// The hosts of the repository pages; the schemes, "www." forms and paths are fixed.
constexpr const char* kHuggingFaceHost = "huggingface.co";
constexpr const char* kModelScopeHost = "modelscope.cn";
constexpr const char* kModelScopeSecondHost = "modelscope.ai";

// Pairs the fixed start of a repository page URL with the token of the registry that serves it.
struct RepoUrlPrefix {
    std::string prefix{};
    std::string registry{};
};

const std::vector<RepoUrlPrefix>& repo_url_table() {
    // Built on the first call, so the descriptors are not needed during static initialization. No
    // prefix is the start of another one, so the order of the entries does not affect a lookup.
    static const std::vector<RepoUrlPrefix> table = [] {
        const std::string hf = kHuggingFaceHost;
        const std::string ms = kModelScopeHost;
        const std::string ms2 = kModelScopeSecondHost;
        const std::string h = hugging_face_registry().token;
        const std::string m = model_scope_registry().token;
        return std::vector<RepoUrlPrefix>{
            {"https://" + hf + "/", h},         {"http://" + hf + "/", h},
            {"https://" + ms + "/models/", m},  {"https://www." + ms + "/models/", m},
            {"http://" + ms + "/models/", m},   {"http://www." + ms + "/models/", m},
            {"https://" + ms2 + "/models/", m}, {"https://www." + ms2 + "/models/", m},
        };
    }();
    return table;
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

// One checkpoint text of a definition and where it is stored.
struct CheckpointSlot {
    // Points into the definition that was scanned and is not owned; the slot is usable only while
    // that member exists, so null members are erased before slots are collected.
    nlohmann::json* value = nullptr;
    bool main = false;
};

// An object under "checkpoints" wins even when it is empty; "checkpoint" is then ignored. Members
// that are not strings are skipped without an error.
std::vector<CheckpointSlot> checkpoint_slots(nlohmann::json& definition) {
    std::vector<CheckpointSlot> slots;
    if (const auto it = definition.find("checkpoints"); it != definition.end() && it->is_object()) {
        for (auto member = it->begin(); member != it->end(); ++member)
            if (member->is_string()) slots.push_back({&member.value(), member.key() == "main"});
        return slots;
    }
    if (const auto it = definition.find("checkpoint"); it != definition.end() && it->is_string())
        slots.push_back({&*it, true});
    return slots;
}

// "registry_source" takes precedence over "source". A local origin such as "local_path" is no
// registry and so gives nothing, while a text that parse_registry_id refuses throws.
std::optional<RegistryId> declared_registry(const nlohmann::json& definition) {
    if (const auto it = definition.find("registry_source"); it != definition.end() && it->is_string())
        return parse_registry_id(it->get<std::string>());
    if (const auto it = definition.find("source"); it != definition.end() && it->is_string()) {
        const std::string source = it->get<std::string>();
        // An empty "source" must count as undeclared, and parse_registry_id would read it as
        // Hugging Face.
        if (!source.empty())
            if (auto token = parse_registry_token(source)) return parse_registry_id(token->token);
    }
    return std::nullopt;
}

// Rewrites URL checkpoints to repository texts; the registry they name, if any.
std::optional<RegistryId> rewrite_url_checkpoints(std::vector<CheckpointSlot>& slots,
                                                  const std::optional<RegistryId>& declared) {
    std::optional<RegistryId> url_registry;
    for (CheckpointSlot& slot : slots) {
        const std::string text = slot.value->get<std::string>();
        // Both parsers write these only when they succeed, so after a match they hold the values
        // of this checkpoint alone.
        RegistryId registry;
        std::string repository;
        if (!parse_repo_url(text, registry, repository) && !parse_registry_scheme_url(text, registry, repository))
            continue;
        *slot.value = repository;
        // Each URL is compared with the one before it, which is enough to prove that all agree. A
        // plain "org/name" checkpoint was skipped above and takes no part, so it can stand beside
        // URLs of either hub.
        if (url_registry && !(*url_registry == registry))
            throw std::invalid_argument("All checkpoints in one model must use the same remote registry");
        url_registry = registry;
        if (declared && !(*declared == registry))
            throw std::invalid_argument("checkpoint URL uses " + registry_token(registry) + " but source was set to " +
                                        registry_token(*declared));
    }
    return url_registry;
}

// The URL checkpoints of the slots rewritten; the registry they name becomes
// "source" when the definition declares none.
bool rewrite_url_slots(nlohmann::json& definition, std::vector<CheckpointSlot>& slots) {
    // Read before anything is rewritten, because the URLs are checked against it and it decides
    // whether "source" may be written below.
    const std::optional<RegistryId> declared = declared_registry(definition);
    const auto url_registry = rewrite_url_checkpoints(slots, declared);
    if (!url_registry) return false;
    // Stores the canonical token. A "source" that names no registry, such as a local origin, is
    // replaced here as well.
    if (!declared) definition["source"] = registry_descriptor_for(*url_registry).token;
    return true;
}

void validate_sources(nlohmann::json& definition, const std::function<std::string()>& default_source) {
    if (definition.value("local_import", false)) return;
    check_text_member(definition, "source");
    check_text_member(definition, "registry_source");
    if (const auto it = definition.find("registry_source"); it != definition.end())
        parse_registry_id(it->get<std::string>());
    if (const auto it = definition.find("source"); it != definition.end()) {
        // An empty "source" fails the test below, since it is neither a registry name nor a local
        // origin.
        const std::string source = it->get<std::string>();
        if (!is_registry_source(source) && !is_local_source(source))
            throw std::invalid_argument("Unsupported model source '" + source +
                                        "' (expected remote registry or local import type)");
    }
    std::vector<CheckpointSlot> slots = checkpoint_slots(definition);
    const auto main = std::find_if(slots.begin(), slots.end(), [](const CheckpointSlot& s) { return s.main; });
    // Without a main checkpoint the work ends here, and URLs in the other roles stay as written;
    // rewrite_registry_urls has no such condition.
    if (main == slots.end() || main->value->get<std::string>().empty()) return;
    // After a rewrite the registry is either declared or just stored as "source", so no default is
    // needed.
    if (rewrite_url_slots(definition, slots)) return;
    if (declared_registry(definition) || definition.contains("source") || definition.contains("registry_source"))
        return;
    const std::string recipe = definition.value("recipe", "");
    if (!backends::recipe_trait(recipe, &backends::RecipeDef::hub_checkpoints, true)) return;
    // The callback runs only at this point, so a default that is costly to find is not looked up
    // for definitions that do not need it. A main text such as "org/name:Q4" gets the default;
    // "/models/x" gets none.
    if (is_repo_checkpoint(main->value->get<std::string>())) definition["source"] = default_source();
}

}  // namespace

bool rewrite_registry_urls(nlohmann::json& definition) {
    // A row's "checkpoint" is its main one beside the other roles of "checkpoints".
    std::vector<CheckpointSlot> slots;
    // Both members are collected, unlike in checkpoint_slots, where "checkpoints" hides
    // "checkpoint". A conflict between the two therefore throws too.
    if (const auto it = definition.find("checkpoint"); it != definition.end() && it->is_string())
        slots.push_back({&*it, true});
    if (const auto it = definition.find("checkpoints"); it != definition.end() && it->is_object())
        for (auto member = it->begin(); member != it->end(); ++member)
            if (member->is_string()) slots.push_back({&member.value(), member.key() == "main"});
    return rewrite_url_slots(definition, slots);
}

RegistryId parse_registry_id(const std::string& text) {
    const auto id = parse_registry_token(text);
    // Narrower than is_registry_source: a registry that has a descriptor but is neither of these
    // two hubs is refused here.
    if (id && (id->token == hugging_face_registry().token || id->token == model_scope_registry().token)) return *id;
    throw std::invalid_argument("Unsupported model source '" + text + "' (expected 'huggingface' or 'modelscope')");
}

const RegistryDescriptor& registry_descriptor_for(const RegistryId& id) {
    if (const RegistryDescriptor* d = find_registry_descriptor(id.token)) return *d;
    throw std::invalid_argument("Unsupported model source '" + id.token + "'");
}

std::string registry_token(const RegistryId& id) { return registry_descriptor_for(id).token; }

std::string registry_display_name(const RegistryId& id) { return registry_descriptor_for(id).display_name; }

std::string model_registry_token(const ModelInfo& model) {
    return registry_token(parse_registry_id(model.registry_source));
}

bool is_registry_source(const std::string& text) { return !text.empty() && parse_registry_token(text).has_value(); }

void validate_model_sources(nlohmann::json& definition, const std::string& default_source) {
    // Capturing by reference is enough because the function is called, if at all, before
    // validate_sources returns.
    validate_sources(definition, [&default_source] { return default_source; });
}

void validate_model_sources(nlohmann::json& definition, const std::function<std::string()>& default_source) {
    validate_sources(definition, default_source);
}

bool is_repo_checkpoint(const std::string& checkpoint) {
    if (!checkpoint.empty() && (checkpoint.front() == '/' || checkpoint.front() == '\\')) return false;
    // Cutting at the first ':' keeps a slash in the variant from counting, so "name:a/b" is no
    // repository. It also turns a URL into its bare scheme, which fails, so URLs have to be
    // rewritten before this test.
    return checkpoint_repo(checkpoint).find('/') != std::string::npos;
}

std::string checkpoint_repo(const std::string& checkpoint) { return checkpoint.substr(0, checkpoint.find(':')); }

// Splits at the same colon as checkpoint_repo: "org/name:Q4:x" gives "Q4:x" here and "org/name"
// there.
std::string checkpoint_variant(const std::string& checkpoint) {
    const size_t colon = checkpoint.find(':');
    return colon == std::string::npos ? std::string() : checkpoint.substr(colon + 1);
}

bool parse_repo_url(const std::string& text, RegistryId& registry, std::string& repository) {
    const auto& table = repo_url_table();
    const auto entry =
        std::find_if(table.begin(), table.end(), [&](const RepoUrlPrefix& e) { return text.starts_with(e.prefix); });
    if (entry == table.end()) return false;
    std::string rest = text.substr(entry->prefix.size());
    // The query or fragment goes first, so that a slash in front of it becomes trailing and is
    // removed next: "org/name/?a=b" becomes "org/name/" and then "org/name".
    rest = rest.substr(0, rest.find_first_of("?#"));
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    const size_t first = rest.find('/');
    if (first != std::string::npos && first + 1 < rest.size()) {
        // Keeps two segments. For "org/name/tree/main" the first slash is at 3 and the second at
        // 8, so the first 8 characters, "org/name", remain. A text with a single segment is passed
        // on unchanged.
        const size_t second = rest.find('/', first + 1);
        if (second != std::string::npos) rest = rest.substr(0, second);
    }
    registry = RegistryId{entry->registry};
    repository = rest;
    return true;
}

bool parse_registry_scheme_url(const std::string& text, RegistryId& registry, std::string& repository) {
    for (const RegistryDescriptor& d : list_registry_descriptors()) {
        // A descriptor without a scheme would give the prefix "://", which names no registry, so
        // it is skipped.
        if (d.scheme.empty()) continue;
        const std::string prefix = d.scheme + "://";
        if (!text.starts_with(prefix)) continue;
        registry = RegistryId{d.token};
        repository = text.substr(prefix.size());
        return true;
    }
    return false;
}

// "org/name" becomes the prefix followed by "org--name". Replacing both kinds of slash keeps the
// result a single folder name instead of a nested path.
std::string repo_cache_dir_name(const std::string& repository, const RegistryId& registry) {
    std::string name = registry_descriptor_for(registry).cache_dir_prefix;
    for (const char c : repository) {
        if (c == '/' || c == '\\')
            name += "--";
        else
            name += c;
    }
    return name;
}

std::string env_or_empty(const std::string& name) { return utils::get_env(name); }

}  // namespace nimbo::models
