/*
 * Runs one inference backend as a child process and holds what callers need to talk to it: port,
 * host, key, URLs and the loaded model's description. A launch goes through launch_child, which
 * installs the backend, picks a port and builds the spec, then start_process, which waits for the
 * health path and starts the watchdog; stop_process undoes it. The child's fields are guarded by
 * process_mutex_ and the model's by loaded_mutex_, while the reserved port and request counts are
 * atomics. URLs and headers come from a cached link that is rebuilt when port, host or key
 * changes. The virtual text operations answer with a refusal unless a derived server overrides
 * them.
 */
#include "server/backends/wrapped_server.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include "server/backends/backend_manager.h"
#include "server/backends/install/device_selection.h"
#include "server/backends/text_reply.h"
#include "server/recipes/backend_args.h"
#include "server/recipes/model_info.h"
#include "server/service_errors.h"
#include "server/system_info/backend_locations.h"
#include "server/utils/crypto/random_text.h"
#include "server/utils/log/console_out.h"
#include "server/utils/log/log.h"
#include "server/utils/net/network_posix.h"
#include "server/utils/net/socket_bind.h"
#include "server/utils/paths/path_utils.h"
#include "server/utils/process/process_manager.h"
#include "server/utils/text/url_utils.h"

namespace nimbo {

namespace {

constexpr int kFirstChildPort = 8001;
// fetch_add hands out the value before the increment, so the first server gets 1, the next 2, and
// servers built on different threads still get different ids.
std::atomic<uint64_t> g_next_instance_id{1};

// "health" becomes "/health" and "/health" stays as it is. An empty path stays empty, so the
// readiness check then asks the base URL itself.
std::string with_leading_slash(const std::string& path) {
    if (path.empty() || path.front() == '/') return path;
    return "/" + path;
}

void log_terminated(const std::string& name) {
    LOG_ERROR("WrappedServer") << name << " process has terminated";
    LOG_ERROR("WrappedServer") << "This usually means:";
    LOG_ERROR("WrappedServer") << "  - Missing required drivers or dependencies";
    LOG_ERROR("WrappedServer") << "  - Incompatible model file";
    LOG_ERROR("WrappedServer") << "  - Try running the server manually to see the actual error";
}

}  // namespace

// last_progress_ starts at the time of construction, in steady clock ticks, so a new server does
// not look as if it had been idle since the clock's zero.
WrappedServer::WrappedServer(std::string name, std::string level, ModelManager* models, BackendManager* backends)
    : server_name_(std::move(name)),
      log_level_(std::move(level)),
      model_manager_(models),
      backend_manager_(backends),
      instance_id_(g_next_instance_id.fetch_add(1)),
      last_progress_(std::chrono::steady_clock::now().time_since_epoch().count()) {}

// The derived part is already destroyed when this runs, so overrides of unload are not reached
// from here. A derived class with resources of its own, as VLLMServer has with its shim directory,
// needs a destructor that cleans them up.
WrappedServer::~WrappedServer() { stop_process(); }

// --- Virtual operations ---------------------------------------------------

nlohmann::json WrappedServer::chat_completion(const nlohmann::json&, const CallRecord&) {
    return text_refusal("chat completion");
}

nlohmann::json WrappedServer::completion(const nlohmann::json&, const CallRecord&) {
    return text_refusal("text completion");
}

// A server the watchdog has reset counts as dead even if a process object is still held.
bool WrappedServer::is_alive() const {
    if (is_watchdog_reset()) return false;
    std::lock_guard<std::mutex> lock(process_mutex_);
    return child_process_ && child_process_->seen_running();
}

// The checks go from strongest to weakest: a reset hides the process state, and the request count
// matters only for a running child. With 0 active requests the answer is "ready", from 1 on it is
// "busy".
std::string WrappedServer::backend_health() const {
    if (is_watchdog_reset()) return "watchdog_reset";
    std::lock_guard<std::mutex> lock(process_mutex_);
    if (!child_process_) return "stopped";
    if (!child_process_->is_running()) return "exited";
    return active_requests_.load() < 1 ? "ready" : "busy";
}

void WrappedServer::unload() { stop_process(); }

bool WrappedServer::downsize() { return true; }

void WrappedServer::restore_from_downsize() {}

nlohmann::json WrappedServer::responses(const nlohmann::json&, const CallRecord&) { return text_refusal("responses"); }

// The calls are virtual, so a derived override is reached. Responses leaves the switch for the
// last return, which also gives a kind outside the enum an answer.
TextReply WrappedServer::text_reply(TextKind kind, const nlohmann::json& request, const CallRecord& call) {
    switch (kind) {
    case TextKind::Chat:
        return {.answer = chat_completion(request, call)};
    case TextKind::Completion:
        return {.answer = completion(request, call)};
    case TextKind::Responses:
        break;
    }
    return {.answer = responses(request, call)};
}

nlohmann::json WrappedServer::text_refusal(const std::string& operation) const {
    return unsupported_operation_error(operation);
}

// The exception is built only for its JSON form and is not thrown. The name gets a capital first
// letter, "chat completion" becoming "Chat completion"; the cast to unsigned char is needed
// because toupper is undefined for negative values.
nlohmann::json WrappedServer::text_unsupported_by(const std::string& operation, const std::string& provider) {
    std::string name = operation;
    if (!name.empty()) name.front() = static_cast<char>(std::toupper(static_cast<unsigned char>(name.front())));
    return error_json_from_exception(UnsupportedOperationException(name, provider));
}

// The recipe's definition wins over the flags recorded for the loaded model, which serve only when
// no definition is set.
DeviceType WrappedServer::device_type() const { return recipe_def_ ? recipe_def_->device_type : device_flags(); }

backends::SlotPolicy WrappedServer::slot_policy() const {
    return recipe_def_ ? recipe_def_->slot_policy : backends::SlotPolicy::Standard;
}

std::map<std::string, nlohmann::json> WrappedServer::get_additional_telemetry() { return {}; }

std::string WrappedServer::metrics_url() const { return {}; }

WrappedServer::MetricsReader WrappedServer::metrics_reader() const { return {}; }

// --- Child lifecycle ------------------------------------------------------

int WrappedServer::choose_port() {
    const int port = utils::ProcessManager::find_free_port(kFirstChildPort);
    if (port < 0) throw std::runtime_error("Failed to find free port for " + server_name_);
    // Held back from every other server, and recorded with its child, until the child stops.
    const int previous = reserved_port_.exchange(port);
    // 0 stands for no earlier reservation. If the search returned the port already recorded,
    // releasing it would give away the one just chosen.
    if (previous > 0 && previous != port) utils::ProcessManager::release_port(previous);
    {
        std::lock_guard<std::mutex> lock(process_mutex_);
        child_port_ = port;
    }
    LOG_DEBUG("WrappedServer") << server_name_ << " will use port: " << port;
    return port;
}

// Looks for count adjacent ports, keeping each one found reserved while it looks for the next.
// With count 3 and 8002 taken, the search gives 8001 and then 8003; both are released and the next
// attempt starts at 8002. The first port becomes the child's port and the others are kept in
// extra_reserved_ports_.
int WrappedServer::choose_consecutive_ports(int count) {
    constexpr int kAttempts = 50;
    int candidate = kFirstChildPort;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const int first = utils::ProcessManager::find_free_port(candidate);
        if (first < 0) break;
        // The next attempt must start past this port: it is released on failure, and a search from
        // the same place could return it again.
        candidate = first + 1;
        std::vector<int> run = {first};
        while (static_cast<int>(run.size()) < count) {
            int next = -1;
            try {
                next = utils::ProcessManager::find_free_port(first + static_cast<int>(run.size()));
            } catch (const std::system_error&) {
                // The run is not yet recorded in any member, so release_reserved_port could not
                // find these ports later; they have to be given back here.
                for (const int port : run) utils::ProcessManager::release_port(port);
                throw;
            }
            if (next < 0) break;
            run.push_back(next);
            // The stray port is pushed before this test so that it is released with the rest. For
            // a run of 8001 and 8003 the expected last port is 8001 + 2 - 1 = 8002, so the loop
            // ends.
            if (next != first + static_cast<int>(run.size()) - 1) break;
        }
        // Both halves are needed: the size catches a run cut short because no port was left, the
        // last port catches a gap.
        const bool consecutive = static_cast<int>(run.size()) == count && run.back() == first + count - 1;
        if (!consecutive) {
            for (const int port : run) utils::ProcessManager::release_port(port);
            continue;
        }
        // The earlier reservation is replaced only now that a full run is held, so a failed search
        // leaves it as it was.
        const int previous = reserved_port_.exchange(first);
        if (previous > 0 && previous != first) utils::ProcessManager::release_port(previous);
        std::vector<int> old_extra;
        {
            std::lock_guard<std::mutex> lock(process_mutex_);
            child_port_ = first;
            // The old extra ports are taken out under the lock and released after it, which keeps
            // ProcessManager calls outside process_mutex_.
            old_extra.swap(extra_reserved_ports_);
            extra_reserved_ports_.assign(run.begin() + 1, run.end());
        }
        for (const int port : old_extra) utils::ProcessManager::release_port(port);
        LOG_DEBUG("WrappedServer") << server_name_ << " will use ports " << first << " to " << first + count - 1;
        return first;
    }
    throw std::runtime_error("Failed to find " + std::to_string(count) + " consecutive free ports for " + server_name_);
}

