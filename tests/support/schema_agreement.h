#pragma once
// Whether an answer the server wrote and the schema its route documents for
// it agree: the member-by-member check of a documented object against the
// object the code emitted, for response parts that are defined once and
// used both to write answers and to describe them.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/core/route_registry.h"
#include "server/core/schema_checks.h"

namespace nimbo::testing {

// Expects every member of `object` to be a property of `schema` whose own
// schema its value satisfies, and every required property to be present.
// `where` names the object in the failure messages.
inline void expect_agrees_with_schema(const nlohmann::json& object, const nlohmann::json& schema,
                                      const std::string& where) {
    ASSERT_TRUE(object.is_object()) << where << ": " << object.dump();
    const nlohmann::json& properties = schema.at("properties");
    for (const auto& [key, value] : object.items()) {
        const auto property = properties.find(key);
        if (property == properties.end()) {
            ADD_FAILURE() << where << " writes \"" << key << "\", which its schema does not document";
            continue;
        }
        std::string path = key;
        EXPECT_EQ(find_schema_violation(value, *property, false, path), nullptr)
            << where << ": \"" << path << "\" is " << value.dump() << ", against " << property->dump();
    }
    for (const nlohmann::json& key : schema.value("required", nlohmann::json::array()))
        EXPECT_TRUE(object.contains(key.get<std::string>())) << where << " lacks the required " << key;
}

// The schema of the route's response in the format ("Json", "JsonLines" ...),
// as the registry publishes it; null when the route has none.
inline nlohmann::json documented_response_schema(const RouteRegistry& registry, const std::string& route_id,
                                                 const std::string& format) {
    for (const auto& route : registry.describe_all()) {
        if (route["id"] != route_id) continue;
        for (const auto& response : route["responses"])
            if (response["format"] == format) return nlohmann::json::parse(response["schema"].dump());
    }
    return nullptr;
}

}  // namespace nimbo::testing
