// The "quillon" recipe's policy: preset limits, checkpoint checks, the
// download state, download and deletion through the bundle store, and the
// release asset of the zunk backend.

#include "server/backends/quillon/quillon_ops.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/backends/backend_registry.h"
#include "server/backends/quillon/quillon_store.h"
#include "server/models/artifacts/artifact_sources.h"
#include "server/recipes/artifact_services.h"
#include "server/system_info/recipe_availability.h"
#include "tests/support/log_capture.h"
#include "tests/support/quillon_bundles.h"
#include "tests/support/scoped_temp_dir.h"

namespace nimbo::backends::quillon {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The fetch service of the model store as the policy sees it.
struct Fetch : models::ArtifactFetchService {
    // This recipe downloads through its own bundle store, so a call here is a mistake. ADD_FAILURE
    // marks the test as failed but lets it run on.
    void fetch(const ModelInfo&, const std::function<bool(const models::DownloadProgress&)>&,
               const utils::HttpRequestCancel&) override {
        ADD_FAILURE() << "the store's own download is not used";
    }
    // A model without a source falls back to Hugging Face; the refusal test sets another source to
    // see it turned down.
    std::string registry_token_for(const ModelInfo& model) const override {
        return model.registry_source.empty() ? "huggingface" : model.registry_source;
    }
    // Points into this object, so the fetch service has to outlive the contexts that refer to it.
    // The fixture holds it for the whole test.
    const models::ArtifactSourceBinder* source_binder() const override { return &binder; }
    models::ArtifactSourceBinder binder;
};

class QuillonOpsTest : public ::testing::Test {
protected:
    // All members exist before this body runs, so the hub is in place and the checkpoint names the
    // fixture's bundle before a test makes its first call.
    QuillonOpsTest() {
        hub.use_in_this_process();
        model.checkpoints["main"] = bundle.repo;
    }
    BackendOpsContext context() { return {.fetch_service = &fetch}; }
    // Gives the refusal's text, or an empty string when the download went through. It uses a
    // context that has a fetch service, so the case without one needs its own call.
    std::string download_refusal(const ModelInfo& info) {
        try {
            ops.download_model(info, false, {}, context());
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }

    testing::ScopedTempDir cache;
    // Points the Hugging Face cache at the temporary directory, so downloads and deletions stay
    // away from the user's real cache. It reads cache, which must therefore be declared first.
    testing::ScopedEnv hub_cache{"HF_HUB_CACHE", cache.str()};
    testing::ModelHub hub;
    testing::QuillonBundleFixture bundle;
    Fetch fetch;
    ModelInfo model{.name = "user.chat", .recipe = "quillon"};
    const BackendOps& ops = get_backend_ops("quillon");
};

TEST_F(QuillonOpsTest, TheStoreAnswersForTheModelFromDownloadToDeletion) {
    // Puts the bundle on the hub, not in the cache, so the model still counts as not downloaded
    // and its path is empty.
    testing::write_quillon_bundle(hub.fixtures(), bundle);
    EXPECT_TRUE(ops.owns_model_store());
    EXPECT_FALSE(ops.is_model_downloaded(model, {}));
    EXPECT_EQ(ops.resolve_checkpoint_path(model, {.checkpoint = bundle.repo}), "");
    ops.download_model(model, false, {}, context());
    const fs::path dir = quillon_bundle_dir(bundle.repo);
    EXPECT_TRUE(ops.is_model_downloaded(model, {}));
    EXPECT_EQ(ops.resolve_checkpoint_path(model, {.checkpoint = bundle.repo}), dir.string());
    // A malformed id gives an empty path here, whereas a download with one throws.
    EXPECT_EQ(ops.resolve_checkpoint_path(model, {.checkpoint = "not/an/id"}), "");

    // With do_not_upgrade a complete bundle is not asked for again.
    hub.clear_requests();
    // The second argument is do_not_upgrade. The request log was cleared just before, so an empty
    // log means that not even a check for a newer revision was sent.
    ops.download_model(model, true, {}, context());
    EXPECT_TRUE(hub.requests().empty());

    ops.delete_model(model);
    EXPECT_FALSE(ops.is_model_downloaded(model, {}));
    // Deletion removes the repository's whole cache directory, not only the bundle directory
    // inside it.
    EXPECT_FALSE(fs::exists(quillon_repo_cache_dir(bundle.repo)));
}

TEST_F(QuillonOpsTest, DownloadRefusals) {
    // A checkpoint that is not org/name never reaches the registry.
    EXPECT_EQ(download_refusal(ModelInfo{.name = "x", .recipe = "quillon"}), "Not an org/name repository id: ");
    // The empty context carries no fetch service, so the source cannot be looked up and the error
    // names the repository.
    EXPECT_EQ(
        [&] {
            try {
                ops.download_model(model, false, {}, {});
            } catch (const std::exception& e) {
                return std::string(e.what());
            }
            return std::string();
        }(),
        "No fetch service while resolving the download source for: " + bundle.repo);
    ModelInfo scope = model;
    scope.registry_source = "modelscope";
    EXPECT_EQ(download_refusal(scope), "Quillon bundles download from Hugging Face only");
    // Covers all the refusals above: each one came before any request to the hub.
    EXPECT_TRUE(hub.requests().empty());

    // Without a checkpoint the question "is it downloaded" has a plain answer, no, but deletion
    // throws, as there is no repository to delete.
    ModelInfo none{.name = "x", .recipe = "quillon"};
    EXPECT_FALSE(ops.is_model_downloaded(none, {}));
    EXPECT_THROW(ops.delete_model(none), std::invalid_argument);
}

TEST_F(QuillonOpsTest, CheckpointsNameWholeRepositories) {
    EXPECT_EQ(ops.validate_checkpoint("org/name"), "");
    // A variant after the colon gets its own message, because the part before it is a valid id.
    // The names below fail on their form: a third part, an empty name, a space.
    EXPECT_EQ(ops.validate_checkpoint("org/name:Q4"),
              "Quillon checkpoints name a whole bundle repository (org/name), without a variant");
    for (const char* bad : {"org/name/extra", "org/", "org/na me"})
        EXPECT_EQ(ops.validate_checkpoint(bad), std::string("Not an org/name repository id: ") + bad);
}

TEST_F(QuillonOpsTest, TheDevicesPresetGivesTheModelsLimits) {
    testing::write_quillon_bundle(hub.fixtures(), bundle);
    ops.download_model(model, false, {}, context());
    {
        testing::ScopedSystemInfo gpu(testing::quillon_gpu_host(), build_recipes_info);
        ModelInfo info = model;
        // A value set beforehand shows that the preset overwrites the limit and does not just fill
        // an empty one: 7 becomes 4096.
        info.max_output_tokens = 7;
        ops.refresh_model_info(info, {});
        EXPECT_EQ(info.max_context_window, 32768);
        EXPECT_EQ(info.max_output_tokens, 4096);
    }
    // Without a device key the quick start cannot be read: a warning, nothing changed.
    testing::ScopedSystemInfo none([] { return std::make_unique<testing::FixedSystemInfo>(); }, build_recipes_info);
    // Starts after the successful refresh, so the warnings found below come from the two refreshes
    // that fail.
    nimbo::testing::LogCapture log;
    ModelInfo info = model;
    ops.refresh_model_info(info, {});
    EXPECT_EQ(info.max_context_window, 0);
    // The message ends in "for " with nothing after it, because the device key is empty on this
    // host.
    EXPECT_TRUE(
        log.contains("Cannot read the card for " + bundle.repo + ": Quillon bundle records no Quick start for "))
        << log.text();
    // A failed refresh is logged and not thrown, even when the model names no repository at all.
    ModelInfo bare{.name = "x", .recipe = "quillon"};
    ops.refresh_model_info(bare, {});
    EXPECT_TRUE(log.contains("Cannot read the card for : Not an org/name repository id: ")) << log.text();
}

TEST(QuillonLimits, PresetsAndExecutionLimits) {
    // With a single preset an empty name selects it. A name that does not exist gives 0, which
    // stands for "no limit known", and does not fall back to the only preset.
    const json one = {{"presets", {{"only", {{"execution", {{"context_capacity", 131072}, {"max_tokens", 0}}}}}}}};
    EXPECT_EQ(quillon_preset_limits(one, "").context_capacity, 131072);
    EXPECT_EQ(quillon_preset_limits(one, "").max_tokens, 0);
    EXPECT_EQ(quillon_preset_limits(one, "other").context_capacity, 0);
    // With two presets an empty name is ambiguous and gives 0, though both hold the same limits;
    // naming one works again.
    json two = one;
    two["presets"]["second"] = one["presets"]["only"];
    EXPECT_EQ(quillon_preset_limits(two, "").context_capacity, 0);
    EXPECT_EQ(quillon_preset_limits(two, "second").context_capacity, 131072);
    // Only a JSON integer that is not negative counts. 131072.0 is a float and "131072" a string,
    // so both give 0, as do -1 and true, without an exception.
    for (const json& value : {json(131072.0), json("131072"), json(-1), json(true)})
        EXPECT_EQ(quillon_execution_limits({{"execution", {{"context_capacity", value}}}}).context_capacity, 0)
            << value.dump();
    EXPECT_EQ(quillon_preset_limits(json::array(), "").context_capacity, 0);
}

TEST(QuillonInstall, TheZunkWheelOfThisPlatform) {
    const BackendInstallParams& params = quillon_install_params();
    // The addresses are compared: every call, and the lookup through the registry, must give the
    // same object and not an equal copy.
    EXPECT_EQ(&params, &quillon_install_params());
    EXPECT_EQ(find_install_params("quillon"), &params);
    EXPECT_EQ(params.recipe, "quillon");
    EXPECT_EQ(params.executable, "quillon-serve");
    EXPECT_FALSE(params.supports_split_archive);
    // A release tag may carry a leading "v" but the wheel's file name does not, so both spellings
    // lead to the same asset.
    for (const char* version : {"v1.2.3", "1.2.3"}) {
        const ReleaseAsset asset = quillon_release_asset("zunk", version);
        EXPECT_EQ(asset.repository, "Tessar/zunk-system");
        EXPECT_EQ(asset.asset_name, "zunk_quillon-1.2.3-py3-none-linux_x86_64.whl");
        EXPECT_EQ(asset.extract, "zunk_quillon-1.2.3.data/scripts");
    }
    // Only one "v" is taken off: "vv2" becomes "v2", not "2".
    EXPECT_EQ(quillon_release_asset("zunk", "vv2").extract, "zunk_quillon-v2.data/scripts");
    // Backend names are matched exactly, so "Zunk" with a capital is as unknown as "tessar".
    for (const char* backend : {"tessar", "Zunk"}) {
        try {
            quillon_release_asset(backend, "1");
            // Reached only if the call above did not throw; the message then names the backend
            // that was wrongly accepted.
            ADD_FAILURE() << backend;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), std::string("Quillon has no '") + backend + "' backend");
        }
    }
}

}  // namespace
}  // namespace nimbo::backends::quillon
