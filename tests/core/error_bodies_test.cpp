// The error replies of the three formats: every kind answered through the
// route framework over real HTTP by its status in each route family, the
// server's failure classes carrying their kinds, and the one documented
// schema of each format agreeing with what the writers emit and with the
// errors page.

#include "server/core/error_bodies.h"

#include <curl/curl.h>

#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/backends/backend_manager.h"
#include "server/config/runtime_config.h"
#include "server/core/api_route.h"
#include "server/core/route_registry.h"
#include "server/core/schema_checks.h"
#include "server/jobs/job_error.h"
#include "server/model_registry/registry_errors.h"
#include "server/models/ingest/ingest.h"
#include "server/utils/http/http_client.h"
#include "tests/support/loopback_serving.h"
#include "tests/support/test_paths.h"

using nlohmann::json;
using namespace nimbo;

namespace {

// The failure the routes below throw, chosen by the test.
std::function<void()> g_throw;

// Fails inside handle() without touching the response, so the reply a client sees is made by the
// route framework from the exception and this spec's error format.
class PlainThrowingRoute : public ApiRoute {
public:
    using ApiRoute::ApiRoute;
    RouteSpec spec() const override {
        return RouteSpec{.id = "test.plain_throws",
                         .methods = {"POST"},
                         .paths = {"plain/throws"},
                         .error_format = ErrorFormat::Plain,
                         .request_format = RequestFormat::OptionalJson};
    }
    void handle(RouteRequest&, httplib::Response&) override { g_throw(); }
};

class AnthropicThrowingRoute : public ApiRoute {
public:
    using ApiRoute::ApiRoute;
    RouteSpec spec() const override {
        return RouteSpec{.id = "test.anthropic_throws",
                         .methods = {"POST"},
                         .paths = {"anthropic/throws"},
                         .error_format = ErrorFormat::Anthropic,
                         .request_format = RequestFormat::OptionalJson};
    }
    void handle(RouteRequest&, httplib::Response&) override { g_throw(); }
};

// A model route that fails before it needs a model.
class OpenAiThrowingRoute : public ModelRoute {
public:
    // The failure reply goes to the base class, which lets one class serve both OpenAI families.
    // The path also forms the id, so the two instances differ in both.
    OpenAiThrowingRoute(ServerContext* ctx, std::string path, FailureReply failure)
        : ModelRoute(ctx, failure), path_(std::move(path)) {}
    RouteSpec spec() const override {
        return RouteSpec{.id = "test." + path_,
                         .methods = {"POST"},
                         .paths = {path_},
                         .error_format = ErrorFormat::OpenAi,
                         .request_format = RequestFormat::OptionalJson};
    }
    // Throwing here keeps run() from being reached. The return value only matters to the compiler,
    // since each failure the tests install throws.
    bool validate(RouteRequest&, httplib::Response&) override {
        g_throw();
        return true;
    }
    void run(RouteRequest&, httplib::Response&) override {}

private:
    std::string path_;
};

// Ties a route's address to what its error replies must look like, so one loop can check all
// families.
struct Family {
    const char* path;
    ErrorFormat format;
    bool bare_unexpected;      // a failure without a kind is a bare 500
    const char* failure_type;  // the OpenAI type of a 500; null for the plain body
};

// The specs give their paths without the /v1/ prefix, and the addresses here must match them. The
// failure class test uses the first entry, so the plain family has to stay there.
const Family kFamilies[] = {
    {"/v1/plain/throws", ErrorFormat::Plain, true, nullptr},
    {"/v1/anthropic/throws", ErrorFormat::Anthropic, true, nullptr},
    {"/v1/openai_plain", ErrorFormat::OpenAi, false, nullptr},
    {"/v1/openai_internal", ErrorFormat::OpenAi, false, "internal_error"},
};

class ErrorRepliesOverHttp : public ::testing::Test {
protected:
    // All routes are added before mount() hands them to the server, and the server starts serving
    // only after that.
    void SetUp() override {
        registry_.add(std::make_unique<PlainThrowingRoute>(&ctx_));
        registry_.add(std::make_unique<AnthropicThrowingRoute>(&ctx_));
        registry_.add(std::make_unique<OpenAiThrowingRoute>(&ctx_, "openai_plain", kPlainErrorReply));
        registry_.add(std::make_unique<OpenAiThrowingRoute>(&ctx_, "openai_internal", kInternalErrorReply));
        registry_.mount(server_);
        serving_.emplace(server_);
    }
    void TearDown() override {
        // Serving ends before the failure is cleared, so no handler can be calling g_throw while
        // it is being replaced.
        serving_.reset();
        g_throw = nullptr;
    }

