#include "server/backends/backend_registry.h"

#include <gtest/gtest.h>

#include "server/backends/cloud/cloud_server.h"
#include "server/backends/llamacpp/llamacpp_server.h"
#include "server/backends/llamacpp/zunk_server.h"
#include "server/backends/pending_servers.h"
#include "server/backends/quillon/quillon_server.h"
#include "server/backends/riverbolt/riverbolt_server.h"
#include "server/backends/speech/kokoro_server.h"
#include "server/backends/speech/moonshine_server.h"
#include "server/backends/speech/whisper_server.h"
#include "server/backends/talvorai/talvorai_server.h"
#include "server/backends/tessarfpx/tessarfpx_server.h"
#include "server/recipes/model_info.h"
#include "server/router/router.h"

namespace nimbo::backends {
namespace {

TEST(BackendRegistry, HoldsEveryRecipeInTableOrder) {
    const auto& entries = backend_registry();
    const auto& recipes = recipe_defs();
    ASSERT_EQ(entries.size(), 21u);
    ASSERT_EQ(entries.size(), recipes.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].recipe, recipes[i]);
        EXPECT_TRUE(entries[i].factory) << recipes[i]->name;
        EXPECT_NE(entries[i].ops, nullptr) << recipes[i]->name;
    }
}

// The recipes whose backend exists.
bool backend_built(const std::string& recipe) {
    return recipe == "llamacpp" || recipe == "llamacpp-zunk" || recipe == "tessarfpx" || recipe == "cloud" ||
           recipe == "sd-cpp" || recipe == "murmelo" || recipe == "whispercpp" || recipe == "moonshine" ||
           recipe == "kokoro" || recipe == "vllm" || recipe == "quillon" || recipe == "openmoss" ||
           recipe == "thinksound" || recipe == "acestep" || recipe == "trellis" || recipe == "rvb" ||
           recipe == "talvorai-llm" || recipe == "ds4" || recipe == "brassling" || recipe == "gufo" ||
           recipe == "onnxruntime";
}

// Every recipe's server is created with its record and refuses to load,
// naming the recipe, until its backend exists.
TEST(BackendRegistry, EveryRecipeCreatesItsServerWhichRefusesLoad) {
    const ModelInfo model{.name = "m", .recipe = "x"};
    for (const RecipeDef* def : recipe_defs()) {
        if (backend_built(def->name)) continue;
        auto server = create_server_for_recipe(def->name, {.log_level = "info", .model = &model});
        ASSERT_NE(server, nullptr) << def->name;
        EXPECT_EQ(server->recipe_def, def);
        EXPECT_FALSE(server->is_alive());
        try {
            server->load("m", model, {}, true);
            ADD_FAILURE() << def->name << " loaded";
        } catch (const UnsupportedOperationException& error) {
            EXPECT_NE(std::string(error.what()).find("'" + def->name + "'"), std::string::npos) << error.what();
            EXPECT_EQ(error.error_type(), "unsupported_operation");
        }
        EXPECT_EQ(server->backend_health(), "stopped");
    }
}

TEST(BackendRegistry, ServerClassesAndNamesFollowTheRecipe) {
    const ModelInfo model{.name = "c", .recipe = "cloud", .cloud_provider = "acme"};
    auto cloud = create_server_for_recipe("cloud", {.log_level = "info", .model = &model});
    auto* cloud_server = dynamic_cast<CloudServer*>(cloud.get());
    ASSERT_NE(cloud_server, nullptr);
    EXPECT_EQ(cloud_server->provider(), "acme");
    EXPECT_EQ(cloud->recipe_def, find_recipe_def("cloud"));

    auto llama = create_server_for_recipe("llamacpp", {});
    EXPECT_NE(dynamic_cast<LlamaCppServer*>(llama.get()), nullptr);
    // The row names the Windows program; the child here has no suffix.
    EXPECT_EQ(llama->name(), "llama-server");
    EXPECT_EQ(create_server_for_recipe("murmelo", {})->name(), "murmelo-server");
    EXPECT_EQ(create_server_for_recipe("sd-cpp", {})->name(), "sd-server");
    for (const char* recipe : {"openmoss", "thinksound", "acestep", "trellis"})
        EXPECT_EQ(create_server_for_recipe(recipe, {})->name(), std::string(recipe) + "-server");
    EXPECT_NE(dynamic_cast<TalvorAIServer*>(create_server_for_recipe("talvorai-llm", {}).get()), nullptr);
    auto quillon = create_server_for_recipe("quillon", {});
    EXPECT_NE(dynamic_cast<quillon::QuillonServer*>(quillon.get()), nullptr);
    EXPECT_EQ(quillon->name(), "quillon-serve");
    EXPECT_EQ(quillon->recipe_def, find_recipe_def("quillon"));
    EXPECT_NE(dynamic_cast<RiverboltServer*>(create_server_for_recipe("rvb", {}).get()), nullptr);
}

TEST(BackendRegistry, LlamaCppFamilyHasItsOwnServersPoliciesAndInstallParams) {
    EXPECT_NE(dynamic_cast<ZunkServer*>(create_server_for_recipe("llamacpp-zunk", {}).get()), nullptr);
    EXPECT_NE(dynamic_cast<TessarFpxServer*>(create_server_for_recipe("tessarfpx", {}).get()), nullptr);
    for (const char* recipe : {"llamacpp", "llamacpp-zunk", "tessarfpx"}) {
        EXPECT_NE(&get_backend_ops(recipe), &default_backend_ops()) << recipe;
        ASSERT_NE(find_install_params(recipe), nullptr) << recipe;
        EXPECT_EQ(find_install_params(recipe)->recipe, recipe);
        EXPECT_EQ(find_install_params(recipe)->executable, "llama-server");
    }
}

TEST(BackendRegistry, SpeechRecipesHaveTheirServersPoliciesAndInstallParams) {
    EXPECT_NE(dynamic_cast<WhisperServer*>(create_server_for_recipe("whispercpp", {}).get()), nullptr);
    EXPECT_NE(dynamic_cast<MoonshineServer*>(create_server_for_recipe("moonshine", {}).get()), nullptr);
    EXPECT_NE(dynamic_cast<KokoroServer*>(create_server_for_recipe("kokoro", {}).get()), nullptr);
    EXPECT_NE(&get_backend_ops("whispercpp"), &default_backend_ops());
    EXPECT_NE(&get_backend_ops("kokoro"), &default_backend_ops());
    const std::pair<const char*, const char*> programs[] = {
        {"whispercpp", "whisper-server"}, {"moonshine", "moonshine-server"}, {"kokoro", "koko"}};
    for (const auto& [recipe, program] : programs) {
        ASSERT_NE(find_install_params(recipe), nullptr) << recipe;
        EXPECT_EQ(find_install_params(recipe)->executable, program);
        EXPECT_TRUE(find_install_params(recipe)->asset) << recipe;
    }
}

TEST(BackendRegistry, UnknownNamesAreNotErrors) {
    EXPECT_EQ(create_server_for_recipe("nope", {}), nullptr);
    EXPECT_EQ(create_server_for_recipe("LlamaCpp", {}), nullptr);  // exact match only
    EXPECT_EQ(find_install_params("nope"), nullptr);
    EXPECT_EQ(find_install_params("cloud"), nullptr);
    EXPECT_NE(find_install_params("llamacpp"), nullptr);
    for (const char* recipe : {"moonshine", "murmelo", "openmoss", "nope"})
        EXPECT_EQ(&get_backend_ops(recipe), &default_backend_ops()) << recipe;
}

}  // namespace
}  // namespace nimbo::backends
