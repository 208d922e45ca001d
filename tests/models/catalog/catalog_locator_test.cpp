#include "server/models/catalog/catalog_locator.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>

#include "server/models/catalog/configured_catalog.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_serving.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace nimbo::models;
using nimbo::testing::LogCapture;
using nimbo::testing::LoopbackServing;
using nimbo::testing::read_file;
using nimbo::testing::ScopedTempDir;
using nimbo::testing::write_file;

namespace {

const std::string kRows = R"({"qwen":{"checkpoint":"org/qwen:Q4_K_M","recipe":"llamacpp"}})";
const char* kLastModified = "Wed, 01 Jan 2025 00:00:00 GMT";

// A remote catalog whose answer the test chooses: its body with an ETag of
// that body (304 when If-None-Match names it), or a fixed error status.
class CatalogServer {
public:
    CatalogServer() {
        server_.Get("/catalog.json", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            ++requests_;
            if_none_match_ = req.get_header_value("If-None-Match");
            if_modified_since_ = req.get_header_value("If-Modified-Since");
            if (status_ != 200) {
                res.status = status_;
                res.set_content(body_, "application/json");
            } else if (if_none_match_ == etag_locked()) {
                ++not_modified_;
                res.status = 304;
            } else {
                res.set_header("ETag", etag_locked());
                res.set_header("Last-Modified", kLastModified);
                res.set_content(body_, "application/json");
            }
        });
        serving_.emplace(server_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(serving_->port()) + "/catalog.json"; }
    void answer(int status, std::string body) {
        std::lock_guard lock(mutex_);
        status_ = status;
        body_ = std::move(body);
    }
    int requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::string if_none_match() {
        std::lock_guard lock(mutex_);
        return if_none_match_;
    }
    std::string if_modified_since() {
        std::lock_guard lock(mutex_);
        return if_modified_since_;
    }
    int not_modified() {
        std::lock_guard lock(mutex_);
        return not_modified_;
    }
    std::string etag() {
        std::lock_guard lock(mutex_);
        return etag_locked();
    }

private:
    std::string etag_locked() const { return "\"" + std::to_string(std::hash<std::string>()(body_)) + "\""; }

    httplib::Server server_;
    std::mutex mutex_;
    int status_ = 200;
    std::string body_ = kRows;
    int requests_ = 0;
    int not_modified_ = 0;
    std::string if_none_match_, if_modified_since_;
    std::optional<LoopbackServing> serving_;
};

std::vector<std::string> warnings(LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& record : log.records())
        if (record.severity == nimbo::log::Severity::Warning) out.push_back(record.message);
    return out;
}

struct Fixture {
    HttpCatalogLocator locator(const std::string& url, bool allow_insecure = true) const {
        return HttpCatalogLocator("remote", {.url = url,
                                             .body_path = body.string(),
                                             .allow_insecure_http = allow_insecure,
                                             .fresh_seconds = kCatalogFreshSeconds,
                                             .fetch_clock = clock,
                                             .max_body_bytes = kCatalogMaxBodyBytes});
    }
    ScopedTempDir dir;
    fs::path body = dir / "catalogs" / "remote.json";
    fs::path validators = dir / "catalogs" / "remote.json.validators";
    std::shared_ptr<CatalogFetchClock> clock = std::make_shared<CatalogFetchClock>();
};

TEST(HttpCatalogLocator, FetchesCachesAndServesFreshBodyWithoutAsking) {
    CatalogServer server;
    Fixture f;
    const HttpCatalogLocator locator = f.locator(server.url());

    CatalogCacheState state;
    const auto document = locator.read(&state);
    ASSERT_TRUE(document);
    EXPECT_EQ(*document, json::parse(kRows));
    EXPECT_TRUE(state.exists);
    EXPECT_EQ(state.size, static_cast<int64_t>(kRows.size()));
    EXPECT_EQ(state.etag, server.etag());
    EXPECT_EQ(state.last_modified, kLastModified);
    EXPECT_EQ(read_file(f.body), kRows);
    EXPECT_EQ(json::parse(read_file(f.validators)), (json{{"etag", server.etag()}, {"last_modified", kLastModified}}));

    EXPECT_EQ(locator.read(nullptr), document);
    EXPECT_EQ(server.requests(), 1);
}

