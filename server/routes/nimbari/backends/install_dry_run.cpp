// POST install/dry-run: the release asset an install would fetch, resolved
// without downloading anything, optionally for another GPU architecture.

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/backends/backend_manager.h"
#include "server/backends/backend_registry.h"
#include "server/backends/install/release_urls.h"
#include "server/core/route_schemas.h"
#include "server/routes/nimbari/backends/backend_routes.h"
#include "server/system_info/backend_support.h"

namespace nimbo {

namespace {

// This argument is required and non-empty here, which is why the route defines its own instead of
// using the shared recipe argument that the uninstall route lists.
const RouteArg kDryRunRecipeArg = body_arg(
    "recipe", kNonEmptyStringSchema, "The recipe, such as `llamacpp`, `whispercpp` or `vllm`.", {.required = true});
const RouteArg kArchArg =
    body_arg("arch", kStringSchema,
             "A Tessar GPU architecture, such as `kv601`, to resolve for in place of this host's detected one, so CI "
             "can check an architecture's asset on a runner without that GPU.");
// The entry serves twice: the spec publishes it as documentation, and the handler takes its status
// for failures that have no more specific kind.
const RouteErrorDoc kResolveFailedError{
    ErrorKind::Internal, "",
    "Resolving the install parameters fails, for example for an unsupported platform or a failed version lookup; the "
    "body also carries `arch` when the request set one, as it does for the 400"};

// Both `supported` and `supports_split_archive` are in the required list, so a client can read
// them without a presence check; the handler fills all nine keys in one initializer to match.
// `arch` is required as well and is sent as an empty string when the request had none.
RouteSpec install_dry_run_spec() {
    return RouteSpec{
        .id = "nimbari.install_dry_run",
        .methods = {"POST"},
        .paths = {"install/dry-run"},
        .args = {kDryRunRecipeArg, kBackendArg, kArchArg, kBackendSourceArg},
        .responses = {{ResponseFormat::Json,
                       object_schema(
                           {{"recipe", described(kStringSchema, "The requested recipe.")},
                            {"backend", described(kStringSchema, "The requested backend.")},
                            {"arch", described(kStringSchema, "The requested `arch`, or `\"\"` when it was omitted.")},
                            {"repo", described(kStringSchema, "GitHub repository of the release.")},
                            {"version", described(kStringSchema,
                                                  "Release version: the pin in `backend_versions.json` unless runtime "
                                                  "version policy overrides it.")},
                            {"filename", described(kStringSchema, "Release asset name.")},
                            {"url", described(kStringSchema,
                                              "Download URL built from `repo`, `version` and `filename`, from the "
                                              "configured `backend_source` (GitHub, or the ModelScope mirror).")},
                            {"supported", described(kBooleanSchema,
                                                    "Whether Nimbari's recipe/backend support matrix accepts the "
                                                    "architecture. An unsupported `arch` still resolves, with `false`; "
                                                    "without `arch`, a successful answer is always `true`.")},
                            {"supports_split_archive",
                             described(kBooleanSchema,
                                       "Whether the recipe supports assets published as multiple archive parts. When "
                                       "`true`, the real download path can consult a `.partcount` manifest.")}},
                           {"recipe", "backend", "arch", "repo", "version", "filename", "url", "supports_split_archive",
                            "supported"})}},
        .errors = {kInvalidJsonError, kMissingArgumentError, kInvalidArgumentError, kUndefinedBackendError,
                   kResolveFailedError}};
}

// Resolves and describes an asset in one pass: the source is settled first, then the recipe and
// backend names are checked, the manager picks the asset, and the URL is built from that result.
// Exceptions derived from std::exception raised in these steps end in the catch block below, which
// writes the error body itself, so the route record sets no failure style.
void handle_install_dry_run(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    // The three request values are read before the try block because the catch block needs `arch`
    // for the error body.
    const std::string recipe = json_string_or(request, kDryRunRecipeArg, "");
    const std::string backend = json_string_or(request, kBackendArg, "");
    const std::string arch = json_string_or(request, kArchArg, "");
    // Declared outside the try block so that the success reply is written after it; a reply is
    // therefore either the complete body or the error object, not a mixture.
    json body;
    try {
        const std::string source = backends::resolve_backend_source(json_string_or(request, kBackendSourceArg, ""));
        // Throwing here, instead of writing a reply, sends the absent manager through the same
        // catch block and status choice as the other failures.
        if (!ctx->backend_manager) throw std::runtime_error("Backend installation is not available");
        // Checked before the resolve, so an undefined pair such as a misspelled backend is
        // reported as the caller's error and not as a failed resolve.
        backends::require_defined_backend(recipe, backend);
        // The plan is the one an install from the request's source would make for a GPU of `arch`.
        const ReleaseAsset asset =
            ctx->backend_manager->resolve_install_params(recipe, backend, {.source = source, .gpu_family = arch});
        // The lookup may give null for a recipe without install parameters; the body below tests
        // the pointer before reading it and reports false in that case.
        const BackendInstallParams* params = backends::find_install_params(recipe);
        // The source passed here must be the one the asset was resolved with, since repository,
        // tag and file name come from that plan and the URL would otherwise point at a different
        // host's layout.
        const std::string url = backends::backend_release_download_url(
            source, backends::modelscope_endpoint_from_env(), asset.repository, asset.release_tag, asset.asset_name);
        // The support check runs only when an architecture was named. With `arch` empty the `||`
        // stops early and `supported` is true; with `kv601` the value is whatever the support
        // matrix answers, and the asset is still returned when that is false.
        body = {{"recipe", recipe},
                {"backend", backend},
                {"arch", arch},
                {"repo", asset.repository},
                {"version", asset.release_tag},
                {"filename", asset.asset_name},
                {"url", url},
                {"supports_split_archive", params && params->supports_split_archive},
                {"supported", arch.empty() || is_backend_supported_here(recipe, backend, arch)}};
    } catch (const std::exception& e) {
        json error = {{"error", e.what()}};
        // Omission and an empty string are treated alike: neither puts `arch` in the error body,
        // although the success body carries it in both cases.
        if (!arch.empty()) error["arch"] = arch;
        // The status of the failure's kind (an undefined backend's 400), else the resolve's own.
        const int kind_status = failure_status(e);
        // A generic status from failure_status means the exception had no kind of its own, so the
        // resolve error's status replaces it. An undefined backend's 400 differs from the generic
        // status and passes through unchanged.
        response.status = kind_status == kUnexpectedError.status ? kResolveFailedError.status.value : kind_status;
        response.set_content(error.dump(), "application/json");
        return;
    }
    response.status = 200;
    response.set_content(body.dump(), "application/json");
}

}  // namespace

RouteRecord make_install_dry_run_route() { return {.spec = install_dry_run_spec(), .handle = handle_install_dry_run}; }

}  // namespace nimbo
