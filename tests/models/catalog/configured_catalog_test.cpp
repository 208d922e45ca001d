/*
 * Checks how the model_catalogs setting is parsed and which cached catalog files pruning removes.
 * Parsing fails at two levels: a setting of the wrong shape throws, while a bad entry adds a
 * message to errors and the caller still gets a result. validate_model_catalogs_setting turns the
 * first such message into an exception. The pruning test works on real files in a temporary
 * directory and passes in the ids that are still configured.
 */
#include "server/models/catalog/configured_catalog.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/model_catalogs_setting.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

using nimbo::testing::LogCapture;
using nimbo::testing::ScopedTempDir;
using nimbo::testing::write_file;
using nlohmann::json;
using namespace nimbo::models;
namespace fs = std::filesystem;

namespace {

// An empty string means that no error was reported, which lets accepted entries share a table with
// refused ones. A structural exception passes straight through.
std::string first_error(const json& entries) {
    const ModelCatalogsSetting parsed = parse_model_catalogs_setting(entries);
    return parsed.errors.empty() ? std::string() : parsed.errors.front();
}

TEST(ModelCatalogsSetting, StructuralErrorsRefuseTheWholeSetting) {
    EXPECT_TRUE(parse_model_catalogs_setting(nullptr).entries.empty());
    EXPECT_THROW(
        {
            try {
                // The inner try checks the text and then rethrows, because EXPECT_THROW checks
                // only the type and must still see the exception.
                parse_model_catalogs_setting(json::object());
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "'model_catalogs' must be an array");
                throw;
            }
        },
        std::invalid_argument);
    try {
        // The first entry is valid, yet the string after it makes the whole call throw, so no
        // partial list comes back.
        parse_model_catalogs_setting(json::array({{{"id", "a"}, {"path", "/x"}}, "string"}));
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "every entry of 'model_catalogs' must be an object");
    }
}

TEST(ModelCatalogsSetting, EntryErrors) {
    // Some cases pin down finer rules. Of the unknown keys zeta and beta, the one reported is
    // beta, though zeta is written first. The id ".." is refused even though dots are permitted
    // characters; ids also serve as file names in the cache. An '@' after the host counts as
    // credentials too, and the scheme must be lower case.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"id": 5, "path": "/x"})", "'id' must be a string"},
        {R"({"id": "a", "url": null})", "'url' must be a string"},
        {R"({"id": "a", "path": "/x", "required": "yes"})", "'required' must be a boolean"},
        {R"({"id": "a", "path": "/x", "zeta": 1, "beta": 2})", "catalog 'a' has no setting named 'beta'"},
        {R"({"id": "", "path": "/x"})", "catalog '' needs an id of letters, digits, '.', '_' or '-'"},
        {R"({"id": "..", "path": "/x"})", "catalog '..' needs an id of letters, digits, '.', '_' or '-'"},
        {R"({"id": "a b", "path": "/x"})", "catalog 'a b' needs an id of letters, digits, '.', '_' or '-'"},
        {"{\"id\": \"caf\xc3\xa9\", \"path\": \"/x\"}",
         "catalog 'caf\xc3\xa9' needs an id of letters, digits, '.', '_' or '-'"},
        {R"({"path": "/x"})", "catalog at position 0 needs an id of letters, digits, '.', '_' or '-'"},
        {R"({"id": "a", "path": "/x", "url": "https://h/c.json"})",
         "catalog 'a' must name exactly one of 'path' or 'url'"},
        {R"({"id": "a"})", "catalog 'a' must name exactly one of 'path' or 'url'"},
        {R"({"id": "a", "url": "https://user:pw@h/c.json"})", "catalog 'a' url must not carry credentials"},
        {R"({"id": "a", "url": "https://h/@c.json"})", "catalog 'a' url must not carry credentials"},
        {R"({"id": "a", "url": "HTTPS://h/c.json"})", "catalog 'a' url must start with http:// or https://"},
        {R"({"id": "a", "url": "http://h/c.json"})", "catalog 'a' is a plaintext url and needs allow_insecure_http"},
        {R"({"id": "a-1.b_c", "url": "http://h/c.json", "allow_insecure_http": true})", ""},
        {R"({"id": "a", "path": "/x", "required": true})", ""},
    };
    // Each entry is wrapped in an array of one, which is why the entry without an id is reported
    // at position 0.
    for (const auto& [entry, error] : cases) EXPECT_EQ(first_error(json::array({json::parse(entry)})), error) << entry;
}

TEST(ModelCatalogsSetting, RepeatedIdsKeepTheFirstEntry) {
    const ModelCatalogsSetting parsed = parse_model_catalogs_setting(
        json::parse(R"([{"id": "a", "path": "/one"}, {"id": "a", "path": "/two"}, {"id": "b", "path": "/three"}])"));
    // Only the repeat is dropped: of three entries, "a" with /one and the later "b" remain.
    ASSERT_EQ(parsed.entries.size(), 2u);
    EXPECT_EQ(parsed.entries[0].path, "/one");
    EXPECT_EQ(parsed.errors, std::vector<std::string>{"catalog id 'a' is named twice"});
}

TEST(ModelCatalogsSetting, TheSettingsLayerRefusesWithTheFirstError) {
    try {
        // Both entries are bad, but the exception carries the message of the first, so errors keep
        // the order of the entries.
        nimbo::validate_model_catalogs_setting(json::parse(R"([{"id": "a"}, {"id": "b", "url": "ftp://x"}])"));
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "catalog 'a' must name exactly one of 'path' or 'url'");
    }
    EXPECT_NO_THROW(nimbo::validate_model_catalogs_setting(json::parse(R"([{"id": "a", "path": "/x"}])")));
}

TEST(PruneCachedBodies, RemovesOnlyTheFilesOfCatalogsNoLongerConfigured) {
    ScopedTempDir dir;
    const fs::path catalogs = dir / "catalogs";
    // Both "a" and "b" have a body and a .validators companion. The other names are bystanders: a
    // different extension, and a bare ".json" with no id in front of it.
    for (const char* name : {"a.json", "a.json.validators", "b.json", "b.json.validators", "notes.txt", ".json"})
        write_file(catalogs / name, "{}");
    fs::create_directories(catalogs / "sub.json");
    LogCapture log;
    // Only "a" is still configured. The id "sub" is not listed either, yet sub.json must survive
    // because it is a directory, not a cached body.
    prune_cached_bodies(dir.str(), {"a"});
    for (const char* kept : {"a.json", "a.json.validators", "notes.txt", ".json", "sub.json"})
        EXPECT_TRUE(fs::exists(catalogs / kept)) << kept;
    EXPECT_FALSE(fs::exists(catalogs / "b.json"));
    EXPECT_FALSE(fs::exists(catalogs / "b.json.validators"));
    // The count is of files, not catalogs: "b" alone accounts for 2, its body and its validators.
    EXPECT_TRUE(log.contains("Removed 2 cached catalog bodies no longer configured"));
    // A cache directory that does not exist must be tolerated; an exception here would fail the
    // test.
    prune_cached_bodies((dir / "missing").string(), {});
}

}  // namespace