// Taking the values out before releasing them makes a second call do nothing, so an unload
// followed by the destructor does not release a port that another server may have taken since.
void WrappedServer::release_reserved_port() {
    const int port = reserved_port_.exchange(0);
    if (port > 0) utils::ProcessManager::release_port(port);
    std::vector<int> extra;
    {
        std::lock_guard<std::mutex> lock(process_mutex_);
        extra.swap(extra_reserved_ports_);
    }
    for (const int held : extra) utils::ProcessManager::release_port(held);
}

// Takes ownership of the process and returns only when the child answers its health path and
// listens on loopback alone. Each failure after the new child is recorded stops it before
// throwing, so no half-started child remains. A previous child is replaced first and stopped
// afterwards.
void WrappedServer::start_process(std::unique_ptr<ServerProcess> process, const BackendLaunchSpec& spec,
                                  int timeout_seconds) {
    // A copy, because the device variables and the key are added to the environment for this start
    // only; the caller's spec never holds the key.
    BackendLaunchSpec launch = spec;
    apply_device_selection(launch);
    // Loopback is open to every program and web page of the machine: only
    // this server may call the child. The key travels in the environment,
    // which other users cannot read, never in the argument vector.
    const std::string key = launch.api_key_env.empty() ? std::string() : utils::random_hex(32);
    // A spec that names no variable gets no key, and the requests to that child then carry no
    // Authorization header.
    if (!key.empty()) launch.env.emplace_back(launch.api_key_env, key);
    const std::string host = process->start(launch);
    // Should this server die without stopping it, the next start ends it.
    if (launch.port == reserved_port_.load())
        utils::ProcessManager::note_port_holder(launch.port, process->process_id());
    std::unique_ptr<ServerProcess> previous;
    int previous_port = 0;
    {
        // Process, port, host and key change under one lock, so a reader cannot pair the new
        // child's port with the old child's key. The old process is stopped outside the lock,
        // since that may take a while.
        std::lock_guard<std::mutex> lock(process_mutex_);
        previous = std::exchange(child_process_, std::move(process));
        previous_port = std::exchange(child_port_, launch.port);
        child_host_ = host;
        child_api_key_ = key;
    }
    if (previous) {
        utils::HttpClient::close_idle_connections(previous_port);
        previous->stop();
    }
    if (const Readiness ready = wait_for_ready(launch.health_path, timeout_seconds); ready != Readiness::Ready) {
        // Read before the stop so that it tells why the wait ended. After a cancelled load the
        // child's last output does not explain the failure, so the message leaves it out.
        const bool cancelled = load_cancelled();
        const std::string errors = stop_process();
        if (ready == Readiness::NoDescriptor)
            throw std::system_error(EMFILE, std::generic_category(),
                                    server_name_ + " could not be reached: no file descriptor is free");
        throw std::runtime_error(server_name_ + " failed to start" +
                                 (cancelled || errors.empty() ? "" : ": " + errors));
    }
    // This check has to follow readiness, as the child may not have opened its port before. The
    // watchdog comes last and so first meets a child that has already answered.
    refuse_non_loopback_listener(launch.port);
    start_backend_watchdog({.health_path = launch.health_path, .enabled = true, .watch_streaming = true});
}

