#pragma once
// Media in and out of job steps: image inputs given as bare base64 or as a
// base64 data URI, laid out the way the image backends read them; a streamed
// backend output gathered into one result under the per-operation limit,
// stopped early when the backend reports an error in it; image results
// measured against the same limit from their base64 lengths; and backend
// error texts and audio format refusals as JobErrors.
//
// Two limits bound a job's media: this one, on the decoded bytes one
// operation may return, and the worker's per-job limit on what the job's
// record keeps (jobs/job_media.h). Each failure names the limit it hit.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "server/backends/call_record.h"
#include "server/jobs/job_record.h"

namespace httplib {
class DataSink;
}  // namespace httplib

namespace nimbo {

struct AudioFormatSelection;

namespace jobs {

// The decoded bytes one media operation may return (for images, all of them together).
inline constexpr uint64_t kMediaOutputLimit = 8388608;

// The same document in the other kind: the ordered form of a plain
// document has its keys in ascending order, the plain form sorts them.
ojson to_ordered(const nlohmann::json& value);
nlohmann::json to_plain(const ojson& value);

// "<operation> output exceeds the job media output limit of 8388608 bytes".
std::string media_output_limit_message(const std::string& operation);

// The payload of a "data:<type>[;base64],<payload>" URI, else the value
// itself. `media_type` gets the metadata without ";base64" (left alone for a
// value that is no data URI); `base64` whether the URI declares base64.
std::string parse_data_uri(const std::string& value, std::string* media_type, bool* base64);
// The base64 payload of the value; JobError 400 "<label> must be base64 or a
// base64 data URI" for a data URI that is not base64 (or has no comma). A
// value that is no data URI is taken as base64 unchanged.
std::string strip_image_data_uri(const std::string& value, const std::string& label);
// Fills "<key>_data" (and for edits "<key>_filename", "image_content_type")
// from "image" and "mask", or strips a given "<key>_data"; in plain mode
// (3D) strips "image", or makes it from "image_data". Not an object: untouched.
void normalize_image_inputs(nlohmann::json& params, bool edit_mode);

// The backend's message: "error"."message", else a string "error", else the fallback.
std::string backend_error_message(const nlohmann::json& result, const std::string& fallback);

// An image answer in the ordered form with "size" (the decoded bytes of every
// "b64_json", counted from their lengths) added last when not 0. JobError 424
// for an answer with "error"; 413 over the limit.
ojson collect_image_output(const nlohmann::json& result, const std::string& operation);

// What a media result says it is.
struct MediaForm {
    std::string content_type;
    std::string format;                            // its "response_format"
    std::map<std::string, std::string> headers{};  // listed only when any
};

// {"data": base64, "mime_type", "size", "response_format", "headers" (only when any)}.
ojson media_result_json(const std::string& base64, uint64_t size, const MediaForm& form);

// Writes the media to the sink for the call of the record.
using MediaProducer = std::function<void(httplib::DataSink& sink, const CallRecord& call)>;

// Runs the producer with a call record whose cancellation is the job's cancel
// flag and gathers what it writes. Then, in this order: 499 "interrupted"
// when the flag is set, 424 with the backend's error (seen in a JSON chunk
// or a "data: " event line), 413 over the limit, 502 "<operation> produced
// no output", 424 when the whole output is an error event; else the media
// result. The producer's own exceptions pass unchanged.
ojson collect_streamed_media(const std::string& operation, const std::atomic<bool>& cancel,
                             const MediaProducer& producer, const MediaForm& form);

// Returns for a usable selection; else JobError 400 with its error text, with
// ": '<format>'" added unless the text quotes the format already.
void check_audio_format(const AudioFormatSelection& selection);

}  // namespace jobs
}  // namespace nimbo
