/*
 * Reports the models a client can use, as a readable summary followed by the same facts in JSON.
 * Loaded models come from the router, downloaded and suggested ones from the model manager; when
 * either is absent its part is simply empty. The chat recommendation is derived from the loaded
 * list alone and decides whether the summary names a model to use or models to pull.
 */
#include <map>
#include <string>

#include "server/models/model_manager.h"
#include "server/recipes/model_info.h"
#include "server/router/router.h"
#include "server/services/mcp/mcp_content_tools.h"
#include "server/services/mcp/mcp_server.h"

namespace nimbo {

namespace {

using json = nlohmann::json;

// The flags are left out for suggestions, where being suggested and not downloaded is what put
// them on the list. A size of zero or less is omitted, so clients must not rely on "size_gb".
json model_entry(const std::string& name, const ModelInfo& model, bool with_flags) {
    json entry = {{"model_name", name}, {"recipe", model.recipe}, {"labels", model.labels}};
    if (with_flags) {
        entry["downloaded"] = model.downloaded;
        entry["suggested"] = model.suggested;
    }
    if (model.size > 0) entry["size_gb"] = model.size;
    return entry;
}

// A missing key and a value that is no string both give "", so an odd record from the router
// cannot make the listing throw.
std::string text_member(const json& record, const char* key) {
    const auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The first loaded LLM, else the last loaded model of any kind, else "".
std::string recommended_chat_model(const json& loaded) {
    std::string name;
    for (const json& record : loaded) {
        if (text_member(record, "type") == "llm") {
            name = text_member(record, "model_name");
            break;
        }
    }
    // Reached when no LLM is loaded, or when the first one has no usable name. With an embedding
    // model and then an image model loaded, the image model is named.
    if (name.empty() && !loaded.empty()) name = text_member(loaded.back(), "model_name");
    return name;
}

std::string summary(const json& loaded, const std::string& recommended, const json& suggested) {
    std::string text;
    if (loaded.empty()) {
        text = "No models are currently loaded. ";
    } else {
        text = "Loaded models: ";
        for (std::size_t i = 0; i < loaded.size(); ++i) {
            if (i > 0) text += ", ";
            text += text_member(loaded[i], "model_name") + " (" + text_member(loaded[i], "type") + ")";
        }
        text += ". ";
    }
    // Suggestions reach the text only when there is nothing to recommend; the JSON listing carries
    // them either way.
    if (!recommended.empty()) {
        text += "Use `" + recommended + "` for chat unless the user asks otherwise.";
    } else if (!suggested.empty()) {
        text += "No loaded LLM. Suggested models to pull: ";
        for (std::size_t i = 0; i < suggested.size(); ++i) {
            if (i > 0) text += ", ";
            text += text_member(suggested[i], "model_name");
        }
        text += ".";
    }
    return text;
}

}  // namespace

json tool_list_models(const McpServer& server, const json& arguments) {
    // A null flag passes the schema check and fails here, as no boolean.
    const bool include_available = arguments.value("include_available", true);
    const bool include_suggested = arguments.value("include_suggested", true);
    const json loaded = server.router() ? server.router()->get_all_loaded_models_info() : json::array();
    const ModelManager* models = server.model_manager();
    const std::map<std::string, ModelInfo> downloaded =
        models ? models->get_downloaded_models() : std::map<std::string, ModelInfo>{};

    json available = json::array();
    if (include_available) {
        for (const auto& [name, model] : downloaded) available.push_back(model_entry(name, model, true));
    }
    json suggested = json::array();
    if (include_suggested && models) {
        for (const auto& [name, model] : models->get_models()) {
            // Downloaded models are excluded by name, so this relies on both maps using the same
            // names as keys. It works from the full downloaded map, even when `include_available`
            // is false.
            if (model.suggested && !downloaded.contains(name)) suggested.push_back(model_entry(name, model, false));
        }
    }
    const std::string recommended = recommended_chat_model(loaded);
    const std::string text = summary(loaded, recommended, suggested);
    const json listing = {{"loaded", loaded},
                          {"available", std::move(available)},
                          {"suggested_to_pull", std::move(suggested)},
                          {"recommended_chat_model", recommended}};
    return {{"content", json::array({make_text_content(text),
                                     make_text_content(listing.dump(-1, ' ', false, json::error_handler_t::replace))})},
            {"isError", false}};
}

}  // namespace nimbo
