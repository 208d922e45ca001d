/*
 * Checks that a route table is read strictly from JSON text, that it fills in the prose of route
 * specs, and that the models named in the shipped table and documentation can be found. Faulty
 * texts go through one helper that turns the constructor's exception into a string, so the
 * refusals are compared by message. The last test parses the resource files as plain JSON, without
 * RouteTable, and collects the names it meets before it judges its own list of exceptions.
 */
#include "server/core/route_table.h"

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/test_files.h"
#include "tests/support/test_paths.h"

namespace nimbo {
namespace {

// The message of the failure of reading the text, or "" when it is read.
std::string refusal_of(const std::string& text) {
    try {
        // The text is handed over directly; "t.json" is the name the messages give as their
        // source. The table itself is dropped, since only the outcome of its constructor counts.
        RouteTable table(text, "t.json");
        return "";
    } catch (const std::logic_error& e) {
        // Only std::logic_error and its subclasses count as a refusal. A raw nlohmann::json
        // exception derives from std::exception instead, so it would leave the function and fail
        // the test.
        return e.what();
    }
}

TEST(RouteTable, AFaultyTableIsRefusedNamingTheFileAndTheRoute) {
    struct Case {
        const char* text;
        const char* message;
    };
    // Messages are compared in full, so a changed wording has to be changed here as well. A path
    // inside a message starts below the route and counts from zero: the 2 given as a setup step's
    // route is reported as examples[0].setup[0].route.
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
    // The text breaks off after the colon, so it is no JSON at all and no route can be named. Only
    // the start of the message is compared; the detail after the last colon is left open.
    EXPECT_TRUE(refusal_of(R"({"a.one": )")
                    .starts_with("The route table cannot be read: Failed to parse JSON from file t.json: "));
    // The brackets are balanced, so depth is the only thing wrong: 600 arrays inside the four
    // levels around them make 604, above the limit of 512.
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
    // a.two is written first, so a table that kept its entries in sorted order, as the default
    // object of nlohmann::json does, would give a.one first and fail.
    EXPECT_EQ(table.ids(), (std::vector<std::string>{"a.two", "a.one"})) << "the file's order";
    // The id has to be set before fill(), which is given nothing else to choose the entry by.
    // modality is set too, as a field the entry does not mention.
    RouteSpec two{.id = "a.two", .modality = "text"};
    table.fill(two);
    EXPECT_EQ(two.summary, "Two");
    EXPECT_EQ(two.modality, "text") << "what the table does not hold stays";
    EXPECT_EQ(two.notes, std::vector<std::string>{"n"});
    // ASSERT stops the test here, because indexing an empty vector on the next lines would be
    // undefined behaviour.
    ASSERT_EQ(two.examples.size(), 1u);
    EXPECT_EQ(two.examples[0].format, ResponseFormat::EventStream);
    EXPECT_EQ(two.examples[0].args, (json{{"k", 1}}));
    ASSERT_EQ(two.examples[0].setup.size(), 1u);
    EXPECT_EQ(two.examples[0].setup[0].route, "a.one");

    // The ids are given in another order than the table's, so only membership matters. The two
    // refusals below cover both directions: an entry without a route, then a route without an
    // entry.
    EXPECT_NO_THROW(table.require_entries_of({"a.one", "a.two"}));
    // An accepted list gives an empty string, which then shows up as a mismatch with the expected
    // message.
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
    // A lower bound rather than an exact count: new routes do not break it, while a table that was
    // read only in small part does.
    EXPECT_GT(table.ids().size(), 80u);
    // The addresses are compared, so a second call has to give the same object and not an equal
    // copy.
    EXPECT_EQ(&table, &RouteTable::installed());
}

// The models an example of the table names: its model, the model it registers, a collection's components.
std::vector<std::string> example_models(const nlohmann::json& args) {
    std::vector<std::string> models;
    // Without this return, args.value() below would throw a type error for args that are an array
    // or a string.
    if (!args.is_object()) return models;
    // Values that are not strings are passed over. For example, {"model": "m", "components": ["x",
    // 3]} gives m and x.
    for (const char* key : {"model", "model_name"})
        if (args.contains(key) && args[key].is_string()) models.push_back(args[key]);
    for (const auto& component : args.value("components", nlohmann::json::array()))
        if (component.is_string()) models.push_back(component);
    return models;
}

// The values of "model" in the JSON a documentation page shows.
std::vector<std::string> page_models(const std::string& page) {
    std::vector<std::string> models;
    // The key takes in the opening quote of the value, so a "model" that holds a number, or is
    // written with other spacing, is not found.
    const std::string key = R"("model": ")";
    for (std::size_t at = page.find(key); at != std::string::npos; at = page.find(key, at + 1)) {
        const std::size_t begin = at + key.size();
        // In "model": "abc" at position 0 the key is 10 characters long, so the name begins at 10
        // and the quote at 13 ends it after 3. With no closing quote, substr takes the rest of the
        // page.
        models.push_back(page.substr(begin, page.find('"', begin) - begin));
    }
    return models;
}

// A reader copies an example as it is: its model is one the catalog ships, a user.* model the example
// itself registers (it gives a recipe), a value a setup step answers ("$route/field"), or one of the
// models whose examples are fixed though the catalog does not ship them.
TEST(RouteTable, TheShippedExamplesNameModelsTheCatalogShips) {
    const std::set<std::string> fixed_elsewhere = {
        "ACE-Step-Music",
        "Flux-2-Klein-4B",
        "Laya-GGUF",
        "Pelta-Omni-5.5B-Lite",
        "Phishing-Email-Detection-ONNX",
        "Qwen3.5-0.8B-GGUF",
        "RealESRGAN-x4plus",
        "RealESRGAN-x4plus-anime",
        "SD-Turbo",
        "TRELLIS-3D",
        "ThinkSound-SFX",
        "Wan2.1-T2V-1.3B",
        "Whisper-Tiny",
        "kokoro-v1",
        "nomic-embed-text-v1-GGUF",
    };
    const std::string resources = nimbo::testing::source_dir() + "/resources";
    const auto catalog = nlohmann::json::parse(nimbo::testing::read_file(resources + "/server_models.json"));
    const auto table = nlohmann::json::parse(nimbo::testing::read_file(resources + "/route_table.json"));
    std::set<std::string> named;
    const auto expect_shipped = [&](const std::string& model, bool registers, const std::string& where) {
        // The name is recorded before it is judged, because the closing loop asks whether each
        // listed exception is still named by the table or a page. That loop therefore has to run
        // after both walks.
        named.insert(model);
        const bool known = catalog.contains(model) || fixed_elsewhere.contains(model) || model.starts_with("$") ||
                           (registers && model.starts_with("user."));
        EXPECT_TRUE(known) << where << " names " << model << ", which resources/server_models.json does not ship";
    };
    for (const auto& [id, entry] : table.items()) {
        for (const auto& example : entry.value("examples", nlohmann::json::array())) {
            const nlohmann::json args = example.value("args", nlohmann::json::object());
            // A recipe among the arguments is the sign that the example registers its model;
            // without it a user.* name is not accepted on that ground.
            const bool registers = args.is_object() && args.contains("recipe");
            for (const std::string& model : example_models(args))
                expect_shipped(model, registers, id + " example '" + example.value("name", "") + "'");
        }
    }
    // The walk goes into subdirectories. If the docs directory does not exist, the iterator throws
    // and the test fails instead of passing with no page read.
    for (const auto& file : std::filesystem::recursive_directory_iterator(resources + "/docs")) {
        if (file.path().extension() != ".md") continue;
        // A page has no recipe to look at, so it is never taken to register a model.
        for (const std::string& model : page_models(nimbo::testing::read_file(file.path())))
            expect_shipped(model, false, file.path().filename().string());
    }
    // The list holds only what the examples still name, so a model the catalog comes to ship leaves it.
    for (const std::string& model : fixed_elsewhere) {
        EXPECT_TRUE(named.contains(model)) << model << " is named by no example";
        EXPECT_FALSE(catalog.contains(model)) << model << " is in the catalog now";
    }
}

}  // namespace
}  // namespace nimbo
