/*
 * Checks that the table of backend descriptions, the recipe table and the lookup functions agree
 * with each other, and that each recipe name builds the expected server class. The first test
 * walks the whole registry and compares by address, so a lookup that returned an equal copy would
 * fail. The later tests pin down single recipes: their server class, child program name, policy
 * object and install parameters. The last one fixes what the lookups return for names that have no
 * entry. Servers are created here but never loaded, so no backend process is needed.
 */
#include "server/backends/backend_registry.h"

#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "server/backends/cloud/cloud_server.h"
#include "server/backends/llamacpp/llamacpp_server.h"
#include "server/backends/llamacpp/llamacpp_zunk_server.h"
#include "server/backends/quillon/quillon_server.h"
#include "server/backends/rvb/rvb_server.h"
#include "server/backends/speech/kokoro_server.h"
#include "server/backends/speech/moonshine_server.h"
#include "server/backends/speech/whispercpp_server.h"
#include "server/backends/talvorai_llm/talvorai_llm_server.h"
#include "server/backends/tessarfpx/tessarfpx_server.h"
#include "server/recipes/backend_args.h"
#include "server/recipes/backend_install_params.h"
#include "server/recipes/model_info.h"
#include "server/router/router.h"

namespace nimbo::backends {
namespace {

// Each backend's description is whole, the lookups answer from it, and the recipe table holds
// the same rows in the same order.
TEST(BackendRegistry, EveryBackendIsDescribedWholeAndTheRecipeTableHoldsItsRow) {
    const auto& descriptions = backend_registry();
    ASSERT_FALSE(descriptions.empty());
    ASSERT_EQ(recipe_defs().size(), descriptions.size());
    std::set<std::string> names;
    // The index is needed because row i of recipe_defs() must belong to description i; the same
    // rows in another order would fail.
    for (size_t i = 0; i < descriptions.size(); ++i) {
        const BackendDescription& description = *descriptions[i];
        const RecipeDef& row = description.recipe;
        SCOPED_TRACE(row.name);
        // insert() reports false in second when the name is already in the set, which is how a
        // duplicate recipe name is caught.
        EXPECT_TRUE(names.insert(row.name).second) << "described twice";
        EXPECT_EQ(recipe_defs()[i], &row);
        EXPECT_EQ(find_recipe_def(row.name), &row);

        // A fatal assertion, because the next line calls through this pointer.
        ASSERT_NE(description.ops, nullptr);
        EXPECT_EQ(&get_backend_ops(row.name), &description.ops());

        // A recipe with backends to install has its install parameters.
        ASSERT_EQ(description.install_params != nullptr, !row.backends.empty());
        // A recipe without backends has no install_params function, so params stays null and the
        // lookup on the next line must return null too.
        const BackendInstallParams* params = description.install_params ? &description.install_params() : nullptr;
        EXPECT_EQ(find_install_params(row.name), params);
        if (params != nullptr) {
            EXPECT_EQ(params->recipe, row.name);
        }

        // The row's own flags are refused in the "*_args" texts of its settings section.
        for (const std::string& flag : row.forbidden_flags) {
            // The flag is given a dummy value, as a user would type it. A non-empty result is the
            // refusal message, so an empty string would mean the flag was let through.
            EXPECT_NE(check_forbidden_args(recipe_section_key(row) + "_args", flag + " x"), "") << flag;
        }

        ASSERT_NE(description.factory, nullptr);
        // The server receives the address of this object, so it is declared first and outlives the
        // server within each pass.
        const ModelInfo model{.name = "m", .recipe = row.name};
        const std::unique_ptr<WrappedServer> server =
            create_server_for_recipe(row.name, {.log_level = "info", .model = &model});
        ASSERT_NE(server, nullptr);
        EXPECT_EQ(server->recipe_def(), &row);
        // Creating a server must not start its child process; that is left to a later load.
        EXPECT_FALSE(server->is_alive());
    }
}

TEST(BackendRegistry, ServerClassesAndNamesFollowTheRecipe) {
    // The provider is taken from the model, not from the recipe name, so the cloud server can
    // report "acme".
    const ModelInfo model{.name = "c", .recipe = "cloud", .cloud_provider = "acme"};
    auto cloud = create_server_for_recipe("cloud", {.log_level = "info", .model = &model});
    auto* cloud_server = dynamic_cast<CloudServer*>(cloud.get());
    ASSERT_NE(cloud_server, nullptr);
    EXPECT_EQ(cloud_server->provider(), "acme");
    EXPECT_EQ(cloud->recipe_def(), find_recipe_def("cloud"));

    // Empty creation parameters, with no model at all, are enough to build these servers.
    auto llama = create_server_for_recipe("llamacpp", {});
    EXPECT_NE(dynamic_cast<LlamaCppServer*>(llama.get()), nullptr);
    // The row names the Windows program; the child here has no suffix.
    EXPECT_EQ(llama->name(), "llama-server");
    EXPECT_EQ(create_server_for_recipe("murmelo", {})->name(), "murmelo-server");
    EXPECT_EQ(create_server_for_recipe("sd-cpp", {})->name(), "sd-server");
    for (const char* recipe : {"openmoss", "thinksound", "acestep", "trellis"})
        EXPECT_EQ(create_server_for_recipe(recipe, {})->name(), std::string(recipe) + "-server");
    // The temporary unique_ptr lives until the end of the full expression, so the raw pointer is
    // valid for the cast and the comparison but must not be kept.
    EXPECT_NE(dynamic_cast<TalvorAiLlmServer*>(create_server_for_recipe("talvorai-llm", {}).get()), nullptr);
    auto quillon = create_server_for_recipe("quillon", {});
    EXPECT_NE(dynamic_cast<quillon::QuillonServer*>(quillon.get()), nullptr);
    EXPECT_EQ(quillon->name(), "quillon-serve");
    EXPECT_EQ(quillon->recipe_def(), find_recipe_def("quillon"));
    EXPECT_NE(dynamic_cast<RvbServer*>(create_server_for_recipe("rvb", {}).get()), nullptr);
}

TEST(BackendRegistry, LlamaCppFamilyHasItsOwnServersPoliciesAndInstallParams) {
    EXPECT_NE(dynamic_cast<LlamaCppZunkServer*>(create_server_for_recipe("llamacpp-zunk", {}).get()), nullptr);
    EXPECT_NE(dynamic_cast<TessarFpxServer*>(create_server_for_recipe("tessarfpx", {}).get()), nullptr);
    for (const char* recipe : {"llamacpp", "llamacpp-zunk", "tessarfpx"}) {
        // Having its own policy object is judged by address: a recipe that fell back to the
        // default would return the very same object.
        EXPECT_NE(&get_backend_ops(recipe), &default_backend_ops()) << recipe;
        ASSERT_NE(find_install_params(recipe), nullptr) << recipe;
        EXPECT_EQ(find_install_params(recipe)->recipe, recipe);
        // The three recipes have separate server entries and parameters but share one executable
        // name.
        EXPECT_EQ(find_install_params(recipe)->executable, "llama-server");
    }
}

TEST(BackendRegistry, SpeechRecipesHaveTheirServersPoliciesAndInstallParams) {
    EXPECT_NE(dynamic_cast<WhisperCppServer*>(create_server_for_recipe("whispercpp", {}).get()), nullptr);
    EXPECT_NE(dynamic_cast<MoonshineServer*>(create_server_for_recipe("moonshine", {}).get()), nullptr);
    EXPECT_NE(dynamic_cast<KokoroServer*>(create_server_for_recipe("kokoro", {}).get()), nullptr);
    // Moonshine is left out here because it uses the default policy, which the last test checks.
    EXPECT_NE(&get_backend_ops("whispercpp"), &default_backend_ops());
    EXPECT_NE(&get_backend_ops("kokoro"), &default_backend_ops());
    const std::pair<const char*, const char*> programs[] = {
        {"whispercpp", "whisper-server"}, {"moonshine", "moonshine-server"}, {"kokoro", "koko"}};
    for (const auto& [recipe, program] : programs) {
        // Fatal, since the following lines dereference the result.
        ASSERT_NE(find_install_params(recipe), nullptr) << recipe;
        EXPECT_EQ(find_install_params(recipe)->executable, program);
        EXPECT_TRUE(find_install_params(recipe)->asset) << recipe;
    }
}

TEST(BackendRegistry, UnknownNamesAreNotErrors) {
    EXPECT_EQ(create_server_for_recipe("nope", {}), nullptr);
    EXPECT_EQ(create_server_for_recipe("LlamaCpp", {}), nullptr);  // exact match only
    EXPECT_EQ(find_install_params("nope"), nullptr);
    // "cloud" is a known recipe with nothing to install, so a null result here does not prove that
    // a name is unknown.
    EXPECT_EQ(find_install_params("cloud"), nullptr);
    EXPECT_NE(find_install_params("llamacpp"), nullptr);
    // Known recipes without a policy of their own and an unknown name get the same default object.
    // Callers therefore always have a usable reference, but cannot detect an unknown recipe from
    // it.
    for (const char* recipe : {"moonshine", "murmelo", "openmoss", "nope"})
        EXPECT_EQ(&get_backend_ops(recipe), &default_backend_ops()) << recipe;
}

}  // namespace
}  // namespace nimbo::backends
