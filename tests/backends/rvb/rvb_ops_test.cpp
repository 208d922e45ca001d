#include "server/backends/rvb/rvb_ops.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/backends/backend_registry.h"
#include "server/recipes/artifact_services.h"
#include "server/system_info/recipe_availability.h"
#include "server/utils/paths/path_utils.h"
#include "tests/support/fixed_system_info.h"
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

// Supplies a registry token and nothing else. The token picks the registry flag of the pull, and a
// call to fetch fails the test.
struct RegistryOnly : models::ArtifactFetchService {
    void fetch(const ModelInfo&, const std::function<bool(const models::DownloadProgress&)>&,
               const utils::HttpRequestCancel&) override {
        ADD_FAILURE() << "the tool fetches rvb models itself";
    }
    std::string registry_token_for(const ModelInfo&) const override { return "modelscope"; }
};

ModelInfo rvb_model(const std::string& checkpoint) {
    ModelInfo model{.name = "llama3.2-1b-RVB", .recipe = "rvb"};
    // An empty checkpoint leaves main out of the map, which makes a model that has no name to give
    // the tool.
    if (!checkpoint.empty()) model.checkpoints["main"] = checkpoint;
    return model;
}

class RvbOpsTest : public ::testing::Test {
protected:
    // The members exist before this body runs, so cache_ already has its path. In the destructor
    // the order is reversed: the override is cleared before the directory goes away.
    RvbOpsTest() { utils::set_cache_dir_override(cache_.path().string()); }
    ~RvbOpsTest() override { utils::set_cache_dir_override(""); }

    const BackendOps& ops_ = get_backend_ops("rvb");
    ScopedTempDir cache_;
    testing::RvbTool tool_;
    testing::ScopedConfig config_{testing::ScopedConfig::defaults_with()};
};

TEST_F(RvbOpsTest, TheRegistryHoldsTheRecipesPolicyAndAssets) {
    // Compares addresses, not contents: the registry has to hand out the very objects that the
    // accessor functions return.
    EXPECT_EQ(&ops_, &rvb_backend_ops());
    EXPECT_EQ(find_install_params("rvb"), &rvb_install_params());
    EXPECT_EQ(rvb_install_params().executable, "rvb");
    EXPECT_TRUE(ops_.owns_model_store());
    // The leading v is optional. Both spellings end up as 0.9.21 in the asset name.
    for (const char* version : {"v0.9.21", "0.9.21"}) {
        const ReleaseAsset asset = rvb_release_asset("npu", version);
        EXPECT_EQ(asset.repository, "Tessar/Riverbolt");
        EXPECT_EQ(asset.asset_name, "riverbolt_0.9.21_linux_x86_64.zip");
        EXPECT_EQ(asset.release_tag, "");
        EXPECT_EQ(asset.extract, "");
    }
    // A backend other than npu has no asset. Joining the two strings checks in one step that both
    // are empty.
    const ReleaseAsset none = rvb_release_asset("system", "v1");
    EXPECT_EQ(none.repository + none.asset_name, "");
    // The checkpoint comes back unchanged and not as a file path, because the tool looks its
    // models up by name.
    EXPECT_EQ(ops_.resolve_checkpoint_path(rvb_model("llama3.2:1b"), {.checkpoint = "llama3.2:1b"}), "llama3.2:1b");
}

