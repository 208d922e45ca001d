// The cost lookup of routing decisions: one cache for the process, emptied
// when the model set's generation moves on; a failing lookup keeps nothing.

#include "server/routing_policy/cost_services.h"

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nimbo::CostInfo;
using nlohmann::json;

TEST(CostServices, LookupsAreCachedUntilTheModelSetChanges) {
    // The cache is shared by the process: a generation no other test uses.
    std::atomic<uint64_t> generation = 1000;
    int lookups = 0;
    double price = 1.5;
    const auto costs = nimbo::make_cost_services(
        [&](const std::string& model) {
            ++lookups;
            if (model == "broken") throw std::runtime_error("price list unreadable");
            return CostInfo{.cost_tier = "low", .cost_input_per_million = price};
        },
        [&] { return generation.load(); });

    EXPECT_EQ(costs.cost_of("cached-model").cost_input_per_million, 1.5);
    price = 2.5;
    EXPECT_EQ(costs.cost_of("cached-model").cost_input_per_million, 1.5);
    EXPECT_EQ(lookups, 1);

    generation = 1001;
    EXPECT_EQ(costs.cost_of("cached-model").cost_input_per_million, 2.5);
    EXPECT_EQ(lookups, 2);

    // A throwing lookup passes its error and is asked again next time.
    EXPECT_THROW(costs.cost_of("broken"), std::runtime_error);
    EXPECT_THROW(costs.cost_of("broken"), std::runtime_error);
    EXPECT_EQ(lookups, 4);
}

TEST(CostServices, OnlyTheSetFieldsAreWritten) {
    EXPECT_EQ(nimbo::cost_info_to_json(CostInfo{}), json::object());
    EXPECT_EQ(nimbo::cost_info_to_json(CostInfo{.cost_tier = "free", .latency_ms_hint = 0.0}),
              (json{{"cost_tier", "free"}, {"latency_ms_hint", 0.0}}));
}

}  // namespace
