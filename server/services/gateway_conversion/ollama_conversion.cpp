/*
 * Translates between Ollama's request and reply shapes and the OpenAI-style ones, and describes
 * models in Ollama's terms. On the way in, options are copied into the chat or completion request;
 * on the way out, each chunk becomes one generate object. Size and quantization are read from the
 * model's name and checkpoint by plain text scans, so they are guesses from spelling, and an empty
 * string means that nothing matched. The functions share no mutable state and can be called in any
 * order.
 */
#include "server/services/gateway_conversion/ollama_conversion.h"

#include <algorithm>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/core/error_bodies.h"
#include "server/models/model_manager.h"
#include "server/recipes/model_type_labels.h"
#include "server/services/gateway_conversion/gateway_errors.h"
#include "server/utils/log/log.h"

namespace nimbo {

using nlohmann::json;

namespace {

// Ollama option name, OpenAI request member.
constexpr std::pair<const char*, const char*> kOptionMap[] = {
    {"temperature", "temperature"},
    {"top_p", "top_p"},
    {"seed", "seed"},
    {"stop", "stop"},
    {"num_predict", "max_tokens"},
    {"repeat_penalty", "repeat_penalty"},
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(char c) { return is_digit(c) || is_letter(c); }

// Accepts "0.6B", "270M" and "7b". The length check turns away a lone "B", which has no digits
// before its unit.
bool is_size_token(std::string_view token) {
    if (token.size() < 2) return false;
    const char unit = token.back();
    if (unit != 'B' && unit != 'M' && unit != 'b' && unit != 'm') return false;
    token.remove_suffix(1);
    for (const char c : token) {
        if (!is_digit(c) && c != '.') return false;
    }
    return true;
}

// The length of the quantization name that starts at i, 0 when none does.
std::size_t quantization_at(std::string_view text, std::size_t i) {
    // A Q inside a longer word is no start: in "FAQ4" the letter before it rules it out.
    if (i > 0 && is_alnum(text[i - 1])) return 0;
    std::size_t q = i;
    // For "IQ4_XS" q moves on to the Q while i stays on the I, so the length returned covers the
    // whole name. The caller passes an i inside the text, and q moves only after its own bounds
    // check.
    if (text[q] == 'I' && q + 1 < text.size() && text[q + 1] == 'Q') ++q;
    if (text[q] != 'Q' || q + 1 >= text.size() || !is_digit(text[q + 1])) return 0;
    // The character at q + 1 is already known to be a digit. In "model-Q4_K_M.gguf" i is 6 and the
    // scan stops at the dot at 12, giving length 6.
    std::size_t end = q + 2;
    while (end < text.size() && (is_alnum(text[end]) || text[end] == '_')) ++end;
    return end - i;
}

void copy_options(const json& from, json& request) {
    if (!from.is_object()) return;
    for (const auto& [ollama, openai] : kOptionMap) {
        const auto it = from.find(ollama);
        // A null counts as absent, so a null in the later source does not erase a value copied
        // from the earlier one.
        if (it == from.end() || it->is_null()) continue;
        // -2, "until the context is full", is how the child reads -1.
        if (it->is_number_integer() && *it == -2 && std::string_view(ollama) == "num_predict") {
            request[openai] = -1;
        } else {
            request[openai] = *it;
        }
    }
}

// The text of a completion choice, or of a chat chunk's delta.
std::string choice_text(const json& choice) {
    // A string "text" wins even when it is empty; "delta" is looked at only without one. A delta
    // that carries just a role, or a null content, gives the empty string.
    if (const auto text = choice.find("text"); text != choice.end() && text->is_string())
        return text->get<std::string>();
    const auto delta = choice.find("delta");
    if (delta == choice.end() || !delta->is_object()) return {};
    const auto content = delta->find("content");
    return content != delta->end() && content->is_string() ? content->get<std::string>() : std::string();
}

}  // namespace

json ollama_load_options(const json& options, const json& ctx_size) {
    json out = json::object();
    if (options.is_object()) {
        if (const auto it = options.find("num_ctx"); it != options.end() && !it->is_null()) out["ctx_size"] = *it;
    }
    // Written last so that it replaces num_ctx: a num_ctx of 4096 with a ctx_size of 8192 gives
    // 8192. The value's type is not checked here.
    if (!ctx_size.is_null()) out["ctx_size"] = ctx_size;
    return out;
}

void apply_ollama_options(const json& options, const json& body, json& request) {
    // The order sets the precedence, as the second copy overwrites the first. With temperature 0.2
    // in the options and 0.7 in the body, the request gets 0.7. Members named in neither keep what
    // the request already held.
    copy_options(options, request);
    copy_options(body, request);
}

json ollama_model_details(const std::string& model_name, const std::string& recipe, const std::string& checkpoint) {
    return {{"families", json::array({recipe})},
            {"family", recipe},
            {"format", "gguf"},
            {"parameter_size", ollama_parameter_size(model_name)},
            {"parent_model", ""},
            {"quantization_level", ollama_quantization_level(checkpoint)}};
}

// Walks all tokens and keeps the latest match, so "Llama-3.2-3B-Instruct" gives "3B": "3.2" has no
// unit and "Instruct" is no size. A later match replaces an earlier one.
std::string ollama_parameter_size(const std::string& model_name) {
    std::string result;
    std::string_view rest = model_name;
    while (true) {
        const auto dash = rest.find('-');
        // Without a further dash the count is npos, which takes the whole rest, so the last token
        // is tested too.
        const std::string_view token = rest.substr(0, dash);
        if (is_size_token(token)) {
            result.assign(token);
            if (result.back() == 'b') result.back() = 'B';
            if (result.back() == 'm') result.back() = 'M';
        }
        // Must come before the prefix is removed: npos + 1 wraps to 0, and the loop would then
        // read the same token for ever.
        if (dash == std::string_view::npos) return result;
        rest.remove_prefix(dash + 1);
    }
}

std::string ollama_quantization_level(const std::string& checkpoint) {
    std::string_view text = checkpoint;
    // Cutting off the part before the colon keeps a repository name from matching:
    // "org/Q8-test:Q4_0" gives "Q4_0". Without a colon the whole checkpoint is searched.
    if (const auto colon = text.find(':'); colon != std::string_view::npos) text.remove_prefix(colon + 1);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (const std::size_t length = quantization_at(text, i); length > 0) return std::string(text.substr(i, length));
    }
    return {};
}

json ollama_details_schema() {
    // The text is parsed at run time, so a syntax slip in an edit compiles and then throws on the
    // first call.
    return json::parse(R"({
        "type": "object",
        "description": "Inferred from the model name, recipe and checkpoint.",
        "properties": {
            "parent_model": {"type": "string", "description": "Always empty."},
            "format": {"type": "string", "description": "Always `gguf`."},
            "family": {"type": "string", "description": "The model's recipe, e.g. `llamacpp`."},
            "families": {"type": "array", "items": {"type": "string"}, "description": "A list holding only `family`."},
            "parameter_size": {"type": "string",
                               "description": "From the model name, e.g. `0.6B`; empty when the name has none."},
            "quantization_level": {"type": "string",
                                   "description": "From the checkpoint, e.g. `Q4_0`; empty when the checkpoint has none."}
        }
    })");
}

