#pragma once
// The typed failures of the model hubs, the check of ModelScope's answer
// envelope, and tolerant readers that take a value from the first of several
// candidate keys (the hubs name one field differently between APIs and even
// between entries of one answer). Everything here is pure.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/service_errors.h"

namespace nimbo::models {

// The repository (or what was asked for) does not exist on the hub, or the
// configured token cannot reach it.
class RegistryNotFoundError : public NimboException {
public:
    explicit RegistryNotFoundError(const std::string& message) : NimboException(ErrorKind::RegistryNotFound, message) {}
};

// The hub throttles the request or fails on its side; the caller may retry
// after retry_after seconds.
class RegistryRateLimitError : public NimboException {
public:
    RegistryRateLimitError(int32_t status, int32_t retry_after, const std::string& message)
        : NimboException(ErrorKind::RegistryUnavailable, message), status(status), retry_after(retry_after) {}
    int32_t status;
    int32_t retry_after;
};

// A registry search answered with a status other than 200.
class RegistrySearchError : public NimboException {
public:
    RegistrySearchError(int32_t status, const std::string& message)
        : NimboException(ErrorKind::RegistrySearchFailed, message), status(status) {}
    int32_t status;
};

// Returns when a ModelScope answer reports no failure (a non-object answer,
// or a code and success flag that say so). Otherwise throws
// RegistryNotFoundError "ModelScope repository not found or not accessible:
// <subject> (<detail>)" when the code or message says the target is missing,
// else std::runtime_error "<detail> for <subject>"; the detail is the
// message, followed by " (code <code>)" when the answer has a code.
void check_modelscope_envelope(const nlohmann::json& answer, const std::string& subject);

// True when the code (401, 403, 404, e3001, e3002, e3020) or the message
// (any letter case) says that the target is missing or not accessible.
bool looks_like_not_found(const std::string& code, const std::string& message);

// The readers never throw. The first key present that holds a string (an
// empty one counts); else empty.
std::string first_string(const nlohmann::json& value, const std::vector<std::string>& keys);
// The first key holding a string (a one-element list) or an array (its
// string elements, in order); else empty.
std::vector<std::string> string_list(const nlohmann::json& value, const std::vector<std::string>& keys);
// The first key holding a non-negative integer, a negative integer (read as
// 0) or a string with leading decimal digits; else the fallback.
uint64_t first_count(const nlohmann::json& value, const std::vector<std::string>& keys, uint64_t fallback);
// A file's byte size under "size", "Size", "FileSize" or "file_size" as
// first_count reads it, except that the first string met decides (0 when it
// holds no number).
uint64_t file_size_of(const nlohmann::json& value);

}  // namespace nimbo::models
