/*
 * Holds the reply readers to the result of a whole nlohmann parse: the same bytes go through the
 * reader under test and through json::parse with the reference telemetry functions, and the two
 * must agree. The bytes come from a list of handwritten replies, from damaged copies of a few of
 * them, and from a generator of random replies with fixed seeds. read_alike compares the facts
 * reply by reply and, once they all match, passes the same list to logged_alike, which compares
 * the captured log lines. Stream events are checked separately, against a record that already
 * holds values, so that fields an event leaves alone can be told from those it sets.
 */
#include "server/backends/reply_facts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/damaged_json.h"
#include "tests/support/log_capture.h"
#include "tests/support/random_json.h"

using nimbo::ReplyFacts;
using nimbo::ReplyMember;
using nlohmann::json;

namespace {

// The whole-document reading the replies were read with before, kept as the
// reference: the parsed reply's lookups and telemetry_from_response.
ReplyMember member_of(const json& reply, const char* name) {
    // The parse keeps the last of repeated members, so {"model":"tiny","model":5} gives Other here
    // although a string came first. The caller passes only objects.
    const auto it = reply.find(name);
    if (it == reply.end()) return ReplyMember::Absent;
    // A null member is kept apart from a missing one: {"error":null} gives Null, while {} gives
    // Absent.
    if (it->is_null()) return ReplyMember::Null;
    return it->is_string() ? ReplyMember::String : ReplyMember::Other;
}

// Makes a reply readable in a failure message, since many test replies hold control bytes or
// broken UTF-8. Bytes 0x20 to 0x7E pass unchanged and others become \x with two hex digits, so
// 0xC3 prints as \xc3. A backslash in the text also passes unchanged, so the output is meant for
// reading and not for decoding back.
std::string printable(std::string_view text) {
    std::string out;
    for (const char c : text) {
        // Where plain char is signed, 0xC3 would be negative, and the shift below would then give
        // a negative index into kHex.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F) {
            out += c;
        } else {
            static const char kHex[] = "0123456789abcdef";
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        }
    }
    return out;
}

// Compares the stored bytes instead of the values, so 0.0 and -0.0 count as different, which ==
// would let pass. Two NaNs with the same bits count as equal.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The debug lines the replies' odd values are skipped with, as the walk or
// the whole parse reads them.
std::vector<std::string> lines_read(const std::vector<std::string>& replies, bool walked) {
    // The capture is set up before the first reply is read. The lines of all the replies end up in
    // one list with nothing to mark which reply gave which line, so finding the reply takes a
    // second reading, one body at a time.
    nimbo::testing::LogCapture log;
    for (const std::string& body : replies) {
        if (walked) {
            // Fresh facts for each reply, so nothing read from one carries into the next. The
            // return value is dropped because read_alike has already compared it.
            ReplyFacts facts;
            nimbo::read_reply_facts(body, facts);
            continue;
        }
        // The false turns exceptions off: text that does not parse comes back as a discarded
        // value.
        const json parsed = json::parse(body, nullptr, false);
        // Called only for the lines it logs; the telemetry it returns is not needed here. Replies
        // that are no object are skipped, so the walk must log nothing for them either.
        if (!parsed.is_discarded() && parsed.is_object()) nimbo::telemetry_from_response(parsed);
    }
    return log.messages();
}

// Compares the whole list at once, which needs only two captures when all is well. Only after a
// difference is each reply read alone, both ways, to name the first one that logs differently.
bool logged_alike(const std::vector<std::string>& replies) {
    if (lines_read(replies, true) == lines_read(replies, false)) return true;
    for (const std::string& body : replies) {
        const std::vector<std::string> walked = lines_read({body}, true);
        const std::vector<std::string> parsed = lines_read({body}, false);
        if (walked == parsed) continue;
        std::string lines;
        for (const auto& line : walked) lines += "\n  walked: " + line;
        for (const auto& line : parsed) lines += "\n  parsed: " + line;
        ADD_FAILURE() << "logged apart for " << printable(body) << lines;
        return false;
    }
    // Reached when the lists differ as a whole but no single reply differs by itself. No reply can
    // be named then, but the false still fails the caller's EXPECT_TRUE.
    return false;
}

