#pragma once
// A backend kind of the test suite that runs the media stand-in as its child
// (tests/support/media_backend.h): started with the command line the real
// backend gives sd-server or trellis-server, and spoken to in their wire
// format (sd-server: JSON and multipart images, the video job's submit, poll
// and cancel; trellis-server: the multipart /generate answered with a GLB).
// It stands for those backends' servers in the job and route tests until the
// real ones exist; it keeps their requests as plain as the stand-in needs.

#include <atomic>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/backends/wrapped_server.h"

namespace nimbo::testing {

class MediaChildServer final : public WrappedServer, public IImageServer, public IVideoServer, public IModel3DServer {
public:
    enum class Child { SdServer, Trellis };

    MediaChildServer(Child child, std::string program);

    // sd-server: --listen-port P -m <main>, ready on "/"; trellis-server:
    // --models <main> --host 127.0.0.1 --port P --res 512, ready on "/health".
    void load(const std::string& model_name, const ModelInfo& model_info, const models::RecipeOptions& options,
              bool do_not_upgrade) override;

    nlohmann::json image_generations(const nlohmann::json& request) override;
    nlohmann::json image_edits(const nlohmann::json& request) override;
    nlohmann::json image_variations(const nlohmann::json& request) override;
    // Submits, polls every 100 ms, and asks the child to cancel once the flag is set.
    nlohmann::json video_generations(const nlohmann::json& request, const std::atomic<bool>* cancel) override;
    // Writes the child's GLB, or one error body.
    void model_3d_generations(const nlohmann::json& request, httplib::DataSink& sink) override;

private:
    nlohmann::json image_form(const nlohmann::json& request, bool variation);

    Child child_;
    std::string program_;
};

}  // namespace nimbo::testing
