#pragma once
// A host that reports a fixed list of supported backends per recipe, standing
// in for the system information in tests of the settings.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/host_backend_support.h"

namespace nimbo::config_test {

class FixedHostSupport : public HostBackendSupport {
public:
    explicit FixedHostSupport(std::map<std::string, std::vector<std::string>> supported)
        : supported_(std::move(supported)) {}

    SupportedBackends supported_backends(const std::string& recipe) override {
        const auto it = supported_.find(recipe);
        if (it == supported_.end()) return {{}, "none"};
        return {it->second, ""};
    }
    bool is_backend_variant_for_this_os(const std::string&, const std::string&) override { return false; }
    void invalidate_system_info_cache() override { ++invalidations; }

    int invalidations = 0;

private:
    std::map<std::string, std::vector<std::string>> supported_;
};

// Installs a FixedHostSupport for one scope.
class ScopedHostSupport {
public:
    explicit ScopedHostSupport(std::map<std::string, std::vector<std::string>> supported)
        : support(std::make_shared<FixedHostSupport>(std::move(supported))) {
        set_host_backend_support(support);
    }
    ~ScopedHostSupport() { set_host_backend_support(nullptr); }

    std::shared_ptr<FixedHostSupport> support;
};

}  // namespace nimbo::config_test
