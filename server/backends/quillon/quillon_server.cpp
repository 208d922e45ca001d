/*
 * Runs quillon-serve as a child process for one bundle and passes chat requests to it. Loading
 * goes from the device key to a complete bundle folder, then to a command line and a started
 * child, and ends with polling until the child lists the bundle's model id. That id is stored in
 * bundle_model_id_ while the bundle is placed, and both the polling and the later request
 * rewriting depend on it, so placing must come first. Failures travel as exceptions, and load
 * stops the child before passing them on. The free functions below the class build arguments, read
 * replies and rewrite JSON without touching the server object.
 */
#include "server/backends/quillon/quillon_server.h"

#include <deque>
#include <set>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "server/backends/backend_manager.h"
#include "server/backends/backend_registry.h"
#include "server/backends/quillon/quillon_device.h"
#include "server/backends/quillon/quillon_ops.h"
#include "server/backends/quillon/quillon_store.h"
#include "server/backends/server_process.h"
#include "server/recipes/backend_args.h"
#include "server/recipes/model_info.h"
#include "server/utils/http/http_client.h"
#include "server/utils/json/json_nesting.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"
#include "server/utils/process/process_manager.h"
#include "server/utils/text/text.h"

namespace nimbo::backends::quillon {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kTag = "Quillon";
constexpr const char* kBackend = "zunk";
constexpr int kPollTimeoutSeconds = 5;
constexpr auto kPollInterval = std::chrono::milliseconds(500);
constexpr int kMaxFailedPolls = 5;  // in a row: at most about half a minute of a silent child
constexpr int kDiagnosisSeconds = 15;
constexpr size_t kTailLines = 4;
constexpr size_t kTailChars = 1000;

const std::set<std::string>& quillon_serve_reserved_flags() {
    static const std::set<std::string> flags = {"--devices", "--flagfile", "--listen", "--model", "--preset"};
    return flags;
}

const std::string& thinking_off_prefix() {
    static const std::string prefix = "/no_think\n";
    return prefix;
}

std::string string_option(const models::RecipeOptions& options, const std::string& name) {
    const json value = options.get(name);
    return value.is_string() ? value.get<std::string>() : std::string();
}

bool thinking_switched_off(const json& request) {
    const auto kwargs = request.find("chat_template_kwargs");
    if (kwargs == request.end() || !kwargs->is_object()) return false;
    const auto thinking = kwargs->find("enable_thinking");
    // Only an explicit boolean false counts. A missing switch, null or the string "false" leaves
    // the request's thinking settings alone.
    return thinking != kwargs->end() && thinking->is_boolean() && !thinking->get<bool>();
}

// The token holds a reference to the server and asks it anew at each check, so it must not outlive
// the server. It lets a cancelled load interrupt a bundle download as well as the polling.
utils::CancelToken load_cancel_token(const WrappedServer& server) {
    return {.should_cancel = [&server] { return server.load_cancelled(); }};
}

}  // namespace

QuillonServer::QuillonServer(std::string log_level, ModelManager* model_manager, BackendManager* backend_manager)
    : WrappedServer("quillon-serve", std::move(log_level), model_manager, backend_manager) {}

QuillonServer::~QuillonServer() { stop_process(); }

