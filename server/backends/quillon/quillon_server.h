#pragma once
// The backend of the "quillon" recipe: a Quillon bundle served by the "zunk"
// backend's quillon-serve on a loopback port. The load needs a GPU with a
// Quillon device key, installs the backend, fetches the bundle when the store
// has no complete one (again when it records no quick start for the device),
// places its origin files, starts
//   quillon-serve --model=<bundle>/model.json --listen=127.0.0.1:<port>
//                 --device=corvanegpu://[?<query>] [--preset=<p>] <quick-start args> <quillon_args>
// waits for "/readyz", then polls "/v1/status" and "/v1/models" until the
// child has prepared the bundle. Chat requests reach the child under the
// bundle's own model id, with the thinking switch in the form it reads.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/backends/wrapped_server.h"
#include "server/recipes/quillon_bundle.h"

namespace nimbo {
struct BackendServerArgs;
}  // namespace nimbo

namespace nimbo::backends::quillon {

enum class QuillonBundleState : int32_t { Pending = 0, Ready = 1, Failed = 2 };

struct QuillonBundleStatus {
    QuillonBundleState state = QuillonBundleState::Pending;
    std::string message{};  // for Failed only
};

class QuillonServer : public WrappedServer {
public:
    QuillonServer(std::string log_level, ModelManager* model_manager, BackendManager* backend_manager);
    ~QuillonServer() override;

    // Throws std::runtime_error with the reason (std::invalid_argument for
    // refused quillon_args). A failure after the child started stops it
    // before the exception leaves.
    void load(const std::string& model_name, const ModelInfo& model_info, const models::RecipeOptions& options,
              bool do_not_upgrade) override;

    nlohmann::json chat_completion(const nlohmann::json& request, const CallRecord& call) override;
    void forward_streaming_request(const std::string& path, const std::string& body, httplib::DataSink& sink,
                                   bool event_stream, int timeout_seconds, const CallRecord& call,
                                   const TelemetryCallback& on_telemetry = {}) override;

    // Polls every 500 ms until the child reports the bundle ready; a poll that
    // fails or takes longer than 5 s counts as not yet, the second one in a row
    // is logged at warning level. Stops the child and throws when it exits,
    // fails the bundle, misses five polls in a row, the load is cancelled or
    // the deadline passes.
    void wait_for_bundle(const std::string& model_name);

    const std::string& bundle_model_id() const { return bundle_model_id_; }

    // How long the child may take to prepare the bundle; set before load.
    std::chrono::seconds bundle_deadline{3600};

private:
    // The model's bundle folder, downloaded or refreshed when it is missing or
    // has no quick start for the device `key`, with its origin files placed.
    std::filesystem::path placed_bundle(const std::string& model_name, const ModelInfo& model_info,
                                        const std::string& key);

    std::string bundle_model_id_;  // written by load before the server is handed out
};

// The bundle's "info.json" parsed, or JSON null when it does not exist.
nlohmann::json read_bundle_info(const std::filesystem::path& bundle_dir);

// The quick start's serve arguments; a custom "--memory_bytes" drops its
// "--memory_bytes=" and "--pool_backing=" arguments.
std::vector<std::string> quillon_serve_extra_args(const QuillonQuickStart& quick, const std::string& custom);

struct QuillonServeArgs {
    std::string bundle_dir{};  // UTF-8
    int port = 0;
    std::string preset{};
    std::vector<std::string> extra{};
    std::string custom{};  // the "quillon_args" load option
    std::string device{};  // the device URL's query
};

// The argument list after the executable; throws std::invalid_argument
// "Invalid custom quillon-serve arguments:\n..." for custom arguments that set
// a reserved flag (--devices, --flagfile, --listen, --model, --preset).
std::vector<std::string> build_quillon_serve_args(const QuillonServeArgs& args);

// The last four non-blank output lines of a second run of the child (15 s at
// most), joined by "; " and cut to its last 1000 characters; empty when the
// run fails or prints nothing. Only those four lines are kept while it runs.
std::string diagnose_startup_failure(const BackendLaunchSpec& spec);
std::string summarize_output_tail(const std::vector<std::string>& lines);

// GET 127.0.0.1:<port><path>, 5 s: the body parsed. Throws on transport
// failures, for a status other than 200 and for a body that is not JSON: each
// is a failed poll.
nlohmann::json get_child_json(int port, const std::string& path);

// Ready when /v1/models lists the model id; failed when /v1/status reports
// its registration "failed"; pending otherwise.
QuillonBundleStatus quillon_bundle_status(const nlohmann::json& models, const nlohmann::json& status,
                                          const std::string& model_id);

// "model" becomes the bundle's id; with chat_template_kwargs.enable_thinking
// false, a reasoning_effort "none" goes and user texts lose a leading "/no_think\n".
nlohmann::json rewrite_quillon_chat_request(nlohmann::json request, const std::string& model_id);
// A response's "model" back in the client's terms: the request's model, else the server's.
nlohmann::json restore_response_model(nlohmann::json response, const nlohmann::json& request,
                                      const std::string& model_name);

}  // namespace nimbo::backends::quillon
