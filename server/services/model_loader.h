#pragma once
// What model routes and jobs need before they run: the model downloaded and
// loaded. The loader asks the router whether the model is loaded, downloads
// its files when they are missing, builds the load options from the request
// and has the router load it (an omni collection component by component). It
// also turns a load failure into the documented JSON answer and provides the
// documentation records of those failures. It keeps no state between calls;
// routes reach it through ServerContext::model_loader.

#include <atomic>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/core/route_docs.h"
#include "server/models/store/model_match.h"
#include "server/service_errors.h"

namespace httplib {
struct Response;
}  // namespace httplib

namespace nimbo {

class Router;
class ModelManager;
struct CallRecord;
struct LoadRequest;
struct ModelInfo;
enum class ResidencyClass : int32_t;
namespace utils {
struct HttpRequestCancel;
}  // namespace utils

// What stops one load: `flag` stops the wait for the load, the model's
// download and the load itself; `caller`, the cancellation of the request
// the load serves (its client's check, an MCP call's flag), stops the
// backend's install and its downloads. Either may be null.
struct LoadCancel {
    std::atomic<bool>* flag = nullptr;
    const utils::HttpRequestCancel* caller = nullptr;
};

// The documented load failures, in the order model routes list them.
inline const RouteErrorDoc kModelNotSupportedError{
    ErrorKind::NotFound, "model_not_supported",
    "The requested model is filtered out on this system, such as an NPU model without an NPU"};
inline const RouteErrorDoc kModelNotFoundError{ErrorKind::NotFound, "model_not_found",
                                               "The requested model is not in the registry"};
inline const RouteErrorDoc kSlotsPinnedError{
    ErrorKind::SlotsPinned, error_type_token(ErrorKind::SlotsPinned),
    "Every loaded model of the requested model's type is pinned, so none can be unloaded to make room"};
inline const RouteErrorDoc kModelLoadRefusedError{
    ErrorKind::ModelLoadRefused, error_type_token(ErrorKind::ModelLoadRefused),
    "The backend refuses the requested model as it is registered, before it starts anything, such as a decision model "
    "whose GGUF type the bundled llama.cpp does not support"};
inline const RouteErrorDoc kModelLoadError{
    ErrorKind::Internal, "model_load_error",
    "Loading the requested model fails for another reason, such as a failed download or a backend that does not start"};

// Appends the six load failures above (with the residency conflict third).
inline void append_model_load_error_docs(std::vector<RouteErrorDoc>& docs) {
    for (const RouteErrorDoc* doc : {&kModelNotSupportedError, &kModelNotFoundError, &kResidencyConflictError,
                                     &kSlotsPinnedError, &kModelLoadRefusedError, &kModelLoadError}) {
        docs.push_back(*doc);
    }
}

// The list with the six load failures appended, for a route's record.
inline std::vector<RouteErrorDoc> with_model_load_error_docs(std::vector<RouteErrorDoc> docs) {
    append_model_load_error_docs(docs);
    return docs;
}

class ModelLoader {
public:
    // Neither is owned; both outlive the loader.
    ModelLoader(Router* router, ModelManager* model_manager);
    virtual ~ModelLoader() = default;
    ModelLoader(const ModelLoader&) = delete;
    ModelLoader& operator=(const ModelLoader&) = delete;

    // Returns once the model is loaded (a loaded model keeps its options,
    // whatever `options` ask). `residency` defaults to standard; `cancel`
    // says what stops the load. Throws "Model not found: " + name, the
    // router's load failures, download failures (a model not on disk fails
    // at once while no download service exists) and backend start failures.
    virtual void ensure_loaded(const std::string& model_name, const nlohmann::json& options,
                               ResidencyClass residency = ResidencyClass{}, const LoadCancel& cancel = {});
    // The same with standard residency for a name a route already looked up,
    // for the request of `call`, whose dispatch comes next: a loaded model is
    // found under the lookup's key without resolving the name again, and the
    // record's found server gets the server found or loaded, with a slot held
    // for that dispatch (Router::is_key_loaded_for_dispatch), so that no other
    // request's load evicts it first; anything else loads as
    // ensure_loaded(lookup.name, options) with the record's cancellation as
    // the caller's.
    void ensure_loaded(const models::ModelLookup& lookup, const nlohmann::json& options, CallRecord& call);
    // The same for a name no route looked up, resolved here.
    void ensure_loaded(const std::string& model_name, const nlohmann::json& options, CallRecord& call);
    // Loads each known component of an omni collection that is not loaded yet;
    // unknown components are skipped with a warning. Failures pass through.
    // `caller` as LoadCancel's; `backend_source` as LoadRequest's, for every
    // component's backend install.
    virtual void ensure_collection_loaded(const ModelInfo& collection, const utils::HttpRequestCancel* caller = nullptr,
                                          const std::string& backend_source = "");

    // {"error": {"message", "type", "param": "model", "code", "requested_model"}}
    // with the code the catalog and the failure's kind give: a residency
    // conflict, a refused load and pinned slots keep theirs; any other failure
    // of a known model is a "model_load_error".
    nlohmann::json load_error_json(const std::string& model_name, const std::exception& failure) const;
    // The same for a failure that is only a message (a model not found).
    nlohmann::json load_error_json(const std::string& model_name, const std::string& message) const;
    // Writes load_error_json compactly as application/json with its code's status.
    virtual void write_load_error(httplib::Response& response, const std::string& model_name,
                                  const std::string& message) const;
    // The same for a caught failure: a typed one keeps its kind; any other is
    // written as its message.
    void write_load_error(httplib::Response& response, const std::string& model_name,
                          const std::exception& failure) const;
    // Up to three known names a mistyped one was likely meant as (in any letter
    // case, a few bytes off, or a name it begins; the "extra." or "user."
    // prefix left aside): the downloaded ones first, then the nearest.
    std::vector<std::string> near_model_names(const std::string& model_name) const;

private:
    // The load of a model the caller's check did not find loaded: its files
    // downloaded when missing (stopped by `request.cancel`), then loaded as
    // `request` says, an omni collection component by component.
    void load_missing(const std::string& model_name, const nlohmann::json& options, const LoadRequest& request);
    nlohmann::json load_error_body(const std::string& model_name, const std::string& message,
                                   const NimboException* typed) const;
    std::string not_found_message(const std::string& model_name) const;
    // The debug records of a model found loaded.
    void note_already_loaded(const std::string& model_name, const nlohmann::json& options,
                             ResidencyClass residency) const;

    Router* router_;
    ModelManager* model_manager_;
};

// {"ctx_size": value} when the request gives one (any JSON type), else {}.
nlohmann::json load_options_from_request(const nlohmann::json& ctx_size);

// The record of one of the six codes; null for any other code, "" included.
const RouteErrorDoc* find_model_load_error_doc(const std::string& code);
// The status of an error body: its load-failure code's, else what its own
// status or type names (an unsupported operation or invalid request 400, a
// model not loaded its own), else `fallback`. Failures without a load code
// are never answered as a missing model.
int model_load_error_status(const nlohmann::json& error_body, int fallback);

}  // namespace nimbo
