/*
 * Builds argument rows and turns a route's description into the JSON that is published.
 * route_spec_to_json walks the spec and its nested lists, names enumerators through the to_string
 * overloads and passes each free-form JSON value through ordered. Nothing here keeps state: each
 * call works from its arguments and constant name tables.
 */
#include "server/core/route_spec.h"

#include <utility>

namespace nimbo {

namespace {

// N is taken from the table itself, so the bound follows its length. Each table below is indexed
// by the enumerator's number and must list its names in that order; an enumerator added without a
// name is published as "".
template <std::size_t N>
std::string name_of(int value, const char* const (&names)[N]) {
    if (value < 0 || static_cast<std::size_t>(value) >= N) return "";
    return names[value];
}

// Schemas are stored as sorted JSON; the description keeps its own order
// everywhere else, so convert by value.
nlohmann::ordered_json ordered(const nlohmann::json& value) {
    // A discarded value dumps as text that is not JSON, so parsing it back would throw; it is
    // published as null instead.
    if (value.is_discarded()) return nullptr;
    return nlohmann::ordered_json::parse(value.dump());
}

}  // namespace

RouteArg ArgMaker::operator()(std::string name, nlohmann::json schema, std::string description,
                              ArgTraits traits) const {
    // Designated initialisers must follow the order in which RouteArg declares its members. The
    // place comes from the maker itself, which is all that sets body_arg, query_arg, path_arg and
    // form_arg apart.
    return {.name = std::move(name),
            .in = in,
            .schema = std::move(schema),
            .required = traits.required,
            .supported = traits.supported,
            .description = std::move(description),
            .aliases = std::move(traits.aliases),
            .forwarded = traits.forwarded};
}

std::string to_string(ArgIn value) {
    static const char* const names[] = {"JsonBody", "Query", "Path", "Form"};
    return name_of(static_cast<int>(value), names);
}

std::string to_string(ResponseFormat value) {
    static const char* const names[] = {"Json", "JsonLines", "EventStream", "Text", "Binary", "BinaryStream", "Empty"};
    return name_of(static_cast<int>(value), names);
}

std::string to_string(RequestFormat value) {
    static const char* const names[] = {"Raw", "Json", "OptionalJson", "Form"};
    return name_of(static_cast<int>(value), names);
}

std::string to_string(ErrorFormat value) {
    static const char* const names[] = {"Plain", "OpenAi", "Anthropic"};
    return name_of(static_cast<int>(value), names);
}

std::string to_string(PathScope value) {
    static const char* const names[] = {"Quad", "Internal", "Root"};
    return name_of(static_cast<int>(value), names);
}

std::string to_string(Support value) {
    static const char* const names[] = {"available", "partial", "not_available"};
    return name_of(static_cast<int>(value), names);
}

// ordered_json keeps insertion order, so the order of the assignments is the published key order.
// long_strings_in_text and arg_checks are left out: they steer how a request is read and bound.
nlohmann::ordered_json route_spec_to_json(const RouteSpec& spec) {
    using oj = nlohmann::ordered_json;
    oj out = oj::object();
    out["id"] = spec.id;
    // An empty list is published as [], not left out.
    out["methods"] = oj(spec.methods);
    out["paths"] = oj(spec.paths);
    out["prefixes"] = to_string(spec.prefixes);
    out["summary"] = spec.summary;
    out["modality"] = spec.modality;
    out["description"] = spec.description;
    out["notes"] = oj(spec.notes);
    out["experimental"] = spec.experimental;

    oj args = oj::array();
    for (const auto& arg : spec.args) {
        oj a = oj::object();
        a["name"] = arg.name;
        a["in"] = to_string(arg.in);
        // An argument without a constraint has a null schema and shows as null.
        a["schema"] = ordered(arg.schema);
        a["required"] = arg.required;
        a["supported"] = to_string(arg.supported);
        a["description"] = arg.description;
        a["aliases"] = oj(arg.aliases);
        a["forwarded"] = arg.forwarded;
        args.push_back(std::move(a));
    }
    out["args"] = std::move(args);

    oj responses = oj::array();
    for (const auto& response : spec.responses) {
        oj r = oj::object();
        r["format"] = to_string(response.format);
        r["schema"] = ordered(response.schema);
        responses.push_back(std::move(r));
    }
    out["responses"] = std::move(responses);

    oj examples = oj::array();
    for (const auto& example : spec.examples) {
        oj e = oj::object();
        e["name"] = example.name;
        e["description"] = example.description;
        e["format"] = to_string(example.format);
        e["args"] = ordered(example.args);
        oj setup = oj::array();
        // A step refers to a route and an example by name; the names are copied as they stand,
        // without checking that they exist.
        for (const auto& step : example.setup) {
            oj s = oj::object();
            s["route"] = step.route;
            s["example"] = step.example;
            s["args"] = ordered(step.args);
            setup.push_back(std::move(s));
        }
        e["setup"] = std::move(setup);
        examples.push_back(std::move(e));
    }
    out["examples"] = std::move(examples);

    oj errors = oj::array();
    for (const auto& error : spec.errors) {
        oj e = oj::object();
        // Already a number, also for an error documented by its kind: ErrorStatus looked the kind
        // up when it was constructed.
        e["status"] = error.status.value;
        e["code"] = error.code;
        e["when"] = error.when;
        errors.push_back(std::move(e));
    }
    out["errors"] = std::move(errors);

    out["error_format"] = to_string(spec.error_format);
    out["request_format"] = to_string(spec.request_format);
    out["quiet_log"] = spec.quiet_log;
    return out;
}

std::vector<RouteErrorDoc> concat_error_docs(const std::vector<std::vector<RouteErrorDoc>>& lists) {
    std::vector<RouteErrorDoc> out;
    // Copies the entries, so the source lists stay usable for other routes: {A, B} and {B} give A,
    // B, B.
    for (const auto& list : lists) out.insert(out.end(), list.begin(), list.end());
    return out;
}

}  // namespace nimbo
