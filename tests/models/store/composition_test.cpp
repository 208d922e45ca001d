/*
 * Runs the whole model composition over small in-memory catalogs and checks the merged model list,
 * the effective options, the log and the filter reasons. Most tests pass their rows through
 * composition_of, which fills in the source, saved-option and host hooks that run() calls. Other
 * tests set or wrap the sources hook themselves to add models that do not come from a JSON
 * document. The host is a fixed description, so results do not depend on the memory of the machine
 * running the tests.
 */
#include "server/models/store/composition.h"

#include <gtest/gtest.h>

#include "server/models/catalog/json_catalog.h"
#include "server/models/catalog/model_catalog.h"
#include "tests/support/log_capture.h"

using nimbo::ModelInfo;
using nimbo::testing::LogCapture;
using nlohmann::json;
using namespace nimbo::models;

namespace {

HostAvailability roomy_host() {
    HostAvailability h;
    h.system_ram_gb = 64;
    return h;
}

// A composition over one built-in-style document and optionally a user one.
ModelComposition composition_of(const json& builtin, const json& user = json::object(), json saved = json::object()) {
    ModelComposition composition;
    // The documents are captured by value because the hook is called after this function has
    // returned.
    composition.sources = [builtin, user](std::map<std::string, json>& row_options, CatalogSet& set) {
        RowParseOptions rows;
        rows.kind = "built-in model";
        // Options found in a row leave the parser through this callback and land in the map given
        // to the hook, keyed by model name.
        rows.collect_recipe_options = [&row_options](const std::string& name, const json& options) {
            row_options[name] = options;
        };
        // Copied after the callback is set, so user rows report their options to the same map. The
        // prefix turns the row "mine" into the model "user.mine".
        RowParseOptions user_rows = rows;
        user_rows.prefix = "user.";
        user_rows.kind = "user model";
        CatalogDescriptor b{.id = "server_models.json", .order = 0, .merge_policy = MergePolicy::Replace};
        CatalogDescriptor u{.id = "user_models.json", .order = 10, .merge_policy = MergePolicy::Replace};
        // The user catalog is passed first although its order is 10 against 0, so a test that
        // finds server_models.json in front shows that the order field decides.
        set.replace_all({make_json_catalog(u, std::make_shared<const json>(user), user_rows),
                         make_json_catalog(b, std::make_shared<const json>(builtin), rows)});
    };
    composition.saved_options = [saved] { return saved; };
    composition.host_probe = roomy_host;
    return composition;
}

TEST(ModelComposition, SavedOptionsWinOverTheRow) {
    const json builtin = {
        {"qwen",
         {{"checkpoint", "org/qwen:Q4_K_M"},
          {"recipe", "llamacpp"},
          {"labels", {"chat"}},
          {"recipe_options", {{"ctx_size", 4096}, {"llamacpp_args", "-np 1"}}}}},
        {"flagged",
         {{"checkpoint", "org/f:Q4_K_M"}, {"recipe", "llamacpp"}, {"labels", {"chat"}}, {"auto_update", false}}}};
    const json user = {{"mine", {{"checkpoint", "org/mine:Q8_0"}, {"recipe", "llamacpp"}, {"labels", {"chat"}}}}};
    // Saved options for a built-in model are keyed with "builtin.", although the model itself is
    // listed as plain "qwen". The bare "qwen" entry must have no effect: ctx_size becomes 8192,
    // not 1.
    const json saved = {{"builtin.qwen", {{"ctx_size", 8192}, {"auto_update", true}}},
                        {"qwen", {{"ctx_size", 1}}},
                        {"builtin.flagged", {{"auto_update", "yes"}}},
                        {"user.mine", {{"ctx_size", "auto"}}}};
    const CompositionResult result = composition_of(builtin, user, saved).run();
    const ModelInfo& qwen = result.models.at("qwen");
    // Options merge key by key: the saved ctx_size replaces 4096, while llamacpp_args, which was
    // not saved, keeps the value from the row.
    EXPECT_EQ(qwen.recipe_options.get("ctx_size"), 8192);
    EXPECT_EQ(qwen.recipe_options.get("llamacpp_args"), "-np 1");
    EXPECT_EQ(qwen.auto_update, true);
    // The saved "yes" is not a boolean, so the false from the row stands.
    EXPECT_EQ(result.models.at("flagged").auto_update, false);
    // A saved "auto" leaves the option unset instead of storing the word.
    EXPECT_FALSE(result.models.at("user.mine").recipe_options.has("ctx_size"));
    EXPECT_EQ(result.catalogs.front()->descriptor().id, "server_models.json");
}

TEST(ModelComposition, OneBadRowCostsOnlyItself) {
    // Three rows fail in different ways: an unknown registry, a size of the wrong type, and a
    // value that is no object. An empty label list is not an error, so two of the five rows
    // remain.
    const json builtin = {
        {"good", {{"checkpoint", "org/good:Q4_K_M"}, {"recipe", "llamacpp"}, {"labels", {"chat"}}}},
        {"unknown-registry", {{"checkpoint", "org/x:Q4"}, {"recipe", "llamacpp"}, {"registry_source", "no-such-hub"}}},
        {"wrong-type", {{"checkpoint", "org/y:Q4"}, {"recipe", "llamacpp"}, {"size", "big"}}},
        {"not-an-object", 42},
        {"unlabelled", {{"checkpoint", "org/z:Q4"}, {"recipe", "llamacpp"}, {"labels", json::array()}}}};
    LogCapture log;
    const CompositionResult result = composition_of(builtin).run();
    EXPECT_TRUE(result.models.count("good"));
    EXPECT_TRUE(result.models.count("unlabelled"));
    EXPECT_EQ(result.models.size(), 2u);
    EXPECT_TRUE(log.contains("'unknown-registry'"));
    // The words "built-in model" are the kind given in the row options.
    EXPECT_TRUE(log.contains("Skipping invalid built-in model 'wrong-type'"));
    EXPECT_TRUE(log.contains("Skipping invalid built-in model 'not-an-object'"));
}

TEST(ModelComposition, WarnsAboutModelsWithoutADeploymentLabel) {
    // Built without composition_of, so saved_options is left unset and run() has to manage without
    // it.
    ModelComposition composition;
    composition.host_probe = roomy_host;
    composition.sources = [](std::map<std::string, json>&, CatalogSet& set) {
        // The model is made in code with just a name and a recipe, so no row parsing can supply a
        // label before the check. The missing label costs a warning, not the model.
        set.replace_all({std::make_shared<EnumeratedCatalog>(
            CatalogDescriptor{.id = "x"},
            [](const CatalogAccumulator&) {
                ModelInfo m;
                m.name = "bare";
                m.recipe = "llamacpp";
                return std::vector<ModelInfo>{m};
            },
            nullptr)});
    };
    LogCapture log;
    EXPECT_TRUE(composition.run().models.count("bare"));
    EXPECT_TRUE(log.contains(
        "Model 'bare' (recipe llamacpp) has no deployment label; add one (chat, transcription, embeddings, ...)"));
}

TEST(ModelComposition, CollectionsAndCloudModels) {
    const json builtin = {
        {"empty-omni", {{"recipe", "collection.omni"}, {"components", json::array()}}},
        {"omni", {{"recipe", "collection.omni"}, {"components", {"c1"}}}},
        {"c1", {{"checkpoint", "org/c1:Q4"}, {"recipe", "llamacpp"}, {"labels", {"chat"}}}},
        {"unsafe", {{"checkpoint", "org/u:../../x.gguf"}, {"recipe", "llamacpp"}, {"labels", {"chat"}}}}};
    ModelComposition composition = composition_of(builtin);
    // The original hook is copied before it is replaced; a wrapper that called composition.sources
    // would call itself.
    auto sources = composition.sources;
    composition.sources = [sources](std::map<std::string, json>& rows, CatalogSet& set) {
        // The JSON catalogs go in first through replace_all, and the cloud listing is then added
        // to them.
        sources(rows, set);
        set.add_or_replace(std::make_shared<ListedCatalog>("p", [] {
            ModelInfo m;
            m.name = "gpt";
            m.recipe = "cloud";
            m.cloud_provider = "p";
            m.downloaded = true;
            m.labels = {"chat"};
            return std::vector<ModelInfo>{m};
        }));
    };
    const CompositionResult result = composition.run();
    // A collection with no components must not count as downloaded just because none of them is
    // absent.
    EXPECT_FALSE(result.models.at("empty-omni").downloaded);
    EXPECT_FALSE(result.models.at("omni").downloaded);  // no model's files are known to be present
    EXPECT_FALSE(result.models.at("c1").downloaded);
    EXPECT_TRUE(result.models.at("gpt").downloaded);
    // Only gpt counts: its listing marks it as downloaded, and composition keeps that mark.
    EXPECT_EQ(result.downloaded_count, 1u);
    // The checkpoint of this row climbs out of its directory with "../..". The model is left out
    // of the list, but its name is kept among the filter reasons.
    EXPECT_FALSE(result.models.count("unsafe"));
    ASSERT_TRUE(result.filter_reasons);
    EXPECT_EQ(result.filter_reasons->entries.at(0).name, "unsafe");
}

TEST(ModelComposition, RouterCollectionsWithoutAParserStayWithoutAPolicy) {
    const json builtin = {{"router", {{"recipe", "collection.router"}, {"components", {"a"}}}},
                          {"a", {{"checkpoint", "org/a:Q4"}, {"recipe", "llamacpp"}, {"labels", {"chat"}}}}};
    LogCapture log;
    const CompositionResult result = composition_of(builtin).run();
    // No policy parser was supplied. The collection still has to be listed, since at() would throw
    // otherwise; it only lacks a policy, and the log says so.
    EXPECT_FALSE(result.models.at("router").route_policy);
    EXPECT_TRUE(log.contains("Failed to parse routing policy for 'router'"));
}

}  // namespace