    // {status, body} of the family's route throwing the failure.
    std::pair<int, std::string> answer(const Family& family, std::function<void()> failure) {
        // Set before the request goes out, because the handler reads this global on the serving
        // side. The call then waits for the answer, so one failure is in use at a time.
        g_throw = std::move(failure);
        httplib::Client client("127.0.0.1", serving_->port());
        const auto result = client.Post(family.path, "{}", "application/json");
        // Status 0 stands for no HTTP answer at all. It matches no expected status, so a lost
        // connection shows as a failed comparison and not as a read through an empty result.
        return result ? std::pair{result->status, result->body} : std::pair{0, std::string()};
    }

    ServerContext ctx_;
    RouteRegistry registry_;
    httplib::Server server_;
    // Optional so that it can start after the routes are mounted. Declared last, it is also
    // destroyed before the server it uses.
    std::optional<nimbo::testing::LoopbackServing> serving_;
};

// The first place the value breaks the schema; "" when it conforms. The
// route checker leaves "additionalProperties": false to the test.
std::string violation(const json& value, const json& schema, const std::string& at = "body") {
    // A copy, because the checker overwrites it with the place of the violation it finds.
    std::string path = at;
    if (find_schema_violation(value, schema, false, path)) return path;
    // The walk goes down through objects with described properties. Anything else has already been
    // judged by the checker above.
    if (!value.is_object() || !schema.contains("properties")) return "";
    for (const auto& [key, member] : value.items()) {
        const auto known = schema["properties"].find(key);
        if (known == schema["properties"].end())
            return schema.value("additionalProperties", true) ? "" : at + "." + key;
        // The place grows with each level, so a fault in the type inside error is reported under
        // body.error.
        if (std::string inner = violation(member, *known, at + "." + key); !inner.empty()) return inner;
    }
    return "";
}

TEST_F(ErrorRepliesOverHttp, EveryKindIsAnsweredWithItsStatusInEachFamily) {
    for (const ErrorKindRow& row : kErrorKindTable) {
        for (const Family& family : kFamilies) {
            // The byte 0xFF can't occur in UTF-8, and nlohmann's dump() throws on it by default.
            // The expected message holds the three bytes of U+FFFD in its place.
            const auto [status, text] = answer(family, [&] { throw NimboException(row.kind, "failed: \xff"); });
            SCOPED_TRACE(std::string(row.token) + " at " + family.path + ": " + text);
            EXPECT_EQ(status, row.status);
            // With exceptions off, a body that isn't JSON gives a discarded value here instead of
            // throwing.
            const json body = json::parse(text, nullptr, false);
            const std::string message = "failed: \xEF\xBF\xBD";  // invalid UTF-8 replaced, never a crash
            // This kind has one fixed body in every family, with a param member, so the general
            // checks below don't apply to it.
            if (row.kind == ErrorKind::RouterResidencyConflict) {
                EXPECT_EQ(body, json::parse(R"({"error": {"code": "router_residency_conflict", "message": ")" +
                                            message + R"(", "param": "model", "type": "router_residency_conflict"}})"));
                continue;
            }
            // A model route answers its 500s as it always did: plain, or with its own OpenAI type.
            const bool model_500 = row.status == 500 && !family.bare_unexpected;
            if (model_500 && !family.failure_type) {
                EXPECT_EQ(body, json({{"error", message}}));
                continue;
            }
            EXPECT_EQ(violation(body, error_reply_schema(family.format)), "");
            // The plain format puts code beside error at the top level, while the other two put it
            // inside the error object.
            const json& error = family.format == ErrorFormat::Plain ? body : body["error"];
            EXPECT_EQ(family.format == ErrorFormat::Plain ? body["error"] : error["message"], message);
            // A model route's 500 carries no code, even for a kind that has one elsewhere.
            EXPECT_EQ(error.contains("code"), row.coded && !model_500);
            if (error.contains("code")) {
                EXPECT_EQ(error["code"], row.token);
            }
            if (family.format == ErrorFormat::Anthropic) {
                EXPECT_EQ(error["type"], anthropic_error_type(row.status));
            }
            if (family.format != ErrorFormat::OpenAi) continue;
            // A 500 has the route's own type, internal_error. Otherwise the status class decides:
            // 503 would give server_error and 404 invalid_request_error. The null failure type
            // can't get here with a 500, as that case has left the loop.
            EXPECT_EQ(error["type"], model_500           ? family.failure_type
                                     : row.status >= 500 ? "server_error"
                                                         : "invalid_request_error");
        }
    }
}

