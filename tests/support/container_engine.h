#pragma once
// The container engine stand-in (tests/support/container_engine.py, described
// in tests/support/README.md) for C++ tests: a private directory whose bin/
// holds `podman` (a wrapper that runs the stand-in with this directory's
// state), put first on PATH while the object lives, so a container child's
// client is the stand-in. The engine commands ContainerManager runs itself go
// through its hooks (FakeHost); only the long-lived `run` reaches this.

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/scoped_temp_dir.h"

namespace nimbo::testing {

class ContainerEngine {
public:
    // Writes the wrapper and puts its folder first on PATH; the engine `run`
    // starts is the scripted backend with `engine_args` (and --port P).
    explicit ContainerEngine(std::vector<std::string> engine_args = {});

    // Every call of the client so far, oldest first: {"argv", "env", "pid"}.
    std::vector<nlohmann::json> invocations() const;
    // The argv of the calls whose first argument is `command` ("run", "stop").
    std::vector<std::vector<std::string>> calls(const std::string& command) const;
    const std::filesystem::path& state_dir() const { return state_; }

private:
    ScopedTempDir dir_;
    std::filesystem::path state_;
    ScopedEnv path_;
};

}  // namespace nimbo::testing
