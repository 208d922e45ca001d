/*
 * Unwraps the image inputs of job steps, converts documents between the two JSON kinds, and turns
 * what a backend gives back into a job result or a JobError. A streamed output takes the longest
 * path: collect_streamed_media hands the producer a sink backed by a MediaCollector, which buffers
 * the bytes and refuses further writes after a cancellation, an error or an overflow. The sink
 * only says stop; the reason is worked out after the producer has returned. Image answers arrive
 * whole, so they are weighed by base64 length and never decoded here. No state outlives a call.
 */
#include "server/services/job_ops/job_media_io.h"

#include <httplib.h>

#include <optional>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "server/core/backend_replies.h"
#include "server/jobs/job_error.h"
#include "server/jobs/job_json.h"
#include "server/services/audio_formats.h"
#include "server/utils/http/sse_lines.h"
#include "server/utils/json/json_file.h"

namespace nimbo::jobs {

using json = nlohmann::json;

namespace {

// A chunk above this size skips the JSON parse in sniff_error, so big blocks of media are not
// parsed. In an event stream scan_event_lines still looks at such a chunk line by line.
constexpr std::size_t kSniffedChunk = 65536;

// The match is case-sensitive: "DATA:..." counts as a bare value.
bool is_data_uri(const std::string& value) { return value.size() >= 5 && value.starts_with("data:"); }

JobError not_base64(const std::string& label) {
    return JobError(ErrorKind::InvalidRequest, label + " must be base64 or a base64 data URI");
}

// The error object of a JSON text, or null; never throws.
json error_object_in(std::string_view text) {
    // With exceptions turned off, bad JSON gives a discarded value. That is no object, so it ends
    // in the null below.
    const json parsed = json::parse(text.begin(), text.end(), nullptr, false);
    // The whole object is returned, not its "error" member, because backend_error_message looks
    // that member up itself.
    if (parsed.is_object() && parsed.contains("error")) return parsed;
    return nullptr;
}

// The decoded size of a base64 text, from its length and padding.
uint64_t decoded_size(const std::string& b64) {
    // Whole groups of four count three bytes each, less the padding: "QUJD" gives 3, "QUI=" gives
    // 2, "QQ==" gives 1. From four characters on the size is at least 3, so taking off 2 cannot
    // wrap below zero.
    const uint64_t n = b64.size();
    if (n < 4) return 0;
    uint64_t size = n / 4 * 3;
    if (b64.ends_with("==")) {
        size -= 2;
    } else if (b64.ends_with('=')) {
        size -= 1;
    }
    return size;
}

// One collection of streamed media; lives for one collect_streamed_media.
class MediaCollector {
public:
    explicit MediaCollector(const std::atomic<bool>& cancel) : cancel_(cancel) {}

    // overflow_ and error_ are never reset, so the first of them ends the collection for good,
    // even if the producer goes on calling write.
    bool is_writable() const { return !cancel_.load() && !overflow_ && error_.is_null(); }

    bool write(const char* data, std::size_t size) {
        if (!is_writable()) return false;
        // An empty chunk succeeds but must not settle the stream kind below, as it has no first
        // line to judge.
        if (size == 0) return true;
        const std::string_view chunk(data, size);
        // This runs before the append, so a chunk recognised as an error never gets into the
        // collected media.
        if (size <= kSniffedChunk && sniff_error(chunk)) return false;
        if (!decided_) {
            // Only the first line of the first non-empty chunk decides the kind, once. "event:
            // error\ndata: {}" is cut to "event: error" and marks an event stream; without a line
            // break the whole chunk is tested. Later chunks may start in the middle of a line and
            // would mislead the test.
            const std::string_view first = chunk.substr(0, chunk.find_first_of("\r\n"));
            event_stream_ = first.starts_with("event:") || utils::sse_data_value(first).has_value();
            decided_ = true;
        }
        // The size test comes first: the collected bytes never pass the limit.
        if (size > kMediaOutputLimit - bytes_.size()) {
            overflow_ = true;
            return false;
        }
        bytes_.append(chunk);
        // Event bytes are scanned after they are appended. An error found here leaves them in
        // bytes_, which does no harm because collect_streamed_media checks the error before it
        // uses the bytes.
        return !event_stream_ || scan_event_lines(chunk);
    }

