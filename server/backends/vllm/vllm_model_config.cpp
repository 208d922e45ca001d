/*
 * Turns a JSON document of per-family and per-model engine arguments, together with the user's
 * own, into one argument list and some facts about it. load_vllm_model_config supplies the
 * document, or an empty object when the file is unusable; resolve_vllm_model_config then picks the
 * layers that apply and merges family, model and user in that order. A fault inside an entry
 * travels as an exception to the function that can drop that entry, which logs it and goes on.
 * Errors in the user's arguments are not caught on the way.
 */
#include "server/backends/vllm/vllm_model_config.h"

#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "server/backends/vllm/vllm_args.h"
#include "server/config/runtime_config.h"
#include "server/recipes/backend_args.h"
#include "server/utils/json/json_file.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"

namespace nimbo::backends::vllm {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kTag = "vLLM";
constexpr const char* kFileName = "vllm_model_config.json";
// Origin name given with the user's text when it is parsed, and also with the file's arguments
// when they are checked for forbidden flags.
constexpr const char* kOption = "vllm_args";

// One family or model entry, checked: its arguments and speculative config.
struct EntryLayer {
    // Absent keys leave the arguments empty and the speculative config unset; unset means the
    // layer does not override an earlier one.
    VllmArgs args{};
    std::optional<json> speculative_config{};
};

void warn_ignored(const std::string& how, const std::string& path, const std::string& error) {
    LOG_WARNING(kTag) << "Ignoring " << how << " vLLM model config at " << path << ": " << error
                      << "; continuing with user vllm_args only";
}

void warn_skipped(const std::string& what, const std::string& error) {
    LOG_WARNING(kTag) << "Skipping " << what << " of " << kFileName << ": " << error;
}

// The whole-file faults: what makes every entry of the file unusable.
std::string document_problem(const json& document) {
    // Returns the first problem as text, or "" for none. The loader turns it into a warning, the
    // resolver into an exception.
    if (!document.is_object()) return std::string(kFileName) + " must contain a JSON object";
    // A missing version is accepted. The comparison is on doubles, so 1 and 1.0 both pass while
    // the string "1" does not.
    if (const auto version = document.find("schema_version");
        version != document.end() && (!version->is_number() || version->get<double>() != 1.0))
        return std::string("Unsupported ") + kFileName + " schema_version";
    // This check lets file_layers read the switch with value(), which would throw on another type.
    if (const auto flag = document.find("enable_checkpoint_regex_match"); flag != document.end() && !flag->is_boolean())
        return std::string(kFileName) + " enable_checkpoint_regex_match must be a boolean";
    return "";
}

// Without a RuntimeConfig instance the answer is no.
bool remote_code_allowed() {
    const RuntimeConfig* config = RuntimeConfig::instance();
    return config != nullptr && config->allow_backend_remote_code();
}

// Throws with the message that names what is wrong with the entry.
EntryLayer entry_layer(const json& entry, const std::string& kind, const std::string& where) {
    EntryLayer layer;
    if (const auto args = entry.find("args"); args != entry.end()) {
        if (!args->is_string()) throw std::runtime_error(where + " args must be a string");
        const std::string text = args->get<std::string>();
        // The file may ask for nothing the user could not: no flag that runs code downloaded with a model.
        if (const std::string refusal = check_forbidden_args(kOption, text, remote_code_allowed()); !refusal.empty())
            throw std::runtime_error(refusal);
        layer.args = parse_vllm_args(text, where);
    }
    if (const auto config = entry.find("speculative_config"); config != entry.end()) {
        // A null counts as present and is not an object, so it makes the entry fail rather than
        // meaning "none".
        if (!config->is_object())
            throw std::runtime_error("speculative_config in the " + kind + " entry must be a JSON object, got " +
                                     config->type_name());
        layer.speculative_config = *config;
    }
    return layer;
}

// Gives nothing for an unknown family, one that is not an object, or one whose entry throws; only
// the last is logged. A caller that must tell these apart has to look first, as
// checked_model_entry does.
std::optional<EntryLayer> family_layer(const json& families, const std::string& name) {
    const auto family = families.find(name);
    if (family == families.end() || !family->is_object()) return std::nullopt;
    try {
        return entry_layer(*family, "family", std::string(kFileName) + " family");
    } catch (const std::exception& e) {
        warn_skipped("family '" + name + "'", e.what());
        return std::nullopt;
    }
}

// The first matching family whose entry is sound; a broken one is passed over.
std::optional<EntryLayer> matched_family(const json& document, const std::string& checkpoint) {
    const auto families = document.find("families");
    if (families == document.end() || !families->is_object()) return std::nullopt;
    std::string after;
    while (const std::optional<std::string> name = match_vllm_family(document, checkpoint, after)) {
        if (std::optional<EntryLayer> layer = family_layer(*families, *name)) return layer;
        // Moves the search past the broken family, which would otherwise be found again. If "a"
        // and "b" both match and "a" is broken, the second search starts after "a" and returns
        // "b".
        after = *name;
    }
    return std::nullopt;
}

struct ModelLayers {
    std::optional<EntryLayer> model{};
    std::optional<EntryLayer> family{};
};

// Throws with the message that names what is wrong with the model entry.
ModelLayers checked_model_entry(const json& document, const json& entry, const std::string& model_name,
                                const std::string& checkpoint, bool pattern_matching) {
    const std::string where = std::string(kFileName) + " model '" + model_name + "'";
    // The model's own part is checked first; if it throws, the family is not looked at and the
    // whole entry is dropped.
    ModelLayers layers{.model = entry_layer(entry, "model", where)};
    if (const auto flag = entry.find("disable_family_match"); flag != entry.end()) {
        if (!flag->is_boolean()) throw std::runtime_error(where + " disable_family_match must be a boolean");
        // An entry can only switch matching off; it cannot turn it on when the document disables
        // it.
        pattern_matching = pattern_matching && !flag->get<bool>();
    }
    const auto named = entry.find("family");
    // Patterns count only when the entry names no family. A named family is used even if matching
    // is disabled.
    if (named == entry.end()) {
        if (pattern_matching) layers.family = matched_family(document, checkpoint);
        return layers;
    }
    if (!named->is_string()) throw std::runtime_error(where + " family must be a string");
    const std::string family = named->get<std::string>();
    const auto families = document.find("families");
    // Without a usable "families" object the model layer stands alone. Once there is one, a name
    // missing from it is an error.
    if (families == document.end() || !families->is_object()) return layers;
    const auto found = families->find(family);
    if (found == families->end() || !found->is_object())
        throw std::runtime_error(std::string(kFileName) + " references unknown family '" + family + "'");
    layers.family = family_layer(*families, family);
    // family_layer has already logged the family's fault. Throwing here drops the model entry too,
    // so file_layers falls back to the patterns.
    if (!layers.family) throw std::runtime_error(where + " names family '" + family + "', which is skipped");
    return layers;
}

// A model entry that cannot be used counts as absent, so the patterns apply as for any other model.
ModelLayers file_layers(const json& document, const std::string& model_name, const std::string& checkpoint) {
    const bool pattern_matching = document.value("enable_checkpoint_regex_match", true);
    if (const auto models = document.find("models"); models != document.end() && models->is_object()) {
        if (const auto entry = models->find(model_name); entry != models->end() && entry->is_object()) {
            try {
                // A sound entry is final, even if it brought no family layer. The return at the
                // end serves an entry that is absent, not an object or broken.
                return checked_model_entry(document, *entry, model_name, checkpoint, pattern_matching);
            } catch (const std::exception& e) {
                warn_skipped("model entry '" + model_name + "'", e.what());
            }
        }
    }
    return {.family = pattern_matching ? matched_family(document, checkpoint) : std::nullopt};
}

// Removes every occurrence and reports whether there was one, so the flag lives on only as
// resolved.enforce_eager.
bool take_enforce_eager(VllmArgs& args) {
    const size_t before = args.size();
    std::erase_if(args, [](const VllmArg& arg) { return arg.flag == "--enforce-eager"; });
    return args.size() != before;
}

}  // namespace

