// One string member read from a JSON text by the walk, as a parse and a
// lookup read it, and whole objects built by the walk as the parser builds them.

#include "server/utils/json/json_walk.h"

#include <gtest/gtest.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "tests/support/random_json.h"

namespace nimbo::utils {
namespace {

std::optional<std::string> parsed_string(const std::string& text, const std::string& name) {
    const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    if (!document.is_object()) return std::nullopt;
    const auto it = document.find(name);
    if (it == document.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

TEST(TopLevelString, ReadsTheMemberAsAParseAndALookupDo) {
    const std::string cases[] = {
        R"({"model":"tiny","stream":true})",
        R"( {"messages":[{"model":"inner"}],"model" : "outer"} )",
        R"({"model":"first","model":"last"})",
        R"({"model":"first","model":7})",
        R"({"model":7,"model":"last"})",
        R"({"model":null})",
        R"({"model":{"name":"x"}})",
        R"({"stream":true})",
        R"({})",
        R"({"mod\u0065l":"escaped name"})",
        R"({"model":"caf\u00e9 \"q\" \ud83d\ude00"})",
        "{\"model\":\"caf\xC3\xA9\"}",
        "\xEF\xBB\xBF{\"model\":\"marked\"}",
        std::string("{\"model\":\"nul after\"}\0junk", 27),
        R"({"model":"cut")",
        R"({"model":"tiny"} trailing)",
        R"({"model":"tiny",})",
        R"({"model":"bad \ud800 surrogate"})",
        "{\"model\":\"bad \xC0\xAF byte\"}",
        R"({"model":"tiny","n":1e999})",
        R"(["model","tiny"])",
        R"("model")",
        "",
    };
    for (const std::string& text : cases)
        EXPECT_EQ(top_level_string(text, "model"), parsed_string(text, "model")) << text;
}

// Each byte a string's text does not hold as itself, at each offset of runs
// around the eight- and sixteen-byte steps, ends the run there and nowhere
// before; the printable bytes next to them in the code table do not.
TEST(PlainStringEnd, StopsAtTheFirstByteAStringDoesNotHoldAsItself) {
    const char stops[] = {'\0', '\x01', '\x1F', '"', '\\', '\x80', '\xC3', '\xFF'};
    const char plain[] = {' ', '!', '#', '[', ']', '~', '\x7F'};
    for (std::size_t length = 0; length <= 40; ++length) {
        std::string text(length, 'a');
        for (std::size_t i = 0; i < length; ++i) text[i] = plain[i % std::size(plain)];
        const char* begin = text.data();
        EXPECT_EQ(plain_string_end(begin, begin + length), begin + length) << length;
        for (std::size_t at = 0; at < length; ++at)
            for (const char stop : stops) {
                std::string stopped = text;
                stopped[at] = stop;
                // A second one after it must not move the end either.
                if (at + 3 < length) stopped[at + 3] = '"';
                const char* first = stopped.data();
                EXPECT_EQ(plain_string_end(first, first + length) - first, static_cast<std::ptrdiff_t>(at))
                    << "length " << length << ", byte " << static_cast<int>(static_cast<unsigned char>(stop)) << " at "
                    << at;
            }
    }
}

// The same document: the same types (the parser tells unsigned, signed and
// double numbers apart, which == does not), members, elements and bits.
bool same_document(const nlohmann::json& a, const nlohmann::json& b) {
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
            if (x.key() != y.key() || !same_document(*x, *y)) return false;
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same_document(a[i], b[i])) return false;
        return true;
    }
    if (a.is_number_float()) {
        const double x = a.get<double>();
        const double y = b.get<double>();
        return std::memcmp(&x, &y, sizeof x) == 0;
    }
    return a == b;
}

// Whether the walk built `text`; when it did, the parser must have made the same document of it.
bool built_as_parsed(const std::string& text) {
    nlohmann::json built = "untouched";
    const bool made = build_json_object(text, built);
    if (!made) {
        EXPECT_EQ(built, "untouched") << text;
        return false;
    }
    nlohmann::json parsed;
    try {
        parsed = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        ADD_FAILURE() << "built what the parser refuses (" << e.what() << "): " << text;
        return true;
    }
    EXPECT_TRUE(same_document(built, parsed)) << text << "\nbuilt:  " << built.dump() << "\nparsed: " << parsed.dump();
    return true;
}

std::string nested(int depth) { return "{\"a\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}"; }

