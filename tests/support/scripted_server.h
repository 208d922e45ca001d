#pragma once
// A backend kind of the test suite whose child is the scripted backend
// (tests/support/scripted_backend.h), started the way every backend kind
// starts its child: a port from choose_port, start_process with its health
// wait and watchdog. The child's own flags come from the constructor.

#include <memory>
#include <string>
#include <vector>

#include "server/backends/wrapped_server.h"
#include "server/recipes/model_info.h"
#include "tests/support/test_paths.h"

namespace nimbo::testing {

class ScriptedServer : public WrappedServer {
public:
    explicit ScriptedServer(std::vector<std::string> child_flags = {}, int ready_timeout_seconds = 30)
        : WrappedServer("scripted-backend", "info", nullptr, nullptr),
          child_flags_(std::move(child_flags)),
          ready_timeout_seconds_(ready_timeout_seconds) {}

    void load(const std::string&, const ModelInfo&, const models::RecipeOptions&, bool) override {
        BackendLaunchSpec spec;
        spec.executable = scripted_backend_path();
        spec.port = choose_port();
        spec.args = {"--port", std::to_string(spec.port)};
        spec.args.insert(spec.args.end(), child_flags_.begin(), child_flags_.end());
        if (keyed_) spec.api_key_env = "NIMBO_SCRIPTED_API_KEY";
        // Its output is captured, unlogged, as a backend's is: the errors it wrote reach the failure.
        start_process(std::make_unique<NativeProcess>(ChildOutput{.capture = true}), spec, ready_timeout_seconds_);
    }
    // load without a model of its own.
    void start() { load("m", ModelInfo{}, models::RecipeOptions{}, false); }
    // Each start from now on gives the child a fresh key, which it asks of every call, as llama-server does.
    void require_key() { keyed_ = true; }

private:
    bool keyed_ = false;
    std::vector<std::string> child_flags_;
    int ready_timeout_seconds_;
};

}  // namespace nimbo::testing
