/*
 * Runs the host filter over small hand-made model sets and checks which models it keeps and what
 * reason it gives for those it leaves out. The filter asks a callback for the host's state; here
 * that callback mostly returns a HostAvailability filled in by hand, and the last test builds one
 * from injected facts through probe_backend_availability. The two checkpoint tests call the path
 * checks directly, without the filter. Many reasons are compared as whole strings, so a change of
 * wording or rounding in the filter has to be repeated here.
 */
#include "server/models/store/host_fit_filter.h"

#include <tuple>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using nimbo::ModelInfo;
using namespace nimbo::models;

namespace {

// The size is in GB, as the expected messages show. Tests set source, checkpoints or
// min_resident_gb on the result when a rule depends on them.
ModelInfo model(const std::string& name, double size, const std::string& recipe = "llamacpp") {
    ModelInfo m;
    m.name = name;
    m.recipe = recipe;
    m.size = size;
    return m;
}

// The pair in the map builds its key before its value, so the name is copied before the model is
// moved from. With a duplicate name, emplace keeps the first model.
std::map<std::string, ModelInfo> set_of(std::vector<ModelInfo> models) {
    std::map<std::string, ModelInfo> out;
    for (ModelInfo& m : models) out.emplace(m.name, std::move(m));
    return out;
}

// A RAM of 0 acts as an unknown amount: the memory rules below then filter nothing.
HostAvailability host(double ram, double pool = 0) {
    HostAvailability h;
    h.system_ram_gb = ram;
    h.largest_memory_pool_gb = pool;
    h.processor = "Test CPU";
    h.os_version = "Test OS";
    return h;
}

// Returns an empty string when the name has no entry, so an empty expectation means "no reason was
// recorded". An entry with an empty reason would look the same, which is why callers check the
// kept set as well.
std::string reason_of(const FilterReasons& reasons, const std::string& name) {
    for (const FilterEntry& e : reasons.entries)
        if (e.name == name) return e.reason;
    return {};
}

// The general limit is 80% of RAM: 16 GB gives 12.8 GB, so a 20 GB model is dropped. Names
// starting with "user." or "extra." are exempt, and so are local uploads. A 24 GB memory pool lets
// the same model stay on the 16 GB host.
TEST(HostFitFilter, MemoryRules) {
    struct Case {
        ModelInfo model;
        HostAvailability host;
        bool streams;
        std::string reason;  // empty: kept
    };
    // At 60 GB this model is over the 51.2 GB limit of a 64 GB host, yet it stays when the recipe
    // streams from disk, because just its 8 GB resident part has to fit the memory pool: 16 GB
    // holds it, 6 GB does not. Without min_resident_gb the full 60 GB is compared with the pool.
    ModelInfo streaming = model("s", 60);
    streaming.min_resident_gb = 8;
    ModelInfo upload = model("upload", 20);
    upload.source = "local_upload";
    // The two RVB names carry a RAM floor of their own. Their size of 1 GB would pass the 80% rule
    // easily, so the expected reason can come from the floor alone, and a RAM of 0 switches that
    // off too.
    const Case cases[] = {
        {model("big", 20), host(16), false,
         "This model requires approximately 20.0 GB of memory, but your system only has 16.0 GB of RAM. Models "
         "larger than 12.8 GB (80% of system RAM) are filtered out."},
        {model("user.big", 20), host(16), false, ""},
        {model("extra.big", 20), host(16), false, ""},
        {upload, host(16), false, ""},
        {model("big", 20), host(16, 24), false, ""},
        {model("zero", 0), host(1), false, ""},
        {model("big", 20), host(0), false, ""},
        {streaming, host(64, 16), true, ""},
        {streaming, host(64, 6), true,
         "This model streams from disk but needs about 8.0 GB resident in GPU memory, and this device's largest "
         "memory pool is only 6.0 GB."},
        {model("s", 60), host(64, 16), true,
         "This model streams from disk but needs about 60.0 GB resident in GPU memory, and this device's largest "
         "memory pool is only 16.0 GB."},
        {model("gpt-oss-20b-RVB", 1), host(32), false,
         "The gpt-oss-20b-RVB model requires at least 48 GB of RAM. Your system has 32.0 GB."},
        {model("gpt-oss-20b-RVB", 1), host(0), false, ""},
        {model("qwen3.6-moe-35b-a3b-RVB", 1), host(48), false,
         "The qwen3.6-moe-35b-a3b-RVB model requires at least 64 GB of RAM. Your system has 48.0 GB."},
    };
    // Each case is filtered as a set of one model, so the first entry of the reasons belongs to
    // that model.
    for (const Case& c : cases) {
        HostAvailability h = c.host;
        h.recipes["llamacpp"].streams_from_disk = c.streams;
        const auto [kept, reasons] = filter_models_for_host(set_of({c.model}), [h] { return h; });
        EXPECT_EQ(reason_of(*reasons, c.model.name), c.reason) << c.model.name;
        EXPECT_EQ(kept.count(c.model.name), c.reason.empty() ? 1u : 0u) << c.model.name;
        if (!c.reason.empty()) {
            // A memory value of 1 marks an entry dropped by a memory rule; entries dropped because
            // of the recipe carry 0, as the next test checks.
            EXPECT_EQ(reasons->entries.front().memory, 1);
        }
    }
}

// The "user." prefix exempts a model from the RAM limit but not from an unusable recipe. An
// unsupported_reason gets the processor and operating system appended, while an
// availability_reason is passed on unchanged.
TEST(HostFitFilter, RecipeAvailabilityAppliesToScopedModelsToo) {
    HostAvailability h = host(64);
    h.recipes["llamacpp"].unsupported_reason = "No supported backend.";
    h.recipes["whispercpp"].availability_reason = "Install the backend first.";
    const auto [kept, reasons] =
        filter_models_for_host(set_of({model("user.a", 1), model("w", 1, "whispercpp"), model("c", 1, "cloud"),
                                       model("omni", 1, "collection.omni")}),
                               [h] { return h; });
    EXPECT_EQ(reason_of(*reasons, "user.a"),
              "No supported backend. Detected processor: Test CPU. Detected operating system: Test OS.");
    EXPECT_EQ(reason_of(*reasons, "w"), "Install the backend first.");
    // Both dropped models fail on their recipe, so it does not matter which of them comes first.
    EXPECT_EQ(reasons->entries.front().memory, 0);
    // The cloud and collection models stay, as their recipes have no entry in h.recipes.
    EXPECT_EQ(kept.size(), 2u);
    EXPECT_TRUE(reasons->hidden_models.count("user.a"));
}

// With a limit of 12.8 GB both 20 GB models go. whispercpp still has small-w at 1 GB, so llamacpp
// is the one recipe reported as emptied by memory.
TEST(HostFitFilter, MemoryHiddenRecipesAreThoseThatKeptNothing) {
    HostAvailability h = host(16);
    const auto [kept, reasons] = filter_models_for_host(
        set_of({model("big", 20), model("big-w", 20, "whispercpp"), model("small-w", 1, "whispercpp")}),
        [h] { return h; });
    EXPECT_EQ(reasons->memory_hidden_recipes, std::vector<std::string>{"llamacpp"});
    EXPECT_EQ(kept.size(), 1u);
}

// Turning filtering off bypasses the RAM limit (20 GB against 12.8 GB) and the unsupported recipe,
// but the checkpoint path check still applies.
TEST(HostFitFilter, DisabledFilteringKeepsEverythingButUnsafePaths) {
    HostAvailability h = host(16);
    h.disable_model_filtering = true;
    h.recipes["llamacpp"].unsupported_reason = "No supported backend.";
    ModelInfo unsafe = model("unsafe", 1);
    unsafe.checkpoints["main"] = "org/repo:../../../etc/passwd";
    const auto [kept, reasons] = filter_models_for_host(set_of({model("big", 20), unsafe}), [h] { return h; });
    EXPECT_TRUE(kept.count("big"));
    EXPECT_FALSE(kept.count("unsafe"));
    EXPECT_NE(reason_of(*reasons, "unsafe").find("outside the model cache"), std::string::npos);
}

// The first ':' splits the repository from the variant, so in "org/repo:a:b.gguf" the variant is
// "a:b.gguf". A text without a variant, or one that is an absolute path as a whole, passes.
TEST(HostFitFilter, RepositoryCheckpointsMustStayInsideTheCache) {
    // (checkpoint, why it names a file outside the cache; empty when it does not)
    const std::pair<const char*, const char*> cases[] = {
        {"org/repo:Q4_K_M", ""},
        {"org/repo:sub/model-Q4_K_M.gguf", ""},
        {"org/repo", ""},
        {"/abs/local/model.gguf", ""},  // a local path, not a repository checkpoint
        {"cloud-model-id", ""},
        {"org/repo:../escape.gguf",
         "the variant '../escape.gguf' has a '..' segment, so it names no file of the repository"},
        {"org/repo:/etc/passwd",
         "the variant '/etc/passwd' is an absolute path, so it names no file of the repository"},
        {"org/repo:sub\\..\\x.gguf",
         "the variant 'sub\\..\\x.gguf' holds a backslash, so it names no file of the repository"},
        {"org/repo:a//b.gguf", "the variant 'a//b.gguf' has an empty segment, so it names no file of the repository"},
        {"org/repo:a:b.gguf",
         "the variant 'a:b.gguf' holds a control character or a ':', so it names no file of the repository"},
        // A segment's misplaced byte is named only when no segment breaks the rule otherwise.
        {"org/repo:a:b/../c.gguf",
         "the variant 'a:b/../c.gguf' has a '..' segment, so it names no file of the repository"},
        {"../org/repo:Q4_K_M", "'../org/repo' is not a valid repository id, as it has a '..' segment"},
        {"org/..:Q4_K_M", "'org/..' is not a valid repository id, as it has a '..' segment"},
        {"org/./repo", "'org/./repo' is not a valid repository id, as it has a '.' segment"},
    };
    for (const auto& [checkpoint, reason] : cases) {
        EXPECT_EQ(unsafe_checkpoint_reason(checkpoint), reason) << checkpoint;
        ModelInfo m = model("m", 1);
        // The checkpoint is stored under "mmproj" to show that the model check looks beyond the
        // "main" entry.
        m.checkpoints["mmproj"] = checkpoint;
        EXPECT_EQ(checkpoint_path_problem(m).empty(), std::string(reason).empty()) << checkpoint;
    }
    // 256 is the first length over the limit of 255 bytes for one segment.
    const std::string long_segment(256, 'a');
    EXPECT_EQ(unsafe_checkpoint_reason("org/repo:sub/" + long_segment),
              "the variant 'sub/" + long_segment +
                  "' has a segment longer than 255 bytes, so it names no file of the repository");
}

// A dash at a segment's edge is as ambiguous as a double one: a-/b and a/-b would both become
// models--a---b. The check depends on recipe and source, so local imports and cloud ids may hold
// such names.
TEST(HostFitFilter, HubRepositoriesKeepACacheFolderOfTheirOwn) {
    // The folder writes each '/' as "--": org/b--c and org--b/c would share models--org--b--c.
    // (checkpoint, recipe, source, why the model is left out; empty when it is kept)
    const char* const shared = "names a repository whose cache folder could be another repository's";
    const std::tuple<const char*, const char*, const char*, const char*> cases[] = {
        {"org/b-c.d_e:Q4_0", "llamacpp", "huggingface", ""},
        {"org/b--c:Q4_0", "llamacpp", "huggingface", shared},
        {"org--b/c:Q4_0", "llamacpp", "modelscope", shared},
        {"a-/b:Q4_0", "llamacpp", "", shared},
        {"a/-b", "whispercpp", "huggingface", shared},
        {"org/repo:sub--dir/x--y.gguf", "llamacpp", "huggingface", ""},          // a variant names a file, not a folder
        {"models--Mine/snapshots/c/mine.gguf", "llamacpp", "local_upload", ""},  // a local import's own folder
        {"models--x/y.gguf", "llamacpp", "local_path", ""},
        {"vendor/model--large-", "cloud", "", ""},  // a provider's model id
    };
    for (const auto& [checkpoint, recipe, source, reason] : cases) {
        ModelInfo m = model("m", 1, recipe);
        m.source = source;
        m.checkpoints["main"] = checkpoint;
        // Searching for an empty string succeeds in any text, so for kept models this line proves
        // nothing and the next one does the checking.
        EXPECT_NE(checkpoint_path_problem(m).find(reason), std::string::npos) << checkpoint;
        EXPECT_EQ(checkpoint_path_problem(m).empty(), std::string(reason).empty()) << checkpoint;
    }
    EXPECT_EQ(shared_cache_folder_reason("org/b--c:Q4_0"),
              "'org/b--c' is not a valid repository id, as it has a segment holding '--', so its cache folder "
              "could be another repository's");
    EXPECT_EQ(shared_cache_folder_reason("a/-b"),
              "'a/-b' is not a valid repository id, as it has a segment that begins or ends with '-', so its cache "
              "folder could be another repository's");
    EXPECT_EQ(shared_cache_folder_reason("/abs/models--x/y.gguf"), "");
}

// The machine as a probe reads it: RAM given in the system-information text.
class InjectedFacts final : public HostSystemFacts {
public:
    nlohmann::json system_info() override {
        return {{"Physical Memory", "16.0 GB"}, {"Processor", "Test CPU"}, {"OS Version", "Test OS"}};
    }
    // Empty answers here and below mean that no recipe is refused, which leaves the memory rule as
    // the one reason to drop a model.
    std::string recipe_unsupported_reason(const std::string&) override { return {}; }
    std::string recipe_model_availability(const std::string&, const nlohmann::json&) override { return {}; }
};

// The probed "16.0 GB" must reach the filter as a number: 80% of it is 12.8 GB, so 14 GB is
// dropped and 12 GB stays.
TEST(HostFitFilter, ReasonsUseTheProbedRam) {
    InjectedFacts facts;
    auto models = set_of({model("big", 14), model("small", 12)});
    const auto [kept, reasons] =
        filter_models_for_host(models, [&] { return probe_backend_availability(models, facts); });
    EXPECT_TRUE(kept.count("small"));
    EXPECT_EQ(reason_of(*reasons, "big"),
              "This model requires approximately 14.0 GB of memory, but your system only has 16.0 GB of RAM. Models "
              "larger than 12.8 GB (80% of system RAM) are filtered out.");
}

}  // namespace
