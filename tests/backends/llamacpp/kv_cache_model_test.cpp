// Bytes of KV cache per token: the generic estimate, the exact sliding-window
// layout, and when the configured cache settings let either be trusted.

#include "server/backends/llamacpp/kv_cache_model.h"

#include <gtest/gtest.h>

#include "tests/support/scoped_temp_dir.h"

namespace {

using namespace nimbo::backends::llamacpp;
using nimbo::GgufMetadata;
using nimbo::testing::ScopedEnv;

// A geometry with the same KV heads in every layer, as the reader derives it.
GgufMetadata uniform(const std::string& arch, int64_t layers, int64_t heads, int64_t key_length) {
    GgufMetadata g;
    g.architecture = arch;
    g.block_count = layers;
    g.head_count_kv = heads;
    // The exact layout refuses a file whose per-layer list and total disagree, so both are derived
    // from the same two numbers here.
    g.kv_heads_per_layer.assign(layers, heads);
    g.total_kv_heads = heads * layers;
    g.key_length = key_length;
    return g;
}

TEST(KvBytesPerToken, GenericEstimate) {
    // Starts at a value no estimate gives, so the checks below prove that the call wrote it.
    double scale = -1;
    // 40 layers of 8 heads, 128 wide, give 163840 bytes per token. The factor 4 is two bytes for
    // the key and two for the value.
    EXPECT_EQ(kv_bytes_per_token(uniform("llama", 40, 8, 128), &scale), 40 * 8 * 128 * 4);
    EXPECT_EQ(scale, 1.0);

    GgufMetadata interval = uniform("x", 48, 8, 128);
    // An interval of 4 means that one layer in four is counted in full and the others not at all,
    // hence the scale of 0.25.
    interval.full_attention_interval = 4;
    EXPECT_EQ(kv_bytes_per_token(interval, &scale), 48 * 8 * 128 * 4 * 0.25);
    EXPECT_EQ(scale, 0.25);

    // A pattern whose length does not match the layers: the SWA share is estimated.
    GgufMetadata swa = uniform("x", 48, 8, 256);
    // Half the key width in a sliding layer: 40 of the 48 layers cost one half and the other 8
    // cost their full size, about 0.583 of the plain estimate.
    swa.key_length_swa = 128;
    swa.swa_layer_pattern.assign(40, true);
    swa.swa_layers = 40;
    kv_bytes_per_token(swa, &scale);
    EXPECT_NEAR(scale, 0.5 * 40 / 48 + 8.0 / 48, 1e-12);

    // A matching pattern: per layer.
    GgufMetadata exact = uniform("x", 4, 2, 256);
    exact.key_length_swa = 128;
    // Three layers at 128 and one at 256, with two heads each, make 768 + 512 = 1280; times 4 that
    // is 5120 bytes. The scale is 1280 / 2048 = 0.625, which a double holds exactly, so no
    // tolerance is needed.
    exact.swa_layer_pattern = {true, true, true, false};
    EXPECT_EQ(kv_bytes_per_token(exact, &scale), 4.0 * (3 * 128 * 2 + 256 * 2));
    EXPECT_EQ(scale, (3 * 128 * 2 + 256 * 2) / (4.0 * 256 * 2));

    // Zero layers, width or heads give 0 instead of a guess. These calls also leave out the scale
    // pointer, which is optional.
    EXPECT_EQ(kv_bytes_per_token(uniform("x", 0, 8, 128)), 0);
    EXPECT_EQ(kv_bytes_per_token(uniform("x", 4, 8, 0)), 0);
    EXPECT_EQ(kv_bytes_per_token(uniform("x", 4, 0, 128)), 0);
}

// A model of `layers` layers, one KV head each, key and value width 256 (1024 bytes per layer and token).
GgufMetadata swa_model(const std::string& arch, int64_t layers) {
    GgufMetadata g = uniform(arch, layers, 1, 256);
    g.value_length = 256;
    return g;
}

TEST(ExactSwaLayout, ArchitecturePatterns) {
    GgufMetadata gemma3 = swa_model("gemma3", 12);
    // Every sixth layer of this architecture keeps the full context, so 2 of 12 are full and 10
    // slide.
    gemma3.sliding_window = 1024;
    auto layout = exact_swa_layout(gemma3, "llamacpp");
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->full_bytes_per_token, 2 * 1024);  // layers 5 and 11
    EXPECT_EQ(layout->swa_bytes_per_token, 10 * 1024);
    EXPECT_EQ(layout->window, 1024);

