/*
 * Checks JSON values, and texts that stand for values, against a set of JSON Schema keywords, and
 * words what a schema expects. There are two forms of the check: value_matches_schema reads one
 * schema level directly and violation_below walks the levels under it, while CompiledSchema looks
 * the keywords up once and keeps them in a tree of Nodes. The two must give the same answer for
 * JSON values, so a keyword changed in one has to change in the other. Both report a violation as
 * a pointer to the failing schema level, with the path to the element added to the caller's
 * string. The remaining functions turn a text into the value its schema names and prepare the
 * checks of a route's arguments.
 */
#include "server/core/schema_checks.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include <re2/re2.h>

#include "server/utils/log/log.h"

namespace nimbo {

namespace {

using json = nlohmann::json;

// The names of "type": a string or an array of strings. A non-string entry is
// a fault of the route definition and throws the JSON library's type error.
std::vector<std::string> type_names(const json& type) {
    std::vector<std::string> names;
    if (type.is_array()) {
        for (const auto& entry : type) names.push_back(entry.get<std::string>());
    } else {
        names.push_back(type.get<std::string>());
    }
    return names;
}

// Whether a name of "type" matches, the names read as type_names reads them
// (a non-string entry throws), without copying them.
template <class Matches>
bool some_type_matches(const json& type, const Matches& matches) {
    // A lone name is treated as a list of one; get<std::string>() is called on a wrong entry only
    // for the type error it throws.
    if (!type.is_array()) {
        if (!type.is_string()) (void)type.get<std::string>();
        return matches(type.get_ref<const std::string&>());
    }
    // All entries are tested before any is matched, so ["string", 5] throws even for a value that
    // "string" would admit.
    for (const auto& entry : type)
        if (!entry.is_string()) (void)entry.get<std::string>();
    for (const auto& entry : type)
        if (matches(entry.get_ref<const std::string&>())) return true;
    return false;
}

// Keeps out what strtoll would accept by itself: leading spaces and a sign. An empty text is not a
// number either.
bool all_digits(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Digits that fit a signed 64-bit integer.
bool parse_int64_digits(const std::string& text, std::int64_t& out) {
    if (!all_digits(text)) return false;
    // strtoll leaves errno alone on success, so an older ERANGE would otherwise be taken for this
    // call's. 9223372036854775807 is read, while 9223372036854775808 sets ERANGE and is refused.
    // `out` is written only on success.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno == ERANGE || *end != '\0') return false;
    out = value;
    return true;
}

// The pattern is searched for anywhere in the text: "b" is found in "abc", and a schema that wants
// the whole text matched must anchor with ^ and $. The expression is compiled on each call, which
// CompiledSchema avoids for patterns that compile.
bool pattern_found(const std::string& pattern, const std::string& text) {
    RE2::Options options;
    options.set_log_errors(false);
    const RE2 re(pattern, options);
    if (!re.ok()) {
        // A schema that cannot be compiled accepts nothing rather than everything.
        LOG_ERROR("Server") << "Schema pattern does not compile: " << pattern << ": " << re.error();
        return false;
    }
    return RE2::PartialMatch(text, re);
}

std::string compact(const json& value) { return value.dump(); }

}  // namespace

// Reads a decimal number with strtod and leaves `out` untouched on failure. Leading white space is
// allowed, but "1.5s" is refused for what follows the number.
bool parse_finite_double(const std::string& text, double& out) {
    // strtod also reads hexadecimal ("0x1p4"); only decimal texts are numbers here.
    const std::size_t lead = text.find_first_not_of(" \t\n\v\f\r");
    // Skips the white space and sign that strtod would skip, to see the prefix as strtod does: in
    // " -0x10" `lead` is 1, `digits` moves to 2, and the "0x" there refuses the text.
    if (lead != std::string::npos) {
        std::size_t digits = lead;
        if (text[digits] == '+' || text[digits] == '-') ++digits;
        if (digits + 1 < text.size() && text[digits] == '0' && (text[digits + 1] == 'x' || text[digits + 1] == 'X')) {
            return false;
        }
    }
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(begin, &end);
    // end == begin means nothing was read, as for an empty text. strtod also accepts "inf" and
    // "nan", which isfinite refuses; "1e999" is too large for a double and is refused as well.
    if (end == begin || *end != '\0' || errno == ERANGE || !std::isfinite(value)) return false;
    out = value;
    return true;
}

// The type test for values that are already JSON. A name it does not know admits every value, and
// type_bit has to agree with it on which names are known.
bool json_matches_type(const json& value, const std::string& type) {
    if (type == "string") return value.is_string();
    if (type == "integer") {
        if (value.is_number_integer()) return true;
        if (value.is_number_float()) {
            // A float with no fraction is an integer too: 3.0 passes and 3.5 does not. Infinity
            // equals its own floor, so isfinite has to be asked as well.
            const double x = value.get<double>();
            return std::isfinite(x) && std::floor(x) == x;
        }
        return false;
    }
    if (type == "number") return value.is_number();
    if (type == "boolean") return value.is_boolean();
    if (type == "array") return value.is_array();
    if (type == "object") return value.is_object();
    if (type == "null") return value.is_null();
    return true;
}

// The type test for a value that arrives as text. It uses the same parsers as
// coerce_text_argument, so a text admitted as "integer" or "number" can also be converted. Names
// other than these and "boolean" admit any text.
bool text_matches_type(const std::string& text, const std::string& type) {
    if (type == "integer") {
        // Digits only, and within range, so that the coerced value really is
        // an integer: a number too large for 64 bits is a client error.
        std::int64_t ignored = 0;
        return parse_int64_digits(text, ignored);
    }
    if (type == "number") {
        double ignored = 0;
        return parse_finite_double(text, ignored);
    }
    if (type == "boolean") return text == "true" || text == "false";
    return true;
}

// Checks the value against this schema level only; elements and members are left to
// violation_below. With `as_text` a string value is judged by what its text reads as, so "8" can
// satisfy "integer" and a maximum. A keyword that is absent restricts nothing.
bool value_matches_schema(const json& value, const json& schema, bool as_text) {
    if (!schema.is_object()) return true;
    const std::string text = (as_text && value.is_string()) ? value.get<std::string>() : std::string();

    if (auto it = schema.find("type"); it != schema.end()) {
        const bool matched = some_type_matches(*it, [&](const std::string& name) {
            return as_text ? text_matches_type(text, name) : json_matches_type(value, name);
        });
        if (!matched) return false;
    }
    if (auto it = schema.find("enum"); it != schema.end()) {
        bool listed = false;
        if (it->is_array()) {
            for (const auto& option : *it) {
                // JSON numbers compare by value across integer and float, so 1.0 is found in [1,
                // 2].
                if (option == value) {
                    listed = true;
                    break;
                }
            }
        }
        if (!listed) return false;
    }
    if (auto it = schema.find("const"); it != schema.end()) {
        if (*it != value) return false;
    }

    const bool has_min = schema.contains("minimum");
    const bool has_max = schema.contains("maximum");
    // Set once `x` holds the number to compare. A JSON value that is no number is not held to a
    // range; whether it is admitted is up to "type".
    bool ranged = false;
    double x = 0;
    if (value.is_number()) {
        x = value.get<double>();
        ranged = true;
    } else if (as_text && (has_min || has_max)) {
        // A text that is no number cannot be within any range.
        if (!parse_finite_double(text, x)) return false;
        ranged = true;
    }
    if (ranged) {
        // Both bounds are inclusive, and a bound that is not a number is skipped. For the text "0"
        // with "minimum" 1, the type "integer" passes and this line refuses it.
        if (has_min && schema["minimum"].is_number() && x < schema["minimum"].get<double>()) return false;
        if (has_max && schema["maximum"].is_number() && x > schema["maximum"].get<double>()) return false;
    }

    if (value.is_array()) {
        if (auto it = schema.find("minItems"); it != schema.end() && it->is_number()) {
            if (static_cast<double>(value.size()) < it->get<double>()) return false;
        }
    }
    if (value.is_object()) {
        if (auto it = schema.find("required"); it != schema.end() && it->is_array()) {
            for (const auto& key : *it) {
                // Only the presence of the member counts, so one that holds null satisfies
                // "required".
                if (key.is_string() && !value.contains(key.get_ref<const std::string&>())) return false;
            }
        }
    }

    // The length and pattern keywords below apply to JSON strings only; a value checked as text is
    // done here.
    if (as_text || !value.is_string()) return true;
    const auto& s = value.get_ref<const std::string&>();
    if (auto it = schema.find("minLength"); it != schema.end() && it->is_number()) {
        if (static_cast<double>(s.size()) < it->get<double>()) return false;
    }
    if (auto it = schema.find("maxLength"); it != schema.end() && it->is_number()) {
        if (static_cast<double>(s.size()) > it->get<double>()) return false;
    }
    if (auto it = schema.find("pattern"); it != schema.end() && it->is_string()) {
        if (!pattern_found(it->get<std::string>(), s)) return false;
    }
    return true;
}

namespace {

// find_schema_violation with the failing element's path below `value` put
// before `below` ("[i]", ".key"), only once a violation is found.
const json* violation_below(const json& value, const json& schema, bool as_text, std::string& below) {
    // The level itself is checked before anything under it, so the outermost failing schema is the
    // one returned, and the levels below may count on a value that passed here.
    if (!value_matches_schema(value, schema, as_text)) return &schema;
    if (!schema.is_object()) return nullptr;

    if (value.is_array() && !value.empty()) {
        if (auto it = schema.find("items"); it != schema.end()) {
            for (std::size_t i = 0; i < value.size(); ++i) {
                // What lies inside an array or object is JSON whatever the top was, hence `false`
                // for as_text.
                if (const json* r = violation_below(value[i], *it, false, below)) {
                    // The path grows from the inside out as the calls return. For {"a":[1,"x"]}
                    // with integer items, "[1]" is put in first and ".a" then goes before it,
                    // giving ".a[1]".
                    below.insert(0, "[" + std::to_string(i) + "]");
                    return r;
                }
            }
        }
    }
    if (value.is_object()) {
        const auto props = schema.find("properties");
        const auto extra = schema.find("additionalProperties");
        for (const auto& [key, member] : value.items()) {
            // The member's own schema in "properties" comes first, then an "additionalProperties"
            // that is an object. A member covered by neither is not checked.
            const json* member_schema = nullptr;
            if (props != schema.end() && props->is_object()) {
                if (auto p = props->find(key); p != props->end()) member_schema = &*p;
            }
            if (!member_schema && extra != schema.end() && extra->is_object()) member_schema = &*extra;
            if (!member_schema) continue;
            if (const json* r = violation_below(member, *member_schema, false, below)) {
                below.insert(0, "." + key);
                return r;
            }
        }
    }
    return nullptr;
}

}  // namespace

// Returns null when the value fits, and otherwise a pointer into `schema`, which must outlive its
// use. `path` is added to, not replaced, so the caller may start it with the argument's name;
// without a violation it is unchanged.
const json* find_schema_violation(const json& value, const json& schema, bool as_text, std::string& path) {
    std::string below;
    const json* failed = violation_below(value, schema, as_text, below);
    if (failed) path += below;
    return failed;
}

namespace {

// The names of "type", as bits; a name the checks do not know admits every value.
enum TypeBit : unsigned {
    kStringType = 1U << 0,
    kIntegerType = 1U << 1,
    kNumberType = 1U << 2,
    kBooleanType = 1U << 3,
    kArrayType = 1U << 4,
    kObjectType = 1U << 5,
    kNullType = 1U << 6,
    kAnyType = 1U << 7,
};

// Turns a type name into its bit, so that a list of names becomes one number: ["string","null"]
// gives kStringType | kNullType, which is 1 | 64 = 65.
unsigned type_bit(const std::string& name) {
    static const std::pair<const char*, unsigned> kBits[] = {
        {"string", kStringType}, {"integer", kIntegerType}, {"number", kNumberType}, {"boolean", kBooleanType},
        {"array", kArrayType},   {"object", kObjectType},   {"null", kNullType}};
    for (const auto& [known, bit] : kBits)
        if (name == known) return bit;
    return kAnyType;
}

// json_matches_type for any of the names.
bool matches_type_bits(const json& value, unsigned bits) {
    // One unknown name in the list is enough to admit every value, as it is in json_matches_type.
    // No bits at all, from an empty list, admit none.
    if (bits & kAnyType) return true;
    switch (value.type()) {
    case json::value_t::string:
        return bits & kStringType;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
        // An integer satisfies "number" as well as "integer".
        return bits & (kIntegerType | kNumberType);
    case json::value_t::number_float: {
        // "number" admits any float, so the test for a fraction is needed only when "integer"
        // stands without it.
        if (bits & kNumberType) return true;
        const double x = value.get<double>();
        return (bits & kIntegerType) && std::isfinite(x) && std::floor(x) == x;
    }
    case json::value_t::boolean:
        return bits & kBooleanType;
    case json::value_t::array:
        return bits & kArrayType;
    case json::value_t::object:
        return bits & kObjectType;
    case json::value_t::null:
        return bits & kNullType;
    default:
        return false;
    }
}

// A keyword that is absent and one that is no number look the same here: neither sets a bound, as
// in value_matches_schema.
std::optional<double> number_keyword(const json& schema, const char* keyword) {
    const auto it = schema.find(keyword);
    if (it == schema.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

}  // namespace

// One level of a compiled schema: each keyword value_matches_schema reads,
// looked up once, and the levels below it that violation_below walks.
struct CompiledSchema::Node {
    // This and the other json pointers of a Node point into the schema it was compiled from, which
    // must stay alive and in place as long as the Node.
    const json* level = nullptr;
    bool object = false;  // a schema that is no object admits every value and has no levels below
    // A "type" that is no name or list of names: value_matches_schema reads
    // it, and throws the JSON library's type error, as for every check.
    bool read_as_written = false;
    // Kept apart from `types`, because an empty list of names gives no bits yet still admits
    // nothing, while an absent "type" admits everything.
    bool typed = false;
    unsigned types = 0;
    const json* enum_values = nullptr;  // one that is no array admits nothing
    const json* const_value = nullptr;
    std::optional<double> minimum, maximum, min_items, min_length, max_length;
    std::vector<std::string> required;
    const json* pattern = nullptr;
    std::unique_ptr<RE2> re;  // null with a pattern that does not compile: pattern_found reports it each time
    std::unique_ptr<const Node> items;
    bool has_properties = false;
    std::map<std::string, std::unique_ptr<const Node>, std::less<>> properties;
    // The schema for members that `properties` does not list; null when there is none.
    std::unique_ptr<const Node> additional;

    static std::unique_ptr<const Node> compile(const json& schema);
    bool matches(const json& value) const;
    const json* violation_below(const json& value, std::string& below) const;
};

// Builds the tree by recursion, one Node for each schema under "items", "properties" and
// "additionalProperties". Keywords of an unusable kind are passed over or recorded here, so that
// matches() needs few tests of its own. It does not throw for a bad "type": that error has to come
// when a value is checked.
std::unique_ptr<const CompiledSchema::Node> CompiledSchema::Node::compile(const json& schema) {
    auto node = std::make_unique<Node>();
    node->level = &schema;
    if (!schema.is_object()) return node;
    node->object = true;
    if (auto it = schema.find("type"); it != schema.end()) {
        node->typed = true;
        if (it->is_string()) {
            node->types = type_bit(it->get_ref<const std::string&>());
        } else if (it->is_array()) {
            for (const auto& entry : *it) {
                // The loop goes on after a wrong entry, but the bits no longer matter then, as
                // matches() asks read_as_written first.
                if (!entry.is_string()) node->read_as_written = true;
                if (entry.is_string()) node->types |= type_bit(entry.get_ref<const std::string&>());
            }
        } else {
            node->read_as_written = true;
        }
    }
    if (auto it = schema.find("enum"); it != schema.end()) node->enum_values = &*it;
    if (auto it = schema.find("const"); it != schema.end()) node->const_value = &*it;
    node->minimum = number_keyword(schema, "minimum");
    node->maximum = number_keyword(schema, "maximum");
    node->min_items = number_keyword(schema, "minItems");
    node->min_length = number_keyword(schema, "minLength");
    node->max_length = number_keyword(schema, "maxLength");
    if (auto it = schema.find("required"); it != schema.end() && it->is_array()) {
        for (const auto& key : *it)
            if (key.is_string()) node->required.push_back(key.get<std::string>());
    }
    if (auto it = schema.find("pattern"); it != schema.end() && it->is_string()) {
        node->pattern = &*it;
        RE2::Options options;
        options.set_log_errors(false);
        auto re = std::make_unique<RE2>(it->get_ref<const std::string&>(), options);
        // An expression that failed to compile is not kept: `pattern` set with `re` null is how
        // matches() recognizes it.
        if (re->ok()) node->re = std::move(re);
    }
    if (auto it = schema.find("items"); it != schema.end()) node->items = compile(*it);
    if (auto it = schema.find("properties"); it != schema.end() && it->is_object()) {
        node->has_properties = true;
        // A member schema that is no object still gets a Node, which admits everything. It keeps
        // its place in the map, so `additional` is not applied to that member.
        for (const auto& [key, member] : it->items()) node->properties.emplace(key, compile(member));
    }
    if (auto it = schema.find("additionalProperties"); it != schema.end() && it->is_object())
        node->additional = compile(*it);
    return node;
}

// The counterpart of value_matches_schema with as_text false: the same keywords, with the same
// outcome for each.
bool CompiledSchema::Node::matches(const json& value) const {
    if (!object) return true;
    // Must come before the test of `types`, which was not filled from a usable "type"; the call
    // throws the type error.
    if (read_as_written) return value_matches_schema(value, *level, false);
    if (typed && !matches_type_bits(value, types)) return false;
    if (enum_values) {
        if (!enum_values->is_array()) return false;
        bool listed = false;
        for (const auto& option : *enum_values) {
            if (option == value) {
                listed = true;
                break;
            }
        }
        if (!listed) return false;
    }
    if (const_value && *const_value != value) return false;
    if (value.is_number()) {
        const double x = value.get<double>();
        if (minimum && x < *minimum) return false;
        if (maximum && x > *maximum) return false;
    }
    if (value.is_array() && min_items && static_cast<double>(value.size()) < *min_items) return false;
    if (value.is_object()) {
        // `required` holds just the string entries of the keyword, so one of another kind demands
        // nothing, as in value_matches_schema.
        for (const auto& key : required)
            if (!value.contains(key)) return false;
    }
    if (!value.is_string()) return true;
    const auto& s = value.get_ref<const std::string&>();
    if (min_length && static_cast<double>(s.size()) < *min_length) return false;
    if (max_length && static_cast<double>(s.size()) > *max_length) return false;
    if (pattern) {
        // The expression compiled with the schema is reused here; RE2 allows matching with one
        // const object from several threads.
        if (re) return RE2::PartialMatch(s, *re);
        return pattern_found(pattern->get_ref<const std::string&>(), s);
    }
    return true;
}

// The compiled counterpart of the free violation_below, with the path built in the same way.
// `below` is touched only once a violation is found, so a value that fits costs no path text.
const json* CompiledSchema::Node::violation_below(const json& value, std::string& below) const {
    if (!matches(value)) return level;
    if (!object) return nullptr;
    if (items && value.is_array()) {
        const auto& elements = value.get_ref<const json::array_t&>();
        for (std::size_t i = 0; i < elements.size(); ++i) {
            if (const json* r = items->violation_below(elements[i], below)) {
                below.insert(0, "[" + std::to_string(i) + "]");
                return r;
            }
        }
    }
    // With neither kind of member schema there is nothing to check, and the walk over the members
    // is saved.
    if ((has_properties || additional) && value.is_object()) {
        for (const auto& [key, member] : value.get_ref<const json::object_t&>()) {
            const Node* member_schema = nullptr;
            if (has_properties) {
                if (auto p = properties.find(key); p != properties.end()) member_schema = p->second.get();
            }
            if (!member_schema) member_schema = additional.get();
            if (!member_schema) continue;
            if (const json* r = member_schema->violation_below(member, below)) {
                below.insert(0, "." + key);
                return r;
            }
        }
    }
    return nullptr;
}

// Keeps its own copy of the schema, so the caller's may go away. The copy is on the heap, where
// its address stays the same for the pointers in the Nodes. schema_ has to be initialized before
// root_, which is compiled from it.
CompiledSchema::CompiledSchema(const json& schema)
    : schema_(std::make_unique<const json>(schema)), root_(Node::compile(*schema_)) {}

// Defaulted below the definition of Node, since a std::unique_ptr can delete only a complete type.
CompiledSchema::~CompiledSchema() = default;

// As find_schema_violation for a JSON value, but the pointer returned leads into this object's own
// copy of the schema and is valid only while the object lives.
const json* CompiledSchema::find_violation(const json& value, std::string& path) const {
    std::string below;
    const json* failed = root_->violation_below(value, below);
    if (failed) path += below;
    return failed;
}

// Prepares the checks of a route's arguments once, one entry for each argument in the same order,
// so that an index into `args` is also an index into checks->args. The schemas are copied, and the
// result does not depend on `args` afterwards.
std::shared_ptr<const ArgChecks> compile_arg_checks(const std::vector<RouteArg>& args) {
    auto checks = std::make_shared<ArgChecks>();
    for (const auto& arg : args) {
        ArgChecks::Arg& entry = checks->args.emplace_back();
        // The argument's own name is always first, with the aliases after it.
        entry.names.push_back(arg.name);
        entry.names.insert(entry.names.end(), arg.aliases.begin(), arg.aliases.end());
        entry.schema = std::make_unique<const CompiledSchema>(arg.schema);
        if (arg.in == ArgIn::Path || arg.in == ArgIn::Query) checks->reads_params = true;
        if (arg.in == ArgIn::JsonBody && !arg.forwarded)
            checks->body_names.emplace_back(arg.name, checks->args.size() - 1);
    }
    // Sorting by name puts equal names side by side, which adjacent_find below needs. Body
    // arguments c at index 1 and b at index 2 become (b, 2), (c, 1).
    std::sort(checks->body_names.begin(), checks->body_names.end());
    const auto aliased = [&](const auto& entry) { return !args[entry.second].aliases.empty(); };
    const auto same_name = [](const auto& a, const auto& b) { return a.first == b.first; };
    // body_names stays filled only when each name leads to exactly one argument: an alias would be
    // a second name for it, and a repeated name would lead to two. The limit counts all arguments,
    // not just those of the body. Otherwise the list is emptied, while `args` stays complete.
    if (args.size() > ArgChecks::kOnePassArgs ||
        std::any_of(checks->body_names.begin(), checks->body_names.end(), aliased) ||
        std::adjacent_find(checks->body_names.begin(), checks->body_names.end(), same_name) != checks->body_names.end())
        checks->body_names.clear();
    return checks;
}

// Puts a schema into words for one level, adding a phrase for each keyword present: type "integer"
// with minimum 1 and maximum 8 gives "integer from 1 to 8".
std::string describe_schema_expectation(const json& schema) {
    if (!schema.is_object()) return "a valid value";
    // "enum" and "const" already say exactly what is admitted, so the other keywords are left out.
    if (auto it = schema.find("enum"); it != schema.end()) return "one of " + compact(*it);
    if (auto it = schema.find("const"); it != schema.end()) return compact(*it);

    std::string phrase = "a valid value";
    if (auto it = schema.find("type"); it != schema.end()) {
        if (it->is_string()) {
            phrase = it->get<std::string>();
        } else if (it->is_array() && !it->empty()) {
            const auto names = type_names(*it);
            phrase = names[0];
            for (std::size_t i = 1; i < names.size(); ++i) {
                // The last name is joined with "or" and those before it with commas: "string,
                // integer or null".
                phrase += (i + 1 == names.size() ? " or " : ", ") + names[i];
            }
        }
    }
    const auto min = schema.find("minimum");
    const auto max = schema.find("maximum");
    if (min != schema.end() && max != schema.end()) {
        phrase += " from " + compact(*min) + " to " + compact(*max);
    } else if (min != schema.end()) {
        phrase += " of at least " + compact(*min);
    } else if (max != schema.end()) {
        phrase += " of at most " + compact(*max);
    }
    if (auto it = schema.find("minLength"); it != schema.end()) {
        // A minimum of 1 reads better as a word in front: "non-empty string" and not "string of at
        // least 1 characters". "minItems" is treated in the same way below.
        if (*it == 1) {
            phrase = "non-empty " + phrase;
        } else {
            phrase += " of at least " + compact(*it) + " characters";
        }
    }
    if (auto it = schema.find("maxLength"); it != schema.end()) {
        phrase += " of at most " + compact(*it) + " characters";
    }
    if (auto it = schema.find("minItems"); it != schema.end()) {
        if (*it == 1) {
            phrase = "non-empty " + phrase;
        } else {
            phrase += " of at least " + compact(*it) + " items";
        }
    }
    if (auto it = schema.find("required"); it != schema.end() && it->is_array() && !it->empty()) {
        std::string keys;
        for (std::size_t i = 0; i < it->size(); ++i) {
            // Gives "'a'" for one key, "'a' and 'b'" for two and "'a', 'b' and 'c'" for three.
            keys += (i == 0 ? "" : (i + 1 == it->size() ? " and " : ", ")) + std::string("'") +
                    (*it)[i].get<std::string>() + "'";
        }
        phrase += " with " + keys;
    }
    if (auto it = schema.find("pattern"); it != schema.end()) {
        phrase += " matching " + compact(*it);
    }
    return phrase;
}

// Converts a text to the JSON value its schema's type calls for, and returns it as a JSON string
// when no type is given or no conversion applies. It reports no error: whether the text is
// acceptable is for value_matches_schema with as_text to say.
json coerce_text_argument(const std::string& text, const json& schema) {
    if (!schema.is_object()) return text;
    const auto type = schema.find("type");
    if (type == schema.end()) return text;
    // The names are tried in their order. With ["integer","string"], "42" becomes the integer 42
    // and "4x" stays a string; with "number" alone, "42" becomes a float.
    for (const auto& name : type_names(*type)) {
        if (name == "integer") {
            std::int64_t value = 0;
            if (parse_int64_digits(text, value)) return value;
        } else if (name == "number") {
            double value = 0;
            if (parse_finite_double(text, value)) return value;
        } else if (name == "boolean") {
            return text == "true";
        }
    }
    return text;
}

// For the names of one argument, removes the empty strings from `body` when another of the names
// has a real value, and tells whether one has. {"a":"","b":"x"} becomes {"b":"x"} and gives true;
// {"a":""} is left as it is and gives false.
bool drop_blank_alias_values(json& body, const std::vector<std::string>& names) {
    if (!body.is_object()) return false;
    bool real_value = false;
    for (const auto& name : names) {
        auto it = body.find(name);
        // Null and the empty string are the only blanks; 0, false and an empty array are real
        // values.
        if (it != body.end() && !it->is_null() && !(it->is_string() && it->get_ref<const std::string&>().empty())) {
            real_value = true;
            break;
        }
    }
    if (!real_value) return false;
    // A second pass, because a blank may come before the real value in `names`. Only empty strings
    // are erased; a null stays in the body.
    for (const auto& name : names) {
        auto it = body.find(name);
        if (it != body.end() && it->is_string() && it->get_ref<const std::string&>().empty()) body.erase(it);
    }
    return true;
}

// An argument is binary when its schema has "format" equal to "binary"; a schema that is no object
// has no format to read.
bool is_binary_arg(const RouteArg& arg) {
    if (!arg.schema.is_object()) return false;
    const auto it = arg.schema.find("format");
    return it != arg.schema.end() && *it == "binary";
}

}  // namespace nimbo
