// What the text routes send a llama.cpp child (the scripted backend) for a
// client's body: the body as the route reads it, with the model name it
// resolved, the switches it applied and the child's rules; the client's own
// text where nothing changed the body, and every bad body answered as before.

#include <string>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/fast_paths.h"
#include "server/routes/openai/text/text_routes.h"
#include "tests/support/scripted_llamacpp_routes.h"

using nlohmann::json;

namespace {

// The tests share one path: a body is posted as text to a text route, the model "tiny" is already
// loaded, and the scripted child's reply tells what it received. Bodies are posted as strings and
// not as json values, because spacing, member order, repeated members, stray bytes and malformed
// input are what is being tested and would be lost in a parsed document.
class RequestBodiesTest : public nimbo::testing::ScriptedLlamaCppRoutes {
protected:
    RequestBodiesTest() {
        // The order counts: the model is added, then the routes are served, then the model is
        // loaded. "tiny" is the one model added here, and the expected 404 answer for "nope"
        // quotes the list of models as 'tiny' alone, so that answer depends on this set.
        add_model("tiny");
        serve(nimbo::register_openai_text_routes);
        load("tiny");
    }

    // The child's echo of the request: the answer of a plain request, the first event of a streamed one.
    json child_echo(const std::string& path, const std::string& body, bool stream) {
        // The script must be in place before the post, and it is set again on each call, so a
        // streamed case does not leave its script behind for the plain case that follows. Either
        // way the echo has two views of the body that the tests use: "request", the document the
        // child read, and "body_text", the text it was sent.
        script_child("tiny", stream ? json{{"echo", true}} : json(nullptr));
        const auto reply = post_text(path, body);
        // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void. The
        // failure is recorded here, with at most 300 characters of the reply, and the null
        // returned below tells the caller to go on to the next case.
        EXPECT_TRUE(reply && reply->status == 200) << (reply ? reply->body.substr(0, 300) : "no reply");
        if (!reply || reply->status != 200) return nullptr;
        if (!stream) return json::parse(reply->body);
        // The 6 is the length of "data: ", so start is the first character of the event's JSON.
        // The event ends at the next newline: for "data: {}\n" start is 6, the newline is at 8,
        // and the 2 characters between them are parsed. Later events are not looked at.
        const std::size_t start = reply->body.find("data: ") + 6;
        return json::parse(reply->body.substr(start, reply->body.find("\n", start) - start));
    }
};

// A member without braces, to be spliced into an object. Its length matters: the body that is cut
// off in BadBodiesAreAnsweredAsBefore has 18 characters before it and 47 in it, so the parser
// meets the end at column 66, and that number stands in the expected message. A longer or shorter
// text here shifts it.
const std::string kUser = R"("messages": [{"role": "user", "content": "hi"}])";
// The bound of 3000 is one that is dropped on the way to the child. kToolsDropped is this same
// list without "maxLength" and must be kept in step with it, since the two are compared as what
// was sent and what was received.
const std::string kTools = R"([{"type": "function", "function": {"name": "f", "parameters": {"type": "object",)"
                           R"( "properties": {"q": {"type": "string", "maxLength": 3000}}}}}])";
const std::string kToolsDropped = R"([{"type": "function", "function": {"name": "f", "parameters": {"type": "object",)"
                                  R"( "properties": {"q": {"type": "string"}}}}}])";
// The same tool with a bound of 10, which is passed on. As nothing else in the body changes
// either, the child gets the client's own text.
const std::string kSmallTools = R"([{"type": "function", "function": {"name": "f", "parameters": {"type": "object",)"
                                R"( "properties": {"q": {"type": "string", "maxLength": 10}}}}}])";

// A chat with kUser as it goes on with thinking switched off.
const std::string kThinkingOff =
    R"({"model": "tiny", "messages": [{"role": "user", "content": "/no_think\nhi"}], "reasoning_effort": "none",)"
    R"( "chat_template_kwargs": {"enable_thinking": false}, STREAM})";

// Numbers of each kind the parser tells apart, escapes and a repeated member.
const std::string kNumbers =
    R"([1.0, -0, 0, -1, 1e2, 1E-5, 0.1, -0.0, 18446744073709551615, 18446744073709551616, -9223372036854775808,)"
    R"( -9223372036854775809, 123456789012345678901234567890, {"k": 1, "k": 2.5}, "caf\u00e9 \ud83d\ude00 \/"])";

// Puts the "stream" member in place of the first STREAM, so that one row serves both the plain and
// the streamed run. The search is case-sensitive and replaces one mark, so a row holds the mark
// once; a text without it comes back as it was. The text is taken by value, which leaves the table
// untouched for the second run.
std::string replaced(std::string text, const std::string& stream) {
    const std::string mark = "STREAM";
    if (const std::size_t at = text.find(mark); at != std::string::npos) text.replace(at, mark.size(), stream);
    return text;
}

}  // namespace

