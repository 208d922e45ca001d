// GET pull/variants: what a remote repository offers for installation
// (its kind, a suggested recipe, name and labels, and its variants), read
// from the registry before anything is pulled.

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/core/route_schemas.h"
#include "server/models/ingest/repository_inspection.h"
#include "server/models/model_manager.h"
#include "server/routes/nimbari/models/model_management_routes.h"
#include "server/services/model_registration.h"
#include "server/utils/log/log.h"

namespace nimbo {

namespace {

// The handler reads this with an empty fallback, so an absent value and an empty one end in the
// same kEmptyCheckpointError.
const RouteArg kVariantsCheckpointArg =
    query_arg("checkpoint", kStringSchema,
              "Repository id, e.g. `unsloth/Qwen3-8B-GGUF`. A Hugging Face or ModelScope URL, or an `hf://` or "
              "`ms://` checkpoint, is normalized to `owner/repo` and selects its registry.",
              {.required = true});
const RouteArg kVariantsSourceArg =
    query_arg("source", kStringSchema,
              "Registry: `huggingface` or `modelscope`. Defaults to the server's `default_model_source`.");

const RouteErrorDoc kEmptyCheckpointError{ErrorKind::InvalidRequest, "", "`checkpoint` is missing or empty"};
const RouteErrorDoc kUrlDisagreesError{ErrorKind::InvalidRequest, "",
                                       "`checkpoint` is a URL whose registry disagrees with `source`"};
const RouteErrorDoc kNoSlashError{ErrorKind::InvalidRequest, "", "`checkpoint` does not contain `/`"};
// Answers any std::invalid_argument that leaves inspect, whether parsing the source or looking at
// the repository raised it; the exception's own text becomes the message.
const RouteErrorDoc kNotOfferedError{
    ErrorKind::InvalidRequest, "",
    "`source` names an unsupported registry, the repository has no GGUF, ONNX TalvorAI or collection files, its "
    "collection manifest is invalid or too large, or the Hugging Face GGUF repository is one llama.cpp cannot run"};
const RouteErrorDoc kNoSuchCheckpointError{ErrorKind::RegistryNotFound, "", "The registry has no such checkpoint"};
// The fallback for exceptions that are not std::invalid_argument, including the one inspect throws
// when there is no binder.
const RouteErrorDoc kInspectionFailedError{ErrorKind::Internal, "",
                                           "Another failure occurs, for example a network error"};

// The other route files define a function of this name too; the unnamed namespace keeps them from
// clashing at link time. `size` and `component_count` stay out of the required list because they
// exist for collections alone, and `draft_file` because a variant may have no draft model.
json response_schema() {
    return object_schema(
        {{"checkpoint", described(kStringSchema, "Echoed input (normalized to `owner/repo` when given as a URL).")},
         {"source", described(kStringSchema, "Registry the variants came from.")},
         {"recipe", described(kStringSchema,
                              "Suggested recipe: `llamacpp` for a GGUF repo, `talvorai-llm` for an ONNX TalvorAI repo, "
                              "`collection.omni` for an exported collection.")},
         {"repo_kind", described(enum_schema({"gguf", "onnx-talvorai", "collection"}),
                                 "Kind of repository: `gguf`, `onnx-talvorai` or `collection`.")},
         {"suggested_name",
          described(kStringSchema,
                    "Repo id stripped of the `owner/` prefix; suitable for use as the `user.<name>` model name.")},
         {"suggested_labels",
          described(kStringArraySchema,
                    "Inferred labels: `vision` if any GGUF file name contains `mmproj`, `mtp` or `dflash` if a variant "
                    "ships a draft model, plus `embeddings` or `reranking` if the repo id contains `embed` or "
                    "`rerank`, and the recipe's deployment label (e.g. `chat`) when no other label names one.")},
         {"mmproj_files", described(kStringArraySchema,
                                    "Bare filenames of the repo's GGUF files whose name contains `mmproj`; pass the "
                                    "first as `mmproj` to [`POST /v1/pull`](#post-v1pull) for a vision model.")},
         {"draft_files", described(kStringArraySchema, "Bare names of draft-model GGUF files.")},
         {"variants",
          described(array_schema(object_schema(
                        {{"name", described(kStringSchema, "Variant name, such as `Q4_K_M`.")},
                         {"primary_file", described(kStringSchema, "The file to load.")},
                         {"draft_file",
                          described(kStringSchema,
                                    "The draft model paired with this variant, when the repository ships one.")},
                         {"files", described(kStringArraySchema, "Every file in the variant.")},
                         {"sharded", described(kBooleanSchema, "Whether the variant is split across files.")},
                         {"size_bytes", described(kIntegerSchema, "Total size, from the registry's file listing.")}},
                        {"name", "primary_file", "files", "sharded", "size_bytes"})),
                    "Installable variants, ranked by how often `server_models.json` uses each quantization: `Q4_K_M`, "
                    "`UD-Q4_K_XL`, `Q8_0` and `Q4_0` first, then the rest in lexicographic order.")},
         {"size", described(kNumberSchema, "Collections only: the collection's total size, from its manifest.")},
         {"component_count", described(kIntegerSchema, "Collections only: how many models the collection bundles.")}},
        {"checkpoint", "source", "recipe", "repo_kind", "suggested_name", "suggested_labels", "mmproj_files",
         "draft_files", "variants"});
}

// The error list is kept by hand, so a new early return or exception type in inspect or
// handle_pull_variants needs its record added here as well.
RouteSpec pull_variants_spec() {
    return RouteSpec{.id = "nimbari.pull_variants",
                     .methods = {"GET"},
                     .paths = {"pull/variants"},
                     .args = {kVariantsCheckpointArg, kVariantsSourceArg},
                     .responses = {{ResponseFormat::Json, response_schema()}},
                     .errors = {kEmptyCheckpointError, kUrlDisagreesError, kNoSlashError, kNotOfferedError,
                                kOfflineError, kNoSuchCheckpointError, kInspectionFailedError},
                     .request_format = RequestFormat::Raw};
}

// Works in three stages: check and normalize the text of the arguments, settle which registry to
// ask, then inspect the repository there. Failures leave in two ways: the early returns have
// already written their answer, while exceptions are left for handle_pull_variants to turn into
// one.
void inspect(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    std::string checkpoint = json_string_or(request, kVariantsCheckpointArg, "");
    if (checkpoint.empty()) {
        write_plain_error(response, kEmptyCheckpointError, "Missing required query parameter 'checkpoint'");
        return;
    }
    const std::string source = json_string_or(request, kVariantsSourceArg, "");
    models::RegistryId url_registry;
    std::string url_repository;
    // A page URL or "hf://org/repo", as a pull takes either; a variant after the id is not the repository's.
    const bool is_url = models::parse_repo_url(checkpoint, url_registry, url_repository) ||
                        models::parse_registry_scheme_url(checkpoint, url_registry, url_repository);
    if (is_url) {
        // Cuts the parsed id down to the repository, since the inspection covers the repository as
        // a whole and not one variant.
        url_repository = models::checkpoint_repo(url_repository);
        // Compares canonical tokens instead of the raw text, so an accepted short form such as
        // `hf` agrees with a Hugging Face URL. An empty source cannot disagree and skips the test.
        // A source that names no supported registry leaves through the exception path before any
        // comparison.
        if (!source.empty() && models::registry_token(models::parse_registry_id(source)) != url_registry.token) {
            write_plain_error(response, kUrlDisagreesError,
                              "checkpoint URL uses " + url_registry.token + " but source was set to '" + source + "'");
            return;
        }
        // From here on the slash test, the inspection and the not-found message all see the
        // `owner/repo` form, not the URL the client sent.
        checkpoint = url_repository;
    }
    // Has to follow the URL handling, which may have replaced the text. `Qwen3-8B-GGUF` stops
    // here, while `unsloth/Qwen3-8B-GGUF` goes on.
    if (checkpoint.find('/') == std::string::npos) {
        write_plain_error(response, kNoSlashError,
                          "Malformed 'checkpoint': expected a repository id of the form 'owner/name'");
        return;
    }
    // A true result means the refusal is already in the response, so nothing more may be written.
    // Standing after the text checks, it lets a malformed request get its specific message even
    // when the server is offline, and it still comes ahead of the registry inspection.
    if (ModelRegistrationService::reject_if_offline(*ctx, response)) return;

    const ModelManager& models = *ctx->model_manager;
    std::string chosen = source;
    if (is_url)
        chosen = url_registry.token;
    else if (!request.has_arg(kVariantsSourceArg))
        chosen = models::registry_token(models.registry_id_for(ModelInfo{}));
    // Parsing and then taking the token turns whichever text was chosen into one canonical
    // spelling, used for both the inspection and the `source` field of the answer.
    const models::RegistryId registry = models::parse_registry_id(chosen);
    const std::string token = models::registry_token(registry);
    const models::ArtifactSourceBinder* binder = models.artifact_source_binder();
    // A std::runtime_error is not a std::invalid_argument, so this is reported as an internal
    // failure and does not blame the request.
    if (!binder) throw std::runtime_error("Repository inspection is not available");

    json document;
    bool not_found = false;
    // Both `document` and `not_found` are filled by the call. The flag separates a missing
    // repository, which gets its own error, from other failures, which arrive as exceptions, so it
    // must be tested before the document is used.
    models::inspect_repository(document, *binder, checkpoint, token, not_found);
    if (not_found) {
        write_plain_error(response, kNoSuchCheckpointError,
                          "Checkpoint '" + checkpoint + "' not found on " + models::registry_display_name(registry));
        return;
    }
    // The guard matters because indexing a JSON array or string by key throws, and indexing a null
    // would silently turn it into an object holding just `source`.
    if (document.is_object()) document["source"] = token;
    write_json_answer(response, 200, document);
}

// Runs inspect and maps what it throws to the documented errors. std::invalid_argument derives
// from std::exception and the first matching handler wins, so the narrower one must stay on top;
// otherwise bad requests would be reported as internal failures.
void handle_pull_variants(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    try {
        inspect(ctx, request, response);
    } catch (const std::invalid_argument& e) {
        write_plain_error(response, kNotOfferedError, e.what());
    } catch (const std::exception& e) {
        // Hands over the exception itself along with the fallback record and message.
        write_failure(request, e, response, kInspectionFailedError, e.what());
    }
}

}  // namespace

RouteRecord make_pull_variants_route() { return {.spec = pull_variants_spec(), .handle = handle_pull_variants}; }

}  // namespace nimbo