// An exception without a kind may carry internal details. The plain and Anthropic routes answer
// 500 without its text, while both model routes pass the text on, each in its own shape.
TEST_F(ErrorRepliesOverHttp, AFailureWithoutAKindIsA500ThatOnlyAModelRouteExplains) {
    for (const Family& family : kFamilies) {
        const auto [status, text] = answer(family, [] { throw std::runtime_error("secret detail"); });
        SCOPED_TRACE(family.path);
        EXPECT_EQ(status, 500);
        if (family.bare_unexpected) {
            EXPECT_EQ(text.find("secret detail"), std::string::npos) << text;
        } else if (family.failure_type) {
            EXPECT_EQ(json::parse(text), json::parse(R"({"error": {"message": "secret detail", "type": ")" +
                                                     std::string(family.failure_type) + R"("}})"));
        } else {
            EXPECT_EQ(json::parse(text), json({{"error", "secret detail"}}));
        }
    }
}

// The server's failure classes and the status each reaches a client with.
TEST_F(ErrorRepliesOverHttp, EachFailureClassCarriesItsKind) {
    struct Case {
        const char* name;
        std::function<void()> raise;
        ErrorKind kind;
    };
    // The kind can depend on the arguments and not just on the class: TransferError is Network
    // with false and Cancelled with true, and JobError takes its kind directly.
    const std::vector<Case> cases = {
        {"job refused", [] { throw jobs::JobError(ErrorKind::InvalidRequest, "bad step"); }, ErrorKind::InvalidRequest},
        {"job store full", [] { throw jobs::JobError(ErrorKind::LimitReached, "full"); }, ErrorKind::LimitReached},
        {"jobs stopping", [] { throw jobs::JobError(ErrorKind::ShuttingDown, "stopping"); }, ErrorKind::ShuttingDown},
        {"admin", [] { throw BackendArgsAuthorizationError("admin needed"); }, ErrorKind::AdminRequired},
        {"undefined backend", [] { throw backends::UndefinedBackendError("Unknown recipe 'x'"); },
         ErrorKind::InvalidRequest},
        {"download busy", [] { throw models::ModelDownloadBusyError("busy"); }, ErrorKind::Busy},
        {"transfer", [] { throw models::TransferError("cut", false); }, ErrorKind::Network},
        {"transfer cancelled", [] { throw models::TransferError("Download cancelled", true); }, ErrorKind::Cancelled},
        {"http", [] { throw utils::HttpTransferError(CURLE_COULDNT_CONNECT, "refused"); }, ErrorKind::Network},
        {"http cancelled", [] { throw utils::HttpClientCancellationException("stopped"); }, ErrorKind::Cancelled},
        {"http too large", [] { throw utils::HttpResponseTooLargeException(10); }, ErrorKind::Network},
        {"settings not saved", [] { throw SettingsNotSavedError("not saved"); }, ErrorKind::Configuration},
        {"unknown model", [] { throw models::UnknownModelError("unknown"); }, ErrorKind::UnknownModel},
        {"registry missing", [] { throw models::RegistryNotFoundError("gone"); }, ErrorKind::RegistryNotFound},
        {"registry busy", [] { throw models::RegistryRateLimitError(429, 5, "slow down"); },
         ErrorKind::RegistryUnavailable},
        {"not loaded", [] { throw ModelNotLoadedException::of_model("m"); }, ErrorKind::ModelNotLoaded},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Raised here first and caught as std::exception, so the kind must be readable through the
        // base class. A case that throws nothing is reported instead of passing unnoticed.
        try {
            c.raise();
            ADD_FAILURE() << "nothing thrown";
        } catch (const std::exception& e) {
            EXPECT_TRUE(has_kind(e, c.kind));
        }
        // The same failure is then raised inside a route, to check that its kind survives the
        // framework and sets the status.
        EXPECT_EQ(answer(kFamilies[0], c.raise).first, http_status(c.kind));
    }
}

