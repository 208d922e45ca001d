#pragma once
// Splits the bytes of an event stream into lines (ended by LF, CR LF or a
// lone CR) where they lie: a piece's complete lines are handed over in place,
// and only a line the piece left unfinished is copied, to be completed by the
// next piece.

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace nimbo::utils {

class SseLines {
public:
    // Hands each line `bytes` completes (after what the earlier pieces left)
    // to on_line(std::string_view), the view valid during the call only. A CR
    // at the very end waits: it may be the first half of CR LF.
    template <class OnLine>
    void feed(std::string_view bytes, OnLine&& on_line) {
        if (!pending_.empty()) {
            pending_.append(bytes);
            bytes = pending_;
        }
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = line_end(bytes, start);
            if (end == std::string_view::npos) break;
            std::size_t terminator = 1;
            if (bytes[end] == '\r') {
                if (end + 1 == bytes.size()) break;
                if (bytes[end + 1] == '\n') terminator = 2;
            }
            on_line(bytes.substr(start, end - start));
            start = end + terminator;
        }
        // Most pieces end with a line.
        if (start == bytes.size()) {
            pending_.clear();
        } else if (bytes.data() == pending_.data()) {
            pending_.erase(0, start);
        } else {
            pending_.assign(bytes.substr(start));
        }
    }

    // At the stream's end: a line a final CR ended goes to on_line too.
    template <class OnLine>
    void flush(OnLine&& on_line) {
        if (pending_.empty() || pending_.back() != '\r') return;
        const std::string line = pending_.substr(0, pending_.size() - 1);
        pending_.clear();
        on_line(std::string_view(line));
    }

    // The unfinished line the pieces so far end with; empty between lines.
    const std::string& pending() const { return pending_; }
    // The same, handed over: the splitter starts afresh.
    std::string take_pending() { return std::exchange(pending_, {}); }

private:
    // The first LF or CR from `start`, or npos.
    static std::size_t line_end(std::string_view bytes, std::size_t start) {
        if (start >= bytes.size()) return std::string_view::npos;
        const char* from = bytes.data() + start;
        const std::size_t left = bytes.size() - start;
        const void* lf = std::memchr(from, '\n', left);
        const std::size_t before = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - from) : left;
        if (const void* cr = std::memchr(from, '\r', before))
            return start + static_cast<std::size_t>(static_cast<const char*>(cr) - from);
        return lf ? start + before : std::string_view::npos;
    }

    std::string pending_;
};

// The value of a line of the "data" field: what follows "data:", without the
// one space that may come first ("data:{...}" and "data: {...}" alike), or
// empty for the line "data" alone; nothing for any other line.
inline std::optional<std::string_view> sse_data_value(std::string_view line) {
    constexpr std::string_view kField = "data";
    if (!line.starts_with(kField)) return std::nullopt;
    line.remove_prefix(kField.size());
    if (line.empty()) return line;
    if (line.front() != ':') return std::nullopt;
    line.remove_prefix(1);
    if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    return line;
}

}  // namespace nimbo::utils
