// Automatic context sizing: the memory budget arithmetic and the chosen
// context for models with and without usable geometry.

#include "server/backends/llamacpp/context_sizing.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/log_capture.h"
#include "tests/support/scoped_temp_dir.h"

namespace {

using namespace nimbo::backends::llamacpp;
using nimbo::GgufMetadata;

TEST(MemoryBudget, Table) {
    struct Case {
        const char* what;
        BudgetInputs in;
        double reserve_gb;
        double kv_budget_gb;
        int64_t tokens;
    } cases[] = {
        // 1.0 free reserve + 0.5 (5% of 4 raised to the minimum): 6.5 GB left, 6.5 * 2^30 / 131072 tokens.
        {"discrete GPU", {12, 4, 131072, true, false, false, -1}, 1.5, 6.5, 53248},
        {"speculative", {12, 4, 131072, true, true, false, -1}, 1.75, 6.25, 51200},
        {"host", {16, 4, 131072, false, false, false, -1}, 1.5, 10.5, 86016},
        {"host, large free", {100, 20, 131072, false, false, false, -1}, 6.0, 74.0, 606208},
        // Unified: the reserve follows free RAM, and the budget is the smaller of the GPU and RAM sides.
        {"unified with RAM", {20, 4, 131072, true, false, true, 10}, 1.3, 4.7, 38502},
        {"unified, RAM unknown", {20, 4, 131072, true, false, true, -1}, 2.1, 13.9, 113868},
        {"model larger than free", {3, 4, 131072, true, false, false, -1}, 1.5, 0, 0},
        {"no free memory", {0, 4, 131072, true, false, false, -1}, 0, 0, 0},
        {"no bytes per token", {12, 4, 0, true, false, false, -1}, 0, 0, 0},
        {"not a number", {12, 4, std::nan(""), true, false, false, -1}, 0, 0, 0},
    };
    for (const auto& c : cases) {
        const MemoryBudget b = compute_memory_budget(c.in);
        EXPECT_NEAR(b.reserve_gb, c.reserve_gb, 1e-9) << c.what;
        EXPECT_NEAR(b.kv_budget_gb, c.kv_budget_gb, 1e-9) << c.what;
        EXPECT_EQ(b.kv_capacity_tokens, c.tokens) << c.what;
    }
}

// 32 layers of 8 KV heads of width 128: 131,072 bytes per token.
SizingModel llama_model(int64_t trained) {
    SizingModel m;
    m.name = "m";
    m.recipe = "llamacpp";
    m.size_gb = 4;
    m.trained_context = trained;
    m.devices = nimbo::DEVICE_GPU;
    GgufMetadata& g = m.gguf;
    g.architecture = "llama";
    g.block_count = 32;
    g.head_count_kv = 8;
    g.kv_heads_per_layer.assign(32, 8);
    g.total_kv_heads = 256;
    g.key_length = 128;
    return m;
}

// 12 layers of one KV head of width 256, every sixth layer full attention, window 1024.
SizingModel swa_model(int64_t trained) {
    SizingModel m = llama_model(trained);
    GgufMetadata& g = m.gguf;
    g.architecture = "gemma3";
    g.block_count = 12;
    g.kv_heads_per_layer.assign(12, 1);
    g.total_kv_heads = 12;
    g.key_length = 256;
    g.value_length = 256;
    g.sliding_window = 1024;
    return m;
}

TEST(AutoContextSize, Table) {
    struct Case {
        const char* what;
        SizingModel model;
        SizingInputs in;
        int64_t expected;
    };
    auto with = [](SizingModel m, auto change) {
        change(m);
        return m;
    };
    const Case cases[] = {
        {"capped at the trained context", llama_model(32768), {.free_gb = 12}, 32768},
        {"the budget below the trained context", llama_model(131072), {.free_gb = 12}, 53248},
        {"unknown trained context caps at 32768", llama_model(0), {.free_gb = 12}, 32768},
        {"multi-token prediction",
         with(llama_model(131072), [](SizingModel& m) { m.labels = {"mtp"}; }),
         {.free_gb = 12},
         47850},
        {"unreadable draft",
         with(llama_model(131072),
              [](SizingModel& m) {
                  m.draft_checkpoint = "org/draft";
                  m.draft_path = "/nonexistent/draft.gguf";
              }),
         {.free_gb = 12},
         40960},
        {"q8_0 cache", llama_model(131072), {.free_gb = 12, .cache_scale = 0.53125}, 100231},
        {"cache scale only for llamacpp",
         with(llama_model(131072), [](SizingModel& m) { m.recipe = "zunk"; }),
         {.free_gb = 12, .cache_scale = 0.53125},
         53248},
        {"the recipe's own estimate", llama_model(131072), {.free_gb = 12, .backend_kv_estimate_gb = 2.0}, 16384},
        {"bert embedding without KV geometry",
         with(llama_model(0),
              [](SizingModel& m) {
                  m.type = nimbo::ModelType::Embedding;
                  m.gguf = GgufMetadata{};
                  m.gguf.architecture = "bert";
                  m.gguf.block_count = 12;
                  m.gguf.embedding_length = 768;
              }),
         {.free_gb = 6, .embedding = true},
         14563},  // 0.5 GiB / 36,864 bytes
        {"size-based estimate",
         with(llama_model(131072), [](SizingModel& m) { m.gguf = GgufMetadata{}; }),
         {.free_gb = 12},
         26624},  // 262,144 bytes for a 4 GB model
        {"sliding window without the exact layout", swa_model(10000000), {.free_gb = 12}, 567978},
        {"sliding window with the exact layout", swa_model(10000000), {.free_gb = 12, .exact_layout = true}, 3382272},
        {"exact layout never above the trained context",
         swa_model(131072),
         {.free_gb = 12, .exact_layout = true},
         131072},
    };
    for (const auto& c : cases) EXPECT_EQ(compute_auto_context_size(c.model, c.in), c.expected) << c.what;
}

TEST(AutoContextSize, FallbacksWithoutAMemoryFigureOrCapacity) {
    nimbo::testing::LogCapture logs;
    SizingModel m = llama_model(131072);
    EXPECT_EQ(compute_auto_context_size(m, {.free_gb = 0}), 4096);
    EXPECT_TRUE(logs.contains("compute_auto_context_size: m — not enough memory, returning 4096 "));
    m.trained_context = 2048;
    EXPECT_EQ(compute_auto_context_size(m, {.free_gb = 0}), 2048);
    m.trained_context = 0;
    EXPECT_EQ(compute_auto_context_size(m, {.free_gb = 0}), 4096);
    EXPECT_EQ(compute_auto_context_size(m, {.free_gb = 0, .embedding = true}), 8192);
    EXPECT_EQ(compute_auto_context_size(m, {.free_gb = 3}), 4096);  // the model does not fit
    EXPECT_TRUE(logs.contains("compute_auto_context_size: m — no estimated KV capacity, returning 4096"));

    // An embedding model whose budget holds fewer tokens than the runtime needs.
    EXPECT_EQ(compute_auto_context_size(m, {.free_gb = 4 + 1.5 + 6000.0 / 8192, .embedding = true}), 8192);
    EXPECT_TRUE(logs.contains("compute_auto_context_size: m — budget fits 6000 tokens, runtime requires 8192"));
    // One trained on fewer tokens needs no more than those, with or without a memory figure.
    m.trained_context = 512;
    EXPECT_EQ(compute_auto_context_size(m, {.free_gb = 4 + 1.5 + 6000.0 / 8192, .embedding = true}), 512);
    EXPECT_EQ(compute_auto_context_size(m, {.free_gb = 0, .embedding = true}), 512);

    m.size_gb = 0;
    EXPECT_EQ(compute_auto_context_size(m, {.free_gb = 12}), 512);  // no model size: the trained context
}

TEST(AutoContextSize, SummaryLineAndModelSizeFromFiles) {
    nimbo::testing::ScopedTempDir dir;
    const auto main_file = dir / "model.gguf";
    { std::ofstream(main_file).put('x'); }
    std::filesystem::resize_file(main_file, 6ULL << 30);  // sparse: 6 GiB of weights
    EXPECT_DOUBLE_EQ(file_size_gib(main_file.string()), 6.0);
    EXPECT_EQ(file_size_gib(""), 0);
    EXPECT_EQ(file_size_gib((dir / "missing").string()), 0);

    nimbo::testing::LogCapture logs;
    SizingModel m = llama_model(131072);
    m.main_path = main_file.string();
    // 12 - 6 - (1.0 + 0.5) = 4.5 GiB for KV.
    EXPECT_EQ(compute_auto_context_size(m, {.free_gb = 12}), 36864);
    EXPECT_TRUE(
        logs.contains("compute_auto_context_size: m — GGUF: llama, blocks=32, kv_heads=256, key_len=128, "
                      "swa_layers=0, scale=1.00 | kv_cache=0.12 MB/token | memory: 12.00 GiB free, 6.00 GiB "
                      "model, 0.00 GiB fixed SWA KV, 1.50 GiB runtime reserve, 4.50 GiB for KV | ctx=36864 → "
                      "36864 "))
        << logs.messages().back();
}

TEST(CtxSizeOption, AutomaticOnlyForMinusOneNullAndTexts) {
    using nlohmann::json;
    struct Case {
        json value;
        bool automatic;
    } cases[] = {
        {-1, true},      {-1.0, true},
        {-1.5, true},  // the integer part is -1
        {nullptr, true}, {"auto", true},
        {8192, false},   {0, false},
        {-2, false},     {1e300, false},  // beyond int64: checked before any conversion
        {-1e300, false}, {json(18446744073709551615ULL), false},
    };
    for (const auto& c : cases) EXPECT_EQ(ctx_size_is_automatic(c.value), c.automatic) << c.value.dump();
}

}  // namespace
