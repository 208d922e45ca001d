#pragma once
// A backend kind of the test suite that runs the trellis-server stand-in
// (tests/support/media_backend.h) as its child, started with the command line
// the real backend gives trellis-server and spoken to in its wire format (the
// multipart /generate answered with a GLB). It stands for that backend's
// server in the job and route tests until the real one exists; it keeps its
// requests as plain as the stand-in needs.

#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/backends/wrapped_server.h"

namespace nimbo::testing {

class MediaChildServer final : public WrappedServer, public IModel3DServer {
public:
    explicit MediaChildServer(std::string program);

    // --models <main> --host 127.0.0.1 --port P --res 512, ready on "/health".
    void load(const std::string& model_name, const ModelInfo& model_info, const models::RecipeOptions& options,
              bool do_not_upgrade) override;

    // Writes the child's GLB, or one error body.
    void model_3d_generations(const nlohmann::json& request, httplib::DataSink& sink) override;

private:
    std::string program_;
};

}  // namespace nimbo::testing
