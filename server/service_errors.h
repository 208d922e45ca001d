#pragma once
// The typed failures of the server and the JSON error bodies built from them:
// one kind per failure, one table from kind to its error type token and HTTP
// status, and no code that tells what went wrong from the words of a message.
// Every folder may include this header; it includes nothing of the project.

#include <cstddef>
#include <cstdint>
#include <iterator>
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
    Network,                  // a call to a backend child or a remote host failed
    UnknownModel,             // a pull of a name the store does not know
    MissingCheckpoint,        // a checkpoint file, or another file the work needs, is missing or unusable
    InvalidModelDefinition,   // a definition whose labels do not fit its recipe
    RegistrationRefused,      // the artifact binder refuses a model's checkpoints
    RegistryNotFound,         // the hub does not have (or does not show) what was asked for
    RegistryUnavailable,      // the hub throttles the request or fails on its side
    RegistrySearchFailed,     // a hub search answered with another status than 200
    AdminRequired,            // the change needs admin rights the caller does not hold
    NotFound,                 // what the request names does not exist
    Busy,                     // work on the same thing is still running
    TooLarge,                 // a result is larger than its limit
    BackendFailed,            // a backend answered with an error or without a result
    LimitReached,             // a store or queue is full
    Cancelled,                // the work was stopped before it finished
    Internal,                 // the server failed in a way the request cannot change
    NotAvailable,             // the operation is not offered by this server
    NoOutput,                 // the backend produced nothing
    ShuttingDown,             // the server is stopping
    Count                     // not a kind: how many kinds there are, for the table's check
};

// The one table of kinds: the lower-case error type token of error bodies
// ("model_not_loaded", ...), the HTTP status a failure of the kind is answered
// with, and whether an error body carries the token as its "code".
struct ErrorKindRow {
    ErrorKind kind;
    const char* token;
    int status;
    bool coded;
};

inline constexpr ErrorKindRow kErrorKindTable[] = {
    {ErrorKind::Configuration, "configuration_error", 500, false},
    {ErrorKind::UserManagedFiles, "user_managed_files", 403, false},
    {ErrorKind::InvalidRequest, "invalid_request", 400, false},
    {ErrorKind::ModelLoadRefused, "model_load_refused", 400, true},
    {ErrorKind::ModelNotLoaded, "model_not_loaded", 404, false},
    {ErrorKind::RouterResidencyConflict, "router_residency_conflict", 409, true},
    {ErrorKind::SlotsPinned, "slots_pinned_error", 409, true},
    {ErrorKind::UnsupportedOperation, "unsupported_operation", 400, false},
    {ErrorKind::Network, "network_error", 500, false},
    {ErrorKind::UnknownModel, "unknown_model", 400, true},
    {ErrorKind::MissingCheckpoint, "missing_checkpoint", 404, false},
    {ErrorKind::InvalidModelDefinition, "invalid_model_definition", 400, false},
    {ErrorKind::RegistrationRefused, "registration_refused", 400, false},
    {ErrorKind::RegistryNotFound, "registry_not_found", 404, false},
    {ErrorKind::RegistryUnavailable, "registry_unavailable", 503, true},
    {ErrorKind::RegistrySearchFailed, "registry_error", 502, false},
    {ErrorKind::AdminRequired, "admin_required", 403, true},
    {ErrorKind::NotFound, "not_found", 404, false},
    {ErrorKind::Busy, "busy", 409, false},
    {ErrorKind::TooLarge, "too_large", 413, false},
    {ErrorKind::BackendFailed, "backend_failed", 424, false},
    {ErrorKind::LimitReached, "limit_reached", 429, false},
    {ErrorKind::Cancelled, "cancelled", 499, false},
    {ErrorKind::Internal, "internal_error", 500, false},
    {ErrorKind::NotAvailable, "not_available", 501, false},
    {ErrorKind::NoOutput, "no_output", 502, false},
    {ErrorKind::ShuttingDown, "shutting_down", 503, false},
};

constexpr bool error_kind_table_in_order() {
    int index = 0;
    for (const ErrorKindRow& row : kErrorKindTable)
        if (static_cast<int>(row.kind) != index++) return false;
    return true;
}
static_assert(error_kind_table_in_order(), "kErrorKindTable lists every ErrorKind once, in declaration order");
static_assert(std::size(kErrorKindTable) == static_cast<std::size_t>(ErrorKind::Count),
              "kErrorKindTable has a row for every ErrorKind");

constexpr const ErrorKindRow& error_kind_row(ErrorKind kind) { return kErrorKindTable[static_cast<int>(kind)]; }

// The kind's error type token.
constexpr const char* error_type_token(ErrorKind kind) { return error_kind_row(kind).token; }

// The HTTP status a failure of the kind is answered with.
constexpr int http_status(ErrorKind kind) { return error_kind_row(kind).status; }

// The "code" of the kind's error bodies: its token, or "" for a kind whose bodies carry none.
constexpr const char* error_code(ErrorKind kind) {
    return error_kind_row(kind).coded ? error_kind_row(kind).token : "";
}

// How many failures of the kind the process has made since it started, each
// counted once where it is made, whether it is answered or handled on the way
// (ClickHouse counts the errors it raises the same way); safe from any thread.
std::uint64_t raised_error_count(ErrorKind kind);
// Counts one failure of the kind; the constructor of every typed failure calls it.
void count_raised_error(ErrorKind kind);

// The root of the server's typed failures: a kind and a message. A
// std::runtime_error, so that a caller that only wants the message reads it as
// from any other failure.
class NimboException : public std::runtime_error {
public:
    NimboException(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {
        count_raised_error(kind);
    }

    ErrorKind kind() const { return kind_; }
    std::string message() const { return what(); }
    std::string error_type() const { return error_type_token(kind_); }

private:
    ErrorKind kind_;
};

// True when the failure carries the kind.
inline bool has_kind(const std::exception& error, ErrorKind kind) {
    const auto* typed = dynamic_cast<const NimboException*>(&error);
    return typed && typed->kind() == kind;
}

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

// A file the work needs does not exist: a model's checkpoint file or a
// backend's program (MissingCheckpoint); the message unchanged.
class MissingFileException : public NimboException {
public:
    explicit MissingFileException(const std::string& message) : NimboException(ErrorKind::MissingCheckpoint, message) {}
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

// "The server is shutting down": asked of a server that has begun to stop
// (a model load, or a request its stop ended).
class ShuttingDownException : public NimboException {
public:
    ShuttingDownException() : NimboException(ErrorKind::ShuttingDown, "The server is shutting down") {}
};

// Raised when a caller without admin rights would change saved backend
// arguments (AdminRequired); the message unchanged.
class BackendArgsAuthorizationError : public NimboException {
public:
    explicit BackendArgsAuthorizationError(const std::string& message)
        : NimboException(ErrorKind::AdminRequired, message) {}
};

// The "type" of an error body that reports what a backend child or provider
// failed to do, which clients read beside the kinds' tokens.
inline constexpr const char* kBackendErrorType = "backend_error";

// {"error": {"details"?, "message", "type"}}; details only when not null, {} or [].
nlohmann::json make_error_json(const std::string& message, const std::string& error_type);
nlohmann::json make_error_json(const std::string& message, const std::string& error_type,
                               const nlohmann::json& details);

// {"error": {"message", "type"}} of the exception; never with details.
nlohmann::json error_json_from_exception(const NimboException& error);

}  // namespace nimbo
