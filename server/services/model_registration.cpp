/*
 * Registers model definitions and local files, deletes models, and writes the responses for
 * refusals and failures. Registration takes a request body through type tests, name and content
 * checks and the model manager's own checks, rewriting the body in place on the way, and stores it
 * as the last step. Deletion stops downloads, unloads the model, removes it with retries, and
 * unloads again if a load finished meanwhile. The functions keep no state of their own and work on
 * the services in the context, so the order of their steps is what holds files, downloads and
 * loaded models together.
 */
#include "server/services/model_registration.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/config/runtime_config.h"
#include "server/core/error_bodies.h"
#include "server/core/route_docs.h"
#include "server/front/request_context.h"
#include "server/model_registry/model_registry.h"
#include "server/models/catalog/json_catalog.h"
#include "server/models/ingest/ingest.h"
#include "server/models/model_manager.h"
#include "server/models/store/name_index.h"
#include "server/recipes/backend_ops.h"
#include "server/recipes/recipe_catalog.h"
#include "server/router/router.h"
#include "server/server_context.h"
#include "server/service_errors.h"
#include "server/services/download_manager.h"
#include "server/utils/http/cancellable_lock.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"
#include "server/utils/text/text.h"

namespace nimbo {

namespace {

constexpr int kDeleteRetries = 3;
constexpr int kDeleteRetrySeconds = 5;
constexpr std::chrono::seconds kDownloadStopWait{10};

using nlohmann::json;
namespace fs = std::filesystem;

// Looks one level into a `user.` name: `extra.foo` and `user.extra.foo` are both reserved, while
// `user.foo` is not, because `foo` carries no scope of its own.
bool reserved_scope(const std::string& name) {
    const auto scoped = models::parse_scoped_name(name);
    if (!scoped) return false;
    if (scoped->first == models::NameScope::Extra || scoped->first == models::NameScope::Builtin) return true;
    if (scoped->first != models::NameScope::User) return false;
    const auto inner = models::parse_scoped_name(scoped->second);
    return inner && (inner->first == models::NameScope::Extra || inner->first == models::NameScope::Builtin);
}

// A missing key and a value that is not a string both give the empty string. A caller that has to
// tell them apart tests the type first, as the registration does for `recipe`.
std::string text_of(const json& body, const char* key) {
    const auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The key of the model a name means; the name itself when it means none.
std::string model_key(const ServerContext& ctx, const std::string& name) {
    // A failed lookup is not an error here, so the result can be used for comparing names even
    // when the model is unknown.
    try {
        return ctx.model_manager->get_model_info(name).name;
    } catch (const std::exception&) {
        return name;
    }
}

// A removal the system refused for now: a file held open or locked by another program.
bool file_in_use(const std::exception& error) {
    // std::filesystem::filesystem_error derives from std::system_error, so a failed file removal
    // passes this cast. Comparing with std::errc goes by error condition, which lets a platform's
    // own codes match as well. An exception of another type gives false, and the delete loop then
    // does not retry.
    const auto* system = dynamic_cast<const std::system_error*>(&error);
    return system &&
           (system->code() == std::errc::permission_denied || system->code() == std::errc::device_or_resource_busy);
}

}  // namespace

void ModelRegistrationService::delete_model_files(const ServerContext& ctx, const std::string& model,
                                                  const utils::HttpRequestCancel& cancel) {
    // A delete refused anyway stops no download and unloads nothing.
    if (ctx.model_manager) ctx.model_manager->check_deletable(model);
    // The model's download jobs end as cancelled before anything is removed.
    if (ctx.download_manager) {
        // Jobs are compared by key and not by the text of the name, so a download started under
        // another name of the same model is stopped too. This has to happen while the model is
        // still registered and its names can be resolved.
        const std::string key = model_key(ctx, model);
        const bool stopped = ctx.download_manager->cancel_model_jobs(
            [&](const std::string& name) { return model_key(ctx, name) == key; }, kDownloadStopWait);
        // Thrown before the unload and the removal, so a download that does not stop in time
        // leaves the model loaded and its files in place.
        if (!stopped)
            throw models::ModelDownloadBusyError("A download of '" + model +
                                                 "' is still running; try the delete again");
    }
    // Another caller can unload the model between the loaded test and this call. The exception is
    // passed on only when the model is still loaded, so losing that race does not fail the delete,
    // while a real unload failure before the removal stops it with the files untouched.
    const auto unload = [&](const std::string& name) {
        try {
            ctx.router->unload_model(name);
        } catch (const std::exception&) {
            // Unloaded by another caller since the check: that is what the delete needs.
            if (ctx.router->is_model_loaded(name)) throw;
            LOG_INFO("Server") << "Model was unloaded meanwhile: " << name;
        }
    };
    // The unload comes before the removal because a loaded model may keep its files open, which
    // would use up the retries below.
    if (ctx.router && ctx.router->is_model_loaded(model)) {
        LOG_INFO("Server") << "Model is loaded, unloading before delete: " << model;
        unload(model);
    }
    // Its name once it has left the set, where a bare name no longer finds it.
    const std::string key = ctx.router ? model_key(ctx, model) : model;
    // The first attempt is not a retry: with 3 retries there are up to four attempts and three
    // waits of 5 s, so at most 15 s of waiting. The fourth failure finds `retry` at 4, which is
    // above the limit, and is thrown. A failure other than a file in use is thrown at once.
    for (int retry = 1;; ++retry) {
        try {
            ctx.model_manager->delete_model(model);
            break;
        } catch (const std::exception& e) {
            if (retry > kDeleteRetries || !file_in_use(e)) throw;
            LOG_INFO("Server") << "Delete failed (file in use), retry " << retry << "/" << kDeleteRetries << " in "
                               << kDeleteRetrySeconds << "s...";
            // When the wait is cancelled, the bare throw passes on the removal's own error, so the
            // caller learns why the delete failed and not merely that it was cancelled.
            if (!utils::sleep_unless_cancelled(std::chrono::seconds(kDeleteRetrySeconds), cancel)) throw;
        }
    }
    if (!ctx.router) return;
    // A load that was under way ends after the model left the set: what it loaded goes too.
    ctx.router->wait_out_running_load();
    if (ctx.router->is_model_loaded(key)) {
        LOG_INFO("Server") << "Model was loaded while it was deleted, unloading: " << key;
        unload(key);
    }
}

bool ModelRegistrationService::reject_if_offline(const ServerContext& ctx, httplib::Response& response) {
    // A context without a configuration counts as online. After true the response is already
    // filled in, so the caller has to return without writing another.
    if (!ctx.config || !ctx.config->offline()) return false;
    write_plain_error(response, kOfflineError, "Nimbarid is in offline mode, models not downloaded");
    return true;
}

bool ModelRegistrationService::reject_updates_if_offline(const ServerContext& ctx, httplib::Response& response,
                                                         const std::string& action) {
    if (!ctx.config || !ctx.config->offline()) return false;
    write_plain_error(response, kOfflineUpdatesError, "Cannot " + action + " model updates while offline=true");
    return true;
}

// Afterwards both keys hold the registry's token, except that a local `source` is kept. With only
// `registry_source` given, `source` is added, and with only a registry `source`, `registry_source`
// is added. A local `source` alone leaves the body unchanged. Texts that break the rules throw
// std::invalid_argument before anything in the body is changed.
void normalize_definition_source(json& body, bool local_import) {
    if (!body.contains("source") && !body.contains("registry_source")) return;
    // Empty means that no registry has been named so far; the comparison with `source` and the
    // early return further down both depend on that.
    std::string token;
    if (body.contains("registry_source")) {
        if (!body["registry_source"].is_string())
            throw std::invalid_argument("`registry_source` must be a string when provided");
        token = models::registry_token(models::parse_registry_id(body["registry_source"].get<std::string>()));
    }
    bool source_names_registry = false;
    if (body.contains("source")) {
        if (!body["source"].is_string()) throw std::invalid_argument("`source` must be a string when provided");
        const std::string source = body["source"].get<std::string>();
        if (models::is_registry_source(source)) {
            // The tokens are compared, not the texts sent, so two spellings that parse to the same
            // registry agree.
            const std::string source_token = models::registry_token(models::parse_registry_id(source));
            if (!token.empty() && token != source_token)
                throw std::invalid_argument("`source` and `registry_source` must identify the same registry");
            token = source_token;
            source_names_registry = true;
        } else if (!local_import && (!models::is_local_source(source) || source == "local_upload")) {
            throw std::invalid_argument("Unsupported model source '" + source +
                                        "' (expected 'huggingface', 'modelscope', or a local source)");
        }
    }
    if (token.empty()) return;
    // A local `source` next to a `registry_source` stays as sent and only the second key is made
    // canonical. Overwriting it would lose the fact that the source is local.
    if (!body.contains("source") || source_names_registry) body["source"] = token;
    body["registry_source"] = token;
}

namespace {

// Whether the recipe refuses the definition's main checkpoint by its own rules.
bool recipe_refuses_main_checkpoint(const std::string& recipe, const json& body) {
    // `checkpoints.main` is preferred to `checkpoint` when both are present. Without a recipe, or
    // without a main checkpoint that is a string, the answer is false and the backend is not
    // asked, so the caller reports the general checkpoint problem itself.
    const auto checkpoints = body.find("checkpoints");
    const json* main = checkpoints != body.end() && checkpoints->is_object() && checkpoints->contains("main")
                           ? &(*checkpoints)["main"]
                           : (body.contains("checkpoint") ? &body["checkpoint"] : nullptr);
    return !recipe.empty() && main && main->is_string() &&
           !backends::get_backend_ops(recipe).validate_checkpoint(main->get<std::string>()).empty();
}

}  // namespace

// Returns at once for a recipe that is not a collection. Otherwise the types are checked first,
// then the model manager judges the definition, and the body changes only after both, so a refused
// body still holds the component names as they were sent.
void validate_collection_body(ModelManager& models, const std::string& name, json& body) {
    const std::string recipe = text_of(body, "recipe");
    if (!backends::is_collection_recipe(recipe)) return;
    if (body.contains("components")) {
        if (!body["components"].is_array()) throw std::invalid_argument("`components` must be an array when provided");
        for (const json& component : body["components"])
            if (!component.is_string())
                throw std::invalid_argument("Every collection component must be a string model name");
    }
    if (const auto problem = models.validate_collection_definition(name, body)) throw std::invalid_argument(*problem);
    // Skipped when the body has a `models` array: its components may name definitions embedded
    // there, so they stay as sent. The conversion to a string relies on the type check above.
    if (body.contains("components") && !(body.contains("models") && body["models"].is_array()))
        for (json& component : body["components"]) component = models.resolve_model_name(component.get<std::string>());
}

// The checks are ordered so that later ones can rely on earlier ones: types first, then URLs
// rewritten, then name and content, then sources and collections. Each refusal made here is a
// std::invalid_argument thrown before either registering call at the end, but the body may already
// have been rewritten by then.
std::string ModelRegistrationService::register_model_definition(const ServerContext& ctx, json& body,
                                                                const Registration& registration) {
    const auto& [name, require_definition, allow_models, local_import, is_admin] = registration;
    if (!body.is_object()) throw std::invalid_argument("Request body must be a JSON object");
    // Tested before text_of reads the value, which would otherwise turn a recipe of the wrong type
    // into an empty one and hide the mistake.
    if (body.contains("recipe") && !body["recipe"].is_string())
        throw std::invalid_argument("`recipe` must be a string when provided");
    const std::string recipe = text_of(body, "recipe");
    if (require_definition && recipe.empty()) throw std::invalid_argument("A non-empty string `recipe` is required");
    if (body.contains("checkpoint") && !body["checkpoint"].is_string())
        throw std::invalid_argument("`checkpoint` must be a string when provided");
    if (body.contains("checkpoints")) {
        if (!body["checkpoints"].is_object() || !body["checkpoints"].contains("main"))
            throw std::invalid_argument("If present, `checkpoints` must be an object containing `main`");
        for (const auto& [role, value] : body["checkpoints"].items())
            if (!value.is_string())
                throw std::invalid_argument("Every `checkpoints` value must be a string; invalid role: " + role);
    }
    // As the pull route does first: the checks below and the stored row see the repository a URL names.
    if (!local_import) models::rewrite_registry_urls(body);
    // Tells a definition from a plain model name. For the four keys presence is enough, so a body
    // with an empty `components` array still counts as a definition, while one with none of them
    // and no recipe just names a model.
    bool defines = require_definition || !recipe.empty();
    for (const char* key : {"checkpoint", "checkpoints", "components", "models"})
        defines = defines || body.contains(key);
    if (defines || local_import) {
        // Refused before anything is saved: the name would reach files, logs and listings.
        if (const std::string problem = models::registration_name_problem(name); !problem.empty())
            throw std::invalid_argument(problem);
        if (const std::string problem = models::stored_options_problem(body); !problem.empty())
            throw std::invalid_argument(problem);
        // A checkpoint the recipe refuses itself is refused later, in the recipe's words, before anything is stored.
        if (const std::string problem = models::definition_checkpoint_problem(body, local_import ? "local_upload" : "");
            !problem.empty() && !recipe_refuses_main_checkpoint(recipe, body))
            throw std::invalid_argument(models::model_error_message(name, problem));
    }
    // Stands outside the block above, so a request that only names a model is refused for a
    // reserved scope too.
    if (reserved_scope(name))
        throw std::invalid_argument(
            "Model names with 'extra.' / 'builtin.' prefixes are reserved, including as bare-name parts of a 'user.' "
            "alias. Received: " +
            name);
    // The prefix `user.` is five characters long, so the length test refuses the prefix on its
    // own: `user.` fails and `user.a` passes.
    if (defines && (name.size() <= 5 || name.rfind("user.", 0) != 0))
        throw std::invalid_argument(
            "Registered model definitions must use a non-empty `user.*` name, for example `user.Phi-4-Mini-GGUF`. "
            "Received: " +
            name);
    if (body.contains("models") && !allow_models)
        throw std::invalid_argument(
            "`models` embeds additional model definitions and is not accepted by the single-model registration "
            "endpoint; register components first");
    ModelManager& models = *ctx.model_manager;
    // Runs before the collection check and the registering calls, so they see the canonical
    // sources and not the client's spelling.
    normalize_definition_source(body, local_import);
    validate_collection_body(models, name, body);
    // A plain name ends here: nothing is registered and the name is returned as given, without
    // going through display_name.
    if (!defines && !local_import) return name;
    if (local_import) {
        // Guards substr(5) below, which throws std::out_of_range for a shorter name. The `user.`
        // test above does not cover this case, because it applies only to a body that defines
        // something.
        if (name.size() < 5) throw std::invalid_argument("A local import needs a `user.*` model name");
        const std::string cache_dir = models.models_cache_dir();
        std::string folder = name.substr(5);
        // A slash would add a directory level, so `user.org/model` is looked up in
        // `models--org-model` directly under the cache directory.
        std::replace(folder.begin(), folder.end(), '/', '-');
        const std::string directory = cache_dir + "/models--" + folder;
        LOG_INFO("Server") << "Local import mode - resolving files in: " << directory;
        resolve_and_register_local_model(
            models, body, {.name = name, .directory = directory, .cache_dir = cache_dir, .is_admin = is_admin});
    } else {
        // Replacing an existing model and doing without a checkpoint both follow
        // `require_definition`; a definition registered without that flag asks for neither.
        models.register_model_definition(name, body,
                                         {.allow_without_checkpoint = require_definition,
                                          .replace_existing = require_definition,
                                          .is_admin = is_admin});
    }
    return models.display_name(name);
}

std::optional<std::string> ModelRegistrationService::register_from_request(const ServerContext& ctx, json& body,
                                                                           const Registration& registration,
                                                                           httplib::Response& response) {
    // Only these two types become responses; another exception passes to the caller with the
    // response untouched. Handlers are tried in order, so missing admin rights get their own
    // answer even if that type also counts as an invalid argument.
    try {
        return register_model_definition(ctx, body, registration);
    } catch (const BackendArgsAuthorizationError& e) {
        write_plain_error(response, kAdminRequiredError, e.what());
    } catch (const std::invalid_argument& e) {
        write_plain_error(response, kInvalidDefinitionError, e.what());
    }
    // Reached only after one of the handlers has written an error, so an empty result tells the
    // caller that the response is complete.
    return std::nullopt;
}

void ModelRegistrationService::resolve_and_register_local_model(ModelManager& models, const json& body,
                                                                const LocalImport& import) {
    const std::string& directory = import.directory;
    const std::string hint = text_of(body, "mmproj");
    const std::string recipe = text_of(body, "recipe");
    // The contains test has to come first: operator[] on a const json requires the key to exist.
    const bool vision = body.contains("vision") ? body["vision"].get<bool>() : false;
    // May come back empty, in which case the import directory itself serves as the checkpoint
    // further down.
    const std::string model_file = backends::get_backend_ops(recipe).resolve_model_file(directory);
    std::string projector;
    if (vision || !hint.empty()) {
        // The directory must exist by now, because the iterator throws
        // std::filesystem::filesystem_error when it cannot open it. Without a vision flag or a
        // hint the walk is skipped and no projector is looked for.
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(utils::utf8_to_path(directory))) {
            if (!entry.is_regular_file()) continue;
            const std::string file = utils::path_to_utf8(entry.path().filename());
            // The hint has to match the whole file name exactly, while the marker is found in any
            // letter case, so `MMPROJ-F16.gguf` matches even without a hint. The first match ends
            // the walk, and only the file name is kept, without its subdirectory.
            if (file == hint || utils::to_lower(file).find("mmproj") != std::string::npos) {
                projector = file;
                break;
            }
        }
    }
    // Both paths are made canonical before one is expressed relative to the other; a symbolic link
    // or `..` in just one of them would give a wrong relative path. With the cache at `/c`, the
    // file `/c/models--a/m.gguf` becomes `models--a/m.gguf`, and an import without a model file
    // becomes `models--a`.
    const fs::path target = fs::weakly_canonical(utils::utf8_to_path(model_file.empty() ? directory : model_file));
    const std::string checkpoint =
        utils::path_to_utf8(target.lexically_relative(fs::weakly_canonical(utils::utf8_to_path(import.cache_dir))));
    LOG_INFO("Server") << "Registering model with checkpoint: " << checkpoint;
    // The caller's body is const, so the found values go into a copy. When no projector was found,
    // an `mmproj` value in the body is passed on as it was sent.
    json copy = body;
    copy["checkpoint"] = checkpoint;
    if (!projector.empty()) copy["mmproj"] = projector;
    models.register_local_model(import.name, copy, "local_upload", import.is_admin);
    LOG_INFO("Server") << "Model registered successfully";
}

// Only four fields are required, since an answer for an unknown `sync_id` carries none of the
// per-sync lists and counts; the descriptions say when each of those is absent. The text is parsed
// on each call, and json::parse throws if it is not valid JSON.
json sync_status_schema() {
    return json::parse(R"({
  "type": "object",
  "required": ["status", "sync_id", "completed_sync_id", "already_in_progress"],
  "properties": {
    "status": {"enum": ["idle", "in_progress", "success", "failed", "not_found"], "description": "`idle` before any sync, and after a sync other than a dry run that found no models to check; `in_progress` while one runs; `success` or `failed` once it finishes; and `not_found` for an unknown `sync_id`."},
    "sync_id": {"type": "integer", "description": "The sync this status describes; `0` before any sync."},
    "completed_sync_id": {"type": "integer", "description": "The most recent sync that finished."},
    "already_in_progress": {"type": "boolean", "description": "Whether a sync this request did not start is running."},
    "dry_run": {"type": "boolean", "description": "`true` when the request was a dry run."},
    "async": {"type": "boolean", "description": "`true` when the sync was started in the background."},
    "message": {"type": "string", "description": "Present when the sync was started in the background."},
    "is_full_sync": {"type": "boolean", "description": "Whether the sync covers every downloaded model. Absent in a dry run, and when `status` is `not_found`."},
    "active_targets": {"type": "array", "items": {"type": "string"}, "description": "Models being updated now. Absent in a dry run, and when `status` is `not_found`."},
    "pending_targets": {"type": "array", "items": {"type": "string"}, "description": "Models queued for the running sync and not yet started. Absent in a dry run, and when `status` is `not_found`."},
    "completed_targets": {"type": "array", "items": {"type": "string"}, "description": "Models the sync has updated. Absent in a dry run, and when `status` is `not_found`."},
    "models_updated": {"type": "array", "items": {"type": "string"}, "description": "Models with an update; downloaded unless `dry_run`. Absent when `status` is `not_found`."},
    "models_up_to_date": {"type": "array", "items": {"type": "string"}, "description": "Models already at the latest upstream commit; absent when `status` is `not_found`."},
    "failed_models": {"type": "object", "additionalProperties": {"type": "string"}, "description": "Error message per model that could not be checked or updated; absent when `status` is `not_found`."},
    "terminal_error": {"type": "string", "description": "Error that stopped the sync; empty when none did. Absent in a dry run, and when `status` is `not_found`."},
    "checked_count": {"type": "integer", "description": "Number of models checked for updates; absent when `status` is `not_found`."},
    "updated_count": {"type": "integer", "description": "Number of models in `models_updated`; absent when `status` is `not_found`."},
    "progress": {"type": "object", "description": "While a sync runs: the file downloading now.", "properties": {
      "current_model": {"type": "string", "description": "The model being updated."},
      "file": {"type": "string", "description": "The file downloading now."},
      "file_index": {"type": "integer", "description": "Its position among the model's files, from `1`."},
      "total_files": {"type": "integer", "description": "How many files the model has."},
      "bytes_downloaded": {"type": "integer", "description": "Bytes of the current file downloaded so far."},
      "bytes_total": {"type": "integer", "description": "Size of the current file in bytes."},
      "percent": {"type": "number", "description": "Share of the current file downloaded, from `0` to `100`."}}}}})");
}

// Only the status differs between failures; the body keeps one shape. The failure is noted on the
// request first, then the status comes from the exception's kind if that maps to something other
// than 500, and otherwise from whether the model still exists.
void respond_delete_error(const std::exception& error, const ModelManager& models, const std::string& model,
                          const RouteErrorDoc& not_found, httplib::Response& response) {
    const std::string message = error.what();
    note_request_failure(message);
    const auto* typed = dynamic_cast<const NimboException*>(&error);
    // The status of a failure's kind (user-managed files, a busy download) comes before the model's absence.
    if (typed && http_status(typed->kind()) != kDeleteFailedError.status) {
        response.status = http_status(typed->kind());
    } else {
        // Asked after the failed delete, so it reflects what is left: a file that stayed locked
        // leaves the model known and gives 500, while a name the manager does not know gives the
        // status the calling route chose.
        response.status = models.model_exists(model) ? kDeleteFailedError.status : not_found.status;
    }
    // Error texts can hold file names that are not valid UTF-8. By default dump throws on those;
    // the replace handler substitutes the bad bytes, so the client still gets an answer.
    response.set_content(
        nlohmann::json{{"error", message}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
        "application/json");
}

}  // namespace nimbo