// Installation and checkpoint lookup come before the port, so a failure in either leaves no port
// reserved. The returned port is the first one when several were asked for.
int WrappedServer::launch_child(const ChildLaunch& launch) {
    if (!launch.recipe.empty()) install_backend_variant(launch.recipe, launch.variant);
    const std::string checkpoint = launch.checkpoint ? launch.checkpoint() : std::string();
    int port = 0;
    try {
        port = launch.ports > 1 ? choose_consecutive_ports(launch.ports) : choose_port();
    } catch (const std::runtime_error&) {
        // A caller's own wording replaces the error whatever its cause; without one the original
        // exception goes on with its type intact.
        if (launch.port_failure.empty()) throw;
        throw std::runtime_error(launch.port_failure);
    }
    BackendLaunchSpec spec = launch.spec(checkpoint, port);
    // Overrides whatever the spec callback set: the child must listen on the port that was
    // reserved and that child_port_ names, or the readiness check would ask the wrong place.
    spec.port = port;
    try {
        start_process(launch.process
                          ? launch.process()
                          : std::make_unique<NativeProcess>(ChildOutput{.keep = is_debug_log_level(), .capture = true}),
                      spec, launch.timeout_seconds);
    } catch (const std::runtime_error& error) {
        // std::system_error derives from std::runtime_error, so the case of no free descriptor
        // arrives here too. The bare throw keeps its type and error code for the caller.
        if (launch.on_start_failure) launch.on_start_failure(spec, error);
        throw;
    }
    return port;
}

