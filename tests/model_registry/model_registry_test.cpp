#include "server/model_registry/model_registry.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "server/recipes/model_info.h"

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

namespace nimbo::models {
namespace {

TEST(ValidateModelSources, RewritesRepositoryUrlsToOneRegistry) {
    const struct {
        const char* definition;
        const char* expected;
    } cases[] = {
        // A page URL becomes owner/name and names the registry.
        {R"({"checkpoint": "https://huggingface.co/org/name/tree/main?x=1"})",
         R"({"checkpoint":"org/name","source":"huggingface"})"},
        {R"({"checkpoint": "https://www.modelscope.cn/models/org/name/files"})",
         R"({"checkpoint":"org/name","source":"modelscope"})"},
        // A scheme form keeps its variant; every role is rewritten.
        {R"({"checkpoints": {"main": "ms://org/name:Q4_0", "mmproj": "https://modelscope.ai/models/org/proj"}})",
         R"({"checkpoints":{"main":"org/name:Q4_0","mmproj":"org/proj"},"source":"modelscope"})"},
        // A declared registry that agrees stays, and no "source" is added.
        {R"({"checkpoint": "hf://org/name", "registry_source": "HF"})",
         R"({"checkpoint":"org/name","registry_source":"HF"})"},
        // Without a main checkpoint nothing is rewritten.
        {R"({"checkpoints": {"mmproj": "hf://org/name"}})", R"({"checkpoints":{"mmproj":"hf://org/name"}})"},
        // Disagreements are refused.
        {R"({"checkpoint": "https://modelscope.cn/models/org/name", "source": "hf"})",
         "error: checkpoint URL uses modelscope but source was set to huggingface"},
        {R"({"checkpoint": "hf://org/name", "registry_source": "ms"})",
         "error: checkpoint URL uses huggingface but source was set to modelscope"},
        {R"({"checkpoints": {"main": "https://huggingface.co/org/a", "draft": "ms://org/b"}})",
         "error: All checkpoints in one model must use the same remote registry"},
        // Recognised only as written: no "www." for Hugging Face, the scheme is case-sensitive.
        {R"({"checkpoint": "HF://org/name", "source": "local_path"})",
         R"({"checkpoint":"HF://org/name","source":"local_path"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(validated(json::parse(c.definition)), c.expected) << c.definition;
}

TEST(RewriteRegistryUrls, RewritesARowsMainCheckpointBesideItsOtherRoles) {
    const struct {
        const char* row;
        const char* expected;
    } cases[] = {
        {R"({"checkpoint": "hf://org/a:Q4_0", "checkpoints": {"mmproj": "hf://org/a:mm.gguf"}})",
         R"({"checkpoint":"org/a:Q4_0","checkpoints":{"mmproj":"org/a:mm.gguf"},"source":"huggingface"})"},
        {R"({"checkpoint": "org/a:Q4_0", "checkpoints": {"draft": "ms://org/b:d.gguf"}, "registry_source": "ms"})",
         R"({"checkpoint":"org/a:Q4_0","checkpoints":{"draft":"org/b:d.gguf"},"registry_source":"ms"})"},
        {R"({"checkpoint": "org/a:Q4_0", "recipe": "llamacpp"})", "unchanged"},
        {R"({"checkpoint": "hf://org/a", "checkpoints": {"draft": "ms://org/b"}})",
         "error: All checkpoints in one model must use the same remote registry"},
        {R"({"checkpoint": "hf://org/a", "source": "modelscope"})",
         "error: checkpoint URL uses huggingface but source was set to modelscope"},
    };
    for (const auto& c : cases) {
        json row = json::parse(c.row);
        std::string result;
        try {
            result = rewrite_registry_urls(row) ? row.dump() : "unchanged";
        } catch (const std::invalid_argument& e) {
            result = std::string("error: ") + e.what();
        }
        EXPECT_EQ(result, c.expected) << c.row;
    }
}

TEST(ValidateModelSources, CallsTheDefaultSourceFunctionOnlyWhenItIsNeeded) {
    int calls = 0;
    const std::function<std::string()> source = [&] {
        ++calls;
        return std::string("huggingface");
    };
    json named = {{"checkpoint", "org/name"}, {"source", "ms"}};
    validate_model_sources(named, source);
    json path = {{"checkpoint", "/models/a.gguf"}};
    validate_model_sources(path, source);
    EXPECT_EQ(calls, 0);
    json repo = {{"checkpoint", "org/name"}};
    validate_model_sources(repo, source);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(repo.at("source"), "huggingface");
}

TEST(ModelSources, NamesRegistriesRepositoriesAndCacheFolders) {
    EXPECT_EQ(parse_registry_id("").token, "huggingface");
    EXPECT_EQ(parse_registry_id("MS").token, "modelscope");
    EXPECT_THROW(parse_registry_id("github"), std::invalid_argument);
    EXPECT_FALSE(is_registry_source(""));
    EXPECT_TRUE(is_registry_source("Hf"));
    EXPECT_FALSE(is_local_source("Local_Path"));
    EXPECT_THROW(registry_descriptor_for({"gitlab"}), std::invalid_argument);

    for (const char* path : {"/models/x.gguf", "\\models\\x.gguf", "model.gguf", "C:\\m\\a.gguf", "C:/m/a.gguf", ""})
        EXPECT_FALSE(is_repo_checkpoint(path)) << path;
    EXPECT_TRUE(is_repo_checkpoint("org/name:Q4"));
    EXPECT_EQ(checkpoint_variant("org/name:Q4:x"), "Q4:x");
    EXPECT_EQ(checkpoint_variant("org/name"), "");

    EXPECT_EQ(repo_cache_dir_name("org/name", {"modelscope"}), "modelscope--models--org--name");
    EXPECT_EQ(repo_cache_dir_name("org\\name", {"huggingface"}), "models--org--name");
    ModelInfo model;
    EXPECT_EQ(model_registry_token(model), "huggingface");
    model.registry_source = "MS";
    EXPECT_EQ(model_registry_token(model), "modelscope");
}

TEST(ModelSources, ParsesRepositoryUrls) {
    const struct {
        const char* text;
        const char* registry;  // null: not recognised
        const char* repository;
    } cases[] = {
        {"https://huggingface.co/org/name/tree/main/?a=b", "huggingface", "org/name"},
        {"http://huggingface.co/org/name#readme", "huggingface", "org/name"},
        {"https://huggingface.co/org/", "huggingface", "org"},
        {"https://www.huggingface.co/org/name", nullptr, ""},
        {"https://modelscope.cn/models/owner/name", "modelscope", "owner/name"},
        {"http://www.modelscope.cn/models/owner/name/files", "modelscope", "owner/name"},
        {"https://www.modelscope.ai/models/owner/name", "modelscope", "owner/name"},
        {"http://modelscope.ai/models/owner/name", nullptr, ""},
        {"https://modelscope.cn/datasets/owner/name", nullptr, ""},
    };
    for (const auto& c : cases) {
        RegistryId registry{"unset"};
        std::string repository;
        EXPECT_EQ(parse_repo_url(c.text, registry, repository), c.registry != nullptr) << c.text;
        EXPECT_EQ(registry.token, c.registry ? c.registry : "unset") << c.text;
        EXPECT_EQ(repository, c.repository) << c.text;
    }
    RegistryId registry;
    std::string repository;
    EXPECT_TRUE(parse_registry_scheme_url("ms://org/name:Q4_0", registry, repository));
    EXPECT_EQ(registry.token, "modelscope");
    EXPECT_EQ(repository, "org/name:Q4_0");
    EXPECT_FALSE(parse_registry_scheme_url("HF://org/name", registry, repository));
}

}  // namespace
}  // namespace nimbo::models
