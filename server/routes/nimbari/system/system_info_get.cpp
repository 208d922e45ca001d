// GET system-info: the machine and backend report, with what only the server
// knows added: release members, runtime devices, hidden recipes, the model
// storage drive and the cloud providers (never their keys).

#include <filesystem>
#include <system_error>

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/backends/backend_manager.h"
#include "server/config/runtime_config.h"
#include "server/models/cloud/cloud_providers.h"
#include "server/models/model_manager.h"
#include "server/recipes/backend_ops.h"
#include "server/recipes/recipe_catalog.h"
#include "server/routes/nimbari/system/system_routes.h"
#include "server/system_info/recipe_availability.h"
#include "server/system_info/system_info.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"

namespace nimbo {

namespace fs = std::filesystem;

namespace {

// Builds the system-info report: a cached base document about the machine and its recipes,
// extended for each request with data held by the running server. handle_system_info fetches the
// base, rebuilds it if a recipe state has changed, then lets enrich_recipes add release and device
// details in place and appends hidden recipes, storage figures and cloud providers. Enrichment has
// to follow the rebuild, because a fresh document replaces whatever was added. Problems with a
// single backend or with the storage drive are caught or reported inside the document, so the rest
// of the report still goes out.
json model_storage_error(const fs::path& path, const std::string& message) {
    // The three figures are null instead of missing because the schema requires them; a client
    // recognises the failure by the error member, which the successful result lacks.
    return {{"path", utils::path_to_utf8(path)},
            {"used_bytes", nullptr},
            {"total_bytes", nullptr},
            {"free_bytes", nullptr},
            {"error", message}};
}

// Tells "nothing at this path" from a real failure such as denied access. Names the system rejects
// as invalid or too long count as absent too, since nothing can exist under them, and the caller
// then tries the parent directory.
bool is_absent(const std::error_code& ec) {
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
           ec == std::errc::invalid_argument || ec == std::errc::filename_too_long;
}

// Reports for each provider whether a key is set and where it comes from, as two booleans plus the
// name of the environment variable. Keep it that way when adding members: the key itself must not
// enter the entry.
json cloud_section(const ServerContext& ctx) {
    json providers = json::array();
    // Without a provider registry the section is still an object with an empty array, as the
    // schema requires providers.
    if (!ctx.cloud_providers) return {{"providers", providers}};
    for (const CloudProvider& provider : ctx.cloud_providers->list()) {
        const CloudApiKeyStatus key = ctx.cloud_providers->api_key_status(provider.name);
        json entry = {
            {"name", provider.name},
            {"base_url", provider.base_url},
            {"allow_insecure_http", provider.allow_insecure_http},
            {"auth_header_name", provider.auth_header_name},
            {"auth_header_prefix", provider.auth_header_prefix},
            {"wire_format", provider.wire_format},
            {"env_var", cloud_api_key_env_var(provider.name)},
            {"env_var_set", key.env_var_set},
            {"runtime_key_set", key.runtime_key_set},
            {"models_discovered", ctx.model_manager ? ctx.model_manager->count_cloud_models(provider.name) : 0}};
        // One key from either source is enough for the warnings to treat the provider as having a
        // key.
        attach_warnings(entry, cloud_provider_http_warnings(provider.base_url, key.env_var_set || key.runtime_key_set));
        providers.push_back(std::move(entry));
    }
    return {{"providers", providers}};
}

// Recipe and backend names are keys of the document, not fixed members, so both levels use
// additionalProperties to describe the value behind whatever name occurs. release_url,
// download_filename and runtime_devices are not required, because enrich_recipes adds them just
// when it has them.
json response_schema() {
    return object_schema(
        {{"OS Version", described(kStringSchema, "Operating system name and version")},
         {"Processor", described(kStringSchema, "CPU model name")},
         {"Physical Memory", described(kStringSchema, "Total RAM")},
         {"model_storage",
          described(
              object_schema(
                  {{"path",
                    described(
                        kStringSchema,
                        "The `models_dir` setting, or the Hugging Face cache directory when that setting is `auto`.")},
                   {"used_bytes",
                    described(types_schema({"integer", "null"}), "Used bytes on the model-storage drive")},
                   {"total_bytes",
                    described(types_schema({"integer", "null"}), "Total capacity of the model-storage drive")},
                   {"free_bytes",
                    described(types_schema({"integer", "null"}), "Free bytes available to the server process")},
                   {"error", described(kStringSchema, "Only when the drive could not be measured.")}},
                  {"path", "used_bytes", "total_bytes", "free_bytes"}),
              "Drive-level storage figures of the active model storage path, in bytes, for storage meters; not a "
              "recursive sum of model files.")},
         {"devices",
          described(kObjectSchema, "Hardware devices detected on the system (no software/support information)")},
         {"recipes",
          described(
              json{{"type", "object"},
                   {"additionalProperties",
                    object_schema(
                        {{"backends",
                          json{{"type", "object"},
                               {"additionalProperties",
                                object_schema(
                                    {{"runtime_devices",
                                      described(kArraySchema,
                                                "Optional devices enumerated by an installed backend, as `{name, "
                                                "description}` in the runtime's own order.")},
                                     {"state", enum_schema({"unsupported", "installable", "update_required",
                                                            "update_available", "action_required", "installed"})},
                                     {"release_url",
                                      described(kStringSchema, "Where the backend's release asset downloads from.")},
                                     {"download_filename", described(kStringSchema, "The release asset's filename.")}},
                                    {"devices", "state", "tier", "format"})}}}},
                        {"experimental", "backends"})}},
              "Software recipes and their backend support status")},
         {"cloud",
          described(object_schema({{"providers", described(kArraySchema, "One entry per installed provider.")}},
                                  {"providers"}),
                    "Cloud providers installed on this server.")},
         {"unavailable_recipes", described(kStringArraySchema,
                                           "Recipes all of whose models are filtered out on this host; recipes whose "
                                           "models are listed at run time never appear.")},
         {"no_fetch_executables",
          described(kBooleanSchema, "Whether the server is configured not to download backend executables.")}},
        {"devices", "recipes", "unavailable_recipes", "model_storage", "cloud"});
}

RouteSpec system_info_spec() {
    return RouteSpec{.id = "nimbari.system_info",
                     .methods = {"GET"},
                     .paths = {"system-info"},
                     .responses = {{ResponseFormat::Json, response_schema()}},
                     .request_format = RequestFormat::Raw};
}

void handle_system_info(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    // Comes first so that a request already answered here does not pay for building the report.
    if (answered_head(request, response)) return;
    json doc = get_system_info_with_cache();
    // The contains check matters: operator[] on a document without recipes would insert a null
    // member. When the refresh reports a change, the cached report and the model manager's cache
    // are both out of date, so both are dropped before the report is fetched again.
    if (doc.contains("recipes") && refresh_action_required_states(doc["recipes"])) {
        invalidate_system_info_cache();
        if (ctx->model_manager) ctx->model_manager->invalidate_cache(false);
        doc = get_system_info_with_cache();
    }
    // Checked again because doc may be a different document by now.
    if (doc.contains("recipes")) enrich_recipes(ctx->backend_manager, doc["recipes"]);
    json hidden = json::array();
    if (ctx->model_manager) {
        for (const std::string& recipe : ctx->model_manager->unavailable_recipe_names()) {
            const backends::RecipeDef* def = backends::find_recipe_def(recipe);
            // Recipes with dynamic models are left out, since their models become known at run
            // time and an empty list says nothing about this host. A name the catalog does not
            // know has no definition and is listed.
            if (!def || !def->dynamic_models) hidden.push_back(recipe);
        }
    }
    doc["unavailable_recipes"] = hidden;
    doc["no_fetch_executables"] = ctx->config && ctx->config->no_fetch_executables();
    doc["model_storage"] = get_model_storage_stats(utils::get_hf_cache_dir());
    doc["cloud"] = cloud_section(*ctx);
    response.status = 200;
    // Compact output with non-ASCII text kept as UTF-8. The strict handler makes dump() throw on
    // invalid UTF-8 instead of replacing or dropping bytes.
    response.set_content(doc.dump(-1, ' ', false, json::error_handler_t::strict), "application/json");
}

}  // namespace

// Changes recipes in place: items() hands out references, so writes to state land in the caller's
// document. A null manager skips the release details, but devices are still listed.
void enrich_recipes(BackendManager* manager, json& recipes) {
    if (!recipes.is_object()) return;
    for (auto& [recipe, entry] : recipes.items()) {
        // Entries of another shape are passed over, because indexing into them would throw or
        // create members.
        if (!entry.is_object() || !entry.contains("backends") || !entry["backends"].is_object()) continue;
        for (auto& [backend, state] : entry["backends"].items()) {
            if (manager) {
                try {
                    const BackendReleaseInfo info = manager->release_url(recipe, backend);
                    if (!info.release_url.empty()) state["release_url"] = info.release_url;
                    if (!info.download_filename.empty()) state["download_filename"] = info.download_filename;
                    // A version already in the report wins: "1.2" stays even if the release names
                    // "1.3", and just a missing or empty one is filled. The url and filename
                    // above, by contrast, overwrite what was there.
                    if ((!state.contains("version") || state["version"].get<std::string>().empty()) &&
                        !info.version.empty())
                        state["version"] = info.version;
                } catch (...) {
                    // Release facts are optional; a backend without them keeps what it has.
                }
            }
            const std::string current = state.contains("state") ? state["state"].get<std::string>() : std::string();
            // Devices are asked for only from a backend that is present on disk by its state;
            // "installable" or a missing state, read as an empty string, goes on to the next
            // backend.
            if (current != "installed" && current != "update_available") continue;
            try {
                const auto devices = backends::get_backend_ops(recipe).list_devices(backend);
                // No result means the backend does not enumerate devices, and the member stays
                // absent. An empty result is different and is reported as [].
                if (!devices) continue;
                json list = json::array();
                for (const backends::BackendDevice& device : *devices)
                    list.push_back({{"name", device.first}, {"description", device.second}});
                state["runtime_devices"] = list;
            } catch (const std::exception& e) {
                // One failing backend costs just its own device list; the loop carries on with the
                // next.
                LOG_WARNING("Server") << "Could not list " << recipe << " " << backend << " devices: " << e.what();
            }
        }
    }
}

// Measures the drive that holds text, even if that directory does not exist yet. An empty text
// means the current directory and a relative one is resolved against it. The filesystem calls use
// the error_code overloads, so their failures become an error object rather than an exception.
json get_model_storage_stats(const std::string& text) {
    fs::path path = utils::utf8_to_path(text);
    std::error_code ec;
    if (path.empty()) {
        path = fs::current_path(ec);
        if (ec) {
            LOG_WARNING("Server") << "Unable to resolve current path for model storage stats: " << ec.message();
            return model_storage_error("", "Unable to resolve current path: " + ec.message());
        }
    } else if (!path.is_absolute()) {
        path = fs::absolute(path, ec);
        if (ec) {
            LOG_WARNING("Server") << "Unable to resolve model storage path " << text << ": " << ec.message();
            return model_storage_error("", "Unable to resolve model storage path: " + ec.message());
        }
    }
    // Resolves "." and ".." in the text alone, so "/data/models/../cache" becomes "/data/cache".
    // Without this the walk below would step through "/data/models/..", whose parent is not the
    // directory above it.
    path = path.lexically_normal();
    fs::path probe = path;
    // Climbs to the nearest existing ancestor, as fs::space needs a path that exists. If just
    // "/data" exists, "/data/models/hub" is tried first, then "/data/models", and the walk stops
    // at "/data". The answer still names the full path, since only probe moves.
    while (!probe.empty()) {
        ec.clear();
        // Does not follow a link in the last component, so a link with a missing target counts as
        // present. The walk then stops there instead of climbing on and measuring the drive that
        // merely holds the link.
        const fs::file_status status = fs::symlink_status(probe, ec);
        if (!ec && status.type() != fs::file_type::not_found) break;
        if (ec && !is_absent(ec)) {
            LOG_WARNING("Server") << "Unable to inspect model storage path " << utils::path_to_utf8(probe) << ": "
                                  << ec.message();
            return model_storage_error(path, "Unable to inspect model storage path: " + ec.message());
        }
        const fs::path parent = probe.parent_path();
        // A root is its own parent, so without this test the loop would not end when even the root
        // is missing, such as an unplugged drive.
        if (parent == probe) break;
        probe = parent;
    }
    const fs::space_info space = fs::space(probe, ec);
    if (ec) {
        LOG_WARNING("Server") << "Unable to read model storage stats for " << utils::path_to_utf8(probe) << ": "
                              << ec.message();
        return model_storage_error(path, "Unable to read model storage stats: " + ec.message());
    }
    // Uses what this process may write, not the raw free space, so space reserved by the system
    // counts as used: 500 in total with 120 available gives 380 used. The cap at capacity keeps
    // the unsigned subtraction below from wrapping around.
    const uintmax_t free = std::min(space.available, space.capacity);
    return {{"path", utils::path_to_utf8(path)},
            {"used_bytes", space.capacity - free},
            {"total_bytes", space.capacity},
            {"free_bytes", free}};
}

RouteRecord make_system_info_route() { return {.spec = system_info_spec(), .handle = handle_system_info}; }

}  // namespace nimbo
