#pragma once
// What the configuration asks of the system information about this host's
// backends. The system information installs its implementation at start-up;
// until one is installed no backend counts as supported and cache
// invalidation has nothing to do.

#include <memory>
#include <string>
#include <vector>

namespace nimbo {

struct SupportedBackends {
    std::vector<std::string> backends;  // preference order, configured or default first
    std::string reason;                 // why there is none, when `backends` is empty
};

class HostBackendSupport {
public:
    virtual ~HostBackendSupport() = default;
    virtual SupportedBackends supported_backends(const std::string& recipe) = 0;
    // The recipe has a backend variant of that name for this operating system
    // and the host check for that backend passes.
    virtual bool is_backend_variant_for_this_os(const std::string& recipe, const std::string& backend) = 0;
    virtual void invalidate_system_info_cache() = 0;
};

void set_host_backend_support(std::shared_ptr<HostBackendSupport> support);

SupportedBackends get_supported_backends(const std::string& recipe);
bool is_backend_variant_for_this_os(const std::string& recipe, const std::string& backend);
void invalidate_system_info_cache();

}  // namespace nimbo