// Stops at the first reply that differs, so a fault shared by thousands of random replies gives
// one message and not thousands.
bool read_alike(const std::vector<std::string>& replies) {
    for (const std::string& body : replies) {
        const json parsed = json::parse(body, nullptr, false);
        // The reader must return true exactly when the parse succeeds and gives an object. An
        // array, a bare string, null, empty text and broken JSON must all be refused.
        const bool object = !parsed.is_discarded() && parsed.is_object();
        ReplyFacts facts;
        const bool read = nimbo::read_reply_facts(body, facts);
        if (read != object) {
            ADD_FAILURE() << "read " << read << " for " << printable(body);
            return false;
        }
        // Both sides refused the reply here, and what the facts then hold is not compared.
        if (!object) continue;
        const nimbo::StreamingProxy::TelemetryData expected = nimbo::telemetry_from_response(parsed);
        const nimbo::StreamingProxy::TelemetryData& got = facts.usage;
        const ReplyMember model = member_of(parsed, "model");
        // The expected flag comes from the bytes alone. The parser skips a leading byte order mark
        // and takes a NUL for the end of input, so a reply with either can still parse as an
        // object but must not be reported as bare. front() is valid because a body that parsed as
        // an object is not empty.
        const bool bare = body.front() != '\xEF' && body.find('\0') == std::string::npos;
        // The name is compared only when the model is a string. The test before it is also what
        // keeps parsed["model"] valid, because operator[] on a const json must not be used with a
        // name the object lacks. Counts are compared with ==, the two floating-point figures by
        // their bits, so a lost minus sign on zero is noticed.
        const bool alike = facts.bare == bare && facts.model == model &&
                           (model != ReplyMember::String || facts.model_name == parsed["model"]) &&
                           facts.error == member_of(parsed, "error") && facts.choices == parsed.contains("choices") &&
                           facts.usage_or_timings == (parsed.contains("usage") || parsed.contains("timings")) &&
                           got.input_tokens == expected.input_tokens && got.output_tokens == expected.output_tokens &&
                           got.prompt_tokens == expected.prompt_tokens && got.cached_tokens == expected.cached_tokens &&
                           same_bits(got.time_to_first_token, expected.time_to_first_token) &&
                           same_bits(got.tokens_per_second, expected.tokens_per_second);
        if (alike) continue;
        // Figures are printed as got/expected pairs. The model, error, choices, usage and bare
        // values are printed only as they were read, so their expected values have to be worked
        // out from the reply text at the start of the message.
        ADD_FAILURE() << printable(body) << "\nmodel " << static_cast<int>(facts.model) << " " << facts.model_name
                      << ", error " << static_cast<int>(facts.error) << ", choices " << facts.choices << ", usage "
                      << facts.usage_or_timings << ", bare " << facts.bare << "\nin " << got.input_tokens << "/"
                      << expected.input_tokens << " out " << got.output_tokens << "/" << expected.output_tokens
                      << " prompt " << got.prompt_tokens << "/" << expected.prompt_tokens << " cached "
                      << got.cached_tokens << "/" << expected.cached_tokens << " ttft " << got.time_to_first_token
                      << "/" << expected.time_to_first_token << " tps " << got.tokens_per_second << "/"
                      << expected.tokens_per_second;
        return false;
    }
    // The log lines are compared last, once every reply is known to give the same facts both ways.
    return logged_alike(replies);
}

// As llama-server answers a plain chat, a completion and a Responses request.
const std::string kChat =
    R"({"choices":[{"finish_reason":"length","index":0,"message":{"role":"assistant","content":"caf\u00e9 \"x\"",)"
    R"("reasoning_content":"r"}}],"created":1735000000,"model":"tiny","system_fingerprint":"b1-x",)"
    R"("object":"chat.completion","usage":{"completion_tokens":16,"prompt_tokens":12,"total_tokens":28,)"
    R"("prompt_tokens_details":{"cached_tokens":3}},"id":"chatcmpl-1","timings":{"cache_n":3,"prompt_n":9,)"
    R"("prompt_ms":1.25,"prompt_per_token_ms":0.1,"predicted_n":16,"predicted_ms":20.5,)"
    R"("predicted_per_second":780.487804878}})";
// Has no cached count in either block, and gives predicted_per_second as 1e3, a number with an
// exponent and no decimal point.
const std::string kCompletion =
    R"({"choices":[{"text":" t","index":0,"logprobs":null,"finish_reason":"length"}],"created":1,)"
    R"("model":"tiny","object":"text_completion","usage":{"completion_tokens":1,"prompt_tokens":2,)"
    R"("total_tokens":3},"id":"cmpl-1","timings":{"prompt_n":2,"prompt_ms":0.5,"predicted_n":1,)"
    R"("predicted_per_second":1e3}})";
