/*
 * Tests the model listing and the documentation tool by calling their functions directly, without
 * a JSON-RPC request around them, so a wrong argument type shows up as an exception in the test.
 * The model tests fill a fake model list and load some entries through the router; the
 * documentation tests write pages into a temporary folder. Both tools answer a listing with a
 * sentence to read, followed by the same facts as JSON text.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/services/mcp/mcp_content_tools.h"
#include "server/services/mcp/mcp_server.h"
#include "tests/support/router_harness.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

using nlohmann::json;
using namespace nimbo;

namespace {

class ListModelsTool : public ::testing::Test {
protected:
    // The load callback does nothing: these tests load models through the harness, not through the
    // server.
    ListModelsTool()
        : server_(
              harness_.router.get(), &harness_.models, [](const std::string&, const CallRecord&) {}, nullptr) {}

    // {summary text, listing} of one call.
    std::pair<std::string, json> list(const json& arguments = json::object()) {
        const json result = tool_list_models(server_, arguments);
        EXPECT_EQ(result["isError"], false);
        EXPECT_EQ(result["content"].size(), 2u);
        // The listing is JSON inside a string, so it is parsed a second time; text that isn't JSON
        // throws here and fails the test.
        return {result["content"][0]["text"], json::parse(result["content"][1]["text"].get<std::string>())};
    }

    // A size of 0 means unknown: the listing then has no size_gb, as for B in the first test.
    void add(const std::string& name, bool downloaded, bool suggested, double size = 0,
             ModelType type = ModelType::Llm) {
        harness_.models.add(ModelInfo{.name = name,
                                      .recipe = "test",
                                      .labels = {"chat"},
                                      .suggested = suggested,
                                      .downloaded = downloaded,
                                      .size = size,
                                      .type = type});
    }

    nimbo::testing::RouterHarness harness_;
    McpServer server_;
};

// The four models cover each mix of downloaded and suggested. A is only suggested and goes to
// suggested_to_pull, B and C are downloaded and go to available, and D is neither and appears
// nowhere.
TEST_F(ListModelsTool, ListsDownloadedAndSuggestedModelsWhenNothingIsLoaded) {
    add("A", false, true, 2.5);
    add("B", true, true);
    add("C", true, false, 1.5);
    add("D", false, false);
    const auto [summary, listing] = list();
    EXPECT_EQ(summary, "No models are currently loaded. No loaded LLM. Suggested models to pull: A.");
    // The recommended model is empty although B and C are downloaded, because only loaded models
    // count for it.
    EXPECT_EQ(listing, json::parse(R"({
        "loaded": [],
        "available": [
            {"model_name": "B", "recipe": "test", "downloaded": true, "suggested": true, "labels": ["chat"]},
            {"model_name": "C", "recipe": "test", "downloaded": true, "suggested": false, "labels": ["chat"], "size_gb": 1.5}],
        "suggested_to_pull": [{"model_name": "A", "recipe": "test", "labels": ["chat"], "size_gb": 2.5}],
        "recommended_chat_model": ""})"));

    // Without the available list, a downloaded suggestion is still no suggestion to pull.
    const auto [_, narrow] = list({{"include_available", false}});
    EXPECT_EQ(narrow["available"], json::array());
    EXPECT_EQ(narrow["suggested_to_pull"].size(), 1u);
    EXPECT_EQ(list({{"include_suggested", false}}).second["suggested_to_pull"], json::array());
    // A null flag is not treated as left out; it throws.
    EXPECT_THROW(tool_list_models(server_, {{"include_available", nullptr}}), json::type_error);
}

TEST_F(ListModelsTool, RecommendsTheFirstLoadedLlmElseTheLastLoadedModel) {
    // With no suggestions either, nothing follows the first sentence, and its trailing space is
    // part of the expected text.
    EXPECT_EQ(list().first, "No models are currently loaded. ");

    add("W", true, false, 0, ModelType::Transcription);
    harness_.load("W");
    auto [summary, listing] = list();
    // W is no llm, but it is the only loaded model and so the fallback.
    EXPECT_EQ(listing["recommended_chat_model"], "W");
    EXPECT_EQ(summary, "Loaded models: W (transcription). Use `W` for chat unless the user asks otherwise.");

    add("L", true, false);
    add("E", true, false, 0, ModelType::Embedding);
    harness_.load("L");
    harness_.load("E");
    // The models are listed in load order W, L, E. E was loaded last, yet L is recommended, since
    // the fallback applies only when no llm is loaded.
    std::tie(summary, listing) = list();
    EXPECT_EQ(summary,
              "Loaded models: W (transcription), L (llm), E (embedding). Use `L` for chat unless the user asks "
              "otherwise.");
    // The entries are the router's own, passed on unchanged.
    EXPECT_EQ(listing["loaded"], harness_.router->get_all_loaded_models_info());
}

class DocsTool : public ::testing::Test {
protected:
    // The folder is read on each call: the test first reads it empty, then adds pages and sees
    // them.
    json read(const json& arguments) { return docs_tool_result(dir_.path().string(), arguments); }
    void page(const std::string& relative, const std::string& text) {
        nimbo::testing::write_file(dir_.path() / relative, text);
    }
    static std::string text(const json& result, std::size_t block) {
        return result["content"][block]["text"].get<std::string>();
    }

    nimbo::testing::ScopedTempDir dir_;
};

TEST_F(DocsTool, ListsThePagesAndReadsOneById) {
    EXPECT_EQ(read(json::object()),
              json::parse(R"({"content":[{"text":"This server has no bundled documentation installed.","type":"text"}],
                              "isError":false})"));
    // The pages differ in how a title is found. "# API" loses its CR, though the CR counts in the
    // 12 bytes; a page without a heading uses its id; and the empty "#" line in zeta.md is skipped
    // for the next heading.
    page("api.md", "# API\r\nbody\n");
    page("guides/setup.md", "no heading\n");
    page("zeta.md", "#  \n# Zeta  \n");

    // An empty page id asks for the listing, just like no id.
    for (const json& arguments : {json::object(), json{{"page", ""}}}) {
        const json listing = read(arguments);
        EXPECT_EQ(listing["isError"], false);
        EXPECT_EQ(text(listing, 0), "Nimbari Server " NIMBO_VERSION
                                    " ships 3 documentation pages. Call nimbari_docs again with `page` set to one of "
                                    "the listed ids to read it.");
        // Ids are paths relative to the folder, with forward slashes and without ".md", and the
        // exact text also fixes the order of the pages.
        EXPECT_EQ(
            text(listing, 1),
            R"({"pages":[{"bytes":12,"id":"api","title":"API"},{"bytes":11,"id":"guides/setup","title":"guides/setup"},)"
            R"({"bytes":13,"id":"zeta","title":"Zeta"}]})");
    }
    // The ".md" ending may be given or left out when reading.
    for (const std::string id : {"guides/setup", "guides/setup.md"}) {
        EXPECT_EQ(read({{"page", id}}),
                  json::parse(R"({"content":[{"text":"no heading\n","type":"text"}],"isError":false})"))
            << id;
    }
    // A path leading out of the folder gets the same answer as an id that doesn't exist.
    for (const std::string id : {"../../config", "missing"}) {
        const json refused = read({{"page", id}});
        EXPECT_EQ(refused["isError"], true);
        EXPECT_EQ(text(refused, 0), "Unknown documentation page: " + id +
                                        ". Call nimbari_docs with no arguments to list what this server ships.");
    }
    EXPECT_THROW(read({{"page", nullptr}}), json::type_error);
}

}  // namespace
