#include "server/core/route_table.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nimbo {
namespace {

// The message of the failure of reading the text, or "" when it is read.
std::string refusal_of(const std::string& text) {
    try {
        RouteTable table(text, "t.json");
        return "";
    } catch (const std::logic_error& e) {
        return e.what();
    }
}

TEST(RouteTable, AFaultyTableIsRefusedNamingTheFileAndTheRoute) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        // Written twice, where the last would win in silence.
        {R"({"a.one": {"summary": "One", "summary": "Again"}})", "t.json: route 'a.one': 'summary' is written twice"},
        {R"({"a.one": {}, "a.two": {}, "a.one": {}})", "t.json: route 'a.one' is written twice"},
        {R"({"a.one": {}, "a.two": {"examples": [{"args": {"k": 1, "k": 2}}]}})",
         "t.json: route 'a.two': 'k' is written twice"},
        // Fields the table does not hold.
        {R"({"a.one": {"paths": ["x"]}})",
         "t.json: route 'a.one': 'paths' is no field of the table: a route's address is set in its code"},
        {R"({"a.one": {"methods": ["BREW"]}})",
         "t.json: route 'a.one': 'methods' is no field of the table: a route's address is set in its code"},
        {R"({"a.one": {"sumary": "x"}})", "t.json: route 'a.one': 'sumary' is no field of the table"},
        {R"({"a.one": {"examples": [{"nme": "x"}]}})",
         "t.json: route 'a.one': 'examples[0].nme' is no field of the table"},
        // Fields of the wrong type.
        {R"({"a.one": "text"})", "t.json: route 'a.one': the entry must be an object, not a string"},
        {R"({"a.one": {"summary": 5}})", "t.json: route 'a.one': summary must be a string, not a number"},
        {R"({"a.one": {"notes": "n"}})", "t.json: route 'a.one': notes must be an array, not a string"},
        {R"({"a.one": {"notes": ["n", {}]}})", "t.json: route 'a.one': notes[1] must be a string, not an object"},
        {R"({"a.one": {"examples": {}}})", "t.json: route 'a.one': examples must be an array, not an object"},
        {R"({"a.one": {"examples": [{"format": "Jsn"}]}})",
         "t.json: route 'a.one': examples[0].format: no enumerator is named Jsn"},
        {R"({"a.one": {"examples": [{"setup": [{"route": "a.two"}]}]}})",
         "t.json: route 'a.one': examples[0].setup[0].example is missing"},
        {R"({"a.one": {"examples": [{"setup": [{"route": 2, "example": ""}]}]}})",
         "t.json: route 'a.one': examples[0].setup[0].route must be a string, not a number"},
        {"[1]", "t.json is not a JSON object"},
    };
    for (const Case& c : cases) EXPECT_EQ(refusal_of(c.text), c.message) << c.text;
    EXPECT_TRUE(refusal_of(R"({"a.one": )")
                    .starts_with("The route table cannot be read: Failed to parse JSON from file t.json: "));
    const std::string deep =
        R"({"a.one": {"examples": [{"args": )" + std::string(600, '[') + std::string(600, ']') + "}]}}";
    EXPECT_EQ(refusal_of(deep),
              "The route table cannot be read: Failed to parse JSON from file t.json: nesting deeper than 512 levels");
}

TEST(RouteTable, ATableFillsTheProseOfItsRoutesAndNamesEachEntryNoRouteHas) {
    const RouteTable table(R"({"a.two": {"summary": "Two", "notes": ["n"],
                                         "examples": [{"name": "x", "format": "EventStream", "args": {"k": 1},
                                                       "setup": [{"route": "a.one", "example": ""}]}]},
                               "a.one": {"description": "One"}})",
                           "t.json");
    EXPECT_EQ(table.ids(), (std::vector<std::string>{"a.two", "a.one"})) << "the file's order";
    RouteSpec two{.id = "a.two", .modality = "text"};
    table.fill(two);
    EXPECT_EQ(two.summary, "Two");
    EXPECT_EQ(two.modality, "text") << "what the table does not hold stays";
    EXPECT_EQ(two.notes, std::vector<std::string>{"n"});
    ASSERT_EQ(two.examples.size(), 1u);
    EXPECT_EQ(two.examples[0].format, ResponseFormat::EventStream);
    EXPECT_EQ(two.examples[0].args, (json{{"k", 1}}));
    ASSERT_EQ(two.examples[0].setup.size(), 1u);
    EXPECT_EQ(two.examples[0].setup[0].route, "a.one");

    EXPECT_NO_THROW(table.require_entries_of({"a.one", "a.two"}));
    const auto refusal = [&table](const std::vector<std::string>& served) {
        try {
            table.require_entries_of(served);
            return std::string();
        } catch (const std::logic_error& e) {
            return std::string(e.what());
        }
    };
    EXPECT_EQ(refusal({"a.two"}), "t.json: route 'a.one': no route of the server has this id");
    EXPECT_EQ(refusal({"a.one", "a.two", "a.three"}), "t.json has no entry for route 'a.three'");
}

TEST(RouteTable, TheInstalledTableIsTheResourceFileAndReadsWhole) {
    const RouteTable& table = RouteTable::installed();
    EXPECT_TRUE(table.file().ends_with("/resources/route_table.json")) << table.file();
    EXPECT_GT(table.ids().size(), 80u);
    EXPECT_EQ(&table, &RouteTable::installed());
}

}  // namespace
}  // namespace nimbo