// Names its counts input_tokens and output_tokens, keeps the cached count in input_tokens_details,
// and has no timings block, so its figures come from usage alone.
const std::string kResponses =
    R"({"completed_at":1,"created_at":1,"id":"resp_1","model":"tiny","object":"response","output":[)"
    R"({"content":[{"type":"output_text","annotations":[],"logprobs":[],"text":"hi"}],"id":"msg_1",)"
    R"("role":"assistant","status":"completed","type":"message"}],"status":"completed","usage":{)"
    R"("input_tokens":7,"output_tokens":2,"total_tokens":9,"input_tokens_details":{"cached_tokens":0}}})";

// A block of `count` members "m0" ... before `tail`, its last members.
std::string block_of(int count, const std::string& tail) {
    // Every numbered member is followed by a comma, so `tail` must hold at least one member or the
    // result is not valid JSON. For example, block_of(2, "\"x\":1") gives {"m0":0,"m1":1,"x":1}.
    std::string text = "{";
    for (int i = 0; i < count; ++i) text += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    return text + tail + "}";
}

// A 1 in `depth` containers, each opened with `open` and closed with `close`.
std::string nested(int depth, std::string_view open, std::string_view close) {
    // nested(2, "[", "]") gives [[1]]. With {"a": as the opening, each level is an object with one
    // member, and the 1 in the middle is the innermost value.
    std::string text;
    for (int i = 0; i < depth; ++i) text += open;
    text += "1";
    for (int i = 0; i < depth; ++i) text += close;
    return text;
}

