#pragma once
// The media and speech stand-in (tests/support/media_backend.py, described in
// tests/support/README.md) for C++ tests: a private directory with the
// programs nimbarid starts in place of sd-server and sd-cli (side by side, as
// a build installs them), the Murmelo launcher with the bundled "python3"
// beside it, trellis-server, koko, moonshine-server and quillon-serve (shell wrappers that
// run the stand-in with this directory's state), the stand-in's records of
// what it was started with, in which environment, and asked, and its fault
// rules.

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/scoped_temp_dir.h"

namespace nimbo::testing {

class MediaBackend {
public:
    // Writes the wrappers; starts nothing.
    MediaBackend();

    std::filesystem::path sd_server_program() const;
    std::filesystem::path sd_cli_program() const;
    // The launcher is never run itself: nimbarid starts the "python3" beside it.
    std::filesystem::path murmelo_launcher() const;
    std::filesystem::path trellis_program() const;
    std::filesystem::path koko_program() const;
    std::filesystem::path moonshine_program() const;
    // The Quillon runtime, as the "zunk" backend installs it.
    std::filesystem::path quillon_serve_program() const;
    // OpenMOSS's moss-tts-server, ThinkSound's ts-server and ACE-Step's ace-server.
    std::filesystem::path moss_tts_program() const;
    std::filesystem::path ts_server_program() const;
    std::filesystem::path ace_server_program() const;
    const std::filesystem::path& state_dir() const { return state_; }

    // The records of launches.jsonl and requests.jsonl, oldest first; those
    // of one service when it is given ("sd-server", "sd-cli", "murmelo", "trellis",
    // "koko", "moonshine-server", "moonshine-stream", "quillon-serve", "moss-tts", "ts-server",
    // "ace-server").
    std::vector<nlohmann::json> launches(const std::string& service = {}) const;
    std::vector<nlohmann::json> requests(const std::string& service = {}) const;
    // The answers a client left before they were whole (aborts.jsonl).
    std::vector<nlohmann::json> aborts(const std::string& service = {}) const;
    // Replaces faults.json (an empty list clears every rule).
    void set_faults(const nlohmann::json& rules) const;

private:
    ScopedTempDir dir_;
    std::filesystem::path state_;
};

// Why the video answers cannot be made here (Debian's ffmpeg is missing); empty when they can.
std::string ffmpeg_missing();

}  // namespace nimbo::testing
