// GET models/{id}/files: the local files one model is made of.

#include <httplib.h>

#include "server/core/route_schemas.h"
#include "server/models/model_manager.h"
#include "server/routes/openai/model_routes.h"
#include "server/services/model_loader.h"
#include "server/services/model_options.h"

namespace nimbo {

namespace {

const RouteArg kModelFilesIdArg = path_arg(
    "id", kIdSchema,
    "Model id, as listed by [`GET /v1/models`](#get-v1models). An alias's id is not accepted here; use its target.",
    {.required = true});
// Declared apart from the shared `kIncludePathsArg`, because here the switch adds a `path` to each
// file entry and its description says so.
const RouteArg kFileIncludePathsArg = query_arg("include_paths", kBooleanSchema,
                                                "`true` adds each file's absolute `path`, which can reveal local "
                                                "usernames and the cache layout. Defaults to `false`.");
// Its own record: the loader's "model_load_error" is a 500.
const RouteErrorDoc kModelFilesError{ErrorKind::NotFound, "model_load_error",
                                     "Resolving or listing `id`'s files fails"};

// `path` is described but left out of the required names, since the handler adds it only on
// request. The other four members are in every entry and must stay in step with the object built
// in `handle_models_id_files`.
json model_files_schema() {
    const json file = object_schema(
        {{"name", described(kStringSchema, "Base filename from the resolved path.")},
         {"path", described(kStringSchema, "Absolute path; present only with `include_paths=true`.")},
         {"role",
          described(kStringSchema, "Checkpoint role, for example `main`, `mmproj`, or another recipe-specific role.")},
         {"size_bytes", described(kIntegerSchema,
                                  "File size in bytes. Directories are summed recursively. Missing files report `0`.")},
         {"exists", described(kBooleanSchema, "Whether the resolved path currently exists on disk.")}},
        {"name", "role", "size_bytes", "exists"});
    return object_schema({{"model_id", described(kStringSchema, "The model's public id.")},
                          {"files", described(array_schema(file), "The model's resolved files.")}},
                         {"model_id", "files"});
}

// Lists this route's own files error next to the two shared model errors: an unknown id and a
// failure while listing are answered on different paths.
RouteSpec models_id_files_spec() {
    return RouteSpec{.id = "openai.models_id_files",
                     .methods = {"GET"},
                     .paths = {"models/{id}/files"},
                     .args = {kModelFilesIdArg, kFileIncludePathsArg},
                     .responses = {{ResponseFormat::Json, model_files_schema()}},
                     .errors = {kModelNotSupportedError, kModelNotFoundError, kModelFilesError},
                     .request_format = RequestFormat::Raw};
}

// Checks that the model exists, collects its files, then answers. The response is written only
// once the whole list is built, so a failure halfway through leaves no partial list behind.
void handle_models_id_files(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    const std::string id = text_arg(request, kModelFilesIdArg);
    const bool include_paths = bool_arg(request, kFileIncludePathsArg);
    try {
        const ModelManager& models = *ctx->model_manager;
        // Tested first so that an unknown id gets the loader's usual reply; the catch below is for
        // a known model whose files cannot be resolved or listed.
        if (!models.model_exists(id)) {
            write_model_load_error(*ctx, response, id, "Model not found");
            return;
        }
        // Starts as an explicit array, so a model without files answers `[]`; a default `json`
        // would come out as `null`.
        json files = json::array();
        for (const models::ModelFileEntry& file : models.model_files(id)) {
            json entry = {
                {"name", file.name}, {"role", file.role}, {"size_bytes", file.size_bytes}, {"exists", file.exists}};
            // Absolute paths leave the server only when the caller asked for them. Otherwise the
            // key is absent, not empty.
            if (include_paths) entry["path"] = file.path;
            files.push_back(std::move(entry));
        }
        // The id is resolved to the registry's name and then to its display name, so `model_id`
        // may differ from the text in the URL.
        const json body = {{"model_id", models.display_name(models.resolve_model_name(id))},
                           {"files", std::move(files)}};
        write_json_answer(response, 200, body);
    } catch (const std::exception&) {
        // The loader's load-failure body with this route's own status; the
        // failure's text may name local paths and is not reported.
        const json body = ctx->model_loader ? ctx->model_loader->load_error_json(id, "Model not found")
                                            : json{{"error", "Model not found"}};
        // The status is read from the same record that the spec lists, so the documented status
        // and the one sent cannot drift apart.
        write_json_answer(response, kModelFilesError.status, body);
    }
}

}  // namespace

RouteRecord make_models_id_files_route() { return {.spec = models_id_files_spec(), .handle = handle_models_id_files}; }

}  // namespace nimbo
