/*
 * Holds the server's routes and connects them to requests, both through the HTTP library and from
 * calls made in process. Adding a route fills its spec, checks it, and turns its path templates
 * into patterns for the library and RE2 matchers for the registry's own lookups. mount then
 * installs the handlers and match searches the same entries in the same order, so routes must be
 * added before mounting. A faulty declaration throws std::logic_error while it is being added.
 */
#include "server/core/route_registry.h"

#include <algorithm>
#include <initializer_list>
#include <map>
#include <stdexcept>

#include <httplib.h>
#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "server/core/api_route.h"
#include "server/core/route_table.h"
#include "server/core/schema_checks.h"
#include "server/utils/log/log.h"

namespace nimbo {

namespace {

// The methods mount installs.
constexpr std::initializer_list<const char*> kMountedMethods = {"GET", "POST", "PUT", "DELETE", "PATCH"};

// Adds the addresses of one of the route's paths to `served` ("<method>
// <full pattern>" to the route's id: two routes of one such address serve the
// same requests); throws naming both routes for one another route serves.
void claim_addresses(const RouteSpec& spec, const std::string& path, const std::string& pattern,
                     std::map<std::string, std::string>& served) {
    // Both lists come from the same prefixes in the same order, so shown[i] is the readable form
    // of matched[i]. Comparing patterns catches paths that differ only in a parameter's name:
    // "models/{a}" and "models/{b}" both give "models/([^/]+)" for plain string parameters.
    const std::vector<std::string> shown = RouteRegistry::expand_scoped_paths(spec, path);
    const std::vector<std::string> matched = RouteRegistry::expand_scoped_paths(spec, pattern);
    for (std::size_t i = 0; i < matched.size(); ++i) {
        for (const auto& method : spec.methods) {
            const auto [holder, added] = served.emplace(method + " " + matched[i], spec.id);
            if (!added)
                throw std::logic_error("Route '" + spec.id + "': " + method + " " + shown[i] + " is served by route '" +
                                       holder->second + "' already");
        }
    }
}

// The pattern with each dot outside a bracket class made to take any byte: a
// dot of either regex dialect leaves out CR and LF, so a name holding one,
// which the model and alias lists show, would find no route.
std::string dots_take_any_byte(const std::string& pattern) {
    // For example, ".+\.bin" becomes "[\s\S]+\.bin": the bare dot is widened and the escaped one
    // stays literal.
    std::string out;
    // Where the open class's members begin (past "[" or "[^"): a "]" there is one of them.
    std::size_t class_from = std::string::npos;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '\\' && i + 1 < pattern.size()) {
            // The escape is copied as a pair and i skips its second character, so "\[" opens no
            // class and "\]" closes none.
            out += pattern.substr(i++, 2);
            continue;
        }
        if (class_from != std::string::npos) {
            if (c == ']' && i != class_from) class_from = std::string::npos;
        } else if (c == '[') {
            // In "[^].]" the members begin at index 2, so the "]" there is a member and the one at
            // index 4 closes the class. The dot between them stays as it is, being literal inside
            // a class.
            class_from = i + 1 < pattern.size() && pattern[i + 1] == '^' ? i + 2 : i + 1;
        } else if (c == '.') {
            out += "[\\s\\S]";
            continue;
        }
        out += c;
    }
    return out;
}

}  // namespace

// A registered route with everything derived from its spec. Mounted handlers share ownership of
// it, so a handler can still reach its route and spec if the registry goes first.
struct RouteRegistry::Entry {
    std::unique_ptr<ApiRoute> route;
    RouteSpec spec;
    // What the library is handed: one pattern per path, for all its prefixes.
    std::vector<std::string> patterns;
    // One per path and prefix, for matching outside input without std::regex.
    std::vector<std::unique_ptr<RE2>> matchers;
};

RouteRegistry::RouteRegistry() = default;
RouteRegistry::~RouteRegistry() = default;

std::vector<std::string> RouteRegistry::path_parameter_names(const std::string& path_template) {
    std::vector<std::string> names;
    std::size_t pos = 0;
    while ((pos = path_template.find('{', pos)) != std::string::npos) {
        const std::size_t close = path_template.find('}', pos + 1);
        // A template without the closing brace yields the rest of the text as a name here;
        // path_template_to_pattern is what rejects it.
        names.push_back(
            path_template.substr(pos + 1, close == std::string::npos ? std::string::npos : close - pos - 1));
        pos += 1;
    }
    return names;
}

