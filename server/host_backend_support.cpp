#include "server/host_backend_support.h"

#include <mutex>

namespace nimbo {

namespace {

std::mutex& support_mutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<HostBackendSupport>& support_slot() {
    static std::shared_ptr<HostBackendSupport> support;
    return support;
}

std::shared_ptr<HostBackendSupport> current_support() {
    std::lock_guard lock(support_mutex());
    return support_slot();
}

}  // namespace

void set_host_backend_support(std::shared_ptr<HostBackendSupport> support) {
    std::lock_guard lock(support_mutex());
    support_slot() = std::move(support);
}

SupportedBackends get_supported_backends(const std::string& recipe) {
    if (auto support = current_support()) return support->supported_backends(recipe);
    return {{}, "System information is not available"};
}

bool is_backend_variant_for_this_os(const std::string& recipe, const std::string& backend) {
    auto support = current_support();
    return support && support->is_backend_variant_for_this_os(recipe, backend);
}

void invalidate_system_info_cache() {
    if (auto support = current_support()) support->invalidate_system_info_cache();
}

}  // namespace nimbo
