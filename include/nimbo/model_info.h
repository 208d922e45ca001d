#pragma once
// The model record. Only the members the HTTP front reads are here so far;
// the catalog adds the rest of the record.

#include <map>
#include <string>

namespace nimbo {

struct ModelInfo {
    std::string name;
    // Role ("main", "mmproj", "draft", "lora" ...) to checkpoint.
    std::map<std::string, std::string> checkpoints;
    std::string recipe;

    // The checkpoint of a role, empty when the model has none for it.
    std::string checkpoint(const std::string& role) const {
        const auto it = checkpoints.find(role);
        return it == checkpoints.end() ? std::string() : it->second;
    }
};

}  // namespace nimbo