// Every body the writers emit conforms to its format's schema; a body of
// another shape does not.
TEST(ErrorReplySchemas, TheWritersEmitTheDocumentedShapes) {
    // One document with a code and one with an empty code, so the schema has to accept replies
    // both with and without that member.
    const RouteErrorDoc coded{404, "not_here", ""};
    const RouteErrorDoc uncoded{500, "", ""};
    for (const ErrorFormat format : {ErrorFormat::Plain, ErrorFormat::OpenAi, ErrorFormat::Anthropic}) {
        const json schema = error_reply_schema(format);
        std::vector<json> bodies;
        for (const RouteErrorDoc* doc : {&coded, &uncoded}) {
            httplib::Response response;
            write_error(response, format, *doc, "m");
            bodies.push_back(json::parse(response.body));
        }
        for (const ErrorKindRow& row : kErrorKindTable) {
            httplib::Response response;
            write_kind_error(response, format, NimboException(row.kind, "m"), "m");
            EXPECT_EQ(response.status, row.status);
            bodies.push_back(json::parse(response.body));
        }
        // This writer takes the type as an argument, which covers the internal_error replies of
        // model routes.
        if (format == ErrorFormat::OpenAi) {
            httplib::Response response;
            write_openai_error(response, uncoded, "m", "internal_error");
            bodies.push_back(json::parse(response.body));
        }
        for (const json& body : bodies) EXPECT_EQ(violation(body, schema), "") << to_string(format) << body;
        // Counterexamples, without which a schema that accepts everything would pass: first an
        // unknown extra member, then a body that lacks error.
        EXPECT_NE(violation(json{{"error", "m"}, {"detail", 1}}, schema), "") << to_string(format);
        EXPECT_NE(violation(json{{"message", "m"}}, schema), "") << to_string(format);
    }
    // The shape is right and only the type is unknown, so the schema has to limit the type to a
    // set of names.
    EXPECT_NE(violation(json::parse(R"({"type": "error", "error": {"type": "teapot", "message": "m"}})"),
                        error_reply_schema(ErrorFormat::Anthropic)),
              "");
}

// The errors page shows one sample body per format, in the format's order.
TEST(ErrorReplySchemas, TheErrorsPageShowsTheDocumentedShapes) {
    std::ifstream in(nimbo::testing::source_dir() + "/resources/docs/errors.md");
    ASSERT_TRUE(in);
    std::vector<json> samples;
    std::string line;
    while (std::getline(in, line) && samples.size() < 3) {
        // A sample is a line with exactly four spaces before its brace. Each line is parsed alone,
        // so a sample spread over several lines would make json::parse throw.
        if (line.starts_with("    {")) samples.push_back(json::parse(line));
    }
    // Fewer than three samples ends the test here, before the loop indexes them.
    ASSERT_EQ(samples.size(), 3u);
    const ErrorFormat formats[] = {ErrorFormat::Plain, ErrorFormat::OpenAi, ErrorFormat::Anthropic};
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(violation(samples[i], error_reply_schema(formats[i])), "") << samples[i];
}

// The code member is left out of the sketches because replies without a code are valid too.
TEST(ErrorReplySchemas, TheSketchNamesTheRequiredMembers) {
    EXPECT_EQ(error_reply_sketch(ErrorFormat::Plain), R"({"error"})");
    EXPECT_EQ(error_reply_sketch(ErrorFormat::OpenAi), R"({"error": {"message", "type"}})");
    EXPECT_EQ(error_reply_sketch(ErrorFormat::Anthropic), R"({"type": "error", "error": {"type", "message"}})");
}

}  // namespace
