// The linear reading of member-ordered job documents.

#include "server/jobs/job_ordered_json.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using nimbo::jobs::ojson;
using nimbo::jobs::parse_ordered;

TEST(JobOrderedJson, TheLinearParseReadsAsTheLibraryDoes) {
    // Repeated names keep their first place and their last value, in small objects and in indexed ones.
    std::string wide = "{";
    for (int i = 0; i < 40; ++i) wide += "\"k" + std::to_string(i % 25) + "\": " + std::to_string(i) + ",";
    wide += R"("k3": {"a": 1, "a": [2, {"b": null}]}})";
    for (const std::string& text :
         {std::string(R"({"z": 1, "a": [true, 2.5, -3, 18446744073709551615, "s\u00e9"], "z": {"y": {}}})"), wide,
          std::string("[]"), std::string("\"text\""), std::string("7"), std::string("null")}) {
        EXPECT_EQ(parse_ordered(text).dump(), ojson::parse(text).dump()) << text;
    }
    for (const std::string bad : {"{", "{\"a\": 1,}", "", "[1] 2", "{\"a\" 1}"})
        EXPECT_THROW(parse_ordered(bad), ojson::parse_error) << bad;

    // A body of one object with 100,000 members comes back whole and in order.
    std::string text = "{";
    for (int i = 0; i < 100000; ++i) text += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":" + std::to_string(i);
    const ojson big = parse_ordered(text + "}");
    ASSERT_EQ(big.size(), 100000u);
    EXPECT_EQ(big.begin().key(), "m0");
    EXPECT_EQ(big["m99999"], 99999);
}

}  // namespace
