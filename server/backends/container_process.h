#pragma once
// The handle of a backend child packaged as a container image. Containers are
// not started by this server: start refuses, and stop (and destruction) take
// down a recorded container through the container engine manager.

#include <string>

#include "server/backends/server_process.h"
#include "server/recipes/recipe_catalog.h"

namespace nimbo {

class ContainerProcess : public ServerProcess {
public:
    ContainerProcess(bool keep_output, bool capture_output, std::string recipe, std::string backend,
                     std::string model_name, backends::ContainerSpec container_spec, std::string image_reference);
    ~ContainerProcess() override;

    // Always throws "<recipe>:<backend> is a container backend, which runs on Linux".
    std::string start(const BackendLaunchSpec& spec) override;
    // Stops and removes a recorded container (10 s grace), waits up to 5 s for
    // the client process, then the base stop.
    void stop() override;

    const std::string& recipe() const { return recipe_; }
    const std::string& backend() const { return backend_; }
    const std::string& model_name() const { return model_name_; }
    const backends::ContainerSpec& container_spec() const { return container_spec_; }
    const std::string& image_reference() const { return image_reference_; }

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
