#include "tests/support/media_backend.h"

#include <unistd.h>

#include <fstream>

#include "tests/support/test_files.h"
#include "tests/support/test_paths.h"

namespace nimbo::testing {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void write_program(const fs::path& path, const std::string& text) {
    write_file(path, text);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                    fs::perm_options::replace);
}

std::vector<json> read_records(const fs::path& file, const std::string& service) {
    std::vector<json> records;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        json record = json::parse(line, nullptr, false);
        if (record.is_discarded()) continue;
        if (service.empty() || record.value("service", "") == service) records.push_back(std::move(record));
    }
    return records;
}

// Single quotes for the shell; the paths are the tests' own.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

std::string wrapper(const std::string& service, const fs::path& state_dir) {
    const fs::path script = fs::path(source_dir()) / "tests" / "support" / "media_backend.py";
    return "#!/bin/sh\nNIMBO_MEDIA_STATE=" + quoted(state_dir.string()) + " exec /usr/bin/python3 " +
           quoted(script.string()) + " " + service + " \"$@\"\n";
}

}  // namespace

MediaBackend::MediaBackend() : state_(dir_.path() / "state") {
    fs::create_directories(state_);
    write_program(sd_server_program(), wrapper("sd-server", state_));
    write_program(sd_cli_program(), wrapper("sd-cli", state_));
    write_program(murmelo_launcher(), "#!/bin/sh\necho 'the launcher is not to be run' >&2\nexit 3\n");
    write_program(murmelo_launcher().parent_path() / "python3", wrapper("murmelo", state_));
    write_program(trellis_program(), wrapper("trellis", state_));
    write_program(koko_program(), wrapper("koko", state_));
    write_program(moonshine_program(), wrapper("moonshine-server", state_));
    write_program(quillon_serve_program(), wrapper("quillon-serve", state_));
    write_program(moss_tts_program(), wrapper("moss-tts", state_));
    write_program(ts_server_program(), wrapper("ts-server", state_));
    write_program(ace_server_program(), wrapper("ace-server", state_));
}

fs::path MediaBackend::sd_server_program() const { return dir_.path() / "sd-cpp" / "sd-server"; }

fs::path MediaBackend::sd_cli_program() const { return dir_.path() / "sd-cpp" / "sd-cli"; }

fs::path MediaBackend::murmelo_launcher() const { return dir_.path() / "murmelo" / "murmelo"; }

fs::path MediaBackend::trellis_program() const { return dir_.path() / "trellis" / "trellis-server"; }

fs::path MediaBackend::koko_program() const { return dir_.path() / "kokoro" / "koko"; }

fs::path MediaBackend::moonshine_program() const { return dir_.path() / "moonshine" / "moonshine-server"; }
fs::path MediaBackend::moss_tts_program() const { return dir_.path() / "openmoss" / "moss-tts-server"; }

fs::path MediaBackend::ts_server_program() const { return dir_.path() / "thinksound" / "ts-server"; }

fs::path MediaBackend::ace_server_program() const { return dir_.path() / "acestep" / "ace-server"; }

fs::path MediaBackend::quillon_serve_program() const { return dir_.path() / "quillon" / "quillon-serve"; }

std::vector<json> MediaBackend::launches(const std::string& service) const {
    return read_records(state_ / "launches.jsonl", service);
}

std::vector<json> MediaBackend::requests(const std::string& service) const {
    return read_records(state_ / "requests.jsonl", service);
}

std::vector<json> MediaBackend::aborts(const std::string& service) const {
    return read_records(state_ / "aborts.jsonl", service);
}

void MediaBackend::set_faults(const json& rules) const { write_file(state_ / "faults.json", rules.dump()); }

std::string ffmpeg_missing() {
    for (const char* program : {"/usr/bin/ffmpeg", "/usr/bin/ffprobe"})
        if (::access(program, X_OK) != 0)
            return std::string(program) + " is missing (scripts/install-deps.sh installs it)";
    return {};
}

}  // namespace nimbo::testing
