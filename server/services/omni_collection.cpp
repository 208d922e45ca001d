/*
 * Decides whether a model is an omni collection and, if so, answers a chat request through a
 * CollectionOrchestrator. The collection's info is read first, then its components are loaded, and
 * only then does the body's "stream" choose between an event stream and a single JSON answer. Both
 * paths give the orchestrator the same kind of load callback and the request's call record, whose
 * cancel member also goes to each load.
 */
#include "server/services/omni_collection.h"

#include <httplib.h>

#include "server/core/backend_replies.h"
#include "server/core/route_docs.h"
#include "server/core/route_request.h"
#include "server/models/model_manager.h"
#include "server/recipes/recipe_catalog.h"
#include "server/services/collection_orchestrator/collection_orchestrator.h"
#include "server/services/model_loader.h"
#include "server/utils/log/log.h"

namespace nimbo {

namespace {

using json = nlohmann::json;

// Components load on first use with their saved options, for the request of
// `call`, which outlives the loader.
CollectionOrchestrator::EnsureModelLoaded loader_of(ModelLoader* loader, const CallRecord& call) {
    // The loader pointer is copied but the call record is captured by reference, so the returned
    // function must not be kept beyond that record.
    return [loader, &call](const std::string& model) {
        loader->ensure_loaded(model, json::object(), {}, {.caller = &call.cancel});
    };
}

// A missing member or a body that is not an object means no streaming. The contains test has to
// come first, because operator[] on a const JSON object requires the key to exist.
bool wants_stream(const json& body) {
    // A "stream" that is not a boolean (null included) throws the JSON type error.
    return body.is_object() && body.contains("stream") && body["stream"].get<bool>();
}

}  // namespace

bool is_omni_collection(const ServerContext& context, const std::string& model) {
    if (model.empty() || context.model_manager == nullptr) return false;
    try {
        // An entry without info gives false here; the catch below turns a throwing lookup into the
        // same answer.
        const auto info = context.model_manager->find_model_info(model);
        return info && backends::is_omni_recipe(info->recipe);
    } catch (const std::exception& e) {
        LOG_DEBUG("Server") << "Collection check failed for '" << log::excerpt(model)
                            << "': " << log::excerpt(e.what(), log::kMaxQuotedMessage);
        return false;
    }
}

bool is_omni_collection(const ServerContext& context, const RouteRequest& request) {
    // A null record means nothing usable was looked up for this name, so the lookup by name runs
    // instead. A record without info is final and gives false with no second lookup.
    const models::ModelLookup* lookup = request.call.looked_up(request.model);
    if (!lookup) return is_omni_collection(context, request.model);
    return lookup->info && backends::is_omni_recipe(lookup->info->recipe);
}

void run_omni_collection(const ServerContext& context, RouteRequest& request, httplib::Response& response) {
    // Stands outside the try, so a failed lookup leaves as an exception instead of being written
    // as a load error.
    const ModelInfo collection = context.model_manager->get_model_info(request.model);
    try {
        context.model_loader->ensure_collection_loaded(collection, &request.call.cancel);
    } catch (const std::exception& e) {
        // The answer's record says why, once (note_request_failure).
        context.model_loader->write_load_error(response, collection.name, e);
        return;
    }
    // Evaluated before any part of an answer is written, so a type error from "stream" can still
    // reach the caller as an exception.
    if (wants_stream(request.body)) {
        LOG_INFO("Server") << log::excerpt(request.request->method) << " " << log::excerpt(request.request->path)
                           << " - Collection (streaming): " << collection.name;
        // The callback owns copies of the body and the collection and copies the three pointers
        // out of the context, so it refers to none of this function's locals. What the pointers
        // refer to must live until the stream ends.
        begin_sse_response(
            request, response,
            [body = request.body, collection, router = context.router, models = context.model_manager,
             loader = context.model_loader](const std::string&, httplib::DataSink& sink, CallRecord& call) {
                CollectionOrchestrator orchestrator(router, models, loader_of(loader, call), call);
                // An exception here ends the callback normally after a log entry; it does not
                // travel on into the code that drives the stream.
                try {
                    orchestrator.run_streaming(body, collection, sink);
                } catch (const std::exception& e) {
                    LOG_ERROR("Server") << "Collection streaming failed: "
                                        << log::excerpt(e.what(), log::kMaxQuotedMessage);
                }
            },
            "text/event-stream");
        return;
    }
    LOG_INFO("Server") << log::excerpt(request.request->method) << " " << log::excerpt(request.request->path)
                       << " - Collection: " << collection.name;
    CollectionOrchestrator orchestrator(context.router, context.model_manager,
                                        loader_of(context.model_loader, request.call), request.call);
    const json answer = orchestrator.run(request.body, collection);
    // The orchestrator can report failure as a returned object with an "error" member, not only by
    // throwing; such an answer must not go out with status 200.
    if (answer.is_object() && answer.contains("error")) {
        write_backend_response(answer, response, kBackendError);
        return;
    }
    response.status = 200;
    // With the replace handler, invalid UTF-8 in the answer becomes the replacement character; the
    // default handler would throw from dump.
    response.set_content(answer.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

}  // namespace nimbo