// The tokens go behind the arguments already in the list, each as an entry of its own; an empty
// string adds nothing.
void append_custom_args(std::vector<std::string>& args, const std::string& custom, const std::string& tag) {
    if (custom.empty()) return;
    LOG_DEBUG(tag) << "Adding custom arguments: " << custom;
    for (std::string& token : backends::split_command_line(custom, false)) args.push_back(std::move(token));
}

// Tells a missing file from one that cannot be examined: a denied directory, for example, raises
// filesystem_error instead of being reported as missing. An empty resolved path counts as missing
// without touching the disk. The message is missing_text followed directly by the checkpoint's
// name for that role.
std::string WrappedServer::require_checkpoint(const ModelInfo& model, const std::string& role,
                                              const char* missing_text) {
    const std::string path = model.resolved_checkpoint_path(role);
    std::error_code ec;
    const bool present = !path.empty() && std::filesystem::exists(utils::utf8_to_path(path), ec);
    if (ec && ec != std::errc::no_such_file_or_directory) throw std::filesystem::filesystem_error("exists", path, ec);
    if (!present) throw MissingFileException(missing_text + model.checkpoint(role));
    return path;
}

WrappedServer::Readiness WrappedServer::wait_for_ready(const std::string& health_path, int timeout_seconds) {
    using std::chrono::milliseconds;
    // A small model answers within tens of milliseconds of its start: ask soon, then less and less often,
    // at most 20 ms apart for the first two seconds (a swap of small models waits no longer than that past
    // the child's readiness), then up to 100 ms apart for a large model's long load.
    constexpr milliseconds kFirstInterval{5};
    constexpr milliseconds kQuickInterval{20};
    constexpr auto kQuickPhase = std::chrono::seconds(2);
    constexpr milliseconds kLongestInterval{100};
    constexpr auto kNoteEvery = std::chrono::seconds(10);
    const std::string url = base_url() + with_leading_slash(health_path);
    // 0 selects the HTTP client's default timeout rather than no waiting.
    const int timeout = timeout_seconds == 0 ? utils::HttpClient::default_timeout.load() : timeout_seconds;
    log::write_console("Waiting for " + server_name_ + " to be ready (timeout: " + std::to_string(timeout) + "s)...\n");
    LOG_DEBUG("WrappedServer") << "Waiting for " << server_name_ << " to be ready...";
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::seconds(timeout);
    auto next_note = start + kNoteEvery;
    for (milliseconds interval = kFirstInterval;;) {
        if (load_cancelled()) {
            LOG_WARNING("WrappedServer") << server_name_ << " load cancelled";
            return Readiness::Failed;
        }
        if (!child_running()) {
            log_terminated(server_name_);
            return Readiness::Failed;
        }
        if (utils::HttpClient::is_reachable(url, 1, utils::PlainHttpOnly)) {
            // What answered may be a fork the child left on its port as it ended.
            if (!child_running()) {
                log_terminated(server_name_);
                return Readiness::Failed;
            }
            LOG_INFO("WrappedServer") << server_name_ << " is ready at " << base_url();
            return Readiness::Ready;
        }
        // No socket to ask with: asking again until the timeout would hold the request for nothing.
        if (utils::out_of_descriptors()) {
            LOG_ERROR("WrappedServer") << server_name_
                                       << " cannot be asked whether it is ready: no file descriptor is free";
            return Readiness::NoDescriptor;
        }
        const auto now = std::chrono::steady_clock::now();
        // Tested after the child was asked, so even the last round, which the shortened sleep
        // below ends at the deadline, still gets its question in.
        if (now >= deadline) break;
        if (now >= next_note) {
            LOG_DEBUG("WrappedServer") << "Still waiting for " << server_name_ << "...";
            next_note += kNoteEvery;
        }
        // With 40 ms left and an interval of 100 ms this sleeps 40 ms, so the wait does not run
        // past the deadline by a whole interval.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(interval, deadline - now));
        // Whole milliseconds round down, so the pauses go 5, 7, 10, 15, 20 and stay at 20; once
        // two seconds have passed they go 30, 45, 67, 100 and stay at 100.
        interval = std::min(interval * 3 / 2, now - start < kQuickPhase ? kQuickInterval : kLongestInterval);
    }
    LOG_ERROR("WrappedServer") << server_name_ << " failed to start within timeout";
    return Readiness::Failed;
}