// Replies of every kind the readers must read alike.
std::vector<std::string> replies_of_every_kind() {
    // String literals with no comma between them are joined by the compiler into one reply, which
    // is how long replies are split over lines; leaving out a comma would quietly merge two cases.
    // The reply with a NUL is built with an explicit length of 8, because a plain C string would
    // end at that byte. Integers beyond 64 bits are stored by the parser as doubles:
    // 18446744073709551615 stays an unsigned integer, while 18446744073709551616 does not.
    std::vector<std::string> replies = {
        kChat, kCompletion, kResponses, "{}", " {\"model\":null} ",
        // The members that decide, in every shape, repeated, or named with escapes.
        R"({"model":"a","model":"tiny"})", R"({"model":"tiny","model":5})", R"({"model":["tiny"]})",
        R"({"mod\u0065l":"t\u00e9ny\ud83d\ude00"})", R"({"model":"t\"i\\n\/y"})", R"({"error":null})",
        R"({"error":{"message":"m","type":"t"}})", R"({"error":"text"})", R"({"error":false,"error":null})",
        R"({"choices":null})", R"({"choices":5,"model":"m"})",
        // Containers nested far deeper than the compact reading follows them, whole or one short.
        "{\"choices\":" + nested(100000, "[", "]") + ",\"model\":\"m\"}",
        "{\"choices\":" + nested(100000, "[", "]").substr(1) + ",\"model\":\"m\"}",
        "{\"choices\":" + nested(100000, "{\"a\":", "}") + ",\"model\":\"m\"}",
        // Usage and timings of every kind the counts and times may be given as.
        R"({"usage":{"prompt_tokens":true,"completion_tokens":false,"prefill_duration_ttft":true,)"
        R"("decoding_speed_tps":false}})",
        R"({"usage":{"prompt_tokens":"12","input_tokens":5,"completion_tokens":null,"output_tokens":4}})",
        R"({"usage":{"input_tokens":5.9,"output_tokens":-4.5,"prefill_duration_ttft":0.25,)"
        R"("decoding_speed_tps":1e308}})",
        R"({"usage":{"prompt_tokens":1e30,"completion_tokens":-1e30,"input_tokens":3}})",
        R"({"usage":{"prompt_tokens":18446744073709551616,"completion_tokens":9223372036854775807}})",
        R"({"usage":{"prompt_tokens":-9223372036854775809,"completion_tokens":2147483648}})",
        R"({"usage":{"prompt_tokens":1e-400,"completion_tokens":-0,"decoding_speed_tps":9007199254740993}})",
        R"({"usage":{"prompt_tokens_details":{"cached_tokens":true},"input_tokens_details":{"cached_tokens":4}}})",
        R"({"usage":{"prompt_tokens_details":{"cached_tokens":2.5},"input_tokens_details":{"cached_tokens":4}}})",
        R"({"usage":{"prompt_tokens_details":[],"input_tokens_details":{"cached_tokens":null}}})",
        R"({"usage":{"prompt_tokens_details":{"cached_tokens":1},"prompt_tokens_details":{}}})",
        R"({"usage":{"prompt_tokens":1},"usage":{"completion_tokens":2}})", R"({"usage":[1,2]})",
        R"({"usage":null,"timings":"t"})",
        R"({"timings":{"prompt_n":true,"predicted_n":2.5,"prompt_ms":true,)"
        R"("predicted_per_second":"fast","cache_n":true}})",
        R"({"timings":{"cache_n":7,"prompt_n":1,"predicted_n":2,"prompt_ms":3000}})",
        R"({"usage":{"prompt_tokens":1,"completion_tokens":2},"timings":{"prompt_n":3}})",
        // Blocks inside "response", read only where the top level has none.
        R"({"response":{"usage":{"input_tokens":3,"output_tokens":4},"timings":{"predicted_n":5}}})",
        R"({"usage":5,"response":{"usage":{"input_tokens":3}}})",
        R"({"response":{"usage":{"input_tokens":3}},"response":[]})",
        R"({"response":{"usage":{"input_tokens":3}},"response":{"timings":{"prompt_n":1}}})",
        R"({"response":"r","timings":{"prompt_n":1}})", R"({"timings":{"prompt_n":1},"response":{"usage":{}}})",
        // Text the parser refuses or takes for the end.
        "\xEF\xBB\xBF" + kChat, "\xEF\xBB" + kChat, kChat + std::string("\0garbage", 8), kChat + " x", kChat + kChat,
        "[" + kChat + "]", R"("text")", "null", "", "{\"model\":\"caf\xC3\"}", R"({"model":"\ud83d"})",
        R"({"usage":{"prompt_tokens":1e400}})", R"({"a":1,})",
        // Numbers at the edges of each type the parser gives them.
        R"({"usage":{"prompt_tokens":0,"completion_tokens":-0,"prefill_duration_ttft":-0.0,"decoding_speed_tps":0e0}})",
        R"({"usage":{"prompt_tokens":18446744073709551615,"completion_tokens":-9223372036854775808}})",
        R"({"usage":{"prompt_tokens":123456789012345678901234567890,"completion_tokens":-92233720368547758090}})",
        R"({"usage":{"prompt_tokens":2147483647.9,"completion_tokens":-2147483648.9,"input_tokens":7}})",
        R"({"usage":{"prompt_tokens":1E2,"completion_tokens":1e+2,"prefill_duration_ttft":1e-2}})",
        R"({"usage":{"prompt_tokens":9007199254740993.0,"decoding_speed_tps":0.1e1}})",
        R"({"timings":{"prompt_ms":1.845,"predicted_per_second":579.3742757821552,"prompt_n":1.5e1,"predicted_n":-2.5}})",
        R"({"timings":{"prompt_ms":4.9e-324,"predicted_per_second":2.2250738585072014e-308}})",
        R"({"timings":{"prompt_ms":1e-320,"predicted_per_second":2.4e-324,"cache_n":1e-400}})",
        R"({"timings":{"prompt_ms":1.7976931348623157e308,"predicted_per_second":1.7976931348623158e308}})",
        R"({"timings":{"prompt_ms":1.7976931348623159e308}})",
        R"({"timings":{"prompt_ms":0.00000000000000000000000000000012345678901234567890123,)"
        R"("predicted_per_second":123456789012345678901234567890.123456789e-10}})",
        R"({"timings":{"prompt_ms":100000000000000000000000000000000000000001e-40,"prompt_n":-1e-7}})",
        R"({"timings":{"prompt_ms":"1.5","predicted_per_second":null,"prompt_n":"3","cache_n":[1]}})",
        R"({"timings":{"prompt_n":{"n":1},"predicted_n":[],"prompt_ms":{},"predicted_per_second":[2]}})",
        // Integers of 308 to 310 digits, a double's range ending among them, with no exponent to tell it.
        "{\"usage\":{\"prompt_tokens\":" + std::string(308, '9') + "}}",
        "{\"usage\":{\"prompt_tokens\":-" + std::string(309, '9') + "}}",
        "{\"usage\":{\"prompt_tokens\":1" + std::string(308, '0') + ".5}}",
        "{\"timings\":{\"prompt_n\":1" + std::string(309, '0') + ",\"cache_n\":1}}",
        "{\"usage\":{\"prompt_tokens_details\":{\"cached_tokens\":" + std::string(309, '9') + "}}}",
        // Names written with escapes.
        R"({"usage":{"prompt_tok\u0065ns":5,"completion_tokens":2,"compl\u0065tion_tokens":3}})",
        R"({"timings":{"prompt\u005fn":3,"prompt_n":4},"usage":{"\u0070rompt_tokens_details":{"cached_tokens":1}}})",
        // Details objects in many forms.
        R"({"usage":{"prompt_tokens_details":{"cached_tokens":5,"audio_tokens":0}}})",
        R"({"usage":{"prompt_tokens_details":{"audio_tokens":0},"input_tokens_details":{"cached_tokens":4}}})",
        R"({"usage":{"prompt_tokens_details":{"cached_tokens":"5"},"input_tokens_details":{"cached_tokens":4}}})",
        R"({"usage":{"prompt_tokens_details":{"cached_tokens":false},"input_tokens_details":{"cached_tokens":4}}})",
        R"({"usage":{"input_tokens_details":{"cached_tokens":4},"prompt_tokens_details":{"cached_tokens":null}}})",
        R"({"usage":{"prompt_tokens_details":{"cached_tokens":5,"cached_tokens":6}}})",
        R"({"usage":{"prompt_tokens_details":{"cached_tokens":5},"prompt_tokens_details":{"audio_tokens":0},)"
        R"("input_tokens_details":{"cached_tokens":4}}})",
        R"({"usage":{"prompt_tokens_details":{"cach\u0065d_tokens":7}}})",
        R"({"usage":{"prompt_tokens_details":{ },"input_tokens_details":{"cached_tokens":-3}}})",
        R"({"usage":{"prompt_tokens_details":{"cached_tokens":1e10},"input_tokens_details":{"cached_tokens":4}}})",
        R"({"usage":{"prompt_tokens_details":{"cached_tokens":-1e10}}})",
        R"({"usage":{"prompt_tokens_details":null,"input_tokens_details":"x"}})",
        R"({"usage":{"prompt_tokens_details":{"nested":{"cached_tokens":9},"cached_tokens":2}}})",
        R"({"usage":{"prompt_tokens_details":{"cached_tokens":{"n":2}},"input_tokens_details":[{"cached_tokens":1}]}})",
        R"({ "usage" : { "prompt_tokens_details" : { "cached_tokens" : 8 } , "prompt_tokens" : 3 } })",
        "{\"usage\":{\"prompt_tokens_details\":" + block_of(20, R"("cached_tokens":3)") + "}}",
        "{\"response\":{\"usage\":{\"input_tokens_details\":" + block_of(17, R"("cached_tokens":2)") + "}}}"};
    // Blocks of up to 20 members, the counted ones after each of them.
    for (const int count : {14, 15, 16, 17, 18, 20}) {
        // The members read come after `count` unread ones, so the block is larger than `count`:
        // for 14, usage has 16 members and timings 17.
        replies.push_back("{\"usage\":" + block_of(count, R"("prompt_tokens":4,"completion_tokens":5.5)") +
                          ",\"timings\":" + block_of(count, R"("prompt_n":6,"prompt_ms":7.25,"cache_n":2)") + "}");
        // substr(1) drops the opening brace of block_of, so its members continue the timings block
        // begun in the literal. prompt_n is therefore given twice, first as 1 and at the very end
        // as 3, and the parse keeps the 3. A reader that stops at the first match would fail here.
        replies.push_back(
            R"({"timings":{"prompt_n":1,"predicted_per_second":2.5,)" + block_of(count, R"("prompt_n":3)").substr(1) +
            ",\"usage\":" + block_of(count, R"("input_tokens":8,"prompt_tokens_details":{"cached_tokens":1})") + "}");
        // The same sizes inside "response", with no block at the top level to take its place.
        replies.push_back("{\"response\":{\"timings\":" + block_of(count, R"("predicted_n":9)") + "}}");
    }
    return replies;
}