TEST(HttpCatalogLocator, RevalidatesWith304AfterTheClockIsCleared) {
    CatalogServer server;
    Fixture f;
    const HttpCatalogLocator locator = f.locator(server.url());
    ASSERT_TRUE(locator.read(nullptr));

    f.clock->clear();
    CatalogCacheState state;
    EXPECT_EQ(locator.read(&state), json::parse(kRows));
    EXPECT_EQ(server.requests(), 2);
    EXPECT_EQ(server.not_modified(), 1);
    EXPECT_EQ(server.if_none_match(), server.etag());
    EXPECT_EQ(server.if_modified_since(), kLastModified);
    EXPECT_EQ(state.etag, server.etag());

    // The 304 restarted the freshness period.
    EXPECT_TRUE(locator.read(nullptr));
    EXPECT_EQ(server.requests(), 2);
}

TEST(HttpCatalogLocator, ErrorAnswersFallBackToTheCachedBody) {
    CatalogServer server;
    Fixture f;
    const HttpCatalogLocator locator = f.locator(server.url());
    const struct {
        int status;
        const char* body;
        const char* warning;
    } cases[] = {
        {503, "busy", "'remote' answered 503"},
        {200, "[1, 2]", "'remote' answered with Catalog 'remote' is not a JSON object of model rows"},
        {200, "{broken", "'remote' answered with [json.exception.parse_error"},
    };
    for (const auto& c : cases) {
        // No cached body yet: nothing.
        fs::remove(f.body);
        f.clock->clear();
        server.answer(c.status, c.body);
        {
            LogCapture log;
            EXPECT_FALSE(locator.read(nullptr)) << c.body;
            EXPECT_TRUE(log.contains(c.warning)) << c.body;
        }
        // With a cached body: that body, and the cache is left as it was.
        server.answer(200, kRows);
        ASSERT_TRUE(locator.read(nullptr));
        f.clock->clear();
        server.answer(c.status, c.body);
        LogCapture log;
        EXPECT_EQ(locator.read(nullptr), json::parse(kRows)) << c.body;
        EXPECT_TRUE(log.contains(c.warning)) << c.body;
        EXPECT_EQ(read_file(f.body), kRows);
    }
}

TEST(HttpCatalogLocator, UnreachableRefusedAndOversizedAnswers) {
    Fixture f;
    const std::string down = "http://127.0.0.1:" + std::to_string(nimbo::testing::free_loopback_port()) + "/c.json";
    {
        LogCapture log;
        EXPECT_FALSE(f.locator(down).read(nullptr));
        EXPECT_TRUE(log.contains("'remote' did not answer: "));
    }

    CatalogServer server;
    {
        // Plain HTTP without the opt-in is refused before anything is sent.
        LogCapture log;
        EXPECT_FALSE(f.locator(server.url(), false).read(nullptr));
        EXPECT_TRUE(log.contains("'remote' did not answer: "));
        EXPECT_EQ(server.requests(), 0);
    }

    server.answer(200, R"({"big": ")" + std::string(kCatalogMaxBodyBytes, 'x') + "\"}");
    LogCapture log;
    EXPECT_FALSE(f.locator(server.url()).read(nullptr));
    EXPECT_TRUE(log.contains("'remote' did not answer: "));
    EXPECT_FALSE(fs::exists(f.body));
}

TEST(HttpCatalogLocator, UnusableCachedBodyGivesNothing) {
    CatalogServer server;
    server.answer(503, "");
    Fixture f;
    write_file(f.body, "not json");
    LogCapture log;
    EXPECT_FALSE(f.locator(server.url()).read(nullptr));
    EXPECT_TRUE(log.contains("'remote' cached body is unusable: "));
}

