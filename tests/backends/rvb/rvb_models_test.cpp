#include "server/backends/rvb/rvb_models.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/system_info/recipe_availability.h"
#include "server/utils/paths/path_utils.h"
#include "tests/support/fixed_system_info.h"
#include "tests/support/log_capture.h"
#include "tests/support/npu_tools.h"
#include "tests/support/scoped_config.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace nimbo::backends::rvb {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ScopedEnv;
using testing::ScopedTempDir;

// A host whose devices include the NPU exactly when `npu` says so.
std::unique_ptr<SystemInfo> host_with_npu(bool npu) {
    auto info = std::make_unique<testing::FixedSystemInfo>();
    // The untouched default stands for a host without the NPU, so just the positive case writes
    // fields. The error text is cleared together with setting the availability flag, so the two
    // agree.
    if (npu) {
        info->npu.available = true;
        info->npu.error.clear();
        info->family = "Fennic2";
    }
    return info;
}

TEST(RvbModelList, ElementsBecomeRvbModelsWithLabelsTypesAndConfigPaths) {
    ScopedTempDir store;
    // With the store variable on the temporary directory and HOME unset, the config can be found
    // in one place: the models directory under this store.
    ScopedEnv own("RVB_MODEL_PATH", store.path().string());
    ScopedEnv home("HOME", std::nullopt);
    const fs::path config = store.path() / "models" / "Some-Model-NPU2" / "config.json";
    testing::write_file(config, R"({"max_position_embeddings": 131072})");

    const json list = {{"models",
                        {{{"name", "llama3.2:1b"},
                          {"installed", true},
                          {"url", "https://hub/org/Some-Model-NPU2/tree/main?x=1"},
                          {"footprint", 1.7},
                          {"label", {"reasoning", 3, "tools"}}},
                         {{"name", "other:2b"}, {"installed", false}, {"url", "https://hub/org/Some-Model-NPU2"}},
                         {{"name", "Whisper-v3:turbo"}, {"installed", nullptr}, {"footprint", "1.7 GB"}},
                         {{"name", "embed-gemma:300m"}},
                         {{"name", "gate:d3"}, {"label", {"decision"}}},
                         {{"id", "no name"}}}}};
    const std::vector<ModelInfo> models = read_rvb_model_list(list.dump());
    // Six elements go in and five records come out, because the last one has an id but no name.
    ASSERT_EQ(models.size(), 5u);
    // The colon of the tool's name becomes a dash and -RVB is appended. The main checkpoint keeps
    // the tool's spelling, since that is the name its commands take.
    EXPECT_EQ(models[0].name, "llama3.2-1b-RVB");
    EXPECT_EQ(models[0].checkpoint("main"), "llama3.2:1b");
    EXPECT_EQ(models[0].recipe, "rvb");
    EXPECT_TRUE(models[0].suggested);
    EXPECT_TRUE(models[0].downloaded);
    // The directory name is taken from the URL: /tree/main and the query are cut off, which leaves
    // Some-Model-NPU2.
    EXPECT_EQ(models[0].resolved_checkpoint_path("config"), config.string());
    EXPECT_DOUBLE_EQ(models[0].size, 1.7);
    // The number 3 in the label array is dropped, the strings keep their order, and chat is added
    // at the end for a language model.
    EXPECT_EQ(models[0].labels, (std::vector<std::string>{"reasoning", "tools", "chat"}));
    EXPECT_EQ(models[0].type, ModelType::Llm);
    EXPECT_EQ(models[0].device, DEVICE_NPU);
    // Not installed: no config path even though the file is there.
    EXPECT_FALSE(models[1].downloaded);
    EXPECT_EQ(models[1].resolved_checkpoint_path("config"), "");
    // This element has no labels, so its type comes from the name Whisper-v3:turbo.
    EXPECT_EQ(models[2].type, ModelType::Transcription);
    EXPECT_FALSE(models[2].downloaded);
    // A footprint given as text, "1.7 GB", counts as size 0 and does not reject the element, just
    // as the null installed value above reads as false.
    EXPECT_EQ(models[2].size, 0);
    EXPECT_EQ(models[3].labels, std::vector<std::string>{"embeddings"});
    EXPECT_EQ(models[3].type, ModelType::Embedding);
    // The decision label pulls in classification and systemone behind it and sets the type. No
    // chat label is added here.
    EXPECT_EQ(models[4].labels, (std::vector<std::string>{"decision", "classification", "systemone"}));
    EXPECT_EQ(models[4].type, ModelType::Classification);
}