// The list holds texts that must be refused as well as replies that must be read, so the return
// value is tested along with the facts.
TEST(ReplyFacts, EveryReplyReadsAsAWholeParseReadsIt) { EXPECT_TRUE(read_alike(replies_of_every_kind())); }

// Every reply cut short, and every byte of it replaced by bytes that break or
// bend the grammar, still reads as a whole parse reads it.
TEST(ReplyFacts, RepliesCutShortOrWithAByteChangedReadAsAWholeParseReadsThem) {
    EXPECT_TRUE(read_alike(
        nimbo::testing::damaged_json({kChat, kResponses}, std::string_view("\"\\{}[],:0e-t \x80\xC3\x01u", 19))));
}

// Random replies made of the members the facts are read from, each in any
// form: blocks of up to 20 members with the read names among others, names
// written with escapes or repeated, details nested, and numbers in every
// spelling and at every edge of the types the parser gives them.
class RandomReply {
public:
    // Compact: written without white space between the tokens, as llama-server writes them.
    RandomReply(std::uint64_t seed, bool compact = false) : json_(seed), compact_(compact) {}

    // Lets a test damage replies with the same random sequence that made them. Each draw moves
    // that sequence on, so adding or removing one changes every reply that follows, even with the
    // same seed.
    nimbo::testing::RandomJson& json() { return json_; }

