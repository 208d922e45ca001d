/*
 * Turns the arguments of one tool call into a chat request for a collection, runs it through the
 * injected OmniRun and shapes the outcome into a tool result. Collection choice, record checks and
 * output directory are settled first, without the lock, so a refused call neither waits for a
 * running one nor loads anything. Under omni_mutex the order is fixed: note which components are
 * already loaded, load the collection, run, and on a lost backend unload, load and run again.
 * Refusals the client can act on come back as results, while bad arguments and file failures leave
 * as exceptions.
 */
#include "server/services/mcp/mcp_omni_tool.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <variant>

#include "server/models/model_manager.h"
#include "server/router/router.h"
#include "server/services/mcp/mcp_content_tools.h"
#include "server/services/mcp/mcp_file_roots.h"
#include "server/services/mcp/mcp_server.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"

namespace nimbo {

namespace fs = std::filesystem;

namespace {

using json = nlohmann::json;

constexpr const char* kOmniRecipe = "collection.omni";
constexpr const char* kDefaultCollection = "Pelta-Omni-5.5B-Lite";
// Omni runs load and unload whole collections: one at a time, taken before
// the router's locks.
std::mutex omni_mutex;

// The named collection, else the first downloaded one by scoped name, else
// the default when downloads are allowed; a result when the client must choose.
std::variant<std::string, json> choose_collection(const ModelManager& models, const json& arguments) {
    // An empty "model" counts as left out. A given name is only resolved here; whether it exists
    // and has the Omni recipe is checked by run_omni_tool.
    if (std::optional<std::string> named = string_argument(arguments, "model"); named && !named->empty()) {
        return models.resolve_requested_name(*named);
    }
    for (const auto& [scoped, model] : models.get_scoped_models()) {
        if (model.downloaded && model.recipe == kOmniRecipe) return scoped;
    }
    // Reached only when no Omni collection is downloaded. A value that is present but not a
    // boolean makes value() throw rather than fall back to false.
    if (arguments.value("allow_download", false) && default_model_offered(&models, kDefaultCollection)) {
        return std::string(kDefaultCollection);
    }
    return needs_model_result(&models, "omni", kDefaultCollection, "an Omni collection name, recipe=collection.omni");
}

json omni_request(const std::string& collection, const json& arguments) {
    // Indexing a const json with a missing key is undefined behaviour, so the caller must have
    // checked "messages" already, as run_omni_tool does first.
    json request = {
        {"model", collection}, {"messages", flatten_message_content(arguments["messages"])}, {"stream", false}};
    copy_chat_options(arguments, request);
    return request;
}

// The components of the collection that no one had loaded before this call.
std::vector<std::string> components_not_loaded(const Router* router, const ModelInfo& collection) {
    std::vector<std::string> names;
    for (const std::string& component : collection.components) {
        // Without a router every component is listed, which does no harm because
        // unload_own_components then returns at once.
        if (!router || !router->is_model_loaded(component)) names.push_back(component);
    }
    return names;
}

// Only what this call loaded goes: a component that was loaded before serves
// other clients, who would lose it mid-request.
void unload_own_components(Router* router, const std::vector<std::string>& own) {
    if (!router) return;
    for (const std::string& component : own) {
        // Caught per component, so that one failed unload neither keeps the rest loaded nor stops
        // the retry.
        try {
            router->unload_model(component);
        } catch (const std::exception&) {}
    }
}

json artifact_block(const CollectionOrchestrator::Artifact& artifact) {
    // These two kinds are also the names of MCP content block types, so the kind can serve as
    // "type" unchanged; any other kind becomes a text note without its data.
    if (artifact.kind == "image" || artifact.kind == "audio") {
        return {{"data", artifact.data}, {"mimeType", artifact.mime_type}, {"type", artifact.kind}};
    }
    return make_text_content("[unrenderable artifact type=" + artifact.kind + " mime=" + artifact.mime_type + "]");
}

json success_content(const CollectionOrchestrator::McpResult& outcome, const fs::path& root,
                     const std::optional<fs::path>& directory) {
    json content = json::array({make_text_content(outcome.content)});
    // A run that produced only text creates no directory.
    if (directory && !outcome.artifacts.empty()) {
        try {
            create_directories_in_root(root, *directory);
        } catch (const std::system_error& error) {
            throw std::runtime_error("Failed to create output_dir " + utils::path_to_utf8(*directory) + ": " +
                                     error.what());
        }
    }
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < outcome.artifacts.size(); ++i) {
        const CollectionOrchestrator::Artifact& artifact = outcome.artifacts[i];
        if (!directory) {
            content.push_back(artifact_block(artifact));
            continue;
        }
        // The artifact's position goes into both the file name and the error messages, so artifact
        // 2 of a run gives "omni_<stem>_2.png" for a PNG.
        const std::string index = std::to_string(i);
        const fs::path target =
            *directory / ("omni_" + unique_file_stem() + "_" + index + extension_for_mime(artifact.mime_type));
        paths.push_back(
            write_decoded_file(root, target,
                               {.base64 = artifact.data,
                                .empty_message = "Decoded artifact is empty (index " + index + ")",
                                .invalid_message = "Artifact " + index + " of the run is not valid base64"}));
        content.push_back(make_text_content(artifact.kind + " -> " + paths.back()));
    }
    // Sent even when the run had no artifacts, as {"paths":[]}, so a client that named a directory
    // can always look for this block. The replace handler keeps dump from throwing on invalid
    // UTF-8 after the files are written.
    if (directory) {
        content.push_back(
            make_text_content(json{{"paths", paths}}.dump(-1, ' ', false, json::error_handler_t::replace)));
    }
    if (outcome.tool_calls.is_array() && !outcome.tool_calls.empty()) {
        content.push_back(make_text_content("tool_calls: " +
                                            outcome.tool_calls.dump(-1, ' ', false, json::error_handler_t::replace)));
    }
    return content;
}

}  // namespace

