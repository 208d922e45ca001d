#pragma once
// The handle of a backend child packaged as a container image. The child is
// the engine's client (`podman run`, or docker's), held like a native child;
// stop and destruction also take the container down through the container
// engine manager.

#include <string>
#include <vector>

#include "server/backends/server_process.h"
#include "server/recipes/recipe_catalog.h"

namespace nimbo {

// What one container start is made of, beside the launch record.
struct ContainerRunPlan {
    std::string container_name;
    std::string image_reference;
    backends::ContainerSpec spec;
    std::string hub_cache_dir;  // files below it are given as their whole repository folder
};

// The engine's arguments after its program: a container removed when it ends,
// its port published on the host's loopback only, the container's devices and
// capabilities, each environment variable by name (its value travels in the
// client's environment, never on a command line), every non-empty extra path
// read-only at the same path, then the image, the executable (when not empty)
// and the arguments. Throws std::runtime_error for a path a bind mount cannot
// name (a comma, a line end or another control character) or one that is not
// absolute.
std::vector<std::string> container_run_arguments(const ContainerRunPlan& plan, const BackendLaunchSpec& spec);

class ContainerProcess : public ServerProcess {
public:
    ContainerProcess(ChildOutput output, std::string recipe, std::string backend, std::string model_name,
                     backends::ContainerSpec container_spec, std::string image_reference);
    ~ContainerProcess() override;

    // Runs the image through the container engine's client as the child, in
    // the foreground, under a fresh name "nimbari-<recipe>-<port>-<hex>";
    // returns "127.0.0.1". Throws the engine manager's "Neither podman nor
    // docker is on PATH", the argument refusals above, or "Failed to start
    // <program>".
    std::string start(const BackendLaunchSpec& spec) override;
    // Stops and removes a recorded container (10 s grace), waits up to 5 s for
    // the client process, then the base stop.
    void stop() override;

    const std::string& recipe() const { return recipe_; }
    const std::string& backend() const { return backend_; }
    const std::string& model_name() const { return model_name_; }
    const backends::ContainerSpec& container_spec() const { return container_spec_; }
    const std::string& image_reference() const { return image_reference_; }
    // The running container's name; empty when none.
    const std::string& container_name() const { return container_name_; }

private:
    void stop_container();

    std::string recipe_;
    std::string backend_;
    std::string model_name_;
    backends::ContainerSpec container_spec_;
    std::string image_reference_;  // image name, tag and sha256 digest
    std::string container_name_;   // the running container; empty when none
};

}  // namespace nimbo
