/*
 * Checks how values are tested against JSON schemas, how a failure is located and put into words,
 * and how texts become typed values. find_schema_violation returns null for a match; otherwise it
 * returns the failing level of the schema and extends the path it was given to the failing
 * element, and describe_schema_expectation turns that level into a phrase. A compiled schema has
 * to give the same findings as this walk, down to the text of exceptions. The same walk also
 * serves plain texts, under rules of their own chosen by a flag.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/core/schema_checks.h"

using nlohmann::json;
using namespace nimbo;

namespace {

// value is JSON text and is parsed before the check, so a string needs quotes of its own:
// R"("low")" is the string low.
struct JsonCase {
    const char* schema;
    const char* value;
    bool passes;
};

TEST(SchemaChecks, JsonValuesAgainstSchemas) {
    const JsonCase cases[] = {
        {R"({"type": ["integer", "null"]})", "3", true},
        {R"({"type": ["integer", "null"]})", "3.0", true},
        {R"({"type": ["integer", "null"]})", "null", true},
        {R"({"type": ["integer", "null"]})", "3.5", false},
        {R"({"type": ["integer", "null"]})", R"("3")", false},
        {R"({"type": "number"})", "-2.5", true},
        {R"({"type": "boolean"})", "0", false},
        {R"({"type": "whatever"})", "[1]", true},
        {R"({"enum": ["low", "high"]})", R"("low")", true},
        {R"({"enum": ["low", "high"]})", R"("mid")", false},
        {R"({"const": "b64_json"})", R"("url")", false},
        {R"({"type": "integer", "minimum": 1, "maximum": 10})", "10", true},
        {R"({"type": "integer", "minimum": 1, "maximum": 10})", "0", false},
        {R"({"type": "string", "minLength": 2})", "\"\u00e9\"", true},  // two bytes
        {R"({"type": "string", "maxLength": 1})", "\"\u00e9\"", false},
        {R"({"type": "string", "pattern": "^a"})", R"("abc")", true},
        {R"({"type": "string", "pattern": "^a"})", R"("bac")", false},
        {R"({"type": "string", "pattern": "b"})", R"("aab")", true},
        {R"({})", R"({"x": 1})", true},
        {R"({"type": "object", "required": ["role"]})", R"({"role": 1})", true},
        {R"({"type": "object", "required": ["role"]})", R"({"content": "hi"})", false},
        {R"({"required": ["role"]})", R"("not an object")", true},
        {R"({"type": ["string", "array"], "minItems": 1})", "[]", false},
        {R"({"type": ["string", "array"], "minItems": 1})", R"("")", true},
        {R"({"type": "array", "minItems": 1})", "[0]", true},
    };
    for (const auto& c : cases) {
        // Set anew for each case, since a failed check leaves its extended path behind.
        std::string path = "arg";
        // The schema is a temporary that ends with this statement, so the returned pointer is
        // compared with nullptr here and not kept. The false says that the value is typed JSON and
        // not a text to be read as a number or boolean.
        const bool failed = find_schema_violation(json::parse(c.value), json::parse(c.schema), false, path) != nullptr;
        EXPECT_EQ(!failed, c.passes) << c.schema << " vs " << c.value;
    }
}

// What a check found: the path, the failing level and its description, or
// the exception's text.
struct Finding {
    bool failed = false;
    std::string path;
    json level;
    std::string described;
    std::string thrown;
    bool operator==(const Finding&) const = default;
};

// Runs one check from the start path "arg" and stores its whole outcome as a value, so that two
// ways of checking can be compared field by field. An exception is an outcome like any other.
template <class Check>
Finding finding_of(const Check& check) {
    Finding found;
    found.path = "arg";
    try {
        // The check writes to the path inside the finding, so what it had added before it threw is
        // compared as well.
        const json* level = check(found.path);
        found.failed = level != nullptr;
        // The level is copied, because the two ways may point to different objects with equal
        // content.
        if (level) found.level = *level;
        if (level) found.described = describe_schema_expectation(*level);
    } catch (const json::exception& e) {
        // Only exceptions of nlohmann::json are recorded. Others, such as std::regex_error, pass
        // through and fail the test.
        found.thrown = e.what();
    }
    return found;
}

TEST(SchemaChecks, ACompiledSchemaFindsWhatTheWalkOfItsTextFinds) {
    // Malformed schemas belong to the list, such as "type": 5, a "minimum" given as a string or an
    // unclosed pattern. No expected result is written down: the two ways only have to agree,
    // whether they pass, fail or throw.
    const char* schemas[] = {
        R"({})",
        R"(true)",
        R"({"type": "string"})",
        R"({"type": "integer"})",
        R"({"type": "number"})",
        R"({"type": "boolean"})",
        R"({"type": "null"})",
        R"({"type": "object"})",
        R"({"type": ["integer", "null"]})",
        R"({"type": ["string", "array"], "minItems": 1})",
        R"({"type": []})",
        R"({"type": "whatever"})",
        R"({"type": ["integer", "whatever"]})",
        R"({"type": 5})",
        R"({"type": ["string", 5]})",
        R"({"enum": ["low", "high", 3, null]})",
        R"({"enum": "low"})",
        R"({"const": {"a": [1]}})",
        R"({"const": null})",
        R"({"type": "integer", "minimum": 1, "maximum": 2147483647})",
        R"({"minimum": 0.5})",
        R"({"maximum": -1})",
        R"({"minimum": "1", "maximum": null})",
        R"({"type": "string", "minLength": 2, "maxLength": 3})",
        R"({"minLength": "2"})",
        R"({"type": "string", "pattern": "^a+$"})",
        R"({"pattern": "(unclosed"})",
        R"({"pattern": 5})",
        R"({"type": "object", "required": ["role", 5, "content"]})",
        R"({"required": "role"})",
        R"({"type": "array", "items": {"type": "object", "required": ["role"], "properties": {"role": {"type": "string"}}}})",
        R"({"type": "array", "items": {"type": ["string", "integer", "array"], "items": {"type": "integer"}}})",
        R"({"items": false})",
        R"({"items": [{"type": "string"}]})",
        R"({"properties": {"a": {"type": "integer"}, "b": false, "c": {"enum": [1]}}, "additionalProperties": {"type": "string"}})",
        R"({"properties": {"a": {"type": "integer"}}, "additionalProperties": false})",
        R"({"properties": [{"a": 1}], "additionalProperties": {"type": "null"}})",
        R"({"type": "object", "properties": {"num_ctx": {"type": ["integer", "null"], "minimum": 1}}})",
        R"({"additionalProperties": {"type": "object", "additionalProperties": {"minimum": 0}}})",
    };
    // The large numbers sit at edges: 2147483648 is one above the maximum in a schema of the list,
    // 18446744073709551615 is the largest unsigned 64-bit integer, and 99999999999999999999 fits
    // no 64-bit integer, so nlohmann::json keeps it as a floating-point number.
    const char* values[] = {
        "null",
        "true",
        "0",
        "1",
        "-1",
        "3",
        "2147483648",
        "99999999999999999999",
        "18446744073709551615",
        "3.0",
        "3.5",
        "-0.0",
        "1e300",
        R"("")",
        R"("a")",
        R"("aa")",
        R"("aab")",
        R"("aaaa")",
        R"("low")",
        R"("\u00e9")",
        "[]",
        "[1]",
        R"([1, "x", 3])",
        R"([[1, 2], [3, "a"]])",
        R"([{"role": "user"}, {"content": "a"}])",
        R"([{"role": "user", "content": "hi"}, {"role": 7}])",
        R"([null, {}])",
        R"(["a", ["b"]])",
        "{}",
        R"({"a": [1]})",
        R"({"role": 1, "content": null})",
        R"({"role": "user", "content": "x"})",
        R"({"a": "s", "b": 1, "c": 2, "d": 3})",
        R"({"a": 1, "b": "x", "c": 1, "d": "e"})",
        R"({"x": {"y": -1}, "z": {"w": 2}})",
        R"({"num_ctx": 0})",
        R"({"num_ctx": null})",
    };
    for (const char* schema_text : schemas) {
        const json schema = json::parse(schema_text);
        // Compiled once and used for all values, so anything that one search left behind in the
        // object could show in the next.
        const CompiledSchema compiled(schema);
        for (const char* value_text : values) {
            // The expectations below print only the two findings, so the trace names the pair they
            // belong to.
            SCOPED_TRACE(std::string(schema_text) + " vs " + value_text);
            const json value = json::parse(value_text);
            const Finding walked =
                finding_of([&](std::string& path) { return find_schema_violation(value, schema, false, path); });
            // find_violation has no flag for texts, so it is compared with the walk of typed
            // values.
            const Finding read = finding_of([&](std::string& path) { return compiled.find_violation(value, path); });
            EXPECT_EQ(read.failed, walked.failed);
            EXPECT_EQ(read.path, walked.path);
            EXPECT_EQ(read.level, walked.level);
            EXPECT_EQ(read.described, walked.described);
            EXPECT_EQ(read.thrown, walked.thrown);
        }
    }
}

// text is not parsed but becomes a JSON string as it stands, spaces included.
struct TextCase {
    const char* schema;
    const char* text;
    bool passes;
};

TEST(SchemaChecks, QueryTextsAreParseTests) {
    // An integer text is held to stricter rules than a number text: "-1" and " 12" fail as integer
    // and pass as number. A space is accepted before a number but not after it, and 1e999 fails
    // because it overflows a double.
    const TextCase cases[] = {
        {R"({"type": "integer"})", "-1", false},
        {R"({"type": "number"})", "-1", true},
        {R"({"type": "number"})", " 12", true},
        {R"({"type": "integer"})", " 12", false},
        {R"({"type": "number"})", "12 ", false},
        {R"({"type": "number"})", "inf", false},
        {R"({"type": "number"})", "1e999", false},
        {R"({"type": "number"})", "0x10", false},  // decimal texts only
        {R"({"type": "number"})", " -0X1p3", false},
        {R"({"type": "number"})", "0.5e1", true},
        {R"({"type": "boolean"})", "1", false},
        {R"({"type": "boolean"})", "true", true},
        {R"({"type": "string", "minLength": 5})", "abc", true},  // no length test on texts
        {R"({"type": "integer", "minimum": 5})", "4", false},
        // Digits beyond the 64-bit range are no integer a route could use.
        {R"({"type": "integer"})", "99999999999999999999", false},
        // A range on a value of no declared type: a word is simply not in range.
        {R"({"minimum": 1})", "abc", false},
        {R"({"minimum": 1})", "3", true},
    };
    for (const auto& c : cases) {
        std::string path = "q";
        // With true, the string is read as the declared type or range asks: "3" meets a minimum of
        // 1, where typed JSON would treat it as a string.
        const bool failed = find_schema_violation(json(c.text), json::parse(c.schema), true, path) != nullptr;
        EXPECT_EQ(!failed, c.passes) << c.schema << " vs " << c.text;
    }
}

TEST(SchemaChecks, ViolationPathNamesTheFailingElement) {
    std::string path = "ids";
    const json schema = json::parse(R"({"type": "array", "items": {"type": "integer"}})");
    // The returned level is used again below, so the schema must be a named variable that outlives
    // the call; the value may be a temporary.
    const json* failed = find_schema_violation(json::parse(R"([1, "x", 3])"), schema, false, path);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(path, "ids[1]");
    EXPECT_EQ(describe_schema_expectation(*failed), "integer");

    // Members are walked in sorted order, so a is reported before b.
    path = "opts";
    const json object_schema = json::parse(
        R"({"properties": {"a": {"type": "integer"}, "b": {"type": "string"}}, "additionalProperties": false})");
    // All three members break the schema, a and b by type and c because it is not declared, but
    // the search stops at the first one.
    failed = find_schema_violation(json::parse(R"({"b": 1, "a": "s", "c": true})"), object_schema, false, path);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(path, "opts.a");

    // The path has to be reset before each search, or the new steps would be added to opts.a.
    path = "messages";
    const json nested =
        json::parse(R"({"type": "array", "items": {"type": "object", "additionalProperties": {"type": "string"}}})");
    // The first message and the empty object pass and leave no trace in the path. The third one
    // fails inside, so its index and the member name are joined: messages[2].content.
    failed = find_schema_violation(json::parse(R"([{"content": "a"}, {}, {"content": 5}])"), nested, false, path);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(path, "messages[2].content");
    // A message without its required member is named by its position.
    path = "messages";
    const json roles = json::parse(R"({"type": "array", "items": {"type": "object", "required": ["role"]}})");
    failed = find_schema_violation(json::parse(R"([{"role": "user"}, {"content": "a"}])"), roles, false, path);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(path, "messages[1]");
    EXPECT_EQ(describe_schema_expectation(*failed), "object with 'role'");
}

TEST(SchemaChecks, LongInputDoesNotExhaustTheStack) {
    // A matcher that recurses for each repetition of the group needs stack in proportion to the
    // text, which two million characters would exhaust.
    const json schema = json::parse(R"({"type": "string", "pattern": "^(a|b)*c$"})");
    std::string path = "s";
    // There is no c at the end, so the pattern can only be refused once the long run has been
    // dealt with.
    EXPECT_NE(find_schema_violation(json(std::string(2'000'000, 'a')), schema, false, path), nullptr);
    path = "s";
    // The counterpart with a final c has to match, so refusing long texts outright would not pass.
    EXPECT_EQ(find_schema_violation(json(std::string(2'000'000, 'b') + "c"), schema, false, path), nullptr);
}

TEST(SchemaChecks, Descriptions) {
    // A minimum of 1 is worded as non-empty, and larger ones give the count. Lists take commas and
    // a last word, "or" between types and "and" between required members. Without a type the
    // phrase starts from "a valid value".
    const std::pair<const char*, const char*> cases[] = {
        {R"({"type": "integer", "minimum": 1, "maximum": 10})", "integer from 1 to 10"},
        {R"({"type": "string", "minLength": 1})", "non-empty string"},
        {R"({"type": "string", "maxLength": 64})", "string of at most 64 characters"},
        {R"({"type": "string", "minLength": 3})", "string of at least 3 characters"},
        {R"({"type": ["integer", "number", "string"]})", "integer, number or string"},
        {R"({"type": ["string", "array"]})", "string or array"},
        {R"({"enum": ["low", "high"]})", R"(one of ["low","high"])"},
        {R"({"const": "b64_json"})", R"("b64_json")"},
        {R"({"minimum": 0.5})", "a valid value of at least 0.5"},
        {R"({"type": "string", "pattern": ".+"})", R"(string matching ".+")"},
        {R"({"type": "array", "minItems": 1})", "non-empty array"},
        {R"({"type": "array", "minItems": 2})", "array of at least 2 items"},
        {R"({"type": "object", "required": ["role"]})", "object with 'role'"},
        {R"({"type": "object", "required": ["a", "b", "c"]})", "object with 'a', 'b' and 'c'"},
        {R"({})", "a valid value"},
    };
    for (const auto& [schema, phrase] : cases) EXPECT_EQ(describe_schema_expectation(json::parse(schema)), phrase);
}

TEST(SchemaChecks, Coercion) {
    const json int_or_string = json::parse(R"({"type": ["integer", "string"]})");
    // Comparing json values compares types too: json(42) is not equal to json("42").
    EXPECT_EQ(coerce_text_argument("42", int_or_string), json(42));
    // With string also allowed, a text that is no integer stays a text. The next line holds the
    // same for digits beyond 64 bits, which are neither clipped nor rounded.
    EXPECT_EQ(coerce_text_argument("4.5", int_or_string), json("4.5"));
    EXPECT_EQ(coerce_text_argument("99999999999999999999", int_or_string), json("99999999999999999999"));
    // Boolean does not fall back to string as integer does: "yes" becomes false.
    EXPECT_EQ(coerce_text_argument("yes", json::parse(R"({"type": ["boolean", "string"]})")), json(false));
    EXPECT_EQ(coerce_text_argument("2.5", json::parse(R"({"type": "number"})")), json(2.5));
    // Without a declared type nothing is converted, not even plain digits.
    EXPECT_EQ(coerce_text_argument("7", json::parse(R"({})")), json("7"));
}

TEST(SchemaChecks, BlankAliasValues) {
    json body = {{"a", ""}, {"b", 64}};
    // The body is changed in place. Alias b has a value, so the blank a is removed and the result
    // is true.
    EXPECT_TRUE(drop_blank_alias_values(body, {"a", "b"}));
    EXPECT_EQ(body, json({{"b", 64}}));

    json only_blank = {{"a", ""}};
    // No alias has a value here, since a is blank and b is absent, so the result is false and the
    // blank stays.
    EXPECT_FALSE(drop_blank_alias_values(only_blank, {"a", "b"}));
    EXPECT_EQ(only_blank, json({{"a", ""}}));
}

}  // namespace
