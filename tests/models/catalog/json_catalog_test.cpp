/*
 * Covers the reading of one registry row into a ModelInfo, the helpers that derive labels and
 * options, the lookup of a name in pinned documents, and the enumeration of a whole JSON document.
 * A row can fail in two ways: a wrong type throws out of parse_registry_row, while unacceptable
 * values are logged and give an empty result. JsonCatalog turns a thrown row into a log line, so
 * one bad row does not cost the others. A failure to get the document itself is absorbed or
 * thrown, depending on the descriptor's required flag.
 */
#include "server/models/catalog/json_catalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "tests/support/log_capture.h"
#include "tests/support/thread_cpu_time.h"

using nimbo::ModelInfo;
using nimbo::ModelType;
using nlohmann::json;
using namespace nimbo::models;
using nimbo::testing::LogCapture;

namespace {

// These options show through in the expectations: the prefix turns the row key "m" into "user.m",
// and kind supplies the words "user model" in the log lines.
RowParseOptions user_options() { return {.prefix = "user.", .default_suggested = true, .kind = "user model"}; }

// Turns a refused row into an exception, so callers can read fields directly without checking an
// optional first.
ModelInfo parsed(const json& row, const RowParseOptions& options = user_options()) {
    auto model = parse_registry_row("m", row, options);
    if (!model) throw std::runtime_error("row refused");
    return *model;
}

// Folds every outcome into one string: "accepted", the first line logged by a refusal, "refused"
// if nothing was logged, or "throws: " and the exception text. The capture is opened before the
// parse so that the refusal's message lands in it.
std::string rejection(const json& row) {
    LogCapture log;
    try {
        if (!parse_registry_row("m", row, user_options()))
            return log.messages().empty() ? "refused" : log.messages()[0];
    } catch (const std::exception& e) {
        return std::string("throws: ") + e.what();
    }
    return "accepted";
}

TEST(CatalogRows, EmptyRowGetsTheCatalogDefaults) {
    const ModelInfo model = parsed(json::object());
    EXPECT_EQ(model.name, "user.m");
    // The "main" key is there even when the row names no checkpoint, so its presence alone does
    // not show that one was given; the value has to be tested for being empty.
    EXPECT_EQ(model.checkpoints, (std::map<std::string, std::string>{{"main", ""}}));
    EXPECT_EQ(model.recipe, "");
    EXPECT_TRUE(model.suggested);
    EXPECT_EQ(model.type, ModelType::Llm);
    EXPECT_TRUE(model.extra.empty());
    EXPECT_FALSE(model.auto_update);
    EXPECT_EQ(model.cost_input_per_million, -1);
    EXPECT_EQ(model.route_policy, nullptr);
}

TEST(CatalogRows, CheckpointsAndProjector) {
    ModelInfo model = parsed({{"checkpoint", "org/repo:Q4_K_M"}, {"mmproj", "mmproj-f16.gguf"}});
    EXPECT_EQ(model.checkpoint("main"), "org/repo:Q4_K_M");
    // The projector names only a file, so the repository is taken from the checkpoint and the part
    // after its colon is replaced: "org/repo:Q4_K_M" with "mmproj-f16.gguf" gives
    // "org/repo:mmproj-f16.gguf".
    EXPECT_EQ(model.checkpoint("mmproj"), "org/repo:mmproj-f16.gguf");

    model = parsed({{"checkpoint", "org/a"}, {"checkpoints", {{"main", "org/b"}, {"draft", "org/d:Q8_0"}}}});
    // For "main", the checkpoints object wins over the single checkpoint key, so org/b replaces
    // org/a.
    EXPECT_EQ(model.checkpoint("main"), "org/b");
    EXPECT_EQ(model.checkpoint("draft"), "org/d:Q8_0");
    EXPECT_EQ(rejection({{"checkpoints", {{"draft", 3}}}}),
              "throws: 'checkpoints.draft' must be a string, not a number");
}

TEST(CatalogRows, SourceRules) {
    // The source key serves two fields. A value such as "local_upload" stays in source, while a
    // registry name moves to registry_source in its full spelling and leaves source empty, as "MS"
    // does below.
    ModelInfo model = parsed({{"source", "local_upload"}});
    EXPECT_EQ(model.source, "local_upload");
    EXPECT_EQ(model.registry_source, "");

    model = parsed({{"source", "MS"}});
    EXPECT_EQ(model.source, "");
    EXPECT_EQ(model.registry_source, "modelscope");

    // Aliases are resolved before the two keys are compared, so "hf" and "huggingface" agree
    // instead of refusing the row.
    model = parsed({{"registry_source", "hf"}, {"source", "huggingface"}});
    EXPECT_EQ(model.registry_source, "huggingface");

    EXPECT_EQ(rejection({{"source", "modelscope"}, {"registry_source", "huggingface"}}),
              "Skipping invalid user model 'user.m': Model source and registry_source identify different registries");
    EXPECT_EQ(rejection({{"registry_source", "github"}}),
              "Skipping invalid user model 'user.m': Unsupported model source 'github' (expected 'huggingface' or "
              "'modelscope')");
}

// A wrong type in a consumed key rejects the row, naming the key and the type it must be; absent and null keys
// do not, nor do keys whose wrong types are read as absent.
TEST(CatalogRows, TypesOfConsumedKeys) {
    // Nested values are reported by a dotted path such as 'checkpoints.mmproj', and an array with
    // one bad element gets a different message from a value that is no array at all. The
    // components and recipe_options cases are the wrong types that read as absent.
    const std::pair<json, const char*> cases[] = {
        {{{"size", "3"}}, "throws: 'size' must be a number, not a string"},
        {{{"size", true}}, "throws: 'size' must be a number, not a boolean"},
        {{{"size", nullptr}}, "accepted"},
        {{{"recipe", 5}}, "throws: 'recipe' must be a string, not a number"},
        {{{"recipe", {{"name", "llamacpp"}}}}, "throws: 'recipe' must be a string, not an object"},
        {{{"checkpoint", 5}}, "throws: 'checkpoint' must be a string, not a number"},
        {{{"checkpoints", {{"mmproj", 7}}}}, "throws: 'checkpoints.mmproj' must be a string, not a number"},
        {{{"checkpoints", "x"}}, "throws: 'checkpoints' must be an object of strings, not a string"},
        {{{"suggested", "yes"}}, "throws: 'suggested' must be true or false, not a string"},
        {{{"labels", "chat"}}, "throws: 'labels' must be an array of strings, not a string"},
        {{{"labels", {"chat", 5}}}, "throws: 'labels' must be an array of strings, not an array holding a non-string"},
        {{{"components", {"a", 5}}}, "accepted"},
        {{{"recipe_options", "x"}}, "accepted"},
        {{{"source", 1}}, "throws: 'source' must be a string, not a number"},
    };
    for (const auto& [row, outcome] : cases) EXPECT_EQ(rejection(row), outcome) << row.dump();
}

TEST(CatalogRows, UnconsumedKeysReachExtraUnchanged) {
    const ModelInfo model = parsed({{"auto_update", "yes"},
                                    {"min_resident_gb", 4},
                                    {"system_prompt", "Be brief."},
                                    {"version", 2},
                                    {"recipe", "llamacpp"},
                                    {"size", 1.5},
                                    {"labels", {"chat", "chat"}}});
    // The string "yes" is not a boolean, so the field stays false without refusing the row, and
    // the value as written still lands in extra.
    EXPECT_FALSE(model.auto_update);
    EXPECT_EQ(model.min_resident_gb, 4);
    EXPECT_EQ(model.system_prompt, "Be brief.");
    EXPECT_EQ(model.size, 1.5);
    // Repeated labels survive row parsing; they are merged only in derive_labels, which returns a
    // set.
    EXPECT_EQ(model.labels, (std::vector<std::string>{"chat", "chat"}));
    // Being copied into a field does not keep a key out of extra: min_resident_gb and
    // system_prompt appear in both. Only recipe, size and labels are left out here.
    EXPECT_EQ(model.extra,
              (std::map<std::string, json>{
                  {"auto_update", "yes"}, {"min_resident_gb", 4}, {"system_prompt", "Be brief."}, {"version", 2}}));
    EXPECT_EQ(parsed({{"auto_update", false}}).auto_update, false);
}

TEST(CatalogRows, TypeFromLabels) {
    // The type is not simply that of the first label: "embeddings" comes first in the first case,
    // yet "chat" makes it Llm. "vision" does not settle a type when a label such as "reranking"
    // stands beside it.
    const std::pair<json, ModelType> cases[] = {
        {{"embeddings", "chat"}, ModelType::Llm},
        {{"vision", "reranking", "embeddings"}, ModelType::Reranking},
        {{"3d"}, ModelType::Mesh},
        {{"vision"}, ModelType::Llm},
    };
    for (const auto& [labels, type] : cases) EXPECT_EQ(parsed({{"labels", labels}}).type, type) << labels.dump();
}

TEST(CatalogRows, RecipeOptionsWithDefaultSections) {
    // Default sections only fill gaps: ctx_size stays 4096 instead of becoming 1, while steps,
    // which recipe_options lacks, comes through as 20.
    EXPECT_EQ(parse_row_recipe_options(
                  {{"recipe_options", {{"ctx_size", 4096}}}, {"image_defaults", {{"ctx_size", 1}, {"steps", 20}}}}),
              (json{{"ctx_size", 4096}, {"steps", 20}}));
    // Without recipe_options the two sections compete for voice, and the audio one wins.
    EXPECT_EQ(parse_row_recipe_options({{"audio_defaults", {{"voice", "a"}}}, {"image_defaults", {{"voice", "b"}}}}),
              (json{{"voice", "a"}}));
    // A row without usable options yields null, not an empty object, so callers can tell the two
    // apart.
    EXPECT_TRUE(parse_row_recipe_options({{"recipe_options", 5}}).is_null());
    EXPECT_TRUE(parse_row_recipe_options(json::array()).is_null());
}

TEST(CatalogRows, HooksRunInOrderAndEnrichmentFailuresKeepTheRow) {
    std::vector<std::string> calls;
    RowParseOptions options = user_options();
    // An empty string lets the row go on, and a non-empty one refuses it, as the end of this test
    // shows. The hook may also edit the model, here by adding a label.
    options.check_labels = [&](ModelInfo& m) {
        calls.push_back("check");
        m.labels.push_back("chat");
        return std::string();
    };
    // This hook and resolve both throw. Each failure must become one log line, with the later
    // steps still running and the row kept.
    options.select_source = [&](ModelInfo&) {
        calls.push_back("source");
        throw std::runtime_error("no registry");
    };
    options.collect_recipe_options = [&](const std::string& name, const json& o) {
        calls.push_back("options " + name + " " + o.dump());
    };
    // Records nothing in calls, so the sequence checked below does not say when the device is set;
    // only its value is checked.
    options.device_of_recipe = [](const std::string& recipe) { return recipe == "llamacpp" ? 3u : 0u; };
    options.resolve = [&](ModelInfo&) {
        calls.push_back("resolve");
        throw std::runtime_error("no files");
    };
    LogCapture log;
    const ModelInfo model = parsed({{"recipe", "llamacpp"}, {"recipe_options", {{"ctx_size", 8}}}}, options);
    // The options hook receives "user.m", so the prefix must have been applied before it runs.
    EXPECT_EQ(calls, (std::vector<std::string>{"check", "source", "options user.m {\"ctx_size\":8}", "resolve"}));
    EXPECT_EQ(model.device, 3u);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"  EXCEPTION selecting a source for 'user.m': no registry",
                                                        "  EXCEPTION resolving 'user.m': no files"}));

    // The throwing hooks from above are still installed, yet only the label message is logged: a
    // refusal here ends the parse before they are reached.
    options.check_labels = [](ModelInfo& m) { return model_error_message(m.name, "bad labels"); };
    LogCapture refused;
    EXPECT_FALSE(parse_registry_row("m", json::object(), options));
    EXPECT_EQ(refused.messages(), (std::vector<std::string>{"Skipping Model 'user.m': bad labels"}));
}

