// Conditions, the syntax check, the path walk and reference resolution of
// job steps.

#include "server/jobs/job_expression.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/jobs/job_error.h"
#include "tests/support/thread_cpu_time.h"

namespace {

using nimbo::jobs::check_expression;
using nimbo::jobs::evaluate_when;
using nimbo::jobs::JobError;
using nimbo::jobs::ojson;
using nimbo::jobs::resolve_path;
using nimbo::jobs::resolve_references;

// Parsed once and shared by the tests as a read-only scope. The value of "big" is 2^64 - 1, which
// fits only an unsigned 64-bit integer, so a signed conversion anywhere would show up as -1.
const ojson& context() {
    static const ojson value = ojson::parse(R"({
        "inputs": {"n": 3, "a": 1, "f": 2.5, "s": "abc", "t": true, "nul": null, "empty_list": [],
                   "list": [10, 20], "obj": {"k": "v", "x": [1]}, "big": 18446744073709551615},
        "gen": {"count": 7, "items": [{"name": "x"}]}
    })");
    return value;
}

// The JobError's message and code 400, or "" when nothing was thrown.
template <typename Call>
std::string error_of(Call call) {
    try {
        call();
    } catch (const JobError& e) {
        // A non-fatal check, so the message is still returned and compared by the caller. An
        // exception of another type is not caught here and fails the test.
        EXPECT_EQ(e.code, 400);
        return e.what();
    }
    return "";
}

TEST(JobExpression, ConditionsEvaluateByPrecedenceAndTruthiness) {
    struct Case {
        std::string text;
        bool value;
    };
    // Empty text counts as true, while the empty string literal '' is false. Equality does not
    // convert between kinds, so '1' == 1 is false, but 1 == 1.0 holds because both are numbers.
    // With a = 1, "!${inputs.a} == 2" reads as !(1 == 2), which is true; negating first would
    // compare false with 2 and give false. Subtraction and division group from the left: 8 / 4 / 2
    // is 1, where grouping from the right would give 4. A backslash in a string just yields the
    // character after it, so 'a\n' equals 'an'.
    const std::vector<Case> cases = {
        {"", true},
        {"0", false},
        {"''", false},
        {"null", false},
        {"false", false},
        {"${inputs.empty_list}", false},
        {"'false'", true},
        {"${inputs.obj}", true},
        {"1 == 1.0", true},
        {"'1' == 1", false},
        {"true == 1", false},
        {"${inputs.n} == 3", true},
        {"${inputs.big} == -1", false},
        {"${inputs.obj} == ${inputs.obj}", true},
        {"${inputs.list} == ${inputs.list}", true},
        {"${inputs.s} != 'abc'", false},
        {"null == null", true},
        // "!" binds looser than a comparison and tighter than &&.
        {"!${inputs.a} == 1", false},
        {"!${inputs.a} == 2", true},
        {"!0 && 1", true},
        {"1 || 0 && 0", true},
        {"(1 || 0) && 0", false},
        {"(1 < 2) == true", true},
        {"1 + 2 * 3 == 7", true},
        {"(1 + 2) * 3 == 9", true},
        {"2 - 1 - 1 == 0", true},
        {"8 / 4 / 2 == 1", true},
        {"-2 * -3 == 6", true},
        {"- -2 == 2", true},
        {"${inputs.f} * 2 == 5", true},
        {"'abc' < 'abd'", true},
        {"'ab' < 'abc'", true},
        {"'b' >= 'abc'", true},
        {"2 <= 2 && 3 > 2.5", true},
        {"0x10 == 16 && .5 == 0.5 && 1e3 == 1000", true},
        {"'it\\'s' == \"it's\" && 'a\\n' == 'an'", true},
        {"${gen.count} >= 7 && ${gen.items.0.name} == 'x'", true},
        {"\t${inputs.t}\n", true},
    };
    for (const Case& c : cases) EXPECT_EQ(evaluate_when(c.text, context()), c.value) << c.text;
}