TEST(RvbModelList, ABadElementEndsTheListWithAWarningAndKeepsTheEarlierOnes) {
    testing::LogCapture log;
    // A string for installed is an error, where null was accepted in the test above. Reading stops
    // at b:1b, so the well-formed c behind it is lost too.
    const json list = {{"models", {{{"name", "a:1b"}}, {{"name", "b:1b"}, {"installed", "yes"}}, {{"name", "c"}}}}};
    const std::vector<ModelInfo> models = read_rvb_model_list(list.dump());
    ASSERT_EQ(models.size(), 1u);
    EXPECT_EQ(models[0].name, "a-1b-RVB");
    EXPECT_TRUE(log.contains("RVB model discovery failed: "));
    // Text that does not parse and a models value that is an object instead of an array both give
    // an empty list, without an exception reaching the caller.
    EXPECT_TRUE(read_rvb_model_list("not json").empty());
    EXPECT_TRUE(read_rvb_model_list(R"({"models": {}})").empty());
}

// Discovery asks the tool only while the backend is installed: here a host
// with an NPU and the tool named by the bin setting, and the same tool on a
// host without one.
TEST(RvbDiscovery, OnlyAnInstalledBackendIsAsked) {
    ScopedTempDir cache;
    // An empty cache directory leaves the bin setting and the faked host to decide the backend's
    // state.
    utils::set_cache_dir_override(cache.path().string());
    testing::RvbTool tool;
    tool.set_models(json::array({{{"name", "qwen3:0.6b"}, {"installed", true}}}));
    ScopedEnv bin("NIMBARI_RVB_NPU_BIN", tool.program().string());
    testing::ScopedConfig config(testing::ScopedConfig::defaults_with());
    {
        testing::ScopedSystemInfo host([] { return host_with_npu(false); }, build_recipes_info);
        EXPECT_EQ(get_npu_backend_state().state, "unsupported");
        EXPECT_TRUE(rvb_discover_models().empty());
        EXPECT_TRUE(tool.calls().empty());
        // For an unsupported host the state's message goes in parentheses behind a fixed text. The
        // states in RvbNotReady below put their message directly after the colon.
        EXPECT_EQ(rvb_not_ready_message(get_npu_backend_state()),
                  "RVB is not ready: this machine has no Corvane NPU (No Fennic NPU hardware detected)");
    }
    {
        testing::ScopedSystemInfo host([] { return host_with_npu(true); }, build_recipes_info);
        EXPECT_EQ(get_npu_backend_state().state, "installed");
        const std::vector<ModelInfo> models = rvb_discover_models();
        ASSERT_EQ(models.size(), 1u);
        EXPECT_EQ(models[0].name, "qwen3-0.6b-RVB");
        EXPECT_EQ(tool.calls_of("list").back(), json::array({"list", "--json"}));
    }
    // This override has no scoped guard, so it is undone by hand. The temporary directory is about
    // to be removed and must not stay configured as the cache.
    utils::set_cache_dir_override("");
}

TEST(RvbNotReady, TheStateMessageAndItsAction) {
    testing::ScopedSystemInfo host([] { return host_with_npu(true); }, build_recipes_info);
    EXPECT_EQ(rvb_not_ready_message({"installable", "", "Backend is supported but not installed.", ""}),
              "RVB is not ready: Backend is supported but not installed.");
    // A non-empty action follows the message after a full stop, giving "v2. Update". The empty
    // action above adds nothing, so that message keeps its own single full stop.
    EXPECT_EQ(rvb_not_ready_message({"update_available", "v1", "Newer upstream release available: v2", "Update"}),
              "RVB is not ready: Newer upstream release available: v2. Update");
}

