#include "server/command_line.h"

#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "server/config/settings_table.h"
#include "server/utils/paths/path_utils.h"

namespace nimbo {

namespace {

// An option that overrides a setting accepts what the setting's row accepts.
CLI::Range setting_range(std::string_view key) {
    const SettingLimits& limits = setting_row(key).limits;
    return CLI::Range(static_cast<int64_t>(limits.low), static_cast<int64_t>(limits.high));
}

}  // namespace

CommandLineOptions::CommandLineOptions() : CLI::App("nimbarid - Lightweight LLM server") {
    set_version_flag("-v,--version", std::string("nimbarid version ") + NIMBO_VERSION,
                     "Display program version information and exit");

    cache_dir_option = add_option("cache_dir", cache_dir, "Nimbari cache directory for downloaded/runtime data")
                           ->type_name("DIR")
                           ->default_val(utils::get_cache_dir());
    config_dir_option = add_option("config_dir", config_dir, "Nimbari config directory for persistent JSON state")
                            ->type_name("DIR")
                            ->default_val(utils::get_config_dir());
    add_option("--port", port, "Port number to serve on (runtime override)")
        ->type_name("PORT")
        ->check(setting_range("port"));
    add_option("--host", host, "Address to bind for connections (runtime override)")->type_name("HOST");
    broadcast_option_ =
        add_flag("--broadcast,!--no-broadcast", broadcast, "Enable or disable UDP broadcasting for server discovery")
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    add_option("--log-file", log_file,
               "File logging mode: auto (default), disabled, enabled, or custom file path (overrides config.json)")
        ->type_name("MODE");
    add_option("--log-max-size-mb", log_max_size_mb,
               "Max active log file size in MB before rotation (1..2048, overrides config.json)")
        ->type_name("MB")
        ->check(setting_range("log_max_file_size_mb"));
    add_option("--log-max-files", log_max_files,
               "Max number of rotated log backup files to retain (0..100, overrides config.json)")
        ->type_name("N")
        ->check(setting_range("log_max_files"));
    footer(
        "Settings: config.json in config_dir (default " + utils::get_config_dir() +
        "/config.json) holds every setting; it is read at start, and POST /internal/set changes settings while the "
        "server runs. The options above override their settings for this run. resources/defaults.json lists every "
        "setting with its default.\n"
        "Broadcasting is on by default (config.json: broadcast): a UDP datagram every 2 s to port 13305 of each "
        "private (RFC1918) IPv4 network the server listens on, and one to 127.0.0.1 while the host is every address "
        "(0.0.0.0 or ::); nothing while the host is a loopback address such as localhost.\n"
        "Log file modes: auto (the default: the console only), enabled (the console and nimbari-server.log in the "
        "temporary directory), disabled, or a file path.\n"
        "Environment: NIMBARI_API_KEY and NIMBARI_ADMIN_API_KEY (keys the clients must send), NIMBARI_CACHE_DIR (the "
        "cache_dir default), NIMBARI_LLAMACPP_SYSTEM_BIN (the llama-server to run), HF_ENDPOINT and HF_TOKEN (the "
        "model hub), and NIMBARI_<SECTION>_<SETTING> for a backend's *_bin setting.\n"
        "Documentation: once the server runs, /v1/docs on its port (http://localhost:13305/v1/docs by default) "
        "lists the API's pages.");
    // Carried for a supervisor; hidden from the usage text.
    add_option("--watchdog-fd", watchdog_fd, "Internal supervisor watchdog pipe descriptor")
        ->type_name("FD")
        ->group("");
}

int CommandLineOptions::parse(int argc, const char* const* argv) {
    try {
        CLI::App::parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        exit_code = CLI::App::exit(e, std::cout, std::cerr);
        should_run = false;
        return exit_code;
    }
    // The library fills the optional even when neither flag was given.
    if (broadcast_option_->count() == 0) broadcast.reset();
    if (cache_dir_option->count() > 0 && config_dir_option->count() == 0) config_dir = cache_dir;
    // Absolute from here on: children run in other working directories, and
    // the one the server started in may go away.
    for (std::string* dir : {&cache_dir, &config_dir}) {
        std::error_code ec;
        const std::filesystem::path named = utils::utf8_to_path(*dir);
        if (dir->empty() || named.is_absolute()) continue;
        const std::filesystem::path absolute = std::filesystem::absolute(named, ec);
        if (!ec) *dir = utils::path_to_utf8(absolute);
    }
    should_run = true;
    exit_code = 0;
    return 0;
}

}  // namespace nimbo