TEST(JobExpression, FailuresNameWhatWentWrong) {
    // Comparisons do not chain: after "1 < 2" the second "<" is left over, which is reported as
    // trailing tokens at the top level and as a missing parenthesis inside one. In "'x' / 0" the
    // zero divisor is reported before the wrong type on the left. Blank text is an error, unlike
    // empty text. A character of several UTF-8 bytes is quoted whole in the message, not cut after
    // its first byte.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"1 < 2 < 3", "trailing tokens in expression"},
        {"(1 < 2 < 3)", "missing ) in expression"},
        {"'a' < 1", "cannot order-compare these operand types"},
        {"null < null", "cannot order-compare these operand types"},
        // Both operands are evaluated: no short circuit.
        {"false && ${missing}", "unknown reference: ${missing}"},
        {"true || ${inputs.zz}", "unknown reference: ${inputs.zz}"},
        {"1 / 0", "division by zero in expression"},
        {"'x' / 0", "division by zero in expression"},
        {"1 / 'x'", "expected a number for /"},
        {"'x' * 0", "expected a number for *"},
        {"'x' + 1", "expected a number for +"},
        {"1 - true", "expected a number for -"},
        {"-'x'", "expected a number for unary -"},
        {"a == 1", "unexpected identifier 'a' in expression"},
        {"True", "unexpected identifier 'True' in expression"},
        {"1 = 1", "unexpected character '=' in expression"},
        {"1 & 1", "unexpected character '&' in expression"},
        {"_x", "unexpected character '_' in expression"},
        {"\xc3\xa9 == 1", "unexpected character '\xc3\xa9' in expression"},
        {"${a", "unterminated ${ in expression"},
        {"${", "unterminated ${ in expression"},
        {"'abc", "unterminated string in expression"},
        {"'abc\\'", "unterminated string in expression"},
        {"()", "unexpected token in expression"},
        {"(1", "missing ) in expression"},
        {"   ", "unexpected token in expression"},
        {"1 +", "unexpected token in expression"},
        {std::string(300, '(') + "1" + std::string(300, ')'), "expression nested too deeply"},
        {std::string(300, '!') + "1", "expression nested too deeply"},
    };
    // error_of returns "" when nothing is thrown, so a row that evaluates without an error fails
    // here too.
    for (const auto& [text, message] : cases)
        EXPECT_EQ(error_of([&] { evaluate_when(text, context()); }), message) << text;
    // Nesting of 200 is accepted where 300 is refused, so the depth limit lies between them.
    EXPECT_FALSE(evaluate_when(std::string(200, '(') + "0" + std::string(200, ')'), context()));
}

TEST(JobExpression, LongConditionsAreReadInOnePassUpToTheLimit) {
    // The longest allowed: numbers all the way, each read without copying the rest of the text.
    std::string sum = "1";
    while (sum.size() + 2 <= nimbo::jobs::kMaxExpressionBytes - 9) sum += "+1";
    // A sum of k ones takes 2k - 1 bytes, so (size + 1) / 2 gives its value: "1+1+1" has 5 bytes
    // and equals 3. With a limit of 65536 the loop stops at 65527 bytes, the value is 32764, and "
    // == 32764" adds the 9 bytes held back, which lands exactly on the limit.
    const std::string allowed = sum + " == " + std::to_string((sum.size() + 1) / 2);
    ASSERT_LE(allowed.size(), nimbo::jobs::kMaxExpressionBytes);
    EXPECT_TRUE(evaluate_when(allowed, context()));
    EXPECT_EQ(nimbo::jobs::check_expression(allowed), "");
    // Numbers stop where strtod stops: exponents with signs, hex, a point.
    EXPECT_TRUE(evaluate_when("1e+2 == 100 && 0x1p-1 == .5 && 2.5e-1*4 == 1 && 1.5+1 == 2.5", context()));

    // A megabyte of digits would be well-formed as a number, so only its length can be the reason
    // for refusal. The syntax check returns the message, while evaluation throws it.
    const std::string too_long(1 << 20, '1');
    EXPECT_EQ(nimbo::jobs::check_expression(too_long), "expression longer than 65536 bytes");
    EXPECT_EQ(error_of([&] { evaluate_when(too_long, context()); }), "expression longer than 65536 bytes");
}

// The tokens of a text as one line, or the error that ends them.
std::string tokens_or_error(std::string_view text) {
    try {
        std::string out;
        // Each token is written as kind, text and number, so the number 1.5 becomes "0::1.500000
        // ".
        for (const nimbo::jobs::Token& token : nimbo::jobs::tokenize_expression(text))
            out += std::to_string(static_cast<int>(token.kind)) + ":" + token.text + ":" +
                   std::to_string(token.number) + " ";
        return out;
    } catch (const JobError& e) {
        return std::string("error: ") + e.what();
    }
}

