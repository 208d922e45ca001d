// nimbarid: reads the command line and the settings, sets up logging, builds
// the Server and serves until a stop signal or a fatal listener condition.

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "server/command_line.h"
#include "server/config/config_file.h"
#include "server/config/runtime_config.h"
#include "server/front/http_listener.h"
#include "server/models/artifacts/artifact_store.h"
#include "server/models/artifacts/repository_provenance.h"
#include "server/models/catalog/configured_catalog.h"
#include "server/server.h"
#include "server/services/mcp/mcp_file_roots.h"
#include "server/services/video_store.h"
#include "server/system_info/backend_locations.h"
#include "server/telemetry/metrics_worker.h"
#include "server/utils/files/legacy_migration.h"
#include "server/utils/http/http_client.h"
#include "server/utils/json/json_file.h"
#include "server/utils/lifetime/scope_exit.h"
#include "server/utils/log/log.h"
#include "server/utils/log/log_sinks.h"
#include "server/utils/net/network_posix.h"
#include "server/utils/paths/folder_lock.h"
#include "server/utils/paths/path_utils.h"
#include "server/utils/process/process_manager.h"

// Start-up records carry no tag; they show the entry's name.
#define LOG_MAIN(sev) ::nimbo::log::Line(::nimbo::log::Severity::sev, "", "main", __FILE__, __LINE__)

namespace {

std::atomic<nimbo::Server*> current_server{nullptr};

void handle_stop_signal(int signal_number) {
    if (signal_number != SIGINT && signal_number != SIGTERM) return;
    if (nimbo::Server* server = current_server.load()) {
        server->request_stop();
    } else {
        nimbo::utils::HttpClient::shutdown_requested.exchange(true);
    }
}

// A descriptor 0, 1 or 2 the server was started without would be the next
// one opened (a socket, a settings file), and the log's lines and children's
// output would land there: each is held by the null device instead.
void hold_closed_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int held = ::open("/dev/null", O_RDWR);
        if (held >= 0 && held != fd) {
            ::dup2(held, fd);
            ::close(held);
        }
    }
}

std::string join(const std::vector<std::string>& items, const char* separator) {
    std::ostringstream out;
    for (size_t i = 0; i < items.size(); ++i) out << (i ? separator : "") << items[i];
    return out.str();
}

void log_banner(const nimbo::RuntimeConfig& config, const std::string& cache_dir, const std::string& config_dir) {
    LOG_MAIN(Info) << "Starting Nimbari Server...";
    LOG_MAIN(Info) << "  Version: " << NIMBO_VERSION;
    LOG_MAIN(Info) << "  Cache dir: " << cache_dir;
    LOG_MAIN(Info) << "  Config dir: " << config_dir;
    LOG_MAIN(Info) << "  Port: " << config.port();
    LOG_MAIN(Info) << "  Host: " << config.host();
    LOG_MAIN(Info) << "  Log level: " << config.log_level();
    LOG_MAIN(Info) << "  Log file mode: " << config.log_settings();
    LOG_MAIN(Info) << "  Log max file size: " << config.log_max_file_size_mb() << " MB";
    LOG_MAIN(Info) << "  Log max files: " << config.log_max_files();
    if (!config.extra_models_dir().empty()) LOG_MAIN(Info) << "  Extra models dir: " << config.extra_models_dir();
    if (config.telemetry_enabled()) {
        const std::string semantics = join(config.telemetry_otlp_semantics(), ", ");
        const std::string endpoint = config.telemetry_otlp_endpoint();
        if (endpoint.empty()) {
            LOG_MAIN(Info) << "  Telemetry: enabled (no endpoint configured, semantics: [" << semantics << "])";
        } else {
            LOG_MAIN(Info) << "  Telemetry: enabled (" << config.telemetry_otlp_protocol() << " -> " << endpoint
                           << ", semantics: [" << semantics << "])";
        }
    } else {
        LOG_MAIN(Info) << "  Telemetry: disabled";
    }
}

// Exit status 1 for a server started on the folders another one holds: the
// busy port's refusal when it is that one's port too, else one naming it.
int refuse_held_folders(const nimbo::RuntimeConfig& config, const nimbo::utils::FolderLock& folders) {
    if (nimbo::HttpListener::report_port_in_use(config.host(), config.port())) return 1;
    const nimbo::utils::FolderLock::Holder& other = folders.holder();
    const std::string named =
        other.pid > 0 ? ", PID " + std::to_string(other.pid) + ", port " + std::to_string(other.port) : "";
    const std::string message = "Another Nimbari server (nimbarid" + named + ") is already running on " +
                                folders.busy_dir() +
                                "; two servers on the same folders would overwrite each other's settings, models "
                                "and jobs. Stop that one, or give this one other folders. This instance will now exit.";
    std::cerr << "[Server] ERROR: " << message << std::endl;
    LOG_ERROR("Server") << message;
    return 1;
}

// A cache or configuration directory that leads through a link to nothing
// (moved to a disk that is not mounted) is refused: the server would
// otherwise start with the default settings and no models, or fail on a
// subfolder with "File exists".
void refuse_dangling_folder_links(const nimbo::CommandLineOptions& options) {
    for (const auto& [kind, dir] : {std::pair{"Cache dir ", options.cache_dir}, {"Config dir ", options.config_dir}}) {
        const std::string link = nimbo::utils::dangling_link_on_the_way(nimbo::utils::utf8_to_path(dir));
        if (!link.empty())
            throw std::runtime_error(kind + dir + " cannot be used: " + link +
                                     ". Mount or create it, or start with another directory.");
    }
}

