// GET videos/{id}/content: the completed video's clip, sent from its file in
// pieces as the client takes them, never held in memory whole. The one byte
// range of a request (the rule every answer follows) is answered here with that
// range; any other Range header is answered with the whole clip.

#include <cstdint>
#include <memory>
#include <optional>

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/front/byte_range.h"
#include "server/routes/nimbari/videos/video_routes.h"
#include "server/services/video_store.h"

namespace nimbo {

namespace {

const RouteErrorDoc kNotCompletedError{ErrorKind::Busy, "", "the video's status is not yet `completed`"};
const RouteErrorDoc kNoClipError{ErrorKind::Internal, "", "the video completed without an encoded clip"};
const RouteErrorDoc kRangeError{416, "", "`Range` names no byte of the clip"};

// What a Range header asks of a clip of `size` bytes.
struct ClipRange {
    enum class Kind {
        Whole,          // no header, or one this route does not answer in part
        Part,           // bytes first .. first + length - 1
        Unsatisfiable,  // a single range that starts past the clip's end
    };
    Kind kind = Kind::Whole;
    std::uint64_t first = 0;
    std::uint64_t length = 0;
};

// The request's one byte range, by the rule of every answer (requested_range):
// a header that names several, or that the rule does not read, is ignored, as it may be.
ClipRange clip_range(const httplib::Request& request, std::uint64_t size) {
    const std::optional<ByteRange> range = requested_range(request);
    if (!range) return {};
    const auto bytes = range_bytes(*range, size);
    if (!bytes) return {.kind = ClipRange::Kind::Unsatisfiable};
    return {.kind = ClipRange::Kind::Part, .first = bytes->first, .length = bytes->second - bytes->first + 1};
}

RouteSpec videos_content_spec() {
    return video_id_route_spec({.id = "nimbari.videos_content",
                                .methods = {"GET"},
                                .paths = {"videos/{id}/content"},
                                .responses = {{ResponseFormat::Binary, nullptr}},
                                .errors = {kVideoNotFoundError, kNotCompletedError, kRangeError, kNoClipError}});
}

void handle_videos_content(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    const std::optional<json> job = requested_video_job(*ctx, request, response);
    if (!job) return;
    const std::string status = video_status_from_job(*job);
    if (status != "completed") return write_plain_error(response, kNotCompletedError, "video is not ready: " + status);

    const json& step = (*job)["steps"].front();
    const json* output = step.is_object() && step.contains("output") ? &step["output"] : nullptr;
    if (!output || !output->is_object() || !output->contains("clip_file") || !(*output)["clip_file"].is_string())
        return write_plain_error(response, kNoClipError, "video job has no output");
    std::optional<video_store::ClipFile> clip = video_store::open_clip((*output)["clip_file"].get<std::string>());
    if (!clip) return write_plain_error(response, kNoClipError, "video job has no output");

    const auto mime = output->find("mime_type");
    const std::string content_type =
        mime != output->end() && mime->is_string() ? mime->get<std::string>() : "video/webm";
    auto file = std::make_shared<video_store::ClipFile>(std::move(*clip));
    const httplib::Request& http = *request.request;
    const ClipRange range = clip_range(http, file->size);
    // The library would cut the answer again by the ranges it parsed, unchecked against the clip's
    // size; the range is answered here alone. The library's requests are never const objects.
    const_cast<httplib::Request&>(http).ranges.clear();
    response.set_header("Accept-Ranges", "bytes");
    if (range.kind == ClipRange::Kind::Unsatisfiable) {
        response.set_header("Content-Range", "bytes */" + std::to_string(file->size));
        return write_plain_error(response, kRangeError, "range not satisfiable");
    }
    const bool part = range.kind == ClipRange::Kind::Part;
    const std::uint64_t start = part ? range.first : 0;
    const std::uint64_t count = part ? range.length : file->size;
    response.status = part ? 206 : 200;
    if (part)
        response.set_header("Content-Range", "bytes " + std::to_string(start) + "-" +
                                                 std::to_string(start + count - 1) + "/" + std::to_string(file->size));
    // The library frames an answer of no bytes from a provider by closing the connection.
    if (count == 0) return response.set_content(std::string(), content_type);
    // A clip cut short under us ends the answer rather than padding it.
    response.set_content_provider(
        static_cast<std::size_t>(count), content_type,
        file_pieces(std::shared_ptr<const utils::UniqueFd>(file, &file->fd), start, request.call.client));
}

}  // namespace

RouteRecord make_videos_content_route() { return {.spec = videos_content_spec(), .handle = handle_videos_content}; }

}  // namespace nimbo
