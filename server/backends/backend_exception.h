#pragma once
// The failure a backend child reports, or a backend job that was cancelled:
// "<backend> error: " + message, with an HTTP-style status (499 cancelled,
// 500 a failed job, 0 none). The media backends answer it as an error body
// rather than throw it.

#include <cstdint>
#include <stdexcept>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace nimbo {

class BackendException : public std::runtime_error {
public:
    BackendException(std::string backend, const std::string& message, int32_t status);

    const std::string& backend() const { return backend_; }
    int32_t status_code() const { return status_; }
    // {"error": {"message", "type": "backend_error"}}.
    nlohmann::json error_json() const;
    // error_json() with "backend" and, when the status is above 0, "status_code".
    nlohmann::json to_json() const;

private:
    std::string backend_;
    int32_t status_;
};

}  // namespace nimbo
