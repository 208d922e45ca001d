// GET registry/search: candidate repositories of Hugging Face or ModelScope
// for a text query, from registry metadata. A throttling registry answers
// 429, any other registry or network failure 502.

#include <charconv>

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/config/runtime_config.h"
#include "server/core/route_schemas.h"
#include "server/model_registry/registry_errors.h"
#include "server/models/model_manager.h"
#include "server/routes/nimbari/models/model_management_routes.h"
#include "server/services/model_registration.h"
#include "server/utils/log/log.h"
#include "server/utils/text/text.h"

namespace nimbo {

namespace {

// Returned by read_limit without the range check, so it must itself lie between 1 and kMaxLimit.
constexpr uint64_t kDefaultLimit = 12;
// The same bound is spelled out in the limit argument's description, the argument error and
// kLimitMessage; change them together.
constexpr uint64_t kMaxLimit = 50;
// Compared with the byte length of the trimmed text: `ab` has 2 bytes and is refused, while one
// character that takes three bytes in UTF-8 is enough.
constexpr size_t kMinQueryBytes = 3;

// The handler looks the value up through this record and does not mention the alias `q` itself.
const RouteArg kQueryArg = query_arg("query", kStringSchema, "Search text, minimum 3 characters after trimming.",
                                     {.required = true, .aliases = {"q"}});
const RouteArg kSearchSourceArg = query_arg(
    "source", kStringSchema,
    "Registry to search: `huggingface` or `modelscope`, also accepted as `hf` and `ms`. Defaults to `huggingface`.");
const RouteArg kLimitArg =
    query_arg("limit", kIntegerSchema, "Maximum number of results, from `1` to `50`. Defaults to `12`.");
const RouteArg kFormatArg = query_arg(
    "format", enum_schema({"gguf", "quillon"}),
    "`gguf` limits a Hugging Face search to GGUF repositories and favors them in a ModelScope search. `quillon` limits "
    "a Hugging Face search to repositories tagged `quillon-serve`, the bundles the `quillon` recipe runs.");

const RouteErrorDoc kShortQueryError{ErrorKind::InvalidRequest, "",
                                     "`query` (or `q`) is shorter than 3 characters after trimming"};
const RouteErrorDoc kSearchArgumentError{
    ErrorKind::InvalidRequest, "",
    "`source` names an unsupported registry, `limit` is not an integer from 1 to 50, or `format` is not `gguf` or "
    "`quillon`, or `format=quillon` names a registry other than Hugging Face"};
// The status here does double duty: it is what the client receives and what handle_registry_search
// compares the upstream status with.
const RouteErrorDoc kRateLimitedError{
    429, "", "The upstream registry rate-limits the request; `error.upstream_status_code` is its status"};
const RouteErrorDoc kUpstreamError{
    ErrorKind::RegistrySearchFailed, "",
    "The upstream registry answers with another error; `error.upstream_status_code` is its status"};
const RouteErrorDoc kSearchFailedError{ErrorKind::RegistrySearchFailed, "",
                                       "The search fails with no upstream status, for example on a network error"};

// Shared by all the throws in read_limit, so a negative, malformed or out-of-range limit reads the
// same to the client.
const std::string kLimitMessage = "Query parameter 'limit' must be an integer from 1 to 50";

// The limit argument; a JSON integer, or a decimal text within 32 bits.
uint64_t read_limit(const RouteRequest& request) {
    // An absent limit is not an error, unlike one that is present but unreadable.
    if (!request.has_arg(kLimitArg)) return kDefaultLimit;
    const json& value = request.get(kLimitArg);
    uint64_t limit = 0;
    if (value.is_number_integer()) {
        // Refuses negatives before the unsigned conversion, in which -1 would become
        // 18446744073709551615.
        if (value.get<int64_t>() < 0) throw std::invalid_argument(kLimitMessage);
        limit = value.get<uint64_t>();
    } else {
        // Other JSON values are judged by their printed form: 12.5 becomes `12.5` and true becomes
        // `true`, and both fail the parse below.
        const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
        uint32_t parsed = 0;
        // std::from_chars skips no spaces and takes no plus sign, and it reports a value past 32
        // bits, such as 4294967296, as an error instead of wrapping.
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
        // Both tests are needed. Empty text or `abc` sets the error, but `20x` parses as 20
        // without one and is caught because the parse stopped before the end of the text.
        if (error != std::errc() || end != text.data() + text.size()) throw std::invalid_argument(kLimitMessage);
        limit = parsed;
    }
    // Both branches meet here, so 0 and 51 are refused whether they came as a number or as text.
    if (limit < 1 || limit > kMaxLimit) throw std::invalid_argument(kLimitMessage);
    return limit;
}

// The match is exact and case-sensitive, so `GGUF` throws. RegistrySearchFormat::Any has no
// spelling here; a client gets it by leaving `format` out.
models::RegistrySearchFormat read_format(const std::string& format) {
    if (format == "gguf") return models::RegistrySearchFormat::Gguf;
    if (format == "quillon") return models::RegistrySearchFormat::Quillon;
    throw std::invalid_argument("Unsupported registry search format '" + format + "' (expected 'gguf' or 'quillon')");
}

// The keys must match the result item in response_schema. Note that the field `is_gguf` goes out
// under the name `has_gguf`.
json hit_json(const models::RegistrySearchHit& hit) {
    return {{"repository_id", hit.repository_id},
            {"display_name", hit.display_name},
            {"source", hit.source},
            {"repository_type", hit.repository_type},
            {"description", hit.description},
            {"tags", hit.tags},
            {"task", hit.task},
            {"downloads", hit.downloads},
            {"likes", hit.likes},
            {"has_gguf", hit.is_gguf}};
}

// `format` is not among the required names because search echoes it only on request. Within a
// result just the id, display name and source are promised, although hit_json writes every field.
json response_schema() {
    return object_schema(
        {{"source",
          described(enum_schema({"huggingface", "modelscope"}), "The registry searched, by its canonical name.")},
         {"query", described(kStringSchema, "The query, trimmed.")},
         {"format", described(enum_schema({"gguf", "quillon"}), "Present only when `format` was requested.")},
         {"total", described(kIntegerSchema, "Matches the registry reports; can exceed the results returned.")},
         {"results",
          described(array_schema(object_schema(
                        {{"repository_id", described(kStringSchema, "Repository id, such as `unsloth/Qwen3-8B-GGUF`.")},
                         {"display_name", described(kStringSchema, "Name to show for the repository.")},
                         {"source", described(kStringSchema, "The registry the repository is on.")},
                         {"repository_type", described(kStringSchema, "The registry's repository type.")},
                         {"description", described(kStringSchema, "The repository's description.")},
                         {"tags", described(kStringArraySchema, "The repository's tags.")},
                         {"task", described(kStringSchema, "The repository's task, such as `text-generation`.")},
                         {"downloads", described(kIntegerSchema, "Download count the registry reports.")},
                         {"likes", described(kIntegerSchema, "Like count the registry reports.")},
                         {"has_gguf", described(kBooleanSchema, "A hint from registry metadata.")}},
                        {"repository_id", "display_name", "source"})),
                    "Up to `limit` repositories.")}},
        {"source", "query", "total", "results"});
}

RouteSpec registry_search_spec() {
    return RouteSpec{.id = "nimbari.registry_search",
                     .methods = {"GET"},
                     .paths = {"registry/search"},
                     .args = {kQueryArg, kSearchSourceArg, kLimitArg, kFormatArg},
                     .responses = {{ResponseFormat::Json, response_schema()}},
                     .errors = {kShortQueryError, kSearchArgumentError, kOfflineError, kRateLimitedError,
                                kUpstreamError, kSearchFailedError},
                     .request_format = RequestFormat::Raw};
}

// Checks the arguments, then offline mode, and only then asks the registry. The short query and
// offline cases write their own answer and return; a bad source, limit or format throws and is
// answered by handle_registry_search.
void search(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    // Trimming comes before the length test, so spaces cannot pad a short query; the trimmed text
    // is also what is searched for and echoed.
    const std::string query = utils::trim(json_string_or(request, kQueryArg, ""));
    if (query.size() < kMinQueryBytes) {
        write_openai_error(response, kShortQueryError, "Query parameter 'query' must contain at least 3 characters",
                           "invalid_request_error");
        return;
    }
    // Turns an accepted short form into the canonical name, for example `hf` into `huggingface`,
    // because the answer's schema allows just the two full names.
    const std::string token =
        models::registry_token(models::parse_registry_id(json_string_or(request, kSearchSourceArg, "huggingface")));
    const uint64_t limit = read_limit(request);
    // Stays empty unless the client names a format, and the end of the function uses that to
    // decide whether to echo it.
    std::string format;
    models::RegistrySearchFormat kind = models::RegistrySearchFormat::Any;
    if (request.has_arg(kFormatArg)) {
        format = request.get(kFormatArg).get<std::string>();
        kind = read_format(format);
    }
    // A missing config counts as online. Coming after the argument checks, this lets a bad
    // argument be reported as such even in offline mode.
    if (ctx->config && ctx->config->offline()) {
        write_openai_error(response, kOfflineError, "Nimbarid is in offline mode, registry search is unavailable",
                           "invalid_request_error");
        return;
    }
    const models::RegistrySearchPage page = ctx->model_manager->search_registry(token, query, limit, kind);
    // Starting from an explicit array makes a search without hits answer `[]`; a
    // default-constructed JSON value would be sent as null.
    json results = json::array();
    for (const models::RegistrySearchHit& hit : page.results) results.push_back(hit_json(hit));
    // `total` is the registry's own count and not the length of `results`, which is bounded by the
    // limit.
    json answer = {{"source", token}, {"query", query}, {"total", page.total}, {"results", std::move(results)}};
    if (!format.empty()) answer["format"] = format;
    write_json_answer(response, 200, answer);
}

// Sorts failures by cause: an upstream status, a bad argument, or anything else. The
// std::exception handler must stay last, since std::invalid_argument derives from it and would
// otherwise be reported as a failed search.
void handle_registry_search(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    try {
        search(ctx, request, response);
    } catch (const models::RegistrySearchError& e) {
        // An upstream 429 is passed on as 429, so clients can tell throttling apart. Another
        // status, say 503, is answered with the status of kUpstreamError, and the 503 itself
        // appears in `upstream_status_code`.
        const RouteErrorDoc& record = e.status == kRateLimitedError.status ? kRateLimitedError : kUpstreamError;
        write_json_answer(
            response, record.status,
            {{"error", {{"message", e.what()}, {"type", "registry_error"}, {"upstream_status_code", e.status}}}});
    } catch (const std::invalid_argument& e) {
        write_openai_error(response, kSearchArgumentError, e.what(), "invalid_request_error");
    } catch (const std::exception& e) {
        // True means an answer was written to suit the exception, so the generic one below must be
        // skipped.
        if (answer_by_kind(request, e, response)) return;
        write_openai_error(response, kSearchFailedError, e.what(), "registry_error");
    }
}

}  // namespace

RouteRecord make_registry_search_route() { return {.spec = registry_search_spec(), .handle = handle_registry_search}; }

}  // namespace nimbo
