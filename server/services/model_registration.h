#pragma once
// The model registration service: what the management and Ollama-style
// pull and delete routes share to delete a model after unloading it, to
// refuse network work while the server is offline, and to answer deletion
// failures. Free operations on the server's services; no state.

#include <exception>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "server/core/route_spec.h"
#include "server/service_errors.h"
#include "server/utils/http/http_client.h"

namespace httplib {
struct Response;
}  // namespace httplib

namespace nimbo {

struct ServerContext;

inline const RouteErrorDoc kDeleteFailedError{
    ErrorKind::Internal, "",
    "Deleting fails for another reason, for example a file that stays locked after the retries, or a failed unload"};
inline const RouteErrorDoc kUserManagedFilesError{
    ErrorKind::UserManagedFiles, "",
    "The model's files are the user's to remove: a model of the extra models directory, or a registered model "
    "whose files lie outside the managed cache"};
inline const RouteErrorDoc kDeleteBusyError{
    ErrorKind::Busy, "", "A download of the model is running and did not stop within 10 seconds of being cancelled"};
inline const RouteErrorDoc kOfflineError{ErrorKind::InvalidRequest, "nimbarid_offline", "`offline` is set to `true`"};
inline const RouteErrorDoc kInvalidDefinitionError{
    ErrorKind::InvalidRequest, "",
    "The definition is malformed and nothing is registered, for example a name outside the `user.` namespace or "
    "with a reserved `extra.`/`builtin.` prefix, a name holding a control character or longer than 256 bytes, "
    "`recipe_options` whose backend arguments hold a refused flag, an empty `recipe` where one is required, "
    "`checkpoints` without "
    "`main`, an unsupported `source`, checkpoint URLs that name two registries or another than `source`, `components` "
    "that are empty or name the collection itself, another "
    "collection or an unregistered model, or an invalid routing policy"};
inline const RouteErrorDoc kOfflineUpdatesError{409, "", "`offline` is set to `true`; no network request is made"};

class ModelManager;

// One registration: the name it is made under and what it allows.
struct Registration {
    std::string name;
    // A non-empty `recipe` is required, and the definition replaces one of the same name.
    bool require_definition = false;
    // `models` may embed further definitions.
    bool allow_models = false;
    // The files already in the model cache are registered instead of a download.
    bool local_import = false;
    // Backend arguments may be set.
    bool is_admin = false;
};

class ModelRegistrationService {
public:
    // Unloads the model when it is loaded, then deletes it through the model
    // manager, trying again three times, 5 s apart, while a file is in use
    // and `cancel` does not ask to stop. Throws the last failure ("Model not
    // found: <name>" for no model).
    static void delete_model_files(const ServerContext& ctx, const std::string& model,
                                   const utils::HttpRequestCancel& cancel = {});

    // True, after answering 400 "nimbarid_offline", when the server is offline.
    static bool reject_if_offline(const ServerContext& ctx, httplib::Response& response);
    // True, after answering 409 "Cannot <action> model updates while offline=true", when offline.
    static bool reject_updates_if_offline(const ServerContext& ctx, httplib::Response& response,
                                          const std::string& action);

    // Validates the body (changed in place: canonical sources, resolved
    // component names) and registers the model it defines under
    // `registration.name`, or with local_import the files already in the
    // model cache; answers the name clients see. Validation failures throw
    // std::invalid_argument with nothing registered; the ingest's errors pass.
    static std::string register_model_definition(const ServerContext& ctx, nlohmann::json& body,
                                                 const Registration& registration);
    // The same, answering a refused definition (400) or backend arguments
    // without admin rights (403 "admin_required"); nothing then.
    static std::optional<std::string> register_from_request(const ServerContext& ctx, nlohmann::json& body,
                                                            const Registration& registration,
                                                            httplib::Response& response);
    // A local import's model, where its files are, and who registers it.
    struct LocalImport {
        std::string name;       // the "user." name
        std::string directory;  // the import directory in the model cache
        std::string cache_dir;  // the model cache, which the checkpoint is relative to
        bool is_admin = false;
    };
    // Registers the files of the import directory in the model cache with the
    // source "local_upload" (a projector found by the hint or by "mmproj" in its name).
    static void resolve_and_register_local_model(ModelManager& models, const nlohmann::json& body,
                                                 const LocalImport& import);
};

// "source" and "registry_source" checked and made canonical. Only a local
// import may name "local_upload" (or any other text): a client-given upload
// source would make a later delete remove whatever its checkpoint names.
void normalize_definition_source(nlohmann::json& body, bool local_import);
// Checks a collection body and replaces its component names by the scoped ones.
void validate_collection_body(ModelManager& models, const std::string& name, nlohmann::json& body);
// The JSON schema of the model sync status.
nlohmann::json sync_status_schema();

// {"error": message}: the caller's not-found status when the model manager
// does not know the model (the delete found nothing to delete), else 500.
void respond_delete_error(const std::exception& error, const ModelManager& models, const std::string& model,
                          const RouteErrorDoc& not_found, httplib::Response& response);

}  // namespace nimbo
