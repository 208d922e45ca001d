/*
 * Exercises how catalogs are built from a CatalogDeps, ordered in a CatalogSet and enumerated into
 * one CatalogAccumulator. The tests fill the deps with small lambdas or build catalogs by hand, so
 * the expected ids, rows and log lines follow from values written beside them. Order matters:
 * product_catalogs returns build order, replace_all sorts it, and enumeration then runs front to
 * back, with a later catalog seeing the rows of those before it. The last test runs the whole
 * path, from a loopback HTTP server and in-memory documents to the name index and the JSON listing
 * of catalogs.
 */
#include "server/models/catalog/catalog_set.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/models/catalog/registry_documents.h"
#include "server/models/store/name_index.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_serving.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

using nimbo::ModelInfo;
using nlohmann::json;
using namespace nimbo::models;
using nimbo::testing::LogCapture;
using nimbo::testing::LoopbackServing;
using nimbo::testing::ScopedTempDir;

namespace {

std::vector<std::string> ids_of(const std::vector<std::shared_ptr<ModelCatalog>>& catalogs) {
    std::vector<std::string> ids;
    for (const auto& c : catalogs) ids.push_back(c->descriptor().id);
    return ids;
}

// The hooks answer from fixed data: a backend yields one model named after it, such as "vllm-m",
// and a provider one such as "p1-m". The "cloud" entry sits between the two other backends, and
// the tests expect it to give way to the provider catalogs at that position, or to nothing when
// offline.
CatalogDeps discovery_deps(bool offline) {
    CatalogDeps deps;
    deps.offline = offline;
    deps.discoverable_backends = [] { return std::vector<std::string>{"llamacpp", "cloud", "vllm"}; };
    deps.discover_models = [](const std::string& backend) { return std::vector<ModelInfo>{{.name = backend + "-m"}}; };
    deps.cloud_provider_names = [] { return std::vector<std::string>{"p1", "p2"}; };
    deps.provider_models = [](const std::string& p) { return std::vector<ModelInfo>{{.name = p + "-m"}}; };
    return deps;
}

// Compares whole messages and adds each result as 0 or 1, so a line logged twice can be told from
// a line logged once.
int debug_lines(LogCapture& log, const std::string& text) {
    int n = 0;
    for (const auto& r : log.records()) n += r.message == text;
    return n;
}

TEST(ProductCatalogs, OfflineSkipsCloudListings) {
    LogCapture log;
    const auto catalogs = product_catalogs(discovery_deps(true));
    EXPECT_EQ(ids_of(catalogs), (std::vector<std::string>{"server_models.json", "user_models.json",
                                                          "discovered:llamacpp", "discovered:vllm"}));
    // The deps name two providers, so a notice logged per provider would make this 2.
    EXPECT_EQ(debug_lines(log, "Offline mode enabled, skipping cloud model listings"), 1);
}

TEST(ProductCatalogs, CloudProvidersStandBetweenBackendsUntilSorted) {
    const auto catalogs = product_catalogs(discovery_deps(false));
    // Build order follows the backend list, so both provider catalogs appear where "cloud" stood,
    // ahead of vllm.
    EXPECT_EQ(ids_of(catalogs),
              (std::vector<std::string>{"server_models.json", "user_models.json", "discovered:llamacpp", "listed:p1",
                                        "listed:p2", "discovered:vllm"}));
    CatalogSet set;
    set.replace_all(catalogs);
    // Sorting brings the discovered catalogs together ahead of the listed ones. Inside each group
    // the build order stays: llamacpp before vllm, p1 before p2.
    EXPECT_EQ(ids_of(set.catalogs()),
              (std::vector<std::string>{"server_models.json", "user_models.json", "discovered:llamacpp",
                                        "discovered:vllm", "listed:p1", "listed:p2"}));
    CatalogAccumulator accumulator;
    for (const auto& c : set.catalogs()) c->enumerate(accumulator);
    // Two backends and two providers give one model each. The two registry catalogs add none, as
    // these deps set no documents.
    EXPECT_EQ(accumulator.models.size(), 4u);
    EXPECT_EQ(set.descriptors()[2].title, "Installed backend: llamacpp");
}

TEST(CatalogSet, ReplacesByIdSkipsNullsAndKeepsOrderOfEqualOrders) {
    const auto catalog = [](const std::string& id, int32_t order) {
        return std::make_shared<EnumeratedCatalog>(
            CatalogDescriptor{.id = id, .order = order},
            [](const CatalogAccumulator&) { return std::vector<ModelInfo>{}; }, nullptr);
    };
    CatalogSet set;
    // The null is dropped, not stored. Both "b" and "a" carry 20 and keep the order they were
    // given in; a tie broken by id would put "a" first.
    set.replace_all({catalog("late", 30), nullptr, catalog("b", 20), catalog("a", 20)});
    EXPECT_EQ(ids_of(set.catalogs()), (std::vector<std::string>{"b", "a", "late"}));

    // The id is already held, so the set still has one "b", now with order 5 and therefore moved
    // from among the 20s to the front. The later "c" joins the 20s behind "a", which was there
    // first.
    set.add_or_replace(catalog("b", 5));
    set.add_or_replace(nullptr);
    set.add_or_replace(catalog("c", 20));
    EXPECT_EQ(ids_of(set.catalogs()), (std::vector<std::string>{"b", "a", "c", "late"}));
    EXPECT_EQ(set.descriptors().front().order, 5);
}

TEST(CatalogSet, ExtraDirectoryConflictsAreLogged) {
    CatalogDeps deps;
    // Both rows come from one catalog and share a name, so the second collides with the first
    // during enumeration.
    deps.extra_rows = [](const CatalogAccumulator&) {
        return std::vector<ModelInfo>{{.name = "extra.m"}, {.name = "extra.m"}};
    };
    LogCapture log;
    CatalogAccumulator accumulator;
    for (const auto& c : product_catalogs(deps)) c->enumerate(accumulator);
    EXPECT_EQ(accumulator.models.count("extra.m"), 1u);
    EXPECT_TRUE(
        log.contains("Warning: Discovered model 'extra.m' conflicts with another extra.* registration; skipping."));
}

// Built-in rows, user registrations, a catalog served over loopback HTTP and
// the extra models directory, composed the way the model store composes them.
TEST(CatalogSet, ComposesEveryKindOfCatalogIntoOneModelSet) {
    // The remote document holds one new name, phi, and one that the built-in document also holds,
    // qwen, so a single run shows both a row that is added and a row that is turned away.
    httplib::Server remote;
    remote.Get("/models.json", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("ETag", "\"1\"");
        res.set_content(json{{"phi",
                              {{"checkpoint", "org/phi:Q8_0"},
                               {"recipe", "llamacpp"},
                               {"labels", {"chat"}},
                               {"recipe_options", {{"llamacpp_args", "--rpc x"}, {"ctx_size", 2048}}}}},
                             {"qwen", {{"checkpoint", "remote/qwen"}, {"recipe", "llamacpp"}}}}
                            .dump(),
                        "application/json");
    });
    LoopbackServing serving(remote);
    ScopedTempDir cache;

