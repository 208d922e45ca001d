#pragma once
// The router as routes reach it, the typed failures of the service layer and
// the JSON error bodies built from them. The exceptions carry no HTTP status:
// whoever answers chooses it.

#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "nimbo/streaming_proxy.h"

namespace nimbo {

// What the route framework asks of the router. The router subsystem implements
// it; routes reach it through ServerContext::router.
class Router {
public:
    virtual ~Router() = default;
    // Records the token counts and timings of a finished request for the loaded
    // model of that name (statistics).
    virtual void record_model_usage(const std::string& model_name, const StreamingProxy::TelemetryData& usage) = 0;
};

class NimboException : public std::exception {
public:
    NimboException(std::string message, std::string error_type)
        : message_(std::move(message)), error_type_(std::move(error_type)) {}
    ~NimboException() override = default;
    const char* what() const noexcept override { return message_.c_str(); }

    const std::string& message() const { return message_; }
    const std::string& error_type() const { return error_type_; }

private:
    std::string message_;
    std::string error_type_;
};

class ConfigurationException : public NimboException {
public:
    explicit ConfigurationException(const std::string& message);
};

class InvalidRequestException : public NimboException {
public:
    explicit InvalidRequestException(const std::string& detail);
};

class ModelLoadRefusedException : public NimboException {
public:
    explicit ModelLoadRefusedException(const std::string& reason);
};

class ModelNotLoadedException : public NimboException {
public:
    explicit ModelNotLoadedException(const std::string& detail = {});
};

class RouterResidencyConflictException : public NimboException {
public:
    RouterResidencyConflictException(const std::string& requested_model, const std::string& resident_model,
                                     const std::string& reason);
};

class SlotsPinnedException : public NimboException {
public:
    explicit SlotsPinnedException(const std::string& type_name, const std::string& detail = {});
};

class UnsupportedOperationException : public NimboException {
public:
    explicit UnsupportedOperationException(const std::string& operation, const std::string& provider = {});
};

// {"error": {"details"?, "message", "type"}}; details only when not null, {} or [].
nlohmann::json make_error_json(const std::string& message, const std::string& error_type,
                               const nlohmann::json& details = nullptr);

// {"error": {"message", "type"}} of the exception; never with details.
nlohmann::json error_json_from_exception(const NimboException& error);

}  // namespace nimbo
