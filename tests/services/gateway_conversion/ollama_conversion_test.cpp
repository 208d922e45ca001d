/*
 * Checks the conversions between Ollama's request and answer shapes and the OpenAI-style ones,
 * mostly through tables of input and expected output. Load and sampling options go from the Ollama
 * request into the backend request, and completion chunks come back as generate objects. Model
 * details are derived from names and checkpoints alone, while the model checks look names up in a
 * small in-memory catalog. Answers are compared as parsed JSON, so key order does not matter.
 */
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/models/model_manager.h"
#include "server/services/gateway_conversion/ollama_conversion.h"

using nlohmann::json;

namespace {

// The tests fill labels directly. Unlike model_exists, get_model_info throws for an unknown name,
// so a lookup of one must be guarded or caught by the code under test.
class Catalog : public nimbo::ModelManager {
public:
    std::map<std::string, std::vector<std::string>> labels;  // model name to labels
    bool model_exists(const std::string& name) const override { return labels.count(name) > 0; }
    std::optional<std::string> resolve_alias(const std::string&) const override { return std::nullopt; }
    std::string resolve_requested_name(const std::string& name) const override { return name; }
    nimbo::ModelInfo get_model_info(const std::string& name) const override {
        const auto it = labels.find(name);
        if (it == labels.end()) throw std::runtime_error("Model not found: " + name);
        nimbo::ModelInfo info;
        info.name = name;
        info.labels = it->second;
        return info;
    }
};

}  // namespace

TEST(OllamaConversion, LoadOptions) {
    // An explicit ctx_size wins over num_ctx: with 4096 and 8192 the result is 4096. A null
    // ctx_size counts as not given, and options that are no object add nothing.
    const struct {
        const char* options;
        const char* ctx_size;
        const char* expected;
    } cases[] = {
        {R"({"num_ctx": 8192})", "4096", R"({"ctx_size": 4096})"},
        {R"({"num_ctx": 8192})", "null", R"({"ctx_size": 8192})"},
        {R"({"temperature": 1})", "null", "{}"},
        {"null", "null", "{}"},
        {"null", "2048", R"({"ctx_size": 2048})"},
        {"[1]", "null", "{}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nimbo::ollama_load_options(json::parse(c.options), json::parse(c.ctx_size)), json::parse(c.expected))
            << c.options << " " << c.ctx_size;
    }
}

TEST(OllamaConversion, SamplingOptionsCopiedTopLevelWinning) {
    // num_predict is renamed to max_tokens, while num_ctx and mirostat are left out of the
    // request. The temperature of 0.7 in the body beats the 0.2 given here.
    const json options = json::parse(R"({"num_predict": 128, "temperature": 0.2, "top_p": 0.5, "seed": 3,
        "stop": ["x"], "repeat_penalty": 1.1, "num_ctx": 4096, "mirostat": 1})");
    const json body = json::parse(R"({"model": "m", "temperature": 0.7, "options": {}})");
    json request = {{"model", "m"}, {"stream", true}};
    nimbo::apply_ollama_options(options, body, request);
    // repeat_penalty (1 = none) keeps its name: frequency_penalty (0 = none) is another scale.
    EXPECT_EQ(request, json::parse(R"({"model": "m", "stream": true, "max_tokens": 128, "temperature": 0.7,
        "top_p": 0.5, "seed": 3, "stop": ["x"], "repeat_penalty": 1.1})"));

    // Null options do not stop the body's own values from being applied, and a frequency_penalty
    // already in the request is not overwritten by repeat_penalty.
    json untouched = {{"frequency_penalty", 0.5}};
    nimbo::apply_ollama_options(nullptr, json::parse(R"({"repeat_penalty": 1.3})"), untouched);
    EXPECT_EQ(untouched, json::parse(R"({"frequency_penalty": 0.5, "repeat_penalty": 1.3})"));
}