json openai_completion_to_ollama_generate(const json& chunk, const std::string& model_name) {
    // These defaults are a complete object in themselves. A chunk that is no object or has no
    // usable choice, such as a usage chunk with an empty "choices", therefore yields an empty
    // response that is not done.
    json out = {{"model", model_name}, {"created_at", "2024-01-01T00:00:00Z"}, {"response", ""}, {"done", false}};
    if (!chunk.is_object()) return out;
    const auto choices = chunk.find("choices");
    if (choices == chunk.end() || !choices->is_array() || choices->empty() || !choices->front().is_object()) return out;
    const json& choice = choices->front();
    out["response"] = choice_text(choice);
    // Chat chunks carry a null finish_reason until the last one, so presence alone must not end
    // the stream. Text in the finishing chunk is kept, as the response was set before.
    if (const auto reason = choice.find("finish_reason"); reason != choice.end() && !reason->is_null()) {
        out["done"] = true;
        out["done_reason"] = *reason;
    }
    return out;
}

bool ollama_require_model(const ModelManager& models, const std::string& model_name, httplib::Response& response) {
    if (models.model_exists(model_name)) return true;
    std::string message = "model '" + log::excerpt(model_name) + "' not found";
    // A model filtered out on this system also counts as not existing here, so the reason is added
    // to tell it from a mistyped name.
    if (const std::string reason = models.filter_reason(model_name); !reason.empty())
        message += ": it is not available on this system. " + reason;
    write_plain_error(response, kGatewayUnknownModelError, message);
    return false;
}

OllamaModelKind ollama_model_kind(const std::vector<std::string>& labels) {
    const ModelType type = model_type_from_labels(labels);
    if (type == ModelType::Llm) return OllamaModelKind::Text;
    // Upscalers share the image type but fall through to Other, so the label has to be checked
    // besides the type.
    if (type == ModelType::Image && std::find(labels.begin(), labels.end(), "upscaling") == labels.end()) {
        return OllamaModelKind::ImageGeneration;
    }
    return OllamaModelKind::Other;
}

// The empty optional lets a caller tell an unknown name from a known model of kind Other.
std::optional<OllamaModelKind> ollama_model_kind_of(const ModelManager& models, const std::string& model_name) {
    if (!models.model_exists(model_name)) return std::nullopt;
    try {
        return ollama_model_kind(models.get_model_info(model_name).labels);
    } catch (const std::exception&) {
        // Removed since the check: as unknown as a name that was never there.
        return std::nullopt;
    }
}

json ollama_stream_error_schema() {
    return json::parse(R"({
        "type": "object",
        "title": "Error line",
        "description": "Sent in place of the rest of the stream when the backend fails after the stream has started. No `done: true` line follows it, and the status stays `200`.",
        "x-no-example": "Only a backend that fails mid-stream sends it.",
        "required": ["error"],
        "properties": {"error": {"type": "string", "description": "What failed, such as the backend's message."}}
    })");
}

}  // namespace nimbo
