// The environment overrides of the llama.cpp variants and the model files a
// container child is shown.

#include "server/backends/llamacpp/llamacpp_launch.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "server/utils/paths/path_utils.h"
#include "tests/support/fixed_system_info.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_temp_dir.h"

namespace {

using namespace nimbo::backends::llamacpp;
using Env = nimbo::EnvOverrides;

// The host's GPU family for the test's lifetime.
using FamilyOverride = nimbo::testing::ScopedGpuFamily;

// The SVM setting depends on both the family and the variant: kv501 gets it for the nightly
// variant, yet "vulkan" and "system" on the same family get an empty environment.
TEST(LlamaCppLaunch, TessarVariantsByGpuFamily) {
    {
        // The inner scope ends this override before the kv501 one begins, so the two never
        // overlap.
        FamilyOverride kv400("kv400");  // a family without runtime libraries or the SVM setting
        EXPECT_EQ(llamacpp_environment({.variant = "tessar-stable", .executable = "/b/llama-server"}), Env{});
    }
    FamilyOverride kv501("kv501");
    EXPECT_EQ(llamacpp_environment({.variant = "tessar-nightly", .executable = "/b/llama-server"}),
              (Env{{"OCL_SET_SVM_SIZE", "262144"}}));
    EXPECT_EQ(llamacpp_environment({.variant = "vulkan", .executable = "/b/llama-server"}), Env{});
    EXPECT_EQ(llamacpp_environment({.variant = "system", .executable = "/b/llama-server"}), Env{});
}

// The stable channel's child finds the installed GPU runtime through its
// library path, in front of what the server inherited.
TEST(LlamaCppLaunch, TheStableTessarChildGetsTheInstalledRuntimesDirectoriesFirst) {
    nimbo::testing::ScopedTempDir cache;
    // The override has to be in place before the environment is built, because the runtime is
    // looked for under the cache directory.
    nimbo::utils::set_cache_dir_override(cache.str());
    const std::filesystem::path runtime = cache.path() / "bin" / "basaltyn" / "kv501-7.1.0";
    // Creating these two paths also creates "lib" as a parent, so the three directories expected
    // below exist.
    std::filesystem::create_directories(runtime / "bin");
    std::filesystem::create_directories(runtime / "lib" / "llvm" / "bin");
    nimbo::testing::ScopedEnv inherited("LD_LIBRARY_PATH", "/usr/local/lib");
    // getenv may return null, which must not be passed to a std::string; an unset PATH is treated
    // as an empty one.
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    FamilyOverride kv501("kv501");
    const Env env = llamacpp_environment({.variant = "tessar-stable", .executable = "/b/llama-server"});
    // Replaced as soon as the environment is built, so that later tests do not resolve paths in a
    // directory that is deleted when this test ends.
    nimbo::utils::set_cache_dir_override("");
    const std::string dirs = (runtime / "bin").string() + ":" + (runtime / "lib").string() + ":" +
                             (runtime / "lib" / "llvm" / "bin").string();
    // With PATH set to /usr/bin the expected value is bin:lib:lib/llvm/bin:/usr/bin, with the full
    // runtime paths. An empty PATH must leave no trailing colon, since an empty entry would mean
    // the current directory. The order of the variables is compared too.
    EXPECT_EQ(env, (Env{{"PATH", path.empty() ? dirs : dirs + ":" + path},
                        {"LD_LIBRARY_PATH", dirs + ":/usr/local/lib"},
                        {"OCL_SET_SVM_SIZE", "262144"}}));
}

TEST(LlamaCppLaunch, CudaPutsItsFolderFirstAndKeepsAChosenDevice) {
    const std::string inherited = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The capture must exist before the call, as the message is logged while the environment is
    // built.
    nimbo::testing::LogCapture log;
    const Env env =
        llamacpp_environment({.variant = "cuda", .executable = "/opt/cuda/bin/llama-server", .device = "CUDA1"});
    // Stops the test before env[0] is read from an empty list. A size of one also shows that the
    // chosen device adds no variable of its own; it shows up in the log.
    ASSERT_EQ(env.size(), 1u);
    EXPECT_EQ(env[0].first, "PATH");
    EXPECT_EQ(env[0].second, inherited.empty() ? "/opt/cuda/bin" : "/opt/cuda/bin:" + inherited);
    EXPECT_TRUE(log.contains("Using explicit llama.cpp CUDA device selection: CUDA1"));
}

TEST(LlamaCppLaunch, TheChildNamesItsModelByAnAliasItKeepsWhole) {
    EXPECT_EQ(llamacpp_environment({.variant = "vulkan", .executable = "/b/llama-server", .model_name = "tiny"}),
              (Env{{"LLAMA_ARG_ALIAS", "tiny"}}));
    // llama-server would split the list at commas and trim each name.
    const std::pair<const char*, const char*> aliases[] = {
        {"Qwen3-0.6B-GGUF", "Qwen3-0.6B-GGUF"}, {"a,b", "a_b"}, {" padded ", "padded"}, {" , ", "_"}, {"  ", ""}};
    // For " , " the outer spaces go and the comma becomes an underscore, giving "_"; two spaces
    // trim to nothing.
    for (const auto& [name, alias] : aliases) EXPECT_EQ(child_model_alias(name), alias) << name;
    // A blank name gives an empty alias, and then the variable is left out rather than set to an
    // empty value.
    EXPECT_EQ(llamacpp_environment({.variant = "vulkan", .executable = "/b/llama-server", .model_name = " "}), Env{});
}

TEST(LlamaCppLaunch, ContainerFilesListEveryShardMainFirst) {
    nimbo::testing::ScopedTempDir dir;
    // All three files are put on disk, though the call below names just the first shard and the
    // mmproj file; the second shard has to be found from the first.
    for (const char* name : {"m-00001-of-00002.gguf", "m-00002-of-00002.gguf", "mmproj.gguf"})
        std::ofstream((dir / name).string()) << "GGUF";
    const std::string first = (dir / "m-00001-of-00002.gguf").string();
    const std::string mmproj = (dir / "mmproj.gguf").string();
    // The two empty paths add no entries, and the shards stay together ahead of the mmproj file.
    EXPECT_EQ(container_model_files({first, mmproj, "", ""}),
              (std::vector<std::string>{first, (dir / "m-00002-of-00002.gguf").string(), mmproj}));
}

}  // namespace
