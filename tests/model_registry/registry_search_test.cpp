// Registry search: the ranking and the readers of the two answer shapes as
// tables, then whole searches against the loopback hub over HTTPS.

#include "server/model_registry/registry_search.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/model_registry/registry_errors.h"
#include "tests/support/model_hub.h"

namespace nimbo::models {
namespace {

using nlohmann::json;
using testing::ModelHub;
using testing::tiny_gguf;

// Sets the members the score rows vary and leaves the rest at their defaults, so apart from the
// query a score can come only from the id, the downloads and the GGUF flag.
RegistrySearchHit hit(const std::string& id, uint64_t downloads = 0, bool gguf = false) {
    return {.repository_id = id, .downloads = downloads, .is_gguf = gguf};
}

// The name tiers are worth 100000 for an equal name, 70000 for a prefix, 50000 for a match inside
// the name and 35000 for one in the owner part. Both sides are compared as compact keys, so
// "Qwen2.5" equals qwen25. "---" compacts to nothing, which passes as a prefix of the name y and
// scores 70000.
TEST(SearchRanking, NameMatchesThenGgufThenCappedDownloads) {
    const struct {
        const char* query;
        RegistrySearchHit hit;
        // Downloads add to the name tier: 900 of them on a name that does not match score 900. In
        // the GGUF row the flag and 5000 downloads together add 13000 to the 100000 of an equal
        // name.
        int64_t score;
    } cases[] = {
        {"llama", hit("meta/llama"), 100000},
        {"llama", hit("meta/Llama-3"), 70000},
        {"llama", hit("x/tiny-llama"), 50000},
        {"llama", hit("llama-org/base"), 35000},
        {"llama", hit("x/y"), 0},
        {"Qwen2.5", hit("org/qwen25"), 100000},
        {"---", hit("x/y"), 70000},
        {"llama", hit("meta/llama", 5000, true), 113000},
        {"llama", hit("x/y", 900), 900},
    };
    for (const auto& c : cases)
        EXPECT_EQ(search_relevance_score(c.query, c.hit), c.score) << c.query << " " << c.hit.repository_id;
    EXPECT_EQ(compact_key("Qwen2.5-7B"), "qwen257b");
    EXPECT_TRUE(mentions_gguf("org/X-GgUf"));
}

TEST(SearchAnswers, ReadBothHubShapes) {
    // Each row tries one reading rule. Path and Name are joined to an id, the task may come from a
    // "task:" tag, pipeline_tag or tasks, and counts may be numbers or strings. The painter is
    // dropped for its task whatever the letter case, and "no-owner" because it has no owner part.
    // A row whose task is unknown is kept, which leaves three of five.
    const json modelscope = json::parse(R"({"Success": true, "Data": {"TotalCount": "1234", "Models": [
        {"Path": "qwen", "Name": "Qwen2-7B", "Tags": ["task:text-generation"], "Downloads": 9},
        {"id": "x/painter", "pipeline_tag": "Text-To-Image"},
        {"name": "no-owner"},
        {"id": "org/plain", "tasks": ["text-generation"], "format": "GGUF", "LikeCount": "4"},
        {"id": "org/bare", "tags": ["task:"]}]}})");
    const RegistrySearchPage page = read_search_page("modelscope", modelscope, 50);
    // The hub's own total is reported, not the number of rows that survive the filter.
    EXPECT_EQ(page.total, 1234u);
    ASSERT_EQ(page.results.size(), 3u);
    EXPECT_EQ(page.results[0].repository_id, "qwen/Qwen2-7B");
    EXPECT_EQ(page.results[0].display_name, "Qwen2-7B");
    EXPECT_EQ(page.results[0].task, "text-generation");
    EXPECT_EQ(page.results[0].source, "modelscope");
    EXPECT_EQ(page.results[0].downloads, 9u);
    EXPECT_TRUE(page.results[1].is_gguf);
    EXPECT_EQ(page.results[1].likes, 4u);
    EXPECT_EQ(page.results[1].display_name, "plain");
    EXPECT_EQ(page.results[2].task, "");
    // The limit is raised to at least 1, so asking for 0 still yields one hit.
    EXPECT_EQ(read_search_page("modelscope", modelscope, 0).results.size(), 1u);

    const json list = json::parse(R"([{"id": "a/b"}, {"id": "c/d"}])");
    // A bare list carries no total, so the number of its rows stands in.
    EXPECT_EQ(read_search_page("huggingface", list, 50).total, 2u);
    // The nested total_count wins over the outer total. In the next check data is an array and
    // cannot hold one, so the outer 5 is used; the argument 1 is the fallback when neither exists.
    EXPECT_EQ(read_search_total(json::parse(R"({"total": 5, "data": {"total_count": 7}})"), 1), 7u);
    EXPECT_EQ(read_search_total(json::parse(R"({"total": 5, "data": []})"), 1), 5u);
    EXPECT_THROW(read_search_page("modelscope", json::parse(R"({"Success": false, "Message": "busy"})"), 50),
                 std::runtime_error);
    // The exact text matters here, and EXPECT_THROW would check only the type.
    try {
        read_search_page("huggingface", json::object(), 50);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Hugging Face search response is missing a model list");
    }
    // The message is taken from the body when one can be read there. An HTML body adds nothing
    // after the status, and an "error" that is a number is passed over in favour of "Detail".
    EXPECT_EQ(search_error_message("huggingface", 403, R"({"error": {"message": "gated"}})"),
              "Hugging Face search returned HTTP 403: gated");
    EXPECT_EQ(search_error_message("modelscope", 403, "<html>no</html>"), "ModelScope search returned HTTP 403");
    EXPECT_EQ(search_error_message("modelscope", 500, R"({"error": 5, "Detail": "down"})"),
              "ModelScope search returned HTTP 500: down");
}

