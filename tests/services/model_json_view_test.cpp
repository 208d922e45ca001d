// The model object: its fixed and optional members, collections, and the
// context length a request gets from a loaded, configured or bare model.

#include "server/services/model_json_view.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/config/runtime_config.h"
#include "server/config/settings_table.h"
#include "server/models/model_manager.h"
#include "server/router/router.h"
#include "server/service_errors.h"
#include "tests/support/test_backend_server.h"

namespace {

using nimbo::ModelInfo;
using nimbo::ModelJsonView;
using nlohmann::json;

// An in-memory model manager: lookups answer from two maps that the tests fill, so no registry or
// cache directory is read.
class MapModels : public nimbo::ModelManager {
public:
    // The key is read from info.name before the assignment moves info's contents away. Adding the
    // same name again replaces the model.
    void add(ModelInfo info) { models_[info.name] = std::move(info); }
    void alias(const std::string& name, const std::string& target) { aliases_[name] = target; }
    bool model_exists(const std::string& name) const override { return models_.count(name) > 0; }
    // Follows one step only; an alias that points to another alias is not resolved further.
    std::optional<std::string> resolve_alias(const std::string& name) const override {
        const auto it = aliases_.find(name);
        return it == aliases_.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    std::string resolve_requested_name(const std::string& name) const override {
        return resolve_alias(name).value_or(name);
    }
    // Throws std::out_of_range for a name that was not added, so callers have to ask model_exists
    // first.
    ModelInfo get_model_info(const std::string& name) const override { return models_.at(name); }
    std::string display_name(const std::string& key) const override {
        // Drops the five characters of a leading "user.", so user.leaf is shown as leaf; other
        // names pass unchanged.
        return key.rfind("user.", 0) == 0 ? key.substr(5) : key;
    }
    std::vector<nimbo::CheckpointStatus> checkpoint_statuses(const ModelInfo& model) const override {
        std::vector<nimbo::CheckpointStatus> out;
        for (const auto& [role, checkpoint] : model.checkpoints) {
            // Only the main role counts as present and has a registry, which gives the tests one
            // present and one missing file from a single model. The registry is the short form
            // "hf", so the view has to translate it.
            out.push_back({.type = role,
                           .present = role == "main",
                           .registry = role == "main" ? "hf" : "",
                           .path = "/cache/" + role});
        }
        return out;
    }

private:
    std::map<std::string, ModelInfo> models_;
    std::map<std::string, std::string> aliases_;
};

// Compared as a whole set with the keys of a bare model, so a member that is added unconditionally
// has to be listed here too.
const std::set<std::string> kAlwaysPresent = {
    "id",     "object",     "created",          "owned_by",         "checkpoint", "checkpoints",
    "recipe", "downloaded", "update_available", "suggested",        "source",     "registry_source",
    "labels", "components", "recipe_options",   "checkpoint_status"};

std::set<std::string> keys(const json& object) {
    std::set<std::string> out;
    for (const auto& [key, value] : object.items()) out.insert(key);
    return out;
}

TEST(ModelJsonView, ABareModelHasTheFixedMembersOnly) {
    MapModels models;
    const ModelJsonView view(models, nullptr);
    // The last argument is true, which adds paths inside checkpoint_status entries but no
    // top-level member.
    const json object = view.model_to_json("plain", ModelInfo{.name = "plain", .recipe = "llamacpp"}, 0, true);
    EXPECT_EQ(keys(object), kAlwaysPresent);
    EXPECT_EQ(object["created"], 1234567890);
    EXPECT_EQ(object["object"], "model");
    EXPECT_EQ(object["owned_by"], "nimbari");
    EXPECT_EQ(object["checkpoint"], "");
    EXPECT_EQ(object["checkpoints"], json::object());
    // A model that names no registry is reported as huggingface, both here and as its source.
    EXPECT_EQ(object["registry_source"], "huggingface");
    EXPECT_EQ(object["source"], "huggingface");
    EXPECT_EQ(object["components"], json::array());
    // Keys serialise in byte order.
    const std::string text = object.dump();
    // The closing quote in each needle keeps "checkpoint" from matching inside the longer keys.
    // The underscore (0x5F) sorts before s (0x73), which puts checkpoint_status ahead of
    // checkpoints.
    EXPECT_LT(text.find("\"checkpoint\""), text.find("\"checkpoint_status\""));
    EXPECT_LT(text.find("\"checkpoint_status\""), text.find("\"checkpoints\""));
}

TEST(ModelJsonView, OptionalMembersAppearWhenTheModelSetsThem) {
    MapModels models;
    const ModelJsonView view(models, nullptr);
    // The cost and latency figures come in two ways: cost_input_per_million as a field of its own,
    // the others through extra.
    ModelInfo model{.name = "cloudy",
                    .checkpoints = {{"main", "org/repo:Q4"}, {"mmproj", "org/repo:mmproj"}},
                    .recipe = "cloud",
                    .source = "local_path",
                    .registry_source = "ms",
                    .size = 0.5,
                    .max_context_window = 32768,
                    .max_output_tokens = 8192,
                    .system_prompt = "Be brief.",
                    .cloud_provider = "acme",
                    .cost_input_per_million = 0,
                    .extra = {{"cost_output_per_million", 2.5}, {"cost_tier", "cheap"}, {"latency_ms_hint", 40}}};
    const json shown = view.model_to_json("cloudy", model, 0, false);
    EXPECT_EQ(shown["source"], "local_path");
    // The short registry name ms is written out in full.
    EXPECT_EQ(shown["registry_source"], "modelscope");
    EXPECT_EQ(shown["size"], 0.5);
    EXPECT_EQ(shown["max_context_window"], 32768);
    // With no router to ask, the context length falls back to the model's maximum window.
    EXPECT_EQ(shown["context_length"], 32768);
    EXPECT_EQ(shown["max_output_tokens"], 8192);
    EXPECT_EQ(shown["max_completion_tokens"], 8192);
    EXPECT_EQ(shown["cloud_provider"], "acme");
    EXPECT_EQ(shown["system_prompt"], "Be brief.");
    // Zero is a set price and is shown; only an unset one is left out.
    EXPECT_EQ(shown["cost_input_per_million"], 0.0);
    EXPECT_EQ(shown["cost_output_per_million"], 2.5);
    EXPECT_EQ(shown["latency_ms_hint"], 40.0);
    // The tier "cheap" in extra does not reach the object, though cost_info_to_json below does
    // write the tier "free" of a CostInfo.
    EXPECT_FALSE(shown.contains("cost_tier"));
    // The missing file keeps an empty registry rather than getting the huggingface default, and no
    // entry has a path because the last argument was false.
    EXPECT_EQ(shown["checkpoint_status"], json::parse(R"([
        {"type": "main", "present": true, "required": true, "registry": "huggingface"},
        {"type": "mmproj", "present": false, "required": true, "registry": ""}])"));
    EXPECT_EQ(view.model_to_json("cloudy", model, 0, true)["checkpoint_status"][0]["path"], "/cache/main");

    EXPECT_EQ(nimbo::cost_info_to_json(nimbo::CostInfo{.cost_tier = "free"}), json::parse(R"({"cost_tier": "free"})"));
    // A registry name the view does not know throws rather than being passed on.
    EXPECT_THROW(view.model_to_json("x", ModelInfo{.registry_source = "gitlab"}, 0, false), std::invalid_argument);
}

TEST(ModelJsonView, CollectionsNestTheirComponentsThreeLevelsDeep) {
    MapModels models;
    models.add(ModelInfo{.name = "user.leaf", .recipe = "llamacpp"});
    models.add(ModelInfo{.name = "c3", .recipe = "collection.omni", .components = {"user.leaf"}});
    models.add(ModelInfo{.name = "c2", .recipe = "collection.omni", .components = {"c3"}});
    // ghost is deliberately not added to models: it stays listed among the components but gets no
    // nested object, so c1 nests one model, not two.
    models.add(ModelInfo{.name = "c1",
                         .recipe = "collection.router",
                         .components = {"c2", "ghost"},
                         .extra = {{"version", "2"}, {"routing", {{"policy", "x"}}}}});
    const ModelJsonView view(models, nullptr);
    const json top = view.model_to_json("c1", models.get_model_info("c1"), 0, false);
    EXPECT_EQ(top["components"], json::parse(R"(["c2", "ghost"])"));
    ASSERT_EQ(top["models"].size(), 1u);
    EXPECT_EQ(top["version"], "2");
    EXPECT_EQ(top["routing"], json::parse(R"({"policy": "x"})"));
    // These references point into top, which has to outlive them.
    const json& c2 = top["models"][0];
    const json& c3 = c2["models"][0];
    // The name shown is the display name, so user.leaf appears as leaf both as an id and in its
    // parent's components.
    EXPECT_EQ(c3["models"][0]["id"], "leaf");
    EXPECT_EQ(c3["components"], json::parse(R"(["leaf"])"));
    // Three levels down a collection keeps its components but nests nothing.
    const json deep = view.model_to_json("c2", models.get_model_info("c2"), 2, false);
    EXPECT_FALSE(deep["models"][0].contains("models"));

    // routing is shown only when it is structured, as in c1, so plain text is left out, while
    // version passes with whatever type it has.
    ModelInfo strings{.name = "r", .recipe = "collection.router", .extra = {{"routing", "text"}, {"version", 2}}};
    const json router = view.model_to_json("r", strings, 0, false);
    EXPECT_FALSE(router.contains("routing"));
    EXPECT_EQ(router["version"], 2);
    // A collection without components still has the models member, as an empty array.
    EXPECT_EQ(router["models"], json::array());
}

TEST(ModelJsonView, ContextLengthFollowsTheLoadedThenTheConfiguredContext) {
    MapModels models;
    ModelInfo model{.name = "m", .recipe = "llamacpp", .max_context_window = 32768};
    model.recipe_options = nimbo::models::RecipeOptions("llamacpp", {{"ctx_size", 4096}});
    models.add(model);
    models.alias("fav", "m");
    nimbo::RuntimeConfig config(nimbo::shipped_defaults());
    nimbo::RouterOptions options;
    options.vram_sampler = [] { return -1.0; };
    // Loads create an in-process test backend with an empty script.
    options.backend_factory = [](const ModelInfo&) {
        return std::make_unique<nimbo::testing::TestBackendServer>(std::make_shared<nimbo::testing::BackendScript>());
    };
    nimbo::Router router(config, models, nullptr, std::move(options));
    const ModelJsonView view(models, &router);

    // Nothing is loaded yet, so the configured 4096 wins over the model's maximum of 32768.
    EXPECT_EQ(view.context_length("m", model), 4096);
    // The load's own options override the model's, and from then on the loaded 8192 is what a
    // request gets.
    router.load_model("m", model, nimbo::models::RecipeOptions("llamacpp", {{"ctx_size", 8192}}));
    EXPECT_EQ(view.context_length("m", model), 8192);
    // The alias has to be resolved to m before the router is asked, or this would answer 4096.
    EXPECT_EQ(view.context_length("fav", model), 8192);
    // Needed for the checks below: while m is loaded, its 8192 would hide the configured values.
    router.unload_model("m");

    ModelInfo automatic = model;
    // A ctx_size of -1 names no fixed size, so the maximum window answers; once that is 0 as well,
    // there is no length to report and the member is left out.
    automatic.recipe_options = nimbo::models::RecipeOptions("llamacpp", {{"ctx_size", -1}});
    EXPECT_EQ(view.context_length("m", automatic), 32768);
    automatic.max_context_window = 0;
    EXPECT_FALSE(view.model_to_json("m", automatic, 0, false).contains("context_length"));

    // Options no load accepts still leave the model in the list; the load refuses them.
    ModelInfo refused = model;
    refused.recipe_options =
        nimbo::models::RecipeOptions("llamacpp", {{"ctx_size", 4096}, {"llamacpp_args", "--path /etc"}});
    EXPECT_EQ(view.model_to_json("m", refused, 0, false)["context_length"], 4096);
    try {
        // The options passed here are empty, so the refusal has to come from the arguments stored
        // in the model itself.
        router.load_model("m", refused, nimbo::models::RecipeOptions("llamacpp", json::object()));
        ADD_FAILURE() << "loaded";
    } catch (const nimbo::ModelLoadRefusedException& e) {
        EXPECT_NE(std::string(e.what()).find("'--path'"), std::string::npos) << e.what();
    }
}

}  // namespace
