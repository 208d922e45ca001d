/*
 * Reads captured spans for assertions: only() works on one copy taken through spans(), and the two
 * helpers walk the "attributes" array, treating a span without one as having no attributes.
 */
#include "tests/support/span_capture.h"

#include <gtest/gtest.h>

namespace nimbo::testing {

nlohmann::json SpanCapture::only() {
    const std::vector<nlohmann::json> seen = spans();
    EXPECT_EQ(seen.size(), 1u);
    // EXPECT_EQ lets the test run on, so an empty capture must not reach front().
    return seen.empty() ? nlohmann::json() : seen.front();
}

nlohmann::json span_attribute(const nlohmann::json& span, const std::string& key) {
    for (const nlohmann::json& attribute : span.value("attributes", nlohmann::json::array()))
        if (attribute.value("key", "") == key) return attribute.at("value");
    return nullptr;
}

std::vector<std::string> span_attribute_keys(const nlohmann::json& span) {
    std::vector<std::string> keys;
    for (const nlohmann::json& attribute : span.value("attributes", nlohmann::json::array()))
        keys.push_back(attribute.value("key", ""));
    return keys;
}

}  // namespace nimbo::testing