using nimbo::testing::thread_cpu_time;

TEST(JobExpression, ANumberEndsWhereStrtodEndsAndCostsOnlyItsOwnBytes) {
    // Random texts of the bytes a number may be near: the first token is what strtod reads, the rest as if
    // tokenized alone.
    std::mt19937_64 random(88);
    // The alphabet mixes digits with what can extend a number (points, exponents, hex prefixes,
    // signs) and what must end it, such as a space or an underscore. The fixed seed gives the same
    // texts on every run.
    const std::string alphabet = "0123456789..xXeEpP+-aFf_ 1";
    for (int n = 0; n < 20000; ++n) {
        std::string text = random() % 2 ? "." : "";
        // A digit always follows the optional point, so strtod consumes at least one character and
        // the first token is always a number.
        text += static_cast<char>('0' + random() % 10);
        for (std::size_t length = random() % 12; length > 0; --length) text += alphabet[random() % alphabet.size()];
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        const std::string rest = text.substr(static_cast<std::size_t>(end - text.c_str()));
        const std::string whole = tokens_or_error(text), after = tokens_or_error(rest);
        // An error replaces the whole token line, so when the rest fails, the full text must fail
        // with the same message: "1_" and "_" both report the underscore. Otherwise the number's
        // own token is put in front: "1.5+1" must give the token for 1.5 followed by the tokens of
        // "+1".
        if (after.starts_with("error: ")) {
            EXPECT_EQ(whole, after) << text;
        } else {
            EXPECT_EQ(whole, "0::" + std::to_string(value) + " " + after) << text;
        }
    }

    // Texts of many numbers, each followed by what a number may hold: four times the text within six times
    // the time, the least of a few runs each.
    for (const std::string piece : {".1", "1.", "1.1"}) {
        const auto cost = [&](std::size_t bytes) {
            std::string text;
            while (text.size() + piece.size() <= bytes) text += piece;
            // The least of three runs drops those slowed by other activity on the machine. The
            // result of check_expression is ignored, since numbers in a row are not a valid
            // expression and only the time matters.
            auto least = std::chrono::nanoseconds::max();
            for (int run = 0; run < 3; ++run) {
                const auto start = thread_cpu_time();
                check_expression(text);
                least = std::min(least, thread_cpu_time() - start);
            }
            return least;
        };
        const auto small = cost(8192), large = cost(32768);
        // Linear work costs about 4 times as much for 4 times the text and quadratic work about 16
        // times, so a factor of 6 separates the two and leaves room for noise.
        EXPECT_LT(large, 6 * small) << "'" << piece << "': " << small.count() << " ns for 8 KiB, " << large.count()
                                    << " ns for 32 KiB";
    }
}

TEST(JobExpression, TheSyntaxCheckIgnoresReferencesAndOperandTypes) {
    // An empty message means the text is accepted. Division by zero, mismatched operands and
    // unknown references depend on values, so they pass here and fail only in evaluate_when.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"${anything} > 'x'", ""},
        {"1 / 0", ""},
        {"-'x' + 'y' * null", ""},
        {"'a' < 1", ""},
        {"!${a.b.c}", ""},
        {"1 2", "trailing tokens in expression"},
        {"(1", "missing ) in expression"},
        {"flag == 'yes'", "unexpected identifier 'flag' in expression"},
        {" ", "unexpected token in expression"},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(check_expression(text), message) << text;
}

TEST(JobExpression, PathsWalkMembersAndIndexes) {
    // An index may have a leading space or plus sign. A member holding null is found and returned
    // as null, which differs from a missing one.
    const std::vector<std::pair<std::string, ojson>> found = {
        {"inputs.list.1", 20},
        {"inputs.list. 1", 20},
        {"inputs.list.+1", 20},
        {"inputs.obj.x.0", 1},
        {"gen.items.0", ojson::parse(R"({"name": "x"})")},
        {"inputs.nul", nullptr},
    };
    for (const auto& [path, value] : found) EXPECT_EQ(resolve_path(path, context()), value) << path;
    // An index fails when it is negative, past the end, too large to convert or followed by
    // anything, even a space. Empty path segments, an index into a string and a key in the wrong
    // case fail in the same way, and the message repeats the path unchanged.
    for (const std::string path :
         {"inputs.list.2", "inputs.list.-1", "inputs..list", "inputs.list.1 ", "inputs.list.1x", "inputs.list.",
          "inputs.s.0", "inputs.list.99999999999999999999", "", "inputs.", "Inputs"}) {
        EXPECT_EQ(error_of([&] { resolve_path(path, context()); }), "unknown reference: ${" + path + "}") << path;
    }
}

