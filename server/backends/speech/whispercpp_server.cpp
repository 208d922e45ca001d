/*
 * Runs a whisper-server child for one model and turns each transcription into a form POST to it.
 * load works through two callbacks: the first resolves the model file, finds the executable and
 * checks the custom arguments, and the second builds the command line once a port is known.
 * Transcriptions then use that port and share one mutex. A child that gives no answer yields an
 * error JSON, while any status but 200 is thrown. The last functions name the release archive to
 * install for each backend.
 */
#include "server/backends/speech/whispercpp_server.h"

#include <cstdio>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "server/backends/backend_manager.h"
#include "server/backends/backend_registry.h"
#include "server/backends/server_process.h"
#include "server/backends/speech/audio_upload.h"
#include "server/config/config_validation.h"
#include "server/models/artifacts/artifact_sources.h"
#include "server/models/artifacts/artifact_transfer.h"
#include "server/models/model_manager.h"
#include "server/recipes/backend_args.h"
#include "server/system_info/backend_policy.h"
#include "server/system_info/backend_support.h"
#include "server/system_info/gpu_family.h"
#include "server/utils/http/http_client.h"
#include "server/utils/log/log.h"
#include "server/utils/text/utf8.h"

namespace nimbo::backends {

namespace {

using nlohmann::json;

constexpr const char* kRecipe = "whispercpp";
constexpr const char* kTag = "WhisperServer";
// A string member of the request; `fallback` when absent. A member of another
// type throws the JSON library's type error.
std::string string_field(const json& request, const char* name, const char* fallback) {
    // An explicit null counts as present, so it throws rather than taking the fallback.
    const auto it = request.find(name);
    return it == request.end() ? std::string(fallback) : it->get<std::string>();
}

// Gives the temperature as form text. A number is written with six decimals, so 0.2 becomes
// "0.200000" and the integer 1 becomes "1.000000"; an absent member gives "0.0".
std::string temperature_field(const json& request) {
    const auto it = request.find("temperature");
    if (it == request.end()) return "0.0";
    // The library's own wording for a boolean, which get<double> would take as 0 or 1.
    if (!it->is_number())
        throw json::type_error::create(302, std::string("type must be number, but is ") + it->type_name(), &*it);
    char text[64];
    std::snprintf(text, sizeof text, "%f", it->get<double>());
    return text;
}

std::string string_option(const models::RecipeOptions& options, const std::string& name) {
    const json value = options.get(name);
    // An option that is not set reads as an empty string, which for the custom arguments means
    // there are none.
    return value.is_null() ? std::string() : value.get<std::string>();
}

// Any name not listed, the empty one included, counts as CPU, so load checks the backend choice
// before it asks here.
DeviceType device_of_backend(const std::string& backend) {
    if (backend == "npu") return DEVICE_NPU;
    if (backend == "vulkan" || backend == "metal" || backend == "tessar") return DEVICE_GPU;
    return DEVICE_CPU;
}

}  // namespace

// An empty result means the arguments are accepted; otherwise it is the message load throws. load
// sets the model and port flags itself and puts the custom arguments after them, so a repeated
// flag could replace the model or move the child off the port that requests are sent to.
std::string whisper_custom_args_refusal(const std::string& custom_args) {
    static const std::set<std::string> reserved = {"-m", "--model", "--port"};
    const std::string answer = check_reserved_args(custom_args, reserved);
    return answer.empty() ? answer : "Invalid custom whisper-server arguments:\n" + answer;
}

WhisperCppServer::WhisperCppServer(std::string log_level, ModelManager* model_manager, BackendManager* backend_manager)
    : WrappedServer("whisper-server", std::move(log_level), model_manager, backend_manager),
      temp_dir_("whisper-audio-") {
    // Checked here so that load can count on the folder when it hands it to the child.
    if (!temp_dir_.created()) throw std::runtime_error("Failed to create temporary directory for WhisperServer");
}

// The child goes before its folder does.
WhisperCppServer::~WhisperCppServer() { stop_process(); }

void WhisperCppServer::load(const std::string& model_name, const ModelInfo& model, const models::RecipeOptions& options,
                            bool do_not_upgrade) {
    LOG_INFO(kTag) << "Loading model: " << model_name;
    LOG_INFO(kTag) << "Per-model settings: " << options.to_log_string(false);
    const std::string backend = string_option(options, "whispercpp_backend");
    const std::string custom = string_option(options, "whispercpp_args");
    validate_recipe_backend_choice(kRecipe, backend);
    set_device_flags(device_of_backend(backend));
    // Set by the checkpoint callback and read by the spec callback, so the first must have run
    // before the second.
    std::string executable;
    // Both callbacks capture load's locals by reference and may run only while load is still on
    // the stack.
    launch_child({
        .recipe = whispercpp_install_params().recipe,
        .variant = backend,
        .checkpoint =
            [&] {
                const std::string model_file = model.resolved_checkpoint_path("main");
                // Stops here rather than start a child with an empty path after "-m".
                if (model_file.empty())
                    throw MissingFileException("Model file not found for checkpoint: " + model.checkpoint("main"));
                LOG_INFO(kTag) << "Using model: " << model_file;
                LOG_INFO(kTag) << "Using backend: " << backend;
                // Done before the child starts, so that the cache can lie beside the model by
                // then. A failed fetch does not stop the load.
                if (backend == "npu") download_npu_compiled_cache(model_file, model, do_not_upgrade);
                executable = find_backend_executable(whispercpp_install_params(), backend);
                // Refused before a port is held or a child started.
                if (const std::string refusal = whisper_custom_args_refusal(custom); !refusal.empty())
                    throw std::invalid_argument(refusal);
                return model_file;
            },
        .spec =
            [&](const std::string& model_file, int port) {
                LOG_INFO(kTag) << "Starting server on port " << port;
                BackendLaunchSpec spec{.executable = executable,
                                       .args = {"-m", model_file, "--port", std::to_string(port)}};
                append_custom_args(spec.args, custom, kTag);
                // Converted uploads would land in the folder it runs in: they go to this server's own.
                if (backends::has_any_flag(backends::split_command_line(custom, false), "--convert")) {
                    spec.args.push_back("--tmp-dir");
                    // With "--convert" as the only custom argument and port 8001, the full list is
                    // -m MODEL --port 8001 --convert --tmp-dir FOLDER.
                    spec.args.push_back(temp_dir_.path());
                }
                return spec;
            },
    });
}

json WhisperCppServer::text_refusal(const std::string& operation) const {
    return speech::transcription_only_refusal("Whisper", operation);
}

json WhisperCppServer::audio_transcriptions(const json& request, const CallRecord& call) {
    // The callback finishes the POST before it returns, so the view of the audio has to last only
    // until then.
    return speech::transcribe_upload(request, [&](std::string_view audio, const std::string& file_name) {
        return forward_multipart_audio_data(audio, file_name, request, call);
    });
}

json WhisperCppServer::forward_multipart_audio_data(std::string_view audio, const std::string& file_name,
                                                    const json& request, const CallRecord& call) {
    if (audio.empty()) throw std::runtime_error("Empty audio data");
    LOG_DEBUG(kTag) << "Audio data size: " << audio.size() << " bytes (no file I/O)";
    // The options are read before anything is sent, so a member of the wrong type throws without
    // costing the child any work. The format is kept because it also decides how the reply is
    // read.
    const std::string format = string_field(request, "response_format", "json");
    std::vector<utils::MultipartField> fields;
    // Room for the file, the format, the temperature, the language and a prompt.
    fields.reserve(5);
    fields.push_back(speech::audio_file_field(audio, file_name));
    fields.push_back({.name = "response_format", .data = format});
    fields.push_back({.name = "temperature", .data = temperature_field(request)});
    fields.push_back({.name = "language", .data = string_field(request, "language", "auto")});
    speech::add_text_fields(request, {"prompt"}, fields);

    const std::string url = "http://127.0.0.1:" + std::to_string(port()) + "/inference";
    LOG_DEBUG(kTag) << "Sending multipart request to " << url << " (direct data)";
    std::optional<utils::HttpResponse> answer = post_multipart_to_child(url, fields, call, &inference_mutex);
    // No answer at all is returned as an error object, not thrown, unlike the bad statuses below.
    if (!answer) return backend_unavailable_error_json();
    utils::HttpResponse& reply = *answer;
    LOG_DEBUG(kTag) << "Response status: " << reply.status_code;
    if (reply.status_code != 200) {
        const std::string message =
            "whisper-server returned status " + std::to_string(reply.status_code) + ": " + reply.body;
        // A 4xx keeps its number in the exception, so a 400 stays a 400 for the code that catches
        // it. Other statuses, such as 503 or 302, become a plain runtime error with the number
        // only in the text.
        if (reply.status_code >= 400 && reply.status_code < 500) throw speech::ChildRefusal(reply.status_code, message);
        throw std::runtime_error(message);
    }
    if (format == "text" || format == "srt" || format == "vtt") {
        // The JSON library throws when it writes out a string that is not UTF-8, so a broken body
        // is repaired first. The check comes first so that a good body is not rebuilt.
        if (!utils::is_valid_utf8(reply.body)) reply.body = utils::valid_utf8(reply.body);
        return {{"text", std::move(reply.body)}};
    }
    // Any other format name, known or not, ends here, and its body must parse as JSON.
    return parse_child_reply<json>(reply.body);
}

void WhisperCppServer::download_npu_compiled_cache(const std::string& model_file, const ModelInfo& model,
                                                   bool do_not_upgrade) {
    // Without a model manager there is no binder, which is handled like a model without a cache
    // checkpoint.
    const models::ArtifactSourceBinder* binder = model_manager_ ? model_manager_->artifact_source_binder() : nullptr;
    if (binder == nullptr || model.checkpoint("npu_cache").empty()) {
        LOG_INFO(kTag) << "No NPU compiled cache available for this model";
        return;
    }
    try {
        const std::unique_ptr<models::ArtifactSource> source = binder->bind(model, "npu_cache");
        const models::Presence presence = source->presence();
        // A cache already present is kept without further questions only when upgrades are ruled
        // out. Otherwise the source is asked for its plan, even though a copy exists.
        if (presence.present && do_not_upgrade) {
            LOG_INFO(kTag) << "NPU cache already exists: " << presence.path;
            return;
        }
        const models::AcquisitionPlan plan = source->acquisition_plan();
        if (plan.kind != models::AcquisitionPlan::Download) {
            LOG_WARNING(kTag) << "NPU cache offers nothing to fetch for: " << model.checkpoint("npu_cache");
            return;
        }
        LOG_INFO(kTag) << "Downloading NPU cache into: " << plan.plan.download_path;
        models::execute(models::default_file_transfers(), plan.plan, {.headers = source->request_headers()});
        LOG_INFO(kTag) << "NPU cache ready beside: " << model_file;
    } catch (const std::exception& e) {
        // The handler covers binding, planning and transfer alike, so an error in any of them
        // leaves load running, with these two warnings as the only trace.
        LOG_WARNING(kTag) << "Failed to download NPU cache: " << e.what();
        LOG_WARNING(kTag) << "Continuing without NPU cache (may cause runtime errors)";
    }
}

const BackendInstallParams& whispercpp_install_params() {
    // Built once, on first use. The asset function is handed over here, not called, as it needs a
    // backend and a version.
    static const BackendInstallParams params = release_install_params(kRecipe, whispercpp_release_asset);
    return params;
}

// Maps a backend to its archive name; version V with "metal" gives
// "whisper-V-darwin-metal-arm64.tar.gz". The GPU family is used by the "tessar" branch alone and
// ignored by the others.
ReleaseAsset whispercpp_release_asset(const std::string& backend, const std::string& version,
                                      const std::string& gpu_family) {
    const std::string prefix = "whisper-" + version;
    std::string asset;
    if (backend == "npu") {
        asset = prefix + "-windows-npu-x64.zip";
    } else if (backend == "cpu") {
        asset = prefix + "-linux-cpu-x64.zip";
    } else if (backend == "vulkan") {
        asset = prefix + "-linux-vulkan-x64.zip";
    } else if (backend == "metal") {
        asset = prefix + "-darwin-metal-arm64.tar.gz";
    } else if (backend == "tessar") {
        const std::string family = tessar_asset_family(corvane_gpu_family_or_detected(gpu_family));
        // An empty family would give a name such as "whisper-V-linux-tessar-.zip", so it is
        // reported as an incompatible backend instead.
        if (family.empty()) throw std::runtime_error(describe_incompatible_backend(kRecipe, "tessar"));
        asset = prefix + "-linux-tessar-" + family + ".zip";
    } else {
        // An empty backend name ends here as well, since no branch stands for a default.
        throw std::runtime_error("[WhisperServer] Unknown whisper backend: " + backend);
    }
    return {.repository = speech::maker_release_repository("whisper.cpp"), .asset_name = asset};
}

}  // namespace nimbo::backends
