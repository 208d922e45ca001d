/*
 * Implements the llama.cpp side of the model life cycle: checking a registration, finding and
 * checking GGUF files, filling model facts from the file header, and completing the custom
 * arguments before a load. The single LlamaCppOps object holds no state; its methods work on the
 * ModelInfo and options passed in, and most checks return an error text that is empty when nothing
 * is wrong. GgufFileOps forwards its GGUF methods to the same object, so both follow one set of
 * file rules. The default arguments are built by free functions at the end, which
 * validate_load_options calls.
 */
#include "server/backends/llamacpp/llamacpp_ops.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "nimbo/model_origin.h"
#include "server/backends/llamacpp/auto_tune.h"
#include "server/backends/llamacpp/decision_model.h"
#include "server/backends/llamacpp/gguf_files.h"
#include "server/backends/llamacpp/llama_server_version.h"
#include "server/backends/llamacpp/llamacpp_args.h"
#include "server/backends/llamacpp/llamacpp_options_check.h"
#include "server/backends/llamacpp/rulehead_checkpoint.h"
#include "server/gguf/gguf_reader.h"
#include "server/recipes/backend_args.h"
#include "server/utils/lifetime/unique_fd.h"
#include "server/utils/net/socket_bind.h"
#include "server/utils/paths/path_utils.h"
#include "server/utils/text/text.h"

namespace nimbo::backends::llamacpp {

namespace {

namespace fs = std::filesystem;

// The size test comes first because size() - 5 would wrap around for a shorter text. Case does not
// matter: "M.GGUF" passes.
bool gguf_suffix(const std::string& path) {
    return path.size() >= 5 && utils::to_lower(path.substr(path.size() - 5)) == ".gguf";
}

// Words of a default's text: spaces separate, quotes group and are dropped.
std::vector<std::string> default_words(const std::string& text) { return split_command_line(text, false); }

// A default counts as present under any of its spellings, so "-np 4" from the user keeps
// "--parallel 1" out.
bool default_present(const std::vector<std::string>& tokens, const DefaultArg& d) {
    if (has_any_flag(tokens, d.flag)) return true;
    return std::any_of(d.aliases.begin(), d.aliases.end(),
                       [&](const std::string& alias) { return has_any_flag(tokens, alias); });
}

// Returns the first reason why a rule head cannot be applied, or an empty text. The order matters
// for the message: wrong type or label first, then "hf_load", then the placement of the two
// checkpoints, and the folder check last, only for a local main file.
std::string rulehead_registration_error(const ModelInfo& model) {
    const std::string& n = model.name;
    if (model.type != ModelType::Classification || has_label(model.labels, "systemone"))
        return "model '" + n +
               "' has a 'rulehead' checkpoint, which nimbarid applies only to a prompt-router encoder labelled "
               "'classification' and 'zero-shot', not 'systemone'";
    if (model.extra_bool("hf_load", false))
        return "model '" + n +
               "' has a 'rulehead' checkpoint and 'hf_load', but nimbarid reads the encoder's width from the GGUF "
               "header to apply the head, and with 'hf_load' it has no GGUF of its own. Remove 'hf_load'.";
    const bool local = models::is_local_source(model.source);
    const std::string main = model.checkpoint("main");
    if (std::string e = rulehead_placement_error(n, main, model.checkpoint("rulehead"), local); !e.empty()) return e;
    if (is_local_checkpoint(main, local)) {
        const std::string resolved = model.resolved_checkpoint_path("main");
        // Before the path has been resolved, the checkpoint text itself is the local path to
        // check.
        return checkpoint_folder_error(n, resolved.empty() ? main : resolved);
    }
    return "";
}

class LlamaCppOps final : public BackendOps {
public:
    // The child reads a chat's body as the client wrote it (LlamaCppServer::text_reply).
    bool sends_long_strings_in_text() const override { return true; }

    void refresh_model_info(ModelInfo& model, const BackendOpsContext&) const override {
        const std::string path = model.resolved_checkpoint_path("main");
        GgufMetadata gguf;
        // A main file with another suffix or an unreadable header leaves the model exactly as it
        // was, including facts from an earlier refresh.
        if (!gguf_suffix(path) || !cached_gguf_metadata(gguf, path)) return;
        // Has to be copied before the next line moves gguf away; the labels below are read from
        // model.gguf for the same reason.
        model.max_context_window = gguf.context_length;
        model.gguf = std::move(gguf);
        if (model.type == ModelType::Llm) add_capability_labels(model.labels, model.gguf);
    }

