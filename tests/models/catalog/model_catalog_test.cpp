/*
 * Pins how catalogs merge their models into one CatalogAccumulator. The first test drives the
 * accumulator directly with both merge policies. The other two let a ListedCatalog and an
 * EnumeratedCatalog write into an accumulator that already holds a model, to show who wins a
 * shared name. Both catalog kinds are also given a listing function that throws, to show which
 * failures stay inside enumerate and which reach the caller.
 */
#include "server/models/catalog/model_catalog.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using nimbo::ModelInfo;
using namespace nimbo::models;

namespace {

ModelInfo model(const std::string& name, const std::string& recipe) {
    return ModelInfo{.name = name, .recipe = recipe};
}

TEST(CatalogAccumulator, MergePolicies) {
    CatalogAccumulator accumulator;
    EXPECT_EQ(accumulator.add({"first", model("m", "one")}, MergePolicy::Replace), AddResult::Stored);
    EXPECT_EQ(accumulator.add({"second", model("m", "two")}, MergePolicy::Replace), AddResult::Stored);
    EXPECT_EQ(accumulator.models.at("m").recipe, "two");
    // KeepFirst refuses a name that is already held, so the recipe stays "two" from the last
    // Replace.
    EXPECT_EQ(accumulator.add({"third", model("m", "three")}, MergePolicy::KeepFirst), AddResult::Dropped);
    EXPECT_EQ(accumulator.models.at("m").recipe, "two");
    // Names are compared with case: "M" is stored beside "m", which gives the size of 2 below.
    EXPECT_EQ(accumulator.add({"third", model("M", "three")}, MergePolicy::KeepFirst), AddResult::Stored);
    EXPECT_EQ(accumulator.models.size(), 2u);
}

TEST(ListedCatalog, DescriptorAndSwallowedFailures) {
    const ListedCatalog listed("acme", [] { return std::vector<ModelInfo>{model("m", "cloud"), model("n", "cloud")}; });
    const CatalogDescriptor& d = listed.descriptor();
    EXPECT_EQ(d.id, "listed:acme");
    EXPECT_EQ(d.token, "listed-acme");
    EXPECT_EQ(d.title, "Cloud: acme");
    EXPECT_EQ(d.order, 40);
    EXPECT_EQ(d.merge_policy, MergePolicy::KeepFirst);
    EXPECT_TRUE(d.host_specific);

    CatalogAccumulator accumulator;
    accumulator.add({"earlier", model("m", "llamacpp")}, MergePolicy::Replace);
    listed.enumerate(accumulator);
    EXPECT_EQ(accumulator.models.at("m").recipe, "llamacpp");
    EXPECT_EQ(accumulator.models.at("n").recipe, "cloud");

    // An int is thrown, not a std::exception, so a handler for std::exception alone would let it
    // through enumerate.
    const ListedCatalog failing("down", []() -> std::vector<ModelInfo> { throw 17; });
    EXPECT_NO_THROW(failing.enumerate(accumulator));
    EXPECT_EQ(accumulator.models.size(), 2u);
}

TEST(EnumeratedCatalog, ConflictsAndFailures) {
    std::vector<std::string> conflicts;
    const auto enumerator = [](const CatalogAccumulator& so_far) {
        // The enumerator is handed what earlier catalogs stored, before its own results are
        // merged.
        EXPECT_EQ(so_far.models.count("m"), 1u);
        return std::vector<ModelInfo>{model("m", "late"), model("x", "new")};
    };
    const EnumeratedCatalog catalog({.id = "extra_models_dir"}, enumerator,
                                    [&](const std::string& name) { conflicts.push_back(name); });
    CatalogAccumulator accumulator;
    accumulator.add({"earlier", model("m", "early")}, MergePolicy::Replace);
    catalog.enumerate(accumulator);
    EXPECT_EQ(accumulator.models.at("m").recipe, "early");
    EXPECT_EQ(accumulator.models.at("x").recipe, "new");
    // Only the refused name reaches the conflict callback; "x" was free and is stored without a
    // call.
    EXPECT_EQ(conflicts, std::vector<std::string>{"m"});

    const auto failing = [](const CatalogAccumulator&) -> std::vector<ModelInfo> { throw std::runtime_error("scan"); };
    // The same exception ends inside enumerate when the catalog is optional and reaches the caller
    // when it is required.
    const EnumeratedCatalog optional({.id = "o", .required = false}, failing, nullptr);
    EXPECT_NO_THROW(optional.enumerate(accumulator));
    EXPECT_EQ(accumulator.models.size(), 2u);
    const EnumeratedCatalog required({.id = "r", .required = true}, failing, nullptr);
    EXPECT_THROW(required.enumerate(accumulator), std::runtime_error);
}

}  // namespace