TEST(OllamaConversion, ModelDetails) {
    // The quantization comes from the checkpoint's text after the colon. The parameter size is
    // empty because the "4" in the name has no B or M behind it.
    EXPECT_EQ(nimbo::ollama_model_details("user.Phi-4-mini-instruct-GGUF", "llamacpp", "org/Phi-4-mini-GGUF:Q4_K_M"),
              json::parse(R"({"families": ["llamacpp"], "family": "llamacpp", "format": "gguf",
                  "parameter_size": "", "parent_model": "", "quantization_level": "Q4_K_M"})"));

    // A size is a whole dash-separated piece made of a number and b or m, in either case, and is
    // returned in upper case. The last one wins, so "Model-7B-0.5B" gives 0.5B. "8x7B" and "E2B"
    // are not plain numbers and give nothing.
    const std::pair<const char*, const char*> sizes[] = {
        {"Qwen3-0.6B-GGUF", "0.6B"},
        {"Llama-3.2-1B-Instruct", "1B"},
        {"gemma-3-270m", "270M"},
        {"Mixtral-8x7B", ""},
        {"gemma-3n-E2B", ""},
        {"Model-7B-0.5B", "0.5B"},
        {"B", ""},
        {"", ""},
        {"x-12b-", "12B"},
    };
    for (const auto& [name, size] : sizes) EXPECT_EQ(nimbo::ollama_parameter_size(name), size) << name;

    // A level needs an upper-case Q or IQ followed by a digit, at the start of a piece: FQ4, QX4
    // and q4_k_m all fail. With two candidates, as in "org/Q8_0-repo:IQ2_XS", the later one is
    // taken. The .gguf ending is not part of the level.
    const std::pair<const char*, const char*> levels[] = {
        {"org/repo:Q4_0", "Q4_0"},
        {"model-IQ3_XXS.gguf", "IQ3_XXS"},
        {"org/Q8_0-repo:IQ2_XS", "IQ2_XS"},
        {"org/repo-Q8_0", "Q8_0"},
        {"FQ4", ""},
        {"q4_k_m", ""},
        {"Q", ""},
        {"QX4", ""},
        {"a_Q5_K_S", "Q5_K_S"},
        {"", ""},
    };
    for (const auto& [checkpoint, level] : levels) {
        EXPECT_EQ(nimbo::ollama_quantization_level(checkpoint), level) << checkpoint;
    }
}

TEST(OllamaConversion, CompletionAsGenerateObject) {
    // The text comes from choices[0].text or from its delta.content, with null or missing read as
    // empty. Only a finish_reason that is a string sets done and adds done_reason. A chunk without
    // choices, or one that is no object, still gives a complete object with done false.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"choices": [{"text": "Hi", "finish_reason": "stop"}]})",
         R"({"created_at": "2024-01-01T00:00:00Z", "done": true, "done_reason": "stop", "model": "m", "response": "Hi"})"},
        {R"({"choices": [{"delta": {"content": "x"}, "finish_reason": null}]})",
         R"({"created_at": "2024-01-01T00:00:00Z", "done": false, "model": "m", "response": "x"})"},
        {R"({"choices": [], "usage": {"prompt_tokens": 3}})",
         R"({"created_at": "2024-01-01T00:00:00Z", "done": false, "model": "m", "response": ""})"},
        {R"({"choices": [{"delta": {"content": null}, "finish_reason": "length"}]})",
         R"({"created_at": "2024-01-01T00:00:00Z", "done": true, "done_reason": "length", "model": "m", "response": ""})"},
        {"[1]", R"({"created_at": "2024-01-01T00:00:00Z", "done": false, "model": "m", "response": ""})"},
    };
    for (const auto& [chunk, expected] : cases) {
        EXPECT_EQ(nimbo::openai_completion_to_ollama_generate(json::parse(chunk), "m"), json::parse(expected)) << chunk;
    }
}

TEST(OllamaConversion, RequireModel) {
    Catalog catalog;
    catalog.labels["known"] = {};
    httplib::Response found;
    // On success the response must stay unwritten, because the caller goes on to fill it.
    EXPECT_TRUE(nimbo::ollama_require_model(catalog, "known", found));
    EXPECT_EQ(found.body, "");

    httplib::Response missing;
    EXPECT_FALSE(nimbo::ollama_require_model(catalog, "gone", missing));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(json::parse(missing.body), (json{{"error", "model 'gone' not found"}}));
}

TEST(OllamaConversion, ModelKind) {
    using Kind = nimbo::OllamaModelKind;
    // Having no labels, or "chat" beside "image", still means text. "image" alone means image
    // generation, but a further label such as "upscaling" turns that into Other.
    const std::pair<std::vector<std::string>, Kind> cases[] = {
        {{}, Kind::Text},
        {{"reasoning", "vision"}, Kind::Text},
        {{"image", "chat"}, Kind::Text},
        {{"image"}, Kind::ImageGeneration},
        {{"image", "upscaling"}, Kind::Other},
        {{"embeddings"}, Kind::Other},
        {{"tts"}, Kind::Other},
        {{"3d"}, Kind::Other},
    };
    for (const auto& [labels, kind] : cases) {
        EXPECT_EQ(nimbo::ollama_model_kind(labels), kind) << ::testing::PrintToString(labels);
    }

    Catalog catalog;
    catalog.labels["sd"] = {"image"};
    EXPECT_EQ(nimbo::ollama_model_kind_of(catalog, "sd"), Kind::ImageGeneration);
    // An unknown model gives no kind at all, which callers can tell apart from Other; the
    // catalog's exception must not escape.
    EXPECT_EQ(nimbo::ollama_model_kind_of(catalog, "gone"), std::nullopt);
}
