#pragma once
// The video route group: POST videos queues a one-step "generate_video" job
// whose id is the video's; GET videos/{id}, GET videos/{id}/content and POST
// videos/{id}/cancel read, download and stop it through the job manager, so a
// video is also a job the job routes list and control.

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "server/core/api_route.h"
#include "server/server_context.h"

namespace nimbo {

class RouteRegistry;

// Adds create, status, content, cancel.
void register_video_routes(RouteRegistry& registry, ServerContext* context);

// The video's job as the job JSON without its media account (in the plain
// kind), or nothing when no video job has that id.
std::optional<nlohmann::json> find_video_job(const ServerContext& context, const std::string& id);

// The "id" argument of the three routes on "videos/{id}".
extern const RouteArg kVideoIdArg;
// A route on "videos/{id}": the record given, with what they share: the id
// argument, Plain errors, a Raw request, experimental.
RouteSpec video_id_route_spec(RouteSpec spec);
extern const RouteErrorDoc kVideoNotFoundError;
// 404 {"error": "unknown video"}.
void write_unknown_video(httplib::Response& response);

// The request's "id" argument; "" when it is not a text.
std::string requested_video_id(const RouteRequest& request);
// The job of the video the request's "id" names, as find_video_job; nothing,
// having answered write_unknown_video, when there is none.
std::optional<nlohmann::json> requested_video_job(const ServerContext& context, const RouteRequest& request,
                                                  httplib::Response& response);

}  // namespace nimbo