    const std::string& bytes() const { return bytes_; }
    bool overflow() const { return overflow_; }
    const json& error() const { return error_; }

private:
    // A chunk that is one JSON object, or one "data" event, with "error".
    bool sniff_error(std::string_view chunk) {
        const std::size_t start = chunk.find_first_not_of(" \r\n");
        if (start == std::string_view::npos) return false;
        std::string_view rest = chunk.substr(start);
        if (const std::optional<std::string_view> value = utils::sse_data_value(rest)) {
            rest = *value;
        } else if (!rest.starts_with('{')) {
            return false;
        }
        // The rest must be one complete JSON text. A fragment such as {"err fails to parse, leaves
        // error_ null and lets the chunk through as media. Overwriting error_ loses nothing, since
        // write gets here only while it is null.
        error_ = error_object_in(rest);
        return !error_.is_null();
    }

    // False once a complete "data" line carries an error object.
    bool scan_event_lines(std::string_view chunk) {
        // Lines may be split over chunks: after data: {"er no newline is found and the text waits,
        // and the next chunk ror":"x"}\n completes the line, which is then parsed.
        lines_.append(chunk);
        std::size_t begin = 0;
        for (std::size_t end; (end = lines_.find('\n', begin)) != std::string::npos; begin = end + 1) {
            // The view points into lines_, so lines_ must not change before the loop is over; the
            // erase therefore comes last.
            const std::string_view line(lines_.data() + begin, end - begin);
            if (const std::optional<std::string_view> value = utils::sse_data_value(line); value && !value->empty()) {
                error_ = error_object_in(*value);
                if (!error_.is_null()) return false;
            }
        }
        // Drops the finished lines, so they are not scanned twice and only the unfinished tail is
        // held.
        lines_.erase(0, begin);
        return true;
    }

    // A reference to the caller's flag, which has to outlive the collector.
    const std::atomic<bool>& cancel_;
    std::string bytes_;
    bool overflow_ = false;
    bool event_stream_ = false;
    // Set by the first non-empty chunk that gets past the sniffing; event_stream_ means nothing
    // before that.
    bool decided_ = false;
    std::string lines_;  // the unfinished last line of an event stream
    json error_;         // null until the backend reports an error
};

template <typename To, typename From>
To convert(const From& value) {
    // There is no default branch: the cases name the value types one by one. Nested values
    // recurse, so the call depth follows the nesting of the document.
    switch (value.type()) {
    case nlohmann::json::value_t::object: {
        To out = To::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            // The names of one object are unique already: the ordered kind's own insert looks each up.
            if constexpr (std::is_same_v<To, ojson>) {
                append_new_member(out, it.key(), convert<To>(it.value()));
            } else {
                out[it.key()] = convert<To>(it.value());
            }
        }
        return out;
    }
    case nlohmann::json::value_t::array: {
        To out = To::array();
        for (const From& element : value) out.push_back(convert<To>(element));
        return out;
    }
    case nlohmann::json::value_t::string:
        return value.template get_ref<const std::string&>();
    case nlohmann::json::value_t::boolean:
        return value.template get<bool>();
    case nlohmann::json::value_t::number_integer:
        // Signed and unsigned numbers are read apart, since an unsigned value above the int64_t
        // maximum would not survive a signed read.
        return value.template get<int64_t>();
    case nlohmann::json::value_t::number_unsigned:
        return value.template get<uint64_t>();
    case nlohmann::json::value_t::number_float:
        return value.template get<double>();
    case nlohmann::json::value_t::binary:
        return To::binary(value.get_binary());
    case nlohmann::json::value_t::discarded:
    // A discarded value, the mark of a failed parse, turns into a plain null like null itself.
    case nlohmann::json::value_t::null:
        break;
    }
    return nullptr;
}

}  // namespace

ojson to_ordered(const json& value) { return convert<ojson>(value); }
json to_plain(const ojson& value) { return convert<json>(value); }