TEST_F(RequestBodiesTest, TheChildReadsTheBodyAsTheRouteReadsItAndItsOwnTextWhereNothingChangedIt) {
    // Rows are limited to one mode where plain and streamed differ or where just one is covered. A
    // plain completion with "max_completion_tokens": 4 gains "max_tokens": 4 and is written again,
    // while a streamed one goes out as sent, so these are two rows with different expectations.
    enum Modes { Both, PlainOnly, StreamedOnly };
    // The two expectations are separate: expected is how the body reads, as_sent is whether its
    // bytes survive. The repeated member needs both: the child gets the client's text with
    // "max_tokens" in it twice, 2 and then 4, and reads 4. The byte order mark shows the reverse:
    // the body reads the same with or without it, so expected stays empty, yet the text is written
    // again. When both token limits are given, "max_tokens": 3 is left alone beside the 4 and
    // nothing is rewritten.
    struct Case {
        const char* name;
        const char* path;
        // A std::string because rows are joined from pieces at run time and one holds a NUL byte.
        // That byte is added as std::string(1, '\0'), since a literal joined with + ends at its
        // first NUL.
        std::string body;      // STREAM stands for the "stream" member
        std::string expected;  // as the child must read it; empty: as the body reads
        bool as_sent;          // the child gets the client's very text
        // Last, with a default, so that rows which hold for both modes can leave it out.
        Modes modes = Both;
    } cases[] = {
        {"plain", "/v1/chat/completions", R"({"model": "tiny", )" + kUser + R"(, "max_tokens": 4, STREAM})", "", true},
        {"spacing, order and escapes", "/v1/chat/completions",
         R"( { "messages":[ {"content":"caf\u00e9 \"q\" \/ \ud83d\ude00","role":"user"}] ,STREAM,"model" : "tiny" } )",
         "", true},
        {"extra members", "/v1/chat/completions",
         R"({"model": "tiny", )" + kUser +
             R"(, "n_probs": 2, "x_extra": {"a": [1, null, true, 1.5e3]}, "temperature": 0.5, STREAM})",
         "", true},
        {"a repeated member", "/v1/chat/completions",
         R"({"model": "tiny", )" + kUser + R"(, "max_tokens": 2, "max_tokens": 4, STREAM})",
         R"({"model": "tiny", )" + kUser + R"(, "max_tokens": 4, STREAM})", true},
        {"both token limits", "/v1/chat/completions",
         R"({"model": "tiny", )" + kUser + R"(, "max_completion_tokens": 4, "max_tokens": 3, STREAM})", "", true},
        {"max_completion_tokens", "/v1/chat/completions",
         R"({"model": "tiny", )" + kUser + R"(, "max_completion_tokens": 4, STREAM})",
         R"({"model": "tiny", )" + kUser + R"(, "max_completion_tokens": 4, "max_tokens": 4, STREAM})", false},
        {"numbers, escapes and a repeated member written again", "/v1/chat/completions",
         R"({"model": "tiny", )" + kUser + R"(, "max_completion_tokens": 4, STREAM, "x": )" + kNumbers + "}",
         R"({"model": "tiny", )" + kUser + R"(, "max_completion_tokens": 4, "max_tokens": 4, STREAM, "x": )" +
             kNumbers + "}",
         false},
        {"a tool bound dropped", "/v1/chat/completions",
         R"({"model": "tiny", )" + kUser + R"(, "tools": )" + kTools + ", STREAM}",
         R"({"model": "tiny", )" + kUser + R"(, "tools": )" + kToolsDropped + ", STREAM}", false},
        {"a tool bound kept", "/v1/chat/completions",
         R"({"model": "tiny", )" + kUser + R"(, "tools": )" + kSmallTools + ", STREAM}", "", true},
        {"the model by another name", "/v1/chat/completions", R"({"model": "tiny:latest", )" + kUser + ", STREAM}",
         R"({"model": "tiny", )" + kUser + ", STREAM}", false},
        {"a null the route drops", "/v1/chat/completions",
         R"({"model": "tiny", )" + kUser + R"(, "tools": null, STREAM})", R"({"model": "tiny", )" + kUser + ", STREAM}",
         false},
        {"thinking switched off", "/v1/chat/completions",
         R"({"model": "tiny", )" + kUser + R"(, "enable_thinking": false, STREAM})", kThinkingOff, false},
        {"thinking left on", "/v1/chat/completions",
         R"({"model": "tiny", )" + kUser + R"(, "enable_thinking": true, STREAM})",
         R"({"model": "tiny", )" + kUser + ", STREAM}", false},
        {"thinking switched off by its other name", "/v1/chat/completions",
         R"({"model": "tiny", )" + kUser + R"(, "thinking": {"type": "disabled"}, STREAM})", kThinkingOff, false},
        {"thinking left on by its other name", "/v1/chat/completions",
         R"({"model": "tiny", )" + kUser + R"(, "thinking": true, STREAM})",
         R"({"model": "tiny", )" + kUser + ", STREAM}", false},
        {"a byte order mark", "/v1/chat/completions", "\xEF\xBB\xBF{\"model\": \"tiny\", " + kUser + ", STREAM}", "",
         false},
        {"a NUL byte after the object", "/v1/chat/completions",
         std::string("{\"model\": \"tiny\", ") + kUser + ", STREAM}" + std::string(1, '\0') + "junk", "", false},
        {"a completion", "/v1/completions", R"({"model": "tiny", "prompt": "hi", "max_tokens": 4, STREAM})", "", true},
        {"a completion's max_completion_tokens", "/v1/completions",
         R"({"model": "tiny", "prompt": "hi", "max_completion_tokens": 4, STREAM})",
         R"({"model": "tiny", "prompt": "hi", "max_completion_tokens": 4, "max_tokens": 4, STREAM})", false, PlainOnly},
        {"a streamed completion's max_completion_tokens", "/v1/completions",
         R"({"model": "tiny", "prompt": "hi", "max_completion_tokens": 4, STREAM})", "", true, StreamedOnly},
        {"a Responses request", "/v1/responses", R"({"model": "tiny", "input": "hi", STREAM})", "", true, PlainOnly},
        {"a Responses tool bound dropped", "/v1/responses",
         R"({"model": "tiny", "input": "hi", "tools": )" + kTools + ", STREAM}",
         R"({"model": "tiny", "input": "hi", "tools": )" + kToolsDropped + ", STREAM}", false, PlainOnly},
        {"a Responses max_completion_tokens", "/v1/responses",
         R"({"model": "tiny", "input": "hi", "max_completion_tokens": 4, STREAM})", "", true, PlainOnly},
    };
    for (const Case& c : cases) {
        for (const bool stream : {false, true}) {
            // Skips the run a row does not cover, so each row is sent once or twice.
            if ((c.modes == PlainOnly && stream) || (c.modes == StreamedOnly && !stream)) continue;
            SCOPED_TRACE(std::string(c.name) + (stream ? ", streamed" : ", plain"));
            const std::string member = stream ? R"("stream": true)" : R"("stream": false)";
            // The mark is filled in for the body and for the expected text with the same member,
            // so the two cannot differ in "stream".
            const std::string body = replaced(c.body, member);
            const json echo = child_echo(c.path, body, stream);
            // The failed reply was already recorded in child_echo; going on here keeps one bad row
            // from hiding the others.
            if (echo.is_null()) continue;
            // An empty expectation stands for the sent body itself. This also works for the rows
            // with odd bytes: the parser passes over a leading byte order mark and takes a NUL
            // byte as the end of the input, so the junk after it is not read.
            const std::string expected = c.expected.empty() ? body : replaced(c.expected, member);
            // Compares documents, so spacing and member order do not count. Nor does the kind of a
            // number: nlohmann::json holds 1 and 1.0 to be equal. The text checks below are what
            // catch such a change.
            EXPECT_EQ(echo["request"], json::parse(expected));
            // The plain paths write every body again.
            const bool as_sent = c.as_sent && nimbo::kFastPaths;
            // Works in both directions: a row marked as sent fails if a byte differs, and a row
            // marked as rewritten fails if the client's text went through unchanged. Where
            // kFastPaths is false, as_sent is false for all rows, and rows that change nothing are
            // expected in rewritten form too.
            EXPECT_EQ(echo["body_text"] == body, as_sent) << echo["body_text"];
            // Written again, the body reads as the parser's document of it does.
            if (!as_sent) {
                // dump() writes no spaces, sorts the members by name and keeps the last of a
                // repeated one, so this pins the exact text. In kNumbers, 1e2 becomes 100.0, {"k":
                // 1, "k": 2.5} becomes {"k":2.5}, and 18446744073709551615 stays an integer while
                // the next number up, too large for 64 bits, turns into a float.
                EXPECT_EQ(echo["body_text"], json::parse(expected).dump());
            }
        }
    }
}

