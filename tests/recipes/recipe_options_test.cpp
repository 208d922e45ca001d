/*
 * Checks how RecipeOptions sorts the values given for a recipe, fills gaps with defaults and
 * combines layers. An object holds two JSON maps: given_values, read by has_given, and values,
 * read by has, from which automatic values are left out. The getters fall back to the option's
 * default when no usable value is set. Most cases use llamacpp, since it has context size,
 * backend, device and argument options together.
 */
#include "server/recipes/recipe_options.h"

#include "server/system_info/backend_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using nimbo::models::recipe_option_names;
using nimbo::models::RecipeOptions;
using nlohmann::json;

namespace {

// The order is part of the expectation, because the name lists are compared as vectors with these
// at the end.
const std::vector<std::string> kGeneric = {
    "auto_evict", "evict_idle_timeout", "downsize_idle_timeout", "evict_weight_factor", "pinned", "auto_update"};

std::vector<std::string> with_generic(std::vector<std::string> names) {
    names.insert(names.end(), kGeneric.begin(), kGeneric.end());
    return names;
}

TEST(RecipeOptions, OptionNamesFollowTheRecipe) {
    EXPECT_EQ(recipe_option_names("llamacpp"),
              with_generic({"ctx_size", "llamacpp_backend", "llamacpp_device", "llamacpp_args", "merge_args"}));
    EXPECT_EQ(recipe_option_names("kokoro"), with_generic({"merge_args"}));
    // An unknown recipe still has the generic options, and nothing else.
    EXPECT_EQ(recipe_option_names("no-such-recipe"), kGeneric);
}

TEST(RecipeOptions, AutomaticValuesStayOutOfTheSetValues) {
    // `set` is the expected result of has(). Which value counts as automatic depends on the
    // option: -1 is a set value for ctx_size but not for evict_idle_timeout, and "auto" is a set
    // value for llamacpp_device but not for llamacpp_backend.
    struct Case {
        const char* options;
        const char* name;
        bool set;
    };
    const Case cases[] = {
        {R"({"ctx_size": -1})", "ctx_size", true},
        {R"({"ctx_size": "auto"})", "ctx_size", false},
        {R"({"ctx_size": null})", "ctx_size", false},
        {R"({"llamacpp_device": "auto"})", "llamacpp_device", true},
        {R"({"llamacpp_device": ""})", "llamacpp_device", false},
        {R"({"llamacpp_device": -1})", "llamacpp_device", false},
        {R"({"llamacpp_backend": "auto"})", "llamacpp_backend", false},
        {R"({"pinned": false})", "pinned", true},
        {R"({"evict_idle_timeout": -1})", "evict_idle_timeout", false},
    };
    for (const Case& c : cases) {
        const RecipeOptions options("llamacpp", json::parse(c.options));
        EXPECT_EQ(options.has(c.name), c.set) << c.options;
        // Even a value treated as automatic is remembered as given.
        EXPECT_TRUE(options.has_given(c.name)) << c.options;
    }
    // llamacpp has no option of this name, so the entry is dropped from both maps, not just from
    // the set values.
    const RecipeOptions unknown("llamacpp", {{"temperature", 0.5}});
    EXPECT_FALSE(unknown.has("temperature"));
    EXPECT_FALSE(unknown.has_given("temperature"));
    EXPECT_EQ(RecipeOptions("llamacpp", {{"ctx_size", "auto"}}).get("ctx_size"), -1);
    // JSON that is not an object leaves the options empty.
    EXPECT_TRUE(RecipeOptions("llamacpp", json::array()).values.empty());
}

TEST(RecipeOptions, BackendDefaultIsTheHostsFirstSupportedBackendElseEmpty) {
    // The expectation is computed from the running host, so the test also holds on a machine
    // without a supported backend, where the default is the empty text.
    const nimbo::SupportedBackends supported = nimbo::get_supported_backends("llamacpp");
    const std::string expected = supported.backends.empty() ? "" : supported.backends.front();
    EXPECT_EQ(RecipeOptions("llamacpp", {{"llamacpp_backend", "auto"}}).get("llamacpp_backend"), expected);
    EXPECT_EQ(RecipeOptions::default_value("no_such_option"), nullptr);
}

TEST(RecipeOptions, MergedOverKeepsTheHigherLayersExplicitValues) {
    const RecipeOptions high("llamacpp", {{"llamacpp_args", "-np 2 -kvu"}});
    const RecipeOptions merged = high.merged_over({{"llamacpp_args", "--parallel 1"}, {"ctx_size", 8192}});
    // Keys set in the higher layer win and the lower layer only fills the rest: ctx_size 8192
    // comes through, while "--parallel 1" leaves no trace beside "-np 2 -kvu".
    EXPECT_EQ(merged.values, (json{{"ctx_size", 8192}, {"llamacpp_args", "-np 2 -kvu"}}));
    // The lower layer does not count as given by the user of the higher one.
    EXPECT_EQ(merged.given_values, high.given_values);

    const RecipeOptions none("llamacpp", json::object());
    EXPECT_FALSE(none.merged_over({{"ctx_size", "auto"}}).has("ctx_size"));
    EXPECT_FALSE(none.merged_over({{"temperature", 1}}).has("temperature"));
}

TEST(RecipeOptions, FromLayersLetsASavedAutomaticValueClearTheRow) {
    // Later layers override earlier ones. The "auto" of the second layer removes the 4096 of the
    // first instead of being skipped, and "pinned", which the second does not mention, survives.
    const RecipeOptions options = RecipeOptions::from_layers(
        "llamacpp", {json{{"ctx_size", 4096}, {"pinned", true}}, json{{"ctx_size", "auto"}}});
    EXPECT_FALSE(options.has("ctx_size"));
    EXPECT_EQ(options.get("pinned"), true);
}

TEST(RecipeOptions, TypedGetters) {
    // A fraction is cut off, not rounded. 3000000000 lies above the largest 32-bit int,
    // 2147483647, so get_int answers with the default -1 and get_int_if_set with nothing.
    EXPECT_EQ(RecipeOptions("llamacpp", {{"ctx_size", 4096.9}}).get_int("ctx_size"), 4096);
    EXPECT_EQ(RecipeOptions("llamacpp", {{"ctx_size", 3000000000.0}}).get_int("ctx_size"), -1);
    EXPECT_EQ(RecipeOptions("llamacpp", {{"ctx_size", 3000000000.0}}).get_int_if_set("ctx_size"), std::nullopt);
    const RecipeOptions defaults("llamacpp", json::object());
    EXPECT_EQ(defaults.get_double("evict_weight_factor"), 1.0);
    EXPECT_EQ(defaults.get_bool("pinned"), false);
    // No conversion between types: a boolean option has no string form here.
    EXPECT_EQ(defaults.get_string("pinned"), std::nullopt);
    EXPECT_EQ(defaults.get_double_if_set("evict_weight_factor"), std::nullopt);
}

TEST(RecipeOptions, SetAndEraseWriteBothObjects) {
    RecipeOptions options("llamacpp", json::object());
    // set() stores null as a real value, unlike the constructor, which leaves a null ctx_size out
    // of the set values.
    options.set("pinned", nullptr);
    EXPECT_TRUE(options.has("pinned"));
    EXPECT_EQ(options.get("pinned"), nullptr);
    options.erase("pinned");
    // Erasing a name that is not there has no effect.
    options.erase("missing");
    EXPECT_FALSE(options.has("pinned"));
    EXPECT_FALSE(options.has_given("pinned"));
}

TEST(RecipeOptions, TextForms) {
    const RecipeOptions none("llamacpp", json::object());
    EXPECT_EQ(none.to_log_string(false), "");
    // With true the defaults are printed too, doubles with six decimals; with false only set
    // values appear, so an object without any gives an empty text.
    const std::string all = none.to_log_string(true);
    EXPECT_NE(all.find("evict_weight_factor=1.000000"), std::string::npos) << all;
    EXPECT_NE(all.find("pinned=false"), std::string::npos) << all;
    EXPECT_NE(all.find("auto_evict=(none)"), std::string::npos) << all;
    EXPECT_EQ(RecipeOptions("llamacpp", {{"ctx_size", 8192}}).to_log_string(false), "ctx_size=8192");
    const json shown = none.to_json();
    // to_json has one entry per option name of the recipe, with the default where nothing is set.
    EXPECT_EQ(shown.size(), recipe_option_names("llamacpp").size());
    EXPECT_EQ(shown["ctx_size"], -1);
}

}  // namespace
