#pragma once
// Reading an OpenAI-style event stream line by line as its bytes arrive, in
// pieces of any size. Complete lines are handed on as views into the arriving
// bytes; only an unterminated tail is kept until the next piece.

#include <optional>
#include <string>
#include <string_view>

#include "server/utils/http/sse_lines.h"
#include "server/utils/json/json_nesting.h"

namespace nimbo {

class SseLineSplitter {
public:
    // Calls on_line(std::string_view) for each line the bytes complete, in
    // order, without its "\n" and one trailing "\r". Stops and returns false
    // as soon as on_line does; a tail without "\n" waits for the next call.
    template <typename OnLine>
    bool feed(std::string_view bytes, OnLine&& on_line) {
        if (!pending_.empty()) {
            const auto end = bytes.find('\n');
            if (end == std::string_view::npos) {
                pending_.append(bytes);
                return true;
            }
            pending_.append(bytes.substr(0, end));
            const std::string line = std::move(pending_);
            pending_.clear();
            bytes.remove_prefix(end + 1);
            if (!on_line(without_cr(line))) return false;
        }
        for (auto end = bytes.find('\n'); end != std::string_view::npos; end = bytes.find('\n')) {
            const std::string_view line = bytes.substr(0, end);
            bytes.remove_prefix(end + 1);
            if (!on_line(without_cr(line))) return false;
        }
        pending_.assign(bytes);
        return true;
    }

private:
    static std::string_view without_cr(std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return line;
    }

    std::string pending_;
};

// The payload of a line of the "data" field, with or without the blank after
// its colon (utils::sse_data_value), for its reader to parse; nothing for
// comments, other fields, blank lines, the "[DONE]" marker and a payload
// nested deeper than utils::kMaxJsonNesting, which no reader could copy or
// write without exhausting the stack.
inline std::optional<std::string_view> sse_data_payload(std::string_view line) {
    const std::optional<std::string_view> value = utils::sse_data_value(line);
    if (!value || *value == "[DONE]" || !utils::json_nesting_within(*value, utils::kMaxJsonNesting))
        return std::nullopt;
    return value;
}

}  // namespace nimbo
