/*
 * Keeps a count of raised failures per kind and builds the messages and JSON bodies of the typed
 * failures. Each constructor here fixes the kind and wording and passes both to NimboException,
 * whose constructor adds one to the count. The JSON functions only format: they neither count nor
 * pick a status.
 */
#include "server/service_errors.h"

#include <atomic>

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace nimbo {

namespace {

// By kind, in the table's order.
std::atomic<std::uint64_t> raised_errors[std::size(kErrorKindTable)] = {};

}  // namespace

// A value outside the table gives 0: ErrorKind::Count is 27, one past the last index, 26.
std::uint64_t raised_error_count(ErrorKind kind) {
    const auto index = static_cast<std::size_t>(kind);
    return index < std::size(raised_errors) ? raised_errors[index].load(std::memory_order_relaxed) : 0;
}

void count_raised_error(ErrorKind kind) {
    const auto index = static_cast<std::size_t>(kind);
    // Relaxed order is enough, as each counter stands alone and no other data is published through
    // it. Copying an exception does not count again, since only the constructor taking a kind
    // calls this.
    if (index < std::size(raised_errors)) raised_errors[index].fetch_add(1, std::memory_order_relaxed);
}

ConfigurationException::ConfigurationException(const std::string& message)
    : NimboException(ErrorKind::Configuration, message) {}

UserManagedFilesException::UserManagedFilesException(const std::string& message)
    : NimboException(ErrorKind::UserManagedFiles, message) {}

InvalidRequestException::InvalidRequestException(const std::string& detail)
    : NimboException(ErrorKind::InvalidRequest, "Invalid request: " + detail) {}

ModelLoadRefusedException::ModelLoadRefusedException(const std::string& reason)
    : NimboException(ErrorKind::ModelLoadRefused, "Model load refused: " + reason) {}

ModelNotLoadedException::ModelNotLoadedException(const std::string& detail)
    : NimboException(ErrorKind::ModelNotLoaded, detail.empty() ? "No model loaded" : "No model loaded: " + detail) {}

// The empty tag type selects this constructor, which adds no prefix. Through the public one,
// of_model("m") would read "No model loaded: Model not loaded: m".
ModelNotLoadedException::ModelNotLoadedException(WholeMessage, const std::string& message)
    : NimboException(ErrorKind::ModelNotLoaded, message) {}

ModelNotLoadedException ModelNotLoadedException::of_model(const std::string& model) {
    return ModelNotLoadedException(WholeMessage{}, "Model not loaded: " + model);
}

// The reason ends up inside the sentence and the full stop is added here, so pass it without one.
RouterResidencyConflictException::RouterResidencyConflictException(const std::string& requested_model,
                                                                   const std::string& resident_model,
                                                                   const std::string& reason)
    : NimboException(ErrorKind::RouterResidencyConflict, "Routing residency conflict: model '" + requested_model +
                                                             "' cannot coexist with resident model '" + resident_model +
                                                             "' because " + reason + ".") {}

SlotsPinnedException::SlotsPinnedException(const std::string& type_name, const std::string& detail)
    : NimboException(ErrorKind::SlotsPinned, "All loaded models of type " + type_name +
                                                 " are pinned. Unload a model first." +
                                                 (detail.empty() ? std::string() : " " + detail)) {}

UnsupportedOperationException::UnsupportedOperationException(const std::string& operation, const std::string& provider)
    : NimboException(ErrorKind::UnsupportedOperation,
                     operation + " not supported" + (provider.empty() ? std::string() : " by " + provider)) {}

NetworkException::NetworkException(const std::string& detail)
    : NimboException(ErrorKind::Network, "Network error: " + detail) {}

json make_error_json(const std::string& message, const std::string& error_type) {
    // The nullptr becomes a JSON null, which the other overload treats as no details.
    return make_error_json(message, error_type, nullptr);
}

json make_error_json(const std::string& message, const std::string& error_type, const json& details) {
    json error = {{"message", message}, {"type", error_type}};
    // Only null, {} and [] count as empty; 0, false and "" are kept as details.
    const bool empty = details.is_null() || ((details.is_object() || details.is_array()) && details.empty());
    if (!empty) error["details"] = details;
    return json{{"error", std::move(error)}};
}

json error_json_from_exception(const NimboException& error) {
    // Leaves out the kind's code even where the table marks it as coded.
    return json{{"error", {{"message", error.message()}, {"type", error.error_type()}}}};
}

}  // namespace nimbo
