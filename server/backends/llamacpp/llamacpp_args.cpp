/*
 * Reads and rewrites llama-server argument lists that are already split into tokens, without
 * starting a process or keeping state between calls. The flag lookup feeds the batch planner,
 * which turns a context size and the user's own batch flags into the sizes to add and the longest
 * input that fits. Two further passes deal with secrets: one masks them in a text meant for logs,
 * the other moves a Hugging Face token from the arguments to the environment.
 */
#include "server/backends/llamacpp/llamacpp_args.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "server/gguf/gguf_facts.h"
#include "server/recipes/backend_args.h"
#include "server/utils/process/process_platform.h"
#include "server/utils/text/text.h"

namespace nimbo::backends::llamacpp {

namespace {

// Whether the last unified-KV switch in the tokens turns the unified cache on.
bool kv_unified(const std::vector<std::string>& tokens) {
    bool unified = false;
    for (const auto& t : tokens) {
        if (t == "-kvu" || t == "--kv-unified") unified = true;
        if (t == "-no-kvu" || t == "--no-kv-unified") unified = false;
    }
    return unified;
}

// "-hft" or "--hf-token" ("_" read as "-" after "--", as llama-server reads names).
bool is_hf_token_flag(std::string flag) {
    if (flag.starts_with("--")) std::replace(flag.begin(), flag.end(), '_', '-');
    return flag == "-hft" || flag == "--hf-token";
}

}  // namespace

std::optional<int> parse_positive_int(const std::string& text) {
    // Nine digits reach at most 999999999, which fits an int, so the multiplication below cannot
    // overflow.
    if (text.empty() || text.size() > 9) return std::nullopt;
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value <= 0) return std::nullopt;
    return value;
}

FlagValue find_flag_value(const std::vector<std::string>& tokens, const std::string& flag, const std::string& alias) {
    FlagValue out;
    // The scan runs to the end without an early return, so a later occurrence replaces an earlier
    // one, value included: "-b 512 -b=x" ends as present with no value.
    for (size_t i = 0; i < tokens.size(); ++i) {
        for (const std::string* name : {&flag, &alias}) {
            if (tokens[i] == *name) {
                out = {true, i + 1 < tokens.size() ? parse_positive_int(tokens[i + 1]) : std::nullopt};
            } else if (tokens[i].size() > name->size() && tokens[i].compare(0, name->size(), *name) == 0 &&
                       tokens[i][name->size()] == '=') {
                out = {true, parse_positive_int(tokens[i].substr(name->size() + 1))};
            }
        }
    }
    return out;
}

EncoderBatchPlan encoder_batch_plan(int ctx, const std::vector<std::string>& tokens, int default_batch) {
    const FlagValue b = find_flag_value(tokens, "-b", "--batch-size");
    const FlagValue u = find_flag_value(tokens, "-ub", "--ubatch-size");
    EncoderBatchPlan plan;
    plan.set_batch = !b.present;
    plan.set_ubatch = !u.present;
    // With only "-ub 512" and a context of 8192, the batch size follows it to 512, so the added
    // "-b" matches the user's flag. A flag present without a readable value falls back to this
    // size in the two lines below.
    plan.batch_size = std::min(b.value.value_or(u.value.value_or(default_batch)), ctx);
    const int eb = b.value.value_or(plan.batch_size);
    const int eu = u.value.value_or(plan.batch_size);
    plan.max_input_tokens = std::min({ctx, eb, eu});
    const FlagValue p = find_flag_value(tokens, "-np", "--parallel");
    // Separate caches split the context: 8192 with "-np 4" leaves 2048 tokens per input, unless
    // the batch sizes are already lower.
    if (p.value && *p.value > 1 && !kv_unified(tokens))
        plan.max_input_tokens = std::min(plan.max_input_tokens, ctx / *p.value);
    return plan;
}

bool is_dflash_draft(const std::string& checkpoint) {
    const std::string lower = utils::to_lower(checkpoint);
    const size_t cut = lower.find_last_of("/:\\");
    const std::string last = cut == std::string::npos ? lower : lower.substr(cut + 1);
    return last.rfind("dflash-", 0) == 0 || last == "dflash.gguf";
}

std::string device_kind_for_variant(const std::string& variant) {
    if (variant == "kerrow") return "vulkan";
    if (variant == "lumbrabox") return "tessar";
    return variant;
}

int32_t ctx_size_from_option(const nlohmann::json& value) {
    return int32_request_value(value, "ctx_size", -1, std::numeric_limits<int32_t>::max());
}

std::string redact_secret_args(const std::string& text) {
    // The tokens as the child receives them, so a quoted flag is recognised too.
    const auto tokens = split_command_line(text, false);
    const auto shown = [](const std::string& token) {
        return token.find(' ') == std::string::npos ? token : "\"" + token + "\"";
    };
    std::string out;
    for (size_t i = 0; i < tokens.size(); ++i) {
        // Without "=", `eq` is npos and substr yields the whole token as the name.
        const size_t eq = tokens[i].find('=');
        const std::string name = tokens[i].substr(0, eq);
        std::string token = shown(tokens[i]);
        if (utils::is_secret_flag(name)) {
            if (eq != std::string::npos) {
                token = name + "=***";
            } else if (i + 1 < tokens.size()) {
                // Both tokens are written at once and the value is skipped; otherwise the next
                // pass would print it. A secret flag at the very end has no value to hide and is
                // shown as it stands.
                token = name + " ***";
                ++i;
            }
        }
        out += (out.empty() ? "" : " ") + token;
    }
    return out;
}

ChildArguments move_secrets_to_environment(const std::vector<std::string>& tokens) {
    ChildArguments out;
    std::optional<std::string> hf_token;
    for (size_t i = 0; i < tokens.size(); ++i) {
        // The bound check keeps a trailing flag among the arguments instead of reading past the
        // end.
        if (i + 1 < tokens.size() && is_hf_token_flag(tokens[i])) {
            hf_token = tokens[++i];
        } else {
            out.args.push_back(tokens[i]);
        }
    }
    if (hf_token) out.env.emplace_back("HF_TOKEN", *hf_token);
    return out;
}

}  // namespace nimbo::backends::llamacpp
