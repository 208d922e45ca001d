/*
 * Turns one HTTP request into the typed values that a route's argument list declares.
 * collect_params coerces path and query texts into params and reads path_groups, so the groups
 * must be set before it runs. bind_arguments then checks query, form and JSON values, and writes
 * the error answer itself when it returns false. A form takes a step before that:
 * read_multipart_form builds body from the text parts and ends in bind_arguments. get and has_arg
 * look under the argument's own name alone, so a body value sent under an alias is found only
 * after binding. Members that binding removes from or renames in a JSON body are reported through
 * arriving.changed().
 */
#include "server/core/route_request.h"

#include <httplib.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "server/core/error_bodies.h"
#include "server/core/route_docs.h"
#include "server/core/schema_checks.h"
#include "server/fast_paths.h"
#include "server/utils/text/utf8.h"

namespace nimbo {

namespace {

using json = nlohmann::json;

// Reads nothing but "type": "null" or a list holding "null" gives true. A schema without a "type",
// such as an enum or a oneOf, gives false even where null is among its choices, and bind_arguments
// then drops a null member.
bool schema_allows_null(const json& schema) {
    if (!schema.is_object()) return false;
    const auto it = schema.find("type");
    if (it == schema.end()) return false;
    if (it->is_string()) return *it == "null";
    if (it->is_array()) {
        for (const auto& entry : *it) {
            if (entry == "null") return true;
        }
    }
    return false;
}

// A text field by the 32-bit integer rule of form uploads.
bool form_int32(const std::string& text, json& out) {
    // strtol reports overflow only through errno, hence the reset before the call. The end pointer
    // refuses empty text and trailing characters ("12a"). The INT_MIN and INT_MAX tests are needed
    // where long has 64 bits: 3000000000 parses there without ERANGE.
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(begin, &end, 10);
    if (end == begin || *end != '\0' || errno == ERANGE || value < INT_MIN || value > INT_MAX) return false;
    out = static_cast<std::int32_t>(value);
    return true;
}

bool form_number(const std::string& text, json& out) {
    double value = 0;
    if (!parse_finite_double(text, value)) return false;
    out = value;
    return true;
}

// The route's compiled checks; null where it has none, or none made for its
// present list of arguments (a route whose arguments changed after its
// registration), and on the plain paths, which bind by the schemas as written.
const ArgChecks* checks_of(const RouteSpec& spec) {
    if (!kFastPaths) return nullptr;
    return spec.arg_checks && spec.arg_checks->args.size() == spec.args.size() ? spec.arg_checks.get() : nullptr;
}

// The members of a body that its arguments name, found in one pass over
// the body's members and the names in the same order (ArgChecks::body_names).
class BodyArgMembers {
public:
    // A merge of two sorted sequences: the member iterator only moves forward. With members a, c,
    // d and names b, c, the look-up of b stops at c and records the end; that of c then matches at
    // once. A match does not advance the iterator, so a repeated name would match again.
    BodyArgMembers(const ArgChecks* checks, json& body) {
        if (!checks || checks->body_names.empty() || !body.is_object()) return;
        auto& members = body.get_ref<json::object_t&>();
        auto member = members.begin();
        for (const auto& [name, index] : checks->body_names) {
            int order = 1;
            while (member != members.end() && (order = member->first.compare(name)) < 0) ++member;
            found_[index] = member != members.end() && order == 0 ? member : members.end();
        }
        passed_ = true;
    }

