#include "server/routes/openai/text/require_llm.h"

#include "server/core/error_bodies.h"
#include "server/router/router.h"
#include "server/routes/openai/text/text_routes.h"
#include "server/utils/log.h"

namespace nimbo {

bool require_llm(const Router& router, const std::string& model, const std::string& operation,
                 httplib::Response& response) {
    if (router.get_model_type(model) == ModelType::Llm) return true;
    LOG_ERROR("Server") << "Model does not support " << operation;
    write_openai_error(response, kNotAnLlmError,
                       "This model does not support " + operation + ". Only LLM models support this endpoint.",
                       "invalid_request_error");
    return false;
}

}  // namespace nimbo