std::string media_output_limit_message(const std::string& operation) {
    return operation + " output exceeds the job media output limit of " + std::to_string(kMediaOutputLimit) + " bytes";
}

std::string parse_data_uri(const std::string& value, std::string* media_type, bool* base64) {
    // Cleared first, so a bare value reports false as well. Callers need is_data_uri to tell a
    // bare value from a URI that is not base64.
    if (base64) *base64 = false;
    const std::size_t comma = value.find(',');
    if (!is_data_uri(value) || comma == std::string::npos) return value;
    // For "data:image/png;base64,QUJD" the comma is at 21, so meta is "image/png;base64" and the
    // marker is at 9. As 9 + 7 is the length 16, the URI is base64, meta shrinks to "image/png"
    // and the payload is "QUJD".
    std::string meta = value.substr(5, comma - 5);
    const std::size_t marker = meta.find(";base64");
    const bool is_base64 =
        meta.size() >= 7 && marker != std::string::npos && (marker + 7 == meta.size() || meta[marker + 7] == ';');
    // The marker has to end the metadata or be followed by ';', so ";base64x" does not count.
    // Other parameters stay: "a/b;base64;name=x" becomes "a/b;name=x".
    if (is_base64) meta.erase(marker, 7);
    if (media_type) *media_type = meta;
    if (base64) *base64 = is_base64;
    return value.substr(comma + 1);
}

std::string strip_image_data_uri(const std::string& value, const std::string& label) {
    bool base64 = false;
    std::string payload = parse_data_uri(value, nullptr, &base64);
    // "data:text/plain,hi" is refused here, while the bare "QUJD" also has base64 false but passes
    // because it is no URI.
    if (is_data_uri(value) && !base64) throw not_base64(label);
    return payload;
}

void normalize_image_inputs(json& params, bool edit_mode) {
    if (!params.is_object()) return;
    if (!edit_mode) {
        const auto data = params.find("image_data");
        // A given "image" wins over "image_data", even when it is no string; it is then left as it
        // stands.
        if (!params.contains("image") && data != params.end() && data->is_string()) {
            params["image"] = strip_image_data_uri(data->get<std::string>(), "image");
        } else if (params.contains("image") && params["image"].is_string()) {
            params["image"] = strip_image_data_uri(params["image"].get<std::string>(), "image");
        }
        return;
    }
    // The loop variable is a std::string made from each literal, so the concatenations and the
    // comparison with "image" below work on text, not on pointers.
    for (const std::string key : {"image", "mask"}) {
        const std::string data_key = key + "_data";
        if (const auto data = params.find(data_key); data != params.end()) {
            // A "_data" member that is there already is stripped in place and ends the work for
            // this key: no file name or content type is filled in.
            if (data->is_string()) *data = strip_image_data_uri(data->get<std::string>(), key);
            continue;
        }
        const auto given = params.find(key);
        if (given == params.end() || !given->is_string()) continue;
        const std::string value = given->get<std::string>();
        // The default for a bare value, because parse_data_uri leaves media_type alone when the
        // value is no data URI.
        std::string media_type = "image/png";
        bool base64 = false;
        std::string payload = parse_data_uri(value, &media_type, &base64);
        if (is_data_uri(value) && !base64) throw not_base64(key);
        params[data_key] = std::move(payload);
        if (key == "image" && !params.contains("image_content_type")) params["image_content_type"] = media_type;
        // A bare "mask" thus gives "mask_data" and "mask_filename" with "mask.png"; a name the
        // params already hold is kept.
        if (!params.contains(key + "_filename")) params[key + "_filename"] = key + ".png";
    }
}

std::string backend_error_message(const json& result, const std::string& fallback) {
    if (!result.is_object()) return fallback;
    const auto error = result.find("error");
    if (error == result.end()) return fallback;
    if (error->is_object()) {
        const auto message = error->find("message");
        if (message != error->end() && message->is_string()) return message->get<std::string>();
    } else if (error->is_string()) {
        return error->get<std::string>();
    }
    // Reached for an error of another shape too: {"error": {"code": 5}} and {"error": null} both
    // give the fallback.
    return fallback;
}