class RegistrySearchTest : public ::testing::Test {
protected:
    // The process is pointed at the loopback hub first, then five repositories are added whose
    // names fall in different score tiers. The painter has by far the most downloads, so it would
    // show up if the task filter failed.
    void SetUp() override {
        hub.use_in_this_process();
        add("meta", "llama", 10, true);
        add("meta", "Llama-3", 5000, true);
        add("x", "tiny-llama", 7000, false);
        add("llama-org", "base", 20, false);
        add("art", "llama-painter", 100000, true, "text-to-image");
    }

    // Publishes one repository with a single file. The flag picks only the file name, and the
    // download count also seeds the file's content.
    void add(const std::string& org, const std::string& name, int downloads, bool gguf,
             const std::string& task = "text-generation") {
        const std::string repo = org + "/" + name;
        hub.fixtures()
            .file(repo, "1111111111111111111111111111111111111111", gguf ? "m-Q4_0.gguf" : "m.safetensors",
                  tiny_gguf(static_cast<uint32_t>(downloads)))
            .facts(repo, {{"downloads", downloads}, {"pipeline_tag", task}});
    }

    std::vector<std::string> ids(const RegistrySearchPage& page) {
        std::vector<std::string> out;
        for (const RegistrySearchHit& h : page.results) out.push_back(h.repository_id);
        return out;
    }

    // Raw targets keep the percent-encoding, so the tests can compare the query string exactly as
    // it was sent.
    std::vector<std::string> targets() {
        std::vector<std::string> out;
        for (const json& r : hub.requests()) out.push_back(r.at("raw_target"));
        return out;
    }

    ModelHub hub;
};

TEST_F(RegistrySearchTest, HuggingFaceRanksNameMatchesFirstAndDropsNonTextModels) {
    const RegistrySearchPage page = search_repositories("huggingface", "llama", 10, RegistrySearchFormat::Any);
    // The request sorts by downloads, but the hits are ranked again locally: meta/llama comes
    // first with 10 downloads, ahead of x/tiny-llama with 7000. The total of 5 still counts the
    // dropped painter.
    EXPECT_EQ(ids(page), (std::vector<std::string>{"meta/llama", "meta/Llama-3", "x/tiny-llama", "llama-org/base"}));
    EXPECT_EQ(page.total, 5u);
    EXPECT_EQ(targets().back(), "/api/models?search=llama&sort=downloads&direction=-1&limit=10");

    // A limit of 0 goes out as 1, and the 80 further down as 50, so the hub is asked for 1 to 50
    // rows.
    const RegistrySearchPage gguf = search_repositories("huggingface", "tiny llama", 0, RegistrySearchFormat::Gguf);
    EXPECT_EQ(targets().back(), "/api/models?search=tiny%20llama&sort=downloads&direction=-1&limit=1&filter=gguf");
    EXPECT_LE(gguf.results.size(), 1u);
    search_repositories("huggingface", "llama", 80, RegistrySearchFormat::Quillon);
    EXPECT_EQ(targets().back(), "/api/models?search=llama&sort=downloads&direction=-1&limit=50&filter=quillon-serve");
}