    // Builds an object of 0 to 8 members. Each name is drawn independently of the others, so
    // repeated members and several usage or timings blocks in one reply come up by themselves.
    std::string reply() {
        // About one reply in twenty starts with a byte order mark, which the parser skips but
        // which makes the reply not bare.
        std::string text = json_.pick(20) == 0 ? "\xEF\xBB\xBF{" : "{";
        for (std::size_t n = json_.pick(9); n > 0; --n) {
            text += space();
            // usage and timings have two of the nine cases each, because most of the figures come
            // from them.
            switch (json_.pick(9)) {
            case 0:
                text += member("choices", json_.value(2));
                break;
            case 1:
                // Two times in three the model is a string, the only kind whose text is compared;
                // otherwise it may be any value.
                text += member("model", json_.pick(3) != 0 ? json_.string_text() : json_.value(3));
                break;
            case 2:
                text += member("error", json_.value(3));
                break;
            case 3:
            case 4:
                text += member("usage", block());
                break;
            case 5:
            case 6:
                text += member("timings", block());
                break;
            case 7:
                text += member("response", response());
                break;
            default:
                text += member(json_.pick(2) != 0 ? "id" : "created", json_.value(3));
            }
            // n counts down to 1, so the last member gets no comma.
            text += space() + (n > 1 ? "," : "");
        }
        text += "}" + space();
        // The parser ends at the NUL, so the brace after it does not spoil the reply, though the
        // reply is no longer bare. The length of 2 keeps the NUL in the string.
        if (json_.pick(30) == 0) text += std::string("\0{", 2);
        return text;
    }

private:
    // Compact mode draws nothing from the generator here, so the same seed gives different replies
    // in the two modes and not the same ones with the spaces removed.
    std::string space() { return compact_ ? "" : json_.space(); }

    // A name, now and then with one of its letters written as an escape.
    std::string name(std::string_view plain) {
        std::string text(plain);
        if (json_.pick(6) == 0) {
            const std::size_t at = json_.pick(text.size());
            char escape[8];
            std::snprintf(escape, sizeof escape, json_.pick(2) != 0 ? "\\u%04x" : "\\u%04X",
                          static_cast<unsigned char>(text[at]));
            text.replace(at, 1, escape);
        }
        return "\"" + text + "\"";
    }

    // `value` is finished JSON text and goes in as it is; only the name is quoted here. C++ leaves
    // open which operand of + is evaluated first, so one seed may give different replies with
    // different compilers.
    std::string member(std::string_view plain, const std::string& value) {
        return name(plain) + space() + ":" + space() + value;
    }

    // A value a count or a time is read from.
    std::string count() {
        // Values next to the points where a reading changes. 2147483647 is the largest 32-bit
        // signed integer and 2147483648 the first beyond it; 9007199254740993 is 2^53 + 1, which a
        // double cannot hold exactly. 2.4e-324 lies below half of the smallest double and rounds
        // to zero, while 4.9e-324 does not. 1.7976931348623159e308 and 1e400 are beyond the range
        // of a double, and the parser refuses the whole reply for them.
        static const char* const kEdges[] = {"0",
                                             "-0",
                                             "7",
                                             "29",
                                             "2147483647",
                                             "2147483648",
                                             "-2147483648",
                                             "-2147483649",
                                             "4294967296",
                                             "9007199254740993",
                                             "99999999999999999",
                                             "999999999999999999",
                                             "9999999999999999999",
                                             "18446744073709551615",
                                             "18446744073709551616",
                                             "-9223372036854775808",
                                             "-9223372036854775809",
                                             "123456789012345678901234567890",
                                             "1.826",
                                             "598.8023952095808",
                                             "2147483647.9",
                                             "-2147483648.9",
                                             "-2.5",
                                             "0.0",
                                             "-0.0",
                                             "1e3",
                                             "1E+2",
                                             "1e-2",
                                             "0.1e1",
                                             "9007199254740993.0",
                                             "0.30000000000000004",
                                             "123456789012345678e-5",
                                             "1e22",
                                             "1e23",
                                             "4.9e-324",
                                             "2.4e-324",
                                             "1e-320",
                                             "2.2250738585072011e-308",
                                             "1e-400",
                                             "-1e-400",
                                             "1.7976931348623157e308",
                                             "1.7976931348623159e308",
                                             "1e400",
                                             "0.00000000000000000000000000000012345678901234567890123",
                                             "100000000000000000000000000000000000000001e-40"};
        // Four cases in ten give an edge value and two a random number. The other four mostly give
        // things that are no number, such as null, a boolean, a string or an empty container, so
        // the handling of odd values is tested as well.
        switch (json_.pick(10)) {
        case 0:
        case 1:
        case 2:
        case 3:
            return kEdges[json_.pick(std::size(kEdges))];
        case 4:
        case 5:
            return json_.number_text();
        case 6:
            return json_.pick(3) == 0 ? "null" : json_.pick(2) != 0 ? "true" : "false";
        case 7:
            // "12" looks like a count but is a string, which must be treated just as the whole
            // parse treats it.
            return json_.pick(2) != 0 ? "\"12\"" : json_.string_text();
        case 8:
            return json_.value(3);
        default:
            return json_.pick(2) != 0 ? "[]" : "{ }";
        }
    }

