// vLLM's argument policy: parsing argument strings, the managed flags,
// merging layers, and the two GPU launch decisions.

#include <gtest/gtest.h>

#include "server/backends/vllm/vllm_args.h"

namespace nimbo::backends::vllm {
namespace {

using Tokens = std::vector<std::string>;

// Exercises the path from argument text to final command-line tokens: text is parsed into flags
// with their values, layers are merged so that later ones override earlier ones, and the result is
// flattened again. Two separate decisions, the launch policy for a GPU target and the memory
// fraction, are checked by value. Parse failures are turned into strings here, so a test can
// compare the whole message, and "parsed" stands for success.
std::string parse_error(const std::string& text, const std::string& where = "vllm_args") {
    try {
        parse_vllm_args(text, where);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "parsed";
}

// The tokens after merging each text as one layer, in order.
Tokens merged(const std::vector<std::string>& layers) {
    VllmArgs args;
    // Each text is parsed on its own, because merging treats a flag repeated within one layer
    // differently from one repeated across layers.
    for (const std::string& layer : layers) merge_vllm_args(args, parse_vllm_args(layer, "test"));
    return flatten_vllm_args(args);
}

TEST(VllmArgs, ParsesFlagsWithTheirValues) {
    EXPECT_TRUE(parse_vllm_args("", "vllm_args").empty());
    // After a flag, tokens such as -1, -.5, a lone dash and a double dash are values, not new
    // flags. Quotes keep "p q" together as one value.
    EXPECT_EQ(parse_vllm_args("--a x y --b=1 --c -1 -.5 - -- --d='p q'", "vllm_args"),
              (VllmArgs{{"--a", {"x", "y"}}, {"--b", {"1"}}, {"--c", {"-1", "-.5", "-", "--"}}, {"--d", {"p q"}}}));
    // Only the first '=' splits, so --f=a=b has the value a=b. A trailing '=' gives one empty
    // value, which differs from no value at all.
    EXPECT_EQ(parse_vllm_args("--e= --f=a=b", "vllm_args"), (VllmArgs{{"--e", {""}}, {"--f", {"a=b"}}}));
    // A tab does not separate tokens.
    EXPECT_EQ(parse_vllm_args("--g\tx", "vllm_args"), (VllmArgs{{"--g\tx"}}));
}

TEST(VllmArgs, RefusesValuesInFlagPositionAndManagedFlags) {
    // The same kinds of token that pass as values after a flag are refused when no flag comes
    // before them.
    for (const std::string token : {"8", "-2", "--", "-"})
        EXPECT_EQ(parse_error(token + " --x"),
                  "Invalid vLLM argument '" + token + "' in vllm_args: expected a flag beginning with '-'");
    for (const std::string text : {"--max-model-len 4096", "--max-model-len=4096", "--dtype half --port 1"}) {
        // In the third text --dtype is accepted and the later --port is the one reported, so the
        // check does not stop at the first flag.
        const std::string flag = text.find("port") != std::string::npos ? "--port" : "--max-model-len";
        EXPECT_EQ(parse_error(text, "vllm_model_config.json family"),
                  "vLLM argument '" + flag +
                      "' in vllm_model_config.json family is managed by Nimbari and cannot be overridden");
    }
    // Managed flags are matched case-sensitively.
    EXPECT_EQ(parse_error("--Max-Model-Len 1"), "parsed");
    EXPECT_EQ(vllm_managed_flags().size(), 6u);
}

TEST(VllmArgs, LaterLayersReplaceSettingsAndNegations) {
    struct Case {
        std::vector<std::string> layers;
        Tokens expected;
    };
    // Replacing removes the earlier occurrence and appends the new one, so in the second case --x
    // moves ahead of the tool-choice flag. The two memory flags count as one setting, so
    // --gpu-memory-utilization removes an earlier --kv-cache-memory-bytes.
    const std::vector<Case> cases = {
        {{"--max-num-seqs 8", "--max-num-seqs 16"}, {"--max-num-seqs", "16"}},
        {{"--enable-auto-tool-choice --x", "--disable-auto-tool-choice"}, {"--x", "--disable-auto-tool-choice"}},
        {{"--kv-cache-memory-bytes 2G", "--gpu-memory-utilization 0.5"}, {"--gpu-memory-utilization", "0.5"}},
        {{"--enable-chunked-prefill", "--no-enable-chunked-prefill"}, {"--no-enable-chunked-prefill"}},
        {{"--no-enable-chunked-prefill", "--enable-chunked-prefill"}, {"--enable-chunked-prefill"}},
        // A flag with a value is never removed as a negation.
        {{"--enable-chunked-prefill yes", "--no-enable-chunked-prefill"},
         {"--enable-chunked-prefill", "yes", "--no-enable-chunked-prefill"}},
        // A pass-through flag one layer repeats is collected, an earlier layer's occurrence kept.
        {{"--middleware a", "--middleware b --middleware c"},
         {"--middleware", "a", "--middleware", "b", "--middleware", "c"}},
        // Setting keys never repeat: the last one of a layer wins.
        {{"--tool-call-parser hermes --tool-call-parser llama3_json"}, {"--tool-call-parser", "llama3_json"}},
        {{"-x 1", "-x 2"}, {"-x", "2"}},
    };
    for (const Case& c : cases) EXPECT_EQ(merged(c.layers), c.expected) << ::testing::PrintToString(c.layers);
    // Known settings get a bare key and other flags a "flag:" prefix, so a pass-through flag
    // cannot collide with a setting's key.
    EXPECT_EQ(vllm_arg_key("--quantization"), "quantization");
    EXPECT_EQ(vllm_arg_key("--dtype"), "flag:--dtype");
}

TEST(VllmArgs, TargetPolicyByGpuFamily) {
    const VllmTargetPolicy all{.enforce_eager = true, .awq_overrides = true, .default_kv_cache_budget = true};
    EXPECT_EQ(vllm_target_policy({.gpu_target = "kv501"}), all);
    EXPECT_EQ(vllm_target_policy({}), all);
    // A memory budget set by the user switches off only the default cache budget; the other two
    // choices stay.
    EXPECT_EQ(vllm_target_policy({.gpu_target = "kv501", .has_memory_budget = true}),
              (VllmTargetPolicy{.enforce_eager = true, .awq_overrides = true, .default_kv_cache_budget = false}));
    EXPECT_EQ(vllm_target_policy({.gpu_target = "kv212", .enforce_eager = true}),
              (VllmTargetPolicy{.enforce_eager = true}));
    EXPECT_EQ(vllm_target_policy({.gpu_target = "kv212"}), VllmTargetPolicy{});
    // "kv2" is merely a prefix of "kv212" and does not get its lighter policy. Like an unset
    // target, it gets the full set.
    EXPECT_EQ(vllm_target_policy({.gpu_target = "kv2"}), all);
}

TEST(VllmArgs, MemoryFractionLeavesAMarginAndAFloor) {
    // A 64-bit constant, since 4 GiB and more would overflow 32-bit arithmetic.
    constexpr uint64_t GiB = 1ull << 30;
    EXPECT_DOUBLE_EQ(gpu_memory_utilization_for(12 * GiB, 16 * GiB), 0.7);
    // 5/16 is 0.3125; less a margin of 0.05 that is 0.2625, cut to 0.26. Likewise 6/16 gives 0.325
    // and then 0.32.
    EXPECT_DOUBLE_EQ(gpu_memory_utilization_for(5 * GiB, 16 * GiB), 0.26);
    EXPECT_DOUBLE_EQ(gpu_memory_utilization_for(8 * GiB, 16 * GiB), 0.45);
    EXPECT_DOUBLE_EQ(gpu_memory_utilization_for(6 * GiB, 16 * GiB), 0.32);
    // -1 means no fraction is offered. 4 of 8 GiB is refused although 8 of 16, the same share,
    // gives 0.45, so the floor is on free bytes. 15 of 16 GiB is refused at the other end, as are
    // a zero total and more free than total.
    for (const auto& [free_bytes, total] : std::vector<std::pair<uint64_t, uint64_t>>{
             {4 * GiB, 16 * GiB}, {4 * GiB, 8 * GiB}, {15 * GiB, 16 * GiB}, {1, 0}, {17 * GiB, 16 * GiB}, {0, GiB}})
        EXPECT_EQ(gpu_memory_utilization_for(free_bytes, total), -1) << free_bytes << " of " << total;
}

}  // namespace
}  // namespace nimbo::backends::vllm
