/*
 * Turns a route declared as data into a route object, choosing between a plain handler and the
 * stepwise model route by which function the record holds. Both adapters own what they move out of
 * the record and pass the server context to its functions on each call.
 */
#include "server/core/route_record.h"

#include <memory>
#include <stdexcept>
#include <utility>

#include "server/core/api_route.h"
#include "server/core/route_helpers.h"

namespace nimbo {

namespace {

class RecordRoute final : public ApiRoute {
public:
    RecordRoute(RouteRecord record, ServerContext* context)
        : ApiRoute(context, record.failure), spec_(std::move(record.spec)), handle_(std::move(record.handle)) {}

    RouteSpec spec() const override { return spec_; }
    void handle(RouteRequest& request, httplib::Response& response) override { handle_(ctx, request, response); }

private:
    const RouteSpec spec_;
    const RouteHandler handle_;
};

class ModelRecordRoute final : public ModelRoute {
public:
    ModelRecordRoute(RouteRecord record, ServerContext* context)
        : ModelRoute(context, record.failure), spec_(std::move(record.spec)), steps_(std::move(record.model)) {}

    RouteSpec spec() const override { return spec_; }
    const RouteArg& model_arg() const override { return steps_.model_arg ? *steps_.model_arg : kModelArg; }
    bool validate(RouteRequest& request, httplib::Response& response) override {
        // The type check comes first, so a custom validate does not see a model already refused.
        // Without a context there is no router to ask, and the check is skipped.
        if (steps_.served && ctx && !serves_model_type(*ctx, request.model, *steps_.served, response)) return false;
        return !steps_.validate || steps_.validate(ctx, request, response);
    }
    void run(RouteRequest& request, httplib::Response& response) override { steps_.run(ctx, request, response); }
    std::pair<std::string, std::string> span_kind() const override { return steps_.span; }
    std::optional<utils::ForwardedBody::Target> body_forward_target(const std::string& model) const override {
        return steps_.forward ? steps_.forward(ctx, model) : std::nullopt;
    }

private:
    const RouteSpec spec_;
    const ModelSteps steps_;
};

}  // namespace

std::unique_ptr<ApiRoute> make_record_route(RouteRecord record, ServerContext* ctx) {
    // The two negations are equal when both functions are set or both are empty, and either case
    // throws. Past this line exactly one is set, so testing model.run alone picks the class.
    if (!record.handle == !record.model.run) {
        throw std::logic_error("Route '" + record.spec.id + "' needs a handler or a model run, and not both");
    }
    if (record.model.run) return std::make_unique<ModelRecordRoute>(std::move(record), ctx);
    return std::make_unique<RecordRoute>(std::move(record), ctx);
}

}  // namespace nimbo
