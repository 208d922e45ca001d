/*
 * Carries images into a request and backend replies out of it. Uploaded form files become base64
 * members of the JSON body, and a reply is sent on as it came, with the status depending on an
 * "error" member. The remaining functions build the schemas and error lists that document these
 * routes, and should change together with the checks they describe.
 */
#include "server/services/image_responses.h"

#include <algorithm>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/core/error_bodies.h"
#include "server/core/route_docs.h"
#include "server/core/route_request.h"
#include "server/utils/json/json_file.h"
#include "server/utils/log/log.h"
#include "server/utils/text/utf8.h"

namespace nimbo {

namespace {

using json = nlohmann::json;

// Replies may hold invalid UTF-8, which is replaced here because dump would otherwise throw.
std::string dump_safe(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::vector<std::string> field_names(const RouteArg& arg) {
    std::vector<std::string> names{arg.name};
    names.insert(names.end(), arg.aliases.begin(), arg.aliases.end());
    return names;
}

bool is_one_of(const std::string& field, const std::vector<std::string>& names) {
    return std::find(names.begin(), names.end(), field) != names.end();
}

// Parsed on each call of image_response_schema(), where a syntax slip in this text would throw.
constexpr const char* kImageResponseSchema = R"({
  "type": "object",
  "required": ["created", "data"],
  "properties": {
    "created": {"type": "integer", "description": "Unix timestamp of when the image was generated."},
    "data": {
      "type": "array",
      "description": "The generated images, one entry per image.",
      "items": {
        "type": "object",
        "required": ["b64_json"],
        "properties": {"b64_json": {"type": "string", "description": "Base64-encoded PNG."}}
      }
    },
    "output_format": {
      "type": "string",
      "description": "File format of the images, such as `png`, when the backend reports it."
    }
  }
})";

}  // namespace

bool attach_form_image(RouteRequest& request, httplib::Response& response, const RouteArg& image_arg, bool multiple) {
    const std::vector<std::string> names = field_names(image_arg);
    const auto& files = request.request->files;
    if (multiple) {
        // Counts names, not files: two files under "image" make 1 and pass, one each under "image"
        // and "image[]" make 2 and are refused.
        const auto used = std::count_if(names.begin(), names.end(),
                                        [&files](const std::string& name) { return files.count(name) > 0; });
        if (used >= 2) {
            write_openai_error(response, kImageFormBothError, "Use either 'image' or 'image[]', not both",
                               "invalid_request_error");
            // The response is already filled in and the body still untouched, so the caller only
            // has to return.
            return false;
        }
    }
    json images = json::array();
    bool first = true;
    for (const auto& [field, part] : files) {
        if (!is_one_of(field, names)) continue;
        std::string data = utils::base64_encode(part.content);
        // Names and types come from the client's part headers, in any bytes.
        const std::string filename = utils::valid_utf8(part.filename);
        const std::string content_type = utils::valid_utf8(part.content_type);
        LOG_INFO("Server") << "Image file: " << log::excerpt(part.filename) << " (" << part.content.size() << " bytes)";
        if (first) {
            // Copied, not moved, because the same data is moved into the list further down.
            request.body["image_data"] = data;
            request.body["image_filename"] = filename;
            request.body["image_content_type"] = content_type;
            first = false;
        }
        // Leaves before "image_files" is set, so a single upload is described by the three
        // "image_" members alone.
        if (!multiple) return true;
        images.push_back({{"data", std::move(data)}, {"filename", filename}, {"content_type", content_type}});
    }
    // Reached with no matching file too, whatever the value of `multiple`; the array is then
    // empty.
    request.body["image_files"] = std::move(images);
    return true;
}

void write_image_backend_response(const json& reply, httplib::Response& response) {
    if (reply.is_object() && reply.contains("error")) {
        LOG_ERROR("Server") << "Image backend error: " << log::excerpt(dump_safe(reply), log::kMaxQuotedMessage);
        // Without an error the status is left alone, and httplib then answers 200. Only the log
        // entry is shortened; the client gets the full reply.
        response.status = kImageBackendError.status;
    }
    response.set_content(dump_safe(reply), "application/json");
}

json image_response_schema() { return json::parse(kImageResponseSchema); }

json image_generation_response_schema() {
    json schema = image_response_schema();
    // The path has to match the schema text above, since operator[] creates a missing member
    // instead of failing. "required" is not extended, which keeps the new member optional.
    schema["properties"]["data"]["items"]["properties"]["generation_info"] = {
        {"type", "object"},
        {"description", "Optional generation parameters and model metadata reported by the image backend."}};
    return schema;
}

std::vector<RouteErrorDoc> image_form_error_docs(bool multiple) {
    // Matches attach_form_image, which refuses files under two names only with `multiple`.
    if (!multiple) return {};
    return {kImageFormBothError};
}

std::vector<RouteErrorDoc> image_route_error_docs() { return {kImageReplyParseError, kUnexpectedError}; }

std::vector<RouteErrorDoc> form_image_route_error_docs(bool multiple) {
    return concat_error_docs(
        {{kNotMultipartError, kMissingArgumentError, kInvalidArgumentError, kNotImageModelError, kImageBackendError},
         image_form_error_docs(multiple),
         image_route_error_docs()});
}

}  // namespace nimbo
