/*
 * Builds the text and the JSON bodies of a backend failure; to_json() extends the object from
 * error_json(), so both carry the same message and type.
 */
#include "server/backends/backend_exception.h"

#include <nlohmann/json.hpp>

namespace nimbo {

// The base is initialised first, so the text is built before backend is moved away.
BackendException::BackendException(std::string backend, const std::string& message, int32_t status)
    : std::runtime_error(backend + " error: " + message), backend_(std::move(backend)), status_(status) {}

nlohmann::json BackendException::error_json() const {
    return {{"error", {{"message", what()}, {"type", "backend_error"}}}};
}

nlohmann::json BackendException::to_json() const {
    nlohmann::json body = error_json();
    body["error"]["backend"] = backend_;
    if (status_ > 0) body["error"]["status_code"] = status_;
    return body;
}

}  // namespace nimbo