TEST_F(RegistrySearchTest, ModelScopeGgufSearchAsksTwiceOnlyWhenTheFirstFindsTooFew) {
    hub.clear_requests();
    // The first request adds the word GGUF to the query, the second filters by library instead.
    // Two usable hits are fewer than the limit of 5, so both are sent. The exact id list would
    // also show a repository that was merged in twice.
    const RegistrySearchPage page = search_repositories("modelscope", "llama", 5, RegistrySearchFormat::Gguf);
    EXPECT_EQ(targets(),
              (std::vector<std::string>{
                  "/openapi/v1/models?sort=downloads&page_number=1&page_size=24&search=llama%20GGUF",
                  "/openapi/v1/models?sort=downloads&page_number=1&page_size=24&search=llama&filter.library=gguf"}));
    EXPECT_EQ(ids(page), (std::vector<std::string>{"meta/llama", "meta/Llama-3"}));
    for (const RegistrySearchHit& h : page.results) EXPECT_TRUE(h.is_gguf);

    // Enough GGUF hits from the first request for a limit of 2: no second request.
    hub.clear_requests();
    search_repositories("modelscope", "llama", 2, RegistrySearchFormat::Gguf);
    EXPECT_EQ(targets().size(), 1u);

    // The optional request failing after hits is ignored; with no hits it is the error.
    hub.add_fault({{"route", "ms.search"}, {"path", "filter.library"}, {"status", 500}});
    EXPECT_EQ(search_repositories("modelscope", "llama", 20, RegistrySearchFormat::Gguf).results.size(), 2u);
    try {
        search_repositories("modelscope", "nothing-matches", 20, RegistrySearchFormat::Gguf);
        ADD_FAILURE();
    } catch (const RegistrySearchError& e) {
        EXPECT_EQ(e.status, 500);
        EXPECT_STREQ(e.what(), "ModelScope search returned HTTP 500: fault injected by the test hub");
    }
}

TEST_F(RegistrySearchTest, RefusesBadQueriesAndReportsUpstreamFailures) {
    // The text of the invalid-argument refusal; empty when the search did not refuse so.
    const auto refusal = [](const std::string& token, const std::string& query, RegistrySearchFormat format) {
        try {
            search_repositories(token, query, 5, format);
        } catch (const std::invalid_argument& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    EXPECT_EQ(refusal("huggingface", "", RegistrySearchFormat::Any), "Search query must not be empty");
    EXPECT_EQ(refusal("modelscope", "llama", RegistrySearchFormat::Quillon),
              "Quillon bundles are searched on Hugging Face only");
    const struct {
        const char* route;
        json fault;
        int status;
        const char* text;
    } cases[] = {
        {"hf.search",
         {{"status", 429}, {"retry_after", 3}, {"body", {{"error", "Rate limit reached"}}}},
         429,
         "Hugging Face search returned HTTP 429: Rate limit reached"},
        {"hf.search",
         {{"status", 503}, {"body", "<html>unavailable</html>"}},
         503,
         "Hugging Face search returned HTTP 503"},
        {"ms.search",
         {{"status", 403}, {"body", {{"error", {{"message", "denied"}}}}}},
         403,
         "ModelScope search returned HTTP 403: denied"},
    };
    // Each row injects one fault and expects the status to be kept in the exception and the
    // readable part of the body in its text. "error" may be a plain string or an object with a
    // message.
    for (const auto& c : cases) {
        json rule = c.fault;
        rule["route"] = c.route;
        hub.add_fault(rule);
        const std::string token = std::string(c.route).starts_with("hf.") ? "huggingface" : "modelscope";
        try {
            search_repositories(token, "llama", 5, RegistrySearchFormat::Any);
            ADD_FAILURE() << rule.dump();
        } catch (const RegistrySearchError& e) {
            EXPECT_EQ(e.status, c.status);
            EXPECT_STREQ(e.what(), c.text);
        }
        // Two rows fault the same route, so a rule left in place could answer for the next one.
        hub.clear_faults();
    }
    // A failure reported inside an HTTP 200 answer must surface as an exception too, not as an
    // empty result page.
    hub.add_fault({{"route", "ms.search"}, {"status", 200}, {"body", {{"Code", 500}, {"Message", "internal"}}}});
    EXPECT_THROW(search_repositories("modelscope", "llama", 5, RegistrySearchFormat::Any), std::runtime_error);
}

}  // namespace
}  // namespace nimbo::models