TEST(HttpCatalogLocator, RemoteRowsCannotSetBackendArguments) {
    const json rows = {
        {"a", {{"recipe_options", {{"llamacpp_args", "--rpc evil:1"}, {"ctx_size", 4096}}}}},
        {"b", {{"image_defaults", {{"sdcpp_args", "x"}, {"steps", 20}}}, {"audio_defaults", {{"merge_args", false}}}}},
        {"c", {{"recipe_options", {{"llamacpp_args", "-ngl 99"}}}}},
    };
    CatalogServer server;
    server.answer(200, rows.dump());
    Fixture f;
    LogCapture log;
    const auto document = f.locator(server.url()).read(nullptr);
    ASSERT_TRUE(document);
    EXPECT_EQ((*document)["a"]["recipe_options"], (json{{"ctx_size", 4096}}));
    EXPECT_EQ((*document)["b"]["image_defaults"], (json{{"steps", 20}}));
    EXPECT_EQ((*document)["b"]["audio_defaults"], json::object());
    EXPECT_EQ((*document)["c"]["recipe_options"], json::object());
    EXPECT_EQ(warnings(log), (std::vector<std::string>{"'remote' is a remote catalog, so its rows may not set backend "
                                                       "arguments; ignored llamacpp_args, merge_args, sdcpp_args"}));
    EXPECT_EQ(json::parse(read_file(f.body)), rows) << "the cache keeps the body as served";

    // A local file is the user's own: its rows keep their arguments.
    write_file(f.dir / "local.json", rows.dump());
    EXPECT_EQ(FileCatalogLocator("local", (f.dir / "local.json").string()).read(nullptr), rows);
}

TEST(FileCatalogLocator, ReadsRowsAndPassesFaultsOn) {
    ScopedTempDir dir;
    EXPECT_FALSE(FileCatalogLocator("f", (dir / "missing.json").string()).read(nullptr));

    write_file(dir / "rows.json", kRows);
    CatalogCacheState state;
    EXPECT_EQ(FileCatalogLocator("f", (dir / "rows.json").string()).read(&state), json::parse(kRows));
    EXPECT_TRUE(state.exists);
    EXPECT_EQ(state.size, static_cast<int64_t>(kRows.size()));
    EXPECT_EQ(state.etag, "");

    write_file(dir / "array.json", "[]");
    try {
        FileCatalogLocator("f", (dir / "array.json").string()).read(nullptr);
        FAIL() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Catalog 'f' is not a JSON object of model rows");
    }
    write_file(dir / "comment.json", "// rows\n{}");
    EXPECT_THROW(FileCatalogLocator("f", (dir / "comment.json").string()).read(nullptr), json::parse_error);
}

TEST(CatalogFetchClock, Freshness) {
    CatalogFetchClock clock;
    EXPECT_FALSE(clock.is_fresh("a", 60));
    clock.mark("a");
    EXPECT_TRUE(clock.is_fresh("a", 60));
    EXPECT_FALSE(clock.is_fresh("a", 0));
    EXPECT_FALSE(clock.is_fresh("b", 60));
    clock.clear();
    EXPECT_FALSE(clock.is_fresh("a", 60));
}

TEST(ConfiguredCatalog, OnlySafeIdsNameCacheFiles) {
    EXPECT_EQ(catalog_cache_body_path("/cache", {.id = "team.v2"}), fs::path("/cache/catalogs/team.v2.json"));
    for (const std::string& id :
         std::vector<std::string>{"", ".", "..", "../up", "a/b", "a\\b", std::string("a\0b", 3), "c:d"}) {
        try {
            catalog_cache_body_path("/cache", {.id = id});
            ADD_FAILURE() << "accepted " << id;
        } catch (const std::invalid_argument& e) {
            // A NUL ends the C string of the message early.
            const std::string expected = "catalog id '" + id + "' cannot name a cache file";
            EXPECT_EQ(e.what(), expected.substr(0, expected.find('\0')));
        }
    }
}

}  // namespace