// Copies the text between parameters and puts one capturing group in place of each "{name}", so
// group order equals parameter order. With an integer argument n, "jobs/{n}/log" becomes
// "jobs/(\d+)/log".
std::string RouteRegistry::path_template_to_pattern(const RouteSpec& spec, const std::string& path_template) {
    std::string result;
    std::size_t pos = 0;
    while (true) {
        const std::size_t open = path_template.find('{', pos);
        if (open == std::string::npos) {
            result += path_template.substr(pos);
            return result;
        }
        const std::size_t close = path_template.find('}', open + 1);
        if (close == std::string::npos) {
            throw std::logic_error(spec.id + ": unterminated parameter in path " + path_template);
        }
        result += path_template.substr(pos, open - pos);
        const std::string name = path_template.substr(open + 1, close - open - 1);

        const RouteArg* arg = nullptr;
        for (const auto& candidate : spec.args) {
            if (candidate.in == ArgIn::Path && candidate.name == name) arg = &candidate;
        }
        if (!arg) throw std::logic_error(spec.id + ": path parameter {" + name + "} has no ArgIn::Path argument");

        if (arg->schema.is_object() && arg->schema.contains("pattern")) {
            const std::string pattern = arg->schema["pattern"].get<std::string>();
            // A group inside the pattern would shift the numbers of the groups after it and hand
            // later parameters the wrong text. The test is for the bare character, so "(?:" and an
            // escaped parenthesis are refused as well.
            if (!pattern.empty() && pattern.find('(') != std::string::npos) {
                throw std::logic_error(spec.id + ": path parameter {" + name + "} has a pattern with its own group");
            }
            result += "(" + dots_take_any_byte(pattern) + ")";
        } else {
            const std::string type = arg->schema.value("type", std::string());
            // Without a pattern a value takes at least one character and stops at the next slash,
            // so it cannot swallow further path segments.
            result += type == "integer" ? "(\\d+)" : "([^/]+)";
        }
        pos = close + 1;
    }
}

std::vector<std::string> RouteRegistry::expand_scoped_paths(const RouteSpec& spec, const std::string& path) {
    switch (spec.prefixes) {
    case PathScope::Quad:
        return {"/api/v0/" + path, "/api/v1/" + path, "/v0/" + path, "/v1/" + path};
    case PathScope::Internal:
        return {"/internal/" + path};
    case PathScope::Root:
        return {path};
    }
    return {};
}

std::string RouteRegistry::scoped_pattern(const RouteSpec& spec, const std::string& pattern) {
    // Expanding an empty path yields the bare prefixes. The root scope gives one empty prefix,
    // which leaves the pattern unchanged.
    const std::vector<std::string> prefixes = expand_scoped_paths(spec, "");
    if (prefixes.size() == 1) return prefixes.front() + pattern;
    // Not a capturing group: the route reads its parameters from the library's groups.
    std::string group = "(?:";
    for (const auto& prefix : prefixes) group += prefix + "|";
    // The last "|" is overwritten with the closing parenthesis, giving
    // "(?:/api/v0/|/api/v1/|/v0/|/v1/)" for the four-prefix scope. A "|" left at the end would
    // also let the prefix be empty.
    group.back() = ')';
    return group + pattern;
}

void RouteRegistry::method_not_allowed_handler(const httplib::Request&, httplib::Response& response) {
    // The fixed "POST" in the header and the text holds because mount installs this handler only
    // on patterns whose whole method set is POST.
    response.status = 405;
    // A 405 names the methods the path takes (RFC 9110 15.5.6).
    response.set_header("Allow", "POST");
    response.set_content(R"({"error":"Method Not Allowed. Use POST for this endpoint"})", "application/json");
}

void RouteRegistry::add_all(ServerContext* context, std::initializer_list<RouteMaker*> records) {
    // Records are built and added one at a time, so when one throws, those before it stay
    // registered.
    for (RouteMaker* record : records) add(record(), context);
}

void RouteRegistry::add(RouteRecord record, ServerContext* context) {
    add(make_record_route(std::move(record), context));
}