json load_vllm_model_config(const std::string& path) {
    std::error_code ec;
    const bool present = fs::exists(utils::utf8_to_path(path), ec);
    // An absent file is an ordinary case handled below. Other errors, such as a directory that may
    // not be searched, are thrown instead of passing for absence.
    if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("exists", path, ec);
    if (!present) {
        LOG_WARNING(kTag) << "vLLM model config not found at " << path << "; continuing with user vllm_args only";
        return json::object();
    }
    json document;
    try {
        document = utils::load_json_file(path);
    } catch (const std::exception& e) {
        warn_ignored("unreadable", path, e.what());
        return json::object();
    }
    // Checked at load time because resolve_vllm_model_config throws for the same problems, which
    // would fail the model load.
    if (const std::string problem = document_problem(document); !problem.empty()) {
        warn_ignored("invalid", path, problem);
        return json::object();
    }
    return document;
}

ResolvedVllmConfig resolve_vllm_model_config(const std::string& model_name, const std::string& checkpoint,
                                             const json& document, const std::string& user_args) {
    if (const std::string problem = document_problem(document); !problem.empty()) throw std::runtime_error(problem);
    const ModelLayers layers = file_layers(document, model_name, checkpoint);
    VllmArgs merged;
    std::optional<json> speculative;
    // The order sets the precedence. A model's speculative config replaces the family's as a
    // whole: family {"a":1} and model {"b":2} give {"b":2}, not both keys.
    for (const std::optional<EntryLayer>* layer : {&layers.family, &layers.model}) {
        if (!layer->has_value()) continue;
        merge_vllm_args(merged, (*layer)->args);
        if ((*layer)->speculative_config) speculative = (*layer)->speculative_config;
    }
    // User arguments come last and outside any try, so a parse error here leaves the function.
    merge_vllm_args(merged, parse_vllm_args(user_args, kOption));

    ResolvedVllmConfig resolved;
    // Must run before the list is flattened, or the flag would also reach resolved.args.
    resolved.enforce_eager = take_enforce_eager(merged);
    if (const auto q =
            std::find_if(merged.begin(), merged.end(), [](const VllmArg& arg) { return arg.flag == "--quantization"; });
        q != merged.end()) {
        resolved.has_quantization = true;
        // A --quantization without a value still sets has_quantization and leaves the name empty.
        if (!q->values.empty()) resolved.quantization = q->values.front();
    }
    // The replace handler substitutes invalid UTF-8, where the default handler would throw.
    if (speculative) resolved.speculative_config = speculative->dump(-1, ' ', false, json::error_handler_t::replace);
    // Compares the argument's key, not its spelling, so either of the memory flags counts.
    resolved.has_memory_budget = std::any_of(
        merged.begin(), merged.end(), [](const VllmArg& arg) { return vllm_arg_key(arg.flag) == "memory_budget"; });
    resolved.has_dtype =
        std::any_of(merged.begin(), merged.end(), [](const VllmArg& arg) { return arg.flag == "--dtype"; });
    resolved.args = flatten_vllm_args(merged);
    return resolved;
}