    // Fills in a rule head only for a "zero-shot" model that is not "systemone", names a main
    // checkpoint and brings no "rulehead" of its own, so an explicit entry is kept.
    // validate_registration reports such a model when it still has none.
    void adjust_model_info(ModelInfo& model) const override {
        const std::string main = model.checkpoint("main");
        if (!has_label(model.labels, "zero-shot") || has_label(model.labels, "systemone") ||
            !model.checkpoint("rulehead").empty() || main.empty())
            return;
        model.checkpoints["rulehead"] = derive_rulehead_checkpoint(main, models::is_local_source(model.source));
    }

    // Rewrites "llamacpp_args" in place with the defaults merged in. Options of the wrong type are
    // tolerated: text that is no string counts as empty, and a "merge_args" that is no boolean
    // counts as true.
    void validate_load_options(const ModelInfo& model, models::RecipeOptions& options) const override {
        const nlohmann::json merge = options.get("merge_args");
        const nlohmann::json args = options.get("llamacpp_args");
        const nlohmann::json backend = options.get("llamacpp_backend");
        options.set("llamacpp_args", llamacpp_default_args(model, backend.is_string() ? backend.get<std::string>() : "",
                                                           args.is_string() ? args.get<std::string>() : "",
                                                           merge.is_boolean() ? merge.get<bool>() : true));
    }

    std::string check_load_options(const ModelInfo& model, const models::RecipeOptions& options) const override {
        return llamacpp_options_refusal(model, options);
    }

    // Only the "main" role is searched for by variant in the repository's cache folder; the other
    // roles keep the base class rule.
    std::string resolve_checkpoint_path(const ModelInfo& model, const CheckpointPathRequest& request) const override {
        if (request.role == "main") return resolve_local_gguf(request.repo_cache_dir, request.variant);
        return BackendOps::resolve_checkpoint_path(model, request);
    }

    std::string resolve_model_file(const std::string& path) const override { return resolve_local_gguf(path, ""); }

    std::string validate_checkpoint(const std::string& checkpoint) const override {
        // Local files are accepted before the name tests below, so a path on disk that contains
        // "gguf" needs no variant.
        if (is_local_checkpoint(checkpoint, false)) return "";
        for (const char* prefix : {"./", "../", ".\\", "..\\"}) {
            if (checkpoint.rfind(prefix, 0) == 0)
                return "'" + checkpoint +
                       "' is a relative path. nimbarid reads a GGUF on disk from its own machine and working folder, "
                       "not the client's, so name the file by its absolute path.";
        }
        // "org/Model-GGUF" is refused, while "org/Model-GGUF:Q4_0" passes because of its colon.
        if (checkpoint.size() > 3 && utils::to_lower(checkpoint).find("gguf") != std::string::npos &&
            checkpoint.find(':') == std::string::npos)
            return "You are required to provide a 'variant' in the checkpoint field when registering a GGUF model. "
                   "The variant is provided as CHECKPOINT:VARIANT. For example: "
                   "Qwen/Qwen2.5-Coder-3B-Instruct-GGUF:Q4_0 "
                   "or Qwen/Qwen2.5-Coder-3B-Instruct-GGUF:qwen2.5-coder-3b-instruct-q4_0.gguf";
        return "";
    }

    std::string validate_registration(const ModelInfo& model) const override {
        // A model with a rule head is judged by the rule head checks alone, so the label tests
        // below see only models without one.
        if (has_rulehead_checkpoint(model)) return rulehead_registration_error(model);
        const bool systemone = has_label(model.labels, "systemone");
        if (has_label(model.labels, "zero-shot") && !systemone)
            return missing_rulehead_message(model.name, "rulehead.bin");
        // The architecture and decision type come from the header facts that refresh_model_info
        // stores in model.gguf.
        if (systemone)
            return validate_decision_model(model.name, model.extra_bool("hf_load", false), model.gguf.architecture,
                                           model.gguf.decision_type);
        return "";
    }

    std::string validate_cached_gguf(const std::string& path) const override {
        const fs::path p = utils::utf8_to_path(path);
        std::error_code ec;
        // symlink_status does not follow links, so a link to a folder is not taken for a folder
        // here. The error code overload keeps a missing path from throwing.
        if (fs::is_directory(fs::symlink_status(p, ec))) return "";
        if (!gguf_suffix(path)) return "";
        // Four bytes, without a stream's 8 KiB read: the model set asks this of every file it lists.
        struct stat st {};
        const utils::UniqueFd fd = utils::open_regular_file(p, st);
        // A file the process has no descriptor to open is not judged by it.
        if (!fd && utils::is_descriptor_shortage(errno))
            return std::string("the file could not be opened: ") + std::strerror(errno);
        if (!fd && errno == EINVAL) return path + " is no regular file";
        char magic[4] = {};
        // A file shorter than four bytes gives a short read and counts as invalid, and so does one
        // that could not be opened for another reason.
        const bool gguf = fd && ::pread(fd.get(), magic, 4, 0) == 4 && std::memcmp(magic, "GGUF", 4) == 0;
        return gguf ? "" : "Invalid GGUF cache file";
    }

