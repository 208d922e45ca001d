// POST /api/pull and DELETE /api/delete: the Ollama-style routes that change
// the model store. A pull downloads (or updates) a model the model set
// already knows and reports progress as newline-delimited JSON; a delete
// removes a model's files, unloading it first. Neither follows an alias.

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/core/backend_replies.h"
#include "server/core/route_helpers.h"
#include "server/core/route_schemas.h"
#include "server/models/model_manager.h"
#include "server/models/store/alias_manager.h"
#include "server/recipes/artifact_services.h"
#include "server/routes/ollama/ollama_route_helpers.h"
#include "server/routes/ollama/ollama_routes.h"
#include "server/services/gateway_conversion/gateway_errors.h"
#include "server/services/gateway_conversion/ollama_conversion.h"
#include "server/services/model_registration.h"
#include "server/utils/log/log.h"

namespace nimbo {

namespace {

inline const RouteErrorDoc kPullFailedError{ErrorKind::Internal, "", "A non-streaming download fails"};

using AliasRefusal = std::string (*)(const std::string& alias, const std::string& target);

// The model a pull or delete acts on: the name as sent when it is a model,
// else without ":latest". Nothing, after a 404 naming the model it stands
// for, for an alias: show and chat follow it, so "not found" would mislead.
std::optional<std::string> target_name(const ServerContext& ctx, const RouteRequest& request,
                                       httplib::Response& response, AliasRefusal refusal) {
    const std::string name = json_string_or(request, kOllamaModelArg, "");
    if (ctx.model_manager->model_exists(name)) return name;
    if (const auto target = ctx.model_manager->resolve_alias(name)) {
        write_plain_error(response, kGatewayUnknownModelError, refusal(name, *target));
        return std::nullopt;
    }
    return strip_latest_tag(name);
}

bool write_ndjson_line(httplib::DataSink& sink, const json& line) {
    const std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    return sink.write(text.data(), text.size());
}

// The progress lines of a streamed pull, as Ollama clients draw them: each
// file under its own name with the size the plan gave it, and how much of it
// is here (an earlier transfer's part included), never less than told
// before. A transfer's own expectation is no file size: it is 0 before the
// file's body arrives.
class PullProgressLines {
public:
    // False (the client has gone) stops the download.
    bool report(httplib::DataSink& sink, const models::DownloadProgress& progress) {
        if (progress.complete || progress.file.empty()) return true;
        auto [it, first] = files_.try_emplace(progress.file);
        File& file = it->second;
        if (first) file.total = progress.bytes_total;
        const uint64_t here = progress.bytes_previously_downloaded + progress.bytes_downloaded;
        const uint64_t completed = std::max(file.completed, file.total > 0 ? std::min(here, file.total) : here);
        if (!first && completed == file.completed) return true;
        file.completed = completed;
        return write_ndjson_line(sink, {{"status", "downloading " + progress.file},
                                        {"digest", "sha256:" + progress.file},
                                        {"completed", completed},
                                        {"total", std::max(file.total, completed)}});
    }

private:
    struct File {
        uint64_t total = 0;
        uint64_t completed = 0;
    };
    std::map<std::string, File> files_;
};

void stream_pull(ModelManager& models, const std::string& model, httplib::DataSink& sink) {
    write_ndjson_line(sink, {{"status", "pulling manifest"}});
    PullProgressLines lines;
    std::atomic<bool> client_gone = false;
    try {
        (void)models.get_model_info(model);
        models.pull_model(model, json::object(),
                          {.progress =
                               [&](const models::DownloadProgress& progress) {
                                   client_gone = !lines.report(sink, progress);
                                   return !client_gone;
                               },
                           .is_admin = true});
        write_ndjson_line(sink, {{"status", "success"}});
    } catch (const std::exception& e) {
        // A client that went away stopped the download; nobody reads a last line.
        // A download another request cancelled (a delete) is a failure the client must read.
        if (!client_gone || !has_kind(e, ErrorKind::Cancelled)) write_ndjson_line(sink, {{"error", e.what()}});
    }
    sink.done();
}

RouteSpec pull_spec() {
    return ollama_route_spec(
        {.id = "ollama.pull",
         .methods = {"POST"},
         .paths = {"/api/pull"},
         .prefixes = PathScope::Root,
         .args = {kOllamaModelArg, kNdjsonStreamArg},
         .responses =
             {{ResponseFormat::JsonLines,
               described(
                   object_schema(
                       {{"status", described(kStringSchema, "`pulling manifest`, `downloading <file>`, or `success`.")},
                        {"digest", described(kStringSchema, "Download lines: `sha256:` followed by the file name.")},
                        {"completed", described(kIntegerSchema,
                                                "Download lines: bytes of the file here so far; never "
                                                "less than on the file's line before.")},
                        {"total", described(kIntegerSchema, "Download lines: the file's size in bytes.")},
                        {"error", described(kStringSchema, "Only on a failed download's last line.")}}),
                   "The first line is `pulling manifest`, then a line whenever a file grows, then one "
                   "`success` line.")},
              {ResponseFormat::Json, status_reply_schema("success")}},
         .errors = {kInvalidJsonError, kMissingArgumentError, kInvalidArgumentError, kGatewayUnknownModelError,
                    kOfflineError, kPullFailedError}});
}

void handle_pull(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    try {
        const auto model = target_name(*ctx, request, response, models::alias_pull_refusal);
        if (!model || !ollama_require_model(*ctx->model_manager, *model, response)) return;
        const bool stream = request.has_arg(kNdjsonStreamArg) ? request.get(kNdjsonStreamArg).get<bool>() : true;
        if (ModelRegistrationService::reject_if_offline(*ctx, response)) return;
        LOG_INFO(kOllamaTag) << "POST /api/pull - Pulling model: " << log::excerpt(*model);
        ModelManager* models = ctx->model_manager;
        if (stream) {
            begin_sse_response(
                request, response,
                [models, name = *model](const std::string&, httplib::DataSink& sink, CallRecord&) {
                    stream_pull(*models, name, sink);
                },
                kNdjsonContentType);
            return;
        }
        models->pull_model(*model, json::object(), {.is_admin = true});
        write_status_reply(response, "success");
    } catch (const std::exception& e) {
        write_failure(request, e, response, kPullFailedError, e.what());
    }
}

RouteSpec delete_spec() {
    return ollama_route_spec(
        {.id = "ollama.delete",
         .methods = {"DELETE"},
         .paths = {"/api/delete"},
         .prefixes = PathScope::Root,
         .args = {kOllamaModelArg},
         .responses = {{ResponseFormat::Empty, nullptr}},
         .errors = {kInvalidJsonError, kMissingArgumentError, kInvalidArgumentError, kGatewayUnknownModelError,
                    kUserManagedFilesError, kDeleteFailedError, kDeleteBusyError}});
}

void handle_delete(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    std::optional<std::string> model;
    try {
        model = target_name(*ctx, request, response, models::alias_delete_refusal);
        if (!model) return;
        ModelRegistrationService::delete_model_files(*ctx, *model, request.call.cancel);
        response.status = 200;
    } catch (const std::exception& e) {
        respond_delete_error(e, *ctx->model_manager, model.value_or(""), kGatewayUnknownModelError, response);
    }
}

}  // namespace

RouteRecord make_ollama_pull_route() { return {.spec = pull_spec(), .handle = handle_pull}; }

RouteRecord make_ollama_delete_route() { return {.spec = delete_spec(), .handle = handle_delete}; }

}  // namespace nimbo
