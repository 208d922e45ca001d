// GET videos/{id}/content: the completed video's clip, sent from its file in
// pieces as the client takes them, never held in memory whole.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/routes/nimbari/videos/video_routes.h"
#include "server/services/video_store.h"

namespace nimbo {

namespace {

using json = nlohmann::json;

constexpr std::size_t kPiece = 256 * 1024;

const RouteErrorDoc kNotCompletedError{409, "", "the video's status is not yet `completed`"};
const RouteErrorDoc kNoClipError{500, "", "the video completed without an encoded clip"};

class VideosContentRoute final : public ApiRoute {
public:
    using ApiRoute::ApiRoute;

    RouteSpec spec() const override {
        RouteSpec s;
        s.id = "nimbari.videos_content";
        s.methods = {"GET"};
        s.paths = {"videos/{id}/content"};
        s.summary = "Download a generated video";
        s.description =
            "Returns the encoded clip as raw bytes, with its media type, once the video's status is "
            "`completed`.";
        s.experimental = true;
        s.args = {kVideoIdArg};
        s.responses = {{ResponseFormat::Binary, nullptr}};
        s.errors = {kVideoNotFoundError, kNotCompletedError, kNoClipError};
        s.error_format = ErrorFormat::Plain;
        s.request_format = RequestFormat::Raw;
        return s;
    }

    void handle(RouteRequest& request, httplib::Response& response) override {
        const json& id = request.get(kVideoIdArg);
        const std::optional<json> job = find_video_job(*ctx, id.is_string() ? id.get<std::string>() : "");
        if (!job) return write_unknown_video(response);
        const std::string status = video_status_from_job(*job);
        if (status != "completed")
            return write_plain_error(response, kNotCompletedError, "video is not ready: " + status);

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
        // The status is left to the HTTP layer, which answers a range request with 206 and the range.
        response.set_content_provider(static_cast<std::size_t>(file->size), content_type,
                                      [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                          std::string piece(std::min(length, kPiece), '\0');
                                          ssize_t n;
                                          do {
                                              n = ::pread(file->fd.get(), piece.data(), piece.size(),
                                                          static_cast<off_t>(offset));
                                          } while (n < 0 && errno == EINTR);
                                          // A clip cut short under us ends the answer rather than padding it.
                                          if (n <= 0) return false;
                                          return sink.write(piece.data(), static_cast<std::size_t>(n));
                                      });
    }
};

}  // namespace

std::unique_ptr<ApiRoute> make_videos_content_route(ServerContext* context) {
    return std::make_unique<VideosContentRoute>(context);
}

}  // namespace nimbo
