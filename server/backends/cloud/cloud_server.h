#pragma once
// The backend server of a "cloud" model: no child process; it binds the
// model to one installed provider and the provider's own id of the model,
// and forwards chat and completion requests, plain or streamed, to the
// provider with its key. Every refusal and failure comes back as an error
// body or one error event, never as an exception.
//
// Concurrency: no lock of its own. load and unload run while no request does;
// requests only read the binding and read the registry under its own lock.

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "server/backends/wrapped_server.h"
#include "server/models/cloud/cloud_providers.h"
#include "server/recipes/backend_ops.h"
#include "server/utils/http/http_client.h"

namespace nimbo {

struct BackendServerArgs;

// The provider settings one request uses, read afresh for each request.
struct ProviderRequestConfig {
    std::string api_key{};
    std::string base_url{};  // without trailing '/'
    CloudAuthHeader auth{};
    bool refuse_plain_http = false;  // a key would go to an http:// URL without the opt-in
    utils::HttpSecurityPolicy http_policy = utils::HttpsOnly;
};

class CloudServer : public WrappedServer {
public:
    CloudServer(std::string log_level, ModelManager* model_manager, BackendManager* backend_manager,
                CloudProviderRegistry* providers, std::string provider);
    ~CloudServer() override;

    nlohmann::json chat_completion(const nlohmann::json& request, const CallRecord& call) override;
    nlohmann::json completion(const nlohmann::json& request, const CallRecord& call) override;
    bool is_alive() const override { return loaded_; }
    std::string backend_health() const override { return loaded_ ? "ready" : "stopped"; }
    // Throws for a record without a provider or a "main" checkpoint.
    void load(const std::string& model_name, const ModelInfo& model_info, const models::RecipeOptions& options,
              bool do_not_upgrade) override;
    void unload() override;
    // Always the unsupported-operation body: the non-streamed Responses API is not relayed.
    nlohmann::json responses(const nlohmann::json& request, const CallRecord& call) override;
    void forward_streaming_request(const std::string& path, const std::string& body, httplib::DataSink& sink,
                                   bool event_stream, int timeout_seconds, const CallRecord& call,
                                   const TelemetryCallback& on_telemetry = {}) override;

    CloudProviderRegistry* cloud_providers() const { return providers_; }
    const std::string& provider() const { return provider_; }

    ProviderRequestConfig provider_request_config() const;
    // True when the provider speaks anything but the OpenAI wire format.
    bool uses_foreign_wire_format() const;
    nlohmann::json upstream_request_body(const nlohmann::json& request) const;
    // The reply of one non-streamed call, or its error body; the call's record cancels it.
    nlohmann::json post_with_auth(const std::string& path, const nlohmann::json& body,
                                  const ProviderRequestConfig& config, const CallRecord& call) const;
    std::string wire_format_refusal_message() const;
    nlohmann::json wire_format_refusal_json() const;

private:
    std::string insecure_http_message() const;
    // Long form for a plain request, short form for a stream.
    std::string credentials_message(bool long_form) const;
    // Both stop their transfer once the call's client has gone.
    void relay_event_stream(const std::string& url, const std::string& body, const utils::StreamOptions& options,
                            bool strip_usage_chunks, httplib::DataSink& sink, const CallRecord& call,
                            const TelemetryCallback& on_telemetry) const;
    void relay_raw(const std::string& url, const std::string& body, const utils::StreamOptions& options,
                   httplib::DataSink& sink, const CallRecord& call, const TelemetryCallback& on_telemetry) const;

    std::string provider_;
    std::string upstream_model_;
    CloudProviderRegistry* providers_;  // not owned; may be null
    bool loaded_ = false;
};

// The policy of the "cloud" recipe: a cloud model has no files and is always present.
const backends::BackendOps& cloud_backend_ops();

// A CloudServer for the provider the model names (args.model; none without one).
std::unique_ptr<WrappedServer> make_cloud_server(const BackendServerArgs& args);

// "data: {"error": {message, type, extra members}}\n\n", members in key order.
std::string make_sse_error_event(const std::string& message, const std::string& type,
                                 const nlohmann::json& extra = nullptr);

// The token counts of a provider's stream: the last usage report wins.
struct UsageCounters {
    int32_t prompt = 0;
    int32_t completion = 0;
    int32_t cached = -1;
    void update_from_line(const std::string& line);
};

// A "data: " line whose payload carries usage and no (or empty) choices.
bool is_usage_only_chunk(const std::string& line);

}  // namespace nimbo