// Also correct without a child: the ports are still released and the returned error text is empty.
// The text has to be taken from the process here, because the process object is destroyed on
// return.
std::string WrappedServer::stop_process() {
    // The watchdog ends first, so that it does not take the child's intended exit for a failure.
    stop_watchdog_thread();
    // Requests cut off by the stop must not make the next child look busy in backend_health.
    active_requests_ = 0;
    active_streaming_ = 0;
    active_non_streaming_ = 0;
    std::unique_ptr<ServerProcess> process;
    int port = 0;
    {
        // The child is detached under the lock and stopped outside it. Queries such as port and
        // pid then see no child at once instead of waiting for it to exit.
        std::lock_guard<std::mutex> lock(process_mutex_);
        port = std::exchange(child_port_, 0);
        child_host_ = "127.0.0.1";
        child_api_key_.clear();
        process = std::move(child_process_);
    }
    // llama-server waits for its open connections as it ends.
    std::string errors;
    if (process) {
        utils::HttpClient::close_idle_connections(port);
        process->stop();
        errors = process->error_summary(utils::WithoutErrorLines::LastLines);
    }
    // Released only after the child has stopped, since until then it may still be listening there
    // and another server could be given the port.
    release_reserved_port();
    return errors;
}

// Does nothing unless the recipe's definition asks for device variables. The choice is read from
// the loaded model's options, so those must be set before the child starts.
void WrappedServer::apply_device_selection(BackendLaunchSpec& launch) const {
    if (!recipe_def_ || !recipe_def_->applies_device_env) return;
    const models::RecipeOptions options = loaded_recipe_options();
    const nlohmann::json backend = options.get(recipe_def_->name + "_backend");
    const nlohmann::json selection = options.get(recipe_def_->name + "_device");
    const std::string backend_text = backend.is_string() ? backend.get<std::string>() : std::string();
    // Variants share one family: "cuda12" becomes "cuda", while another backend name passes
    // unchanged. A missing option or one that is not a string counts as empty.
    const std::string family = backend_text.starts_with("cuda") ? "cuda" : backend_text;
    const std::string device_text = selection.is_string() ? selection.get<std::string>() : std::string();
    backends::apply_accelerator_device_env_vars(launch.env, server_name_, family, device_text, "");
}

// A child must be reachable from this machine only, whatever its command line said.
void WrappedServer::refuse_non_loopback_listener(int port) {
    const std::vector<std::string> listeners = utils::non_loopback_listeners(port);
    if (listeners.empty()) return;
    LOG_ERROR("WrappedServer") << server_name_ << " listens on port " << port
                               << " beyond the loopback interface; stopping it";
    stop_process();
    throw std::runtime_error(server_name_ + " failed to start: it listens beyond 127.0.0.1");
}

bool WrappedServer::child_running() const {
    std::lock_guard<std::mutex> lock(process_mutex_);
    return child_process_ && child_process_->is_running();
}

// Not the opposite of child_running: with no child at all both return false.
bool WrappedServer::exited_child_held() const {
    std::lock_guard<std::mutex> lock(process_mutex_);
    return child_process_ && !child_process_->is_running();
}

// --- Queries --------------------------------------------------------------

int WrappedServer::port() const {
    // Set as soon as a port is chosen, before any child runs, and 0 again after stop_process; a
    // value above 0 is no proof of a live child.
    std::lock_guard<std::mutex> lock(process_mutex_);
    return child_port_;
}

