#include "server/front/byte_range.h"

#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "server/service_errors.h"
#include "server/utils/text/text.h"

namespace nimbo {

namespace {

void set_length(httplib::Response& response) {
    // set_header adds a second value to a header already set.
    response.headers.erase("Content-Length");
    response.set_header("Content-Length", std::to_string(response.body.size()));
}

// A position of a range: decimal digits, saturating at the largest; none for empty or other text.
std::optional<int64_t> position(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    int64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const int64_t digit = c - '0';
        value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
    }
    return value;
}

constexpr size_t kFilePiece = 256 * 1024;

void answer_unsatisfiable(uint64_t size, httplib::Response& response) {
    response.status = 416;
    response.headers.erase("Content-Type");
    response.set_content(make_error_json("Range not satisfiable", "range_not_satisfiable").dump(), "application/json");
    response.set_header("Content-Range", "bytes */" + std::to_string(size));
    set_length(response);
}

}  // namespace

std::optional<ByteRange> parse_byte_range(std::string_view value) {
    const size_t equals = value.find('=');
    if (equals == std::string_view::npos || !utils::equals_lower(utils::trim(value.substr(0, equals), " \t"), "bytes"))
        return std::nullopt;
    std::string spec;
    for (std::string_view rest = value.substr(equals + 1);;) {
        const size_t comma = rest.find(',');
        std::string element = utils::trim(rest.substr(0, comma), " \t");
        if (!element.empty()) {
            if (!spec.empty()) return std::nullopt;  // several ranges
            spec = std::move(element);
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    const size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::optional<int64_t> first = position(std::string_view(spec).substr(0, dash));
    const std::optional<int64_t> last = position(std::string_view(spec).substr(dash + 1));
    // A suffix "-N", an open "N-" or "N-M": unreadable text on either side, or "-", is no range.
    if ((!first && dash != 0) || (!last && dash + 1 != spec.size()) || (!first && !last)) return std::nullopt;
    if (first && last && *last < *first) return std::nullopt;
    return ByteRange{.first = first.value_or(-1), .last = last.value_or(-1)};
}

std::optional<ByteRange> requested_range(const httplib::Request& request) {
    if (request.method != "GET" || request.has_header("If-Range") || request.get_header_value_count("Range") != 1)
        return std::nullopt;
    return parse_byte_range(request.get_header_value("Range"));
}

std::optional<std::pair<uint64_t, uint64_t>> range_bytes(const ByteRange& range, uint64_t size) {
    if (range.first < 0) {
        // The last `range.last` bytes; none is no range of any answer.
        if (range.last <= 0 || size == 0) return std::nullopt;
        return std::pair{size - std::min(size, static_cast<uint64_t>(range.last)), size - 1};
    }
    if (static_cast<uint64_t>(range.first) >= size) return std::nullopt;
    const uint64_t last = range.last >= 0 ? std::min(size - 1, static_cast<uint64_t>(range.last)) : size - 1;
    return std::pair{static_cast<uint64_t>(range.first), last};
}

void answer_range(const std::optional<ByteRange>& range, httplib::Response& response) {
    // The library's file handler calls its whole answer to any Range header a 206.
    if (response.status == 206 && !response.has_header("Content-Range")) response.status = 200;
    if (!range || response.status != 200 || response.body.empty() || response.content_provider_ ||
        response.has_header("Content-Encoding") || response.has_header("Content-Range"))
        return;
    const auto size = static_cast<uint64_t>(response.body.size());
    const std::optional<std::pair<uint64_t, uint64_t>> bytes = range_bytes(*range, size);
    if (!bytes) return answer_unsatisfiable(size, response);
    const auto [first, last] = *bytes;
    response.status = 206;
    response.body.erase(last + 1);
    response.body.erase(0, first);
    response.set_header("Content-Range",
                        "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
    set_length(response);
}

void answer_file(const std::optional<ByteRange>& range, std::shared_ptr<const utils::UniqueFd> file, uint64_t size,
                 const std::string& content_type, httplib::Response& response, ClientProbe* client) {
    uint64_t first = 0;
    uint64_t count = size;
    response.status = 200;
    if (range) {
        const std::optional<std::pair<uint64_t, uint64_t>> bytes = range_bytes(*range, size);
        if (!bytes) return answer_unsatisfiable(size, response);
        first = bytes->first;
        count = bytes->second - bytes->first + 1;
        response.status = 206;
        response.set_header("Content-Range", "bytes " + std::to_string(bytes->first) + "-" +
                                                 std::to_string(bytes->second) + "/" + std::to_string(size));
    }
    // The library frames an answer of no bytes from a provider by closing the connection.
    if (count == 0) return response.set_content(std::string(), content_type);
    response.set_content_provider(static_cast<size_t>(count), content_type,
                                  file_pieces(std::move(file), first, client));
}

httplib::ContentProvider file_pieces(std::shared_ptr<const utils::UniqueFd> file, uint64_t first, ClientProbe* client) {
    return [file = std::move(file), first, client](size_t offset, size_t length, httplib::DataSink& sink) {
        // Bytes the connection drops: it sends the rest from the file itself.
        static const char kKept[kFilePiece] = {};
        if (client && client->file_rest_kept()) return sink.write(kKept, std::min(length, kFilePiece));
        std::string piece(std::min(length, kFilePiece), '\0');
        ssize_t n;
        do {
            n = ::pread(file->get(), piece.data(), piece.size(), static_cast<off_t>(first + offset));
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return false;
        if (client) client->offer_file(file, first + offset);
        return sink.write(piece.data(), static_cast<size_t>(n));
    };
}

}  // namespace nimbo
