/*
 * Assembles the llama-server argument vector in groups of rows that all write to one builder,
 * which holds the command and the set of reserved flags. Each group adds its flags and reserves
 * those that custom arguments may not name. The custom arguments come last, because they are
 * checked against the set the earlier groups filled. Along the way the command also collects the
 * input windows, the child's environment and the folders its arguments refer to. The context size
 * is worked out by a separate function, which adjusts the requested number by model kind.
 */
#include "server/backends/llamacpp/llamacpp_command.h"

#include <algorithm>
#include <climits>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "server/backends/backend_manager.h"
#include "server/backends/install/device_selection.h"
#include "server/backends/llamacpp/context_sizing.h"
#include "server/backends/llamacpp/llamacpp_args.h"
#include "server/backends/llamacpp/rule_head.h"
#include "server/recipes/backend_args.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"

namespace nimbo::backends::llamacpp {

namespace {

namespace fs = std::filesystem;

// The argument vector and the reserved set, filled row by row.
class CommandBuilder {
public:
    // Adding and reserving go together here, so a flag set through this method is also in the set
    // that custom_rows checks against.
    void push_flag_value(const std::string& flag, const std::string& value,
                         std::initializer_list<const char*> aliases) {
        command_.args.push_back(flag);
        command_.args.push_back(value);
        reserve_flag(flag, aliases);
    }
    void push_flag(const std::string& flag, std::initializer_list<const char*> aliases) {
        command_.args.push_back(flag);
        reserve_flag(flag, aliases);
    }
    // Reserves without adding, for flags that stay managed even when this command does not pass
    // them.
    void reserve_flag(const std::string& flag, std::initializer_list<const char*> aliases) {
        command_.reserved.insert(flag);
        for (const char* alias : aliases) command_.reserved.insert(alias);
    }
    // Leaves the reserved set alone, so a flag added this way does not block the same flag in the
    // custom arguments.
    void append(const std::string& arg) { command_.args.push_back(arg); }
    Command& command() { return command_; }

private:
    Command command_;
};

void model_rows(CommandBuilder& b, const CommandInputs& in) {
    if (in.hf_load) {
        b.push_flag_value("-hf", in.main_checkpoint, {"--hf-repo", "-mr", "--hf-file", "-mf"});
    } else {
        b.push_flag_value("-m", in.main_path, {"--model"});
    }
    b.push_flag_value("--ctx-size", std::to_string(in.ctx_arg), {"-c"});
    if (!in.device.empty()) {
        // The check expects a device kind, not a variant name, so "kerrow" is checked as "vulkan".
        check_device_selection_for_backend(device_kind_for_variant(in.variant), in.device);
        b.push_flag_value("--device", in.device, {});
    }
    // Outside the condition on purpose of the rule: the flag is reserved even when no device was
    // selected.
    b.reserve_flag("--device", {"-dev"});
    b.push_flag_value("--port", std::to_string(in.port), {});
    // Managed for every variant: only a container child listens on all of its own interfaces.
    b.push_flag_value("--host", in.container ? "0.0.0.0" : "127.0.0.1", {});
    b.push_flag("--jinja", {"--no-jinja"});
    b.push_flag("--metrics", {});
    if (in.debug_log) {
        b.append("-lv");
        b.append("4");
    }
    LOG_DEBUG("LlamaCpp") << "Using backend: " << in.variant << ", GPU: " << (in.variant == "cpu" ? "no" : "yes");
}

void companion_rows(CommandBuilder& b, const CommandInputs& in) {
    if (!in.mmproj_path.empty() && !in.hf_load) {
        b.push_flag_value("--mmproj", in.mmproj_path, {});
        if (in.variant == "cpu") {
            LOG_DEBUG("LlamaCpp") << "Skipping mmproj argument since GPU mode is not enabled";
            b.push_flag("--no-mmproj-offload", {});
        }
    }
    b.reserve_flag("--mmproj", {"-mm", "-mmu", "--mmproj-url", "--no-mmproj", "--mmproj-auto", "--no-mmproj-auto"});
    // The draft is recognised by its checkpoint name, not by the path that would be passed.
    // Without the label it is left out and draft_passed is not set, while the draft flags stay
    // reserved below.
    const bool skip_draft = is_dflash_draft(in.draft_checkpoint) && !in.dflash_label;
    if (!in.draft_path.empty() && !skip_draft) {
        b.push_flag_value("--model-draft", in.draft_path, {});
        b.command().draft_passed = true;
    }
    b.reserve_flag("--model-draft", {"-md", "--spec-draft-model"});
    if (!in.lora_path.empty()) {
        b.append("--lora");
        b.append(in.lora_path);
    }
}

void mode_rows(CommandBuilder& b, const CommandInputs& in) {
    // A rule head needs the embeddings output whatever the model type is, so it takes this branch
    // too.
    if (in.type == ModelType::Embedding || in.rule_head) {
        if (!in.quiet) LOG_INFO("LlamaCpp") << "Model supports embeddings, adding --embeddings flag";
        b.push_flag("--embeddings", {});
        b.command().embeddings = true;
    }
    b.reserve_flag("--embeddings", {"--embedding"});
    // With pooling "none" llama-server returns one vector per token instead of a single vector for
    // the input.
    if (in.rule_head) b.push_flag_value("--pooling", "none", {});
    if (in.type == ModelType::Reranking) {
        if (!in.quiet) LOG_INFO("LlamaCpp") << "Model supports reranking, adding --reranking flag";
        b.push_flag("--reranking", {});
    }
    // Reserved in every mode, like the embeddings flag above, so custom arguments cannot switch
    // the mode.
    b.reserve_flag("--reranking", {"--rerank"});
}

void log_encoder_window(const EncoderBatchPlan& plan, int32_t ctx_arg) {
    if (plan.max_input_tokens < ctx_arg) {
        LOG_INFO("LlamaCpp") << "Encoder decision model reads up to " << plan.max_input_tokens
                             << " tokens per input (context " << ctx_arg
                             << "); raise it with -b and -ub in llamacpp_args";
    } else {
        LOG_INFO("LlamaCpp") << "Encoder decision model, batch sizes cover the context (" << ctx_arg << " tokens)";
    }
}

void encoder_rows(CommandBuilder& b, const CommandInputs& in) {
    // The planner's default batch of 4096 applies here: a context of 8192 without custom batch
    // flags gives a window of 4096, and "-b 8192 -ub 8192" raises it to 8192.
    const EncoderBatchPlan plan = encoder_batch_plan(in.ctx_arg, split_command_line(in.custom_args, false));
    // A batch flag is added, and thereby reserved, only when the user gave none. Reserving it
    // regardless would make custom_rows refuse the user's own "-b" or "-ub".
    if (plan.set_batch) b.push_flag_value("-b", std::to_string(plan.batch_size), {"--batch-size"});
    if (plan.set_ubatch) b.push_flag_value("-ub", std::to_string(plan.batch_size), {"--ubatch-size"});
    if (!in.quiet) log_encoder_window(plan, in.ctx_arg);
    b.command().token_window = plan.max_input_tokens;
}

// llama-server embeds or ranks an input in one physical batch: with the batch
// sizes at the context, every input the context holds fits.
void embedding_rows(CommandBuilder& b, const CommandInputs& in) {
    // The planner caps the batch at the context, so 0 or -1 would end up as the batch size itself.
    if (in.ctx_arg <= 0) return;
    // The context doubles as the default batch: 8192 gives "-b 8192 -ub 8192". A custom "-ub 512"
    // still lowers the window to 512.
    const EncoderBatchPlan plan = encoder_batch_plan(in.ctx_arg, split_command_line(in.custom_args, false), in.ctx_arg);
    if (plan.set_batch) b.push_flag_value("-b", std::to_string(plan.batch_size), {"--batch-size"});
    if (plan.set_ubatch) b.push_flag_value("-ub", std::to_string(plan.batch_size), {"--ubatch-size"});
    b.command().embedding_window = plan.max_input_tokens;
}

// llama-server would start a thread per CPU of the machine, whatever this
// process may use, and too few fixed HTTP threads (kChildHttpThreads); the
// user's own counts win.
void thread_rows(CommandBuilder& b, const CommandInputs& in) {
    const std::vector<std::string> custom = split_command_line(in.custom_args, false);
    // Both spellings are looked up, since either one means the user chose a count. A count of 0 or
    // less adds no flag.
    if (in.threads > 0 && !has_any_flag(custom, "-t") && !has_any_flag(custom, "--threads")) {
        b.append("--threads");
        b.append(std::to_string(in.threads));
    }
    if (!has_any_flag(custom, "--threads-http")) {
        b.append("--threads-http");
        b.append(std::to_string(kChildHttpThreads));
    }
}

// The folder `value` names inside `root`, with every folder between them.
std::vector<std::string> folders_down_to(const fs::path& root, const std::string& value) {
    // Lists parents before children, starting with the root: "a/b" under "/c" gives "/c", "/c/a",
    // "/c/a/b". The value has to be relative, because joining an absolute path with "/=" replaces
    // what was there.
    std::vector<std::string> folders{utils::path_to_utf8(root)};
    fs::path folder = root;
    for (const fs::path& part : utils::utf8_to_path(value).lexically_normal()) {
        // A trailing slash yields an empty last part, and a value of "." stays "." after
        // normalising; neither names a further folder.
        if (part.empty() || part == ".") continue;
        folder /= part;
        folders.push_back(utils::path_to_utf8(folder));
    }
    return folders;
}

void custom_rows(CommandBuilder& b, const CommandInputs& in) {
    if (in.custom_args.empty()) return;
    // The whole text is checked before any token is added, and a non-empty message abandons the
    // command.
    const std::string message = check_reserved_args(in.custom_args, b.command().reserved);
    if (!message.empty()) throw std::invalid_argument("Invalid custom llama-server arguments:\n" + message);
    LOG_DEBUG("LlamaCpp") << "Adding custom arguments: " << redact_secret_args(in.custom_args);
    const std::map<std::string, std::string>& folders = recipe_server_folder_flags("llamacpp_args");
    // The secrets llama-server reads from its environment stay off its command line.
    ChildArguments custom = move_secrets_to_environment(split_command_line(in.custom_args, false));
    b.command().env = std::move(custom.env);
    const std::vector<std::string>& tokens = custom.args;
    for (size_t i = 0; i < tokens.size(); ++i) {
        const std::string flag = tokens[i].substr(0, tokens[i].find('='));
        const auto folder = folders.find(flag);
        // Ordinary tokens pass unchanged and are recorded in checked_args; folder flags are not
        // recorded there, as their value is rewritten below.
        if (folder == folders.end()) {
            b.append(tokens[i]);
            b.command().checked_args.push_back(tokens[i]);
            continue;
        }
        // Refused here too: the path is made here, whichever door the text came through.
        const std::string value = flag_value(tokens, i);
        if (const std::string refusal = server_folder_refusal("llamacpp_args", flag, folder->second, value);
            !refusal.empty())
            throw std::invalid_argument("Invalid custom llama-server arguments:\n" + refusal);
        // Equality means the flag had no "=", so its value is the next token and must be skipped,
        // or it would be added again as an argument.
        if (flag == tokens[i]) ++i;
        std::vector<std::string> named =
            folders_down_to(utils::utf8_to_path(in.cache_dir) / utils::utf8_to_path(folder->second), value);
        // Either spelling comes out as two tokens: "--flag=a/b" becomes "--flag" and the full
        // path, the last entry of the list.
        b.append(flag);
        b.append(named.back());
        auto& made = b.command().server_folders;
        made.insert(made.end(), named.begin(), named.end());
    }
}

}  // namespace

// The adjustments run in sequence, each on the result of the one before, and a change made by the
// first two is logged with both numbers.
int32_t llamacpp_context_arg(const ContextInputs& in) {
    int32_t ctx = in.requested;
    if (in.systemone_encoder) {
        const int32_t c = clamp_encoder_ctx_size(ctx, in.trained_context);
        if (c != ctx)
            LOG_INFO("LlamaCpp") << "Encoder decision model: using its trained context of " << c
                                 << " tokens instead of " << ctx;
        ctx = c;
    }
    if (in.rule_head) {
        const int32_t c = rulehead_ctx_size(ctx);
        if (c != ctx)
            LOG_INFO("LlamaCpp") << "Prompt-router encoder: ctx_size " << ctx << " means its default window of " << c
                                 << " tokens";
        ctx = c;
    }
    if (!in.embedding) return ctx;
    // A trained context above INT32_MAX counts as 0 when the floor is computed.
    const int64_t trained = in.trained_context <= INT32_MAX ? static_cast<int64_t>(in.trained_context) : 0;
    // The floor only raises the size: with a floor of 2048, a context of 512 becomes 2048 and 8192
    // stays.
    return std::max<int32_t>(ctx, static_cast<int32_t>(embedding_context_floor(trained)));
}

Command build_llamacpp_command(const CommandInputs& in) {
    CommandBuilder b;
    model_rows(b, in);
    companion_rows(b, in);
    mode_rows(b, in);
    // The encoder case goes first and excludes the other, so an encoder of embedding type gets
    // token_window and the 4096 default, not embedding_window.
    if (in.encoder) {
        encoder_rows(b, in);
    } else if (in.type == ModelType::Embedding || in.type == ModelType::Reranking) {
        embedding_rows(b, in);
    }
    thread_rows(b, in);
    custom_rows(b, in);
    // command() returns a reference, so without the move the whole command would be copied; the
    // builder is not used afterwards.
    return std::move(b.command());
}

}  // namespace nimbo::backends::llamacpp
