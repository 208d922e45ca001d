// The pure pieces of the loop that read or write text: generation
// parameters, error bodies, inline media, artifact rendering, completion ids
// and the duplicate-image key.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "server/service_errors.h"
#include "server/services/collection_orchestrator/collection_helpers.h"
#include "server/utils/http/http_client.h"
#include "server/utils/text/text.h"

namespace nimbo::collection {

namespace {

// Works on plain strings and JSON: it turns loosely typed tool arguments into image request
// fields, reads images and failures out of backend answers, and swaps base64 media in message text
// for short placeholders. strip_embedded_media walks a message once from front to back and hands
// rfind_within and widen_cut the end of the text already copied as their floor.
// image_request_signature builds its key from signature_field, so differences in case or spacing
// vanish there. The completion counter is the one value kept between calls.
constexpr const char* kBase64Marker = ";base64,";
// Must stay the length of kBase64Marker; the payload is taken to start this many characters after
// the marker's position.
constexpr std::size_t kMarkerLength = 8;

// "=" counts wherever it stands, so padding goes with the payload, while ")", "<" or a line break
// ends it.
bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

// A sign is no digit, so "-5" is refused as text although the JSON integer -5 is accepted by
// read_int_param.
bool is_digits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// The last `needle` starting in [floor, from], or npos. No search goes back
// past text already copied, which keeps a message of many markers linear.
std::size_t rfind_within(const std::string& text, std::string_view needle, std::size_t from, std::size_t floor) {
    // The positions are unsigned: without this test from - floor would wrap to a huge length.
    if (from < floor) return std::string::npos;
    // The window reaches needle.size() characters past `from`, so a match starting exactly there
    // counts. With floor 10, from 12 and "data:" it spans 7 characters and allows starts at 10, 11
    // and 12.
    const std::size_t at = std::string_view(text).substr(floor, from - floor + needle.size()).rfind(needle);
    return at == std::string_view::npos ? std::string::npos : floor + at;
}

// Widens a cut to the Markdown image or the tight <audio> tag around its data
// URI; `end` moves past the closing part when it does.
std::size_t widen_cut(const std::string& text, std::size_t cut, std::size_t& end, std::size_t floor) {
    if (cut >= floor + 2 && text.compare(cut - 2, 2, "](") == 0) {
        // The "![" must start at least four characters before the cut to lie wholly ahead of "](",
        // which also allows an empty caption. The test on cut - 2 keeps cut - 4 from wrapping.
        const std::size_t open = cut - 2 >= 2 ? rfind_within(text, "![", cut - 4, floor) : std::string::npos;
        if (open != std::string::npos && end < text.size() && text[end] == ')') {
            ++end;
            return open;
        }
        return cut;
    }
    // The tags must touch the URI. With line breaks between, as render_artifact writes them, the
    // cut stays at "data:" and the tags remain around the placeholder.
    if (cut >= floor + 7 && text.compare(cut - 7, 7, "<audio>") == 0 && text.compare(end, 8, "</audio>") == 0) {
        end += 8;
        return cut - 7;
    }
    return cut;
}

// A space is written when the next visible character arrives, so a trailing run vanishes while a
// leading run becomes one space; signature_field trims first and so loses both.
std::string collapse_blanks(const std::string& text) {
    std::string out;
    bool in_blank = false;
    for (const char c : text) {
        const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
        if (blank) {
            in_blank = true;
            continue;
        }
        if (in_blank) out += ' ';
        in_blank = false;
        out += c;
    }
    return out;
}

}  // namespace

std::string trim_whitespace(const std::string& text) { return utils::trim(text, " \t\n\v\f\r"); }

std::optional<int> read_int_param(const json& value) {
    if (value.is_number_integer()) {
        // Unsigned values are checked in their own type, because one above the int64 range would
        // turn negative if read as signed and could slip past the upper bound.
        if (value.is_number_unsigned()) {
            const auto v = value.get<std::uint64_t>();
            if (v > static_cast<std::uint64_t>(INT_MAX)) return std::nullopt;
            return static_cast<int>(v);
        }
        const auto v = value.get<std::int64_t>();
        if (v < INT_MIN || v > INT_MAX) return std::nullopt;
        return static_cast<int>(v);
    }
    if (!value.is_string()) return std::nullopt;
    const std::string text = trim_whitespace(value.get<std::string>());
    // Ten digits are enough for INT_MAX (2147483647) and can't overflow the long long below.
    // Leading zeros count, so an eleven-digit "00000000020" is refused.
    if (!is_digits(text) || text.size() > 10) return std::nullopt;
    const long long v = std::stoll(text);
    if (v > INT_MAX) return std::nullopt;
    return static_cast<int>(v);
}

std::optional<double> read_double_param(const json& value) {
    if (value.is_number()) return value.get<double>();
    if (!value.is_string()) return std::nullopt;
    const std::string text = trim_whitespace(value.get<std::string>());
    if (text.empty()) return std::nullopt;
    // strtod sets errno on a range error but never clears it; a stale ERANGE would reject a good
    // number.
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // The whole text must be consumed: "7.5" passes, "7.5x" stops one character early and is
    // refused.
    if (errno == ERANGE || end != text.c_str() + text.size()) return std::nullopt;
    return v;
}

// Unusable values are skipped without an error, leaving the request's member as it was. For
// example steps "20" becomes the number 20, while steps 0 or "many" adds nothing.
void apply_generation_params(const json& arguments, json& image_request) {
    if (!arguments.is_object()) return;
    const auto member = [&](const char* name) -> const json* {
        const auto it = arguments.find(name);
        return it == arguments.end() ? nullptr : &*it;
    };
    if (const json* steps = member("steps"))
        if (const auto v = read_int_param(*steps); v && *v > 0) image_request["steps"] = *v;
    if (const json* cfg = member("cfg_scale"))
        if (const auto v = read_double_param(*cfg); v && *v > 0.0) image_request["cfg_scale"] = *v;
    // No lower bound here, unlike steps: 0 and negative JSON integers are passed on as seeds.
    if (const json* seed = member("seed"))
        if (const auto v = read_int_param(*seed)) image_request["seed"] = *v;
    if (const json* method = member("sample_method"); method && method->is_string()) {
        const std::string text = trim_whitespace(method->get<std::string>());
        if (!text.empty()) image_request["sample_method"] = text;
    }
    if (const json* shift = member("flow_shift"))
        if (const auto v = read_double_param(*shift); v && *v > 0.0) image_request["flow_shift"] = *v;
}

// Understands {"error": {"message": "x"}} and {"error": "x"}, both giving "x"; a response without
// either shape gives the fallback.
std::string error_message_from(const json& response, const std::string& fallback) {
    if (!response.is_object() || !response.contains("error")) return fallback;
    const json& error = response["error"];
    if (error.is_object() && error.contains("message")) return error["message"].get<std::string>();
    if (error.is_string()) return error.get<std::string>();
    return fallback;
}

json internal_error_json(const std::string& message) {
    return {{"error", {{"message", message}, {"type", "internal_error"}}}};
}

bool is_backend_lost(const std::exception& failure) {
    // A typed exception is settled by its kind alone; the transfer tests below are for the HTTP
    // client's own exceptions.
    if (const auto* typed = dynamic_cast<const NimboException*>(&failure)) return typed->kind() == ErrorKind::Network;
    // A cancelled transfer was given up on this side; any other one failed on the way to the backend.
    if (dynamic_cast<const utils::HttpClientCancellationException*>(&failure)) return false;
    return dynamic_cast<const utils::HttpTransferError*>(&failure) != nullptr;
}

// The same question for a failure returned as a body: a plain string under "error" carries no type
// and so counts as not lost.
bool is_backend_lost(const json& response) {
    if (!response.is_object()) return false;
    const auto error = response.find("error");
    if (error == response.end() || !error->is_object()) return false;
    const auto type = error->find("type");
    return type != error->end() && *type == error_type_token(ErrorKind::Network);
}

// Returns "" for a missing or misshapen first item, so a caller tests one value and can then look
// for the error text in the same response.
std::string first_b64_json(const json& response) {
    if (!response.is_object() || !response.contains("data")) return "";
    const json& data = response["data"];
    if (!data.is_array() || data.empty() || !data[0].is_object() || !data[0].contains("b64_json")) return "";
    return data[0]["b64_json"].get<std::string>();
}

// "See ![cat](data:image/png;base64,AAAA) now" becomes "See [generated image] now", and last_image
// receives "AAAA" with "image/png". Later images overwrite earlier ones; without an image
// last_image keeps what it held.
std::string strip_embedded_media(const std::string& text, EmbeddedImage& last_image) {
    std::string out;
    std::size_t p = 0;
    for (;;) {
        const std::size_t a = text.find(kBase64Marker, p);
        if (a == std::string::npos) return out + text.substr(p);
        // A "data:" or "![" already copied belongs to earlier text and is left there.
        const std::size_t s = p;
        // "data:" is five characters long, so it must start at a - 5 or before to end ahead of the
        // marker.
        const std::size_t data_at = a >= 5 ? rfind_within(text, "data:", a - 5, s) : std::string::npos;
        const bool has_data = data_at != std::string::npos;
        std::size_t e = a + kMarkerLength;
        while (e < text.size() && is_base64_char(text[e])) ++e;
        const std::string mime = has_data ? text.substr(data_at + 5, a - data_at - 5) : "";
        const std::size_t payload = e - (a + kMarkerLength);
        if (mime.size() > 5 && mime.starts_with("image/") && payload > 0)
            last_image = {.data = text.substr(a + kMarkerLength, payload), .mime_type = mime};
        const bool audio = mime.size() > 5 && mime.starts_with("audio/");
        // May move `e` past a closing ")" or "</audio>", so it has to run before `e` becomes the
        // next start. Without a "data:" the cut begins at the marker itself.
        const std::size_t cut = widen_cut(text, has_data ? data_at : a, e, s);
        out += text.substr(s, cut - s);
        out += audio ? "[generated audio]" : "[generated image]";
        p = e;
    }
}

std::string render_artifact(const CollectionOrchestrator::Artifact& artifact) {
    const std::string uri = "data:" + artifact.mime_type + kBase64Marker + artifact.data;
    if (artifact.kind == "image") return "![generated image](" + uri + ")";
    if (artifact.kind == "audio") return "<audio>\n" + uri + "\n</audio>";
    return "";
}

// Calls within one second share the timestamp, so the counter tells them apart; it is atomic
// because several runs may draw ids at once.
std::string new_completion_id() {
    static std::atomic<unsigned long long> counter{0};
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return "chatcmpl-omni-" + std::to_string(seconds) + "-" + std::to_string(counter.fetch_add(1));
}

// Missing, null and blank values all give "". " A  Red\nFox " gives "a red fox", and the number 20
// and the string "20" both give "20".
std::string signature_field(const json& arguments, const std::string& name) {
    if (!arguments.is_object()) return "";
    const auto it = arguments.find(name);
    if (it == arguments.end() || it->is_null()) return "";
    if (it->is_string()) return collapse_blanks(utils::to_lower(trim_whitespace(it->get<std::string>())));
    return it->dump();
}

// Arguments outside these seven don't affect the key. Dumping an object keeps the values under
// their names, so text from one field can't be mistaken for another's.
std::string image_request_signature(const json& arguments) {
    json key = json::object();
    for (const char* name : {"prompt", "size", "steps", "cfg_scale", "seed", "sample_method", "flow_shift"})
        key[name] = signature_field(arguments, name);
    return key.dump();
}

// Joined together, the pieces give the text back. With limit 4, "abcéd" (six bytes) would be cut
// inside "é", so the cut steps back and yields "abc" and "éd". `limit` must be at least 1, or the
// position would not advance.
std::vector<std::string> utf8_pieces(const std::string& text, std::size_t limit) {
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t length = std::min(limit, text.size() - at);
        std::size_t cut = length;
        while (at + length < text.size() && cut > 0 && (static_cast<unsigned char>(text[at + cut]) & 0xC0) == 0x80)
            --cut;
        // When stepping back reaches 0, the limit is too short for the character; the piece is
        // then cut at the limit so that the loop still moves on.
        if (cut > 0) length = cut;
        pieces.push_back(text.substr(at, length));
        at += length;
    }
    return pieces;
}

}  // namespace nimbo::collection