TEST(CatalogRows, CollectionComponents) {
    int expanded = 0;
    RowParseOptions options = user_options();
    options.expand_collection = [&](ModelInfo& m) {
        ++expanded;
        m.components = {"from-manifest"};
    };
    // With no checkpoint in the row, the components written inline are used as they are and the
    // hook is not called.
    const json inline_row = {{"recipe", "collection.router"}, {"components", {"a", "b"}}};
    EXPECT_EQ(parsed(inline_row, options).components, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(expanded, 0);

    json manifest_row = inline_row;
    // A checkpoint is the only change to the row, and it is enough to make the hook run and its
    // result replace the inline "a" and "b".
    manifest_row["checkpoint"] = "org/manifest";
    EXPECT_EQ(parsed(manifest_row, options).components, (std::vector<std::string>{"from-manifest"}));
    EXPECT_EQ(expanded, 1);
}

TEST(CatalogRows, DeriveLabels) {
    // Starts out non-empty so that the later comparison with "" proves that derive_labels clears
    // it when the labels are fine.
    std::string problem = "unset";
    const auto labels =
        derive_labels({{"recipe", "llamacpp"}, {"embedding", true}, {"labels", {"custom", "x"}}}, &problem);
    // The embedding flag becomes the "embeddings" label, and "custom", which is added to rows
    // anyway, appears once although the row names it too. The "chat" label that a bare llamacpp
    // row gets is absent, since "embeddings" already gives a mode.
    EXPECT_EQ(labels, (std::set<std::string>{"custom", "embeddings", "x"}));
    EXPECT_EQ(problem, "");

    EXPECT_EQ(derive_labels({{"recipe", "llamacpp"}}, nullptr), (std::set<std::string>{"chat", "custom"}));
    // Wrong types throw, whereas conflicting labels are described through the problem pointer, so
    // a caller has to handle both.
    EXPECT_THROW(derive_labels({{"reasoning", nullptr}}, nullptr), json::type_error);
    EXPECT_THROW(derive_labels({{"labels", "chat"}}, nullptr), json::type_error);

    derive_labels({{"recipe", "llamacpp"}, {"labels", {"chat", "embeddings"}}}, &problem);
    EXPECT_NE(problem.find("a model deploys in exactly one mode"), std::string::npos) << problem;
}

// A registration may carry thousands of labels: four times the labels within eight times the CPU, the least of
// a few runs each, where comparing each new label with every one kept took sixteen.
TEST(CatalogRows, DerivingLabelsCostsInProportionToTheirCount) {
    const auto cost = [](int count) {
        json labels = json::array();
        // The labels are all different, so none merge and the result grows with count.
        for (int i = 0; i < count; ++i) labels.push_back("label-" + std::to_string(i));
        const json row = {{"recipe", "llamacpp"}, {"labels", labels}};
        auto least = std::chrono::nanoseconds::max();
        for (int run = 0; run < 3; ++run) {
            // CPU time of this thread leaves out the time it spends waiting while others run,
            // which wall time would include.
            const auto start = nimbo::testing::thread_cpu_time();
            // The 2 extra labels are "chat" and "custom", added because none of the given labels
            // names a mode: 5000 labels give 5002.
            EXPECT_EQ(derive_labels(row, nullptr).size(), static_cast<size_t>(count) + 2);
            least = std::min(least, nimbo::testing::thread_cpu_time() - start);
        }
        return least;
    };
    const auto small = cost(5000), large = cost(20000);
    EXPECT_LT(large, 8 * small) << small.count() << " ns, then " << large.count() << " ns";
}

TEST(CatalogRows, FindUserModelEntry) {
    // Built-in rows come first in the pin and user rows second. "qwen" is in both, and "extra.odd"
    // is a built-in key that merely looks like a scoped name.
    const RegistryDocuments::Pin pin{
        std::make_shared<json>(json{{"qwen", json::object()}, {"extra.odd", json::object()}}),
        std::make_shared<json>(json{{"mine", json::object()}, {"qwen", json::object()}})};
    const auto entry = [&](const std::string& name) -> std::string {
        const auto e = find_user_model_entry(pin, name);
        if (!e) return "none";
        // The result prints the kind as a number, then the key inside the document, then the
        // registered name. A match among the built-in rows prints 0 and one among the user rows 1.
        return std::to_string(static_cast<int>(e->kind)) + " " + e->key + " " + e->name;
    };
    // A bare name finds the built-in row even though the user document holds "qwen" too. The index
    // from build_name_index decides the other way, so the two lookups are not interchangeable.
    EXPECT_EQ(entry("qwen"), "0 qwen qwen");
    EXPECT_EQ(entry("builtin.qwen"), "0 qwen qwen");
    EXPECT_EQ(entry("user.qwen"), "1 qwen user.qwen");
    EXPECT_EQ(entry("user.mine"), "1 mine user.mine");
    // A bare name does not fall through to the user document: this row is found only as
    // "user.mine".
    EXPECT_EQ(entry("mine"), "none");
    EXPECT_EQ(entry("extra.qwen"), "none");
    // The full spelling is a key of the built-in document, so the "extra." prefix does not hide
    // it.
    EXPECT_EQ(entry("extra.odd"), "0 extra.odd extra.odd");
    // A pin without documents is a miss, not an error.
    EXPECT_EQ(find_user_model_entry({}, "qwen"), std::nullopt);
}

CatalogDescriptor descriptor(bool required = false) {
    return {.id = "test", .required = required, .merge_policy = MergePolicy::Replace};
}

TEST(JsonCatalog, BadRowsAreLoggedWithTheirKeyAndSkipped) {
    auto document = std::make_shared<json>(json{{"a", {{"size", "big"}}}, {"b", {{"recipe", "llamacpp"}}}});
    const JsonCatalog catalog(descriptor(), document, user_options());
    CatalogAccumulator accumulator;
    LogCapture log;
    catalog.enumerate(accumulator);
    ASSERT_EQ(accumulator.models.size(), 1u);
    EXPECT_EQ(accumulator.models.begin()->first, "user.b");
    ASSERT_EQ(log.messages().size(), 1u);
    // The message names the bare key "a", not "user.a", unlike the refusals logged by the row
    // parser itself. Searching backwards from position 0 matches only at the start, so the
    // exception text after it is not compared.
    EXPECT_EQ(log.messages()[0].rfind("Skipping invalid user model 'a': ", 0), 0u) << log.messages()[0];
}

TEST(JsonCatalog, NeitherDocumentNorLocatorAddsNothing) {
    // The typed null says that the document is what is missing; a bare nullptr would not tell a
    // document from a locator.
    const JsonCatalog catalog(descriptor(), std::shared_ptr<const json>(), user_options());
    CatalogAccumulator accumulator;
    LogCapture log;
    catalog.enumerate(accumulator);
    EXPECT_TRUE(accumulator.models.empty());
    EXPECT_TRUE(log.messages().empty());
}

// A locator whose read runs a given function and ignores the cache state, so a test can choose
// between an absent document and a thrown error. Its id matches the one descriptor() gives.
class FixedLocator final : public CatalogLocator {
public:
    explicit FixedLocator(std::function<std::optional<json>()> read) : read_(std::move(read)) {}
    const std::string& id() const override { return id_; }
    std::optional<json> read(CatalogCacheState*) const override { return read_(); }

private:
    std::string id_ = "test";
    std::function<std::optional<json>()> read_;
};

TEST(JsonCatalog, LocatedDocumentFailures) {
    const auto empty = std::make_shared<FixedLocator>([] { return std::nullopt; });
    const auto failing =
        std::make_shared<FixedLocator>([]() -> std::optional<json> { throw std::runtime_error("down"); });

    LogCapture log;
    // For an optional catalog both failures read as an empty object, which enumerates to no rows.
    // An absent document is silent; only the thrown error is logged, hence one message for two
    // calls.
    EXPECT_EQ(JsonCatalog(descriptor(false), empty, {}).read_located(), json::object());
    EXPECT_EQ(JsonCatalog(descriptor(false), failing, {}).read_located(), json::object());
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"Catalog 'test' contributed nothing: down"}));

    try {
        // Once the catalog is required, absence must raise an error of its own, since the locator
        // threw nothing that could be passed on.
        JsonCatalog(descriptor(true), empty, {}).read_located();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "catalog 'test' has no document to read");
    }
    CatalogAccumulator accumulator;
    // Unlike a bad row, a required document that cannot be read must escape enumerate instead of
    // being logged and skipped.
    EXPECT_THROW(JsonCatalog(descriptor(true), failing, {}).enumerate(accumulator), std::runtime_error);
}

}  // namespace
