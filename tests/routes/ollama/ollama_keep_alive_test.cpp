// The keep_alive values Ollama clients send, as numbers and duration texts.

#include "server/routes/ollama/ollama_keep_alive.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

TEST(OllamaKeepAlive, NumbersAndDurationTextsInSeconds) {
    // Parts of a text add up, "2m30.5s" being 2 * 60 + 30.5 = 150.5, a leading sign covers the
    // whole, and a bare number counts as seconds. json(0u) is there because the library stores
    // unsigned numbers as a type of their own.
    const std::pair<json, double> cases[] = {
        {0, 0},          {0.0, 0},       {json(0u), 0}, {300, 300},   {-1, -1},       {"0", 0},    {"0s", 0},
        {"0m", 0},       {"0h0m0s", 0},  {"-0s", 0},    {"30", 30},   {"30s", 30},    {"5m", 300}, {"1h", 3600},
        {"1h30m", 5400}, {"1.5h", 5400}, {"-1", -1},    {"-1m", -60}, {"500ms", 0.5}, {"+2s", 2},  {"2m30.5s", 150.5}};
    for (const auto& [value, seconds] : cases) {
        const auto got = nimbo::ollama_keep_alive_seconds(value);
        ASSERT_TRUE(got) << value.dump();
        EXPECT_DOUBLE_EQ(*got, seconds) << value.dump();
    }
}

TEST(OllamaKeepAlive, RefusesWhatIsNoDuration) {
    // "5m3" fails for its last number without a unit, though "30" alone passes; "1e400" exceeds a
    // double.
    for (const json& value : {json("soon"), json(""), json("-"), json("5 m"), json("5x"), json("m5"), json("1e400"),
                              json("5m3"), json(true), json(nullptr), json::array(), json::object()}) {
        EXPECT_FALSE(nimbo::ollama_keep_alive_seconds(value)) << value.dump();
    }
}

}  // namespace