    GgufMetadata cohere = swa_model("cohere2moe", 12);
    cohere.sliding_window = 512;
    layout = exact_swa_layout(cohere, "llamacpp-zunk");
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->full_bytes_per_token, 3 * 1024);  // layers 0, 4 and 8

    // No sliding_window is set on this model, so the window can only come from the architecture.
    layout = exact_swa_layout(swa_model("gemma2", 4), "llamacpp");
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->window, 4096);  // the architecture's default window

    // The layer count is the only difference between these two calls, and it decides whether the
    // pattern is known.
    GgufMetadata exaone = swa_model("exaone4", 32);
    EXPECT_FALSE(exact_swa_layout(exaone, "llamacpp"));
    EXPECT_TRUE(exact_swa_layout(swa_model("exaone4", 64), "llamacpp"));

    // Only with the file's own pattern and window; "flint" only for the recipe "llamacpp".
    for (const std::string arch : {"gemma4", "flint"}) {
        GgufMetadata g = swa_model(arch, 4);
        // Neither a pattern nor a window is set yet, and the architecture name alone is not enough
        // for these two.
        EXPECT_FALSE(exact_swa_layout(g, "llamacpp")) << arch;
        g.sliding_window = 512;
        g.swa_layer_pattern = {true, true, true, false};
        EXPECT_TRUE(exact_swa_layout(g, "llamacpp")) << arch;
        EXPECT_EQ(exact_swa_layout(g, "llamacpp-zunk").has_value(), arch == "gemma4") << arch;
    }
    EXPECT_FALSE(exact_swa_layout(gemma3, "vllm"));
    EXPECT_FALSE(exact_swa_layout(swa_model("llama", 12), "llamacpp"));
}

TEST(ExactSwaLayout, RefusedGeometry) {
    GgufMetadata base = swa_model("gemma4", 4);
    base.sliding_window = 512;
    base.swa_layer_pattern = {true, true, true, false};
    // If the unchanged model were refused, each refusal below would pass without proving anything.
    ASSERT_TRUE(exact_swa_layout(base, "llamacpp"));

    auto refused = [&](auto change) {
        // The change is made on a copy, so a case never inherits the damage of the one before it.
        GgufMetadata g = base;
        change(g);
        return !exact_swa_layout(g, "llamacpp").has_value();
    };
    EXPECT_TRUE(refused([](GgufMetadata& g) { g.swa_layer_pattern = {false, false, false, false}; }));
    // The per-layer list adds up to 4, so a total of 5 contradicts it.
    EXPECT_TRUE(refused([](GgufMetadata& g) { g.total_kv_heads = 5; }));
    EXPECT_TRUE(refused([](GgufMetadata& g) { g.geometry_valid = false; }));
    EXPECT_TRUE(refused([](GgufMetadata& g) { g.swa_pattern_valid = false; }));
    EXPECT_TRUE(refused([](GgufMetadata& g) { g.shared_kv_layers = 1; }));
    // Three entries for four layers.
    EXPECT_TRUE(refused([](GgufMetadata& g) { g.kv_heads_per_layer.pop_back(); }));
    EXPECT_TRUE(refused([](GgufMetadata& g) { g.kv_heads_per_layer[0] = 0; }));
    EXPECT_TRUE(refused([](GgufMetadata& g) { g.key_length = 0; }));  // no width to fall back on
}

TEST(SwaCacheTokens, WindowPlusMarginRoundedUp) {
    // No full-attention bytes, one sliding byte per token and a window of 1024.
    const SwaLayout layout{0, 1, 1024};
    // A context smaller than the window is the limit itself, and 1000 is rounded up to 1024.
    EXPECT_EQ(swa_cache_tokens(layout, 1000), 1024);
    // A large context stops mattering: the 1024 window and 4096 on top of it for margin and
    // rounding make 5120.
    EXPECT_EQ(swa_cache_tokens(layout, 100000), 5120);
    EXPECT_EQ(swa_cache_tokens(layout, 0), 0);
    // Rounding this context up would overflow, so it gives 0, as an empty context or a zero window
    // does.
    EXPECT_EQ(swa_cache_tokens(layout, INT64_MAX), 0);
    EXPECT_EQ(swa_cache_tokens({0, 1, 0}, 1000), 0);
}