    std::map<std::string, json> row_options;
    CatalogDeps deps;
    deps.row_options.device_of_recipe = [](const std::string& recipe) { return recipe == "llamacpp" ? 3u : 0u; };
    // Captures row_options by reference and fills it while the catalogs enumerate, so the map must
    // outlive that loop and is empty before it.
    deps.row_options.collect_recipe_options = [&](const std::string& name, const json& o) { row_options[name] = o; };
    const auto builtin = std::make_shared<json>(
        json{{"qwen", {{"checkpoint", "org/qwen:Q4_K_M"}, {"recipe", "llamacpp"}, {"labels", {"chat"}}, {"size", 4.5}}},
             {"nomic", {{"checkpoint", "org/nomic"}, {"recipe", "llamacpp"}, {"labels", {"embeddings"}}}}});
    const auto user = std::make_shared<json>(json{{"qwen", {{"checkpoint", "me/qwen-tuned"}, {"recipe", "llamacpp"}}}});
    deps.documents = [&] { return RegistryDocuments::Pin{builtin, user}; };
    deps.configured = {{.id = "remote",
                        .url = "http://127.0.0.1:" + std::to_string(serving.port()) + "/models.json",
                        .allow_insecure_http = true}};
    deps.cache_dir = cache.str();
    deps.fetch_clock = std::make_shared<CatalogFetchClock>();
    deps.extra_rows = [](const CatalogAccumulator& so_far) {
        // This hook runs during enumeration, not while the catalogs are built. It fails if the
        // extra directory is ever sorted ahead of the configured catalog that supplies phi.
        EXPECT_EQ(so_far.models.count("phi"), 1u) << "the extra directory sees the catalogs before it";
        return std::vector<ModelInfo>{{.name = "extra.qwen", .checkpoints = {{"main", "/models/qwen.gguf"}}}};
    };

