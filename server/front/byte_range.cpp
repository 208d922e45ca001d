#include "server/front/byte_range.h"

#include <httplib.h>

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "server/service_errors.h"

namespace nimbo {

namespace {

void set_length(httplib::Response& response) {
    // set_header adds a second value to a header already set.
    response.headers.erase("Content-Length");
    response.set_header("Content-Length", std::to_string(response.body.size()));
}

void answer_unsatisfiable(uint64_t size, httplib::Response& response) {
    response.status = 416;
    response.headers.erase("Content-Type");
    response.set_content(make_error_json("Range not satisfiable", "range_not_satisfiable").dump(), "application/json");
    response.set_header("Content-Range", "bytes */" + std::to_string(size));
    set_length(response);
}

}  // namespace

std::optional<ByteRange> take_range(httplib::Request& request) {
    httplib::Ranges ranges;
    ranges.swap(request.ranges);
    if (ranges.size() != 1 || request.method != "GET" || request.has_header("If-Range")) return std::nullopt;
    const auto [first, last] = ranges.front();
    // "bytes=-" names no range: it has neither a first position nor a suffix length.
    if (first < 0 && last < 0) return std::nullopt;
    return ByteRange{.first = first, .last = last};
}

void forget_parsed_ranges(const httplib::Request& request) {
    // The library hands its handlers a const request that is never a const object.
    const_cast<httplib::Request&>(request).ranges.clear();
}

void answer_range(const std::optional<ByteRange>& range, httplib::Response& response) {
    // The library's file handler calls its whole answer to any Range header a 206.
    if (response.status == 206 && !response.has_header("Content-Range")) response.status = 200;
    if (!range || response.status != 200 || response.body.empty() || response.content_provider_ ||
        response.has_header("Content-Encoding") || response.has_header("Content-Range"))
        return;
    const auto size = static_cast<uint64_t>(response.body.size());
    uint64_t first = 0;
    uint64_t last = size - 1;
    if (range->first < 0) {
        // The last `range->last` bytes; none is no range of any answer.
        if (range->last <= 0) return answer_unsatisfiable(size, response);
        first = size - std::min(size, static_cast<uint64_t>(range->last));
    } else {
        if (static_cast<uint64_t>(range->first) >= size) return answer_unsatisfiable(size, response);
        first = static_cast<uint64_t>(range->first);
        if (range->last >= 0) last = std::min(last, static_cast<uint64_t>(range->last));
    }
    response.status = 206;
    response.body.erase(last + 1);
    response.body.erase(0, first);
    response.set_header("Content-Range",
                        "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
    set_length(response);
}

}  // namespace nimbo
