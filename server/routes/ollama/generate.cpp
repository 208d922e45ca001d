// POST /api/generate: continues a prompt in the Ollama wire format, as an
// OpenAI text completion (or a one-message chat when images come with it),
// whole or streamed as newline-delimited JSON; an image model generates an
// image instead. An empty prompt with keep_alive 0 unloads the model.

#include <limits>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/core/route_schemas.h"
#include "server/models/model_manager.h"
#include "server/recipes/backend_args.h"
#include "server/recipes/recipe_catalog.h"
#include "server/router/router.h"
#include "server/routes/ollama/ollama_counts.h"
#include "server/routes/ollama/ollama_route_helpers.h"
#include "server/routes/ollama/ollama_routes.h"
#include "server/services/gateway_conversion/gateway_errors.h"
#include "server/services/gateway_conversion/ollama_conversion.h"
#include "server/utils/images/image_limits.h"
#include "server/utils/json/json_count.h"
#include "server/utils/log/log.h"

namespace nimbo {

namespace {

inline const RouteErrorDoc kCannotGenerateError{
    ErrorKind::InvalidRequest, "",
    "`model` is any model other than an LLM or an image generation model, such as an embedding, transcription or "
    "upscaling model, which is checked before it loads"};

// Not required: a missing prompt reads as empty text, which together with no images asks for a
// load or an unload.
inline const RouteArg kGeneratePromptArg =
    body_arg("prompt", kStringSchema, "Text to continue, or the image to generate for an image model.");
inline const RouteArg kImagesArg = body_arg(
    "images", kStringArraySchema,
    "Base64-encoded images, or WAV audio, for models that take them. A request with `images` runs as a one-message "
    "chat, as in Ollama, so the model's chat template applies.");
// The image keys in here have to carry the same names as the top-level arguments below, because
// image_parameter looks them up in the options by arg.name.
inline const RouteArg kGenerateOptionsArg =
    body_arg("options",
             ollama_options_schema({{"width", ollama_nullable_schema("integer", {{"minimum", 1}})},
                                    {"height", ollama_nullable_schema("integer", {{"minimum", 1}})},
                                    {"steps", ollama_nullable_schema("integer", {{"minimum", 1}})},
                                    {"cfg_scale", ollama_nullable_schema("number", json::object())}}),
             "Sampling options: `temperature`, `top_p`, `stop`, `num_predict` (maximum generated tokens), "
             "`repeat_penalty`, and the `seed`, `width`, `height`, `steps` and `cfg_scale` documented below. A key "
             "given at the top level wins. `num_ctx` sets the context size when this request loads the model, unless "
             "`ctx_size` is sent. Other keys are ignored.",
             {.supported = Support::Partial});
inline const RouteArg kWidthArg =
    body_arg("width", kIntegerSchema, "Image models only: image width in pixels. Defaults to `512`.");
inline const RouteArg kHeightArg =
    body_arg("height", kIntegerSchema, "Image models only: image height in pixels. Defaults to `512`.");
inline const RouteArg kGenerateStepsArg =
    body_arg("steps", kIntegerSchema, "Image models only: inference steps. Defaults to the model's own.");
inline const RouteArg kCfgScaleArg = body_arg(
    "cfg_scale", kNumberSchema, "Image models only: classifier-free guidance scale. Defaults to the model's own.");
inline const RouteArg kGenerateSeedArg = body_arg("seed", kIntegerSchema, "Random seed for reproducible output.");
inline const RouteArg kSystemArg =
    body_arg("system", kStringSchema, "System prompt. Ignored.", {.supported = Support::NotAvailable});
inline const RouteArg kGenerateFormatArg = body_arg(
    "format", types_schema({"string", "object"}),
    "`json` constrains the response to a JSON object, a JSON schema to that schema. A model whose backend cannot "
    "apply it answers `400`; a streamed request with a format gets the whole response at once.");

// Serves both forms of the answer. The stream line takes the whole answer's properties and changes
// only title and descriptions, so a new property is added once for both.
json generate_response_schema(bool stream_line) {
    json schema = ollama_text_answer_schema(
        {{"response", described(kStringSchema, "Generated text. Empty for an image model.")},
         {"image", described(kStringSchema, "Image models only: the generated image, base64-encoded.")},
         {"done",
          described(kBooleanSchema, "`true` on a response that is not streamed, and on the last line of a stream.")},
         {"done_reason",
          described(kStringSchema,
                    "`stop`, `load` after a request with nothing to continue, or `unload` after an unload request.")},
         {"context", described(kArraySchema, "Always empty.")}});
    if (!stream_line) return schema;
    schema["title"] = "Line";
    schema["description"] =
        "Each line carries the next piece of text with `done: false`. The last line has `done: true`, the real "
        "`done_reason` and the token counts.";
    schema["properties"]["done_reason"]["description"] = "`stop`, `length`, or `unload` after an unload request.";
    return schema;
}

// The common start of whole answers, image answers and final lines, so done is true from the
// outset. text_answer overwrites response with the text; for an image it stays empty.
json base_answer(const std::string& model) {
    return {{"model", model}, {"created_at", kOllamaCreatedAt}, {"response", ""}, {"done", true}};
}

json zero_durations(json answer) {
    zero_ollama_durations(answer);
    answer["context"] = json::array();
    return answer;
}

json generate_final_line(const std::string& model, std::int32_t prompt_tokens, std::int32_t completion_tokens) {
    json line = zero_durations(base_answer(model));
    // A default: handle_generate replaces it with the true reason when it sends a formatted answer
    // as two lines.
    line["done_reason"] = "stop";
    set_ollama_token_counts(line, prompt_tokens, completion_tokens);
    return line;
}

// The first choice's message content, else its text, else "".
std::string answer_text(const json& answer) {
    const auto choices = answer.find("choices");
    if (choices == answer.end() || !choices->is_array() || choices->empty()) return {};
    const json& choice = choices->front();
    // Looks for the chat shape first and the completion shape second, so the caller need not say
    // which request ran. A message whose content is null falls through to text, and then to empty.
    if (const auto message = choice.find("message"); message != choice.end() && message->is_object()) {
        if (const auto content = message->find("content"); content != message->end() && content->is_string())
            return content->get<std::string>();
    }
    const auto text = choice.find("text");
    return text != choice.end() && text->is_string() ? text->get<std::string>() : std::string();
}

// "length" when the answer was cut at num_predict, as /api/chat says; "stop" for every other end.
std::string done_reason(const json& answer) {
    const auto choices = answer.find("choices");
    if (choices == answer.end() || !choices->is_array() || choices->empty() || !choices->front().is_object())
        return "stop";
    const json& choice = choices->front();
    const auto reason = choice.find("finish_reason");
    // Comparing with text is false for a null or another type, so those read as "stop", and so
    // does a reason such as "tool_calls".
    return reason != choice.end() && *reason == "length" ? "length" : "stop";
}

json text_answer(const json& answer, const std::string& model) {
    json out = zero_durations(base_answer(model));
    out["response"] = answer_text(answer);
    out["done_reason"] = done_reason(answer);
    // Without a usage object no counts are taken from the answer; handle_generate therefore reads
    // them back with a default of 0.
    if (const auto usage = answer.find("usage"); usage != answer.end() && usage->is_object())
        set_ollama_token_counts(out, utils::json_count_member(*usage, "prompt_tokens", 0),
                                utils::json_count_member(*usage, "completion_tokens", 0));
    return out;
}

// A top-level value, else the same key in "options"; null when neither holds one.
const json& image_parameter(const RouteRequest& request, const RouteArg& arg) {
    // A top-level null counts as not given: width null with options.width 640 gives 640. The
    // result is a reference into the request, so it must not outlive it.
    if (const json& value = request.get(arg); !value.is_null()) return value;
    const json& options = request.get(kGenerateOptionsArg);
    if (const auto it = options.is_object() ? options.find(arg.name) : options.end();
        options.is_object() && it != options.end()) {
        return *it;
    }
    // Known to be null here; returned in place of a temporary, to which the reference would
    // dangle.
    return request.get(arg);
}

// The parameter as a 32-bit integer from `low` to `high`, checked before it is
// narrowed (backends::int32_request_value), or the fallback.
std::int32_t image_integer(const RouteRequest& request, const RouteArg& arg, std::int32_t fallback,
                           std::int32_t low = std::numeric_limits<std::int32_t>::min(),
                           std::int32_t high = std::numeric_limits<std::int32_t>::max()) {
    const json& value = image_parameter(request, arg);
    // The fallback is not held against low and high, so a caller can pass one that means not
    // given, as image_request does with 0 steps and seed -1.
    return value.is_null() ? fallback : backends::int32_request_value(value, arg.name, low, high);
}

json image_request(const RouteRequest& request, const std::string& model) {
    // With width 768 and no height, the size below becomes "768x512". A zero, negative or too
    // large side is outside the bounds given here.
    const auto width = image_integer(request, kWidthArg, 512, 1, utils::kLongestImageSide);
    const auto height = image_integer(request, kHeightArg, 512, 1, utils::kLongestImageSide);
    const auto steps = image_integer(request, kGenerateStepsArg, 0);
    const json& cfg = image_parameter(request, kCfgScaleArg);
    const double cfg_scale = cfg.is_null() ? 0.0 : cfg.get<double>();
    const auto seed = image_integer(request, kGenerateSeedArg, -1);
    json out = {{"model", model},
                {"prompt", json_string_or(request, kGeneratePromptArg, "")},
                {"size", std::to_string(width) + "x" + std::to_string(height)},
                {"response_format", "b64_json"}};
    // What was not given is left out, which leaves the choice to the backend. Steps or a cfg_scale
    // of 0 or less count as not given too; a seed of 0 is kept, as only negative ones are left
    // out.
    if (steps > 0) out["steps"] = steps;
    if (cfg_scale > 0) out["cfg_scale"] = cfg_scale;
    if (seed >= 0) out["seed"] = seed;
    return out;
}

RouteSpec generate_spec() {
    // The schema function is handed over uncalled, as it serves both the whole answer and the
    // stream line.
    return ollama_text_route_spec(
        {.id = "ollama.generate",
         .methods = {"POST"},
         .paths = {"/api/generate"},
         .prefixes = PathScope::Root,
         // The seed has its own, with its image model meaning.
         .args = with_ollama_sampling_args(
             {kNonEmptyModelArg, kGeneratePromptArg, kImagesArg, kNdjsonStreamArg, kGenerateOptionsArg, kWidthArg,
              kHeightArg, kGenerateStepsArg, kCfgScaleArg, kGenerateSeedArg, kKeepAliveArg, kCtxSizeExtensionArg,
              kSystemArg, kGenerateFormatArg},
             kGenerateSeedArg.name)},
        generate_response_schema, kCannotGenerateError);
}

// Only llama.cpp takes a JSON schema with a plain completion.
bool completes_with_schema(ServerContext* ctx, const std::string& model) {
    // An unknown model passes, which leaves it to the load to answer. This test also has to come
    // first so that get_model_info is asked only about a known name.
    return !ctx->model_manager->model_exists(model) ||
           backends::recipe_trait(ctx->model_manager->get_model_info(model).recipe,
                                  &backends::RecipeDef::llama_server_extensions);
}

void apply_options(const RouteRequest& request, json& out) {
    // Hands over the options and the whole body, since sampling keys may stand in either. Stream
    // is false at this point; begin_stream reworks the request when the answer is to be streamed.
    apply_ollama_options(request.get(kGenerateOptionsArg), request.body, out);
    out["stream"] = false;
}

json to_completion(const RouteRequest& request, const std::string& model) {
    json out = {{"model", model}};
    if (request.has_arg(kGeneratePromptArg)) out["prompt"] = request.get(kGeneratePromptArg);
    apply_options(request, out);
    return out;
}

// Builds one user message: the prompt as a text part when there is one, then one image_url part
// per image. handle_generate calls it only with a non-empty image list; an entry that is no text
// throws the library's type error.
json to_chat(const RouteRequest& request, const std::string& model) {
    json content = json::array();
    if (const std::string prompt = json_string_or(request, kGeneratePromptArg, ""); !prompt.empty())
        content.push_back({{"type", "text"}, {"text", prompt}});
    for (const json& image : request.get(kImagesArg)) {
        content.push_back(
            {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64," + image.get<std::string>()}}}});
    }
    // json::array is spelled out because the library otherwise infers from a brace list's contents
    // whether an array or an object is meant.
    json out = {{"model", model}, {"messages", json::array({{{"role", "user"}, {"content", content}}})}};
    apply_options(request, out);
    return out;
}

void generate_image(ServerContext* ctx, RouteRequest& request, httplib::Response& response, const std::string& model) {
    LOG_INFO(kOllamaTag) << "POST /api/generate - Image generation (model: " << log::excerpt(model) << ")";
    const json result = ctx->router->image_generation(image_request(request, model), request.call);
    if (write_ollama_backend_error(result, response)) return;
    json answer = base_answer(model);
    // Set first so that the key is there even when the backend returns no data.
    answer["image"] = "";
    if (const auto data = result.find("data"); data != result.end() && data->is_array() && !data->empty()) {
        answer["image"] = data->front().value("b64_json", std::string());
    }
    write_ollama_json(response, answer);
}

void begin_stream(ServerContext* ctx, const std::string& model, bool chat, json backend_request, RouteRequest& request,
                  httplib::Response& response) {
    LOG_INFO(kOllamaTag) << "POST /api/generate - Streaming (model: " << log::excerpt(model) << ")";
    // From here on request.body is the backend's request, no longer the client's, so anything
    // still wanted from the client's body has to be read before this.
    request.body = stream_request_with_usage(std::move(backend_request));
    Router* router = ctx->router;
    // httplib produces a streamed body after the handler has returned, so the callbacks hold
    // copies of the model name, the router pointer and the chat flag, and no reference to a local.
    // The first turns a chunk into a line, the second builds the last line from the token counts,
    // the third runs the backend.
    begin_ollama_stream(
        request, response, [model](const json& chunk) { return openai_completion_to_ollama_generate(chunk, model); },
        [model](std::int32_t prompt, std::int32_t completion) {
            return generate_final_line(model, prompt, completion);
        },
        [router, chat](const std::string& body, httplib::DataSink& sink, CallRecord& call) {
            // Has to match the builder of the body: to_chat gives messages, to_completion gives a
            // prompt.
            if (chat) {
                router->chat_completion_stream(body, sink, call);
            } else {
                router->completion_stream(body, sink, call);
            }
        });
}

// A bad keep_alive, an unload, an unfit model kind and unsupported images or formats are answered
// before load_for_ollama, so a request refused there starts no model. After the load come, in this
// order, the load-only answer, the image, the stream and the whole answer.
void handle_generate(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    const std::string model = ollama_model_name(ctx, request, kNonEmptyModelArg);
    if (refuse_bad_keep_alive(request, response)) return;
    const json& images = request.get(kImagesArg);
    // An empty images list does not make a chat; it runs as a plain completion.
    const bool chat = images.is_array() && !images.empty();
    const bool nothing_to_say = json_string_or(request, kGeneratePromptArg, "").empty() && !chat;
    if (json_string_or(request, kGeneratePromptArg, "").empty() && is_unload_request(request))
        return answer_ollama_unload(*ctx, response, model, false);
    const auto kind = ollama_model_kind_of(*ctx->model_manager, model);
    if (kind == OllamaModelKind::Other) {
        write_plain_error(response, kCannotGenerateError, "\"" + model + "\" does not support generate");
        return;
    }
    if (chat && kind == OllamaModelKind::Text && refuse_images_without_vision(*ctx, model, response)) return;
    // Built before the load, so an image entry that is no text throws before a model is started.
    // An image model does not use it; image_request builds its request.
    json backend_request = chat ? to_chat(request, model) : to_completion(request, model);
    apply_ollama_format(request.get(kGenerateFormatArg), chat, backend_request);
    // Looks at what apply_ollama_format put in the request and not at the argument, so a format
    // that adds neither key counts as none.
    const bool formatted = backend_request.contains("json_schema") || backend_request.contains("response_format");
    if (formatted && !chat && kind == OllamaModelKind::Text && !completes_with_schema(ctx, model)) {
        write_plain_error(response, kFormatNotAppliedError,
                          "the model cannot apply the requested format: its backend takes no JSON schema for a "
                          "prompt; use /api/chat");
        return;
    }
    if (!load_for_ollama(*ctx, request, model, response)) return;
    // Comes before the image branch, so an empty prompt only loads an image model and generates
    // nothing.
    if (nothing_to_say) return write_ollama_load_answer(request, response, model, false);
    if (kind == OllamaModelKind::ImageGeneration) return generate_image(ctx, request, response, model);
    const bool stream = ollama_stream_flag(request);
    if (stream && !formatted) return begin_stream(ctx, model, chat, std::move(backend_request), request, response);
    LOG_INFO(kOllamaTag) << "POST /api/generate - Non-streaming (model: " << log::excerpt(model) << ")";
    const json answer = chat ? ctx->router->chat_completion(backend_request, request.call)
                             : ctx->router->completion(backend_request, request.call);
    if (write_ollama_answer_error(answer, formatted, response)) return;
    json whole = text_answer(answer, model);
    if (!stream) return write_ollama_json(response, whole);
    // A constrained answer is only of use whole: one line with it, then the final line.
    json final_line = generate_final_line(model, whole.value("prompt_eval_count", 0), whole.value("eval_count", 0));
    // Gives the last line the real reason, such as "length", in place of the default "stop". It
    // and the counts have to be taken before whole is moved away in the next statement.
    final_line["done_reason"] = whole["done_reason"];
    write_ollama_two_lines(response, std::move(whole), final_line);
}

}  // namespace

RouteRecord make_ollama_generate_route() { return {.spec = generate_spec(), .handle = handle_generate}; }

}  // namespace nimbo
