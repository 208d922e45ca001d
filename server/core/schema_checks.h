#pragma once
// The JSON-schema subset enforced on route arguments, and the conversion of
// path, query and form texts into typed values by the same schemas.

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/core/route_spec.h"

namespace nimbo {

// First violated schema level in depth-first order, or null. path starts as
// the argument's name and is extended to the failing element ("[i]", ".key").
// as_text: the value is a query text (parse tests; no length or pattern).
const nlohmann::json* find_schema_violation(const nlohmann::json& value, const nlohmann::json& schema, bool as_text,
                                            std::string& path);

// A schema read once into what the check of a JSON value looks at, so that a
// value is checked without looking its keywords up level by level. It keeps
// its own copy of the schema; the level it names on a violation is that
// copy's, which describe_schema_expectation reads as the original.
class CompiledSchema {
public:
    explicit CompiledSchema(const nlohmann::json& schema);
    ~CompiledSchema();
    CompiledSchema(const CompiledSchema&) = delete;
    CompiledSchema& operator=(const CompiledSchema&) = delete;

    // What find_schema_violation(value, schema, false, path) finds: the first
    // violated level or null, with the failing element's path appended.
    const nlohmann::json* find_violation(const nlohmann::json& value, std::string& path) const;

    struct Node;

private:
    std::unique_ptr<const nlohmann::json> schema_;
    std::unique_ptr<const Node> root_;
};

// A route's arguments read once for binding: for each of RouteSpec::args, in
// order, its names (the name, then the aliases) and its compiled schema;
// and whether any is read from the path or the query.
struct ArgChecks {
    struct Arg {
        std::vector<std::string> names;
        std::unique_ptr<const CompiledSchema> schema;
    };
    std::vector<Arg> args;
    bool reads_params = false;
    // The body arguments the binding checks (JSON body, not forwarded), each
    // with its index in args, sorted by name as a body's members are, so that
    // one pass over a body finds all their members. Empty where that pass
    // cannot stand for a look-up per argument: one of them has an alias (its
    // binding moves members), a name is bound twice, or there are more
    // arguments than kOnePassArgs.
    std::vector<std::pair<std::string, std::size_t>> body_names;
    static constexpr std::size_t kOnePassArgs = 64;
};
std::shared_ptr<const ArgChecks> compile_arg_checks(const std::vector<RouteArg>& args);

// The one-level check of a value against a schema.
bool value_matches_schema(const nlohmann::json& value, const nlohmann::json& schema, bool as_text);

bool json_matches_type(const nlohmann::json& value, const std::string& type);
bool text_matches_type(const std::string& text, const std::string& type);

// The phrase that follows "': expected " in the invalid-value message.
std::string describe_schema_expectation(const nlohmann::json& schema);

// Whole-text decimal floating conversion, leading blanks allowed. False for
// no number, trailing characters, out of range, inf and nan.
bool parse_finite_double(const std::string& text, double& out);

// Typed value of a path, query or form text; the text itself when no type of
// the schema converts it.
nlohmann::json coerce_text_argument(const std::string& text, const nlohmann::json& schema);

// Removes blank ("") spellings of an aliased body argument when another
// spelling holds a real value. True when the body was looked at for removal.
bool drop_blank_alias_values(nlohmann::json& body, const std::vector<std::string>& names);

// An argument carried by an uploaded file part rather than a text field.
bool is_binary_arg(const RouteArg& arg);

}  // namespace nimbo