void QuillonServer::load(const std::string& model_name, const ModelInfo& model_info,
                         const models::RecipeOptions& options, bool) {
    // Comes before all other work, so a machine without a fitting GPU fails here and does not
    // download a bundle first.
    const std::string key = require_quillon_device();
    set_device_flags(DEVICE_GPU);
    const bool show_output = log_level_ == "info" || log_level_ == "debug" || log_level_ == "trace";
    try {
        // The callbacks capture this function's locals by reference, so they may run only while
        // load is active. The key is found once and shared by them, which keeps the bundle check,
        // the quick start and the download on the same device.
        launch_child({
            .recipe = quillon_install_params().recipe,
            .variant = kBackend,
            .checkpoint = [&] { return utils::path_to_utf8(placed_bundle(model_name, model_info, key)); },
            .spec =
                [&](const std::string& folder, int port) {
                    const json info = read_bundle_info(utils::utf8_to_path(folder));
                    // placed_bundle does not refuse an unsupported device, it only skips the
                    // refresh for it. The refusal happens here, before any command line exists.
                    if (!quillon_device_supported(info, key))
                        throw std::runtime_error(model_name + " is not supported on this GPU (" + key + ")");
                    const std::string custom = string_option(options, "quillon_args");
                    const QuillonQuickStart quick = quillon_quick_start(info, key);
                    BackendLaunchSpec spec{
                        .executable = find_backend_executable(quillon_install_params(), kBackend),
                        .args = build_quillon_serve_args({.bundle_dir = folder,
                                                          .port = port,
                                                          .preset = quick.preset,
                                                          .extra = quillon_serve_extra_args(quick, custom),
                                                          .custom = custom,
                                                          .device = quick.device}),
                        .health_path = "/readyz"};
                    LOG_INFO(kTag) << "Starting quillon-serve for " << model_name << " (" << bundle_model_id_
                                   << ") on port " << port;
                    return spec;
                },
            .process =
                [&] { return std::make_unique<NativeProcess>(ChildOutput{.keep = show_output, .capture = true}); },
            .on_start_failure =
                [&](const BackendLaunchSpec& spec, const std::runtime_error&) {
                    // A cancelled load needs no diagnosis, and the second run of the child could
                    // hold it up for as long as 15 s.
                    if (load_cancelled()) return;
                    const std::string tail = diagnose_startup_failure(spec);
                    // This exception carries the child's own last words. With no output to show,
                    // the callback returns normally and leaves the reporting to launch_child.
                    if (!tail.empty()) throw std::runtime_error("quillon-serve failed to start: " + tail);
                },
        });
        wait_for_bundle(model_name);
    } catch (...) {
        // A failed load leaves no child behind, nor its port held.
        stop_process();
        throw;
    }
}

fs::path QuillonServer::placed_bundle(const std::string& model_name, const ModelInfo& model_info,
                                      const std::string& key) {
    const std::string checkpoint = model_info.checkpoint("main");
    fs::path folder = quillon_bundle_dir(checkpoint);
    // The download returns no path, so the store is asked again afterwards. The folder can still
    // be empty then, which the check after the refresh reports.
    if (folder.empty()) {
        download_bundle_for_load(model_manager_, checkpoint, model_info, key, load_cancel_token(*this));
        folder = quillon_bundle_dir(checkpoint);
    }
    if (!folder.empty()) {
        // Refreshing is optional, because a complete bundle is already there: an exception, for
        // example without a network, is logged and the load goes on with the folder found before.
        try {
            const json info = read_bundle_info(folder);
            // An info.json that rules the device out is not fetched again, since the load is going
            // to be refused. Only a supported device without a quick start is worth a new
            // download.
            if (quillon_device_supported(info, key) && !quillon_has_quick_start(info, key)) {
                LOG_INFO(kTag) << checkpoint << " records no Quick start for " << key << "; fetching its current card";
                download_bundle_for_load(model_manager_, checkpoint, model_info, key, load_cancel_token(*this));
                folder = quillon_bundle_dir(checkpoint);
            }
        } catch (const std::exception& e) {
            LOG_WARNING(kTag) << "Cannot refresh " << checkpoint << ": " << e.what();
        }
    }
    if (folder.empty()) throw std::runtime_error("The Quillon bundle for " + model_name + " is incomplete");

    // Outside the try block above on purpose of effect: a card or lock file that cannot be parsed
    // ends the load, as nothing can be served without it.
    const QuillonBundle bundle =
        parse_quillon_bundle(read_quillon_json(folder / "model.json"), read_quillon_json(folder / "model.json.lock"));
    for (const QuillonOriginFile& file : bundle.origin_files)
        if (!place_origin_file(file, folder))
            throw std::runtime_error(file.path + " is missing from the Quillon bundle for " + model_name);
    // Set only after every origin file is in place, so a failed placement leaves the earlier id
    // unchanged.
    bundle_model_id_ = bundle.model_id;
    return folder;
}