    // An object of `count` members, or sometimes 14 to 20, each named from `names`.
    template <typename Value>
    std::string object(std::size_t count, const std::vector<std::string_view>& names, Value&& value) {
        // About one object in eight gets 14 to 20 members in place of the number asked for, so
        // large blocks also turn up where the caller asks for a few.
        if (json_.pick(8) == 0) count = 14 + json_.pick(7);
        std::string text = "{";
        for (std::size_t n = count; n > 0; --n) {
            // Names are drawn with repeats allowed, and one listed twice in `names` is drawn twice
            // as often. The value is then made from the plain name, before any escape is put into
            // it.
            const std::string_view plain = names[json_.pick(names.size())];
            text += space() + member(plain, value(plain)) + space() + (n > 1 ? "," : "");
        }
        return text + "}";
    }

    std::string details(int depth) {
        // About one time in six the details are not built as an object here but come from count(),
        // so a number, a string or an array may stand in their place.
        if (json_.pick(6) == 0) return count();
        // Under "nested" lies another details value until depth 2, where it becomes a count, so
        // these objects go at most three deep. A cached_tokens found inside a nested object must
        // not be taken for the outer one.
        return object(
            json_.pick(4), {"cached_tokens", "cached_tokens", "audio_tokens", "nested", "m1", "cached_tokenS"},
            [&](std::string_view plain) { return plain == "nested" && depth < 2 ? details(depth + 1) : count(); });
    }

    std::string block() {
        // Now and then the block itself is some other value, as in "usage":5.
        if (json_.pick(12) == 0) return json_.pick(2) != 0 ? json_.value(3) : count();
        // Names from usage and timings are mixed in one list, so either block may carry members
        // that belong to the other. The value follows the ending of the name:
        // prompt_tOkens_details still gets a details object, while input_tokens_detailz gets a
        // count.
        return object(
            json_.pick(7),
            {"prompt_tokens", "input_tokens", "completion_tokens", "output_tokens", "prefill_duration_ttft",
             "decoding_speed_tps", "prompt_tokens_details", "input_tokens_details", "total_tokens", "cached_tokens",
             "prompt_n", "predicted_n", "prompt_ms", "predicted_per_second", "cache_n", "prompt_per_token_ms", "m1",
             // Names one byte away from a read one, at its start, middle or end.
             "Prompt_tokens", "completion_Tokens", "prompt_tOkens_details", "input_tokens_detailz", "cache_N",
             "predicted_per_secOnd"},
            [&](std::string_view plain) { return plain.ends_with("_details") ? details(0) : count(); });
    }

    std::string response() {
        // About one time in four "response" is any value instead of an object built to hold the
        // blocks.
        if (json_.pick(4) == 0) return json_.value(2);
        return object(json_.pick(4), {"usage", "timings", "id", "output"}, [&](std::string_view plain) {
            return plain == "usage" || plain == "timings" ? block() : json_.value(3);
        });
    }

    // The only source of randomness in the class, which is why one seed decides the whole run of
    // replies.
    nimbo::testing::RandomJson json_;
    bool compact_;
};

// Random replies and their copies with a byte cut, doubled or changed read
// as a whole parse reads them, spaced anyhow or written compact, whose
// blocks the fast reading takes where it can.
TEST(ReplyFacts, RandomRepliesAndTheirDamagedCopiesReadAsAWholeParseReadsThem) {
    // Each mode starts a new generator from the same seed and reads 3000 replies with four damaged
    // copies of each, 15000 texts a pass.
    for (const bool compact : {false, true}) {
        RandomReply random(84, compact);
        std::vector<std::string> replies;
        for (int round = 0; round < 3000; ++round) {
            const std::string reply = random.reply();
            replies.push_back(reply);
            // Each copy is damaged from the whole reply and not from the copy before it, so damage
            // does not pile up.
            for (int damage = 0; damage < 4; ++damage) replies.push_back(random.json().damaged(reply));
        }
        EXPECT_TRUE(read_alike(replies)) << (compact ? "compact" : "spaced");
    }
}

