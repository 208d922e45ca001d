#pragma once
// The origins of locally added models, as a model's `source` names them; a
// source that is none of them names a registry.

#include <algorithm>
#include <string>
#include <vector>

namespace nimbo::models {

// "local_upload", "local_path", "extra_models_dir", in this order: origins of
// locally added models, never registry names.
inline const std::vector<std::string>& local_origin_tokens() {
    static const std::vector<std::string> tokens = {"local_upload", "local_path", "extra_models_dir"};
    return tokens;
}

// True when the text is exactly one of the local origin tokens.
inline bool is_local_source(const std::string& text) {
    const auto& tokens = local_origin_tokens();
    return std::find(tokens.begin(), tokens.end(), text) != tokens.end();
}

}  // namespace nimbo::models
