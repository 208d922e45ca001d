/*
 * Runs the cloud rows against a model store that starts with one built-in model, with a fixed
 * listing in place of a provider's answer. A refresh puts names from the listing into the store's
 * snapshot and an evict takes them out again, so the tests read both the returned counts and the
 * snapshot. Both tests call snapshot() before the first refresh.
 */
#include "server/models/cloud/cloud_rows.h"

#include <gtest/gtest.h>

#include "server/models/store/store.h"
#include "tests/support/log_capture.h"

using nimbo::ModelInfo;
using nimbo::testing::LogCapture;
using namespace nimbo::models;

namespace {

ModelInfo cloud(const std::string& name, const std::string& provider, const std::string& recipe = "cloud") {
    ModelInfo m;
    m.name = name;
    m.recipe = recipe;
    m.cloud_provider = provider;
    m.downloaded = true;
    return m;
}

struct CloudFixture : ::testing::Test {
    ModelStore store{[] {
                         CompositionResult r;
                         ModelInfo builtin;
                         builtin.name = "taken";
                         builtin.recipe = "llamacpp";
                         r.models.emplace("taken", builtin);
                         return r;
                     },
                     nullptr};
    // Four entries, of which only gpt can be added. The others carry a name the store already
    // holds, a recipe other than cloud, and an empty name.
    std::vector<ModelInfo> listing = {cloud("gpt", "p"), cloud("taken", "p"), cloud("local", "p", "llamacpp"),
                                      cloud("", "p")};
    CloudRows rows{&store, [this](const std::string&) { return listing; }};
};

TEST_F(CloudFixture, RefreshAddsTheProvidersModelsOnce) {
    store.snapshot();
    LogCapture log;
    EXPECT_EQ(rows.refresh("p"), 1u);
    EXPECT_TRUE(log.contains("Cloud discovery for 'p' skipping 'taken': name already held (recipe=llamacpp)"));
    EXPECT_TRUE(log.contains("Refreshed cloud models for provider 'p': 1 model(s)"));
    // The provider's own row from the first refresh does not count as a held name, so the result
    // is 1 again, not 0.
    EXPECT_EQ(rows.refresh("p"), 1u);
    EXPECT_EQ(rows.count("p"), 1u);
    const auto& gpt = store.current_snapshot()->models.at("gpt");
    EXPECT_EQ(gpt.recipe_options.recipe, "cloud");
    // The built-in taken plus gpt.
    EXPECT_EQ(store.current_snapshot()->models.size(), 2u);
}

TEST_F(CloudFixture, EvictRemovesThemAndAlwaysPublishes) {
    store.snapshot();
    rows.refresh("p");
    EXPECT_EQ(rows.evict("p"), 1u);
    EXPECT_EQ(rows.count("p"), 0u);
    const uint64_t generation = store.generation();
    LogCapture log;
    EXPECT_EQ(rows.evict("p"), 0u);
    // Evicting nothing still moves the generation on by one.
    EXPECT_EQ(store.generation(), generation + 1);
    EXPECT_TRUE(log.messages().empty());
    EXPECT_EQ(rows.refresh(""), 0u);
    EXPECT_EQ(CloudRows(&store, nullptr).refresh("p"), 0u);
}

}  // namespace