TEST(ObjectBuild, BuildsTheParsersDocumentAndLeavesEveryOtherTextToTheParser) {
    const struct {
        std::string text;
        bool built;
    } cases[] = {
        {R"({"model":"tiny","messages":[{"role":"user","content":"Tell me a long story."}],"max_tokens":4})", true},
        {" \t\r\n{ \"a\" : [ 1 , { } , [ ] , \"\" ] , \"b\" : { \"c\" : null } } \n", true},
        {R"({})", true},
        {"\xEF\xBB\xBF{\"marked\":true}", true},
        // Numbers: each type the parser gives, at the edges of 64 bits and a double.
        {R"({"n":[0,-0,1,-1,18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809]})",
         true},
        {R"({"n":[1.0,-0.0,0.1,1e2,1E+2,1e-2,-1.5e-7,2.2250738585072011e-308,5e-324,1.7976931348623157e308]})", true},
        {R"({"n":[123456789012345678901234567890, 0.000000000000000000000000000001, 1e22, 9007199254740993]})", true},
        // Strings and keys: escapes, UTF-8, a NUL escaped, a surrogate pair.
        {R"({"s":"caf\u00e9 \"q\" \\ \/ \b\f\n\r\t \ud83d\ude00 \u0000 \u001F","k\u0065y":"v","\u00e9":1})", true},
        {"{\"s\":\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"}", true},
        // A repeated member: the last one stays, whatever either holds.
        {R"({"a":1,"a":"two","b":[1,2],"b":{"c":3},"a":[null]})", true},
        {R"({"a":"one","a":null,"b":{"c":1},"b":false})", true},
        {nested(kBuiltJsonDepth), true},
        // Left to the parser though it reads them.
        {nested(kBuiltJsonDepth + 1), false},
        {R"([1,2])", false},
        {R"("text")", false},
        {R"(7)", false},
        {std::string("{\"a\":1}\0{junk", 13), false},
        {R"({"n":1e-400})", false},
        {R"({"n":-1e-400})", false},
        // Refused by the parser as well.
        {"", false},
        {"  ", false},
        {"{", false},
        {R"({"a":1,})", false},
        {R"({"a":[1,]})", false},
        {R"({"a" 1})", false},
        {R"({a:1})", false},
        {R"({"a":1} x)", false},
        {R"({"a":1}})", false},
        {R"({"a":01})", false},
        {R"({"a":1.})", false},
        {R"({"a":.5})", false},
        {R"({"a":+1})", false},
        {R"({"a":1e})", false},
        {R"({"a":-})", false},
        {R"({"a":NaN})", false},
        {R"({"a":tru})", false},
        {R"({"a":nul})", false},
        {R"({"a":1e400})", false},
        {R"({"a":-1e400})", false},
        {R"({"a":"\x"})", false},
        {R"({"a":"\ud800"})", false},
        {R"({"a":"\udc00"})", false},
        {R"({"a":"\u12"})", false},
        {"{\"a\":\"\xC0\xAF\"}", false},
        {"{\"a\":\"\xED\xA0\x80\"}", false},
        {"{\"a\":\"tab\there\"}", false},
        {"{\"a\":\"cut", false},
        {"\xEF\xBB{\"a\":1}", false},
        {" \xEF\xBB\xBF{\"a\":1}", false},
        {R"({"a":1}/* comment */)", false},
    };
    for (const auto& c : cases) EXPECT_EQ(built_as_parsed(c.text), c.built) << c.text;
}

// Random texts of objects, written with random spacing, escapes and number
// spellings, then with bytes cut, doubled or changed: whatever the walk
// builds, the parser builds alike, and it builds every unchanged one.
TEST(ObjectBuild, RandomTextsAndTheirDamagedCopiesAreBuiltAsTheParserBuildsThem) {
    testing::RandomJson random(75);
    int built = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string text = random.space() + "{";
        for (std::size_t n = 1 + random.pick(5); n > 0; --n)
            text += random.space() + random.string_text() + ":" + random.space() + random.value(1) + random.space() +
                    (n > 1 ? "," : "");
        text += "}" + random.space();
        SCOPED_TRACE(text);
        EXPECT_TRUE(built_as_parsed(text));
        for (int damage = 0; damage < 4; ++damage) built += built_as_parsed(random.damaged(text));
    }
    EXPECT_GT(built, 0);
}

}  // namespace
}  // namespace nimbo::utils
