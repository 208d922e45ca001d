#include "server/services/omni_collection.h"

#include <httplib.h>

#include "server/core/error_bodies.h"
#include "server/core/route_request.h"
#include "server/models/model_manager.h"
#include "server/recipes/recipe_catalog.h"
#include "server/utils/log.h"

namespace nimbo {

namespace {

const RouteErrorDoc kOmniUnavailableError{501, "", "The model is an omni collection, whose tool loop is not built"};

}  // namespace

bool is_omni_collection(const ServerContext& context, const std::string& model) {
    try {
        return context.model_manager && context.model_manager->model_exists(model) &&
               backends::is_omni_recipe(context.model_manager->get_model_info(model).recipe);
    } catch (const std::exception& e) {
        LOG_WARNING("Server") << "Could not check whether '" << model << "' is an omni collection: " << e.what();
        return false;
    }
}

void run_omni_collection(const ServerContext&, RouteRequest& request, httplib::Response& response) {
    LOG_ERROR("Server") << "Omni collection '" << request.model << "' cannot run its tool loop on this server";
    write_openai_error(response, kOmniUnavailableError,
                       "Omni collection '" + request.model + "' cannot run: this server has no collection tool loop",
                       "not_implemented");
}

}  // namespace nimbo
