#pragma once
// The command line of nimbarid: the option definitions and the parsed values.

#include <optional>
#include <string>

#include <CLI/CLI.hpp>

namespace nimbo {

class CommandLineOptions : public CLI::App {
public:
    // Defines every option; the two directory positionals take the directory
    // policy's current answers as their defaults.
    CommandLineOptions();

    // Parses the process arguments. Returns 0 to go on; after help, version or
    // a usage error returns the library's exit code and clears should_run.
    int parse(int argc, const char* const* argv);

    std::string cache_dir;
    std::string config_dir;
    int port = -1;
    std::string host;
    std::optional<bool> broadcast;
    std::string log_file;
    int log_max_size_mb = -1;
    int log_max_files = -1;
    int watchdog_fd = -1;
    CLI::Option* cache_dir_option = nullptr;
    CLI::Option* config_dir_option = nullptr;
    bool should_run = true;
    int exit_code = 0;

private:
    CLI::Option* broadcast_option_ = nullptr;
};

}  // namespace nimbo