std::string WrappedServer::base_url() const { return child_url({}); }

// The path is appended as given and must bring its own slash. The lock is held to the end because
// base refers into the cached link, which another thread could otherwise replace.
std::string WrappedServer::child_url(std::string_view path) const {
    std::lock_guard<std::mutex> lock(process_mutex_);
    const std::string& base = child_link_locked()->base_url;
    std::string url;
    url.reserve(base.size() + path.size());
    url.append(base).append(path);
    return url;
}

std::string WrappedServer::v1_url() const { return child_url("/v1"); }

utils::HttpHeaders WrappedServer::child_auth_headers() const {
    std::lock_guard<std::mutex> lock(process_mutex_);
    return child_link_locked()->auth_headers;
}

// The caller must hold process_mutex_, and must copy the pointer to use it after unlocking. A link
// that no longer matches is replaced, not edited, so a post that still holds the old one keeps
// consistent values.
const std::shared_ptr<const WrappedServer::ChildLink>& WrappedServer::child_link_locked() const {
    const ChildLink* link = child_link_.get();
    if (link && link->port == child_port_ && link->host == child_host_ && link->key == child_api_key_)
        return child_link_;
    auto made = std::make_shared<ChildLink>();
    made->port = child_port_;
    made->host = child_host_;
    made->key = child_api_key_;
    const std::string host = utils::format_host_for_url(child_host_);
    // An int needs at most 11 characters with its sign, so the conversion always fits.
    char digits[16];
    const std::string_view port(digits, std::to_chars(digits, digits + sizeof digits, child_port_).ptr);
    made->base_url.append("http://").append(host).append(1, ':').append(port);
    if (!child_api_key_.empty()) {
        made->auth_headers = {{"Authorization", "Bearer " + child_api_key_}};
        // A post naming no type goes out as one naming JSON's: only a key needs a map.
        made->json_post_headers = made->auth_headers;
        made->json_post_headers.emplace("Content-Type", "application/json");
    }
    child_link_ = std::move(made);
    return child_link_;
}

// The post shares ownership of the link, which keeps kept_url valid after the lock is gone and
// even after the child is replaced. This relies on urls leaving its elements in place as it grows,
// because earlier posts may still point at them.
WrappedServer::ChildPost WrappedServer::child_post(std::string_view path) const {
    // A server posts to a few fixed paths; one past these is rare enough to be formed per post.
    constexpr size_t kKeptUrls = 16;
    std::lock_guard<std::mutex> lock(process_mutex_);
    ChildPost post{.link = child_link_locked()};
    const ChildLink& link = *post.link;
    // Every kept URL begins with base_url, so only the rest is compared and a repeated path needs
    // no new string.
    for (const std::string& url : link.urls)
        if (std::string_view(url).substr(link.base_url.size()) == path) {
            post.kept_url = &url;
            return post;
        }
    std::string url;
    url.reserve(link.base_url.size() + path.size());
    url.append(link.base_url).append(path);
    // Paths 1 to 16 are kept; a 17th distinct path gets a string owned by its post, which bounds
    // the list however many paths are used.
    if (link.urls.size() >= kKeptUrls) {
        post.own_url = std::move(url);
        return post;
    }
    post.kept_url = &link.urls.emplace_back(std::move(url));
    return post;
}

int32_t WrappedServer::pid() const {
    std::lock_guard<std::mutex> lock(process_mutex_);
    return child_process_ ? static_cast<int32_t>(child_process_->process_id()) : 0;
}

ProcessInfo WrappedServer::process_info() const {
    std::lock_guard<std::mutex> lock(process_mutex_);
    if (!child_process_) return {};
    return {.pid = static_cast<int32_t>(child_process_->process_id()),
            .launch_command = child_process_->command_line()};
}

std::string WrappedServer::watchdog_reset_reason() const {
    std::lock_guard<std::mutex> lock(watchdog_mutex_);
    return reset_reason_;
}

std::string WrappedServer::watchdog_reset_child_errors() const {
    std::lock_guard<std::mutex> lock(watchdog_mutex_);
    return reset_child_errors_;
}

bool WrappedServer::is_debug_log_level() const { return log_level_ == "debug" || log_level_ == "trace"; }

// No flag set means the load cannot be cancelled this way. The flag belongs to someone else and
// must stay alive while it is set here.
bool WrappedServer::load_cancelled() const {
    const std::atomic<bool>* flag = load_cancel_flag_.load();
    return flag && flag->load();
}

