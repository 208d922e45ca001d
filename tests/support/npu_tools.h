#pragma once
// The NPU stand-ins (tests/support/rvb_tool.py and talvorai_server.sh,
// described in tests/support/README.md) for C++ tests: a private directory
// with an "rvb" program that runs the rvb tool's stand-in on this directory's
// state, the store and behaviour it reads, and its records of what it was
// asked; and the talvorai-server stand-in's path.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/fixed_system_info.h"
#include "tests/support/scoped_temp_dir.h"

namespace nimbo::testing {

class RvbTool {
public:
    // Writes the program and an empty store; starts nothing.
    RvbTool();

    // The wrapper named "rvb" that nimbarid runs as the tool.
    std::filesystem::path program() const { return dir_.path() / "bin" / "rvb"; }
    const std::filesystem::path& state_dir() const { return state_; }

    // The tool's store: the "models" entries (name, installed, url, footprint,
    // label, version, installed_version).
    void set_models(const nlohmann::json& models) const;
    nlohmann::json models() const;
    // Replaces control.json (see rvb_tool.py for its keys).
    void set_control(const nlohmann::json& control) const;
    // The argument vectors of every call, oldest first.
    std::vector<nlohmann::json> calls() const;
    // The calls whose first argument is `command`.
    std::vector<nlohmann::json> calls_of(const std::string& command) const;
    // The HTTP requests its serve children received.
    std::vector<nlohmann::json> requests() const;

private:
    ScopedTempDir dir_;
    std::filesystem::path state_;
};

// A host with an available Corvane NPU of the Fennic2 family, for ScopedSystemInfo.
inline std::unique_ptr<SystemInfo> npu_host() {
    auto info = std::make_unique<FixedSystemInfo>();
    info->npu.available = true;
    info->npu.error.clear();
    info->family = "Fennic2";
    return info;
}

// tests/support/talvorai_server.sh: talvorai-server as the real llama-server
// on the GGUF file beside genai_config.json.
std::filesystem::path talvorai_server_stand_in();

}  // namespace nimbo::testing
