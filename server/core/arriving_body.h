#pragma once
// A request body read by the route framework as it arrives, for a route that
// may send it on unchanged: once its first bytes name the model, the body
// goes on to that model's child while the rest still comes in
// (utils::ForwardedBody), and the route then handles the whole body as any.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/utils/http/forwarded_body.h"

namespace httplib {
class ContentReader;
struct Request;
struct Response;
}  // namespace httplib

namespace nimbo {

// What a JSON object text's first bytes say of a top-level member.
enum class MemberScan {
    Found,   // a string without escapes: its value
    NotYet,  // the text ends before the member or its value
    Absent,  // not there, not a string, or not an object the scan reads
};
// The top-level string member `key` of the JSON object that `text` begins.
MemberScan scan_top_level_string(std::string_view text, std::string_view key, std::string& value);

struct ArrivingBody {
    bool read = false;  // false: the read failed, and the response holds the library's status
    std::string text;
    // The child request the body went on to as it arrived; null when none.
    std::unique_ptr<utils::ForwardedBody> forwarded;
};

// Where a body naming `model` may go on unchanged; none when nowhere.
using ForwardTargetOf = std::function<std::optional<utils::ForwardedBody::Target>(const std::string& model)>;

// Reads the body of `request` through `reader`. A multipart or form body
// fills its `files` or `params` as the library's own reading does;
// any other body long enough to keep its long strings in its text may be
// forwarded.
ArrivingBody read_arriving_body(const httplib::ContentReader& reader, httplib::Request& request,
                                httplib::Response& response, const ForwardTargetOf& target_of);

}  // namespace nimbo
