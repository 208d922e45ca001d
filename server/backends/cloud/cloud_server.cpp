/*
 * Answers chat and completion calls by posting them to the bound provider. Each call first refuses
 * a provider whose wire format is not "openai", then hands a copy of the request under the
 * upstream model id, with freshly read provider settings, to post_with_auth, which makes the
 * remaining checks and the HTTP call. load has to run first, as it sets the upstream id and the
 * loaded flag that the post depends on. Separate helpers build stream error events and read token
 * usage out of stream lines.
 */
#include "server/backends/cloud/cloud_server.h"

#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "server/backends/backend_registry.h"
#include "server/service_errors.h"
#include "server/utils/http/sse_lines.h"
#include "server/utils/json/json_count.h"
#include "server/utils/json/json_file.h"
#include "server/utils/json/json_nesting.h"
#include "server/utils/log/log.h"

namespace nimbo {

using nlohmann::json;

namespace {

// The cloud recipe's policy: nothing to fetch, find or check on disk.
class CloudOps final : public backends::BackendOps {
public:
    // The empty path does not mean a missing model: is_model_downloaded answers true regardless of
    // it.
    std::string resolve_checkpoint_path(const ModelInfo&, const backends::CheckpointPathRequest&) const override {
        return "";
    }
    bool is_model_downloaded(const ModelInfo&, const backends::BackendOpsContext&) const override { return true; }
    DownloadPolicy download_policy(const ModelInfo&, const models::ModelArtifactStore*) const override {
        return DownloadPolicy::None;
    }
    void download_model(const ModelInfo&, bool, const backends::DownloadProgressCallback&,
                        const backends::BackendOpsContext&) const override {}
};

}  // namespace

const backends::BackendOps& cloud_backend_ops() {
    static const CloudOps ops;
    return ops;
}

// The provider is fixed here. load reads the record's cloud_provider just to refuse an empty one
// and does not rebind provider_.
std::unique_ptr<WrappedServer> make_cloud_server(const BackendServerArgs& args) {
    const std::string provider = args.model ? args.model->cloud_provider : std::string();
    return std::make_unique<CloudServer>(args.log_level, args.model_manager, args.backend_manager, args.cloud_providers,
                                         provider);
}

CloudServer::CloudServer(std::string log_level, ModelManager* model_manager, BackendManager* backend_manager,
                         CloudProviderRegistry* providers, std::string provider)
    : WrappedServer("cloud", std::move(log_level), model_manager, backend_manager),
      provider_(std::move(provider)),
      providers_(providers) {}

// The qualified name spells out that this class's own unload runs, as a virtual call in a
// destructor would not reach a derived class anyway.
CloudServer::~CloudServer() { CloudServer::unload(); }

void CloudServer::load(const std::string& model_name, const ModelInfo& model_info, const models::RecipeOptions&, bool) {
    LOG_INFO("Cloud") << "Loading cloud model: " << model_name;
    if (model_info.cloud_provider.empty()) {
        throw std::runtime_error("Cloud model '" + model_name +
                                 "' is missing the 'cloud_provider' field in its registry entry");
    }
    const std::string checkpoint = model_info.checkpoint("main");
    if (checkpoint.empty()) {
        throw std::runtime_error("Cloud model '" + model_name +
                                 "' is missing the 'checkpoint' field (provider's upstream model id)");
    }
    // Both checks above throw before any member changes, so a failed load leaves the earlier
    // binding and flag as they were.
    upstream_model_ = checkpoint;
    LOG_INFO("Cloud") << "Cloud provider: " << provider_ << ", upstream model: " << upstream_model_;
    loaded_ = true;
}

void CloudServer::unload() {
    // The flag keeps a second unload, such as the destructor's after an explicit one, from logging
    // again.
    if (loaded_) LOG_INFO("Cloud") << "Unloading cloud model: " << loaded_model_name();
    loaded_ = false;
}

json CloudServer::responses(const json&, const CallRecord&) {
    // The exception object only supplies the error body; it is not thrown.
    return error_json_from_exception(UnsupportedOperationException("Responses API", "cloud (" + provider_ + ")"));
}

// Without a registry or an installed entry the base URL stays empty, which post_with_auth turns
// into an error body before anything is sent.
ProviderRequestConfig CloudServer::provider_request_config() const {
    ProviderRequestConfig config;
    if (!providers_) return config;
    const std::optional<CloudProvider> entry = providers_->find(provider_);
    config.api_key = providers_->api_key(provider_);
    if (!entry) return config;
    config.base_url = strip_trailing_slashes(entry->base_url);
    config.auth = {entry->auth_header_name, entry->auth_header_prefix};
    const bool plain = is_plain_http_url(config.base_url);
    // The cast carries the registry's mode over by its number, so the values of the two enums must
    // stay in step.
    config.http_policy =
        static_cast<utils::HttpSecurityPolicy>(plain_http_mode(config.base_url, entry->allow_insecure_http));
    // True only when all three hold: a key is set, the URL is plain http, and the provider has not
    // opted in. With an empty key it stays false, and the caller gets the missing-key message
    // instead.
    config.refuse_plain_http = !config.api_key.empty() && plain && !entry->allow_insecure_http;
    return config;
}

bool CloudServer::uses_foreign_wire_format() const {
    // Without a registry the provider counts as speaking "openai", matching the fallback in the
    // two refusal builders below.
    return providers_ && providers_->wire_format(provider_) != "openai";
}

std::string CloudServer::wire_format_refusal_message() const {
    const std::string wire = providers_ ? providers_->wire_format(provider_) : std::string("openai");
    return "Cloud provider '" + provider_ + "' speaks the '" + wire +
           "' wire format, which this endpoint does not serve. Send " + wire +
           "-shaped requests to POST /v1/messages instead.";
}

json CloudServer::wire_format_refusal_json() const {
    const std::string wire = providers_ ? providers_->wire_format(provider_) : std::string("openai");
    return make_error_json(wire_format_refusal_message(), "unsupported_operation",
                           {{"provider", provider_}, {"wire_format", wire}});
}

std::string CloudServer::insecure_http_message() const {
    return "Cloud provider '" + provider_ +
           "' uses http:// with an API key. Reinstall or re-authenticate with allow_insecure_http=true to opt in.";
}

std::string CloudServer::credentials_message(bool long_form) const {
    // Separates the two causes: an installed provider is told how to supply its key, an unknown
    // one how to be installed.
    const bool installed = providers_ && providers_->has_provider(provider_);
    const std::string variable = cloud_api_key_env_var(provider_);
    if (installed) {
        if (!long_form)
            return "No API key for cloud provider '" + provider_ + "'. Set " + variable + " or POST /v1/cloud/auth.";
        return "No API key for cloud provider '" + provider_ + "'. Set the " + variable +
               " env var or POST /v1/cloud/auth with {\"provider\":\"" + provider_ + "\",\"api_key\":\"...\"}.";
    }
    if (!long_form) return "Cloud provider '" + provider_ + "' is not installed.";
    return "Cloud provider '" + provider_ +
           "' is not installed. POST /v1/install with {\"backend\":\"cloud\",\"provider\":\"" + provider_ +
           "\",\"base_url\":\"https://...\"} first.";
}

json CloudServer::upstream_request_body(const json& request) const {
    // Works on a copy, so the caller's request keeps the model name the client sent.
    json body = request;
    body["model"] = upstream_model_;
    utils::normalize_max_tokens(body);
    return body;
}

json CloudServer::chat_completion(const json& request, const CallRecord& call) {
    if (uses_foreign_wire_format()) return wire_format_refusal_json();
    return post_with_auth("/chat/completions", upstream_request_body(request), provider_request_config(), call);
}

json CloudServer::completion(const json& request, const CallRecord& call) {
    if (uses_foreign_wire_format()) return wire_format_refusal_json();
    return post_with_auth("/completions", upstream_request_body(request), provider_request_config(), call);
}

// Checks run from local state to network: loaded, plain-http refusal, key and URL, then
// cancellation. Each failed check returns an error body, so nothing leaves the host until all have
// passed.
json CloudServer::post_with_auth(const std::string& path, const json& body, const ProviderRequestConfig& config,
                                 const CallRecord& call) const {
    if (!loaded_) return error_json_from_exception(ModelNotLoadedException("cloud"));
    if (config.refuse_plain_http) {
        return make_error_json(insecure_http_message(), kBackendErrorType,
                               {{"provider", provider_}, {"code", "insecure_http_requires_opt_in"}});
    }
    if (config.api_key.empty() || config.base_url.empty())
        return make_error_json(credentials_message(true), kBackendErrorType, {{"provider", provider_}});

    const std::string url = join_provider_url(config.base_url, path);
    utils::PostOptions options;
    for (auto& [name, value] : provider_request_headers(config.auth, config.api_key, "openai"))
        options.headers[name] = value;
    options.policy = config.http_policy;
    options.cancel = call.cancel;
    // Limits this one answer's size, while the budget on the next line is an object obtained by
    // reference from outside this call.
    options.max_body_bytes = kMaxProviderAnswerBytes;
    options.budget = &provider_answer_budget();
    // Checked once more just before sending, so a client that has already gone costs no provider
    // request.
    if (options.cancel.should_abort()) {
        LOG_WARNING("CloudServer") << "Client request already cancelled before forwarding cloud request; aborting.";
        return make_error_json("Request cancelled by client", "invalid_request");
    }
    try {
        // Serialising sits inside the try as well: a string that is not valid UTF-8 makes dump
        // throw, and that too ends as an error body.
        const utils::HttpResponse reply = utils::HttpClient::post(url, body.dump(), options);
        // Only exactly 200 counts as success; a 201 or 204 goes down the error path with its
        // status code. A 200 whose text is not JSON makes the parse throw and is answered by the
        // last handler.
        if (reply.status_code == 200) {
            // The routes copy and write the answer recursively.
            if (!utils::json_nesting_within(reply.body, utils::kMaxJsonNesting))
                throw std::runtime_error(std::string("the provider's reply has ") + utils::kJsonNestingRefusal);
            return json::parse(reply.body);
        }
        json response = utils::parse_within_nesting<json>(reply.body);
        // An error page that does not parse, such as plain "Bad gateway", is passed along as a
        // JSON string so its text still reaches the client.
        if (response.is_discarded()) response = reply.body;
        return make_error_json("cloud (" + provider_ + ") request failed", kBackendErrorType,
                               {{"status_code", reply.status_code}, {"response", response}});
    } catch (const utils::HttpClientCancellationException& e) {
        // Handled ahead of the general case, so that a cancelled call is reported as
        // invalid_request and not as a network error.
        LOG_WARNING("CloudServer") << "Cloud request aborted due to client disconnect: " << e.what();
        return make_error_json("Request cancelled by client", "invalid_request");
    } catch (const std::exception& e) {
        return make_error_json(std::string("Network error: ") + e.what(), "network_error");
    }
}

std::string make_sse_error_event(const std::string& message, const std::string& type, const json& extra) {
    json error = {{"message", message}, {"type", type}};
    if (extra.is_object()) {
        // Extra members are written last, so one named "message" or "type" replaces the argument
        // of that name. The default null adds nothing.
        for (const auto& [key, value] : extra.items()) error[key] = value;
    }
    return "data: " + json{{"error", error}}.dump() + "\n\n";
}

namespace {

// A provider's count as the one checked reader takes it: beyond 32 bits it is clamped, never narrowed.
void read_count(const json& object, const char* key, int32_t& count) {
    const auto it = object.find(key);
    // A missing, null or non-numeric member leaves the count at its earlier value rather than
    // resetting it.
    if (it == object.end() || !it->is_number()) return;
    if (const std::optional<int32_t> read = utils::json_count(*it)) count = *read;
}

}  // namespace

// Counts are replaced one by one, not as a set. After a usage of prompt_tokens 12 and
// completion_tokens 3, a later one with just completion_tokens 5 leaves prompt 12, completion 5
// and cached at its initial -1.
void UsageCounters::update_from_line(const std::string& line) {
    const std::optional<std::string_view> payload = utils::sse_data_value(line);
    if (!payload || payload->empty() || *payload == "[DONE]") return;
    // Parsing with exceptions off turns broken JSON into a discarded value, which the object check
    // then drops, so a malformed line cannot end the stream.
    const json chunk = json::parse(*payload, nullptr, false);
    if (!chunk.is_object()) return;
    const auto usage = chunk.find("usage");
    if (usage == chunk.end() || !usage->is_object()) return;
    read_count(*usage, "prompt_tokens", prompt);
    read_count(*usage, "completion_tokens", completion);
    if (const auto details = usage->find("prompt_tokens_details"); details != usage->end() && details->is_object())
        read_count(*details, "cached_tokens", cached);
}

// A chunk with usage and "choices": [] gives true, as does one with no choices member. One entry
// in choices gives false, because the chunk may then carry answer text, and so does "usage": null.
bool is_usage_only_chunk(const std::string& line) {
    const std::optional<std::string_view> payload = utils::sse_data_value(line);
    if (!payload || *payload == "[DONE]") return false;
    // An empty payload needs no check of its own: it parses to a discarded value and fails the
    // object test.
    const json chunk = json::parse(*payload, nullptr, false);
    if (!chunk.is_object()) return false;
    const auto usage = chunk.find("usage");
    if (usage == chunk.end() || usage->is_null()) return false;
    const auto choices = chunk.find("choices");
    if (choices == chunk.end()) return true;
    return choices->is_array() && choices->empty();
}

}  // namespace nimbo
