/*
 * Checks how layers of recipe options combine into the ones a model is loaded with. For ordinary
 * options the first layer that sets a value wins, in the order request, saved model options,
 * architecture defaults, configuration. Backend argument strings are instead merged flag by flag,
 * and the result is checked for forbidden flags. The effective() helper turns a set of layers into
 * real configuration and model objects for most of these tests, with a fake model manager
 * supplying the architecture and saved defaults.
 */
#include "server/router/router_options.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "server/config/runtime_config.h"
#include "server/models/model_manager.h"
#include "server/recipes/backend_args.h"

using nimbo::ModelInfo;
using nimbo::models::RecipeOptions;
using nlohmann::json;

namespace {

std::string merge(const std::string& upper, const std::string& lower) { return nimbo::merge_arg_strings(upper, lower); }

// A flag in the upper text replaces the lower one's uses of it: "--lora c" over "--lora a --lora
// b" leaves "--lora c". "--mmap" and "--no-mmap" displace each other, but a "--no-" prefix alone
// does not, so "--no-foo" and "--foo 1" both stay. Merging also reorders flags, writes
// "--ctx-size=4096" with a space and drops words before the first flag. When one side is empty the
// other comes back untouched, leading words and repeats included.
TEST(ArgMerge, UpperLayerWinsFlagByFlag) {
    struct Case {
        const char* upper;
        const char* lower;
        const char* merged;
    };
    const Case cases[] = {
        {"--no-mmap", "--mmap", "--no-mmap"},
        {"--mmap", "--no-mmap", "--mmap"},
        {"--no-foo", "--foo 1", "--foo 1 --no-foo"},
        {"--x", "--mmap --no-mmap", "--mmap --x"},
        {"--ctx-size=4096", "--ctx-size 8192", "--ctx-size 4096"},
        {"--lora c", "--lora a --lora b", "--lora c"},
        {"--top-k 5 --a", "--b", "--a --b --top-k 5"},
        {"-ngl -1", "--b", "--b -ngl -1"},
        {"-ngl -x", "--b", "--b -ngl -x"},
        {"-t -0.5 --s -.5 --e -1e-3", "--b", "--b --e -1e-3 --s -.5 -t -0.5"},
        {"lead --a", "--b", "--a --b"},
        {"--x", "--chat-template 'a b'", "--chat-template 'a b' --x"},
        {"--y --x='a b'", "--b", "--b --y '--x=a b'"},
        {"", "lead --b --b", "lead --b --b"},
        {"lead --a --a", "", "lead --a --a"},
    };
    for (const Case& c : cases) EXPECT_EQ(merge(c.upper, c.lower), c.merged) << c.upper << " over " << c.lower;
}

// A hyphen token after a flag is its value if it is a complete number, as in "-1e-3". "-1e" lacks
// its exponent digits and "-1.2.3" has a second point, so they start flags of their own and the
// map gets two entries.
TEST(ArgMerge, NegativeNumbersAreValuesAndOtherHyphenTokensFlags) {
    for (const char* value : {"-1", "-0.5", "-.5", "-1e-3", "-2E+4"}) {
        const auto map = nimbo::parse_flag_map({"--n", value});
        ASSERT_EQ(map.size(), 1u) << value;
        // The map keeps a list of uses per flag, and each use is a list of values; front() is the
        // single use here.
        EXPECT_EQ(map.at("--n").front(), std::vector<std::string>{value});
    }
    for (const char* flag : {"-1e", "-x", "-", "-1.2.3"}) {
        const auto map = nimbo::parse_flag_map({"--n", flag});
        EXPECT_EQ(map.size(), 2u) << flag;
    }
}

// Stands in for the model manager with fixed answers: any name exists, none is an alias, and the
// two JSON fields supply the defaults.
class FakeModels : public nimbo::ModelManager {
public:
    json architecture = json::object();
    json saved = nullptr;
    bool model_exists(const std::string&) const override { return true; }
    std::optional<std::string> resolve_alias(const std::string&) const override { return std::nullopt; }
    std::string resolve_requested_name(const std::string& name) const override { return name; }
    ModelInfo get_model_info(const std::string& name) const override { return ModelInfo{.name = name}; }
    // Answers for one architecture name only, so the defaults appear only if the router code looks
    // them up by the model's own architecture.
    json architecture_defaults(const std::string& name) const override {
        return name == "qwen3" ? architecture : json::object();
    }
    json saved_options(const std::string&, const json&) const override { return saved; }
};

// Members start as empty objects, so a test fills in just the layers it is about. The request is
// passed separately, as it changes from call to call.
struct Layers {
    json settings = json::object();
    json model = json::object();
    json architecture = json::object();
    // The saved "defaults" row. It supplies the arguments when a request sets them to null, in
    // place of the model's own saved ones.
    json model_defaults = json::object();
};

// Builds the configuration and the fake anew on each call, so a test can edit its layers between
// calls. Exceptions from the option code pass through to the caller.
RecipeOptions effective(const Layers& layers, const json& request, const std::string& recipe = "llamacpp") {
    const nimbo::RuntimeConfig config(layers.settings);
    FakeModels models;
    models.architecture = layers.architecture;
    models.saved = {{"defaults", layers.model_defaults}};
    ModelInfo model{.name = "m", .recipe = recipe};
    // Must match the name the fake knows, or the architecture layer would silently drop out.
    model.gguf.architecture = "qwen3";
    model.recipe_options = RecipeOptions(recipe, layers.model);
    return nimbo::effective_recipe_options(model, RecipeOptions(recipe, request), config, models);
}

// What the request says about the arguments decides which layers join in. Unset merges
// architecture, configuration and saved text; a string, even an empty one, merges over the
// configuration alone, so "--cfg 9 --req" replaces "--cfg 1". Null swaps the saved text for the
// defaults row, giving "--row 3" instead of "--saved 2". With merge_args false the lower layers
// are ignored, and no text from the request means an empty result.
TEST(EffectiveOptions, ArgsMergeTable) {
    Layers layers;
    layers.settings = {{"llamacpp", {{"args", "--cfg 1"}}}};
    layers.model = {{"llamacpp_args", "--saved 2"}};
    layers.model_defaults = {{"llamacpp_args", "--row 3"}};
    layers.architecture = {{"llamacpp_args", "--arch 4"}};
    struct Case {
        const char* request;
        const char* args;
    };
    // The llama.cpp recipe's own check ends every merged text with its default "--parallel 1";
    // with merge_args false the custom text stays as given.
    const Case cases[] = {
        {R"({})", "--arch 4 --cfg 1 --saved 2 --parallel 1"},
        {R"({"llamacpp_args": ""})", "--cfg 1 --parallel 1"},
        {R"({"llamacpp_args": "--cfg 9 --req"})", "--cfg 9 --req --parallel 1"},
        {R"({"llamacpp_args": null})", "--arch 4 --cfg 1 --row 3 --parallel 1"},
        {R"({"merge_args": false})", ""},
        {R"({"merge_args": false, "llamacpp_args": "--only"})", "--only"},
        {R"({"merge_args": false, "llamacpp_args": null})", ""},
    };
    for (const Case& c : cases) {
        const RecipeOptions out = effective(layers, json::parse(c.request));
        EXPECT_EQ(out.get("llamacpp_args"), c.args) << c.request;
        // Both accessors must agree, also where the resulting text is empty.
        EXPECT_EQ(out.get_given("llamacpp_args"), c.args) << c.request;
    }
    layers.settings = json::object();
    // With nothing configured to merge with, the request's text is not rewritten: its double space
    // survives and only the default is appended.
    EXPECT_EQ(effective(layers, {{"llamacpp_args", "--a  b"}}).get("llamacpp_args"), "--a  b --parallel 1");
}

// The context size is set to 1024, 2048 and 4096 from the lowest layer up, so the number that
// comes out names the layer that won.
TEST(EffectiveOptions, LayersFirstSetValueWins) {
    Layers layers;
    layers.settings = {{"ctx_size", 1024}, {"llamacpp", {{"device", "gpu0"}}}};
    layers.architecture = {{"ctx_size", 2048}, {"pinned", true}};
    layers.model = {{"ctx_size", 4096}};
    EXPECT_EQ(effective(layers, json::object()).get("ctx_size"), 4096);
    EXPECT_EQ(effective(layers, {{"ctx_size", 8192}}).get("ctx_size"), 8192);
    // "auto" counts as not set, so the next layer down decides.
    EXPECT_EQ(effective(layers, {{"ctx_size", "auto"}}).get("ctx_size"), 4096);
    const RecipeOptions plain = effective(layers, json::object());
    EXPECT_EQ(plain.get("pinned"), true);
    EXPECT_EQ(plain.get("llamacpp_device"), "gpu0");
    // No layer sets this one; the value is the option's built-in default.
    EXPECT_EQ(plain.get("evict_idle_timeout"), 300);
    // With the model's 4096 gone, the architecture's 2048 must win over the configured 1024.
    layers.model = json::object();
    EXPECT_EQ(effective(layers, json::object()).get("ctx_size"), 2048);
}

// Two functions work out the context size, and they have to agree for a load without request
// options. The table holds no expected numbers, just inputs on which the two could drift apart,
// such as -1, 0 and 2.5.
TEST(EffectiveOptions, TheConfiguredContextIsTheEffectiveOnesContext) {
    struct Case {
        const char* settings;
        const char* architecture;
        const char* model;
    };
    const Case cases[] = {
        {R"({})", R"({})", R"({})"},
        {R"({"ctx_size": 1024})", R"({})", R"({})"},
        {R"({"ctx_size": 1024})", R"({"ctx_size": 2048})", R"({})"},
        {R"({"ctx_size": 1024})", R"({"ctx_size": 2048})", R"({"ctx_size": 4096})"},
        {R"({"ctx_size": 1024})", R"({})", R"({"ctx_size": -1})"},
        {R"({"ctx_size": 1024, "llamacpp": {"backend": "vulkan", "vulkan_args": "--vk"}})", R"({})",
         R"({"llamacpp_args": "--x", "merge_args": false})"},
        {R"({"ctx_size": 0})", R"({"ctx_size": 0})", R"({"ctx_size": 2.5})"},
    };
    for (const Case& c : cases) {
        const nimbo::RuntimeConfig config(json::parse(c.settings));
        FakeModels models;
        models.architecture = json::parse(c.architecture);
        // Present in each case, so a function that wrongly read this row would stand out with 99.
        models.saved = {{"defaults", {{"ctx_size", 99}}}};
        ModelInfo model{.name = "m", .recipe = "llamacpp"};
        model.gguf.architecture = "qwen3";
        model.recipe_options = RecipeOptions("llamacpp", json::parse(c.model));
        // Hides the helper of the same name, which keeps its configuration and fake to itself;
        // this test needs both for the second function.
        const RecipeOptions effective =
            nimbo::effective_recipe_options(model, RecipeOptions("llamacpp", json::object()), config, models);
        EXPECT_EQ(nimbo::configured_ctx_size(model, config, models), effective.get("ctx_size"))
            << c.settings << " " << c.architecture << " " << c.model;
    }
}

// Arguments set for the chosen backend replace the general ones and are not merged with them. The
// choice follows the effective backend, so a request for "cpu", which has no arguments of its own
// here, gets "--all".
TEST(EffectiveOptions, BackendChoosesItsConfiguredArgs) {
    Layers layers;
    layers.settings = {{"llamacpp", {{"backend", "vulkan"}, {"args", "--all"}, {"vulkan_args", "--vk"}}}};
    EXPECT_EQ(effective(layers, json::object()).get("llamacpp_args"), "--vk --parallel 1");
    EXPECT_EQ(effective(layers, {{"llamacpp_backend", "cpu"}}).get("llamacpp_args"), "--all --parallel 1");
    // An empty string counts as not configured and falls back to the general arguments.
    layers.settings["llamacpp"]["vulkan_args"] = "";
    EXPECT_EQ(effective(layers, json::object()).get("llamacpp_args"), "--all --parallel 1");
}

TEST(EffectiveOptions, ArgsOfAnotherTypeAreRefused) {
    try {
        effective(Layers{}, {{"llamacpp_args", 5}});
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "'llamacpp_args' must be a string or null");
    }
}