// Uses the manager given at construction, else the process-wide one, else a temporary one for this
// call. The cancel flag and the caller's cancellation go along, so the install can see them too.
void WrappedServer::install_backend_variant(const std::string& recipe, const std::string& variant) {
    BackendManager* manager = backend_manager_ ? backend_manager_ : BackendManager::instance();
    const InstallCaller caller{
        .job = load_cancel_flag_.load(), .transfer = load_caller_cancel(), .source = load_backend_source_};
    if (manager) {
        manager->install_backend(recipe, variant, false, {}, caller);
        return;
    }
    BackendManager own;
    own.install_backend(recipe, variant, false, {}, caller);
}

const utils::HttpRequestCancel& WrappedServer::load_caller_cancel() const {
    // Static because a reference is returned: it stands in when no caller is set and must outlive
    // the call.
    static const utils::HttpRequestCancel never;
    return load_caller_ ? *load_caller_ : never;
}

nlohmann::json WrappedServer::unsupported_operation_error(const std::string& operation) const {
    return {{"error",
             {{"code", "model_not_applicable"},
              {"message", server_name_ + " does not support " + operation +
                              ". Use the appropriate endpoint for this model type instead."},
              {"type", "unsupported_operation"}}}};
}

// --- The loaded model -----------------------------------------------------

void WrappedServer::set_loaded_model(const std::string& name, const std::string& main_checkpoint, ModelType type,
                                     DeviceType device_flags, models::RecipeOptions loaded_options) {
    std::lock_guard<std::mutex> lock(loaded_mutex_);
    model_name_ = name;
    checkpoint_ = main_checkpoint;
    model_type_ = type;
    device_ = device_flags;
    options_ = std::move(loaded_options);
    // The cached identity describes the model before this change; dropping it under the same lock
    // makes the next telemetry_identity call build a new one.
    identity_ = nullptr;
}

std::string WrappedServer::loaded_model_name() const {
    std::lock_guard<std::mutex> lock(loaded_mutex_);
    return model_name_;
}

std::string WrappedServer::loaded_checkpoint() const {
    std::lock_guard<std::mutex> lock(loaded_mutex_);
    return checkpoint_;
}

ModelType WrappedServer::loaded_model_type() const {
    std::lock_guard<std::mutex> lock(loaded_mutex_);
    return model_type_;
}

DeviceType WrappedServer::device_flags() const {
    std::lock_guard<std::mutex> lock(loaded_mutex_);
    return device_;
}

void WrappedServer::set_device_flags(DeviceType device) {
    std::lock_guard<std::mutex> lock(loaded_mutex_);
    device_ = device;
    // The device is part of the identity, so the cached one is out of date.
    identity_ = nullptr;
}

models::RecipeOptions WrappedServer::loaded_recipe_options() const {
    std::lock_guard<std::mutex> lock(loaded_mutex_);
    return options_;
}

std::string WrappedServer::loaded_recipe() const {
    std::lock_guard<std::mutex> lock(loaded_mutex_);
    return options_.recipe;
}

// Built on the first call after a change and then shared, so repeated calls copy a pointer instead
// of five strings. A holder keeps the identity it got even if another model is recorded meanwhile.
std::shared_ptr<const TelemetryIdentity> WrappedServer::telemetry_identity() const {
    std::lock_guard<std::mutex> lock(loaded_mutex_);
    if (!identity_)
        identity_ =
            std::make_shared<const TelemetryIdentity>(TelemetryIdentity{.model_name = model_name_,
                                                                        .checkpoint = checkpoint_,
                                                                        .model_type = model_type_to_string(model_type_),
                                                                        .device_type = device_flags_to_string(device_),
                                                                        .recipe = options_.recipe});
    return identity_;
}

// Unpinning removes the key instead of storing false. The cached identity stays, as it holds only
// the recipe's name from the options.
void WrappedServer::set_pinned_option(bool pinned) {
    std::lock_guard<std::mutex> lock(loaded_mutex_);
    if (pinned)
        options_.set("pinned", true);
    else
        options_.erase("pinned");
}

bool WrappedServer::is_streaming() const {
    std::lock_guard<std::mutex> lock(loaded_mutex_);
    return streaming_active_;
}

void WrappedServer::set_streaming_active(bool active) {
    std::lock_guard<std::mutex> lock(loaded_mutex_);
    streaming_active_ = active;
}

}  // namespace nimbo
