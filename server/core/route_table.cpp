#include "server/core/route_table.h"

#include <stdexcept>
#include <string>

#include "server/utils/json/json_file.h"
#include "server/utils/paths/path_utils.h"

namespace nimbo {

namespace {

constexpr const char* kTableFile = "resources/route_table.json";

// Read once per process: every registry of the process takes its routes' data from it.
const json& route_table() {
    static const json table = [] {
        json read;
        try {
            read = utils::load_json_file(utils::get_resource_path(kTableFile));
        } catch (const std::exception& e) {
            throw std::logic_error(std::string("The route table cannot be read: ") + e.what());
        }
        if (!read.is_object()) throw std::logic_error(std::string(kTableFile) + " is not a JSON object");
        return read;
    }();
    return table;
}

// A field has one source: the code or the table.
[[noreturn]] void set_twice(const std::string& route, const char* key) {
    throw std::logic_error("Route '" + route + "': " + key + " is set in its code and in " + kTableFile);
}

// The enumerator whose JSON name (to_string) is `name`.
template <typename Enum>
Enum enumerator_named(const std::string& route, const std::string& name) {
    for (int value = 0;; ++value) {
        const std::string candidate = to_string(static_cast<Enum>(value));
        if (candidate.empty()) throw std::logic_error("Route '" + route + "': no enumerator is named " + name);
        if (candidate == name) return static_cast<Enum>(value);
    }
}

template <typename Field>
void take(const std::string& route, const json& entry, const char* key, Field& field) {
    if (!entry.contains(key)) return;
    if (field != Field{}) set_twice(route, key);
    field = entry.at(key).get<Field>();
}

std::vector<RouteExample> examples_of(const std::string& route, const json& rows) {
    std::vector<RouteExample> examples;
    for (const json& row : rows) {
        RouteExample example{.name = row.value("name", ""),
                             .description = row.value("description", ""),
                             .format = enumerator_named<ResponseFormat>(route, row.value("format", "Json")),
                             .args = row.value("args", json())};
        for (const json& step : row.value("setup", json::array()))
            example.setup.push_back({.route = step.at("route").get<std::string>(),
                                     .example = step.at("example").get<std::string>(),
                                     .args = step.value("args", json())});
        examples.push_back(std::move(example));
    }
    return examples;
}

}  // namespace

void fill_from_route_table(RouteSpec& spec) {
    const json& table = route_table();
    const auto found = table.find(spec.id);
    if (found == table.end()) return;
    const json& entry = *found;
    take(spec.id, entry, "methods", spec.methods);
    take(spec.id, entry, "paths", spec.paths);
    take(spec.id, entry, "summary", spec.summary);
    take(spec.id, entry, "modality", spec.modality);
    take(spec.id, entry, "description", spec.description);
    take(spec.id, entry, "notes", spec.notes);
    if (entry.contains("prefixes")) {
        if (spec.prefixes != PathScope::Quad) set_twice(spec.id, "prefixes");
        spec.prefixes = enumerator_named<PathScope>(spec.id, entry.at("prefixes").get<std::string>());
    }
    if (entry.contains("examples")) {
        if (!spec.examples.empty()) set_twice(spec.id, "examples");
        spec.examples = examples_of(spec.id, entry.at("examples"));
    }
}

}  // namespace nimbo
