#pragma once
// Range requests (RFC 9110 14), answered by the front alike for every route.
// The library would cut any answer by the ranges it parsed from a request's
// Range header, error answers too, with a part of the answer for each range
// named (so one small header multiplies an answer), and a route that sets
// its status calls a part a 200. So the front takes those ranges back before
// any route runs, keeps one range at most, and cuts by it only a route's
// whole 200 answer held in memory: several ranges get the whole answer.

#include <cstdint>
#include <optional>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace nimbo {

// One byte range, as the library parses it: its first and last positions,
// -1 for none (a suffix range of the last `last` bytes has no first, an open
// one no last).
struct ByteRange {
    int64_t first = -1;
    int64_t last = -1;
};

// Before the request is routed: the range of a GET whose Range header names
// exactly one; none for several, for a request with If-Range (whose
// validator no answer here carries, so it cannot match) or of another
// method. The library is left no range to cut answers by.
std::optional<ByteRange> take_range(httplib::Request& request);

// For an answer the library writes before the request is routed (it refused
// the Range header itself): the ranges it parsed so far are forgotten.
void forget_parsed_ranges(const httplib::Request& request);

// After the route: a 200 answer whose whole body is in memory, unencoded,
// becomes the 206 of `range`, or a 416 when the range names no byte of it.
// A 206 that names no range (the library's file handler answers any Range
// header so) is a 200; any other answer is left as it is.
void answer_range(const std::optional<ByteRange>& range, httplib::Response& response);

}  // namespace nimbo
