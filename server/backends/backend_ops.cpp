#include "server/backends/backend_ops.h"

namespace nimbo::backends {

void BackendOps::adjust_model_info(ModelInfo&) const {}

std::string BackendOps::validate_registration(const ModelInfo&) const { return {}; }

const BackendOps& default_backend_ops() {
    static const BackendOps ops;
    return ops;
}

const BackendOps& get_backend_ops(std::string_view) { return default_backend_ops(); }

}  // namespace nimbo::backends
