#pragma once
// The typed failures of the server and the JSON error bodies built from them:
// one kind per failure, one table from kind to its error type token and HTTP
// status, and no code that tells what went wrong from the words of a message.
// Every folder may include this header; it includes nothing of the project.

#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace nimbo {

// What went wrong, whatever the message says.
enum class ErrorKind {
    Configuration,            // a setting or machine problem that retrying cannot cure
    UserManagedFiles,         // files the user manages, which the server does not delete
    InvalidRequest,           // the request itself is wrong
    ModelLoadRefused,         // the backend refuses the model before it starts anything
    ModelNotLoaded,           // the model a request needs is not loaded
    RouterResidencyConflict,  // a load would evict a model a routing collection needs resident
    SlotsPinned,              // every loaded model of the type is pinned
    UnsupportedOperation,     // the backend does not offer the operation
    Network,                  // a call to a backend child failed while the child stays up
    UnknownModel,             // a pull of a name the store does not know
    MissingCheckpoint,        // a checkpoint file is missing or unusable
    InvalidModelDefinition,   // a definition whose labels do not fit its recipe
    RegistrationRefused,      // the artifact binder refuses a model's checkpoints
    RegistryNotFound,         // the hub does not have (or does not show) what was asked for
    RegistryUnavailable,      // the hub throttles the request or fails on its side
    RegistrySearchFailed,     // a hub search answered with another status than 200
};

// The lower-case error type token of error bodies ("model_not_loaded", ...).
constexpr const char* error_type_token(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::Configuration:
        return "configuration_error";
    case ErrorKind::UserManagedFiles:
        return "user_managed_files";
    case ErrorKind::InvalidRequest:
        return "invalid_request";
    case ErrorKind::ModelLoadRefused:
        return "model_load_refused";
    case ErrorKind::ModelNotLoaded:
        return "model_not_loaded";
    case ErrorKind::RouterResidencyConflict:
        return "router_residency_conflict";
    case ErrorKind::SlotsPinned:
        return "slots_pinned_error";
    case ErrorKind::UnsupportedOperation:
        return "unsupported_operation";
    case ErrorKind::Network:
        return "network_error";
    case ErrorKind::UnknownModel:
        return "unknown_model";
    case ErrorKind::MissingCheckpoint:
        return "missing_checkpoint";
    case ErrorKind::InvalidModelDefinition:
        return "invalid_model_definition";
    case ErrorKind::RegistrationRefused:
        return "registration_refused";
    case ErrorKind::RegistryNotFound:
        return "registry_not_found";
    case ErrorKind::RegistryUnavailable:
        return "registry_unavailable";
    case ErrorKind::RegistrySearchFailed:
        return "registry_error";
    }
    return "error";
}

// The HTTP status a failure of the kind is answered with, where a route's own
// error documentation does not name another.
constexpr int http_status(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::InvalidRequest:
    case ErrorKind::ModelLoadRefused:
    case ErrorKind::UnsupportedOperation:
    case ErrorKind::UnknownModel:
    case ErrorKind::InvalidModelDefinition:
    case ErrorKind::RegistrationRefused:
        return 400;
    case ErrorKind::UserManagedFiles:
        return 403;
    case ErrorKind::ModelNotLoaded:
    case ErrorKind::MissingCheckpoint:
    case ErrorKind::RegistryNotFound:
        return 404;
    case ErrorKind::RouterResidencyConflict:
    case ErrorKind::SlotsPinned:
        return 409;
    case ErrorKind::RegistrySearchFailed:
        return 502;
    case ErrorKind::RegistryUnavailable:
        return 503;
    case ErrorKind::Configuration:
    case ErrorKind::Network:
        return 500;
    }
    return 500;
}

// The root of the server's typed failures: a kind and a message. A
// std::runtime_error, so that a caller that only wants the message reads it as
// from any other failure.
class NimboException : public std::runtime_error {
public:
    NimboException(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

    ErrorKind kind() const { return kind_; }
    std::string message() const { return what(); }
    std::string error_type() const { return error_type_token(kind_); }

private:
    ErrorKind kind_;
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
    // "Model not loaded: <model>": a request to act on a model that is not loaded.
    static ModelNotLoadedException of_model(const std::string& model);

private:
    struct WholeMessage {};
    ModelNotLoadedException(WholeMessage, const std::string& message);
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
