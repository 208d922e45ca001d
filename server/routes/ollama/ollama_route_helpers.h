#pragma once
// What the Ollama-style routes share: their log tag and fixed texts, the
// unload convention, the model name and load options of a request, compact
// JSON answers, and the newline-delimited JSON stream over the backend's
// OpenAI-style event stream.

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/core/route_decision.h"
#include "server/core/route_spec.h"
#include "server/services/gateway_conversion/openai_stream_relay.h"

namespace httplib {
struct Response;
}  // namespace httplib

namespace nimbo {

struct RouteRequest;
struct ServerContext;

inline constexpr const char* kOllamaTag = "OllamaApi";
inline constexpr const char* kOllamaCreatedAt = "2024-01-01T00:00:00Z";
inline constexpr const char* kNdjsonContentType = "application/x-ndjson";

// An Ollama route's description: the record given, with Plain errors.
RouteSpec ollama_route_spec(RouteSpec spec);

// The description of a text route (chat, generate): the record given (id,
// arguments), with the whole answer and the stream of lines (or the error
// line), and the errors: the framework's, the route's refusal of a model, the
// images and format refusals, the load failures, the backend's and an
// unexpected one.
RouteSpec ollama_text_route_spec(RouteSpec spec, const std::function<nlohmann::json(bool stream_line)>& schema,
                                 const RouteErrorDoc& refusal);

// The schema of a chat or generate answer, or of one line of its stream: an
// object with the required "model", "created_at" (always kOllamaCreatedAt)
// and "done", the route's own `properties` (which document "done") and the
// six count members of ollama_count_properties.
nlohmann::json ollama_text_answer_schema(const nlohmann::json& properties);

// A value of the JSON type given or null, which stands for absent, within the
// `bounds` given, such as {"minimum": 1}.
nlohmann::json ollama_nullable_schema(const char* type, nlohmann::json bounds);

// The schema of "options" on chat and generate: each sampling key Nimbari
// applies, and num_ctx, of its type and range (null stands for absent); other
// keys are ignored. `extra` adds members to its properties.
nlohmann::json ollama_options_schema(const nlohmann::json& extra);

// The sampling keys of the options schema at the top level, where they win
// over those of "options".
const std::vector<RouteArg>& ollama_top_level_sampling_args();
// The arguments given, then those sampling keys but the one named `except`.
std::vector<RouteArg> with_ollama_sampling_args(std::vector<RouteArg> args, const std::string& except = "");

inline const RouteErrorDoc kNoImagesError{ErrorKind::InvalidRequest, "",
                                          "`images` are sent to a model that takes no images"};
inline const RouteErrorDoc kFormatNotAppliedError{
    ErrorKind::InvalidRequest, "", "`format` is a constraint the model's backend cannot apply to this model"};

// True when the request's `keep_alive` is a duration of zero: 0, 0.0, "0",
// "0s", "0m" ...
bool is_unload_request(const RouteRequest& request);

// False, writing nothing, when `keep_alive` is absent or a duration (a number
// or a text such as "5m"); otherwise answers 400 and returns true.
bool refuse_bad_keep_alive(const RouteRequest& request, httplib::Response& response);

// The answer of chat (an empty message) or generate (an empty response)
// that generated nothing, with its done_reason.
nlohmann::json ollama_empty_answer(const std::string& model, bool chat, const char* done_reason);

// Unloads the model when it is loaded (nothing loaded is nothing to unload,
// as Ollama answers it) and answers the empty answer, done_reason "unload".
// A name that is neither loaded nor a model gets the 404 of a load instead.
void answer_ollama_unload(const ServerContext& ctx, httplib::Response& response, const std::string& model, bool chat);

// Loads the model with the request's load options for the request's
// dispatch, which its record's found server keeps the server for; false once
// a load failure has been answered in the Plain format.
bool load_for_ollama(const ServerContext& ctx, RouteRequest& request, const std::string& model,
                     httplib::Response& response);

// The answer to a request with nothing to generate, which only loads the
// model: the empty answer, done_reason "load"; a streamed request gets it as
// its one line.
void write_ollama_load_answer(const RouteRequest& request, httplib::Response& response, const std::string& model,
                              bool chat);

// True, having answered 400, when images come with a llama.cpp model that
// has no vision label and no projector to read them with.
bool refuse_images_without_vision(const ServerContext& ctx, const std::string& model, httplib::Response& response);

// The request's `format` ("json" or a JSON schema) as the backend's output
// constraint: "response_format" of a chat, "json_schema" of a completion.
// Nothing when `format` is absent or "".
void apply_ollama_format(const nlohmann::json& format, bool chat, nlohmann::json& backend_request);

// As write_ollama_backend_error; a backend that refused a request with a
// format constraint (a 4xx) answers 400 saying the format cannot be applied.
bool write_ollama_answer_error(const nlohmann::json& answer, bool formatted, httplib::Response& response);

// Two lines of newline-delimited JSON sent at once: the whole answer with
// "done" false, then its final line.
void write_ollama_two_lines(httplib::Response& response, nlohmann::json answer, const nlohmann::json& final_line);

// The request's model argument as a string, resolved: aliases followed, and a
// ":latest" that names nothing dropped.
std::string ollama_model_name(const ServerContext* ctx, const RouteRequest& request, const RouteArg& model_arg);

// The load options of the request's "options" (its "num_ctx") and "ctx_size".
nlohmann::json ollama_request_load_options(const RouteRequest& request);

// The request's "stream" flag; true when absent, as Ollama clients expect.
bool ollama_stream_flag(const RouteRequest& request);

// 200 with the compact JSON as "application/json".
void write_ollama_json(httplib::Response& response, const nlohmann::json& answer);

// Starts the response as newline-delimited JSON: the request's body is handed
// to `run` through relay_openai_stream, one line per backend chunk that has
// choices, then the final line. Only the final line says "done": true, with
// the finish reason the chunks reported ("stop" when none did) and the
// counts: Ollama clients stop reading at the first line that is done. A
// client that goes away stops the backend's stream.
void begin_ollama_stream(const RouteRequest& request, httplib::Response& response, ChunkMapper map_chunk,
                         FinalLineMaker final_line, StreamProducer run);

}  // namespace nimbo
