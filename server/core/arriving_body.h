#pragma once
// A request's body beside the JSON document a route reads, and the one place
// that decides which path the body and its reply take. Each fast path has a
// plain path beside it that gives the client the same answer:
// - a large body that names a model whose child takes it unchanged goes on to
//   that child while the rest still comes in (utils::ForwardedBody); plain:
//   it is sent once the route has handled it;
// - a large body keeps its long strings in the request's text
//   (utils::LongStrings), resolved as it goes out; plain: parsed whole;
// - a body is built by one walk (utils::build_json_object); plain: the parser;
// - a body nothing changed goes on as the client's own text; plain: written again;
// - a child's plain reply nothing would change goes back as its own bytes
//   (TextReply); plain: parsed and written again.
// A build without fast paths (kFastPaths) takes every plain path, and
// so does a body made for the plain paths (a context's plain_paths).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "server/utils/http/forwarded_body.h"

namespace httplib {
class ContentReader;
struct Request;
struct Response;
}  // namespace httplib

namespace nimbo {

namespace utils {
class LongStrings;
}  // namespace utils

struct ModelInfo;
struct RouteSpec;

// What a JSON object text's first bytes say of a top-level member.
enum class MemberScan {
    Found,   // a string without escapes: its value
    NotYet,  // the text ends before the member or its value
    Absent,  // not there, not a string, or not an object the scan reads
};
// The top-level string member `key` of the JSON object that `text` begins.
MemberScan scan_top_level_string(std::string_view text, std::string_view key, std::string& value);

// Where a body naming `model` may go on unchanged; none when nowhere.
using ForwardTargetOf = std::function<std::optional<utils::ForwardedBody::Target>(const std::string& model)>;

class ArrivingBody {
public:
    // On the fast paths where `fast` and the build has them; else on the plain ones.
    explicit ArrivingBody(bool fast = true);
    ArrivingBody(ArrivingBody&&) noexcept;
    ArrivingBody& operator=(ArrivingBody&&) noexcept;
    ~ArrivingBody();

    // Reads the body of `request` through `reader` into request.body, where
    // the library's own reading puts it; a multipart or form body fills its
    // `files` or `params` as that reading does. False when the read failed,
    // the response then holding the library's status. A body long enough to
    // keep its long strings in its text may go on to where `target_of` says
    // as it arrives.
    bool read(const httplib::ContentReader& reader, httplib::Request& request, httplib::Response& response,
              const ForwardTargetOf& target_of);

    // Fills `body` from the request's JSON text `text` by the route's request
    // format; on false an error answer has been written.
    bool parse(const RouteSpec& spec, const std::string& text, nlohmann::json& body, httplib::Response& response);

    // The document no longer reads as the client's text: a binding, a
    // resolved model name or a switch changed it.
    void changed() { as_sent_ = false; }
    // Puts the long strings in place of their stand-ins in `body`, for a route
    // that reads or changes their content; nothing without long strings.
    void materialize(nlohmann::json& body);
    // Keeps the long strings in the text only for a model whose backend sends
    // a body on with them (BackendOps::sends_long_strings_in_text); for any
    // other (none, a collection, a backend that converts the request) they
    // are put in place in `body`.
    void keep_long_strings_for(const ModelInfo* model, nlohmann::json& body);
    // The long strings that stayed in the request's text, which sends resolve
    // while the request is handled and its answer streamed; null when none.
    const std::shared_ptr<const utils::LongStrings>& long_strings() const { return long_strings_; }

    // Marks the client's own text `text` to be sent in place of the body's
    // dump where it still reads exactly as the body: nothing bound, resolved,
    // routed (`routed`) or switched changed it, and no long strings stand in
    // it. Returns that text, or null when the body is written again.
    const std::string* send_as_sent(const std::string& text, bool routed);
    // What send_as_sent marked; null: the body is written again.
    const std::string* sent_text() const { return sent_text_; }
    // Whether the backend may answer a plain reply with the child's own body
    // (TextReply): not for a routed request, whose answer carries the route's
    // decision. Whatever the log level: a record that quotes the reply reads
    // the body passed on.
    bool may_pass_reply_on(bool routed) const { return fast_ && !routed; }

private:
    bool fast_;  // the one flag every choice of a path reads
    // The child request the body went on to as it arrived, until the parse
    // hands it to the long strings it rides with; null when none.
    std::unique_ptr<utils::ForwardedBody> forwarded_;
    std::shared_ptr<const utils::LongStrings> long_strings_;
    // True while the document reads exactly as the client's text: set when
    // that text is parsed whole, with no byte order mark and no NUL byte.
    bool as_sent_ = false;
    const std::string* sent_text_ = nullptr;
};

}  // namespace nimbo