TEST(JobExpression, ReferencesKeepTheirKindWholeAndTheirTextInside) {
    // A string that is exactly one reference becomes the referenced value with its kind; any other
    // text gets the value written into it. So 2.5 turns into "2.500000" and null into nothing.
    // "${inputs.n}${inputs.n}" begins and ends like a single reference but is two, and must give
    // the string "33".
    const std::vector<std::pair<std::string, ojson>> cases = {
        {"${inputs.n}", 3},
        {"${inputs.obj}", ojson::parse(R"({"k": "v", "x": [1]})")},
        {"${inputs.nul}", nullptr},
        {"n=${inputs.n}", "n=3"},
        {"f=${inputs.f}", "f=2.500000"},
        {"x${inputs.obj}", R"(x{"k":"v","x":[1]})"},
        {"${inputs.n}${inputs.n}", "33"},
        {"${inputs.t} ${inputs.s}!", "true abc!"},
        {"v=${inputs.nul}.", "v=."},
        {"${inputs.big}", 18446744073709551615ull},
        {"u=${inputs.big}", "u=18446744073709551615"},
        // Left as they are.
        {"$", "$"},
        {"ends in ${", "ends in ${"},
        {"${x without a brace", "${x without a brace"},
        {"a ${inputs.n} ${c", "a 3 ${c"},
        {"no references", "no references"},
    };
    for (const auto& [text, value] : cases) {
        // The text form tells a number from a string holding its digits.
        EXPECT_EQ(resolve_references(text, context()).dump(), value.dump()) << text;
    }

    // References are resolved at any depth in arrays and objects, while values that are not
    // strings pass through. Comparing the dumped text also checks that the keys keep their order
    // z, a, m.
    const ojson params = ojson::parse(R"({"z": ["${inputs.n}", {"b": "x${inputs.s}"}], "a": 1.5, "m": null})");
    EXPECT_EQ(resolve_references(params, context()).dump(), R"({"z":[3,{"b":"xabc"}],"a":1.5,"m":null})");
    EXPECT_EQ(error_of([&] { resolve_references(ojson::parse(R"({"a": ["${inputs.zzz}"]})"), context()); }),
              "unknown reference: ${inputs.zzz}");
}

// A few bytes that name a large input again and again resolve to a bounded size, inside text or whole.
TEST(JobExpression, ResolvedParamsAreBounded) {
    // The member m is 1 MiB and the bound is 64 MiB, so 65 references to it exceed the bound by
    // one, although the params themselves stay under a kilobyte.
    const ojson scope = {{"inputs", {{"m", std::string(1 << 20, 'x')}, {"o", {{"list", ojson::array({"y"})}}}}}};
    const std::string refused = "params longer than 67108864 bytes once their references are resolved";
    std::string in_text;
    ojson whole = ojson::array();
    for (int i = 0; i < 65; ++i) {
        in_text += "${inputs.m}";
        whole.push_back("${inputs.m}");
    }
    // The bound must hold however the size builds up: inside one string, across the elements of an
    // array, and for a string nested in an array.
    EXPECT_EQ(error_of([&] { resolve_references(in_text, scope); }), refused);
    EXPECT_EQ(error_of([&] { resolve_references(whole, scope); }), refused);
    EXPECT_EQ(error_of([&] { resolve_references(ojson::array({in_text}), scope); }), refused);
    // Within the bound they resolve.
    whole.erase(whole.begin(), whole.begin() + 2);
    // Two of the 65 references were dropped, so 63 MiB of text remains, a full MiB below the
    // bound.
    EXPECT_EQ(resolve_references(whole, scope).size(), 63u);
    EXPECT_EQ(resolve_references("${inputs.o}", scope), scope["inputs"]["o"]);
}

}  // namespace
