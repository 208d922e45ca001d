/*
 * Turns the JSON text of the route table into checked entries and copies them into route specs.
 * Construction does all the checking: parse_without_repeats reads the document, refuses repeated
 * members and collects the route ids in their written order, then EntryCheck walks each entry. The
 * later steps rely on this, so fill and examples_of read fields without testing their types again.
 * Reading a file is kept apart from parsing: installed() joins the two for the one table the
 * process shares. The errors thrown here are std::logic_error and name the file or the route at
 * fault.
 */
#include "server/core/route_table.h"

#include <algorithm>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "server/utils/json/json_nesting.h"
#include "server/utils/json/json_type.h"
#include "server/utils/paths/path_utils.h"

namespace nimbo {

namespace {

constexpr const char* kTableFile = "resources/route_table.json";

// What an entry of the table may hold, and what an example and a setup step of it may.
constexpr std::initializer_list<const char*> kEntryFields = {"summary", "modality", "description", "notes", "examples"};
constexpr std::initializer_list<const char*> kExampleFields = {"name", "description", "format", "args", "setup"};
constexpr std::initializer_list<const char*> kSetupFields = {"route", "example", "args"};
// A route's address is in its code; the table's old copies of it are named as such.
constexpr std::initializer_list<const char*> kAddressFields = {"methods", "paths", "prefixes"};

bool is_one_of(const std::string& name, std::initializer_list<const char*> names) {
    return std::any_of(names.begin(), names.end(), [&](const char* candidate) { return name == candidate; });
}

// The checks of one entry, whose failures name the file and the route.
struct EntryCheck {
    // Both members are references, so an EntryCheck must not outlive its strings; it is built on
    // the spot wherever a check is needed.
    const std::string& file;
    const std::string& route;

    [[noreturn]] void refuse(const std::string& problem) const {
        throw std::logic_error(file + ": route '" + route + "': " + problem);
    }
    void require(const json& value, json::value_t type, const std::string& field, const char* kind) const {
        if (value.type() == type) return;
        refuse(field + " must be " + kind + ", not " + utils::json_type_phrase(value));
    }
    void text(const json& value, const std::string& field) const {
        require(value, json::value_t::string, field, "a string");
    }
    // `where` is the path put before the name: an unknown "x" in the first example is reported as
    // 'examples[0].x'. It is empty for the entry itself, the one level where an address field gets
    // its own message.
    void only(const json& object, std::initializer_list<const char*> fields, const std::string& where) const {
        for (const auto& [name, value] : object.items()) {
            if (is_one_of(name, fields)) continue;
            if (where.empty() && is_one_of(name, kAddressFields))
                refuse("'" + name + "' is no field of the table: a route's address is set in its code");
            refuse("'" + where + name + "' is no field of the table");
        }
    }
    void setup_step(const json& step, const std::string& field) const {
        require(step, json::value_t::object, field, "an object");
        only(step, kSetupFields, field + ".");
        // Both names are mandatory, since examples_of reads them with at(); "args" may be absent
        // and may hold any JSON value.
        for (const char* name : {"route", "example"}) {
            if (!step.contains(name)) refuse(field + "." + name + " is missing");
            text(step.at(name), field + "." + name);
        }
    }
    void example(const json& row, const std::string& field) const {
        require(row, json::value_t::object, field, "an object");
        only(row, kExampleFields, field + ".");
        for (const char* name : {"name", "description", "format"}) {
            if (row.contains(name)) text(row.at(name), field + "." + name);
        }
        // The enumerator found is dropped here: the call is made for its throw on an unknown
        // format, so that the error comes when the table is built and not when a spec is filled.
        if (row.contains("format")) enumerator<ResponseFormat>(row.at("format").get<std::string>(), field + ".format");
        if (!row.contains("setup")) return;
        const json& setup = row.at("setup");
        require(setup, json::value_t::array, field + ".setup", "an array");
        for (std::size_t i = 0; i < setup.size(); ++i)
            setup_step(setup[i], field + ".setup[" + std::to_string(i) + "]");
    }
    // No field of an entry is mandatory. The first problem ends the check, because refuse throws.
    void entry(const json& value) const {
        require(value, json::value_t::object, "the entry", "an object");
        only(value, kEntryFields, "");
        for (const char* name : {"summary", "modality", "description"}) {
            if (value.contains(name)) text(value.at(name), name);
        }
        if (value.contains("notes")) {
            const json& notes = value.at("notes");
            require(notes, json::value_t::array, "notes", "an array");
            for (std::size_t i = 0; i < notes.size(); ++i) text(notes[i], "notes[" + std::to_string(i) + "]");
        }
        if (value.contains("examples")) {
            const json& examples = value.at("examples");
            require(examples, json::value_t::array, "examples", "an array");
            for (std::size_t i = 0; i < examples.size(); ++i)
                example(examples[i], "examples[" + std::to_string(i) + "]");
        }
    }
    // The enumerator whose JSON name (to_string) is `name`.
    template <typename Enum>
    Enum enumerator(const std::string& name, const std::string& field) const {
        // Counts up from 0 until to_string gives an empty text, so Enum needs consecutive values
        // from 0 and a to_string that returns an empty text just past the last one. A gap would
        // hide the enumerators after it.
        for (int value = 0;; ++value) {
            const std::string candidate = to_string(static_cast<Enum>(value));
            if (candidate.empty()) refuse(field + ": no enumerator is named " + name);
            if (candidate == name) return static_cast<Enum>(value);
        }
    }
};

// The document of the text, with its top-level names in their order; the
// first member written twice in any object ends the reading, naming the
// route it is in.
json parse_without_repeats(std::string_view text, const std::string& file, std::vector<std::string>& routes) {
    std::vector<std::set<std::string>> names;  // of each open object or array, outermost first
    // Called by the parser for each event. Arrays get a set too, which stays empty, so that each
    // end event pops what its start event pushed and names.size() is the depth.
    const json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) {
            names.emplace_back();
        } else if (event == json::parse_event_t::object_end || event == json::parse_event_t::array_end) {
            names.pop_back();
        } else if (event == json::parse_event_t::key) {
            const std::string& name = parsed.get_ref<const std::string&>();
            // json::parse alone would accept a repeated member and keep one value, so the repeat
            // has to be caught while the keys go by.
            if (!names.back().insert(name).second) {
                if (names.size() == 1) throw std::logic_error(file + ": route '" + name + "' is written twice");
                // No route is known when the outermost value is an array: in [{"a":1,"a":2}] the
                // second "a" comes at depth 2 with `routes` still empty.
                if (routes.empty()) throw std::logic_error(file + ": '" + name + "' is written twice");
                EntryCheck{file, routes.back()}.refuse("'" + name + "' is written twice");
            }
            // Depth 1 is the outermost object, whose keys are the route ids. The last one added is
            // the route whose members are being read, which is why routes.back() names it above.
            if (names.size() == 1) routes.push_back(name);
        }
        // True keeps the value; false would drop it from the document.
        return true;
    };
    const auto unreadable = [&file](const std::exception& e) {
        return std::logic_error("The route table cannot be read: Failed to parse JSON from file " + file + ": " +
                                e.what());
    };
    // The std::logic_error thrown by `watch` matches neither handler, so it leaves with its own
    // message and is not reported as a parse failure.
    try {
        utils::check_json_nesting(text);
        return json::parse(text.begin(), text.end(), watch);
    } catch (const json::exception& e) {
        throw unreadable(e);
    } catch (const std::runtime_error& e) {
        throw unreadable(e);
    }
}

