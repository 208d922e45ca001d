#pragma once
// The small languages of job steps, evaluated against a job's context
// ({"inputs": ..., <step id>: <output>, <extracted key>: <value>}, its inputs
// read from their text):
// - references: "${" dotted.path "}" inside a string of a step's params,
//   replaced by the value the path names;
// - conditions: the `when` of a step or of a branch case, with references as
//   operands, numbers, strings, true, false, null, arithmetic, comparisons and
//   the logical operators, reduced to true or false.
// Every failure is a JobError 400. Evaluation is a pure function of its
// inputs and keeps no state between calls.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "server/jobs/job_record.h"

namespace nimbo::jobs {

enum class TokenKind { Number, String, Reference, True, False, Null, Operator, End };

struct Token {
    TokenKind kind = TokenKind::End;
    // A string's content without its escapes, a reference's path, an
    // operator's characters, the word of true, false and null; else empty.
    std::string text{};
    double number = 0;  // a number token's value
};

// What references are resolved against: a context object and, for a path
// under "inputs" when the object holds no such member, a job's inputs.
struct ReferenceScope {
    // A context that holds all it names (a test's, a lenient check's):
    // implicit, so that a context is taken wherever a scope is.
    ReferenceScope(const ojson& context) : context(context) {}
    ReferenceScope(const ojson& context, const JobInputs& inputs) : context(context), inputs(&inputs) {}
    const ojson& context;
    const JobInputs* inputs = nullptr;
};
// A job's own scope.
inline ReferenceScope references_of(const JobRecord& job) { return {job.context, job.inputs}; }

// The longest condition a step may hold.
inline constexpr std::size_t kMaxExpressionBytes = 65536;

// The token list of a condition, always ending with an End token; a text
// longer than kMaxExpressionBytes fails with "expression longer than <n> bytes".
std::vector<Token> tokenize_expression(std::string_view text);

// One evaluation. A lenient parser (the syntax check) resolves no reference
// (each gives null), counts a non-number operand as 0, divides by zero to 0
// and orders mismatched operands as false; its other errors are the strict
// parser's. Both operands of && and || are always evaluated. More than 256
// nested parentheses, "!" or unary "-" fail with "expression nested too
// deeply".
class ExpressionParser {
public:
    ExpressionParser(std::vector<Token> tokens, ReferenceScope scope, bool lenient = false);

    // The value of the whole expression; fails when tokens are left over.
    ojson parse_all();

private:
    // One function per grammar rule, from the lowest precedence up.
    ojson parse_or();
    ojson parse_and();
    ojson parse_not();
    ojson parse_comparison();
    ojson parse_additive();
    ojson parse_multiplicative();
    ojson parse_unary();
    ojson parse_primary();
    // Consumes the current token when it is the operator `op`.
    bool accept(std::string_view op);
    // The operand as a double; `op` names the operator in the message.
    double to_number(const ojson& value, std::string_view op) const;
    bool compare(std::string_view op, const ojson& left, const ojson& right) const;

    std::vector<Token> tokens_;
    ReferenceScope scope_;
    std::size_t position_ = 0;
    bool lenient_;
    int depth_ = 0;  // open "(", "!" and unary "-" around the current rule
};

// Booleans by value, numbers when not 0 (NaN counts as true), strings,
// objects and arrays when not empty, null never.
bool is_truthy(const ojson& value);

// True for the empty text; else the truthiness of the condition's value.
bool evaluate_when(const std::string& text, ReferenceScope scope);

// The syntax check of a condition (lenient, against null): the error
// message, empty when the text is empty or well-formed.
std::string check_expression(const std::string& text);

// A copy of the value that the dotted path names in the scope: object
// members by exact name, array elements by a decimal index (white space and a
// sign before it allowed). Fails with "unknown reference: ${<path>}".
ojson resolve_path(const std::string& path, ReferenceScope scope);

// The most a step's params may come to once resolved (about: their text and
// keys, eight bytes for any other value): a few bytes that name an input
// again and again must not ask for unbounded memory.
inline constexpr std::size_t kMaxResolvedParamsBytes = 64u << 20;

// A copy of `value` with every reference in its strings resolved. A string
// that is one whole reference becomes the value itself, of its own kind;
// references inside other text are replaced by the value's text (a float in
// "%f" form, null as nothing, objects and arrays as compact JSON). Fails with
// "params longer than <n> bytes once their references are resolved" past
// kMaxResolvedParamsBytes.
ojson resolve_references(const ojson& value, ReferenceScope scope);

}  // namespace nimbo::jobs
