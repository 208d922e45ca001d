/*
 * Runs a Kokoro text-to-speech child and relays speech requests to it. KokoroOps first resolves a
 * repository directory to its index.json; load then reads that index, finds the model and voices
 * files through it and starts the child. Once the child is up, audio_speech rewrites each request
 * with kokoro_child_request and streams the answer into the caller's sink. The install functions
 * at the end name the release that the executable comes from.
 */
#include "server/backends/speech/kokoro_server.h"

#include <filesystem>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "server/backends/backend_manager.h"
#include "server/backends/backend_registry.h"
#include "server/backends/server_process.h"
#include "server/backends/speech/audio_upload.h"
#include "server/system_info/backend_policy.h"
#include "server/utils/json/json_file.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"

namespace nimbo::backends {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kRecipe = "kokoro";
constexpr const char* kTag = "KokoroServer";

// Resolves a file named in the index. A relative value is taken from the index's own directory, so
// "voices.bin" in /m/kokoro/index.json gives /m/kokoro/voices.bin; an absolute one is used as it
// is. A missing member or one that is not a string throws a JSON library exception.
fs::path index_member_path(const fs::path& index_dir, const json& index, const char* member) {
    const fs::path value = utils::utf8_to_path(index.at(member).get<std::string>());
    return value.is_absolute() ? value : index_dir / value;
}

}  // namespace

json kokoro_child_request(const json& request) {
    json copy = request;
    copy["model"] = "kokoro";
    // The presence of "stream_format" decides, not its value. Without it, a "stream" the caller
    // sent passes through unchanged.
    if (request.contains("stream_format")) copy["stream"] = true;
    return copy;
}

KokoroServer::KokoroServer(std::string log_level, ModelManager* model_manager, BackendManager* backend_manager)
    : WrappedServer("kokoro-server", std::move(log_level), model_manager, backend_manager) {}

void KokoroServer::load(const std::string& model_name, const ModelInfo& model, const models::RecipeOptions&, bool) {
    LOG_INFO(kTag) << "Loading model: " << model_name;
    // Shared by the two callbacks below: `checkpoint` fills it and `spec` reads the paths from it,
    // so `checkpoint` has to run first. Both capture locals by reference and must not be kept
    // beyond this call.
    json index;
    launch_child({
        .recipe = kokoro_install_params().recipe,
        .variant = "cpu",
        .checkpoint =
            [&] {
                const std::string index_path =
                    require_checkpoint(model, "main", "Model file not found for checkpoint: ");
                LOG_INFO(kTag) << "Reading " << index_path;
                try {
                    // A failure to load is rethrown with the path in its message, since the inner
                    // error alone need not say which index was at fault.
                    index = utils::load_json_file(index_path);
                } catch (const std::exception& e) {
                    throw std::runtime_error("Warning: Could not load " + index_path + ": " + e.what());
                }
                // This is for the log alone and tolerates an index without "model"; the same gap
                // makes index_member_path throw later, in `spec`.
                LOG_INFO(kTag) << "Using model: "
                               << (index.is_object() && index.contains("model") ? index["model"].dump() : "null");
                return index_path;
            },
        .spec =
            [&](const std::string& index_path, int port) {
                const std::string executable = find_backend_executable(kokoro_install_params(), "cpu");
                LOG_INFO(kTag) << "Starting server on port " << port;
                // index_path names the index file itself, so its parent is the base for relative
                // members.
                const fs::path index_dir = utils::utf8_to_path(index_path).parent_path();
                const fs::path model_file = index_member_path(index_dir, index, "model");
                const fs::path voices_file = index_member_path(index_dir, index, "voices");
                return BackendLaunchSpec{
                    .executable = executable,
                    .args = {"-m", utils::path_to_utf8(model_file), "-d", utils::path_to_utf8(voices_file), "openai",
                             "--ip", "127.0.0.1", "--port", std::to_string(port)},
                    .env = {{"ESPEAK_DATA_PATH",
                             utils::path_to_utf8(utils::utf8_to_path(executable).parent_path() / "espeak-ng-data")}},
                    .health_path = "/"};
            },
    });
}

json KokoroServer::text_refusal(const std::string&) const {
    return speech::not_applicable_error("Kokoro does not support text completion. Use audio speech endpoints instead.");
}

void KokoroServer::audio_speech(const json& request, httplib::DataSink& sink, const CallRecord& call) {
    // The replace handler turns invalid UTF-8 in the request into U+FFFD; with the default handler
    // dump would throw on such text.
    forward_streaming_request("/v1/audio/speech",
                              kokoro_child_request(request).dump(-1, ' ', false, json::error_handler_t::replace), sink,
                              false, 0, call);
}

std::vector<std::string> KokoroServer::supported_response_formats() const { return {"mp3", "wav", "opus", "pcm"}; }

std::vector<std::string> KokoroServer::supported_stream_formats() const { return {"pcm"}; }

namespace kokoro {

std::string KokoroOps::resolve_checkpoint_path(const ModelInfo&, const CheckpointPathRequest& request) const {
    const fs::path dir = utils::utf8_to_path(request.repo_cache_dir);
    std::error_code ec;
    // The error_code overload reports a failed lookup as false instead of throwing, so an
    // unreadable path also falls back to the directory.
    if (!fs::exists(dir, ec)) return request.repo_cache_dir;
    const auto options = fs::directory_options::skip_permission_denied;
    // Directories without read permission are skipped, but other errors while walking throw, as
    // the iterator is used without an error_code.
    for (fs::recursive_directory_iterator it(dir, options), end; it != end; ++it) {
        // status follows symbolic links, so a link to a regular file counts as one. A dangling
        // link gives no_such_file_or_directory and is passed over; other errors end the search
        // with an exception.
        const fs::file_status status = it->status(ec);
        if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("status", it->path(), ec);
        // The file name is compared exactly, and the walk stops at the first match. Its order is
        // unspecified, so with several index.json files the choice is not fixed.
        if (!ec && fs::is_regular_file(status) && it->path().filename() == "index.json")
            return utils::path_to_utf8(it->path());
    }
    return request.repo_cache_dir;
}

}  // namespace kokoro

const BackendOps& kokoro_backend_ops() {
    static const kokoro::KokoroOps ops;
    return ops;
}

const BackendInstallParams& kokoro_install_params() {
    // kokoro_release_asset is handed over as a function, so the repository and archive names are
    // chosen there and not in this record.
    static const BackendInstallParams params = release_install_params(kRecipe, kokoro_release_asset);
    return params;
}

ReleaseAsset kokoro_release_asset(const std::string& backend, const std::string&, const std::string&) {
    const std::string repository = speech::maker_release_repository("Kokoros");
    if (backend == "cpu") return {.repository = repository, .asset_name = "kokoros-linux-x86_64.tar.gz"};
    if (backend == "metal") return {.repository = repository};
    throw std::runtime_error("[KokoroServer] Unknown kokoros backend: " + backend);
}

}  // namespace nimbo::backends
