/*
 * Takes an HTTP request through a route and turns failures into answers. Requests whose body is
 * already read and requests whose body is still arriving meet in dispatch_bound, which binds the
 * path and the body, opens the call record and calls handle. For model routes, handle then
 * resolves the model's name, validates, loads the model and runs the route. A step that returns
 * false ends the request, with its answer left to that step. Exceptions are offered to
 * write_exception, and those it declines are thrown on to the caller.
 */
#include "server/core/api_route.h"

#include <httplib.h>

#include <optional>

#include "server/core/arriving_body.h"
#include "server/front/request_context.h"
#include "server/models/model_manager.h"
#include "server/router/router.h"
#include "server/services/model_loader.h"
#include "server/telemetry/inference_span.h"
#include "server/utils/http/json_long_strings.h"
#include "server/utils/log/log.h"

namespace nimbo {

namespace {

// The record of the request's model, for its body's paths; null when none is found.
std::shared_ptr<const ModelInfo> model_info_of(const ServerContext* ctx, const RouteRequest& request) {
    // A lookup already made for this model is reused, which spares a second search; its info is
    // returned as it is, even if null.
    if (const models::ModelLookup* lookup = request.call.looked_up(request.model)) return lookup->info;
    // The record only helps to treat the body's long strings, so a failed search gives null and
    // does not end the request.
    try {
        if (ctx && ctx->model_manager) return ctx->model_manager->find_model_info(request.model);
    } catch (const std::exception&) {}
    return nullptr;
}

}  // namespace

// The flag is true unless a context exists and has `plain_paths` set; a route without a context
// therefore behaves like one with the setting off.
ArrivingBody ApiRoute::arriving_body() const { return ArrivingBody(!(ctx && ctx->plain_paths)); }

void ApiRoute::dispatch(const RouteSpec& spec, const httplib::Request& request, httplib::Response& response,
                        const std::vector<std::string>* path_groups, const CallRecord* caller) {
    dispatch_bound({.spec = spec, .path_groups = path_groups, .caller = caller}, request, response, arriving_body());
}

// By default no model's body is forwarded while it arrives.
std::optional<utils::ForwardedBody::Target> ApiRoute::body_forward_target(const std::string&) const {
    return std::nullopt;
}

void ApiRoute::dispatch_arriving(const RouteSpec& spec, const httplib::Request& request, httplib::Response& response,
                                 const httplib::ContentReader& reader) {
    // The library's request is its own, not const, and lives until the answer
    // is written: the body goes where the library's own reading puts it, so
    // long strings resolved while a stream is written still point into it.
    auto& read = const_cast<httplib::Request&>(request);
    ArrivingBody body = arriving_body();
    // The callback lets the reader ask for a target once it knows the model, before the whole body
    // is in. On false nothing more is done here, and the response stays as the reader left it.
    if (!body.read(reader, read, response, [this](const std::string& model) { return body_forward_target(model); }))
        return;
    dispatch_bound({.spec = spec}, request, response, std::move(body));
}

void ApiRoute::dispatch_bound(const Bound& how, const httplib::Request& request, httplib::Response& response,
                              ArrivingBody body) {
    // A request that came through no connection (made in process, or by a
    // test) has a record of its own for the route's life.
    std::optional<RequestContext> own;
    // Declared after `own` so that it is destroyed first: it refers to the context that `own`
    // holds. When a context is already being served, both stay empty and that one is used.
    std::optional<RequestContext::Serving> serving;
    if (!RequestContext::serving()) serving.emplace(own.emplace());
    const RouteSpec& spec = how.spec;
    const std::vector<std::string>* path_groups = how.path_groups;
    RouteRequest bound(request, spec, std::move(body));
    if (path_groups) {
        bound.path_groups = *path_groups;
    } else {
        // Starts at 1 because entry 0 of a regex match is the whole path; a pattern with two
        // groups has three entries and gives two path groups.
        for (std::size_t i = 1; i < request.matches.size(); ++i) bound.path_groups.push_back(request.matches[i].str());
    }
    // Needs the path groups filled in above. A bad path is answered before the body is parsed, so
    // it takes precedence over bad JSON.
    bound.collect_params();
    if (!bound.invalid_path_message.empty()) {
        write_error(response, spec.error_format, kInvalidArgumentError, bound.invalid_path_message);
        return;
    }

    switch (spec.request_format) {
    case RequestFormat::Json:
    case RequestFormat::OptionalJson: {
        // The form's parts went to its files, leaving no text: not an empty body.
        // (The type is looked at only then: its copy would cost every request an allocation.)
        if (request.body.empty() && request.is_multipart_form_data()) {
            write_error(response, spec.error_format, kInvalidJsonError,
                        "Request body must be a JSON object, not a multipart/form-data form");
            return;
        }
        if (!bound.arriving.parse(spec, request.body, bound.body, response)) return;
        // Valid JSON can still be an array or a number: [1, 2] parses but is refused here, since
        // later steps look up members by name.
        if (!bound.body.is_object()) {
            write_error(response, spec.error_format, kInvalidJsonError, "Request body must be a JSON object");
            return;
        }
        if (!bound.bind_arguments(response, false)) return;
        break;
    }
    case RequestFormat::Raw:
        if (!bound.bind_arguments(response, true)) return;
        break;
    // Nothing is bound yet: ModelRoute::handle reads the form itself, inside its own try block.
    case RequestFormat::Form:
        break;
    }
    // Backend calls of every route stop once the client has gone.
    open_call_record(bound, how.caller);
    // A borrowed pointer: `bound.arriving` keeps the ownership, so the call must not use it after
    // this function returns.
    bound.call.long_strings = bound.arriving.long_strings().get();
    try {
        handle(bound, response);
    } catch (const std::exception& e) {
        // A bare throw passes on the same exception with its full type, for the caller of dispatch
        // to deal with.
        if (!write_exception(bound, e, response)) throw;
    }
}

// Returns true only after writing an answer. Exceptions without a kind, and kinds that map to the
// status of kUnexpectedError, give false with the response untouched, so that the route's own
// fallback can word them.
bool answer_by_kind(const RouteRequest& request, const std::exception& error, httplib::Response& response,
                    const std::string* message) {
    const auto* typed = dynamic_cast<const NimboException*>(&error);
    if (!typed || http_status(typed->kind()) == kUnexpectedError.status) return false;
    // The answer's record says why (note_request_failure), at its status's level.
    if (typed->kind() == ErrorKind::RouterResidencyConflict) {
        // The conflict has a fixed body, so neither `message` nor the route's error format has a
        // say in it.
        write_residency_conflict(error, response);
        return true;
    }
    write_kind_error(response, request.spec->error_format, *typed, message ? *message : typed->message());
    return true;
}

// Writes an answer in each case: by the error's kind if that has a status of its own, otherwise
// with the route's fallback. `message` replaces the exception's text either way, except for a
// residency conflict.
void write_failure(const RouteRequest& request, const std::exception& error, httplib::Response& response,
                   const RouteErrorDoc& fallback, const std::string& message, const char* openai_type) {
    if (answer_by_kind(request, error, response, &message)) return;
    if (request.spec->error_format == ErrorFormat::OpenAi)
        return write_openai_error(response, fallback, message, openai_type);
    write_error(response, request.spec->error_format, fallback, message);
}

// Goes by the kind alone; a status that a route sets for JSON errors through FailureReply is not
// reflected here.
int failure_status(const std::exception& error) {
    const auto* typed = dynamic_cast<const NimboException*>(&error);
    return typed ? http_status(typed->kind()) : kUnexpectedError.status.value;
}

// The order decides the answer: first the error's kind, then the route's reply for JSON errors,
// then the general one. False means that nothing was written and the caller has to throw on.
bool write_exception_reply(const RouteRequest& request, const std::exception& error, httplib::Response& response,
                           const FailureReply& failure) {
    if (answer_by_kind(request, error, response)) return true;
    if (failure.json_failure && dynamic_cast<const nlohmann::json::exception*>(&error)) {
        write_openai_error(response, *failure.json_failure, std::string("Invalid JSON: ") + error.what(),
                           "invalid_request_error");
        return true;
    }
    // A failure with a kind is meant to be read; one without only where the route says so.
    const auto* typed = dynamic_cast<const NimboException*>(&error);
    if (!failure.with_message && !typed) return false;
    if (failure.openai_type) {
        // A typed error that gets this far already maps to the status of kUnexpectedError, so
        // using that status here loses nothing.
        write_openai_error(response, kUnexpectedError, error.what(), failure.openai_type);
    } else if (failure.with_message) {
        write_plain_error(response, kUnexpectedError, error.what());
    } else {
        // `typed` cannot be null here: without `with_message`, an untyped error has already
        // returned false above.
        write_kind_error(response, request.spec->error_format, *typed, typed->message());
    }
    return true;
}

bool ApiRoute::write_exception(const RouteRequest& request, const std::exception& error,
                               httplib::Response& response) const {
    return write_exception_reply(request, error, response, failure_);
}

// Accepts each request by default. A route that returns false has to write the answer first,
// because handle then simply returns.
bool ModelRoute::validate(RouteRequest&, httplib::Response&) { return true; }

void ModelRoute::handle(RouteRequest& request, httplib::Response& response) {
    try {
        // The form has to be read before the model argument is looked up, since the model's name
        // may be one of its fields.
        if (request.spec->request_format == RequestFormat::Form && !read_multipart_form(*this, request, response)) {
            return;
        }
        const RouteArg& arg = model_arg();
        const nlohmann::json& value = request.get(arg);
        if (value.is_string()) {
            request.call.model_lookup = look_up_model(ctx, value.get_ref<const std::string&>(), true);
            request.model = request.call.model_lookup.name;
            // When the lookup resolves the name to another one, the body is rewritten to match,
            // and changed() records that it no longer equals the text that arrived. `value` may
            // refer into the body, so it is not read after the assignment.
            if (request.body.is_object() && value.get_ref<const std::string&>() != request.model) {
                request.body[arg.name] = request.model;
                request.arriving.changed();
            }
        }
        // Comes after the lookup because the model's record is needed. The record is held only for
        // the duration of this call, so the callee must not keep the raw pointer.
        if (request.arriving.long_strings())
            request.arriving.keep_long_strings_for(model_info_of(ctx, request).get(), request.body);
        if (!validate(request, response)) return;
        // Checked after validate, so a route's own complaint about the request is given before the
        // one about a missing model.
        if (!request.has_arg(arg)) {
            write_openai_error(response, kNoModelError, "Missing '" + arg.name + "' field in request",
                               "invalid_request_error");
            return;
        }
        // With `skip_load` set, the request goes straight to run, without a load or a span from
        // here.
        if (!request.skip_load) {
            std::shared_ptr<telemetry::InferenceSpan> span;
            // The span's names are built only for a span that is wanted.
            if (telemetry::inference_spans_wanted()) {
                const auto [kind, operation] = span_kind();
                // An empty kind means that the route has no span; `span` then stays null, which is
                // why each later use tests it.
                if (!kind.empty())
                    span = telemetry::start_inference_span(kind, operation, request.model, request.body,
                                                           request.call.telemetry);
            }
            if (span) span->apply_route_attributes(request.call.telemetry);
            // Load failures are caught here, apart from the outer handler, so that the loader
            // words them instead of the route's general reply. The load options are read inside
            // the block too, so an error in them is answered the same way.
            try {
                if (!ctx || !ctx->model_loader) throw std::runtime_error("No model loader is available");
                const nlohmann::json options = load_options_from_request(request.get(kCtxSizeExtensionArg));
                if (const models::ModelLookup* lookup = request.call.looked_up(request.model)) {
                    ctx->model_loader->ensure_loaded(*lookup, options, request.call);
                } else {
                    ctx->model_loader->ensure_loaded(request.model, options, request.call);
                }
            } catch (const std::exception& e) {
                // The answer's record says why, once (note_request_failure).
                const std::string message = e.what();
                if (ctx && ctx->model_loader) {
                    ctx->model_loader->write_load_error(response, request.model, e);
                } else {
                    write_plain_error(response, kUnexpectedError, message);
                }
                // Ends the span with the reason, as the return below skips run.
                if (span) span->end(message);
                return;
            }
            if (span) span->mark_loaded();
        }
        run(request, response);
    } catch (const std::exception& e) {
        // If this declines, dispatch_bound catches the rethrown exception and offers it to
        // write_exception again before passing it on.
        if (!write_exception(request, e, response)) throw;
    }
}

void write_residency_conflict(const std::exception& error, httplib::Response& response) {
    note_request_failure(error.what());
    const nlohmann::json body = {{"error",
                                  {{"code", "router_residency_conflict"},
                                   {"message", error.what()},
                                   {"param", "model"},
                                   {"type", "router_residency_conflict"}}}};
    response.status = kResidencyConflictError.status;
    // Invalid UTF-8 in the message is replaced; the default handling would throw while the error
    // answer is being written.
    response.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

}  // namespace nimbo
