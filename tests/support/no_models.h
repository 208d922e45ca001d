#pragma once
// A model manager that knows no model; tests derive from it to script the
// one answer they need.

#include <optional>
#include <stdexcept>
#include <string>

#include "server/models/model_manager.h"

namespace nimbo::testing {

class NoModels : public ModelManager {
public:
    bool model_exists(const std::string&) const override { return false; }
    std::optional<std::string> resolve_alias(const std::string&) const override { return std::nullopt; }
    std::string resolve_requested_name(const std::string& name) const override { return name; }
    ModelInfo get_model_info(const std::string& name) const override {
        throw std::runtime_error("Model not found: " + name);
    }
};

}  // namespace nimbo::testing
