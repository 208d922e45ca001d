#pragma once
// What model routes need before they run: the model downloaded and loaded.
// The router subsystem implements it; routes reach it through
// ServerContext::model_loader.

#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace nimbo {

class ModelLoader {
public:
    virtual ~ModelLoader() = default;

    // Returns once the model is loaded; downloads and loads it when needed.
    // Throws when it cannot.
    virtual void ensure_loaded(const std::string& model_name, const nlohmann::json& options) = 0;
    // Writes the load-failure answer with the status that belongs to it.
    virtual void write_load_error(httplib::Response& response, const std::string& model_name,
                                  const std::string& message) = 0;
};

// {"ctx_size": value} when the request gives one, else {}.
inline nlohmann::json load_options_from_request(const nlohmann::json& ctx_size) {
    if (ctx_size.is_null()) return nlohmann::json::object();
    return nlohmann::json{{"ctx_size", ctx_size}};
}

}  // namespace nimbo
