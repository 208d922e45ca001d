#pragma once
// The Ollama-format pieces several Ollama-style routes share: load options
// and sampling options from a request, the "details" object of a model, one
// OpenAI completion or stream chunk as an Ollama generate object, the
// model-existence check, and two schemas for the routes' documentation.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace httplib {
struct Response;
}  // namespace httplib

namespace nimbo {

class ModelManager;

// {"ctx_size": ...} from the options' "num_ctx" or, winning over it, the
// request's top-level ctx_size (null when absent); else {}.
nlohmann::json ollama_load_options(const nlohmann::json& options, const nlohmann::json& ctx_size);

// Copies temperature, top_p, seed, stop, num_predict (as max_tokens) and
// repeat_penalty from the options, then from the body's top level (which
// wins), into the OpenAI request, values unchanged. repeat_penalty stays
// repeat_penalty: its scale (1 = none) is not frequency_penalty's (0 = none),
// and llama-server reads it by that name.
void apply_ollama_options(const nlohmann::json& options, const nlohmann::json& body, nlohmann::json& request);

// {"families": [recipe], "family": recipe, "format": "gguf",
// "parameter_size": from the name ("0.6B"), "parent_model": "",
// "quantization_level": from the checkpoint ("Q4_K_M")}.
nlohmann::json ollama_model_details(const std::string& model_name, const std::string& recipe,
                                    const std::string& checkpoint);

// The last "-"-separated token of digits and "." ending in B or M, that
// letter upper-cased; "" when none.
std::string ollama_parameter_size(const std::string& model_name);

// The first "Q<digit>..." or "IQ<digit>..." run (letters, digits, "_") that
// does not follow a letter or digit, in the variant after the first ":"
// when there is one; "" when none.
std::string ollama_quantization_level(const std::string& checkpoint);

nlohmann::json ollama_details_schema();

// {"created_at", "done", "done_reason"? , "model", "response"} of the first
// choice's text (completions) or delta content (chat chunks); done when the
// choice has a non-null finish_reason, which becomes done_reason unchanged.
nlohmann::json openai_completion_to_ollama_generate(const nlohmann::json& chunk, const std::string& model_name);

// True when the model exists; otherwise answers 404 {"error": "model '<name>'
// not found"} and returns false.
bool ollama_require_model(const ModelManager& models, const std::string& model_name, httplib::Response& response);

// How the Ollama routes treat a model.
enum class OllamaModelKind : int { Text = 0, ImageGeneration = 1, Other = 2 };

// Text when no label decides the model's type; ImageGeneration for image
// models, except upscalers; Other for every other type.
OllamaModelKind ollama_model_kind(const std::vector<std::string>& labels);

// The kind of the named model; nothing when the model manager does not know
// the name.
std::optional<OllamaModelKind> ollama_model_kind_of(const ModelManager& models, const std::string& model_name);

// The error line a failed relayed stream ends with.
nlohmann::json ollama_stream_error_schema();

}  // namespace nimbo