ojson collect_image_output(const json& result, const std::string& operation) {
    // The mere presence of "error" fails the step, even when its value is null.
    if (result.is_object() && result.contains("error"))
        throw JobError(ErrorKind::BackendFailed, backend_error_message(result, operation + " failed"));
    uint64_t total = 0;
    if (result.is_object() && result.contains("data") && result["data"].is_array()) {
        for (const json& item : result["data"]) {
            if (!item.is_object()) continue;
            const auto b64 = item.find("b64_json");
            // Items without a "b64_json" string add nothing, so an answer made only of such items
            // has a total of 0 and gets no "size" below.
            if (b64 != item.end() && b64->is_string()) total += decoded_size(b64->get_ref<const std::string&>());
        }
    }
    // Checked before the conversion, so an answer over the limit is not copied first.
    if (total > kMediaOutputLimit) throw JobError(ErrorKind::TooLarge, media_output_limit_message(operation));
    ojson ordered = to_ordered(result);
    if (total != 0) ordered["size"] = total;
    return ordered;
}

ojson media_result_json(const std::string& base64, uint64_t size, const MediaForm& form) {
    // The ordered kind keeps the order of the assignments, so their sequence here is the order of
    // the members in the result.
    ojson result = ojson::object();
    result["data"] = base64;
    result["mime_type"] = form.content_type;
    // The size is that of the decoded bytes, not of the text: "QUJD" goes with 3.
    result["size"] = size;
    result["response_format"] = form.format;
    if (!form.headers.empty()) {
        ojson names = ojson::object();
        for (const auto& [name, value] : form.headers) names[name] = value;
        result["headers"] = std::move(names);
    }
    return result;
}

ojson collect_streamed_media(const std::string& operation, const std::atomic<bool>& cancel,
                             const MediaProducer& producer, const MediaForm& form) {
    // The sink's functions and the call record refer to this frame, so a producer must not keep
    // either after it returns.
    MediaCollector collector(cancel);
    httplib::DataSink sink;
    sink.write = [&collector](const char* data, std::size_t size) { return collector.write(data, size); };
    sink.is_writable = [&collector] { return collector.is_writable(); };
    // Calling an empty std::function throws, so a producer that ends with done() needs this one to
    // exist.
    sink.done = [] {};
    // Outbound backend calls the producer makes stop once the flag is set.
    const CallRecord call{.cancel = {.cancelled = const_cast<std::atomic<bool>*>(&cancel)}};
    producer(sink, call);
    const std::string fallback = operation + " failed";
    // The flag is tested first because a cancelled call can leave an error or half an output
    // behind, which would otherwise be reported as the cause.
    if (cancel.load()) throw JobError(ErrorKind::Cancelled, "interrupted");
    if (!collector.error().is_null())
        throw JobError(ErrorKind::BackendFailed, backend_error_message(collector.error(), fallback));
    // Error and overflow are never both set, since the first of them stops the writing.
    if (collector.overflow()) throw JobError(ErrorKind::TooLarge, media_output_limit_message(operation));
    if (collector.bytes().empty()) throw JobError(ErrorKind::NoOutput, operation + " produced no output");
    // Catches an error event that came in pieces and without a final newline: no single chunk
    // parsed as JSON, and the line scan was still waiting for the line to end.
    if (const json error = parse_sse_data_line(collector.bytes()); !error.is_null())
        throw JobError(ErrorKind::BackendFailed, backend_error_message(error, fallback));
    return media_result_json(utils::base64_encode(collector.bytes()), collector.bytes().size(), form);
}

void check_audio_format(const AudioFormatSelection& selection) {
    if (selection.error.empty()) return;
    // With format "xyz" the text "Unsupported audio format requested" goes out as "Unsupported
    // audio format requested: 'xyz'", while a text that already holds 'xyz' in quotes is thrown as
    // it is.
    if (selection.error.find("'" + selection.format + "'") != std::string::npos)
        throw JobError(ErrorKind::InvalidRequest, selection.error);
    throw JobError(ErrorKind::InvalidRequest, selection.error + ": '" + selection.format + "'");
}

}  // namespace nimbo::jobs
