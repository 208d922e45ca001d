#include "server/backends/backend_ops.h"

namespace nimbo::backends {

void BackendOps::adjust_model_info(ModelInfo&) const {}

std::string BackendOps::validate_registration(const ModelInfo&) const { return {}; }

std::string BackendOps::resolve_backend_version(const std::string&, const std::string& version) const {
    return version;
}

std::pair<bool, std::string> BackendOps::install_state(const std::string&, bool found) const { return {found, ""}; }

std::optional<AvailabilityOverride> BackendOps::availability_override(const std::string&, const std::string&,
                                                                      const std::string&) const {
    return std::nullopt;
}

const BackendOps& default_backend_ops() {
    static const BackendOps ops;
    return ops;
}

const BackendOps& get_backend_ops(std::string_view) { return default_backend_ops(); }

}  // namespace nimbo::backends
