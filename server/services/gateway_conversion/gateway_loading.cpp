/*
 * Loads a gateway request's model and, when that fails, writes the error answer. The load is tried
 * first; a residency conflict has its own writer, and for other failures the name is looked up
 * afterwards, so an unknown model gets the 404 and a known one the loader's status. The lookup can
 * also be called alone, without a load.
 */
#include "server/services/gateway_conversion/gateway_loading.h"

#include <stdexcept>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/core/error_bodies.h"
#include "server/core/route_docs.h"
#include "server/models/model_manager.h"
#include "server/router/router.h"
#include "server/server_context.h"
#include "server/services/gateway_conversion/gateway_errors.h"
#include "server/services/model_loader.h"
#include "server/utils/log/log.h"

namespace nimbo {

namespace {

// The loader's status and code for the failure; its own answer is written
// into a scratch response so that the caller's format can be kept.
RouteErrorDoc loader_error_doc(const ModelLoader& loader, const std::string& model, const std::exception& failure) {
    httplib::Response scratch;
    loader.write_load_error(scratch, model, failure);
    // A fresh httplib response has status -1, so a loader that sets no status, or one below 400,
    // falls back to the documented load failure.
    RouteErrorDoc doc{scratch.status >= 400 ? scratch.status : kGatewayLoadFailedError.status.value, "", ""};
    // With exceptions off, a body that is not JSON parses to a discarded value. That is no object,
    // so the code stays empty.
    const nlohmann::json body = nlohmann::json::parse(scratch.body, nullptr, false);
    if (body.is_object() && body.contains("error") && body["error"].is_object()) {
        const auto code = body["error"].find("code");
        if (code != body["error"].end() && code->is_string()) doc.code = code->get<std::string>();
    }
    return doc;
}

void write_load_failure(const ServerContext& ctx, const std::string& model, const std::exception& failure,
                        ErrorFormat format, httplib::Response& response) {
    // This check must come first: it writes the whole answer itself, and a second write would
    // replace the 404.
    if (refuse_unknown_gateway_model(ctx, model, format, response)) return;
    // The answer's record says why, once (note_request_failure).
    const RouteErrorDoc doc = ctx.model_loader ? loader_error_doc(*ctx.model_loader, model, failure)
                                               : RouteErrorDoc{kGatewayLoadFailedError.status, "", ""};
    // Only the status and code come from the scratch response; the message is the exception's own
    // text.
    write_error(response, format, doc, failure.what());
}

}  // namespace

bool refuse_unknown_gateway_model(const ServerContext& ctx, const std::string& model, ErrorFormat format,
                                  httplib::Response& response) {
    // Without a model manager no name can be confirmed, so each one is answered as unknown.
    if (ctx.model_manager && ctx.model_manager->model_exists(model)) return false;
    // A mistyped name of a model that is here: pulling would not help.
    const std::vector<std::string> near =
        ctx.model_loader ? ctx.model_loader->near_model_names(model) : std::vector<std::string>();
    const std::string quoted = log::excerpt(model);
    std::string text = "model '" + quoted + "' not found, try pulling it first";
    if (!near.empty()) {
        text = "model '" + quoted + "' not found; did you mean '" + near.front() + "'";
        // The last name is joined with "or", the ones before it with commas: three near names read
        // 'a', 'b' or 'c'.
        for (size_t i = 1; i < near.size(); ++i) text += (i + 1 == near.size() ? " or '" : ", '") + near[i] + "'";
        text += "? GET /v1/models lists the models here";
    }
    write_error(response, format, kGatewayLoadError, text);
    return true;
}

bool ensure_loaded_for_gateway(const ServerContext& ctx, const GatewayLoad& load, httplib::Response& response) {
    try {
        // Thrown inside the try block so that a missing loader is answered like a failed load: 404
        // for an unknown name, otherwise the documented load failure with this text.
        if (!ctx.model_loader) throw std::runtime_error("No model loader is available");
        if (load.call)
            ctx.model_loader->ensure_loaded(load.model, load.options, *load.call);
        else
            ctx.model_loader->ensure_loaded(load.model, load.options);
        return true;
    } catch (const RouterResidencyConflictException& e) {
        // Handlers are tried in order, so this one stands before the general one to keep the
        // conflict's own answer.
        write_residency_conflict_error(e, load.format, response);
    } catch (const std::exception& e) {
        write_load_failure(ctx, load.model, e, load.format, response);
    }
    return false;
}

}  // namespace nimbo
