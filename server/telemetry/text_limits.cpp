/*
 * Rewrites or removes reasoning blocks in model text, and shortens values to a byte limit. The two
 * reasoning functions are alternatives: one keeps the blocks under uniform tags, the other drops
 * them. They edit their own copy in place with forward searches, so each resume position must
 * account for the bytes just inserted or erased. Both truncation functions rest on
 * utf8_safe_length for the cut.
 */
#include "server/telemetry/text_limits.h"

#include <nlohmann/json.hpp>

#include "server/utils/text/text.h"

namespace nimbo::telemetry {

namespace {

constexpr std::string_view kOpen = "<think>";
constexpr std::string_view kClose = "</think>";
constexpr std::string_view kTurnMarkers[] = {"<turn|>", "<|turn>"};
constexpr std::string_view kMarker = "... [TRUNCATED]";
constexpr std::string_view kBlanks = " \t\r\n";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // The search resumes behind the inserted text, so a replacement is never scanned again.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Closes a "<think>" that the turn marker ends before any "</think>" does.
void close_before_turn(std::string& text, std::string_view marker) {
    constexpr std::string_view kInserted = "</think>\n";
    size_t from = 0;
    while (true) {
        const size_t open = text.find(kOpen, from);
        if (open == std::string::npos) return;
        const size_t after = open + kOpen.size();
        const size_t turn = text.find(marker, after);
        const size_t close = text.find(kClose, after);
        if (turn != std::string::npos && (close == std::string::npos || turn < close)) {
            text.insert(turn, kInserted);
            // Skips the inserted closing and the marker. In "<think>a<turn|>b" the marker is at 8,
            // the closing takes 9 bytes and the marker 7, so the search goes on at 24, the "b".
            from = turn + kInserted.size() + marker.size();
        } else if (close != std::string::npos) {
            from = close + kClose.size();
        } else {
            return;
        }
    }
}

// "<think> <think>" becomes "<think>", repeatedly at the same tag.
void collapse_runs(std::string& text, std::string_view tag) {
    for (size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at + tag.size())) {
        while (true) {
            const size_t next = text.find_first_not_of(kBlanks, at + tag.size());
            if (next == std::string::npos || text.compare(next, tag.size(), tag) != 0) break;
            // Erases the blanks together with the repeated tag. For "<think>", two blanks and
            // "<think>", next is 9 and 9 bytes go from position 7. Blanks before other text stay.
            text.erase(at + tag.size(), next + tag.size() - (at + tag.size()));
        }
    }
}

struct BlockEnd {
    std::string_view marker;
    bool removed;  // the marker goes with the block
};

// Removes every block that opens with `open` up to the nearest of `ends`.
template <size_t N>
void remove_blocks(std::string& text, std::string_view open, const BlockEnd (&ends)[N]) {
    // The search restarts at the same position because the erasure moves the rest of the text
    // there.
    for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
        size_t stop = std::string::npos;
        const BlockEnd* found = nullptr;
        for (const BlockEnd& end : ends) {
            const size_t hit = text.find(end.marker, at + open.size());
            // A marker that is not found yields npos, which is never below stop, so found stays
            // null unless some end exists.
            if (hit < stop) stop = hit, found = &end;
        }
        if (!found) {
            text.erase(at);
            return;
        }
        // In "x<think>a</think>y" the block starts at 1 and its end marker at 9, so 9 + 8 - 1 = 16
        // bytes go and "xy" remains.
        text.erase(at, stop + (found->removed ? found->marker.size() : 0) - at);
    }
}

}  // namespace

std::string normalize_think_tags(std::string text) {
    replace_all(text, "<|think|>", kOpen);
    replace_all(text, "<thought>", kOpen);
    replace_all(text, "</|think|>", kClose);
    replace_all(text, "</think|>", kClose);
    replace_all(text, "</thought>", kClose);
    // The spellings must be unified before this, since the steps from here on search only for
    // "<think>" and "</think>".
    for (const std::string_view marker : kTurnMarkers) close_before_turn(text, marker);
    collapse_runs(text, kOpen);
    collapse_runs(text, kClose);
    return text;
}

std::string remove_thinking(std::string text) {
    // Each opening is paired with the closing of its own spelling, and no normalization runs
    // first.
    remove_blocks(text, "<|think|>",
                  {BlockEnd{"</|think|>", true}, BlockEnd{kTurnMarkers[0], false}, BlockEnd{kTurnMarkers[1], false}});
    remove_blocks(text, kOpen, {BlockEnd{kClose, true}});
    remove_blocks(text, "<thought>", {BlockEnd{"</thought>", true}});
    return utils::trim(text, kBlanks);
}

std::size_t utf8_safe_length(std::string_view value, std::size_t n) {
    if (n >= value.size()) return value.size();
    if (n == 0) return 0;
    // value[n] is the first byte to be cut off. If it is a continuation byte, the loop backs up to
    // the start of its character.
    size_t i = n;
    while (i > 0 && (static_cast<unsigned char>(value[i]) & 0xC0) == 0x80) --i;
    if (i == 0) return 0;
    const auto lead = static_cast<unsigned char>(value[i]);
    const size_t width = (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 1;
    // For "a", a two-byte character and n = 2, i is 1 and 1 + 2 exceeds 2, so the cut falls to 1.
    // The other outcome arises with stray continuation bytes, which are dropped after the complete
    // character.
    return i + width <= n ? i + width : i;
}

std::string truncate_attribute(std::string_view value, std::size_t limit) {
    if (value.size() <= limit) return std::string(value);
    if (limit <= kMarker.size()) return std::string(value.substr(0, utf8_safe_length(value, limit)));
    // The marker's 15 bytes come out of the limit: a limit of 20 leaves at most 5 bytes of text.
    std::string cut(value.substr(0, utf8_safe_length(value, limit - kMarker.size())));
    cut += kMarker;
    return cut;
}

std::string truncate_json_attribute(const std::string& value, std::size_t limit) {
    if (value.size() <= limit) return value;
    if (!nlohmann::json::accept(value)) return truncate_attribute(value, limit);
    if (limit >= 35) {
        // The wrapper with an empty value takes exactly 30 bytes, and the rest goes to the cut
        // text.
        const nlohmann::json wrapped = {{"_truncated", true}, {"value", truncate_attribute(value, limit - 30)}};
        std::string text = wrapped.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        // Escaping can lengthen the text again. With a limit of 100, a full 70-byte cut holding
        // two quotes comes to 102 bytes and is given up for the shorter forms.
        if (text.size() <= limit) return text;
    }
    if (limit <= 1) return {};
    // This literal is 19 bytes long; limits from 2 to 18 have room only for the empty object.
    if (limit >= 19) return R"({"_truncated":true})";
    return "{}";
}

}  // namespace nimbo::telemetry
