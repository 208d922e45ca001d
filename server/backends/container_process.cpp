#include "server/backends/container_process.h"

#include <stdexcept>
#include <utility>

#include "server/utils/container_manager.h"
#include "server/utils/process_manager.h"

namespace nimbo {

ContainerProcess::ContainerProcess(bool keep_output, bool capture_output, std::string recipe, std::string backend,
                                   std::string model_name, backends::ContainerSpec container_spec,
                                   std::string image_reference)
    : ServerProcess(keep_output, capture_output),
      recipe_(std::move(recipe)),
      backend_(std::move(backend)),
      model_name_(std::move(model_name)),
      container_spec_(std::move(container_spec)),
      image_reference_(std::move(image_reference)) {}

ContainerProcess::~ContainerProcess() { stop_container(); }

std::string ContainerProcess::start(const BackendLaunchSpec&) {
    throw std::runtime_error(recipe_ + ":" + backend_ + " is a container backend, which runs on Linux");
}

void ContainerProcess::stop() {
    stop_container();
    ServerProcess::stop();
}

void ContainerProcess::stop_container() {
    if (container_name_.empty()) return;
    const bool client_running = is_running();
    utils::ContainerManager::instance().stop(container_name_);
    container_name_.clear();
    if (client_running && utils::ProcessManager::wait_for_exit(handle, 5) != -1) {
        utils::ProcessManager::reap(handle);
        handle = {};
    }
}

}  // namespace nimbo
