// GET /api/tags, GET /api/ps, POST /api/show and GET /api/version: the
// Ollama-style listing routes, filled from the model manager and the router.
// Fields the server has no value for carry fixed ones, so clients parse them
// without special cases.

#include <algorithm>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/core/route_schemas.h"
#include "server/gguf/gguf_model_card.h"
#include "server/models/model_manager.h"
#include "server/recipes/model_type_labels.h"
#include "server/recipes/recipe_catalog.h"
#include "server/router/router.h"
#include "server/routes/ollama/ollama_route_helpers.h"
#include "server/routes/ollama/ollama_routes.h"
#include "server/services/gateway_conversion/gateway_errors.h"
#include "server/services/gateway_conversion/ollama_conversion.h"
#include "server/utils/json/json_count.h"
#include "server/utils/log/log.h"

namespace nimbo {

namespace {

// Rows of both listings carry this one value, so a client cannot tell two models apart by digest
// or notice a changed download through it.
constexpr const char* kZeroDigest = "sha256:0000000000000000000000000000000000000000000000000000000000000000";
constexpr const char* kModifiedAt = "2024-01-01T00:00:00Z";
// Used by the loaded-model rows, as kModifiedAt is by the downloaded ones. The schema text quotes
// the same constants through always(), so a changed value reaches the answer and its documentation
// together.
constexpr const char* kExpiresAt = "2099-01-01T00:00:00Z";
// 2^30. The registry's size counts GiB, and this factor turns it into the bytes that the `size`
// member reports.
constexpr double kBytesPerGiB = 1073741824.0;

// The match is exact and case-sensitive: "Vision" does not count as "vision".
bool has_label(const std::vector<std::string>& labels, const char* label) {
    return std::find(labels.begin(), labels.end(), label) != labels.end();
}

// A listing's answer, {"models": [row]}: the row has the listing's own
// members and those every listing has, the name, model, digest and details.
json model_list_schema(const char* description, json row, std::vector<std::string> required) {
    // These assignments overwrite members of the same name in the caller's row. The row is taken
    // by value, so it can be filled in here and then moved into the schema.
    row["name"] = described(kStringSchema, "Nimbari model name with a `:latest` tag.");
    row["model"] = described(kStringSchema, "Same as `name`.");
    row["digest"] = described(kStringSchema, "Always an all-zero sha256.");
    row["details"] = ollama_details_schema();
    // `required` is passed on unchanged. A caller has to list the four shared members in it along
    // with its own, or the schema will present them as optional.
    const json rows = described(array_schema(object_schema(std::move(row), std::move(required))), description);
    return object_schema({{"models", rows}}, {"models"});
}

// Always `<text>`.
std::string always(const char* text) { return std::string("Always `") + text + "`."; }

// Describes the rows that handle_tags builds by hand. Nothing ties the two together at compile
// time, so a member added to one has to be added to the other.
RouteSpec tags_spec() {
    return ollama_route_spec(
        {.id = "ollama.tags",
         .methods = {"GET"},
         .paths = {"/api/tags"},
         .prefixes = PathScope::Root,
         .responses = {{ResponseFormat::Json,
                        model_list_schema(
                            "The downloaded models.",
                            {{"modified_at", described(kStringSchema, always(kModifiedAt))},
                             {"size", described(kIntegerSchema, "Size in bytes, from the registry's estimate.")}},
                            {"name", "model", "modified_at", "size", "digest", "details"})}},
         .errors = {kUnexpectedError},
         .request_format = RequestFormat::Raw});
}

// Lists what the model manager has downloaded, whether loaded or not; the router is not asked. The
// details are looked up by the plain name, and the `:latest` tag is added only to the two name
// members.
void handle_tags(ServerContext* ctx, RouteRequest&, httplib::Response& response) {
    json models = json::array();
    for (const auto& [name, model] : ctx->model_manager->get_downloaded_models()) {
        // The size is multiplied as a double and the cast drops any fraction: 4 GiB becomes
        // 4294967296, which needs the 64-bit type because it no longer fits in 32 bits.
        models.push_back({{"name", name + ":latest"},
                          {"model", name + ":latest"},
                          {"modified_at", kModifiedAt},
                          {"size", static_cast<std::int64_t>(model.size * kBytesPerGiB)},
                          {"digest", kZeroDigest},
                          {"details", ollama_model_details(name, model.recipe, model.checkpoint("main"))}});
    }
    // `models` started as json::array(), so with nothing downloaded the answer is {"models": []}
    // and not null.
    write_ollama_json(response, {{"models", models}});
}

// The required list differs from that of the tags route: loaded rows have `expires_at` and
// `size_vram` but no `modified_at`.
RouteSpec ps_spec() {
    return ollama_route_spec(
        {.id = "ollama.ps",
         .methods = {"GET"},
         .paths = {"/api/ps"},
         .prefixes = PathScope::Root,
         .responses = {{ResponseFormat::Json,
                        model_list_schema("The loaded models.",
                                          {{"size", described(kIntegerSchema, always("0"))},
                                           {"expires_at", described(kStringSchema, always(kExpiresAt))},
                                           {"size_vram", described(kIntegerSchema, always("0"))}},
                                          {"name", "model", "size", "digest", "details", "expires_at", "size_vram"})}},
         .errors = {kUnexpectedError},
         .request_format = RequestFormat::Raw});
}

// Lists what the router has loaded, one row per record. The model manager is not consulted, so
// recipe and checkpoint come from the router's record.
void handle_ps(ServerContext* ctx, RouteRequest&, httplib::Response& response) {
    json models = json::array();
    const json loaded = ctx->router->get_all_loaded_models_info();
    // Anything other than an array counts as no loaded models. Without the check, looping over a
    // JSON object would walk its member values as if they were records. The conditional yields a
    // temporary that the range-for keeps alive until the loop ends.
    for (const json& record : loaded.is_array() ? loaded : json::array()) {
        // value() returns the default only for an absent key. It throws when the record is not an
        // object or the member is not a string, null included.
        const std::string name = record.value("model_name", std::string());
        models.push_back({{"name", name + ":latest"},
                          {"model", name + ":latest"},
                          {"size", 0},
                          {"digest", kZeroDigest},
                          {"details", ollama_model_details(name, record.value("recipe", std::string()),
                                                           record.value("checkpoint", std::string()))},
                          {"expires_at", kExpiresAt},
                          {"size_vram", 0}});
    }
    write_ollama_json(response, {{"models", models}});
}

// The configured context size: a recipe without ctx_size reports the model's
// window; otherwise the "ctx_size" option, -1 when sized at load time.
std::int64_t context_size(const ModelInfo& model) {
    // The result is null for a recipe the catalog does not know; such a model goes on to the
    // "ctx_size" option.
    const backends::RecipeDef* def = backends::find_recipe_def(model.recipe);
    // A window of 0 means there is nothing to report, so the option is tried even for a recipe
    // without ctx_size. With a window of 8192 such a recipe returns 8192 and the option is never
    // read.
    if (def && !def->uses_ctx_size && model.max_context_window > 0) return model.max_context_window;
    const json value = model.recipe_options.get("ctx_size");
    // An option that does not convert to an integer gives -1. A stored zero or negative number is
    // returned as it is, so callers test for > 0 and not for -1 alone.
    return utils::json_int64(value).value_or(-1);
}

// All six members are required, so handle_show sends each of them even when it has no value, as
// with an empty template. The capabilities enum has to contain every string that
// ollama_capabilities can push.
json show_schema() {
    return object_schema(
        {{"modelfile", described(kStringSchema, "A `FROM` line naming the checkpoint.")},
         {"parameters", described(kStringSchema,
                                  "`num_ctx` followed by the context the model runs with: its configured size, or "
                                  "when Nimbari sizes it at load time the loaded model's, else the model's trained "
                                  "context (`-1` when none is known).")},
         {"template", described(kStringSchema, "The chat template of a llama.cpp model's GGUF file; otherwise empty.")},
         {"details", ollama_details_schema()},
         {"capabilities", described(array_schema(enum_schema({"completion", "embedding", "image", "speech", "decision",
                                                              "tools", "vision", "audio", "thinking"})),
                                    "From the model's labels: `completion` for chat models, `embedding` for embedding "
                                    "models, `image` for image generation models, `speech` for text-to-speech models, "
                                    "plus `tools`, `vision` and `thinking` for the `tool-calling` (or `tools`), "
                                    "`vision` and `reasoning` labels, and `audio` for llama.cpp models with the "
                                    "`chat-transcription` label. A SystemOne decision model reports only `decision`, "
                                    "plus `vision` when it has that label.")},
         {"model_info", described(kObjectSchema,
                                  "For a llama.cpp model whose GGUF file is present, its `general.architecture`, "
                                  "`<architecture>.context_length` (the trained context), `general.parameter_count`, "
                                  "`general.file_type` and `general.quantization_version`; otherwise "
                                  "`general.architecture` is the recipe, `<recipe>.context_length` the context in "
                                  "`parameters` and the other keys `0`.")}},
        {"modelfile", "parameters", "template", "details", "capabilities", "model_info"});
}

// The one route here that reads an argument from a JSON body, which is why it alone declares the
// errors for bad JSON and for missing or invalid arguments.
RouteSpec show_spec() {
    return ollama_route_spec({.id = "ollama.show",
                              .methods = {"POST"},
                              .paths = {"/api/show"},
                              .prefixes = PathScope::Root,
                              .args = {kOllamaModelArg},
                              .responses = {{ResponseFormat::Json, show_schema()}},
                              .errors = {kInvalidJsonError, kMissingArgumentError, kInvalidArgumentError,
                                         kGatewayUnknownModelError, kUnexpectedError},
                              .request_format = RequestFormat::Json});
}

// The header of a llama.cpp model's main file, when it is on disk and whole.
std::optional<backends::llamacpp::GgufModelCard> model_card(const ModelInfo& model) {
    // The trait is tested first, so for other recipes no path is resolved and no file is opened.
    if (!backends::recipe_trait(model.recipe, &backends::RecipeDef::gguf_main_file)) return std::nullopt;
    const std::string path = model.resolved_checkpoint_path("main");
    if (path.empty()) return std::nullopt;
    auto card = backends::llamacpp::read_gguf_model_card(path);
    // handle_show builds a key from the architecture. An empty one would produce
    // ".context_length", so such a header is treated like an unreadable one and the recipe's
    // values are used.
    if (!card || card->architecture.empty()) return std::nullopt;
    return card;
}

// The configured context; one sized at load time is the running child's,
// else the model's trained context.
std::int64_t context_to_run(ServerContext* ctx, const std::string& name, const ModelInfo& model,
                            const std::optional<backends::llamacpp::GgufModelCard>& card) {
    // Tries the sources in order and takes the first positive one. With ctx_size -1, a child
    // running at 8192 and a trained context of 131072, the result is 8192; with the model not
    // loaded it is 131072; without a card as well it is -1.
    const std::int64_t configured = context_size(model);
    if (configured > 0) return configured;
    if (ctx->router->is_model_loaded(name)) {
        const json loaded = ctx->router->get_loaded_recipe_options(name).get("ctx_size");
        // The loaded options can themselves hold -1 or no number at all, in which case the trained
        // context is tried next.
        if (const auto size = utils::json_int64(loaded); size && *size > 0) return *size;
    }
    if (card && card->context_length > 0) return card->context_length;
    return configured;
}

void handle_show(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    const std::string name = ollama_model_name(ctx, request, kOllamaModelArg);
    // On false the handler returns without writing anything, leaving the response as the helper
    // left it. The check has to precede get_model_info, which is asked only for a model that
    // passed it.
    if (!ollama_require_model(*ctx->model_manager, name, response)) return;
    const ModelInfo model = ctx->model_manager->get_model_info(name);
    const std::string checkpoint = model.checkpoint("main");
    // The file header is read once per request; the card then serves the context lookup, the
    // details, the model info and the template.
    const std::optional<backends::llamacpp::GgufModelCard> card = model_card(model);
    const std::int64_t num_ctx = context_to_run(ctx, name, model, card);
    json details = ollama_model_details(name, model.recipe, checkpoint);
    // Fallback for a model without a card, keyed by recipe. Here the context length equals the
    // `num_ctx` in `parameters`.
    json info = {{"general.architecture", model.recipe},
                 {model.recipe + ".context_length", num_ctx},
                 {"general.file_type", 0},
                 {"general.parameter_count", 0},
                 {"general.quantization_version", 0}};
    std::string chat_template;
    if (card) {
        // The model's own facts, as Ollama reports them from the same header.
        details["family"] = card->architecture;
        details["families"] = json::array({card->architecture});
        // `details` is patched, not rebuilt: when the helper has no text for the parameter count
        // or the file type, the value from ollama_model_details stays.
        if (const std::string size = backends::llamacpp::gguf_parameter_size(card->parameter_count); !size.empty())
            details["parameter_size"] = size;
        if (const std::string type = backends::llamacpp::gguf_file_type_name(card->file_type); !type.empty())
            details["quantization_level"] = type;
        // Replaces the whole object, so no key named after the recipe remains. The context length
        // is now the trained one and may differ from num_ctx, for example 131072 beside "num_ctx
        // 8192". A negative file type is reported as 0.
        info = {{"general.architecture", card->architecture},
                {card->architecture + ".context_length", card->context_length},
                {"general.file_type", std::max<std::int64_t>(card->file_type, 0)},
                {"general.parameter_count", card->parameter_count},
                {"general.quantization_version", card->quantization_version}};
        chat_template = card->chat_template;
    }
    // Capabilities come from the model's labels and recipe, not from the card, so they are the
    // same whether or not the file could be read.
    write_ollama_json(response, {{"modelfile", "# Modelfile generated by Nimbari\nFROM " + checkpoint},
                                 {"parameters", "num_ctx " + std::to_string(num_ctx)},
                                 {"template", chat_template},
                                 {"details", std::move(details)},
                                 {"capabilities", ollama_capabilities(model)},
                                 {"model_info", std::move(info)}});
}

RouteSpec version_spec() {
    return ollama_route_spec(
        {.id = "ollama.version",
         .methods = {"GET"},
         .paths = {"/api/version"},
         .prefixes = PathScope::Root,
         .responses = {{ResponseFormat::Json,
                        object_schema(
                            {{"version", described(kStringSchema, "The Ollama version Nimbari reports to clients.")}},
                            {"version"})}},
         .request_format = RequestFormat::Raw});
}

// The answer is a constant and uses neither the model manager nor the router, so it does not
// depend on which models are present.
void handle_version(ServerContext*, RouteRequest&, httplib::Response& response) {
    write_ollama_json(response, {{"version", "0.16.1"}});
}

}  // namespace

// Puts the model's main kind first and the extras after it in a fixed order. An Llm model labelled
// reasoning, vision and tool-calling gives completion, tools, vision, thinking, however its labels
// are ordered.
json ollama_capabilities(const ModelInfo& model) {
    const std::vector<std::string>& labels = model.labels;
    const ModelType type = model_type_from_labels(labels);
    json out = json::array();
    // All three conditions must hold; otherwise the model takes the general path below. The early
    // return keeps tools, audio and thinking out of a decision model's list even when it has those
    // labels.
    if (type == ModelType::Classification && has_label(labels, "systemone") &&
        backends::recipe_supports_label(model.recipe, "systemone")) {
        out.push_back("decision");
        if (has_label(labels, "vision")) out.push_back("vision");
        return out;
    }
    if (type == ModelType::Llm) {
        out.push_back("completion");
    } else if (type == ModelType::Embedding) {
        // Image generation is recognised by ollama_model_kind and not by ModelType, and only once
        // Llm and Embedding are ruled out, so at most one main kind is pushed.
        out.push_back("embedding");
    } else if (ollama_model_kind(labels) == OllamaModelKind::ImageGeneration) {
        out.push_back("image");
    } else if (type == ModelType::Tts) {
        out.push_back("speech");
    }
    // Both spellings share one test, so a model with the two labels still lists "tools" once.
    if (has_label(labels, "tool-calling") || has_label(labels, "tools")) out.push_back("tools");
    if (has_label(labels, "vision")) out.push_back("vision");
    // The label alone is not enough: the recipe must have the llama_server_extensions trait too.
    if (has_label(labels, "chat-transcription") &&
        backends::recipe_trait(model.recipe, &backends::RecipeDef::llama_server_extensions))
        out.push_back("audio");
    if (has_label(labels, "reasoning")) out.push_back("thinking");
    // A model that matches nothing above gets an empty array, not null.
    return out;
}

// Each factory pairs a spec with the handler that fulfils it. The version route below sets no
// failure reply and so keeps RouteRecord's default.
RouteRecord make_ollama_tags_route() {
    return {.spec = tags_spec(), .handle = handle_tags, .failure = kPlainErrorReply};
}
RouteRecord make_ollama_ps_route() { return {.spec = ps_spec(), .handle = handle_ps, .failure = kPlainErrorReply}; }
RouteRecord make_ollama_show_route() {
    return {.spec = show_spec(), .handle = handle_show, .failure = kPlainErrorReply};
}
RouteRecord make_ollama_version_route() { return {.spec = version_spec(), .handle = handle_version}; }

}  // namespace nimbo