TEST(RvbStore, RepositoryNamesModelDirectoriesAndConfigFiles) {
    // The name is the part after the organisation, cut before /tree or /resolve and freed of
    // trailing slashes. Text without any slash is returned whole.
    const std::pair<const char*, const char*> urls[] = {
        {"https://hub/org/Some-Model-NPU2/tree/main?x=1", "Some-Model-NPU2"},
        {"https://hub/org/Name/resolve/main/file#frag", "Name"},
        {"https://hub/org/Name///", "Name"},
        {"plain", "plain"},
    };
    for (const auto& [url, name] : urls) EXPECT_EQ(rvb_repo_dir_name(url), name) << url;

    ScopedTempDir home;
    // An empty RVB_MODEL_PATH counts as unset: the three directories under HOME remain and no
    // fourth appears.
    ScopedEnv own("RVB_MODEL_PATH", "");
    ScopedEnv profile("HOME", home.path().string());
    const std::vector<fs::path> dirs = rvb_model_dirs();
    ASSERT_EQ(dirs.size(), 3u);
    EXPECT_EQ(dirs[0], home.path() / ".rvb" / "models");
    EXPECT_EQ(dirs[1], home.path() / "Documents" / "rvb" / "models");
    EXPECT_EQ(dirs[2], home.path() / "rvb" / "models");
    // The config is written to the last directory first and then to the first one. The answer
    // moves to the first, so the order of the list is the search order and an earlier directory
    // wins.
    testing::write_file(dirs[2] / "M" / "config.json", "{}");
    EXPECT_EQ(find_rvb_model_config("M"), dirs[2] / "M" / "config.json");
    testing::write_file(dirs[0] / "M" / "config.json", "{}");
    EXPECT_EQ(find_rvb_model_config("M"), dirs[0] / "M" / "config.json");
    // Joined to a store path, an empty name or ".." would point at the store itself or its parent
    // instead of a model inside it, so both give an empty path.
    EXPECT_EQ(find_rvb_model_config(""), fs::path());
    EXPECT_EQ(find_rvb_model_config(".."), fs::path());
    ScopedEnv none("HOME", std::nullopt);
    EXPECT_TRUE(rvb_model_dirs().empty());
}

TEST(RvbStore, TheContextWindowOfALanguageModelsConfig) {
    ScopedTempDir dir;
    // A value inside text_config wins over the top-level one, so the second case gives 4096 and
    // not 131072. Negative and zero values, a root that is no object and unparsable text give 0.
    const std::pair<const char*, int64_t> cases[] = {
        {R"({"max_position_embeddings": 131072})", 131072},
        {R"({"max_position_embeddings": 131072.0, "text_config": {"max_position_embeddings": 4096}})", 4096},
        {R"({"max_position_embeddings": -1})", 0},
        {R"({"text_config": {"max_position_embeddings": 0}})", 0},
        {R"([1])", 0},
        {"not json", 0},
    };
    for (const auto& [text, expected] : cases) {
        testing::write_file(dir.path() / "config.json", text);
        ModelInfo model{.name = "m-RVB"};
        model.resolved_paths["config"] = (dir.path() / "config.json").string();
        EXPECT_EQ(read_rvb_max_context_window(model), expected) << text;
        // The file and its path stay as they were, so the type alone turns the answer to 0.
        model.type = ModelType::Embedding;
        EXPECT_EQ(read_rvb_max_context_window(model), 0);
    }
    EXPECT_EQ(read_rvb_max_context_window(ModelInfo{.name = "no config"}), 0);
}

TEST(RvbStore, StandingIsMissingInstalledOrOlderThanTheStoresVersion) {
    const json list = {{"models",
                        {{{"name", "a"}, {"installed", true}, {"version", "2"}, {"installed_version", "1"}},
                         {{"name", "b"}, {"installed", true}, {"version", "2"}, {"installed_version", "2"}},
                         {{"name", "c"}, {"installed", true}},
                         {{"name", "d"}, {"installed", false}, {"version", "2"}}}}};
    const std::string text = list.dump();
    // Packs both flags into a pair, so that one comparison checks and prints them together.
    auto standing = [&](const char* name) {
        const RvbModelStanding s = read_rvb_model_standing(text, name);
        return std::make_pair(s.installed, s.outdated);
    };
    // Outdated needs an installed model whose two versions differ as 2 and 1 do here. c has no
    // versions to compare, and d is not installed although the store offers version 2.
    EXPECT_EQ(standing("a"), std::make_pair(true, true));
    EXPECT_EQ(standing("b"), std::make_pair(true, false));
    EXPECT_EQ(standing("c"), std::make_pair(true, false));
    EXPECT_EQ(standing("d"), std::make_pair(false, false));
    // A name that is not in the list gets the same answer as a model that is listed but not
    // installed.
    EXPECT_EQ(standing("e"), std::make_pair(false, false));
    EXPECT_FALSE(read_rvb_model_standing("garbage", "a").installed);
}

}  // namespace
}  // namespace nimbo::backends::rvb