// The match is exact and case-sensitive: "image/PNG" or "audio/wav; rate=16000" gives ".bin".
std::string extension_for_mime(const std::string& mime) {
    if (mime == "image/png") return ".png";
    if (mime == "image/jpeg") return ".jpg";
    if (mime == "audio/mpeg") return ".mp3";
    if (mime == "audio/wav") return ".wav";
    return ".bin";
}

json run_omni_tool(const McpServer& server, const json& arguments, const OmniRun& run, const CallRecord& call) {
    if (!arguments.contains("messages") || !arguments["messages"].is_array()) {
        throw std::invalid_argument("Missing or non-array argument: messages");
    }
    ModelManager* models = server.model_manager();
    if (!models) throw std::runtime_error("The model manager is not available");
    std::variant<std::string, json> chosen = choose_collection(*models, arguments);
    // The JSON alternative is already a complete tool result asking the client to choose, so it is
    // passed on untouched.
    if (json* answer = std::get_if<json>(&chosen)) return *answer;
    const std::string name = std::get<std::string>(chosen);
    if (json refusal = model_unavailable_result(models, name, "Omni", {kOmniRecipe}); !refusal.is_null()) {
        return refusal;
    }
    if (!models->model_exists(name)) {
        return make_error_result("Unknown model '" + log::excerpt(name) +
                                 "'. Call `nimbari_list_models` to discover available Omni collections (recipe = "
                                 "collection.omni), or omit `model` to use the default (" +
                                 kDefaultCollection + ").");
    }
    // Held by value, so both runs and the component list work from the same record.
    const ModelInfo collection = models->get_model_info(name);
    if (collection.recipe != kOmniRecipe) {
        return make_error_result("Model '" + log::excerpt(name) + "' is not an Omni collection (recipe='" +
                                 log::excerpt(collection.recipe) +
                                 "'). Use `nimbari_chat` for plain LLMs, or pass an Omni collection name (e.g. " +
                                 kDefaultCollection + ").");
    }
    const fs::path root = image_sandbox_root();
    std::optional<fs::path> directory;
    if (std::optional<std::string> dir = string_argument(arguments, "output_dir")) {
        directory = resolve_in_image_sandbox(*dir, root, "output_dir");
    }

    // Held until the result is built, file writing included. The mutex is not recursive, so `run`
    // must not call back into run_omni_tool on this thread.
    std::lock_guard lock(omni_mutex);
    // Must precede the load, after which the collection's components could no longer be told
    // apart. With A, B and C as components and B loaded earlier, this gives A and C, and a retry
    // leaves B running.
    const std::vector<std::string> own = components_not_loaded(server.router(), collection);
    server.ensure_model_loaded()(name, call);
    const json request = omni_request(name, arguments);
    CollectionOrchestrator::McpResult outcome = run(request, collection);
    if (!outcome.ok && outcome.backend_lost) {
        LOG_WARNING("McpServer") << "Omni: backend looks dead (" << log::excerpt(outcome.error)
                                 << "); evicting components and retrying once";
        // Unloading comes before the second ensure call, which might otherwise find the components
        // still listed as loaded and leave them as they are.
        unload_own_components(server.router(), own);
        server.ensure_model_loaded()(name, call);
        // Replaces the first outcome entirely, so nothing from the failed run reaches the client.
        outcome = run(request, collection);
    }
    // Catches both a failure that was not a lost backend and a failed second run; there is no
    // third.
    if (!outcome.ok) return make_error_result("Omni run failed: " + outcome.error);
    return {{"content", success_content(outcome, root, directory)}, {"isError", false}};
}

json tool_omni(const McpServer& server, const json& arguments, const CallRecord& call) {
    return run_omni_tool(
        server, arguments,
        [&server, &call](const json& request, const ModelInfo& collection) {
            // Ties each load the orchestrator asks for to this call's record, so it carries the
            // same cancellation. Capturing by reference is sound because run_omni_tool finishes
            // with the callback before it returns.
            const auto load = [&server, &call](const std::string& model) { server.ensure_model_loaded()(model, call); };
            // Built anew for each run, so a retry starts without state from the failed attempt.
            CollectionOrchestrator orchestrator(server.router(), server.model_manager(), load, call);
            return orchestrator.run_for_mcp(request, collection);
        },
        call);
}

}  // namespace nimbo