// Checks the whole route before changing the registry: patterns and matchers gather in a new
// entry, addresses in a copy, and quiet paths in a local list. A declaration that fails a check
// therefore leaves no claimed address or half-registered route behind.
void RouteRegistry::add(std::unique_ptr<ApiRoute> route) {
    auto entry = std::make_shared<Entry>();
    entry->spec = route->spec();
    // The table fills the spec before anything is derived from it, so the argument checks, the id
    // test and the patterns below all see the filled version.
    fill_from_route_table(entry->spec);
    entry->spec.arg_checks = compile_arg_checks(entry->spec.args);
    const RouteSpec& spec = entry->spec;

    if (spec.id.empty() || spec.methods.empty() || spec.paths.empty()) {
        throw std::logic_error("Route '" + spec.id + "' needs an id, a method and a path");
    }
    for (const auto& existing : entries_) {
        if (existing->spec.id == spec.id) throw std::logic_error("Route id '" + spec.id + "' is registered twice");
    }
    if (dynamic_cast<ModelRoute*>(route.get()) && spec.request_format == RequestFormat::Raw) {
        throw std::logic_error("ModelRoute '" + spec.id + "' cannot use RequestFormat::Raw");
    }
    for (const auto& method : spec.methods) {
        // This keeps the final else in mount from being reached. A method added to kMountedMethods
        // needs a branch there too.
        if (std::find(kMountedMethods.begin(), kMountedMethods.end(), method) == kMountedMethods.end())
            throw std::logic_error("Route '" + spec.id + "': method " + method + " is none the server mounts");
    }

    const auto first_names = path_parameter_names(spec.paths.front());
    std::vector<std::string> quiet;
    std::map<std::string, std::string> addresses = addresses_;
    for (const auto& path : spec.paths) {
        // Names must match in order as well as in content, because values are taken by group
        // position: "{a}/{b}" beside "{b}/{a}" would swap them.
        if (path_parameter_names(path) != first_names) {
            throw std::logic_error(spec.id + ": path " + path + " has different parameters from " + spec.paths.front());
        }
        const std::string pattern = path_template_to_pattern(spec, path);
        claim_addresses(spec, path, pattern, addresses);
        // A four-prefix route with two paths ends up with eight matchers but only two library
        // patterns, since scoped_pattern folds the prefixes into one.
        for (auto& full : expand_scoped_paths(spec, pattern)) {
            auto matcher = std::make_unique<RE2>(full);
            if (!matcher->ok()) {
                throw std::logic_error(spec.id + ": path " + path + " gives a pattern that does not compile");
            }
            entry->matchers.push_back(std::move(matcher));
        }
        entry->patterns.push_back(scoped_pattern(spec, pattern));
        if (spec.quiet_log) {
            for (auto& full : expand_scoped_paths(spec, path)) quiet.push_back(std::move(full));
        }
    }

    // The route is moved only now because the ModelRoute test above still needs the pointer.
    entry->route = std::move(route);
    quiet_paths_.insert(quiet.begin(), quiet.end());
    addresses_ = std::move(addresses);
    entries_.push_back(std::move(entry));
}

void RouteRegistry::mount(httplib::Server& server) const {
    // The versioned and the internal paths that only POST serves answer GET with 405.
    const auto answers_get_with_405 = [](PathScope scope) {
        return scope == PathScope::Quad || scope == PathScope::Internal;
    };
    // Gathers the methods of all routes that share a pattern before any handler is installed. If
    // one route serves POST and a later one GET, the set holds both and no 405 handler is put in
    // front of the real GET.
    std::map<std::string, std::set<std::string>> methods_of_path;
    for (const auto& entry : entries_) {
        if (!answers_get_with_405(entry->spec.prefixes)) continue;
        for (const auto& pattern : entry->patterns) {
            methods_of_path[pattern].insert(entry->spec.methods.begin(), entry->spec.methods.end());
        }
    }

    // The HTTP library takes the first handler that matches, so registration order decides between
    // overlapping patterns, as it does in match.
    for (const auto& entry : entries_) {
        for (const auto& pattern : entry->patterns) {
            // Capturing the shared pointer by value keeps the entry alive for as long as the
            // server holds the handler.
            httplib::Server::Handler handler = [entry](const httplib::Request& request, httplib::Response& response) {
                entry->route->dispatch(entry->spec, request, response);
            };
            for (const auto& method : entry->spec.methods) {
                if (method == "GET") {
                    server.Get(pattern, handler);
                } else if (method == "POST") {
                    server.Post(pattern, handler);
                    // A body that may go on unchanged is read as it arrives;
                    // a request without one takes the handler above.
                    if (entry->spec.long_strings_in_text)
                        server.Post(pattern, [entry](const httplib::Request& request, httplib::Response& response,
                                                     const httplib::ContentReader& reader) {
                            entry->route->dispatch_arriving(entry->spec, request, response, reader);
                        });
                } else if (method == "PUT") {
                    server.Put(pattern, handler);
                } else if (method == "DELETE") {
                    server.Delete(pattern, handler);
                } else if (method == "PATCH") {
                    server.Patch(pattern, handler);
                } else {
                    throw std::logic_error("Unsupported method " + method);
                }
            }
            if (answers_get_with_405(entry->spec.prefixes) &&
                methods_of_path[pattern] == std::set<std::string>{"POST"}) {
                server.Get(pattern, &RouteRegistry::method_not_allowed_handler);
            }
        }
    }

    // Without a handler the HTTP library would put the exception's text in a
    // response header; an escaping exception is a bare 500 instead.
    server.set_exception_handler(
        [](const httplib::Request& request, httplib::Response& response, std::exception_ptr error) {
            // The text goes to the log only. It keeps this default for a null pointer or a thrown
            // value that is not a std::exception.
            std::string what = "unknown exception";
            try {
                if (error) std::rethrow_exception(error);
            } catch (const std::exception& e) {
                what = e.what();
            } catch (...) {}
            LOG_ERROR("Server") << "Unhandled exception in " << log::printable(request.method) << " "
                                << log::excerpt(request.path) << ": " << log::excerpt(what, log::kMaxQuotedMessage);
            response.status = 500;
            response.body.clear();
            // A provider set before the exception would otherwise go on supplying a body for the
            // 500.
            response.content_provider_ = nullptr;
            // Erasing returns the next iterator, so the loop advances by hand. Other headers the
            // route had set are kept.
            for (auto it = response.headers.begin(); it != response.headers.end();) {
                it = it->first == "Content-Type" || it->first == "EXCEPTION_WHAT" ? response.headers.erase(it)
                                                                                  : std::next(it);
            }
        });
}

