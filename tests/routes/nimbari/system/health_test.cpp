// The health page's loaded-model rows against the row schema it publishes,
// with llama.cpp models whose child is the scripted backend, so that each row
// is the router's real record of a running backend.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/routes/nimbari/system/system_routes.h"
#include "tests/support/schema_agreement.h"
#include "tests/support/scripted_llamacpp_routes.h"

namespace {

using nimbo::testing::documented_response_schema;
using nimbo::testing::expect_agrees_with_schema;
using nlohmann::json;

class HealthTest : public nimbo::testing::ScriptedLlamaCppRoutes {
protected:
    HealthTest() {
        add_model("chat", {"chat"});
        add_model("emb", {"embeddings"});
        serve(nimbo::register_system_routes);
    }
};

// The router writes the rows and defines the schema the health page
// documents them with: every member a row has is documented with its type,
// and every required one is there.
TEST_F(HealthTest, TheLoadedModelRowsAreWhatThePublishedSchemaDocuments) {
    load("chat");
    load("emb");
    const json schema = documented_response_schema(registry_, "nimbari.health", "Json");
    ASSERT_TRUE(schema.is_object());
    const json& row_schema = schema["properties"]["all_models_loaded"]["items"];
    ASSERT_TRUE(row_schema.contains("properties")) << schema.dump();

    const auto reply = get("/v1/health");
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200) << reply->body;
    const json health = json::parse(reply->body);
    expect_agrees_with_schema(health, schema, "health");
    ASSERT_EQ(health["all_models_loaded"].size(), 2u) << reply->body;
    for (const json& row : health["all_models_loaded"]) {
        expect_agrees_with_schema(row, row_schema, "the row of " + row.value("model_name", std::string("?")));
        EXPECT_TRUE(row.contains("launch_command")) << row.dump();
    }
}

}  // namespace
