/*
 * Checks how build_name_index maps the names a user may type to model keys, and keys back to the
 * names shown. A bare name claimed by several models goes to the user's model first, then cloud,
 * then extra, then built-in. Tables of small model sets drive the test, and each set is turned
 * into ModelInfo records before the index is built. The prefix helpers are tested on their own
 * first.
 */
#include "server/models/store/name_index.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using nimbo::ModelInfo;
using namespace nimbo::models;

namespace {

// Rows fill these members by position, so their order matters to the tables below; a row with just
// a key is a llamacpp model without provider or extra names.
struct Model {
    std::string key;
    std::string recipe = "llamacpp";
    std::string cloud_provider{};
    std::vector<std::string> additional_names{};
};

// Designated initializers must follow the order in which ModelInfo declares its members.
std::map<std::string, ModelInfo> model_map(const std::vector<Model>& models) {
    std::map<std::string, ModelInfo> out;
    for (const Model& m : models)
        out[m.key] = ModelInfo{.name = m.key,
                               .recipe = m.recipe,
                               .additional_names = m.additional_names,
                               .cloud_provider = m.cloud_provider};
    return out;
}

// The marker lets a table state that a name must not be in the map.
std::string lookup(const std::map<std::string, std::string>& map, const std::string& key) {
    const auto it = map.find(key);
    return it == map.end() ? "<absent>" : it->second;
}

TEST(ScopedNames, PrefixesAndParsing) {
    EXPECT_EQ(scoped_name(NameScope::User, "m"), "user.m");
    EXPECT_EQ(scoped_name(NameScope::Extra, "m"), "extra.m");
    EXPECT_EQ(scoped_name(NameScope::Builtin, "m"), "builtin.m");
    // A value outside the named scopes adds no prefix.
    EXPECT_EQ(scoped_name(static_cast<NameScope>(7), "m"), "m");

    // Just the leading prefix is cut, so later dots stay in the name, and "extra." parses to an
    // empty name instead of failing.
    EXPECT_EQ(parse_scoped_name("user.a.b"), std::make_pair(NameScope::User, std::string("a.b")));
    EXPECT_EQ(parse_scoped_name("extra."), std::make_pair(NameScope::Extra, std::string()));
    EXPECT_EQ(parse_scoped_name("builtin.x"), std::make_pair(NameScope::Builtin, std::string("x")));
    // Prefixes are case-sensitive.
    EXPECT_FALSE(parse_scoped_name("User.x"));
    EXPECT_FALSE(parse_scoped_name("plain"));
}

// For each model set: which key a name resolves to, and how a key is shown.
TEST(NameIndex, WinnersAndDisplayNames) {
    struct Case {
        const char* what;
        std::vector<Model> models;
        std::map<std::string, std::string> resolves;  // name -> key
        std::map<std::string, std::string> shown;     // key -> display name
    };
    // A built-in that loses its bare name stays reachable, and is shown, as "builtin.B". The
    // absent rows show that scoped keys such as extra.B and user.A get no entry of their own in
    // scoped_by_name.
    const std::vector<Case> cases = {
        {"only built-in", {{"B"}}, {{"B", "B"}, {"builtin.B", "B"}}, {{"B", "B"}}},
        {"user beats built-in",
         {{"B"}, {"user.B"}},
         {{"B", "user.B"}, {"builtin.B", "B"}},
         {{"user.B", "B"}, {"B", "builtin.B"}}},
        {"user router collection wins but is shown scoped",
         {{"B"}, {"user.B", "collection.router"}},
         {{"B", "user.B"}},
         {{"user.B", "user.B"}, {"B", "builtin.B"}}},
        {"cloud beats extra",
         {{"B", "cloud", "prov"}, {"extra.B"}},
         {{"B", "B"}, {"extra.B", "<absent>"}, {"builtin.B", "<absent>"}},
         {{"B", "B"}, {"extra.B", "extra.B"}}},
        {"user beats cloud",
         {{"B", "cloud", "prov"}, {"user.B"}},
         {{"B", "user.B"}, {"builtin.B", "B"}},
         {{"B", "builtin.B"}}},
        {"extra beats built-in",
         {{"B"}, {"extra.B"}},
         {{"B", "extra.B"}, {"builtin.B", "B"}},
         {{"B", "builtin.B"}, {"extra.B", "B"}}},
        {"unprefixed sorts before builtin. key of equal rank",
         {{"B"}, {"builtin.B"}},
         {{"B", "B"}, {"builtin.B", "B"}},
         {{"B", "B"}, {"builtin.B", "builtin.B"}}},
        {"additional name takes a built-in bare name",
         {{"N"}, {"user.X", "llamacpp", "", {"N"}}},
         {{"N", "user.X"}, {"builtin.N", "N"}, {"X", "user.X"}},
         {{"N", "builtin.N"}}},
        {"additional name stays with a user holder",
         {{"user.N"}, {"user.X", "llamacpp", "", {"N"}}},
         {{"N", "user.N"}},
         {{"user.N", "N"}}},
        {"scoped additional name joins unless it is a key",
         {{"A", "llamacpp", "", {"extra.Q", "user.A"}}, {"user.A"}},
         {{"extra.Q", "A"}, {"user.A", "<absent>"}},
         {}},
    };
    for (const Case& c : cases) {
        const NameIndex index = build_name_index(model_map(c.models));
        for (const auto& [name, key] : c.resolves)
            EXPECT_EQ(lookup(index.scoped_by_name, name), key) << c.what << ": " << name;
        for (const auto& [key, shown] : c.shown)
            EXPECT_EQ(lookup(index.display_by_scoped, key), shown) << c.what << ": " << key;
        // Each key needs a display name, even where the row expects no particular one.
        for (const Model& m : c.models) EXPECT_EQ(index.display_by_scoped.count(m.key), 1u) << c.what << ": " << m.key;
    }
}

TEST(NameIndex, EmptyModelMap) {
    const NameIndex index = build_name_index({});
    EXPECT_TRUE(index.scoped_by_name.empty());
    EXPECT_TRUE(index.display_by_scoped.empty());
}

}  // namespace