TEST(CacheTypeScale, FromArgumentsAndEnvironment) {
    // The larger of the two types counts, against two bytes for the default: q8_0 takes 34 bytes
    // for 32 values, or 1.0625, and 1.0625 / 2 = 0.53125.
    EXPECT_EQ(cache_type_scale("llamacpp", "-ctk q8_0 -ctv q4_0", {}, {}), 0.53125);
    // The spelling with "=" is not read as a cache type, so the default scale stays.
    EXPECT_EQ(cache_type_scale("llamacpp", "--cache-type-k=q4_0", {}, {}), 1.0);
    // Type names are matched with their case. An unknown one counts as 4 bytes, the largest size,
    // and 4 / 2 = 2.
    EXPECT_EQ(cache_type_scale("llamacpp", "-ctk Q8_0", {}, {}), 2.0);
    EXPECT_EQ(cache_type_scale("llamacpp", "", "q8_0", "q8_0"), 0.53125);
    // The argument replaces the environment's value type; f32 takes 4 bytes and outweighs the q8_0
    // left for the keys.
    EXPECT_EQ(cache_type_scale("llamacpp", "-ctv f32", "q8_0", "q8_0"), 2.0);
    EXPECT_EQ(cache_type_scale("llamacpp-zunk", "-ctk q8_0 -ctv q8_0", {}, {}), 1.0);
    EXPECT_EQ(cache_type_bytes("iq4_nl"), 0.5625);
    EXPECT_EQ(cache_type_bytes("unknown"), 4);
}

TEST(LlamaDefaultsInForce, ArgumentsAndEnvironment) {
    // The variables are removed rather than emptied, because an empty value still counts as a
    // setting, as the LLAMA_ARG_SWA_FULL case below shows. One left over from the machine would
    // make the first check fail.
    ScopedEnv parallel("LLAMA_ARG_N_PARALLEL", std::nullopt);
    ScopedEnv swa_full("LLAMA_ARG_SWA_FULL", std::nullopt);
    ScopedEnv ubatch("LLAMA_ARG_UBATCH", std::nullopt);
    ScopedEnv ctk("LLAMA_ARG_CACHE_TYPE_K", std::nullopt);
    ScopedEnv ctv("LLAMA_ARG_CACHE_TYPE_V", std::nullopt);
    ScopedEnv unified("LLAMA_ARG_KV_UNIFIED", std::nullopt);
    EXPECT_TRUE(llama_defaults_in_force(""));
    EXPECT_TRUE(llama_defaults_in_force("--parallel 1 -t 4"));
    // Leading zeros still give the number 1, which is the one slot count accepted here.
    EXPECT_TRUE(llama_defaults_in_force("-np=001"));
    EXPECT_FALSE(llama_defaults_in_force("-np 4"));
    EXPECT_FALSE(llama_defaults_in_force("--parallel 1 -ub 512"));
    // Without a value nothing shows that the count is 1, so the defaults are not assumed.
    EXPECT_FALSE(llama_defaults_in_force("--parallel"));
    EXPECT_FALSE(llama_defaults_in_force("--override-kv x=int:1"));
    EXPECT_FALSE(llama_defaults_in_force("--kv-unified"));
    {
        ScopedEnv two("LLAMA_ARG_N_PARALLEL", "2");
        EXPECT_FALSE(llama_defaults_in_force(""));
    }
    {
        ScopedEnv one("LLAMA_ARG_N_PARALLEL", "01");
        EXPECT_TRUE(llama_defaults_in_force(""));
    }
    {
        // Being set is enough, even to an empty text.
        ScopedEnv empty("LLAMA_ARG_SWA_FULL", "");
        EXPECT_FALSE(llama_defaults_in_force(""));
    }

    // The recipe chooses which argument text is looked at: "llamacpp" reads the second parameter
    // and ignores the third, "llamacpp-zunk" the other way round. "llamacpp" also needs a definite
    // variant, so "auto" and "" are refused.
    EXPECT_TRUE(exact_layout_applies("llamacpp", "", "-np 4", "vulkan"));
    EXPECT_FALSE(exact_layout_applies("llamacpp", "-np 4", "", "vulkan"));
    EXPECT_FALSE(exact_layout_applies("llamacpp", "", "", "auto"));
    EXPECT_FALSE(exact_layout_applies("llamacpp", "", "", ""));
    EXPECT_TRUE(exact_layout_applies("llamacpp-zunk", "-np 4", "", ""));
    EXPECT_FALSE(exact_layout_applies("llamacpp-zunk", "", "-np 4", ""));
    EXPECT_FALSE(exact_layout_applies("vllm", "", "", "cpu"));
}

}  // namespace
