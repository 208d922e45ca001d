/*
 * Runs a moonshine-server child for file and streaming transcription. load picks the architecture
 * number, vets the custom arguments and starts the child on an HTTP port with a TCP streaming port
 * two above it. A file transcription goes from audio_transcriptions through
 * speech::transcribe_upload to forward_multipart_audio_data, which posts the form, and
 * moonshine_reply turns the answer into a document. Streaming bypasses that path: its clients ask
 * for the address, which is derived from the atomic tcp_port that load sets.
 */
#include "server/backends/speech/moonshine_server.h"

#include <cmath>
#include <filesystem>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "server/backends/backend_manager.h"
#include "server/backends/backend_registry.h"
#include "server/backends/server_process.h"
#include "server/backends/speech/audio_upload.h"
#include "server/recipes/backend_args.h"
#include "server/system_info/backend_policy.h"
#include "server/utils/http/http_client.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"
#include "server/utils/text/text.h"

namespace nimbo::backends {

namespace {

using nlohmann::json;

constexpr const char* kRecipe = "moonshine";
constexpr const char* kTag = "MoonshineServer";

// An unset option reads as an empty string, which load takes as no custom arguments. A value that
// is neither null nor a string throws the JSON library's type error.
std::string string_option(const models::RecipeOptions& options, const std::string& name) {
    const json value = options.get(name);
    return value.is_null() ? std::string() : value.get<std::string>();
}

bool child_output_shown(const std::string& level) { return level == "info" || level == "debug" || level == "trace"; }

}  // namespace

int moonshine_model_arch(const ModelInfo& model) {
    // -1 stands for no usable number and leads to the guess from the checkpoint name; 0 is a valid
    // architecture and is returned.
    int arch = -1;
    if (const auto it = model.extra.find("moonshine_arch"); it != model.extra.end() && !it->second.is_null()) {
        const json& value = it->second;
        if (value.is_boolean()) {
            arch = value.get<bool>() ? 1 : 0;
        } else if (value.is_number_float()) {
            // Fractions are dropped before the range test: 3.9 gives 3, and -0.5 gives 0. The
            // finite and range tests come before the cast because converting NaN or an
            // out-of-range double to int is undefined.
            const double number = std::trunc(value.get<double>());
            arch = std::isfinite(number) && number >= 0 && number <= 1e6 ? static_cast<int>(number) : -1;
        } else if (value.is_number()) {
            // An unsigned value too large for int64_t wraps to a negative number, so the range
            // test turns it away as well.
            const int64_t number = value.get<int64_t>();
            arch = number >= 0 && number <= 1000000 ? static_cast<int>(number) : -1;
        } else {
            // Raised by hand with the library's own id and wording, so callers see the same error
            // type that a failed get<> would give.
            throw json::type_error::create(302, std::string("type must be number, but is ") + value.type_name(),
                                           &value);
        }
    }
    if (arch >= 0) return arch;
    const std::string checkpoint = utils::to_lower(model.checkpoint("main"));
    // "tiny" is tested first and wins when a name holds both words. For example, "Moonshine-Small"
    // is lowered and gives 4, and a name with neither word gives 5.
    if (checkpoint.find("tiny") != std::string::npos) return 2;
    if (checkpoint.find("small") != std::string::npos) return 4;
    return 5;
}

json moonshine_reply(int status, const std::string& body) {
    if (status == 200) {
        // With exceptions turned off, a parse failure comes back as a discarded value, so a
        // plain-text transcript becomes {"text": body} instead of an error.
        json parsed = json::parse(body, nullptr, false, false);
        if (parsed.is_discarded()) return {{"text", body}};
        return parsed;
    }
    std::string message = body;
    // A body that is not JSON is discarded and so is not an object, which leaves the raw body as
    // the message. Both {"error": "x"} and {"error": {"message": "x"}} give "x"; other shapes keep
    // the whole body.
    const json parsed = json::parse(body, nullptr, false, false);
    if (parsed.is_object()) {
        if (const auto error = parsed.find("error"); error != parsed.end()) {
            if (error->is_string()) {
                message = error->get<std::string>();
            } else if (error->is_object()) {
                const auto inner = error->find("message");
                if (inner != error->end() && inner->is_string()) message = inner->get<std::string>();
            }
        }
    }
    // The child answers 500 for audio that is not a RIFF file, but the upload is at fault, so the
    // client gets 400. The test uses the extracted message, so it has to follow the unwrapping
    // above.
    if (status == 400 || (status == 500 && message.find("Not a valid RIFF file") != std::string::npos))
        return speech::transcription_error(message, "invalid_request_error", 400);
    return speech::transcription_error(message, "audio_processing_error", status);
}

MoonshineServer::MoonshineServer(std::string log_level, ModelManager* model_manager, BackendManager* backend_manager)
    : WrappedServer("moonshine-server", std::move(log_level), model_manager, backend_manager) {}

void MoonshineServer::load(const std::string& model_name, const ModelInfo& model, const models::RecipeOptions& options,
                           bool) {
    LOG_INFO(kTag) << "Loading model: " << model_name;
    LOG_INFO(kTag) << "Per-model settings: " << options.to_log_string(false);
    const std::string custom = string_option(options, "moonshine_args");
    set_device_flags(DEVICE_CPU);
    // `executable` and `arch` are set in `checkpoint` and read in `spec`, so that order has to
    // hold. The callbacks capture these locals by reference and must not outlive this call.
    std::string executable;
    int arch = 0;
    // Clears the port of an earlier load, so streaming_transcription_address is empty until `spec`
    // picks a new one.
    tcp_port = 0;
    launch_child({
        .recipe = moonshine_install_params().recipe,
        .variant = "cpu",
        .checkpoint =
            [&] {
                const std::string model_dir =
                    require_checkpoint(model, "main", "Model directory not found for checkpoint: ");
                LOG_INFO(kTag) << "Using model: " << model_dir;
                arch = moonshine_model_arch(model);
                executable = find_backend_executable(moonshine_install_params(), "cpu");
                LOG_INFO(kTag) << "Using executable: " << executable;
                static const std::set<std::string> reserved = {"--model-path", "--model-arch", "--port", "--tcp-port"};
                if (!custom.empty()) {
                    // A non-empty answer is the text of the refusal. Checking here stops a custom
                    // flag from overriding the model or the ports, which would leave the child
                    // listening where this class does not look.
                    if (const std::string answer = check_reserved_args(custom, reserved); !answer.empty())
                        throw std::invalid_argument("Invalid custom moonshine-server arguments:\n" + answer);
                }
                return model_dir;
            },
        .ports = 3,
        .port_failure = "Failed to find three consecutive available ports",
        .spec =
            [&](const std::string& model_dir, int port) {
                // With port 8100 the child serves HTTP on 8100 and TCP on 8102, which is why three
                // consecutive ports are requested.
                tcp_port = port + 2;
                LOG_INFO(kTag) << "Starting server on port " << port << " (TCP streaming on " << tcp_port.load() << ")";
                BackendLaunchSpec spec{
                    .executable = executable,
                    .args = {"--model-path", model_dir, "--model-arch", std::to_string(arch), "--port",
                             std::to_string(port), "--tcp-port", std::to_string(tcp_port.load())},
                    .env = {{"PYTHONNOUSERSITE", "1"}}};
                // Custom arguments go after the built-in ones, once the reserved flags have been
                // ruled out.
                append_custom_args(spec.args, custom, kTag);
                return spec;
            },
        .process =
            [&] {
                // The log level decides `keep`, while `capture` is on at every level.
                return std::make_unique<NativeProcess>(
                    ChildOutput{.keep = child_output_shown(log_level_), .capture = true});
            },
    });
}

json MoonshineServer::text_refusal(const std::string& operation) const {
    return speech::transcription_only_refusal("Moonshine", operation);
}

json MoonshineServer::audio_transcriptions(const json& request, const CallRecord& call) {
    // The 500 is the status for failures without one of their own, such as a transport exception.
    // transcribe_upload has already refused empty audio and a request that is not an object before
    // the lambda runs.
    return speech::transcribe_upload(
        request,
        [&](std::string_view audio, const std::string& file_name) {
            return forward_multipart_audio_data(audio, file_name, request, call);
        },
        500);
}

json MoonshineServer::forward_multipart_audio_data(std::string_view audio, const std::string& file_name,
                                                   const json& request, const CallRecord& call) {
    // Guards direct callers, who do not pass through transcribe_upload; here empty audio throws
    // instead of giving a 400 document.
    if (audio.empty()) throw std::runtime_error("Empty audio data");
    LOG_DEBUG(kTag) << "Audio data size: " << audio.size() << " bytes";
    const auto format = request.find("response_format");
    std::vector<utils::MultipartField> fields;
    // Four is the most this form can hold: the file, response_format, language and prompt.
    fields.reserve(4);
    fields.push_back(speech::audio_file_field(audio, file_name));
    // The field is sent even when the request has none, with "json" as its value. A
    // "response_format" that is not a string throws the JSON library's type error.
    fields.push_back(
        {.name = "response_format", .data = format != request.end() ? format->get<std::string>() : "json"});
    speech::add_text_fields(request, {"language", "prompt"}, fields);
    const std::string url = "http://127.0.0.1:" + std::to_string(port()) + "/inference";
    LOG_DEBUG(kTag) << "Sending multipart request to " << url << " (direct data)";
    std::optional<utils::HttpResponse> answer = post_multipart_to_child(url, fields, call);
    // An empty optional means there is no reply to read, so the caller gets an error document and
    // not an exception.
    if (!answer) return backend_unavailable_error_json();
    utils::HttpResponse& reply = *answer;
    LOG_DEBUG(kTag) << "Response status: " << reply.status_code;
    return moonshine_reply(reply.status_code, reply.body);
}

std::string MoonshineServer::streaming_transcription_address() const {
    // Loaded once, so the zero test and the address use the same value even if load changes the
    // port in between.
    const int port = tcp_port.load();
    return port == 0 ? std::string() : "tcp://127.0.0.1:" + std::to_string(port);
}

const BackendInstallParams& moonshine_install_params() {
    static const BackendInstallParams params = release_install_params(kRecipe, moonshine_release_asset);
    return params;
}

ReleaseAsset moonshine_release_asset(const std::string&, const std::string& version, const std::string&) {
    // The version goes into the archive name unchanged: "v1" gives
    // "moonshine-server-v1-linux-x64.zip". The other two arguments have no effect on the result.
    return {.repository = speech::maker_release_repository("moonshine-server"),
            .asset_name = "moonshine-server-" + version + "-linux-x64.zip"};
}

}  // namespace nimbo::backends
