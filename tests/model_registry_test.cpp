#include "server/model_registry.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

using nimbo::models::validate_model_sources;
using nlohmann::json;

namespace {

// The definition after validation, or the error text.
std::string validated(json definition, const std::string& default_source = "modelscope") {
    try {
        validate_model_sources(definition, default_source);
        return definition.dump();
    } catch (const std::exception& e) {
        return std::string("error: ") + e.what();
    }
}

TEST(ValidateModelSources, ChecksAndNormalisesTheSourceMembers) {
    const struct {
        const char* definition;
        const char* expected;
    } cases[] = {
        // A repository without a registry gets the default source.
        {R"({"checkpoint": "org/name:Q4_K_M"})", R"({"checkpoint":"org/name:Q4_K_M","source":"modelscope"})"},
        {R"({"checkpoints": {"main": "org/name"}})", R"({"checkpoints":{"main":"org/name"},"source":"modelscope"})"},
        // Null members are dropped and then count as absent.
        {R"({"checkpoint": "org/name", "source": null, "registry_source": null})",
         R"({"checkpoint":"org/name","source":"modelscope"})"},
        // A named registry or source stays as it is.
        {R"({"checkpoint": "org/name", "registry_source": "hf"})",
         R"({"checkpoint":"org/name","registry_source":"hf"})"},
        {R"({"checkpoint": "/models/x.gguf", "source": "local_path"})",
         R"({"checkpoint":"/models/x.gguf","source":"local_path"})"},
        // Paths, cloud and NPU rows, and rows without a main checkpoint get nothing.
        {R"({"checkpoint": "/models/x.gguf"})", R"({"checkpoint":"/models/x.gguf"})"},
        {R"({"checkpoint": "org/name", "recipe": "cloud"})", R"({"checkpoint":"org/name","recipe":"cloud"})"},
        {R"({"checkpoint": "org/name", "recipe": "rvb"})", R"({"checkpoint":"org/name","recipe":"rvb"})"},
        {R"({"checkpoints": {"mmproj": "org/name"}})", R"({"checkpoints":{"mmproj":"org/name"}})"},
        {R"({"local_import": true, "source": "disk"})", R"({"local_import":true,"source":"disk"})"},
        // The first problem is the error.
        {R"({"source": 5})", "error: 'source' must be a string"},
        {R"({"registry_source": "github"})",
         "error: Unsupported model source 'github' (expected 'huggingface' or 'modelscope')"},
        {R"({"source": "disk"})",
         "error: Unsupported model source 'disk' (expected remote registry or local import type)"},
        {R"({"source": ""})", "error: Unsupported model source '' (expected remote registry or local import type)"},
    };
    for (const auto& c : cases) EXPECT_EQ(validated(json::parse(c.definition)), c.expected) << c.definition;
}

}  // namespace
