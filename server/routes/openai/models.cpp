// GET models: the OpenAI-style model list.

#include <httplib.h>

#include "server/models/model_manager.h"
#include "server/routes/openai/model_routes.h"
#include "server/services/model_json_view.h"
#include "server/utils/log.h"

namespace nimbo {

namespace {

using json = nlohmann::json;

const RouteArg kShowAllArg{"show_all",
                           ArgIn::Query,
                           json::parse(R"({"type": "boolean"})"),
                           false,
                           Support::Available,
                           "`true` also lists catalog models that are not downloaded. Defaults to `false`, which lists "
                           "downloaded models only.",
                           {},
                           false};

json model_list_schema() {
    json schema = json::parse(R"({
  "type": "object",
  "required": ["object", "data"],
  "properties": {
    "object": {"const": "list", "description": "Always the string `list`."},
    "data": {"type": "array", "description": "The model objects."}
  }
})");
    schema["properties"]["data"]["items"] = model_object_schema();
    return schema;
}

class ModelsRoute : public ApiRoute {
public:
    using ApiRoute::ApiRoute;

    RouteSpec spec() const override {
        RouteSpec s;
        s.id = "openai.models";
        s.methods = {"GET"};
        s.paths = {"models"};
        s.summary = "List the server's models";
        s.modality = "n/a";
        s.description = "Lists the models available on the server, in OpenAI's format extended with the fields "
                        "described below.";
        s.notes = {"A model alias whose target is listed appears too, as a copy of the target with the alias as its "
                   "`id`.",
                   "With cloud providers configured, their models are listed too, with `recipe: \"cloud\"`, a "
                   "`cloud_provider` field and an id prefixed by the provider, such as `openrouter.gpt-4o`. Models of "
                   "providers with the `openai` wire format accept chat completions and completions requests; those "
                   "of `anthropic`-wire providers are served through [`POST "
                   "/v1/messages`](./anthropic.md#post-v1messages). See [Cloud "
                   "offload](../guide/configuration/cloud.md).",
                   "`HEAD` returns `200 OK` with an empty body."};
        s.args = {kShowAllArg, kIncludePathsArg};
        s.responses = {{ResponseFormat::Json, model_list_schema()}};
        s.examples = {RouteExample{.format = ResponseFormat::Json, .args = json::object()}};
        s.error_format = ErrorFormat::Plain;
        s.request_format = RequestFormat::Raw;
        return s;
    }

    void handle(RouteRequest& request, httplib::Response& response) override {
        if (request.request->method == "HEAD") {
            response.status = 200;
            return;
        }
        const ModelManager& models = *ctx->model_manager;
        const bool include_paths = bool_arg(request, kIncludePathsArg);
        const auto listed = bool_arg(request, kShowAllArg) ? models.get_models() : models.get_downloaded_models();
        json data = json::array();
        for (const auto& [name, model] : models.list_entries_with_aliases(listed)) {
            // One row that cannot be shown must not take the whole list away from every client.
            try {
                data.push_back(ctx->model_json_view->model_to_json(name, *model, 0, include_paths));
            } catch (const std::exception& e) {
                LOG_WARNING("Server") << "Model '" << name << "' is left out of the model list: " << e.what();
            }
        }
        const json body = {{"data", std::move(data)}, {"object", "list"}};
        response.status = 200;
        response.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
    }
};

}  // namespace

std::unique_ptr<ApiRoute> make_models_route(ServerContext* context) { return std::make_unique<ModelsRoute>(context); }

}  // namespace nimbo