    CatalogSet set;
    set.replace_all(product_catalogs(deps));
    CatalogAccumulator accumulator;
    // Set order decides who holds a contested name: the built-in qwen is registered before the
    // remote catalog offers its own.
    for (const auto& catalog : set.catalogs()) catalog->enumerate(accumulator);
    const auto& models = accumulator.models;

    std::vector<std::string> names;
    for (const auto& [name, model] : models) names.push_back(name);
    // Five names come from six rows: two built-in, one user, two remote and one extra, less the
    // remote qwen. The user's qwen does not collide because it is registered under the "user."
    // prefix.
    EXPECT_EQ(names, (std::vector<std::string>{"extra.qwen", "nomic", "phi", "qwen", "user.qwen"}));
    EXPECT_EQ(models.at("qwen").checkpoint("main"), "org/qwen:Q4_K_M") << "a configured row cannot take a held name";
    EXPECT_EQ(models.at("qwen").size, 4.5);
    // Neither qwen row sets suggested, so these two values are the defaults of their catalogs:
    // false for built-in rows, true for user rows.
    EXPECT_FALSE(models.at("qwen").suggested);
    EXPECT_TRUE(models.at("user.qwen").suggested);
    EXPECT_EQ(models.at("nomic").type, nimbo::ModelType::Embedding);
    EXPECT_EQ(models.at("phi").device, 3u);
    EXPECT_EQ(row_options.at("phi"), (json{{"ctx_size", 2048}})) << "remote rows carry no backend arguments";

    const NameIndex index = build_name_index(models);
    // When a user row and a built-in row share a name, the bare name leads to the user's row and
    // the built-in one stays reachable as "builtin.qwen". A name without a rival, such as phi,
    // maps to itself.
    const std::map<std::string, std::string> winners = {
        {"qwen", "user.qwen"}, {"builtin.qwen", "qwen"}, {"phi", "phi"}, {"nomic", "nomic"}};
    for (const auto& [name, key] : winners) EXPECT_EQ(index.scoped_by_name.at(name), key) << name;
    // The reverse direction follows the same contest: user.qwen won the bare name and is shown by
    // it, so the built-in row has to be shown in its qualified form.
    const std::map<std::string, std::string> shown = {
        {"user.qwen", "qwen"}, {"qwen", "builtin.qwen"}, {"extra.qwen", "extra.qwen"}, {"phi", "phi"}};
    for (const auto& [key, display] : shown) EXPECT_EQ(index.display_by_scoped.at(key), display) << key;

    // The listing is made from the descriptors alone; the enumerated rows play no part in it.
    const json documents = registry_documents(set.descriptors());
    std::vector<std::string> catalog_ids;
    for (const json& c : documents["catalogs"]) catalog_ids.push_back(c["id"]);
    EXPECT_EQ(catalog_ids,
              (std::vector<std::string>{"server_models.json", "user_models.json", "remote", "extra_models_dir"}));
    EXPECT_EQ(documents["catalogs"][2]["title"], "Configured: remote");
    EXPECT_EQ(documents["catalogs"][2]["summary"],
              "A model registry read from http://127.0.0.1:" + std::to_string(serving.port()) + "/models.json.");
    // The fetched body is stored under the catalog's id, so the id "remote" becomes
    // catalogs/remote.json inside cache_dir.
    EXPECT_TRUE(std::filesystem::exists(cache / "catalogs" / "remote.json"));
}

}  // namespace