    void download_model(const ModelInfo& model, bool force, const DownloadProgressCallback& progress,
                        const BackendOpsContext& context) const override {
        // The same placement rule is applied at registration; testing it again here makes a bad
        // pair fail before anything is downloaded.
        const std::string error = rulehead_placement_error(
            model.name, model.checkpoint("main"), model.checkpoint("rulehead"), models::is_local_source(model.source));
        if (!error.empty()) throw std::runtime_error(error);
        BackendOps::download_model(model, force, progress, context);
    }

    // The "system" variant is whatever llama-server is installed, so its version is asked of the
    // program and the passed one is ignored.
    std::string resolve_backend_version(const std::string& backend, const std::string& version) const override {
        return backend == "system" ? probe_llama_server_version() : version;
    }
};

}  // namespace

const BackendOps& llamacpp_backend_ops() {
    static const LlamaCppOps ops;
    return ops;
}

// Forwards to the shared llama.cpp object, as the methods below do, so a change to the GGUF
// handling in LlamaCppOps also changes this class.
void GgufFileOps::refresh_model_info(ModelInfo& model, const BackendOpsContext& context) const {
    llamacpp_backend_ops().refresh_model_info(model, context);
}

std::string GgufFileOps::resolve_checkpoint_path(const ModelInfo& model, const CheckpointPathRequest& request) const {
    return llamacpp_backend_ops().resolve_checkpoint_path(model, request);
}

std::string GgufFileOps::resolve_model_file(const std::string& path) const {
    return llamacpp_backend_ops().resolve_model_file(path);
}

std::string GgufFileOps::validate_checkpoint(const std::string& checkpoint) const {
    return llamacpp_backend_ops().validate_checkpoint(checkpoint);
}

std::string GgufFileOps::validate_cached_gguf(const std::string& path) const {
    return llamacpp_backend_ops().validate_cached_gguf(path);
}

// Labels are only added, never removed, and one already in the list is not repeated. The result is
// true only when the list changed.
bool add_capability_labels(std::vector<std::string>& labels, const GgufMetadata& gguf) {
    bool added = false;
    const auto add = [&](bool has, const char* label) {
        if (!has || has_label(labels, label)) return;
        labels.emplace_back(label);
        added = true;
    };
    add(gguf.has_vision, "vision");
    add(gguf.has_tool_calling, "tool-calling");
    add(gguf.has_mtp, "mtp");
    return added;
}

// The user's text stays in front, unchanged, and each missing default is appended after one space.
// Without merging, the text is returned as it came.
std::string merge_default_args(const std::string& custom, const std::vector<DefaultArg>& defaults, bool merge) {
    if (!merge) return custom;
    std::string result = custom;
    std::vector<std::string> tokens = split_command_line(custom, false);
    for (const DefaultArg& d : defaults) {
        if (default_present(tokens, d) || d.text.empty()) continue;
        result += (result.empty() ? "" : " ") + d.text;
        // Appended words join the tokens, so a later default with the same flag is skipped instead
        // of being passed twice.
        for (std::string& word : default_words(d.text)) tokens.push_back(std::move(word));
    }
    return result;
}

// An "mtp" model on "kerrow" with no custom text gets "--spec-type draft-mtp --parallel 1 -b 2048
// -ub 2048". With "-b 512" as custom text, that stays in front and only the other three defaults
// follow.
std::string llamacpp_default_args(const ModelInfo& model, const std::string& backend, const std::string& custom,
                                  bool merge) {
    if (!merge) return custom;
    std::vector<DefaultArg> defaults;
    const std::string draft = model.checkpoint("draft");
    // Both branches set "--spec-type", so only one may apply. A dflash draft needs the file and
    // the label together; when either is missing, a model labelled "mtp" still gets its own
    // default.
    if (!draft.empty() && is_dflash_draft(draft) && has_label(model.labels, "dflash")) {
        defaults.push_back({"--spec-type draft-dflash", "--spec-type", {}});
    } else if (has_label(model.labels, "mtp")) {
        defaults.push_back({"--spec-type draft-mtp", "--spec-type", {}});
    }
    defaults.push_back({"--parallel 1", "--parallel", {"-np"}});
    // The backend is compared as the option gives it; an option that is unset or no string arrives
    // as empty text and gets no batch defaults.
    if (backend == "kerrow" || backend == "lumbrabox") {
        defaults.push_back({"-b 2048", "-b", {"--batch-size"}});
        defaults.push_back({"-ub 2048", "-ub", {"--ubatch-size"}});
    }
    return merge_default_args(custom, defaults, true);
}

}  // namespace nimbo::backends::llamacpp