// The check has to cover the arguments whichever layer brought them in, so the same flag is
// planted in one layer at a time while the others stay empty.
TEST(EffectiveOptions, ForbiddenFlagsAreRefusedFromEveryLayerAndRecipe) {
    // Returns the refusal's message, or an empty string if the options were accepted. Exceptions
    // of another class are not caught and fail the test.
    const auto refusal = [](const Layers& layers, const json& request, const std::string& recipe = "llamacpp") {
        try {
            effective(layers, request, recipe);
            return std::string();
        } catch (const std::invalid_argument& e) {
            return std::string(e.what());
        }
    };
    const std::string held = "cannot hold '--log-file': ";
    const json args = {{"llamacpp_args", "-t 2 --log-file /tmp/x"}};
    Layers in_request;
    EXPECT_NE(refusal(in_request, args).find(held), std::string::npos);
    Layers saved;
    saved.model = args;
    EXPECT_NE(refusal(saved, json::object()).find(held), std::string::npos);
    Layers row;
    row.model_defaults = args;
    // The null is needed: without it the defaults row would not be read and the flag would go
    // unnoticed.
    EXPECT_NE(refusal(row, {{"llamacpp_args", nullptr}}).find(held), std::string::npos);
    Layers architecture;
    architecture.architecture = args;
    EXPECT_NE(refusal(architecture, json::object()).find(held), std::string::npos);
    Layers settings;
    settings.settings = {{"llamacpp", {{"args", "--log-file /tmp/x"}}}};
    EXPECT_NE(refusal(settings, json::object()).find(held), std::string::npos);
    // Turning merging off does not turn the check off.
    EXPECT_EQ(refusal(in_request, {{"merge_args", false}, {"llamacpp_args", "--path /etc"}}),
              "'llamacpp_args' cannot hold '--path': backend arguments may not make a backend serve, read or write "
              "files beyond its models, nor change its address or key");
    // The message names the option of the recipe in use, so the check is not tied to llama.cpp.
    EXPECT_NE(refusal(in_request, {{"whispercpp_args", "--host 0.0.0.0"}}, "whispercpp").find("'whispercpp_args' "),
              std::string::npos);
    // A model split over the user's own RPC workers still loads.
    EXPECT_EQ(refusal(in_request, {{"llamacpp_args", "--rpc 192.168.1.5:50052,192.168.1.6:50052"}}), "");
    EXPECT_EQ(
        effective(in_request, {{"llamacpp_args", "--rpc 192.168.1.5:50052,192.168.1.6:50052"}}).get("llamacpp_args"),
        "--rpc 192.168.1.5:50052,192.168.1.6:50052 --parallel 1");
}

}  // namespace