// The folders the atomic saves write into: the configuration and cache
// directories, the cached catalog bodies, the video clips and the default tree
// of the MCP tools' files. A folder the user chose for those files is the
// user's, and the hub cache's repository folders are shared with other
// programs: only the record saves' are cleared there, with the repository
// folders a delete cut off had moved aside.
void remove_cut_off_saves() {
    const std::string cache = nimbo::utils::get_cache_dir();
    for (const std::string& folder :
         {nimbo::utils::get_config_dir(), cache, nimbo::utils::path_to_utf8(nimbo::models::catalog_cache_dir(cache)),
          nimbo::utils::path_to_utf8(nimbo::video_store::videos_dir())})
        nimbo::utils::remove_stale_temp_files(folder);
    nimbo::utils::remove_stale_temp_files_below(nimbo::utils::path_to_utf8(nimbo::default_image_sandbox()));
    const auto hub = nimbo::utils::utf8_to_path(nimbo::utils::get_hf_cache_dir());
    nimbo::models::remove_cut_off_record_saves(hub);
    nimbo::models::remove_cut_off_deletes(hub);
}

int run(int argc, char** argv) {
    // The span-finishing worker runs before anything can trace a request.
    nimbo::telemetry::start_telemetry();
    nimbo::CommandLineOptions options;
    if (options.parse(argc, argv) != 0 || !options.should_run) return options.exit_code;

    nimbo::utils::set_cache_dir_override(options.cache_dir);
    nimbo::utils::set_config_dir_override(options.config_dir);
    refuse_dangling_folder_links(options);
    nimbo::utils::migrate_legacy_paths(options.cache_dir, options.config_dir);

    auto config = std::make_shared<nimbo::RuntimeConfig>(nimbo::ConfigFile::load(options.config_dir));
    nimbo::RuntimeConfig::set_instance(config.get());
    // An exception unwinding from here on must not leave the process-wide
    // pointers naming freed objects.
    nimbo::utils::ScopeExit clear_instance([] { nimbo::RuntimeConfig::set_instance(nullptr); });
    if (options.port != -1) config->set_port_override(options.port);
    if (!options.host.empty()) config->set_host_override(options.host);
    if (options.broadcast.has_value()) config->set_broadcast_override(*options.broadcast);
    if (!options.log_file.empty()) config->set_log_file_override(options.log_file);
    if (options.log_max_size_mb != -1) config->set_log_max_size_override(options.log_max_size_mb);
    if (options.log_max_files != -1) config->set_log_max_files_override(options.log_max_files);

    nimbo::utils::LogFileOptions log_options;
    log_options.log_file = config->log_settings();
    log_options.max_size_mb = static_cast<uint64_t>(config->log_max_file_size_mb());
    log_options.max_files = static_cast<uint64_t>(config->log_max_files());
    nimbo::utils::configure_logging(config->log_level(), nimbo::utils::LogMode::Console, log_options);
    nimbo::utils::set_models_dir_override(config->models_dir());

    log_banner(*config, options.cache_dir, options.config_dir);
    // Held until the process ends; taken before anything below clears what an earlier run left.
    const auto folders =
        nimbo::utils::FolderLock::take({nimbo::utils::get_config_dir(), nimbo::utils::get_cache_dir()}, config->port());
    if (!folders.busy_dir().empty()) return refuse_held_folders(*config, folders);
    nimbo::backends::warn_missing_bin_settings();
    // What a crash or a kill of an earlier run left: the temporary file of a
    // save it cut off, in every folder this server saves into, and children
    // that still hold their ports.
    remove_cut_off_saves();
    nimbo::utils::ProcessManager::end_orphaned_port_holders();
    // Each waiting client holds a descriptor, and a thousand of them must not
    // turn new ones away.
    nimbo::utils::raise_open_file_limit();

    auto server = std::make_unique<nimbo::Server>(config, options.cache_dir, options.config_dir);
    current_server = server.get();
    nimbo::utils::ScopeExit clear_server([] { current_server = nullptr; });
    std::signal(SIGINT, handle_stop_signal);
    std::signal(SIGTERM, handle_stop_signal);
    server->run();
    current_server = nullptr;
    if (server->listener_failed()) {
        std::fflush(stdout);
        std::fflush(stderr);
        std::cout.flush();
        std::cerr.flush();
        // The server is left as it is: its listener already reported why.
        std::_Exit(1);
    }
    server.reset();
    nimbo::RuntimeConfig::set_instance(nullptr);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    hold_closed_standard_descriptors();
    // Large request and response bodies come and go; with the allocator's
    // sliding threshold their peak stays resident in each worker's arena for
    // good. Above 1 MiB a block is mapped on its own and unmapped when freed.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    // A thread that finds the arenas busy makes one of its own (up to eight
    // per core), and the trim after a burst of connections cannot return the
    // free top of any arena but the first: after 1,000 connections some sixty
    // of them kept 4 MB. Four keep about 1 MB, and each thread's cache of
    // small blocks spares their locks on the common path.
    ::mallopt(M_ARENA_MAX, 4);
    // A write past the file-size limit (ulimit -f) then fails with EFBIG, which
    // every writer answers, instead of ending the server and all it holds.
    // Children get the default back.
    std::signal(SIGXFSZ, SIG_IGN);
    // Standard output may be a pipe whose reader left (`nimbarid | head`): a
    // write then fails with EPIPE, which the console sink answers, instead of
    // ending the server. Children get the default back.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        LOG_MAIN(Error) << "Error: " << e.what();
        return 1;
    }
}