// Rows that expect a fault in "model" often send 5 for it as a probe: an answer that names 'model'
// proves that the rest of the body was parsed and accepted up to that check, without any model
// being run. The rows for a byte order mark, for text after a NUL byte and for the deepest nesting
// allowed all rely on this.
TEST_F(RequestBodiesTest, BadBodiesAreAnsweredAsBefore) {
    // Shared by the rows that go past the limit. The object itself is one level: with 511 arrays
    // inside it the depth is 512 and the body is read, with 512 arrays it is 513 and this answer
    // comes back. It has no parser position in it, because the depth is refused ahead of the
    // parser.
    const char* const kTooDeep =
        R"({"error":{"code":"invalid_json","message":"Invalid JSON in request body: nesting deeper than 512 levels","type":"invalid_request_error"}})";
    // Each answer pins which check speaks first. With "model": 5, "messages": "hi" and
    // "max_tokens": 0 together, 'messages' is named, so it is checked before the other two,
    // whatever their order in the body. Elements are counted from 0: in the embeddings input [[1,
    // 2], [3, "a"]] the fault is 'input[1][1]'. Numbers fail at two stages: 99999999999999999999
    // is parsed as a float and then fails the range, while 1e400 overflows in the parser and is
    // reported as invalid JSON.
    struct Case {
        const char* path;
        // Holds the exact bytes to post. The NUL inside the model name follows 13 characters,
        // {"model": "ti, which is why its message gives column 14.
        std::string body;
        int status;
        // The whole reply body as text, with its members in sorted order and without spaces. It is
        // a C string, so an expected answer cannot hold a NUL byte; the message about one spells
        // it <U+0000>.
        const char* answer;
    } cases[] = {
        {"/v1/chat/completions", R"({"model": "tiny", "messages": "hi"})", 400,
         R"({"error":{"code":"invalid_argument","message":"Invalid value for 'messages': expected array","type":"invalid_request_error"}})"},
        {"/v1/chat/completions", R"({"model": "tiny", )" + kUser + R"(, "max_tokens": "4"})", 400,
         R"({"error":{"code":"invalid_argument","message":"Invalid value for 'max_tokens': expected integer from 1 to 2147483647","type":"invalid_request_error"}})"},
        {"/v1/chat/completions", R"({"model": "tiny", )" + kUser + R"(, "max_completion_tokens": -1})", 400,
         R"({"error":{"code":"invalid_argument","message":"Invalid value for 'max_completion_tokens': expected integer from 1 to 2147483647","type":"invalid_request_error"}})"},
        {"/v1/chat/completions", R"({"model": "tiny", )" + kUser + R"(, "tools": 5})", 400,
         R"({"error":{"code":"invalid_argument","message":"Invalid value for 'tools': expected array","type":"invalid_request_error"}})"},
        {"/v1/chat/completions", R"({"model": "tiny", "messages": [{"content": "hi"}]})", 400,
         R"({"error":{"code":"invalid_argument","message":"Invalid value for 'messages[0]': expected object with 'role'","type":"invalid_request_error"}})"},
        {"/v1/chat/completions", R"({"model": 5, )" + kUser + "}", 400,
         R"({"error":{"code":"invalid_argument","message":"Invalid value for 'model': expected string","type":"invalid_request_error"}})"},
        {"/v1/chat/completions", R"({)" + kUser + "}", 400,
         R"({"error":{"code":"missing_argument","message":"Missing required argument 'model'","type":"invalid_request_error"}})"},
        {"/v1/chat/completions", R"({"model": "nope", )" + kUser + "}", 404,
         R"({"error":{"code":"model_not_found","message":"Model 'nope' was not found. Models here include: 'tiny'. GET /v1/models lists the downloaded models, and GET /v1/models?show_all=true every model there is.","param":"model","requested_model":"nope","type":"model_not_found"}})"},
        {"/v1/chat/completions", R"({"model": "tiny", )" + kUser, 400,
         R"({"error":{"code":"invalid_json","message":"Invalid JSON in request body: [json.exception.parse_error.101] parse error at line 1, column 66: syntax error while parsing object - unexpected end of input; expected '}'","type":"invalid_request_error"}})"},
        {"/v1/chat/completions", R"([{"model": "tiny"}])", 400,
         R"({"error":{"code":"invalid_json","message":"Request body must be a JSON object","type":"invalid_request_error"}})"},
        {"/v1/chat/completions", "", 400,
         R"({"error":{"code":"invalid_json","message":"Request body is required but was empty","type":"invalid_request_error"}})"},
        {"/v1/chat/completions", R"({"model": "tiny", )" + kUser + R"(, "stream": "yes"})", 400,
         R"({"error":{"code":"invalid_argument","message":"Invalid value for 'stream': expected boolean","type":"invalid_request_error"}})"},
        {"/v1/completions", R"({"model": "tiny", "prompt": 5})", 400,
         R"({"error":{"code":"invalid_argument","message":"Invalid value for 'prompt': expected string or array","type":"invalid_request_error"}})"},
        {"/v1/completions", R"({"model": "tiny"})", 400,
         R"({"error":{"code":"missing_argument","message":"Missing required argument 'prompt'","type":"invalid_request_error"}})"},
        {"/v1/responses", R"({"model": "tiny", "input": 5})", 400,
         R"({"error":{"code":"invalid_argument","message":"Invalid value for 'input': expected string or array","type":"invalid_request_error"}})"},
        // Several faults: the first argument of the route's list is named, then the first failing element.
        {"/v1/chat/completions", R"({"model": 5, "messages": "hi", "max_tokens": 0})", 400,
         R"({"error":{"code":"invalid_argument","message":"Invalid value for 'messages': expected array","type":"invalid_request_error"}})"},
        {"/v1/chat/completions", R"({"max_tokens": 0, "messages": [{"role": "user"}, {"content": 1}, {"role": 2}]})",
         400,
         R"({"error":{"code":"invalid_argument","message":"Invalid value for 'messages[1]': expected object with 'role'","type":"invalid_request_error"}})"},
        {"/v1/chat/completions", R"({"model": "tiny", "messages": [{"role": "user", "content": "a"}, {"role": 7}]})",
         400,
         R"({"error":{"code":"invalid_argument","message":"Invalid value for 'messages[1].role': expected string","type":"invalid_request_error"}})"},
        {"/v1/chat/completions", R"({"model": "tiny", "messages": [["role"]]})", 400,
         R"({"error":{"code":"invalid_argument","message":"Invalid value for 'messages[0]': expected object with 'role'","type":"invalid_request_error"}})"},
        {"/v1/chat/completions", R"({"model": "tiny", "messages": [null]})", 400,
         R"({"error":{"code":"invalid_argument","message":"Invalid value for 'messages[0]': expected object with 'role'","type":"invalid_request_error"}})"},
        // Nulls: a member that takes no null is dropped, so a required one is missing.
        {"/v1/chat/completions", R"({"model": "tiny", "messages": null})", 400,
         R"({"error":{"code":"missing_argument","message":"Missing required argument 'messages'","type":"invalid_request_error"}})"},
        {"/v1/chat/completions", R"({"model": null, )" + kUser + "}", 400,
         R"({"error":{"code":"missing_argument","message":"Missing required argument 'model'","type":"invalid_request_error"}})"},
        {"/v1/chat/completions", R"({"model": "tiny", )" + kUser + R"(, "max_tokens": null, "stream": "no"})", 400,
         R"({"error":{"code":"invalid_argument","message":"Invalid value for 'stream': expected boolean","type":"invalid_request_error"}})"},
        // Numbers: integral floats are integers, huge ones fail the range or the parse.
        {"/v1/chat/completions", R"({"model": "tiny", )" + kUser + R"(, "max_tokens": 4.5})", 400,
         R"({"error":{"code":"invalid_argument","message":"Invalid value for 'max_tokens': expected integer from 1 to 2147483647","type":"invalid_request_error"}})"},
        {"/v1/chat/completions", R"({"model": "tiny", )" + kUser + R"(, "max_tokens": 2147483648})", 400,
         R"({"error":{"code":"invalid_argument","message":"Invalid value for 'max_tokens': expected integer from 1 to 2147483647","type":"invalid_request_error"}})"},
        {"/v1/chat/completions", R"({"model": "tiny", )" + kUser + R"(, "max_tokens": 99999999999999999999})", 400,
         R"({"error":{"code":"invalid_argument","message":"Invalid value for 'max_tokens': expected integer from 1 to 2147483647","type":"invalid_request_error"}})"},
        {"/v1/chat/completions", R"({"model": "tiny", )" + kUser + R"(, "max_tokens": 1e400})", 400,
         R"({"error":{"code":"invalid_json","message":"Invalid JSON in request body: [json.exception.out_of_range.406] number overflow parsing '1e400'","type":"invalid_request_error"}})"},
        {"/v1/chat/completions", R"({"model": "tiny", )" + kUser + R"(, "ctx_size": 1.5})", 400,
         R"({"error":{"code":"invalid_argument","message":"Invalid value for 'ctx_size': expected integer","type":"invalid_request_error"}})"},
        {"/v1/chat/completions", R"({"model": "tiny", )" + kUser + R"(, "max_completion_tokens": true})", 400,
         R"({"error":{"code":"invalid_argument","message":"Invalid value for 'max_completion_tokens': expected integer from 1 to 2147483647","type":"invalid_request_error"}})"},
        // Wrong types of the other checked members.
        {"/v1/chat/completions", R"({"model": "tiny", )" + kUser + R"(, "enable_thinking": "no"})", 400,
         R"({"error":{"code":"invalid_argument","message":"Invalid value for 'enable_thinking': expected boolean","type":"invalid_request_error"}})"},
        {"/v1/chat/completions", R"({"model": "tiny", )" + kUser + R"(, "route_trace": 1})", 400,
         R"({"error":{"code":"invalid_argument","message":"Invalid value for 'route_trace': expected boolean","type":"invalid_request_error"}})"},
        {"/v1/chat/completions", R"({"model": "tiny", )" + kUser + R"(, "tools": {}})", 400,
         R"({"error":{"code":"invalid_argument","message":"Invalid value for 'tools': expected array","type":"invalid_request_error"}})"},
        // A repeated member: the last one counts.
        {"/v1/chat/completions", R"({"model": "tiny", "model": 5, )" + kUser + "}", 400,
         R"({"error":{"code":"invalid_argument","message":"Invalid value for 'model': expected string","type":"invalid_request_error"}})"},
        {"/v1/chat/completions", R"({"messages": [], "model": "tiny", "messages": 3})", 400,
         R"({"error":{"code":"invalid_argument","message":"Invalid value for 'messages': expected array","type":"invalid_request_error"}})"},
        // A byte order mark is passed over; the parse stops at a NUL byte.
        {"/v1/chat/completions",
         "\xEF\xBB\xBF"
         R"({"model": 5, )" +
             kUser + "}",
         400,
         R"({"error":{"code":"invalid_argument","message":"Invalid value for 'model': expected string","type":"invalid_request_error"}})"},
        {"/v1/chat/completions", R"({"model": 5, )" + kUser + "}" + std::string(1, '\0') + "x", 400,
         R"({"error":{"code":"invalid_argument","message":"Invalid value for 'model': expected string","type":"invalid_request_error"}})"},
        {"/v1/chat/completions", R"({"model": "ti)" + std::string(1, '\0') + R"(ny", )" + kUser + "}", 400, R"({"error":{"code":"invalid_json","message":"Invalid JSON in request body: [json.exception.parse_error.101] parse error at line 1, column 14: syntax error while parsing value - invalid string: control character U+0000 (NUL) must be escaped to \\u0000; last read: '\"ti<U+0000>'","type":"invalid_request_error"}})"},
        // Nesting: 512 levels are read, more are refused before any parse, even past a fault or a NUL byte.
        {"/v1/chat/completions",
         R"({"model": 5, )" + kUser + R"(, "x": )" + std::string(511, '[') + std::string(511, ']') + "}", 400,
         R"({"error":{"code":"invalid_argument","message":"Invalid value for 'model': expected string","type":"invalid_request_error"}})"},
        {"/v1/chat/completions",
         R"({"model": 5, )" + kUser + R"(, "x": )" + std::string(512, '[') + std::string(512, ']') + "}", 400,
         kTooDeep},
        {"/v1/chat/completions", R"({"model": "tiny", "a": x, "b": )" + std::string(600, '[') + "}", 400, kTooDeep},
        {"/v1/chat/completions", R"({"model": 5, )" + kUser + "}" + std::string(1, '\0') + std::string(600, '['), 400,
         kTooDeep},
        {"/v1/completions", R"({"model": "tiny", "prompt": "a", "max_tokens": -5})", 400,
         R"({"error":{"code":"invalid_argument","message":"Invalid value for 'max_tokens': expected integer from 1 to 2147483647","type":"invalid_request_error"}})"},
        {"/v1/completions", R"({"model": "tiny", "prompt": null})", 400,
         R"({"error":{"code":"missing_argument","message":"Missing required argument 'prompt'","type":"invalid_request_error"}})"},
        {"/v1/responses", R"({"model": "tiny", "input": "a", "max_output_tokens": 0})", 400,
         R"({"error":{"code":"invalid_argument","message":"Invalid value for 'max_output_tokens': expected integer from 1 to 2147483647","type":"invalid_request_error"}})"},
        {"/v1/responses", R"({"model": "tiny", "input": "a", "previous_response_id": 5})", 400,
         R"({"error":{"code":"invalid_argument","message":"Invalid value for 'previous_response_id': expected string","type":"invalid_request_error"}})"},
        {"/v1/embeddings", R"({"model": "tiny", "input": []})", 400,
         R"({"error":{"code":"invalid_argument","message":"Invalid value for 'input': expected non-empty string or array","type":"invalid_request_error"}})"},
        {"/v1/embeddings", R"({"model": "tiny", "input": [[1, 2], [3, "a"]]})", 400,
         R"({"error":{"code":"invalid_argument","message":"Invalid value for 'input[1][1]': expected integer from 0 to 2147483647","type":"invalid_request_error"}})"},
        {"/v1/embeddings", R"({"model": "tiny", "input": [{}]})", 400,
         R"({"error":{"code":"invalid_argument","message":"Invalid value for 'input[0]': expected string, integer or array from 0 to 2147483647","type":"invalid_request_error"}})"},
        {"/v1/embeddings", R"({"model": "tiny", "input": "a", "ctx_size": "big"})", 400,
         R"({"error":{"code":"invalid_argument","message":"Invalid value for 'ctx_size': expected integer","type":"invalid_request_error"}})"},
    };
    for (const Case& c : cases) {
        // The rows have no names, so a failure is traced by the path and the body it came from.
        SCOPED_TRACE(c.path + std::string(" ") + c.body);
        const auto reply = post_text(c.path, c.body);
        // Fatal, because the next two lines read through reply and there would be nothing behind
        // it. A wrong status or answer does not stop the loop.
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        // An exact comparison of text, so a reworded message, another error code, a reordered or
        // an added member all show up here.
        EXPECT_EQ(reply->body, c.answer);
    }
}
