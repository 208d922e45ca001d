/*
 * Reads vLLM argument text into flags with values, lays one list over another and turns the result
 * back into tokens. Parsing refuses the flags the load sets itself; merging then compares
 * arguments by the key from vllm_arg_key, so that different flags for one setting replace each
 * other. Two further functions derive launch settings from the GPU's name and its memory figures.
 * The functions keep no state between calls apart from the constant flag set.
 */
#include "server/backends/vllm/vllm_args.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <stdexcept>

#include "server/recipes/backend_args.h"

namespace nimbo::backends::vllm {

namespace {

constexpr const char* kPassThrough = "flag:";

bool is_pass_through(const std::string& key) { return key.starts_with(kPassThrough); }

// The pass-through keys that occur more than once in the list.
std::set<std::string> repeated_flag_keys(const VllmArgs& args) {
    std::map<std::string, int> counts;
    // Counts by key, so "--x a --x b" reports "flag:--x". Two memory flags also share a key, but
    // the pass-through test below keeps them out, and the later one wins.
    for (const VllmArg& arg : args) ++counts[vllm_arg_key(arg.flag)];
    std::set<std::string> repeated;
    for (const auto& [key, count] : counts)
        if (count > 1 && is_pass_through(key)) repeated.insert(key);
    return repeated;
}

// "--no-x" for "--x" and the reverse; empty for a single-dash flag.
std::string negation_of(const std::string& flag) {
    // The longer prefix must be tested first; otherwise "--no-x" would become "--no-no-x" instead
    // of "--x".
    if (flag.starts_with("--no-")) return "--" + flag.substr(5);
    if (flag.size() >= 3 && flag.starts_with("--")) return "--no-" + flag.substr(2);
    return "";
}

}  // namespace

const std::set<std::string>& vllm_managed_flags() {
    static const std::set<std::string> flags = {
        "--enable-prefix-caching", "--host", "--max-model-len", "--model", "--port", "--served-model-name"};
    return flags;
}

bool is_vllm_flag_token(const std::string& token) {
    if (token.size() < 2 || token[0] != '-' || token == "--") return false;
    // The cast is needed because std::isdigit is undefined for negative char values, which bytes
    // above 127 can be.
    const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    if (digit(token[1])) return false;
    return !(token[1] == '.' && token.size() > 2 && digit(token[2]));
}

VllmArgs parse_vllm_args(const std::string& text, const std::string& where) {
    const std::vector<std::string> tokens = split_command_line(text, false);
    VllmArgs args;
    // Each round takes one flag and its values. "--a 1 -2 --b=x=y" gives --a with "1" and "-2",
    // then --b with "x=y". After the "=" form no further values are collected, so "--b=x y" fails
    // at "y".
    for (size_t i = 0; i < tokens.size();) {
        const std::string& token = tokens[i++];
        if (!is_vllm_flag_token(token))
            throw std::runtime_error("Invalid vLLM argument '" + token + "' in " + where +
                                     ": expected a flag beginning with '-'");
        VllmArg arg;
        // Splits at the first "=" only. "--b=" yields one empty value, which is not the same as a
        // bare flag when layers are merged.
        if (const size_t eq = token.find('='); eq != std::string::npos) {
            arg.flag = token.substr(0, eq);
            arg.values.push_back(token.substr(eq + 1));
        } else {
            arg.flag = token;
            while (i < tokens.size() && !is_vllm_flag_token(tokens[i])) arg.values.push_back(tokens[i++]);
        }
        // Compared after the split, so "--port=1" is refused just like "--port 1".
        if (vllm_managed_flags().contains(arg.flag))
            throw std::runtime_error("vLLM argument '" + arg.flag + "' in " + where +
                                     " is managed by Nimbari and cannot be overridden");
        args.push_back(std::move(arg));
    }
    return args;
}

std::string vllm_arg_key(const std::string& flag) {
    if (flag == "--tool-call-parser") return "tool_parser";
    if (flag == "--enable-auto-tool-choice" || flag == "--disable-auto-tool-choice") return "tool_choice";
    if (flag == "--quantization") return "quantization";
    if (flag == "--kv-cache-memory-bytes" || flag == "--gpu-memory-utilization") return "memory_budget";
    return kPassThrough + flag;
}

void merge_vllm_args(VllmArgs& accumulated, const VllmArgs& layer) {
    // Both lists are examined before either changes. With "--x a" accumulated, a layer "--x b"
    // leaves only b, while "--x b --x c" leaves a, b and c.
    std::set<std::string> repeatable = repeated_flag_keys(accumulated);
    repeatable.merge(repeated_flag_keys(layer));
    for (const VllmArg& arg : layer) {
        const std::string key = vllm_arg_key(arg.flag);
        if (!repeatable.contains(key))
            std::erase_if(accumulated, [&](const VllmArg& a) { return vllm_arg_key(a.flag) == key; });
        // Only bare flags cancel each other: "--x" removes an earlier bare "--no-x", but a
        // "--no-x" that carries a value stays.
        if (is_pass_through(key) && arg.values.empty()) {
            if (const std::string negation = negation_of(arg.flag); !negation.empty()) {
                const std::string negated = vllm_arg_key(negation);
                std::erase_if(accumulated,
                              [&](const VllmArg& a) { return a.values.empty() && vllm_arg_key(a.flag) == negated; });
            }
        }
        accumulated.push_back(arg);
    }
}

std::vector<std::string> flatten_vllm_args(const VllmArgs& args) {
    std::vector<std::string> tokens;
    for (const VllmArg& arg : args) {
        tokens.push_back(arg.flag);
        tokens.insert(tokens.end(), arg.values.begin(), arg.values.end());
    }
    return tokens;
}

VllmTargetPolicy vllm_target_policy(const VllmTarget& target) {
    if (target.gpu_target.size() >= 4 && target.gpu_target.starts_with("kv21"))
        return {.enforce_eager = target.enforce_eager, .awq_overrides = false, .default_kv_cache_budget = false};
    // A budget given in the arguments switches the default one off, so the two do not compete.
    return {.enforce_eager = true, .awq_overrides = true, .default_kv_cache_budget = !target.has_memory_budget};
}

double gpu_memory_utilization_for(uint64_t free_bytes, uint64_t total_bytes) {
    if (total_bytes == 0 || free_bytes > total_bytes) return -1;
    const double ratio = static_cast<double>(free_bytes) / static_cast<double>(total_bytes);
    if (ratio >= 0.92) return -1;
    // With 10 GiB free of 16 the share is 0.625; less 0.05 that is 0.575, cut to 0.57, or about
    // 9.1 GiB. With 4 GiB free of 16 the result would be under 4 GiB, so -1 is returned.
    const double fraction = std::floor((ratio - 0.05) * 100.0) / 100.0;
    if (fraction <= 0 || static_cast<double>(total_bytes) * fraction <= 4294967296.0) return -1;
    return fraction;
}

}  // namespace nimbo::backends::vllm