// The relay reads an event for the usage record only when its look says the
// event may carry figures: every event from which the whole reading takes
// figures or an error, its names written with escapes among them, is one.
TEST(ReplyFacts, EveryEventTheWholeReadingTakesFiguresFromIsOneTheRelayReads) {
    RandomReply random(85);
    std::vector<std::string> events = replies_of_every_kind();
    for (int round = 0; round < 20000; ++round) events.push_back(random.reply());
    std::size_t marked = 0;
    for (const std::string& event : events) {
        // Every figure starts at -7, and one that no longer holds it afterwards was written by the
        // reader. An event that really gives -7 looks untouched, which at worst leaves that event
        // out of the check.
        nimbo::StreamingProxy::TelemetryData before;
        before.input_tokens = before.output_tokens = before.prompt_tokens = before.cached_tokens = -7;
        before.time_to_first_token = before.tokens_per_second = -7.0;
        nimbo::StreamingProxy::TelemetryData got = before;
        const bool error = nimbo::read_event_usage(event, got);
        const bool figures = got.input_tokens != -7 || got.output_tokens != -7 || got.prompt_tokens != -7 ||
                             got.cached_tokens != -7 || got.time_to_first_token != -7.0 ||
                             got.tokens_per_second != -7.0;
        // The check goes one way only: may_carry_telemetry must say yes for events that give
        // something. It may also say yes for others, which are skipped here without being counted.
        if (!error && !figures) continue;
        ++marked;
        ASSERT_TRUE(nimbo::may_carry_telemetry(event)) << printable(event);
    }
    // Keeps the test from passing on nothing: if hardly any event gave figures or an error, the
    // assertion in the loop would seldom run.
    EXPECT_GT(marked, 1000u);
}

}  // namespace

// A stream's event is read over what earlier events gave, as the parsed event
// was read: nothing for one that is no object, an error only when not null.
TEST(ReplyFacts, AStreamEventReadsOverTheRecordAsTheParsedEventWasRead) {
    std::vector<std::string> events = replies_of_every_kind();
    // The damaged copies are in a temporary vector that lives until the loop ends, so its strings
    // can be moved out instead of copied.
    for (std::string& event : nimbo::testing::damaged_json({kChat}, std::string_view("\"{}:0e-u", 8)))
        events.push_back(std::move(event));
    // The six figures all differ and none is zero, so a field that is cleared, or filled from the
    // wrong member, shows up against the expected record. The model is set too, to check that both
    // readings leave the same name in it.
    nimbo::StreamingProxy::TelemetryData before;
    before.input_tokens = 1;
    before.output_tokens = 2;
    before.prompt_tokens = 3;
    before.cached_tokens = 4;
    before.time_to_first_token = 5.0;
    before.tokens_per_second = 6.0;
    before.model = "m";
    for (const std::string& event : events) {
        nimbo::StreamingProxy::TelemetryData expected = before;
        bool expected_error = false;
        const json parsed = json::parse(event, nullptr, false);
        // A parsed event that is no object still goes to read_usage_and_timings, so the reference
        // decides what such an event does to the record. Text that does not parse leaves
        // `expected` equal to `before`.
        if (!parsed.is_discarded()) {
            nimbo::read_usage_and_timings(parsed, expected);
            // find is used only on an object; for any other value end() stands in, and no error is
            // expected.
            const auto error = parsed.is_object() ? parsed.find("error") : parsed.end();
            expected_error = error != parsed.end() && !error->is_null();
        }
        nimbo::StreamingProxy::TelemetryData got = before;
        const bool error = nimbo::read_event_usage(event, got);
        // The two floating-point figures are compared with == here, so 0.0 and -0.0 pass as equal,
        // unlike in read_alike. The assertion ends the test at the first event that differs.
        ASSERT_TRUE(error == expected_error && got.input_tokens == expected.input_tokens &&
                    got.output_tokens == expected.output_tokens && got.prompt_tokens == expected.prompt_tokens &&
                    got.cached_tokens == expected.cached_tokens &&
                    got.time_to_first_token == expected.time_to_first_token &&
                    got.tokens_per_second == expected.tokens_per_second && got.model == expected.model)
            << printable(event) << "\nerror " << error << "/" << expected_error << " in " << got.input_tokens << "/"
            << expected.input_tokens << " out " << got.output_tokens << "/" << expected.output_tokens << " prompt "
            << got.prompt_tokens << "/" << expected.prompt_tokens << " cached " << got.cached_tokens << "/"
            << expected.cached_tokens << " ttft " << got.time_to_first_token << "/" << expected.time_to_first_token
            << " tps " << got.tokens_per_second << "/" << expected.tokens_per_second;
    }
}