    // args[index]'s member in `members`, the body's, or its end.
    json::object_t::iterator find(json::object_t& members, std::size_t index, const std::string& name) const {
        // After the pass the slot is chosen by index alone; name counts only where no pass was
        // made.
        return passed_ ? found_[index] : members.find(name);
    }

private:
    bool passed_ = false;
    std::array<json::object_t::iterator, ArgChecks::kOnePassArgs> found_;
};

// Frees what the containers of `value` hold, children first. The library
// frees a nested container by moving every value below it onto a stack of its
// own first, which costs more than a request's body does to free; a container
// emptied here passes its teardown without that. Past the depth its own
// teardown takes over, so no body exhausts the stack.
void empty_containers(json& value, int depth) {
    // body itself is depth 0. A container at depth 64 is cleared without descending into it, so
    // the recursion is at most 65 calls deep.
    constexpr int kDepth = 64;
    if (value.is_object()) {
        auto& members = value.get_ref<json::object_t&>();
        if (depth < kDepth)
            for (auto& member : members)
                if (member.second.is_structured()) empty_containers(member.second, depth + 1);
        members.clear();
    } else if (value.is_array()) {
        auto& elements = value.get_ref<json::array_t&>();
        if (depth < kDepth)
            for (auto& element : elements)
                if (element.is_structured()) empty_containers(element, depth + 1);
        elements.clear();
    }
}

}  // namespace

// Keeps the addresses of the request and the spec, not copies, so both must outlive this object
// and whatever it is moved into.
RouteRequest::RouteRequest(const httplib::Request& http_request, const RouteSpec& route_spec, ArrivingBody arriving)
    : request(&http_request), spec(&route_spec), arriving(std::move(arriving)) {}

// A moved-from body is null, so for it this does nothing.
RouteRequest::~RouteRequest() { empty_containers(body, 0); }

void RouteRequest::collect_params() {
    // params stays the empty object here, so get answers null for path and query arguments.
    if (const ArgChecks* checks = checks_of(*spec); checks && !checks->reads_params) return;
    if (!spec->paths.empty()) {
        // Placeholder names come from the first path alone, and the n-th placeholder takes the
        // n-th capture group. For "/a/{x}/b/{y}", y takes path_groups[1]. A further path of the
        // route has to capture the same values in the same order.
        const std::string& path = spec->paths.front();
        std::size_t pos = 0;
        std::size_t index = 0;
        while ((pos = path.find('{', pos)) != std::string::npos) {
            // Counted for every placeholder, also one that no argument declares, so that later
            // ones keep their group number.
            ++index;
            const std::size_t close = path.find('}', pos + 1);
            const std::string name =
                path.substr(pos + 1, close == std::string::npos ? std::string::npos : close - pos - 1);
            for (const auto& arg : spec->args) {
                if (arg.in != ArgIn::Path || arg.name != name) continue;
                if (path_groups.size() < index) continue;
                const std::string& text = path_groups[index - 1];
                // A text the pattern admits may still not fit the type, such as
                // digits beyond the 64-bit range: the request is at fault.
                if (invalid_path_message.empty() && !value_matches_schema(json(text), arg.schema, true)) {
                    // Only the first misfit is kept, and no answer is written here. bind_arguments
                    // skips path arguments, so this message is the one trace of the misfit, and
                    // the caller has to act on it.
                    invalid_path_message =
                        "Invalid value for '" + arg.name + "': expected " + describe_schema_expectation(arg.schema);
                }
                params[arg.name] = coerce_text_argument(text, arg.schema);
            }
            pos += 1;
        }
    }
    for (const auto& arg : spec->args) {
        if (arg.in != ArgIn::Query) continue;
        // The own name comes before the aliases and the first one present wins. The value is
        // stored under the own name whichever was sent.
        std::vector<std::string> names{arg.name};
        names.insert(names.end(), arg.aliases.begin(), arg.aliases.end());
        for (const auto& name : names) {
            if (!request->has_param(name)) continue;
            params[arg.name] = coerce_text_argument(request->get_param_value(name), arg.schema);
            break;
        }
    }
}

bool RouteRequest::bind_arguments(httplib::Response& response, bool query_only) {
    const ArgChecks* checks = checks_of(*spec);
    // Where the pass is made, binding erases no member but an argument's own,
    // so the other members found stay valid.
    const BodyArgMembers members(query_only ? nullptr : checks, body);
    std::vector<std::string> own_names;
    for (std::size_t index = 0; index < spec->args.size(); ++index) {
        const RouteArg& arg = spec->args[index];
        // A forwarded argument leaves the loop before everything below: its value is not checked,
        // its aliases are not renamed, and its required flag has no effect.
        if (arg.forwarded || arg.in == ArgIn::Path) continue;
        if (query_only && arg.in != ArgIn::Query) continue;

        const ArgChecks::Arg* compiled = checks ? &checks->args[index] : nullptr;
        if (!compiled) {
            own_names.assign(1, arg.name);
            own_names.insert(own_names.end(), arg.aliases.begin(), arg.aliases.end());
        }
        const std::vector<std::string>& names = compiled ? compiled->names : own_names;
        bool found = false;

        if (arg.in == ArgIn::JsonBody && !arg.aliases.empty()) {
            // The member count before and after shows whether the call removed something, in which
            // case body no longer reads as the text that arrived.
            const std::size_t members = body.is_object() ? body.size() : 0;
            drop_blank_alias_values(body, names);
            if (body.is_object() && body.size() != members) arriving.changed();
        }

        // Compiled checks serve JSON values only; query texts go through the schema as written, in
        // text mode. The message joins the name the client used with the place below it that
        // failed, and describes the inner schema that was violated rather than the whole one.
        auto check = [&](const json& value, bool as_text, const std::string& name) {
            std::string below;
            const json* failed = compiled && !as_text ? compiled->schema->find_violation(value, below)
                                                      : find_schema_violation(value, arg.schema, as_text, below);
            if (failed) {
                write_error(
                    response, spec->error_format, kInvalidArgumentError,
                    "Invalid value for '" + name + below + "': expected " + describe_schema_expectation(*failed));
                return false;
            }
            found = true;
            return true;
        };

        // The loop does not stop at the first name present: a bad value under an alias fails the
        // request even when the argument's own name carries a good one.
        for (const auto& name : names) {
            switch (arg.in) {
            case ArgIn::Query:
                // Only checks; the typed value is the one collect_params put in params.
                if (request->has_param(name) && !check(json(request->get_param_value(name)), true, name)) {
                    return false;
                }
                break;
            case ArgIn::Form:
                if (is_binary_arg(arg)) {
                    if (request->has_file(name)) found = true;
                } else if (body.is_object() && body.contains(name)) {
                    if (!check(body[name], false, name)) return false;
                }
                break;
            case ArgIn::JsonBody: {
                if (!body.is_object()) break;
                auto& object = body.get_ref<json::object_t&>();
                const auto it = members.find(object, index, name);
                if (it == object.end()) break;
                if (!it->second.is_null()) {
                    if (!check(it->second, false, name)) return false;
                } else if (schema_allows_null(arg.schema)) {
                    found = true;
                } else {
                    // A null the schema does not admit counts as not sent. {"seed": null} loses
                    // the member under {"type": "integer"}, and a required argument is then
                    // reported as missing; under ["integer", "null"] it stays and counts as found.
                    object.erase(it);
                    arriving.changed();
                }
                break;
            }
            case ArgIn::Path:
                break;
            }
        }

        if (arg.in == ArgIn::JsonBody && body.is_object()) {
            // Leaves at most the own name in body. With name a and aliases b, c, the body {"b": 1,
            // "c": 2} becomes {"a": 1}: the first alias listed fills the gap and the rest are
            // erased. A value already under a is never overwritten.
            for (const auto& alias : arg.aliases) {
                auto it = body.find(alias);
                if (it == body.end()) continue;
                if (!body.contains(arg.name)) body[arg.name] = *it;
                body.erase(alias);
                arriving.changed();
            }
        }

        if (!found && arg.required && !query_only) {
            std::string message = "Missing required argument '" + arg.name + "'";
            for (const auto& alias : arg.aliases) message += " (or '" + alias + "')";
            write_error(response, spec->error_format, kMissingArgumentError, message);
            return false;
        }
    }
    return true;
}

const json& RouteRequest::get(const RouteArg& arg) const {
    // Shared by all calls, so that a missing member can still be answered by reference. A member
    // that is present but null looks the same to the caller; has_arg tells the two apart.
    static const json null_value;
    const json& holder = (arg.in == ArgIn::Query || arg.in == ArgIn::Path) ? params : body;
    if (!holder.is_object()) return null_value;
    // The members' own look-up, without the library's iterators around it.
    const auto& members = holder.get_ref<const json::object_t&>();
    const auto it = members.find(arg.name);
    return it == members.end() ? null_value : it->second;
}

bool RouteRequest::has_arg(const RouteArg& arg) const {
    const json& holder = (arg.in == ArgIn::Query || arg.in == ArgIn::Path) ? params : body;
    return holder.is_object() && holder.contains(arg.name);
}

const httplib::MultipartFormData* RouteRequest::find_file(const RouteArg& arg) const {
    // The order of the parts decides, not the order of the names: a part under an alias is
    // returned if it comes before one under the own name. The pointer is into the request and
    // lives as long as it does.
    for (const auto& [field, part] : request->files) {
        if (field == arg.name) return &part;
        for (const auto& alias : arg.aliases) {
            if (field == alias) return &part;
        }
    }
    return nullptr;
}

bool read_multipart_form(const ApiRoute&, RouteRequest& request, httplib::Response& response) {
    if (!request.request->is_multipart_form_data()) {
        // Written in the OpenAI form whatever the spec's error_format is, unlike the errors below.
        write_openai_error(response, kNotMultipartError, "Request must be multipart/form-data",
                           "invalid_request_error");
        return false;
    }
    request.body = json::object();
    for (const auto& arg : request.spec->args) {
        if (arg.in != ArgIn::Form || is_binary_arg(arg)) continue;
        const auto it = request.request->files.find(arg.name);
        if (it == request.request->files.end()) continue;
        const std::string& text = it->second.content;
        // Form text becomes a JSON string that is serialised again on its way to the backend.
        if (!utils::is_valid_utf8(text)) {
            write_error(response, request.spec->error_format, kInvalidArgumentError,
                        "Invalid value for '" + arg.name + "': expected UTF-8 text");
            return false;
        }
        // Only a plain "integer" or "number" converts the text. A list of types, another type or
        // no type leaves it a string, which bind_arguments then checks as a JSON value.
        std::string type = "string";
        if (arg.schema.is_object()) {
            const auto t = arg.schema.find("type");
            if (t != arg.schema.end() && t->is_string()) type = t->get<std::string>();
        }
        json value;
        bool ok = true;
        if (type == "integer") {
            ok = form_int32(text, value);
        } else if (type == "number") {
            ok = form_number(text, value);
        } else {
            value = text;
        }
        if (!ok) {
            write_error(response, request.spec->error_format, kInvalidArgumentError,
                        "Invalid value for '" + arg.name + "': expected " + type);
            return false;
        }
        request.body[arg.name] = std::move(value);
    }
    // Required arguments are demanded here, including binary ones, which the loop above skipped
    // and which count as found once their part exists.
    return request.bind_arguments(response, false);
}

}  // namespace nimbo
