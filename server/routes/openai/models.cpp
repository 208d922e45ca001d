// GET models: the OpenAI-style model list.

#include <httplib.h>

#include <memory>
#include <string>

#include "server/core/route_schemas.h"
#include "server/routes/openai/model_routes.h"
#include "server/services/model_json_view.h"
#include "server/services/model_list.h"

namespace nimbo {

namespace {

const RouteArg kShowAllArg = query_arg("show_all", kBooleanSchema,
                                       "`true` also lists catalog models that are not downloaded. Defaults to `false`, "
                                       "which lists downloaded models only.");

json model_list_schema() {
    return object_schema({{"object", described(const_schema("list"), "Always the string `list`.")},
                          {"data", described(array_schema(model_object_schema()), "The model objects.")}},
                         {"object", "data"});
}

// A HEAD is answered as the GET is, so that its Content-Length is the list's;
// the library sends no body with it.
void answer_model_list(ServerContext* ctx, ModelList& list, RouteRequest& request, httplib::Response& response) {
    std::shared_ptr<const std::string> body =
        list.body(*ctx->model_json_view,
                  {.show_all = bool_arg(request, kShowAllArg), .include_paths = bool_arg(request, kIncludePathsArg)});
    response.status = 200;
    response.set_content("", 0, "application/json");
    const httplib::Request& http = *request.request;
    // The front cuts ranges only from a body it holds, so such answers copy
    // the list; every other one is sent from the shared text itself: the list
    // of a large model set runs to megabytes.
    if (http.has_header("Range")) {
        response.body = *body;
        return;
    }
    const size_t size = body->size();
    response.headers.erase("Content-Type");  // set again with the provider
    response.set_content_provider(size, "application/json",
                                  [body](size_t offset, size_t length, httplib::DataSink& sink) {
                                      return sink.write(body->data() + offset, length);
                                  });
}

}  // namespace

RouteRecord make_models_route() {
    // The rows and bodies the list keeps as text between requests.
    auto list = std::make_shared<ModelList>();
    return {
        .spec =
            {
                .id = "openai.models",
                .methods = {"GET"},
                .paths = {"models"},
                .args = {kShowAllArg, kIncludePathsArg},
                .responses = {{ResponseFormat::Json, model_list_schema()}},
                .request_format = RequestFormat::Raw,
            },
        .handle = [list](ServerContext* ctx, RouteRequest& request,
                         httplib::Response& response) { answer_model_list(ctx, *list, request, response); },
    };
}

}  // namespace nimbo