// Returns the first entry in registration order that has the method, spelled exactly so, and a
// matcher covering the whole path. `groups` is written only on a match and may be null when the
// caller needs just the entry.
const RouteRegistry::Entry* RouteRegistry::match(const std::string& method, const std::string& path,
                                                 std::vector<std::string>* groups) const {
    for (const auto& entry : entries_) {
        bool method_matches = false;
        for (const auto& candidate : entry->spec.methods) {
            if (candidate == method) method_matches = true;
        }
        if (!method_matches) continue;
        for (const auto& matcher : entry->matchers) {
            const int count = matcher->NumberOfCapturingGroups();
            std::vector<std::string> values(static_cast<std::size_t>(count));
            std::vector<RE2::Arg> args(values.size());
            std::vector<const RE2::Arg*> arg_ptrs(values.size());
            // RE2 takes an array of pointers to arguments, each pointing at the string to fill.
            // All three vectors have their final size beforehand, as growing one would leave these
            // pointers dangling.
            for (std::size_t i = 0; i < values.size(); ++i) {
                args[i] = &values[i];
                arg_ptrs[i] = &args[i];
            }
            if (!RE2::FullMatchN(path, *matcher, arg_ptrs.data(), count)) continue;
            if (groups) *groups = std::move(values);
            return entry.get();
        }
    }
    return nullptr;
}

// Runs a route without the HTTP server and hands it the values matched here along with the
// caller's record. False means that no route matched and the response is untouched.
bool RouteRegistry::dispatch(const httplib::Request& request, httplib::Response& response,
                             const CallRecord& caller) const {
    std::vector<std::string> values;
    const Entry* entry = match(request.method, request.path, &values);
    if (!entry) return false;
    httplib::Request copy = request;
    entry->route->dispatch(entry->spec, copy, response, &values, &caller);
    return true;
}

const RouteSpec* RouteRegistry::find_spec(const std::string& method, const std::string& path) const {
    // The spec lives in an entry on the heap, so the pointer stays good when later additions make
    // the list grow.
    const Entry* entry = match(method, path, nullptr);
    return entry ? &entry->spec : nullptr;
}

// Compares the full path exactly, prefix included; a four-prefix route adds four strings to the
// set for each path.
bool RouteRegistry::is_quiet_path(const std::string& path) const { return quiet_paths_.count(path) > 0; }

// Covers only the routes added so far, so it belongs after the last add.
void RouteRegistry::check_route_table() const {
    std::vector<std::string> ids;
    for (const auto& entry : entries_) ids.push_back(entry->spec.id);
    RouteTable::installed().require_entries_of(ids);
}

nlohmann::ordered_json RouteRegistry::describe_all() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& entry : entries_) out.push_back(route_spec_to_json(entry->spec));
    return out;
}

}  // namespace nimbo
