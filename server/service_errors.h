#pragma once
// The typed failures of the service layer and the JSON error bodies built from
// them. The exceptions carry no HTTP status: whoever answers chooses it. Every
// folder may include this header; it includes nothing of the project.

#include <exception>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace nimbo {

// The root of the service layer's typed failures: a message and a lower-case
// error type token ("model_not_loaded", ...).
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

// A setting or machine problem that retrying cannot cure; the message unchanged.
class ConfigurationException : public NimboException {
public:
    explicit ConfigurationException(const std::string& message);
};

// Files the user manages (a model of the extra models directory, or files
// outside the managed cache), which the server does not delete; the message unchanged.
class UserManagedFilesException : public NimboException {
public:
    explicit UserManagedFilesException(const std::string& message);
};

// "Invalid request: " + detail.
class InvalidRequestException : public NimboException {
public:
    explicit InvalidRequestException(const std::string& detail);
};

// "Model load refused: " + reason.
class ModelLoadRefusedException : public NimboException {
public:
    explicit ModelLoadRefusedException(const std::string& reason);
};

// "No model loaded", or "No model loaded: " + detail.
class ModelNotLoadedException : public NimboException {
public:
    explicit ModelNotLoadedException(const std::string& detail = {});
};

// "Routing residency conflict: model '<requested>' cannot coexist with
// resident model '<resident>' because <reason>."
class RouterResidencyConflictException : public NimboException {
public:
    RouterResidencyConflictException(const std::string& requested_model, const std::string& resident_model,
                                     const std::string& reason);
};

// "All loaded models of type <type> are pinned. Unload a model first." and
// " " + detail when there is one.
class SlotsPinnedException : public NimboException {
public:
    explicit SlotsPinnedException(const std::string& type_name, const std::string& detail = {});
};

// "<operation> not supported", and " by <provider>" when one is named.
class UnsupportedOperationException : public NimboException {
public:
    explicit UnsupportedOperationException(const std::string& operation, const std::string& provider = {});
};

// "Network error: " + detail: a call to a backend child failed while the child stays up.
class NetworkException : public NimboException {
public:
    explicit NetworkException(const std::string& detail);
};

// Raised when a caller without admin rights would change saved backend
// arguments; the routes answer it with 403.
class BackendArgsAuthorizationError : public std::exception {
public:
    explicit BackendArgsAuthorizationError(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// {"error": {"details"?, "message", "type"}}; details only when not null, {} or [].
nlohmann::json make_error_json(const std::string& message, const std::string& error_type);
nlohmann::json make_error_json(const std::string& message, const std::string& error_type,
                               const nlohmann::json& details);

// {"error": {"message", "type"}} of the exception; never with details.
nlohmann::json error_json_from_exception(const NimboException& error);

}  // namespace nimbo