std::optional<std::string> match_vllm_family(const json& document, const std::string& checkpoint,
                                             const std::string& after) {
    const auto families = document.find("families");
    if (families == document.end() || !families->is_object()) return std::nullopt;
    // The library's default object iterates in sorted key order, which is what makes the
    // comparison with `after` a valid way to resume.
    for (const auto& [name, family] : families->items()) {
        if (!after.empty() && name <= after) continue;
        if (!family.is_object()) continue;
        const auto match = family.find("match");
        if (match == family.end() || !match->is_array()) continue;
        for (const json& matcher : *match) {
            // For a matcher that is not an object this end iterator is a mere placeholder; the
            // next test checks the type first and never dereferences it.
            const auto regex = matcher.is_object() ? matcher.find("checkpoint_regex") : matcher.end();
            if (!matcher.is_object() || regex == matcher.end() || !regex->is_string()) continue;
            const std::string pattern = regex->get<std::string>();
            // Quiet stops RE2 from logging the error itself; it is reported through warn_skipped
            // instead.
            const RE2 compiled(pattern, RE2::Quiet);
            if (!compiled.ok()) {
                warn_skipped("checkpoint_regex '" + pattern + "' of family '" + name + "'", compiled.error());
                // Only this pattern is lost; the family's other patterns are still tried.
                continue;
            }
            // The patterns of a family are alternatives, so one hit is enough. The match is
            // unanchored: "llama" hits "org/llama-7b", while "^llama" does not.
            if (RE2::PartialMatch(checkpoint, compiled)) return name;
        }
    }
    return std::nullopt;
}

}  // namespace nimbo::backends::vllm
