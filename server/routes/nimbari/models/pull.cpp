// POST pull: installs a model, registering a new `user.*` definition on the
// way. Blocking by default; with `stream` a progress event stream, or with
// `subscribe: false` a server-owned download job. A blocking or streamed pull
// stops when its client goes away; a job runs on.

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/core/route_schemas.h"
#include "server/front/request_context.h"
#include "server/model_registry/registry_errors.h"
#include "server/models/ingest/ingest.h"
#include "server/models/model_manager.h"
#include "server/routes/nimbari/models/model_management_routes.h"
#include "server/service_errors.h"
#include "server/services/download_manager.h"
#include "server/services/model_registration.h"
#include "server/utils/log/log.h"

namespace nimbo {

namespace {

// Accepts `model` as a second spelling. The name is used as sent for registration, for the pull
// and for the id of a download job.
const RouteArg kPullModelNameArg =
    body_arg("model_name", kStringSchema,
             "A [registered model](#get-v1models) to install, or a new `user.*` name to register, such as "
             "`user.Phi-4-Mini-GGUF`. The `user.` namespace keeps registered models from colliding with built-in ones.",
             {.required = true, .aliases = {"model"}});
const RouteArg kPullRecipeArg = body_arg("recipe", kStringSchema,
                                         "Required when registering: the recipe that loads and runs the model, such as "
                                         "`llamacpp`, or `collection.omni` for an omni collection.");
// pull() reads this just to log it; the value takes effect through the request body, which goes
// whole to the source validation and the registration.
const RouteArg kPullCheckpointArg = body_arg("checkpoint", kStringSchema,
                                             "The `main` checkpoint to install. A Hugging Face or ModelScope URL is "
                                             "normalized to `owner/repo` and selects its registry.");
const RouteArg kPullCheckpointsArg =
    body_arg("checkpoints", kObjectSchema,
             "Checkpoints by role, for multi-checkpoint models: `main`, plus `mmproj` for vision, `draft` for dflash, "
             "eagle and multi-token prediction, `lora` for a llama.cpp GGUF LoRA adapter, and `text_encoder` and `vae` "
             "for image generation, each when `main` does not embed it.");
const RouteArg kReasoningArg =
    body_arg("reasoning", kBooleanSchema,
             "`true` adds the `reasoning` label, for a reasoning model such as DeepSeek. Defaults to `false`.");
const RouteArg kVisionArg = body_arg(
    "vision", kBooleanSchema, "`true` adds the `vision` label, for a model that accepts images. Defaults to `false`.");
const RouteArg kEmbeddingArg =
    body_arg("embedding", kBooleanSchema, "`true` adds the `embeddings` label. Defaults to `false`.");
const RouteArg kRerankingArg =
    body_arg("reranking", kBooleanSchema, "`true` adds the `reranking` label. Defaults to `false`.");
const RouteArg kMmprojArg =
    body_arg("mmproj", kStringSchema,
             "Multimodal projector file for a vision model, as a filename in the `checkpoint` repository, such as "
             "`mmproj-model-f16.gguf`. `checkpoints.mmproj` takes the same file as `repository:filename`.");
const RouteArg kPullComponentsArg =
    body_arg("components", kArraySchema,
             "Required for an omni collection registered without a `checkpoint`: the component model names, in order; "
             "each must be a regular model, not a collection.");
// Sending this as an array also matters for backend arguments: for a caller who is not an admin,
// pull() then withholds the permission it would otherwise grant.
const RouteArg kModelsArg =
    body_arg("models", kArraySchema,
             "Full model definitions, one per `components` entry, with the same fields as a single registration. "
             "Components not yet registered are registered from them; registered ones keep their local definition. "
             "Without `models`, every component must already be registered.");
const RouteArg kPullLabelsArg =
    body_arg("labels", kArraySchema,
             "Registering only: model labels. Omitting the deployment label applies the recipe's default.");
// Besides being checked before registration, this and `registry_source` are the two body keys that
// pull() copies into the options of the pull itself.
const RouteArg kPullSourceArg = body_arg(
    "source", kStringSchema,
    "Registry to download from: `huggingface` or `modelscope`. Defaults to the server's `default_model_source`.");
const RouteArg kRegistrySourceArg = body_arg("registry_source", kStringSchema,
                                             "Same as `source`; when both are given they must name the same registry.");
const RouteArg kDoNotUpgradeArg =
    body_arg("do_not_upgrade", kBooleanSchema,
             "`true` skips checking an already-downloaded model's registry for updates. Defaults to `false`.");
// Ends the request right after registration, so `stream`, `subscribe` and `do_not_upgrade` have no
// effect together with it.
const RouteArg kLocalImportArg = body_arg("local_import", kBooleanSchema,
                                          "Register model files a client already copied into the Hugging Face cache, "
                                          "without downloading. Defaults to `false`.");

// Written by pull() when the source validation throws std::invalid_argument, which happens before
// anything is registered.
const RouteErrorDoc kSourceError{ErrorKind::InvalidRequest, "",
                                 "`source` or `registry_source` names an unsupported source, or the checkpoint URLs "
                                 "disagree with it or with each other"};
const RouteErrorDoc kUnknownModelError{
    ErrorKind::UnknownModel, "unknown_model",
    "Without `stream`, the model is not registered and its name has no `user.` prefix, or the model is one this "
    "system leaves out of the list, such as one too large for its memory; the message says why"};
const RouteErrorDoc kDeploymentModeError{
    ErrorKind::InvalidRequest, "",
    "Labels or `embedding`/`reranking` flags name a deployment mode the recipe cannot serve, or name two"};
const RouteErrorDoc kRegisteredOtherwiseError{
    ErrorKind::InvalidRequest, "",
    "Without `stream`, the name is already registered with another checkpoint, recipe, source or `mmproj`"};
const RouteErrorDoc kNoSuchVariantError{
    ErrorKind::RegistrationRefused, "",
    "Without `stream`, the checkpoint's variant names no file of the repository, or more than one set of files"};
const RouteErrorDoc kNoSuchRepositoryError{ErrorKind::RegistryNotFound, "",
                                           "Without `stream`, the registry has no such repository"};
// handle_pull() takes both the status and the `code` string of its answer from here, so a change
// to this document changes what clients receive.
const RouteErrorDoc kRegistryUnavailableError{
    ErrorKind::RegistryUnavailable, "registry_unavailable",
    "Without `stream`, the model registry rate-limits or is temporarily unavailable; the `Retry-After` header and the "
    "body's `upstream_status_code` carry the details"};
// The fallback of handle_pull(): it goes with any standard exception that isn't a registry
// rate-limit error.
const RouteErrorDoc kPullFailedError{
    ErrorKind::Internal, "",
    "Another failure occurs, for example a failed download, a model this system cannot run, a new `user.*` model "
    "without `recipe` or `checkpoint`, or a GGUF `checkpoint` without a variant; a definition the pull registered "
    "is taken back, and the files it downloaded stay"};

// Covers the JSON answers alone; the event stream has its own schema in pull_spec(). `message` is
// left out of the required fields because a normal blocking pull answers without it.
json response_schema() {
    json installed = described(
        titled(object_schema(
                   {{"status", described(const_schema("success"), "Always `success`.")},
                    {"model_name", described(kStringSchema, "The installed model.")},
                    {"message", described(kStringSchema,
                                          "Only with `local_import`: a confirmation that the files were registered.")}},
                   {"status", "model_name"}),
               "Installed"),
        "Without `stream`, or with `local_import`: the model is installed or registered.");
    const json job = described(titled(download_job_schema(), "Download job"),
                               "With `stream: true` and `subscribe: false`: the server-owned download job.");
    return one_of_schema({installed, job});
}

// What one pull reads of its request.
struct PullRequest {
    std::string name;
    // Stays an empty object when the request names no source.
    json options = json::object();  // "source" and "registry_source"
    bool do_not_upgrade = false;
    // Worked out while the request is at hand, since a download job can't ask later who sent it.
    bool backend_args_allowed = false;
    // Must be taken before the registration, or it would describe the new definition and taking
    // back would undo nothing.
    RegistrationBefore before{};  // what the name held before the request registered it
};

// The pull; when it fails, what the request registered is taken back, so
// that no model is left that cannot load. A pull that was stopped (its client
// left, its job paused or cancelled, the server stopping) keeps it: pulling
// again resumes.
void run_pull(ModelManager* models, const PullRequest& pull, const PullOptions& options) {
    // Shared by the blocking pull and the job and stream work, so all three treat a failed pull's
    // registration alike.
    try {
        models->pull_model(pull.name, pull.options, options);
    } catch (const std::exception&) {
        // Tells a real failure from a stop. With neither the cancel token nor the shutdown flag
        // set, the pull failed by itself and the earlier state is restored; with either set, the
        // registration is left for a later pull to resume.
        if (!options.cancel.should_abort() && !utils::HttpClient::shutdown_requested)
            models->take_back_registration(pull.before);
        // Rethrown so the caller still learns of the failure: the blocking path turns it into an
        // answer, and the job or stream receives it from its work function.
        throw;
    }
}

// The pull, as a download job's work; it holds copies, nothing of the request.
DownloadManager::Work pull_work(ModelManager* models, const PullRequest& pull) {
    // Captures the PullRequest by value but the manager as a pointer, so the manager has to
    // outlive the work. Progress and cancel token come from whoever runs the work and not from the
    // request, which is why a job doesn't stop when the client leaves.
    return [models, pull](const backends::DownloadProgressCallback& progress, const utils::CancelToken& cancel) {
        run_pull(models, pull,
                 {.do_not_upgrade = pull.do_not_upgrade,
                  .progress = progress,
                  .cancel = cancel,
                  .is_admin = pull.backend_args_allowed});
    };
}

// Lists two response formats for one route: JSON for a blocking pull, a local import or a job, and
// an event stream for a streamed pull.
RouteSpec pull_spec() {
    return RouteSpec{.id = "nimbari.pull",
                     .methods = {"POST"},
                     .paths = {"pull"},
                     .args = {kSseStreamArg, kSubscribeArg, kPullModelNameArg, kPullRecipeArg, kPullCheckpointArg,
                              kPullCheckpointsArg, kReasoningArg, kVisionArg, kEmbeddingArg, kRerankingArg, kMmprojArg,
                              kPullComponentsArg, kModelsArg, kPullLabelsArg, kPullSourceArg, kRegistrySourceArg,
                              kDoNotUpgradeArg, kLocalImportArg},
                     .responses = {{ResponseFormat::Json, response_schema()},
                                   {ResponseFormat::EventStream, download_progress_event_schema()}},
                     .errors = {kInvalidJsonError, kMissingArgumentError, kInvalidArgumentError, kSourceError,
                                kInvalidDefinitionError, kOfflineError, kUnknownModelError, kDeploymentModeError,
                                kRegisteredOtherwiseError, kNoSuchVariantError, kNoSuchRepositoryError,
                                kRegistryUnavailableError, kPullFailedError, kAdminRequiredError}};
}

// Validates, registers, then installs in one of three ways. Nothing is registered until the
// sources have been checked, and the snapshot in `pull.before` sits between the two. `stream` is
// looked at before `subscribe`, so `subscribe: false` without `stream` still gives a blocking
// pull.
void pull(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    PullRequest pull{.name = request.get(kPullModelNameArg).get<std::string>(),
                     .do_not_upgrade = json_bool_or(request, kDoNotUpgradeArg, false)};
    const std::string recipe = json_string_or(request, kPullRecipeArg, "");
    const bool stream = json_bool_or(request, kSseStreamArg, false);
    const bool subscribe = json_bool_or(request, kSubscribeArg, true);
    const bool local_import = json_bool_or(request, kLocalImportArg, false);
    ModelManager* models = ctx->model_manager;
    try {
        // Checks the sources against each other before any change is made. The callback supplies
        // the registry the manager picks for a blank ModelInfo, that is, for a model that names
        // none. Just std::invalid_argument is answered here; other exceptions go up to
        // handle_pull().
        models::validate_model_sources(
            request.body, [models] { return models::registry_token(models->registry_id_for(ModelInfo{})); });
    } catch (const std::invalid_argument& e) {
        write_plain_error(response, kSourceError, e.what());
        return;
    }
    const std::string checkpoint = json_string_or(request, kPullCheckpointArg, "");
    LOG_INFO("Server") << "Pulling model: " << log::excerpt(pull.name);
    if (!checkpoint.empty()) LOG_INFO("Server") << "   checkpoint: " << log::excerpt(checkpoint);
    if (!recipe.empty()) LOG_INFO("Server") << "   recipe: " << log::excerpt(recipe);

    // Notes whether the request brought its own model definitions; the answer is needed further
    // down to decide on backend arguments.
    const bool embeds_models = request.get(kModelsArg).is_array();
    // Has to stand before the registration: run_pull() goes back to this state when the pull
    // fails.
    pull.before = models->registration_before(pull.name);
    // Gets the response because it answers a refused definition itself; on false there is nothing
    // left to do here.
    if (!ModelRegistrationService::register_from_request(
            *ctx, request.body,
            {.name = pull.name, .allow_models = true, .local_import = local_import, .is_admin = is_admin(ctx, request)},
            response))
        return;
    // Stands ahead of the offline check, so files already copied into the cache can be registered
    // while the server is offline.
    if (local_import) {
        write_json_answer(response, 200,
                          {{"status", "success"},
                           {"model_name", pull.name},
                           {"message", "Model imported and registered successfully"}});
        return;
    }
    if (ModelRegistrationService::reject_if_offline(*ctx, response)) return;
    // Copies a key only when the request has it, so an absent source isn't turned into a null
    // option.
    for (const char* key : {"source", "registry_source"})
        if (request.body.contains(key)) pull.options[key] = request.body[key];
    // True for an admin, and for anyone else when the body has no `models` array. So a non-admin
    // who pulls a registered model by name gets true, and one who sends `models` along gets false.
    pull.backend_args_allowed = is_admin(ctx, request) || !embeds_models;

    // The blocking form: the handler stays in run_pull() until the model is installed, and no
    // progress callback is set.
    if (!stream) {
        // The request's own cancellation check: the pull stops once its client has gone.
        const utils::CancelToken& cancel = request.call.cancel;
        try {
            run_pull(models, pull,
                     {.do_not_upgrade = pull.do_not_upgrade, .cancel = cancel, .is_admin = pull.backend_args_allowed});
        } catch (const std::exception&) {
            // With the token not set this is a real failure and goes on to handle_pull(). With it
            // set the client has gone, so nobody is left to read an answer; the exception ends
            // here with a log line, and run_pull() has kept the registration.
            if (!cancel.should_abort()) throw;
            LOG_INFO("Server") << "Client disconnected, cancelled the pull of " << log::excerpt(pull.name);
            return;
        }
        write_json_answer(response, 200, {{"status", "success"}, {"model_name", pull.name}});
        return;
    }
    // Made from copies because the job may still be running after this handler has returned and
    // its local `pull` is gone.
    DownloadManager::Work work = pull_work(models, pull);
    // Answers at once with the job's description while the download goes on under the server's
    // control. The id is the name behind a `model:` prefix, so `user.Phi-4-Mini-GGUF` becomes
    // `model:user.Phi-4-Mini-GGUF`.
    if (!subscribe) {
        // Tested before use, so a server without a download manager answers through
        // handle_pull()'s general handler.
        if (!ctx->download_manager) throw std::runtime_error("Download jobs are not available");
        write_json_answer(response, 200,
                          ctx->download_manager->start({.id = "model:" + pull.name, .type = "model", .name = pull.name},
                                                       std::move(work), true));
        return;
    }
    // The last of the three ways: the same work function as for a job, but run for an event stream
    // tied to this request.
    begin_download_event_stream(request, response, std::move(work));
}

// Checks admin rights before pull() can register or download anything, and turns what pull()
// throws into answers.
void handle_pull(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    if (!require_admin_for_overrides(ctx, request, response)) return;
    try {
        pull(ctx, request, response);
    } catch (const models::RegistryRateLimitError& e) {
        // This handler precedes the general one because its answer carries more: the wait goes
        // into the `Retry-After` header and the registry's own status into the body. The failure
        // is noted by a separate call, since the answer is written as plain JSON and not through
        // write_failure().
        note_request_failure(std::string("Registry unavailable: ") + e.what());
        response.set_header("Retry-After", std::to_string(e.retry_after));
        // Two statuses are in play: the response uses the one from kRegistryUnavailableError,
        // while the registry's, such as 429 for a rate limit, is reported as
        // `upstream_status_code`.
        write_json_answer(
            response, kRegistryUnavailableError.status,
            {{"error", e.what()}, {"code", kRegistryUnavailableError.code}, {"upstream_status_code", e.status}});
    } catch (const std::exception& e) {
        write_failure(request, e, response, kPullFailedError, e.what());
    }
}

}  // namespace

RouteRecord make_pull_route() { return {.spec = pull_spec(), .handle = handle_pull}; }

}  // namespace nimbo
