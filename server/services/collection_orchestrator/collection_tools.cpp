// The tools an omni collection offers: the shipped definitions, the choice of
// the chat component and of each tool's component from the catalog labels,
// the tools array and system prompt, and the image sizes of the image tools.

#include <algorithm>
#include <cmath>
#include <exception>

#include "server/models/model_manager.h"
#include "server/services/collection_orchestrator/collection_helpers.h"
#include "server/utils/json/json_file.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"

namespace nimbo::collection {

namespace {

// Works out what a collection can offer its chat component and reads image sizes from free text.
// build_tool_setup gathers the labels of the collection's components and passes them, with the
// shared definitions and default size, to tool_setup_from, which matches definitions to
// components, fills in the prompt and then adds the client's tools. The definitions and the
// default size are set up on first use and kept for the life of the process. The size functions
// turn text such as "1000 by 500" into a "WxH" string with both sides multiples of 8.
constexpr const char* kTag = "Collection";
// Applies when the definitions hold no "image_size" string, which includes the case where they
// failed to load.
constexpr const char* kFallbackImageSize = "512x256";

bool contains(const std::vector<std::string>& labels, const std::string& label) {
    return std::find(labels.begin(), labels.end(), label) != labels.end();
}

// A missing member gives ""; one that is not a string throws the JSON type error.
std::string text_member(const json& object, const char* name) { return object.value(name, std::string()); }

// The set of a definition's label array (a non-string element throws the JSON type error).
std::set<std::string> label_set(const json& array) {
    std::set<std::string> set;
    for (const auto& label : array) set.insert(label.get<std::string>());
    return set;
}

bool any_in(const std::vector<std::string>& labels, const std::set<std::string>& wanted) {
    return std::any_of(labels.begin(), labels.end(), [&](const std::string& l) { return wanted.contains(l); });
}

// The component that serves a definition, or "" when it is not offered.
std::string serving_component(const json& definition, const std::vector<ComponentLabels>& components,
                              const ComponentLabels* chat) {
    // A definition with a "requires_labels" array is settled in this branch: without a match it is
    // not offered, even if it also has "requires_llm_labels".
    if (definition.contains("requires_labels") && definition["requires_labels"].is_array()) {
        const std::set<std::string> wanted = label_set(definition["requires_labels"]);
        for (const ComponentLabels& component : components) {
            // One shared label is enough, and the first match in the collection's component order
            // wins, so that order decides between two capable components.
            if (any_in(component.labels, wanted)) return component.name;
        }
        return "";
    }
    // These labels are tested on the chat component alone; another component carrying them doesn't
    // count.
    if (definition.contains("requires_llm_labels") && definition["requires_llm_labels"].is_array()) {
        const std::set<std::string> wanted = label_set(definition["requires_llm_labels"]);
        return chat != nullptr && any_in(chat->labels, wanted) ? chat->name : "";
    }
    return "";
}

// The first component labelled "chat" leads, else the first of the list. The result points into
// `components`, which must stay unchanged while it is used.
const ComponentLabels* choose_chat(const std::vector<ComponentLabels>& components) {
    for (const ComponentLabels& component : components) {
        if (contains(component.labels, "chat")) return &component;
    }
    return components.empty() ? nullptr : &components.front();
}

// Has to run after the collection's tools are registered, since it compares names with
// tool_models. A client tool named "edit_image" is dropped when the collection offers its own, and
// kept when it does not. Client tools get no tool_models entry.
void add_client_tools(const json& request, CollectionOrchestrator::ToolSetup& setup) {
    if (!request.contains("tools") || !request["tools"].is_array()) return;
    for (const auto& tool : request["tools"]) {
        const json function = tool.value("function", json::object());
        const std::string name = text_member(function, "name");
        // The collection's own tool of that name wins.
        if (!name.empty() && setup.tool_models.contains(name)) continue;
        setup.tools.push_back(tool);
    }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The end of the digit run at `at` when it is 2 to 4 digits long, else npos.
std::size_t size_number_end(const std::string& text, std::size_t at) {
    // The whole run is measured before it is judged, so "12345" is refused and not shortened to
    // four digits.
    std::size_t end = at;
    while (end < text.size() && is_digit(text[end])) ++end;
    const std::size_t length = end - at;
    return length >= 2 && length <= 4 ? end : std::string::npos;
}

// The end of the separator ("x", "by" in any case, or the UTF-8 "×") at `at`, else npos.
std::size_t separator_end(const std::string& text, std::size_t at) {
    if (at < text.size() && (text[at] == 'x' || text[at] == 'X')) return at + 1;
    if (at + 1 < text.size() && (text[at] == 'b' || text[at] == 'B') && (text[at + 1] == 'y' || text[at + 1] == 'Y'))
        return at + 2;
    // `at` may equal the text's length here; compare accepts that position and finds no match.
    if (text.compare(at, 2, "\xC3\x97") == 0) return at + 2;
    return std::string::npos;
}

std::size_t skip_blanks(const std::string& text, std::size_t at) {
    while (at < text.size() && is_blank(text[at])) ++at;
    return at;
}

// A size whose first number starts at `at`: written as a scan, so that "no
// digit after the second number" needs no look-ahead.
std::optional<std::pair<long long, long long>> size_at(const std::string& text, std::size_t at) {
    // For "1024 x 768" the width ends at 4, the separator at 6, and the height runs from 7 to 10,
    // giving 1024 and 768.
    const std::size_t width_end = size_number_end(text, at);
    if (width_end == std::string::npos) return std::nullopt;
    const std::size_t sep_end = separator_end(text, skip_blanks(text, width_end));
    if (sep_end == std::string::npos) return std::nullopt;
    const std::size_t height_at = skip_blanks(text, sep_end);
    if (height_at >= text.size() || !is_digit(text[height_at])) return std::nullopt;
    const std::size_t height_end = size_number_end(text, height_at);
    if (height_end == std::string::npos) return std::nullopt;
    // Both runs have at most four digits, so stoll can neither fail nor overflow.
    return std::pair{std::stoll(text.substr(at, width_end - at)),
                     std::stoll(text.substr(height_at, height_end - height_at))};
}

long long round_to_8(long long value) {
    // Rounds to the nearest multiple, halves upward: 500 / 8 is 62.5, which becomes 63 and gives
    // 504.
    const long long rounded = std::llround(static_cast<double>(value) / 8.0) * 8;
    // Both bounds are multiples of 8, so clamping keeps the result one: 3 rounds to 0 and is
    // raised to 8, 9999 rounds to 10000 and is lowered to 2048.
    return std::clamp<long long>(rounded, 8, 2048);
}

}  // namespace

const json& tool_definitions() {
    // Initialised once, on the first call, even with several threads; callers share the same
    // read-only object.
    static const json definitions = [] {
        try {
            return utils::load_json_file(utils::get_resource_path("resources/toolDefinitions.json"));
        } catch (const std::exception& e) {
            LOG_ERROR(kTag) << "Failed to load toolDefinitions.json: " << e.what();
            // The empty object is kept like a loaded one: there is no second attempt, and
            // collections offer just the client's tools from then on.
            return json::object();
        }
    }();
    return definitions;
}

const std::string& default_image_size() {
    static const std::string size = [] {
        const json& definitions = tool_definitions();
        const auto it = definitions.find("image_size");
        return it != definitions.end() && it->is_string() ? it->get<std::string>() : std::string(kFallbackImageSize);
    }();
    return size;
}

// Definitions with other names are skipped by tool_setup_from. A new tool needs an entry here and
// a branch in execute_tool, or the call would be answered as unknown.
const std::set<std::string>& collection_tool_names() {
    static const std::set<std::string> names = {"generate_image", "edit_image", "text_to_speech"};
    return names;
}

json make_tool_schema(const json& definition, const std::string& image_size) {
    // Works on a copy, so filling in the size leaves the shared definitions with their
    // placeholder.
    json function = definition.value("function", json::object());
    if (function.contains("parameters") && function["parameters"].contains("properties")) {
        // The placeholder is replaced in the descriptions of the top-level properties; the
        // function's own description and nested properties keep their text.
        for (auto& [name, property] : function["parameters"]["properties"].items()) {
            if (!property.is_object() || !property.contains("description") || !property["description"].is_string())
                continue;
            property["description"] =
                replace_all(property["description"].get<std::string>(), "{image_size}", image_size);
        }
    }
    // The result carries just these two members, so label requirements and prompt guidance don't
    // reach the chat component's tools array.
    return {{"type", "function"}, {"function", std::move(function)}};
}

std::string replace_all(std::string text, const std::string& pattern, const std::string& replacement) {
    // An empty pattern is found at every position, so the loop would never end.
    if (pattern.empty()) return text;
    // The search resumes behind the inserted text, so a replacement that contains the pattern is
    // not expanded again.
    for (std::size_t at = text.find(pattern); at != std::string::npos;
         at = text.find(pattern, at + replacement.size())) {
        text.replace(at, pattern.size(), replacement);
    }
    return text;
}

CollectionOrchestrator::ToolSetup tool_setup_from(const ToolSources& sources, const json& request) {
    const json& definitions = sources.definitions;
    const std::string& image_size = sources.image_size;
    const std::vector<ComponentLabels>& components = sources.components;
    CollectionOrchestrator::ToolSetup setup;
    const ComponentLabels* chat = choose_chat(components);
    if (chat != nullptr) {
        setup.chat_model = chat->name;
        setup.chat_has_vision = contains(chat->labels, "vision");
    }
    std::string tool_list;
    std::string guidance;
    const auto tools = definitions.find("tools");
    if (tools != definitions.end() && tools->is_array()) {
        for (const auto& definition : *tools) {
            const std::string name = text_member(definition.value("function", json::object()), "name");
            if (!collection_tool_names().contains(name)) continue;
            const std::string component = serving_component(definition, components, chat);
            // No component has the needed labels, so the tool appears neither in the array nor in
            // the prompt.
            if (component.empty()) continue;
            json tool = make_tool_schema(definition, image_size);
            // Reads the description before the tool is moved into the setup on the next line.
            tool_list += "- " + name + ": " + text_member(tool["function"], "description") + "\n";
            setup.tools.push_back(std::move(tool));
            setup.tool_models[name] = component;
            const std::string text = text_member(definition, "prompt_guidance");
            // Guidance pieces start with a line break, whereas lines of the tool list end with
            // one; that is why just the list is trimmed below.
            if (!text.empty()) guidance += "\n" + replace_all(text, "{image_size}", image_size);
        }
    }
    if (!tool_list.empty()) tool_list.pop_back();
    std::string prompt = sources.collection_prompt;
    // The collection's own prompt takes precedence; the shared "system_prompt" is the template for
    // collections without one. With neither, the setup's prompt stays empty.
    if (prompt.empty() && definitions.contains("system_prompt") && definitions["system_prompt"].is_string())
        prompt = definitions["system_prompt"].get<std::string>();
    if (!prompt.empty())
        setup.system_prompt = replace_all(replace_all(prompt, "{tool_list}", tool_list), "{tool_guidance}", guidance);
    add_client_tools(request, setup);
    return setup;
}

// The first readable size wins: "about 1000 X 500 px" gives "1000x504". Returns "" when the text
// holds none.
std::string normalize_image_size(const std::string& text) {
    for (std::size_t at = 0; at < text.size(); ++at) {
        // Starts at the beginning of a digit run and nowhere inside it; otherwise "12345x512"
        // would be read from its second digit as 2345x512.
        if (!is_digit(text[at]) || (at > 0 && is_digit(text[at - 1]))) continue;
        if (const auto size = size_at(text, at)) return format_image_size(size->first, size->second);
    }
    return "";
}

std::string format_image_size(long long width, long long height) {
    // Tested before rounding, which would lift 0 to 8: "00x512" therefore gives "" and not
    // "8x512".
    if (width <= 0 || height <= 0) return "";
    return std::to_string(round_to_8(width)) + "x" + std::to_string(round_to_8(height));
}

std::string tool_call_image_size(const json& arguments, const std::string& default_size) {
    if (arguments.is_object() && arguments.contains("size") && arguments["size"].is_string()) {
        std::string size = normalize_image_size(arguments["size"].get<std::string>());
        if (!size.empty()) return size;
    }
    // The default is returned as it stands, without rounding.
    return default_size;
}

}  // namespace nimbo::collection

namespace nimbo {

CollectionOrchestrator::ToolSetup CollectionOrchestrator::build_tool_setup(const ModelInfo& collection,
                                                                           const nlohmann::json& request) const {
    std::vector<collection::ComponentLabels> components;
    // Keeps the collection's order, on which the choice of the chat component and of each tool's
    // component depends.
    for (const std::string& name : collection.components) {
        collection::ComponentLabels component{.name = name, .labels = {}};
        try {
            component.labels = model_manager_->get_model_info(name).labels;
        } catch (const std::exception&) {
            // An unknown component can neither chat nor serve a tool.
        }
        components.push_back(std::move(component));
    }
    return collection::tool_setup_from({.definitions = collection::tool_definitions(),
                                        .image_size = collection::default_image_size(),
                                        .components = components,
                                        .collection_prompt = collection.system_prompt},
                                       request);
}

}  // namespace nimbo
