#pragma once
// Range requests (RFC 9110 14), answered by the front alike for every route.
// The library would cut any answer by the ranges it parsed from a request's
// Range header, error answers too, with a part of the answer for each range
// named (so one small header multiplies an answer), a route that sets its
// status calls a part a 200, and a header it cannot read (another unit, a
// unit in capitals) is a 416 of its own before any route runs. So the front
// reads the header itself, keeps one range at most, and cuts by it only a
// route's whole 200 answer held in memory: several ranges get the whole answer.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <httplib.h>

#include "server/utils/http/client_probe.h"
#include "server/utils/lifetime/unique_fd.h"

namespace nimbo {

// One byte range, as the library parses it: its first and last positions,
// -1 for none (a suffix range of the last `last` bytes has no first, an open
// one no last).
struct ByteRange {
    int64_t first = -1;
    int64_t last = -1;
};

// The one range a Range header's value names: the unit "bytes", in any case,
// then a list of exactly one range (blanks and empty elements around it
// aside) of decimal positions, a last one not before the first; a position
// past 2^63 - 1 reads as that. None for anything else, which the answer
// ignores as RFC 9110 14.2 lets it: another unit, several ranges, a range it
// cannot read.
std::optional<ByteRange> parse_byte_range(std::string_view value);

// The one rule of every answer cut by a range: the range of a GET with one
// Range header (parse_byte_range); none for a request with If-Range (whose
// validator no answer here carries, so it cannot match) or of another method.
// The library never sees a Range header (the front takes it out of the head
// and gives it back to the request once parsed), so it cuts no answer itself.
std::optional<ByteRange> requested_range(const httplib::Request& request);

// The first and last byte an answer of `size` bytes gives for `range`; none
// when it names no byte of it (a 416).
std::optional<std::pair<uint64_t, uint64_t>> range_bytes(const ByteRange& range, uint64_t size);

// After the route: a 200 answer whose whole body is in memory, unencoded,
// becomes the 206 of `range`, or a 416 when the range names no byte of it.
// A 206 that names no range (the library's file handler answers any Range
// header so) is a 200; any other answer is left as it is.
void answer_range(const std::optional<ByteRange>& range, httplib::Response& response);

// A file larger than this is answered from the file (answer_file); a smaller
// one is held whole, for the front to cut by a range.
inline constexpr uint64_t kFileAnswerHeldBytes = 1024 * 1024;

// A 200 answer of the `size` bytes of an open file, or the 206 or 416 of
// `range` as answer_range gives them, sent by file_pieces to `client` (the
// connection of the request; null for none).
void answer_file(const std::optional<ByteRange>& range, std::shared_ptr<const utils::UniqueFd> file, uint64_t size,
                 const std::string& content_type, httplib::Response& response, ClientProbe* client);

// The provider of an answer of an open file's bytes from `first` on, read in
// pieces of at most 256 KiB as the client takes them rather than held whole;
// once `client` stops taking them, it sends the rest from the file itself, so
// no thread waits on it. A file cut short meanwhile ends the answer.
httplib::ContentProvider file_pieces(std::shared_ptr<const utils::UniqueFd> file, uint64_t first, ClientProbe* client);

}  // namespace nimbo
