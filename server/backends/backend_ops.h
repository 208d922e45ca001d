#pragma once
// The per-recipe policy the catalog consults about a recipe's models without
// starting a backend. Only the operations the catalog needs so far are here,
// and no recipe has a policy of its own yet: every recipe gets the default,
// whose behaviour is the base behaviour below.

#include <string>
#include <string_view>

#include "nimbo/model_info.h"

namespace nimbo::backends {

class BackendOps {
public:
    virtual ~BackendOps() = default;
    // Adjusts a freshly parsed record in place; the base does nothing.
    virtual void adjust_model_info(ModelInfo& model) const;
    // Empty when the backend accepts the model, else why it refuses it; the
    // base accepts every model.
    virtual std::string validate_registration(const ModelInfo& model) const;
};

// The shared instance of the base behaviour.
const BackendOps& default_backend_ops();

// The recipe's policy, else the default one; never fails.
const BackendOps& get_backend_ops(std::string_view recipe);

}  // namespace nimbo::backends