TEST_F(RvbOpsTest, DownloadedInstalledAndVersionComeFromTheTool) {
    // The bin setting is not there yet, so the backend is not installed and the model counts as
    // not downloaded, while the recorded version is still handed back.
    EXPECT_FALSE(ops_.install_state("npu", true).first);
    EXPECT_EQ(ops_.resolve_backend_version("npu", "v0.9.20"), "v0.9.20");
    EXPECT_FALSE(ops_.is_model_downloaded(rvb_model("llama3.2:1b"), {}));

    ScopedEnv bin("NIMBARI_RVB_NPU_BIN", tool_.program().string());
    // The second entry has no installed key. qwen3:0.6b is therefore listed, yet must count as not
    // downloaded.
    tool_.set_models(json::array({{{"name", "llama3.2:1b"}, {"installed", true}}, {{"name", "qwen3:0.6b"}}}));
    EXPECT_EQ(ops_.install_state("npu", false), std::make_pair(true, std::string()));
    EXPECT_TRUE(ops_.is_model_downloaded(rvb_model("llama3.2:1b"), {}));
    EXPECT_FALSE(ops_.is_model_downloaded(rvb_model("qwen3:0.6b"), {}));
    EXPECT_FALSE(ops_.is_model_downloaded(rvb_model(""), {}));
    // The recorded version is kept; only an empty or unknown one asks the tool.
    const size_t asked = tool_.calls_of("version").size();
    EXPECT_EQ(ops_.resolve_backend_version("npu", "v0.9.20"), "v0.9.20");
    EXPECT_EQ(tool_.calls_of("version").size(), asked);
    EXPECT_EQ(ops_.resolve_backend_version("npu", "unknown"), "v0.9.21");
}

TEST_F(RvbOpsTest, DownloadAndDeleteGoThroughTheTool) {
    ScopedEnv bin("NIMBARI_RVB_NPU_BIN", tool_.program().string());
    // A pull first checks that the backend is ready, which takes a host with the NPU besides the
    // bin setting.
    testing::ScopedSystemInfo system(testing::npu_host, build_recipes_info);
    tool_.set_models(json::array({{{"name", "llama3.2:1b"}, {"installed", false}}}));
    try {
        // The empty context carries no fetch service, so the registry cannot be resolved. The
        // error has to come before any pull starts.
        ops_.download_model(rvb_model("llama3.2:1b"), true, {}, {});
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No fetch service while resolving the download source for: llama3.2:1b");
    }
    EXPECT_TRUE(tool_.calls_of("pull").empty());

    RegistryOnly fetch;
    int reports = 0;
    // Passing false for keeping the present model becomes --force, and the token modelscope
    // becomes --modelscope 1. The callback counts its calls and returns true each time, since
    // ++reports is at least 1.
    ops_.download_model(rvb_model("llama3.2:1b"), false, [&](const models::DownloadProgress&) { return ++reports > 0; },
                        {.fetch_service = &fetch});
    EXPECT_EQ(tool_.calls_of("pull").back(), json::array({"pull", "llama3.2:1b", "--force", "--modelscope", "1"}));
    EXPECT_GT(reports, 1);
    EXPECT_EQ(tool_.models()[0]["installed"], true);

    // A cancel of the context stops the pull too.
    tool_.set_control({{"pull_silent", true}});
    // The flag is set before the call. With a silent tool and no callback there is no progress
    // report that could end the pull, so the flag has to.
    std::atomic<bool> cancel{true};
    EXPECT_THROW(ops_.download_model(rvb_model("llama3.2:1b"), false, {},
                                     {.fetch_service = &fetch, .cancel = {.cancelled = &cancel}}),
                 std::runtime_error);

    ops_.delete_model(rvb_model("llama3.2:1b"));
    EXPECT_EQ(tool_.models()[0]["installed"], false);
    // Without a main checkpoint there is no name to delete, and that is an exception, not a silent
    // success.
    EXPECT_THROW(ops_.delete_model(rvb_model("")), std::runtime_error);
}

TEST_F(RvbOpsTest, RefreshReadsTheContextWindowOfTheToolsConfig) {
    testing::write_file(cache_.path() / "config.json", R"({"max_position_embeddings": 8192})");
    ModelInfo model = rvb_model("llama3.2:1b");
    // The recorded config path is what gets read, so the file needs no model directory around it.
    // The result, 8192, is written into the model passed in.
    model.resolved_paths["config"] = (cache_.path() / "config.json").string();
    ops_.refresh_model_info(model, {});
    EXPECT_EQ(model.max_context_window, 8192);
}

}  // namespace
}  // namespace nimbo::backends::rvb