void QuillonServer::wait_for_bundle(const std::string& model_name) {
    // A monotonic clock, so that setting the system time neither shortens nor extends the wait.
    const auto deadline = std::chrono::steady_clock::now() + bundle_deadline;
    int failed_polls = 0;  // in a row
    while (std::chrono::steady_clock::now() < deadline) {
        // Cancellation and the child's exit are looked at once per round, before the requests.
        // They get their own messages this way and are not reported as failed polls.
        if (load_cancelled()) {
            stop_process();
            throw std::runtime_error("Load of " + model_name + " was cancelled");
        }
        if (!is_alive()) {
            stop_process();
            throw std::runtime_error("quillon-serve exited while preparing " + model_name);
        }
        // Starts as Pending in every round, so a poll that throws passes both state checks below
        // and goes on to the sleep.
        QuillonBundleStatus status;
        try {
            // The status is fetched before the model list. A bundle that becomes ready between the
            // two requests is then seen in the newer reply, which quillon_bundle_status checks
            // first.
            const json states = get_child_json(port(), "/v1/status");
            status = quillon_bundle_status(get_child_json(port(), "/v1/models"), states, bundle_model_id_);
            // Reached only when both requests succeeded. Two failures, a success and another
            // failure therefore leave the count at 1, while five failures without a break end the
            // load.
            failed_polls = 0;
        } catch (const std::exception& e) {
            // A busy child may miss one poll; one that stops answering must not hold the load for the deadline.
            if (++failed_polls >= kMaxFailedPolls) {
                stop_process();
                throw std::runtime_error("quillon-serve stopped answering while preparing " + model_name + ": " +
                                         e.what());
            }
            const std::string note = "Status poll of " + model_name + " failed (" + std::to_string(failed_polls) +
                                     " of " + std::to_string(kMaxFailedPolls) + " in a row), retrying: " + e.what();
            if (failed_polls > 1)
                LOG_WARNING(kTag) << note;
            else
                LOG_DEBUG(kTag) << note;
        }
        if (status.state == QuillonBundleState::Ready) {
            LOG_INFO(kTag) << model_name << " is ready";
            return;
        }
        if (status.state == QuillonBundleState::Failed) {
            stop_process();
            throw std::runtime_error("quillon-serve could not prepare " + model_name + ": " + status.message);
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    // The child is alive and answering here but the bundle is still pending, so it has to be
    // stopped explicitly.
    stop_process();
    throw std::runtime_error("quillon-serve did not prepare " + model_name + " in time");
}

json QuillonServer::chat_completion(const json& request, const CallRecord& call) {
    const std::string name = loaded_model_name();
    json response =
        forward_request("/v1/chat/completions", rewrite_quillon_chat_request(request, bundle_model_id_), call);
    // Takes the client's request and not the rewritten one, whose "model" already holds the
    // bundle's id and would be sent back to the client.
    return restore_response_model(std::move(response), request, name);
}

void QuillonServer::forward_streaming_request(const std::string& path, const std::string& body, httplib::DataSink& sink,
                                              bool event_stream, int timeout_seconds, const CallRecord& call,
                                              const TelemetryCallback& on_telemetry) {
    if (path.find("chat/completions") != std::string::npos) {
        // Parsing with exceptions turned off marks a malformed body as discarded. Such a body goes
        // on unchanged through the last call, which leaves the error reply to the child.
        json parsed = json::parse(body, nullptr, false);
        if (!parsed.is_discarded()) {
            const std::string rewritten = rewrite_quillon_chat_request(std::move(parsed), bundle_model_id_).dump();
            WrappedServer::forward_streaming_request(path, rewritten, sink, event_stream, timeout_seconds, call,
                                                     on_telemetry);
            return;
        }
    }
    WrappedServer::forward_streaming_request(path, body, sink, event_stream, timeout_seconds, call, on_telemetry);
}

json read_bundle_info(const fs::path& bundle_dir) {
    const fs::path path = bundle_dir / "info.json";
    std::error_code ec;
    const bool present = fs::exists(path, ec);
    // Null means no info.json, and quillon_device_supported accepts every device for it. A path
    // that cannot be checked must therefore throw, or an unreadable file would pass as a bundle
    // without restrictions.
    if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("exists", path, ec);
    return present ? read_quillon_json(path) : json(nullptr);
}

std::vector<std::string> quillon_serve_extra_args(const QuillonQuickStart& quick, const std::string& custom) {
    std::vector<std::string> extra = quick.args;
    // The two arguments are dropped together, because the quick start's pool backing belongs to
    // its own memory size. With "--pool_backing=x", "--memory_bytes=1" and "--other=2", a custom
    // memory size leaves only "--other=2" here, and the custom value is appended later from the
    // user's text.
    if (has_any_flag(split_command_line(custom, false), "--memory_bytes"))
        std::erase_if(extra, [](const std::string& arg) {
            return arg.starts_with("--pool_backing=") || arg.starts_with("--memory_bytes=");
        });
    return extra;
}

std::vector<std::string> build_quillon_serve_args(const QuillonServeArgs& in) {
    std::vector<std::string> args = {"--model=" + in.bundle_dir + "/model.json",
                                     "--listen=127.0.0.1:" + std::to_string(in.port),
                                     "--device=corvanegpu://" + (in.device.empty() ? "" : "?" + in.device)};
    if (!in.preset.empty()) args.push_back("--preset=" + in.preset);
    args.insert(args.end(), in.extra.begin(), in.extra.end());
    if (in.custom.empty()) return args;
    // Reserved flags are refused before any custom token is added. A custom --listen or --model
    // would contradict the port that is polled or the bundle whose id is expected.
    if (const std::string refusal = check_reserved_args(in.custom, quillon_serve_reserved_flags()); !refusal.empty())
        throw std::invalid_argument("Invalid custom quillon-serve arguments:\n" + refusal);
    for (std::string& token : split_command_line(in.custom, false)) args.push_back(std::move(token));
    return args;
}

std::string diagnose_startup_failure(const BackendLaunchSpec& spec) {
    // A child may print for the whole 15 s: only the lines the tail can show are kept.
    std::deque<std::string> lines;
    // Blank lines are skipped before counting, so trailing empty output cannot push out the useful
    // lines. When a fifth line arrives, the oldest one leaves.
    const auto keep = [&lines](const std::string& line) {
        if (utils::trim(line, " \t\r\n").empty()) return true;
        lines.push_back(line);
        if (lines.size() > kTailLines) lines.pop_front();
        return true;
    };
    try {
        // Repeats the failed command with the same arguments, so it should meet the same error.
        // Standard error is merged in because startup messages often go there.
        utils::ProcessManager::run_command(spec.executable, spec.args, keep,
                                           {.timeout_seconds = kDiagnosisSeconds, .merge_stderr = true});
    } catch (const std::exception& e) {
        LOG_WARNING(kTag) << "Could not re-run quillon-serve to diagnose its startup failure: " << e.what();
        // An empty text tells load that there is no diagnosis; a failure of this second run must
        // not replace the original one.
        return {};
    }
    return summarize_output_tail({lines.begin(), lines.end()});
}

std::string summarize_output_tail(const std::vector<std::string>& lines) {
    std::vector<std::string> kept;
    for (const std::string& line : lines) {
        std::string trimmed = utils::trim(line, " \t\r\n");
        if (!trimmed.empty()) kept.push_back(std::move(trimmed));
    }
    std::string joined;
    // Starting at the size minus four keeps the newest lines: for a, b, c, d, e, f the loop begins
    // at index 2 and gives "c; d; e; f". With four lines or fewer it begins at 0, which also
    // avoids an unsigned underflow.
    for (size_t i = kept.size() > kTailLines ? kept.size() - kTailLines : 0; i < kept.size(); ++i)
        joined += (joined.empty() ? "" : "; ") + kept[i];
    // The end is kept, being closest to the failure. A text of 1200 characters loses its first 200
    // and gets "..." in front, 1003 in all.
    if (joined.size() > kTailChars) return "..." + joined.substr(joined.size() - kTailChars);
    return joined;
}

json get_child_json(int port, const std::string& path) {
    const utils::HttpResponse reply = utils::HttpClient::get("http://127.0.0.1:" + std::to_string(port) + path,
                                                             {.timeout_s = kPollTimeoutSeconds,
                                                              .policy = utils::PlainHttpOnly,
                                                              .max_body_bytes = kMaxChildReplyBytes,
                                                              .budget = &child_reply_budget()});
    if (reply.status_code != 200)
        throw std::runtime_error(path + " answered HTTP " + std::to_string(reply.status_code));
    json body = utils::parse_within_nesting<json>(reply.body);
    // The parser reports bad JSON through a discarded value; throwing here lets wait_for_bundle
    // count it like a refused connection.
    if (body.is_discarded()) throw std::runtime_error(path + " answered a body that is not JSON");
    return body;
}

QuillonBundleStatus quillon_bundle_status(const json& models, const json& status, const std::string& model_id) {
    // The model list outranks the status: once the id is listed the bundle is ready, whatever
    // registration the status shows.
    if (models.is_object() && models.contains("data") && models["data"].is_array())
        for (const json& entry : models["data"])
            if (json_string_member(entry, "id") == model_id) return {.state = QuillonBundleState::Ready};
    // A status reply of an unexpected shape counts as pending, so the wait goes on until its
    // deadline and does not fail on a reply that may still change.
    if (!status.is_object() || !status.contains("data") || !status["data"].is_array()) return {};
    for (const json& entry : status["data"]) {
        if (json_string_member(entry, "id") != model_id) continue;
        const json quillon = entry.value("quillon", json::object());
        // The first entry with the id decides, and any registration other than "failed" means keep
        // waiting.
        if (json_string_member(quillon, "registration") != "failed") return {};
        std::string message = json_string_member(quillon.value("error", json::object()), "message");
        // Keeps a Failed result from carrying an empty message.
        if (message.empty()) message = "quillon-serve could not prepare " + model_id;
        return {.state = QuillonBundleState::Failed, .message = std::move(message)};
    }
    return {};
}

json rewrite_quillon_chat_request(json request, const std::string& model_id) {
    // Works on its own copy of the request, so the caller keeps the client's model name for
    // restore_response_model. The id is set whether or not thinking is switched off.
    request["model"] = model_id;
    if (!thinking_switched_off(request)) return request;
    // Only the value "none" is removed; an effort such as "low" stays even with thinking switched
    // off.
    if (const auto effort = request.find("reasoning_effort"); effort != request.end() && *effort == "none")
        request.erase(effort);
    const auto messages = request.find("messages");
    if (messages == request.end() || !messages->is_array()) return request;
    for (json& message : *messages) {
        if (!message.is_object() || message.value("role", json()) != "user") continue;
        const auto content = message.find("content");
        // Content given as an array of parts is left as it is; only plain strings are searched for
        // the prefix.
        if (content == message.end() || !content->is_string()) continue;
        const std::string& text = content->get_ref<const std::string&>();
        // Removes one prefix at the very start: "/no_think\nHi" becomes "Hi", while the same text
        // further inside stays. The substring is a new string, complete before the assignment
        // replaces the one that text refers to.
        if (text.starts_with(thinking_off_prefix())) *content = text.substr(thinking_off_prefix().size());
    }
    return request;
}

json restore_response_model(json response, const json& request, const std::string& model_name) {
    // Replies without a "model", such as error objects, pass through without gaining one.
    if (!response.is_object() || !response.contains("model")) return response;
    const std::string asked = json_string_member(request, "model");
    // A request that asked for "my-model" gets that name back, and one without a model gets the
    // name the server loaded. If both are empty, the child's own id stays.
    const std::string name = asked.empty() ? model_name : asked;
    if (!name.empty()) response["model"] = name;
    return response;
}

}  // namespace nimbo::backends::quillon