std::string read_table_file(const std::string& path) {
    // Binary mode keeps the bytes as they are on every platform.
    std::ifstream in(utils::utf8_to_path(path), std::ios::binary);
    if (!in.is_open()) throw std::logic_error("The route table cannot be read: Failed to open file: " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A field has one source: the code or the table.
[[noreturn]] void set_twice(const std::string& route, const char* key) {
    throw std::logic_error("Route '" + route + "': " + key + " is set in its code and in " + kTableFile);
}

// Copies one field if the entry has it. A field equal to Field{} counts as unset, so an empty
// string in the code does not clash with the table.
template <typename Field>
void take(const std::string& route, const json& entry, const char* key, Field& field) {
    if (!entry.contains(key)) return;
    if (field != Field{}) set_twice(route, key);
    field = entry.at(key).get<Field>();
}

// Expects rows that EntryCheck::example has passed. A row of just {"name":"a"} becomes an example
// with an empty description, the format named Json, null args and no setup steps.
std::vector<RouteExample> examples_of(const EntryCheck& check, const json& rows) {
    std::vector<RouteExample> examples;
    for (const json& row : rows) {
        RouteExample example{.name = row.value("name", ""),
                             .description = row.value("description", ""),
                             .format = check.enumerator<ResponseFormat>(row.value("format", "Json"), "examples"),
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

RouteTable::RouteTable(std::string_view text, std::string file) : file_(std::move(file)) {
    // file_ is set before this call, which names it in errors and appends to ids_ as it reads.
    entries_ = parse_without_repeats(text, file_, ids_);
    if (!entries_.is_object()) throw std::logic_error(file_ + " is not a JSON object");
    // Each id was a key of this same document, so at() finds it.
    for (const std::string& id : ids_) EntryCheck{file_, id}.entry(entries_.at(id));
}

const RouteTable& RouteTable::installed() {
    // A local static is initialized once, also with several threads calling. If the initializer
    // throws, it stays uninitialized and the next call reads the file again.
    static const RouteTable table = [] {
        const std::string path = utils::get_resource_path(kTableFile);
        return RouteTable(read_table_file(path), path);
    }();
    return table;
}

// Meant to run once per spec: a second run finds the fields the first one filled and throws. The
// fields are taken in turn, so those before a clash are already filled when it throws.
void RouteTable::fill(RouteSpec& spec) const {
    const auto found = entries_.find(spec.id);
    if (found == entries_.end()) return;
    const json& entry = *found;
    take(spec.id, entry, "summary", spec.summary);
    take(spec.id, entry, "modality", spec.modality);
    take(spec.id, entry, "description", spec.description);
    take(spec.id, entry, "notes", spec.notes);
    // Apart from take because the rows must be converted to RouteExample; the rule of one source
    // is the same.
    if (entry.contains("examples")) {
        if (!spec.examples.empty()) set_twice(spec.id, "examples");
        spec.examples = examples_of(EntryCheck{file_, spec.id}, entry.at("examples"));
    }
}

// Checks both directions, entries without a route first. With entries a and b and served routes a
// and c, the error is about b, and c is not reached. An id repeated in `served` does no harm.
void RouteTable::require_entries_of(const std::vector<std::string>& served) const {
    const std::set<std::string> ids(served.begin(), served.end());
    for (const std::string& id : ids_) {
        if (!ids.contains(id)) EntryCheck{file_, id}.refuse("no route of the server has this id");
    }
    for (const std::string& id : served) {
        if (!entries_.contains(id)) throw std::logic_error(file_ + " has no entry for route '" + id + "'");
    }
}

void fill_from_route_table(RouteSpec& spec) { RouteTable::installed().fill(spec); }

}  // namespace nimbo
