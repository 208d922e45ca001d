#include "server/model_registry/gguf_compatibility.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/model_hub.h"

namespace nimbo::models {
namespace {

using nlohmann::json;

TEST(NonTextTasks, AreTheSpeechImageVideoAnd3dTasks) {
    EXPECT_TRUE(is_non_text_task("TEXT-TO-SPEECH"));
    EXPECT_TRUE(is_non_text_task("video-to-video"));
    EXPECT_FALSE(is_non_text_task("text-generation"));
    EXPECT_FALSE(is_non_text_task(""));
}

// The document's dump, "none", or "error: " and the message.
std::string judged(int status, const std::string& body, bool default_hub) {
    try {
        const auto document = read_gguf_compatibility_response(status, body, default_hub);
        return document ? document->dump() : "none";
    } catch (const json::parse_error&) {
        return "parse error";
    } catch (const std::runtime_error& e) {
        return std::string("error: ") + e.what();
    }
}

TEST(GgufCompatibility, TheDefaultHubMustAnswerInFullAMirrorMayNot) {
    const std::string missing = "error: Hugging Face compatibility response is missing GGUF metadata";
    const struct {
        int status;
        const char* body;
        bool default_hub;
        std::string expected;
    } cases[] = {
        {200, R"({"gguf": {"total": 1}})", true, R"({"gguf":{"total":1}})"},
        {200, R"({"pipeline_tag": "x"})", true, missing},
        {200, R"({"gguf": 5})", true, missing},
        {200, "not json", true, "parse error"},
        {404, "", true, "error: Hugging Face compatibility metadata returned status 404"},
        {200, R"({"pipeline_tag": "x"})", false, R"({"pipeline_tag":"x"})"},
        {200, "[1]", false, "[1]"},
        {200, "not json", false, "none"},
        {404, "", false, "none"},
        {422, "", false, "none"},
        {500, "", false, "error: Hugging Face compatibility metadata returned status 500"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(judged(c.status, c.body, c.default_hub), c.expected) << c.status << " " << c.body;
}

TEST(GgufCompatibility, ProbesTheModelApiWithBothExpansions) {
    testing::ModelHub hub;
    hub.use_in_this_process();
    hub.fixtures()
        .file("org/model", "1111111111111111111111111111111111111111", "m.gguf", testing::tiny_gguf(1, "qwen2", 512))
        .facts("org/model", {{"pipeline_tag", "text-generation"}});
    const auto document = probe_gguf_compatibility("org/model", "main");
    ASSERT_TRUE(document.has_value());
    EXPECT_EQ(document->at("gguf").at("architecture"), "qwen2");
    EXPECT_EQ(document->at("pipeline_tag"), "text-generation");
    EXPECT_EQ(hub.requests().back().at("raw_target"),
              "/api/models/org/model/revision/main?expand%5B%5D=gguf&expand%5B%5D=pipeline_tag");
    probe_gguf_compatibility("org/model", "");
    EXPECT_EQ(hub.requests().back().at("raw_target"),
              "/api/models/org/model?expand%5B%5D=gguf&expand%5B%5D=pipeline_tag");
    // The loopback hub counts as a mirror: a 404 gives no document, a 401 is an error.
    hub.add_fault({{"route", "hf.info"}, {"status", 404}, {"times", 1}});
    EXPECT_FALSE(probe_gguf_compatibility("org/model", "").has_value());
    EXPECT_THROW(probe_gguf_compatibility("org/absent", ""), std::runtime_error);
}

}  // namespace
}  // namespace nimbo::models
