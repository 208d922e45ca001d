// The route framework over real HTTP: a small route set mounted on an
// httplib::Server bound to 127.0.0.1.

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/core/api_route.h"
#include "server/core/request_middleware.h"
#include "server/core/route_registry.h"
#include "server/front/request_context.h"
#include "server/front/upgradable_http_server.h"
#include "server/models/model_manager.h"
#include "server/router/router.h"
#include "server/services/model_loader.h"
#include "server/utils/http/client_probe.h"
#include "tests/support/loopback_front.h"
#include "tests/support/loopback_serving.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/route_dispatch.h"
#include "tests/support/test_files.h"
#include "tests/support/test_paths.h"

using nlohmann::json;
using namespace nimbo;

namespace {

// Required, with bounds that the error text repeats: 0 and 2.5 are both answered "expected integer
// from 1 to 10". Changing a bound here changes the messages that
// BindingAndSchemaErrorsInAllThreeShapes compares. A whole number written as 3.0 counts as an
// integer.
const RouteArg kCountArg{"count", ArgIn::JsonBody, json::parse(R"({"type": "integer", "minimum": 1, "maximum": 10})"),
                         true};
// The argument's name is "name"; "title" is a second spelling of it. An error about either one
// names 'name': {"title": 7} is answered "Invalid value for 'name'". minLength 1 is what turns the
// text into "expected non-empty string".
const RouteArg kTitleArg{"name",   ArgIn::JsonBody,    json::parse(R"({"type": "string", "minLength": 1})"),
                         false,    Support::Available, "",
                         {"title"}};
// The integer type also shapes the path pattern, which becomes (\d+). So /echo/abc matches no
// route and gets a 404, while a run of digits too large for an integer matches and is refused with
// a 400 when it is bound.
const RouteArg kIdArg{"id", ArgIn::Path, json::parse(R"({"type": "integer"})"), true};
// The schema sets no lower bound, yet the query test expects -1 to be refused with the same
// "expected integer" text as digits that overflow.
const RouteArg kLimitArg{"limit", ArgIn::Query, json::parse(R"({"type": "integer"})"), true};
// Used twice: in the argument list of test.form, where its absence is a 400, and in
// RunModelRoute::run as the key to find the uploaded file.
const RouteArg kImageArg{"image", ArgIn::Form, json::parse(R"({"type": "string", "format": "binary"})"), true};

// Answers with what the framework bound.
class EchoRoute : public ApiRoute {
public:
    // The default arguments describe the three POST echo routes with {id} in their path. A route
    // without that path, or one that is to demand no count, has to pass its own list, even an
    // empty one.
    EchoRoute(ServerContext* ctx, std::string id, std::string path, ErrorFormat format,
              RequestFormat request_format = RequestFormat::Json, std::string method = "POST",
              PathScope scope = PathScope::Quad,
              std::vector<RouteArg> args = {kIdArg, kCountArg, kTitleArg, kTemperatureArg})
        : ApiRoute(ctx),
          id_(std::move(id)),
          path_(std::move(path)),
          format_(format),
          request_format_(request_format),
          method_(std::move(method)),
          scope_(scope),
          args_(std::move(args)) {}

    // Built anew from the members on each call. quiet_log is derived from the id, so test.internal
    // is the one echo route that is_quiet_path is expected to report as quiet.
    RouteSpec spec() const override {
        RouteSpec s;
        s.id = id_;
        s.methods = {method_};
        s.paths = {path_};
        s.prefixes = scope_;
        s.args = args_;
        s.error_format = format_;
        s.request_format = request_format_;
        s.quiet_log = id_ == "test.internal";
        return s;
    }

    // Writes the bound values back, so a test can read what binding did. "raw" is added for Raw
    // routes alone: a JSON route answers {"body":{},"params":{}}, a Raw one
    // {"body":null,"params":{},"raw":""}. The json type keeps its keys sorted, which lets the
    // mount test compare whole replies as text.
    void handle(RouteRequest& request, httplib::Response& response) override {
        json out = {{"params", request.params}, {"body", request.body}};
        if (request.spec->request_format == RequestFormat::Raw) out["raw"] = request.request->body;
        response.set_content(out.dump(), "application/json");
    }

private:
    std::string id_, path_;
    ErrorFormat format_;
    RequestFormat request_format_;
    std::string method_;
    PathScope scope_;
    std::vector<RouteArg> args_;
};

// A route whose handler fails without answering anything. Raw keeps body binding out of the way,
// so the exception is what decides the reply.
class ThrowingRoute : public ApiRoute {
public:
    using ApiRoute::ApiRoute;
    RouteSpec spec() const override {
        RouteSpec s;
        s.id = "test.throws";
        s.methods = {"GET"};
        s.paths = {"throws"};
        s.request_format = RequestFormat::Raw;
        return s;
    }
    // ExceptionInPlainRouteIsBare500 searches the reply for this text and expects not to find it,
    // so the two strings have to change together.
    void handle(RouteRequest&, httplib::Response&) override { throw std::runtime_error("secret detail"); }
};

// A catalog of a few names and aliases.
class TestCatalog : public ModelManager {
public:
    // Both maps are filled in SetUp before the server starts and are just read from then on, which
    // is why they have no lock. A test that changed them while requests run would need one.
    std::map<std::string, ModelInfo> models;
    std::map<std::string, std::string> aliases;

    bool model_exists(const std::string& name) const override { return models.count(name) > 0; }
    // Looks up one step: the target is returned as it stands and is not looked up as an alias in
    // turn.
    std::optional<std::string> resolve_alias(const std::string& name) const override {
        const auto it = aliases.find(name);
        if (it == aliases.end()) return std::nullopt;
        return it->second;
    }
    // A name that is no alias comes back unchanged, known or not, so an unknown name such as "x"
    // is passed on instead of failing here.
    std::string resolve_requested_name(const std::string& name) const override {
        return resolve_alias(name).value_or(name);
    }
    // Throws for a name that is not in the map. An alias has to be resolved first, since aliases
    // are not looked at here.
    ModelInfo get_model_info(const std::string& name) const override {
        const auto it = models.find(name);
        if (it == models.end()) throw std::runtime_error("Model not found: " + name);
        return it->second;
    }
};

// Loads by remembering; refuses the names it is told to.
class TestLoader : public ModelLoader {
public:
    // The base gets null for both of its arguments; the two overrides below work without them.
    TestLoader() : ModelLoader(nullptr, nullptr) {}
    // Guards loads: ensure_loaded appends on a server thread while the tests read the list from
    // their own. Tests take it before they look at loads.
    std::mutex mutex;
    std::vector<std::pair<std::string, json>> loads;

    // Throws for "broken" before anything is appended, so loads holds the accepted loads alone, in
    // the order they came. The options are kept beside the name, so a test can check which request
    // members reached the loader.
    void ensure_loaded(const std::string& model, const json& options, ResidencyClass,
                       const nimbo::LoadCancel&) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (model == "broken") throw std::runtime_error("Model not found");
        loads.emplace_back(model, options);
    }
    // A 404 with a code of its own, which lets ModelRouteFailures tell a refused load from a
    // failure in run, answered with 500 or 409.
    void write_load_error(httplib::Response& response, const std::string& model,
                          const std::string& message) const override {
        response.status = 404;
        response.set_content(
            json{{"error", {{"code", "model_not_found"}, {"message", message}, {"model", model}}}}.dump(),
            "application/json");
    }
};

// A model route that the request body steers: "validate_throws" and "pick" act in validate, "fail"
// picks an exception in run. One class can so drive each outcome that the tests look at, without a
// backend.
class RunModelRoute : public ModelRoute {
public:
    // model_arg is kept by reference while the other parameters are copied or moved in. The object
    // passed has to outlive the route, which the namespace-scope constants used here do; a
    // temporary would leave model_arg() dangling.
    RunModelRoute(ServerContext* ctx, std::string id, std::string path, RequestFormat format,
                  std::vector<RouteArg> args, const RouteArg& model_arg)
        : ModelRoute(ctx),
          id_(std::move(id)),
          path_(std::move(path)),
          format_(format),
          args_(std::move(args)),
          model_arg_(model_arg) {}

    RouteSpec spec() const override {
        RouteSpec s;
        s.id = id_;
        s.methods = {"POST"};
        s.paths = {path_};
        s.args = args_;
        // MissingModelIsAnsweredInTheOpenAiShape depends on this differing from the OpenAI shape:
        // were both the same, the test could not tell which of them the framework had used.
        s.error_format = ErrorFormat::Anthropic;
        s.request_format = format_;
        return s;
    }
    const RouteArg& model_arg() const override { return model_arg_; }
    std::pair<std::string, std::string> span_kind() const override { return {"LLM", "test.run"}; }

    // value() gives false for an absent member, so an ordinary request passes straight through. It
    // throws if the member is there with another type, which would then count as a failure of
    // validate itself.
    bool validate(RouteRequest& request, httplib::Response&) override {
        if (request.body.value("validate_throws", false)) throw std::runtime_error("validate broke");
        // A stand-in for a routing collection: it supplies the model itself.
        if (request.body.value("pick", false)) {
            // The name is set in both places because run reports both, and because body["model"]
            // may hold another name or none at all. With {"model": "x", "pick": true} binding is
            // content with "x", and this step replaces it.
            request.body["model"] = "picked";
            request.model = "picked";
        }
        // True lets loading and running go on. False would end the request with whatever answer
        // validate had written, as the 422 case of the model record test shows.
        return true;
    }

    // Runs after the model is resolved and loaded. "runtime" is expected to end as a plain 500 and
    // "residency" as a 409 with its own error code. Any other value of "fail", or none, echoes the
    // resolved model and the body.
    void run(RouteRequest& request, httplib::Response& response) override {
        const std::string fail = request.body.value("fail", "");
        if (fail == "runtime") throw std::runtime_error("backend went away");
        if (fail == "residency") throw RouterResidencyConflictException("a", "b", "they share the NPU");
        json out = {{"model", request.model}, {"body", request.body}};
        // find_file gives null when the request has no such file, so "file" is missing from the
        // answers of the JSON routes instead of being empty.
        if (const auto* file = request.find_file(kImageArg)) out["file"] = file->content;
        response.set_content(out.dump(), "application/json");
    }

private:
    std::string id_, path_;
    RequestFormat format_;
    std::vector<RouteArg> args_;
    const RouteArg& model_arg_;
};

// What the stream route's producer and the test share.
struct StreamProbe {
    // Held for the counters and flags below, which a server thread and the test thread both use.
    // stepwise is the exception: it is set before the request goes out and stays as it is, so the
    // producer also reads it unlocked.
    std::mutex mutex;
    // Serves both directions: the test signals after raising released, the producer after setting
    // exited. Each waiter uses a predicate, so a signal meant for the other side or sent too early
    // does no harm.
    std::condition_variable changed;
    // Events the producer has begun to write. It is raised before the write, so a client that
    // holds event k finds at least k here.
    int produced = 0;
    // Events the client has seen. The producer may write event i once this has reached i, which
    // keeps it at most one event ahead.
    int released = 0;
    // True: three events, each held until the one before was seen. False: events every few
    // milliseconds until the call is cancelled.
    bool stepwise = true;
    // Set after the producer has finished with its sink. A test waits for it before reading
    // saw_cancel, which is final by then.
    bool exited = false;
    bool saw_cancel = false;
};

// Routes are made with a ServerContext alone, so the handler finds the running test's probe
// through this pointer. SetUp sets it and TearDown clears it; one fixture at a time can use it.
StreamProbe* g_probe = nullptr;

class StreamRoute : public ApiRoute {
public:
    using ApiRoute::ApiRoute;
    RouteSpec spec() const override {
        RouteSpec s;
        s.id = "test.stream";
        s.methods = {"GET"};
        s.paths = {"events"};
        s.request_format = RequestFormat::Raw;
        return s;
    }
    // The query picks the producer: "throw" is looked at before "nodone", and with neither the
    // probe drives the stream. "routed" can be added to any of the three.
    void handle(RouteRequest& request, httplib::Response& response) override {
        // Set before the response begins, because the decision shows in the response header as
        // well as in the first event, and the header goes out ahead of any event.
        if (request.request->has_param("routed")) {
            RouteDecision decision;
            decision.route_to = "small";
            decision.matched_rule = "short-prompt";
            request.route_dispatch = RouterDispatchResult{"router", "small", decision};
        }
        if (request.request->has_param("throw")) {
            begin_sse_response(
                request, response,
                [](const std::string&, httplib::DataSink& sink, CallRecord&) {
                    // One event goes out before the failure, so the client has received part of a
                    // stream when the exception is thrown. The status line can no longer report
                    // the error by then.
                    write_sse_event(sink, "tick", json{{"n", 0}});
                    throw std::runtime_error("producer broke");
                },
                "text/event-stream");
            return;
        }
        if (request.request->has_param("nodone")) {
            begin_sse_response(
                request, response,
                [](const std::string& body, httplib::DataSink& sink, CallRecord& call) {
                    // Returns without calling sink.done(). The answer carries the request body and
                    // the call record's flag, so the test sees both as the producer got them; a
                    // GET without a body gives "".
                    write_sse_event(sink, "echo",
                                    json{{"body", body}, {"writes_reach_client", call.writes_reach_client}});
                },
                "text/event-stream");
            return;
        }
        // The pointer is copied into the producer's capture. The producer then keeps to the probe
        // of the request that started it and does not read the global again.
        StreamProbe* probe = g_probe;
        begin_sse_response(
            request, response,
            [probe](const std::string&, httplib::DataSink& sink, CallRecord& call) {
                // Stepwise, with i from 0: event 0 passes at once as released is 0, event 1 waits
                // for released to reach 1, event 2 for 2, and i == 3 leaves the loop. That makes
                // the three events SseEventsArriveOneByOne counts.
                for (int i = 0;; ++i) {
                    std::unique_lock<std::mutex> lock(probe->mutex);
                    if (probe->stepwise) {
                        // The break leaves the loop body with the lock held, and leaving the scope
                        // frees it. The same mutex is locked again below, so the lock has to stay
                        // a variable of the loop body.
                        if (i == 3) break;
                        // The time limit keeps a client that never releases the next event from
                        // blocking the server thread for good. When it runs out the event is
                        // written anyway, and the test sees the stream out of step.
                        probe->changed.wait_for(lock, std::chrono::seconds(20), [&] { return probe->released >= i; });
                    }
                    ++probe->produced;
                    // Unlocked before writing, since the client's receiver takes this mutex for
                    // each event. A write that waited for the client to read would otherwise hold
                    // up the very reader it waits for.
                    lock.unlock();
                    if (probe->stepwise) {
                        // A write that fails ends the stepwise stream early, but still passes
                        // through done() and exited below.
                        if (!write_sse_event(sink, "tick", json{{"n", i}})) break;
                        continue;
                    }
                    // Like a backend call, the loop asks the stream's call record.
                    if (call.cancel.should_abort()) {
                        // The one place that sets saw_cancel. A loop that ended by its upper bound
                        // leaves it false, so the disconnect test can tell the two endings apart.
                        std::lock_guard<std::mutex> seen(probe->mutex);
                        probe->saw_cancel = true;
                        break;
                    }
                    // The result of the write is left aside here: ending on a refused write would
                    // skip the should_abort() question, and saw_cancel would stay false.
                    write_sse_event(sink, "tick", json{{"n", i}});
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    // An upper bound for a stream that is never cancelled. About 100,000 events
                    // with a pause of 5 ms take more than 500 seconds, far beyond the 20 seconds
                    // the test waits, so reaching it cannot pass for a cancellation.
                    if (i > 100000) break;
                }
                // The sink is finished before exited is reported, so a test that has seen exited
                // knows that the producer makes no further use of the sink.
                sink.done();
                std::lock_guard<std::mutex> lock(probe->mutex);
                probe->exited = true;
                probe->changed.notify_all();
            },
            "text/event-stream");
    }
};

// Runs each test against its own server on a loopback port, with a registry, a small catalog and a
// loader that just notes its calls. Requests are handled on server threads, so what a test shares
// with them goes through loader_.mutex or probe_.mutex.
class RouteServerTest : public ::testing::Test {
protected:
    // The order counts: the context is filled before routes get its address, routes are added
    // before mount hands them to the server, and serving starts last. The catalog and the registry
    // are therefore complete when the first request can arrive.
    void SetUp() override {
        ctx_.model_manager = &catalog_;
        ctx_.model_loader = &loader_;
        ctx_.route_registry = &registry_;
        catalog_.models["qwen"] =
            ModelInfo{.name = "qwen", .checkpoints = {{"main", "org/qwen"}}, .recipe = "llamacpp"};
        catalog_.models["tagged:latest"] = ModelInfo{.name = "tagged:latest", .checkpoints = {}, .recipe = "llamacpp"};
        catalog_.aliases["fast"] = "qwen";
        // Points somewhere else than "fast" so that the order of the lookups shows: "fast:latest"
        // gives "tagged:latest" when the full name is tried first, and would give "qwen" if the
        // tag were dropped first.
        catalog_.aliases["fast:latest"] = "tagged:latest";

        // The order of these calls is checked by DescribeAllListsRoutesInOrder, which expects
        // test.plain at index 0, test.stream at index 11 and 14 routes in all. A route added or
        // moved here changes those numbers.
        registry_.add(std::make_unique<EchoRoute>(&ctx_, "test.plain", "plain/echo/{id}", ErrorFormat::Plain));
        registry_.add(std::make_unique<EchoRoute>(&ctx_, "test.openai", "openai/echo/{id}", ErrorFormat::OpenAi));
        registry_.add(
            std::make_unique<EchoRoute>(&ctx_, "test.anthropic", "anthropic/echo/{id}", ErrorFormat::Anthropic));
        // The empty list replaces the default arguments, which would demand count and an {id} in
        // the path.
        registry_.add(std::make_unique<EchoRoute>(&ctx_, "test.optional", "optional", ErrorFormat::Plain,
                                                  RequestFormat::OptionalJson, "POST", PathScope::Quad,
                                                  std::vector<RouteArg>{}));
        registry_.add(std::make_unique<EchoRoute>(&ctx_, "test.raw", "raw", ErrorFormat::OpenAi, RequestFormat::Raw,
                                                  "GET", PathScope::Quad, std::vector<RouteArg>{kLimitArg}));
        registry_.add(std::make_unique<EchoRoute>(&ctx_, "test.internal", "status", ErrorFormat::Plain,
                                                  RequestFormat::Raw, "GET", PathScope::Internal,
                                                  std::vector<RouteArg>{}));
        registry_.add(std::make_unique<EchoRoute>(&ctx_, "test.internal_post", "apply", ErrorFormat::Plain,
                                                  RequestFormat::OptionalJson, "POST", PathScope::Internal,
                                                  std::vector<RouteArg>{}));
        // Root scope puts nothing in front of the path, so the leading slash is written here,
        // unlike in the paths of the other scopes.
        registry_.add(std::make_unique<EchoRoute>(&ctx_, "test.root", "/rootping", ErrorFormat::Plain,
                                                  RequestFormat::OptionalJson, "POST", PathScope::Root,
                                                  std::vector<RouteArg>{}));
        registry_.add(std::make_unique<ThrowingRoute>(&ctx_));
        // The model argument is given twice: in the list, where binding checks it, and as
        // model_arg, which tells the model route where its model comes from.
        registry_.add(std::make_unique<RunModelRoute>(&ctx_, "test.model", "model/run", RequestFormat::Json,
                                                      std::vector<RouteArg>{kModelArg, kCtxSizeExtensionArg},
                                                      kModelArg));
        registry_.add(std::make_unique<RunModelRoute>(&ctx_, "test.form", "model/form", RequestFormat::Form,
                                                      std::vector<RouteArg>{kFormModelArg, kImageCountArg, kImageArg},
                                                      kFormModelArg));
        registry_.add(std::make_unique<StreamRoute>(&ctx_));
        // Binding lets a request without this model argument through, unlike test.model, whose
        // kModelArg is demanded. That is how "{}" gets as far as validate and the missing-model
        // answer.
        registry_.add(std::make_unique<RunModelRoute>(&ctx_, "test.optmodel", "model/optional", RequestFormat::Json,
                                                      std::vector<RouteArg>{kClassifierModelArg}, kClassifierModelArg));
        // A GET route on the path of a POST route: that path gets no 405 guard.
        registry_.add(std::make_unique<EchoRoute>(&ctx_, "test.plain_get", "plain/echo/{id}", ErrorFormat::Plain,
                                                  RequestFormat::Raw, "GET", PathScope::Quad,
                                                  std::vector<RouteArg>{kIdArg}));

        registry_.mount(server_);
        serving_.emplace(server_);
        port_ = serving_->port();
        // Set after serving has begun, which is early enough: a request to the stream route comes
        // from a test body, and that runs after SetUp.
        g_probe = &probe_;
    }

    // The serving object goes first and the pointer after it, because StreamRoute::handle reads
    // g_probe on a server thread.
    void TearDown() override {
        serving_.reset();
        g_probe = nullptr;
    }

    // The read timeout is longer than the 20 seconds the stepwise producer waits at most. A
    // stalled stream so shows up in the test's own checks before the client gives up reading.
    httplib::Client client() {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(30, 0);
        return c;
    }

    // Gives status -1 and a null value when no response came at all. A body that is not JSON gives
    // a discarded value instead of an exception, so the caller's comparison fails and names the
    // case.
    json post_json(const std::string& path, const std::string& body, int& status) {
        auto c = client();
        auto res = c.Post(path.c_str(), body, "application/json");
        if (!res) {
            status = -1;
            return nullptr;
        }
        status = res->status;
        return json::parse(res->body, nullptr, false);
    }

    // Members are destroyed from the last to the first: serving_ goes before server_, server_
    // before the registry with its routes, and the routes before the loader, the catalog and the
    // context they point to. Reordering these declarations would break that.
    ServerContext ctx_;
    TestCatalog catalog_;
    TestLoader loader_;
    RouteRegistry registry_;
    httplib::Server server_;
    std::optional<nimbo::testing::LoopbackServing> serving_;
    int port_ = 0;
    StreamProbe probe_;
};

// The body a route of the given format answers an error with.
json error_body(ErrorFormat format, const std::string& code, const std::string& message) {
    // An empty code leaves the member out in each shape. Plain has the code beside the message,
    // OpenAi puts both inside "error", and Anthropic wraps that object once more with "type":
    // "error". Comparing whole values also catches a member too many.
    switch (format) {
    case ErrorFormat::Plain: {
        json body = {{"error", message}};
        if (!code.empty()) body["code"] = code;
        return body;
    }
    case ErrorFormat::OpenAi: {
        json error = {{"message", message}, {"type", "invalid_request_error"}};
        if (!code.empty()) error["code"] = code;
        return json{{"error", error}};
    }
    case ErrorFormat::Anthropic: {
        json error = {{"message", message}, {"type", "invalid_request_error"}};
        if (!code.empty()) error["code"] = code;
        return json{{"error", error}, {"type", "error"}};
    }
    }
    // Reached by no named format, since each case returns. It gives a value for anything else the
    // type could hold.
    return nullptr;
}

// One registered path has to answer under four prefixes, while internal and root paths answer at a
// single address. /v1/status is asked for as well, to show that an internal route does not leak
// into the public prefixes.
TEST_F(RouteServerTest, QuadPrefixesInternalAndRootScopes) {
    auto c = client();
    for (const char* prefix : {"/api/v0", "/api/v1", "/v0", "/v1"}) {
        auto res = c.Post((std::string(prefix) + "/plain/echo/3").c_str(), R"({"count": 1})", "application/json");
        ASSERT_TRUE(res) << prefix;
        EXPECT_EQ(res->status, 200) << prefix;
        EXPECT_EQ(json::parse(res->body)["params"], json({{"id", 3}}));
    }
    auto internal = c.Get("/internal/status");
    ASSERT_TRUE(internal);
    EXPECT_EQ(internal->status, 200);
    EXPECT_EQ(c.Get("/v1/status")->status, 404);

    auto root = c.Post("/rootping", "", "application/json");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->status, 200);
    // An empty body on an OptionalJson route is bound as an empty object, not as null.
    EXPECT_EQ(json::parse(root->body)["body"], json::object());
    // No 405 guard outside the Quad scope.
    EXPECT_EQ(c.Get("/rootping")->status, 404);

    EXPECT_TRUE(registry_.is_quiet_path("/internal/status"));
    EXPECT_FALSE(registry_.is_quiet_path("/v1/raw"));
}

// For a path that just POST routes serve, a GET gets a 405 with an Allow header instead of a 404.
// The paths cover a model route, an optional-body route and an internal one, so the guard is
// checked in both scopes that have it.
TEST_F(RouteServerTest, WrongMethodOnPostOnlyPathIs405) {
    auto c = client();
    for (const char* path : {"/api/v0/model/run", "/v1/model/run", "/v1/optional", "/internal/apply"}) {
        auto res = c.Get(path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 405) << path;
        EXPECT_EQ(res->body, R"({"error":"Method Not Allowed. Use POST for this endpoint"})");
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
        EXPECT_EQ(res->get_header_value("Allow"), "POST") << path;
    }
    // A path that a GET route serves as well reaches that route.
    auto both = c.Get("/v1/plain/echo/5");
    ASSERT_TRUE(both);
    EXPECT_EQ(both->status, 200);
    EXPECT_EQ(json::parse(both->body)["params"], json({{"id", 5}}));
}

struct BodyCase {
    const char* body;
    int status;
    const char* code;
    const char* message;  // "" for a 200 answer
};

// Sends 11 bodies to three routes that differ in nothing but their error format, so 33 requests.
// Status, code and text have to agree across them and the shape alone may differ, which error_body
// supplies.
TEST_F(RouteServerTest, BindingAndSchemaErrorsInAllThreeShapes) {
    // Some rows sit close together. A null count is missing, not invalid. 2.5 is no integer but
    // 3.0 is one. A blank name is refused by itself, yet passes when "title" supplies a value. A
    // temperature of the wrong type is let through with a 200.
    const BodyCase cases[] = {
        {"", 400, "invalid_json", "Request body is required but was empty"},
        {"[1, 2]", 400, "invalid_json", "Request body must be a JSON object"},
        {"null", 400, "invalid_json", "Request body must be a JSON object"},
        {"{}", 400, "missing_argument", "Missing required argument 'count'"},
        {R"({"count": null})", 400, "missing_argument", "Missing required argument 'count'"},
        {R"({"count": 0})", 400, "invalid_argument", "Invalid value for 'count': expected integer from 1 to 10"},
        {R"({"count": 2.5})", 400, "invalid_argument", "Invalid value for 'count': expected integer from 1 to 10"},
        {R"({"count": 1, "name": ""})", 400, "invalid_argument", "Invalid value for 'name': expected non-empty string"},
        {R"({"count": 1, "title": 7})", 400, "invalid_argument",
         "Invalid value for 'title': expected non-empty string"},
        {R"({"count": 1, "temperature": "hot"})", 200, "", ""},
        {R"({"count": 3.0, "name": "", "title": "x"})", 200, "", ""},
    };
    const std::pair<const char*, ErrorFormat> formats[] = {
        {"/v1/plain/echo/1", ErrorFormat::Plain},
        {"/v1/openai/echo/1", ErrorFormat::OpenAi},
        {"/v1/anthropic/echo/1", ErrorFormat::Anthropic},
    };
    for (const auto& [path, format] : formats) {
        for (const auto& c : cases) {
            int status = 0;
            const json body = post_json(path, c.body, status);
            EXPECT_EQ(status, c.status) << path << " " << c.body;
            // The rows answered with 200 have neither code nor message to compare. The body of one
            // of them is checked after the loop.
            if (c.status == 200) continue;
            EXPECT_EQ(body, error_body(format, c.code, c.message)) << path << " " << c.body;
        }
    }

    // The alias's value moves to the name once the blank spelling is dropped.
    int status = 0;
    // The result has "name": "x" and no "title" any more: a handler sees one spelling, whichever
    // the client used.
    const json bound = post_json("/v1/plain/echo/1", R"({"count": 3.0, "name": "", "title": "x"})", status);
    EXPECT_EQ(bound["body"], json({{"count", 3.0}, {"name", "x"}}));

    // Nesting a serialiser could not write back is refused up front.
    const std::string deep = "{\"count\": 1, \"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
    // The nesting sits in "x", a member no argument describes, so the limit has to hold for the
    // whole body and not just for the bound members. 100,000 levels are far above the 512 that the
    // message names.
    const json nested = post_json("/v1/plain/echo/1", deep, status);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(nested, error_body(ErrorFormat::Plain, "invalid_json",
                                 "Invalid JSON in request body: nesting deeper than 512 levels"));
    EXPECT_EQ(post_json("/v1/plain/echo/1", R"({"count": 1, "x": "[[[[[[[[[[[[{{{{{{{{"})", status)["body"]["x"],
              "[[[[[[[[[[[[{{{{{{{{");

    // The parser's own text follows the fixed opening.
    const json broken = post_json("/v1/anthropic/echo/1", "{", status);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(broken["type"], "error");
    EXPECT_EQ(broken["error"]["code"], "invalid_json");
    // rfind with position 0 can match at the start alone, so this checks how the message begins.
    // The rest comes from the JSON parser and may change with the library.
    EXPECT_EQ(broken["error"]["message"].get<std::string>().rfind("Invalid JSON in request body: ", 0), 0u);
}

// A client that sends a form where a JSON object is read learns that, not
// that its body was empty; a form's text that is JSON (curl -d sends its
// data as a urlencoded form) still reads as the body.
TEST_F(RouteServerTest, AFormOnAJsonRouteIsRefusedAsAFormNotAsAnEmptyBody) {
    // One text for all four routes. The one with an optional body is among them because reading
    // the form as an empty body would make it answer 200 there.
    const char* const message = "Request body must be a JSON object, not a multipart/form-data form";
    const std::pair<const char*, ErrorFormat> routes[] = {
        {"/v1/plain/echo/1", ErrorFormat::Plain},
        {"/v1/openai/echo/1", ErrorFormat::OpenAi},
        {"/v1/anthropic/echo/1", ErrorFormat::Anthropic},
        {"/v1/optional", ErrorFormat::Plain},
    };
    auto c = client();
    for (const auto& [path, format] : routes) {
        // Two forms, one with a text field alone and one with a file too, since either kind has to
        // be recognised. Their "count" would be a valid value in JSON, so the refusal is about the
        // form and not about the argument.
        for (const httplib::MultipartFormDataItems& form :
             {httplib::MultipartFormDataItems{{"count", "1", "", ""}},
              httplib::MultipartFormDataItems{{"count", "1", "", ""}, {"file", "PNGDATA", "a.png", "image/png"}}}) {
            auto res = c.Post(path, form);
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, 400) << path;
            EXPECT_EQ(json::parse(res->body, nullptr, false), error_body(format, "invalid_json", message)) << path;
        }
        // The content type says form while the text is a JSON object, and it has to bind like any
        // JSON body, count included.
        auto urlencoded = c.Post(path, R"({"count": 1})", "application/x-www-form-urlencoded");
        ASSERT_TRUE(urlencoded);
        EXPECT_EQ(urlencoded->status, 200) << path << " " << urlencoded->body;
    }
}

TEST_F(RouteServerTest, PathAndQueryValuesAreTypedAndChecked) {
    int status = 0;
    // Digits beyond the 64-bit range fit the path pattern but no integer.
    const json overflow = post_json("/v1/plain/echo/99999999999999999999", R"({"count": 1})", status);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(overflow, error_body(ErrorFormat::Plain, "invalid_argument", "Invalid value for 'id': expected integer"));
    // "abc" does not fit the (\d+) in the path pattern, so no route is found. That is a 404, where
    // a value that fits the pattern but not the type is a 400.
    post_json("/v1/plain/echo/abc", R"({"count": 1})", status);
    EXPECT_EQ(status, 404);

    auto c = client();
    struct QueryCase {
        const char* query;
        int status;
        json params;
        const char* message;
    };
    const QueryCase cases[] = {
        {"", 200, json::object(), ""},  // nothing is demanded of a Raw route
        {"?limit=5", 200, json{{"limit", 5}}, ""},
        {"?limit=-1", 400, nullptr, "Invalid value for 'limit': expected integer"},
        {"?limit=99999999999999999999", 400, nullptr, "Invalid value for 'limit': expected integer"},
    };
    for (const auto& q : cases) {
        auto res = c.Get((std::string("/v1/raw") + q.query).c_str());
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, q.status) << q.query;
        // A refused request is compared as a whole body in the OpenAI shape of this route, so its
        // params entry in the table is not looked at.
        const json body = json::parse(res->body);
        if (q.status == 200) {
            EXPECT_EQ(body["params"], q.params) << q.query;
        } else {
            EXPECT_EQ(body, error_body(ErrorFormat::OpenAi, "invalid_argument", q.message)) << q.query;
        }
    }
}

TEST_F(RouteServerTest, ModelRouteResolvesLoadsAndRuns) {
    int status = 0;
    // "qwen:latest" is neither a model nor an alias, so the tag is dropped and "qwen" is found.
    // The body is rewritten along with request.model, so a handler that forwards the body sends
    // the resolved name.
    json out = post_json("/v1/model/run", R"({"model": "qwen:latest", "ctx_size": 4096})", status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(out["model"], "qwen");
    EXPECT_EQ(out["body"]["model"], "qwen");

    out = post_json("/v1/model/run", R"({"model": "fast"})", status);
    EXPECT_EQ(out["model"], "qwen");
    // An alias of the full tagged name wins over dropping the tag.
    out = post_json("/v1/model/run", R"({"model": "fast:latest"})", status);
    EXPECT_EQ(out["model"], "tagged:latest");
    // Dropping the tag here would leave an empty name, so the name stays as it was sent and goes
    // to the loader like that.
    out = post_json("/v1/model/run", R"({"model": ":latest"})", status);
    EXPECT_EQ(out["model"], ":latest");

    {
        std::lock_guard<std::mutex> lock(loader_.mutex);
        ASSERT_FALSE(loader_.loads.empty());
        // The load options hold ctx_size but not the model name, which travels beside them. The
        // next line looks at the second load, made for "fast": without options the loader gets an
        // empty object and not null.
        EXPECT_EQ(loader_.loads.front(), std::make_pair(std::string("qwen"), json{{"ctx_size", 4096}}));
        EXPECT_EQ(loader_.loads[1].second, json::object());
    }

    // The route's own validate may supply the model.
    out = post_json("/v1/model/run", R"({"pick": true})", status);
    EXPECT_EQ(status, 400);  // binding demands model before validate runs
    // "x" is in no catalog but satisfies binding, which just wants the argument to be there.
    // validate then replaces it before anything is loaded.
    out = post_json("/v1/model/run", R"({"model": "x", "pick": true})", status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(out["model"], "picked");
}

TEST_F(RouteServerTest, ModelRouteFailures) {
    int status = 0;
    // The loader throws for this name, and the answer is the one its own write_load_error builds,
    // not the general 500 for an exception.
    json out = post_json("/v1/model/run", R"({"model": "broken"})", status);
    EXPECT_EQ(status, 404);
    EXPECT_EQ(out["error"]["code"], "model_not_found");

    // Exceptions from run: 500 in the plain shape whatever the route's format.
    out = post_json("/v1/model/run", R"({"model": "qwen", "fail": "runtime"})", status);
    EXPECT_EQ(status, 500);
    EXPECT_EQ(out, json({{"error", "backend went away"}}));

    // The exception carries two model names and a reason, "a", "b" and "they share the NPU". The
    // message checked below is put together from these three, in that order.
    out = post_json("/v1/model/run", R"({"model": "qwen", "fail": "residency"})", status);
    EXPECT_EQ(status, 409);
    EXPECT_EQ(out["error"]["code"], "router_residency_conflict");
    EXPECT_EQ(out["error"]["type"], "router_residency_conflict");
    EXPECT_EQ(out["error"]["param"], "model");
    EXPECT_EQ(
        out["error"]["message"],
        "Routing residency conflict: model 'a' cannot coexist with resident model 'b' because they share the NPU.");
}

TEST_F(RouteServerTest, MissingModelIsAnsweredInTheOpenAiShape) {
    int status = 0;
    // The route reports errors in the Anthropic shape; this answer never does.
    json out = post_json("/v1/model/optional", "{}", status);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(out,
              json({{"error", {{"message", "Missing 'model' field in request"}, {"type", "invalid_request_error"}}}}));
    // validate runs first and may supply the model.
    out = post_json("/v1/model/optional", R"({"pick": true})", status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(out["model"], "picked");
    {
        // Shows that the name supplied by validate is also the one that was loaded, not just the
        // one run reports.
        std::lock_guard<std::mutex> lock(loader_.mutex);
        ASSERT_FALSE(loader_.loads.empty());
        EXPECT_EQ(loader_.loads.back().first, "picked");
    }
    // An exception from validate goes through write_exception: plain 500.
    out = post_json("/v1/model/optional", R"({"model": "qwen", "validate_throws": true})", status);
    EXPECT_EQ(status, 500);
    EXPECT_EQ(out, json({{"error", "validate broke"}}));
}

TEST_F(RouteServerTest, ExceptionInPlainRouteIsBare500) {
    auto c = client();
    auto res = c.Get("/v1/throws");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    // httplib by itself puts the text of an uncaught exception into an EXCEPTION_WHAT header. The
    // header has to be absent as well as the text from the body.
    EXPECT_FALSE(res->has_header("EXCEPTION_WHAT"));
    EXPECT_EQ(res->body.find("secret detail"), std::string::npos);
}

TEST_F(RouteServerTest, FormRoute) {
    auto c = client();
    httplib::MultipartFormDataItems items = {
        {"model", "fast", "", ""},
        {"n", "3", "", ""},
        {"image", "PNGDATA", "a.png", "image/png"},
    };
    // Form values arrive as text. "n" is bound as the number 3 because its schema asks for an
    // integer, and the alias "fast" is resolved as in a JSON body. The image stays out of the body
    // and is reached through find_file.
    auto res = c.Post("/v1/model/form", items);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    const json out = json::parse(res->body);
    EXPECT_EQ(out["model"], "qwen");
    EXPECT_EQ(out["body"], json({{"model", "qwen"}, {"n", 3}}));
    EXPECT_EQ(out["file"], "PNGDATA");

    struct FormCase {
        std::string n;
        bool with_image;
        std::string message;
    };
    // The second and third rows fail at different steps. 99999999999 is more than a 32-bit integer
    // holds and is refused as no integer, without the range in the text. 11 converts and then
    // misses the range from 1 to 10.
    const FormCase cases[] = {
        {"3x", true, "Invalid value for 'n': expected integer"},
        {"99999999999", true, "Invalid value for 'n': expected integer"},
        {"11", true, "Invalid value for 'n': expected integer from 1 to 10"},
        {"2", false, "Missing required argument 'image'"},
    };
    for (const auto& f : cases) {
        httplib::MultipartFormDataItems form = {{"model", "qwen", "", ""}, {"n", f.n, "", ""}};
        if (f.with_image) form.push_back({"image", "X", "a.png", "image/png"});
        auto r = c.Post("/v1/model/form", form);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << f.n;
        EXPECT_EQ(json::parse(r->body)["error"]["message"], f.message) << f.n;
    }

    // Form text becomes a JSON string: bytes that are not UTF-8 are the client's fault, not a later 500.
    const std::string not_utf8 = std::string("qw\xff") + "en";
    // The name is joined from two literals because a hex escape would take the "e" after it as one
    // more digit. The same byte also stands in the file's content and filename, yet the answer
    // complains about 'model', the one that has to become JSON text.
    auto bytes = c.Post("/v1/model/form", httplib::MultipartFormDataItems{{"model", not_utf8, "", ""},
                                                                          {"image", "\xff", "\xff.png", "image/png"}});
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->status, 400);
    EXPECT_EQ(json::parse(bytes->body)["error"]["message"], "Invalid value for 'model': expected UTF-8 text");

    // Not multipart: the OpenAI shape, without a code.
    auto plain = c.Post("/v1/model/form", "{}", "application/json");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 400);
    EXPECT_EQ(
        json::parse(plain->body),
        json({{"error", {{"message", "Request must be multipart/form-data"}, {"type", "invalid_request_error"}}}}));
}

TEST_F(RouteServerTest, SseEventsArriveOneByOne) {
    // Client and producer take turns: the producer waits before each event until the client
    // reports the one before. Events gathered into one delivery would keep the first from arriving
    // in time, so the test fails if the response is buffered.
    probe_.stepwise = true;
    auto c = client();
    std::string buffer;
    std::vector<json> events;
    bool in_step = true;
    auto res = c.Get("/v1/events?routed=1", [&](const char* data, size_t length) {
        buffer.append(data, length);
        std::size_t end;
        // A piece from the network may hold part of an event or several of them. Text is collected
        // in buffer and cut at each empty line, and what is left waits for the next piece.
        while ((end = buffer.find("\n\n")) != std::string::npos) {
            const std::string block = buffer.substr(0, end);
            buffer.erase(0, end + 2);
            const auto data_at = block.find("data: ");
            // Skips the six characters of "data: "; the event name stands on the line before it.
            events.push_back(json::parse(block.substr(data_at + 6)));
            std::lock_guard<std::mutex> lock(probe_.mutex);
            // The producer is held until this event was seen.
            in_step = in_step && probe_.produced == static_cast<int>(events.size());
            // Releases the next event after the check above. With one event seen, produced has to
            // be 1; raising released to 1 then lets the producer pass its wait for event 1.
            probe_.released = static_cast<int>(events.size());
            probe_.changed.notify_all();
        }
        return true;
    });
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(in_step);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2]["n"], 2);
    // The decision is expected in the event as well as in the header, and both name the rule that
    // the handler set.
    EXPECT_EQ(events[0]["x_nimbari_route"]["matched_rule"], "short-prompt");
    EXPECT_EQ(res->get_header_value("x-nimbari-route"), "short-prompt");
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-cache");
    EXPECT_EQ(res->get_header_value("X-Accel-Buffering"), "no");
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/event-stream");
}

TEST_F(RouteServerTest, ClientDisconnectStopsTheProducer) {
    probe_.stepwise = false;
    auto c = client();
    int seen = 0;
    auto res = c.Get("/v1/events", [&](const char* data, size_t length) {
        // Counts the ends of events inside this piece. An end split over two pieces is not
        // counted, which just delays the stop by an event. Writing i + 1 < length keeps an empty
        // piece from wrapping around below zero.
        for (std::size_t i = 0; i + 1 < length; ++i) {
            if (data[i] == '\n' && data[i + 1] == '\n') ++seen;
        }
        return seen < 2;
    });
    EXPECT_FALSE(res);  // the client cancelled
    // Closes the connection, so that the server can notice that nobody reads any more.
    c.stop();
    std::unique_lock<std::mutex> lock(probe_.mutex);
    // Waits for the producer to finish and not just for the client call to return, because the two
    // end on different threads. If the cancellation never came, this runs out after 20 seconds and
    // fails.
    EXPECT_TRUE(probe_.changed.wait_for(lock, std::chrono::seconds(20), [&] { return probe_.exited; }));
    EXPECT_TRUE(probe_.saw_cancel);
}

TEST_F(RouteServerTest, StreamEndsCleanlyWhateverTheProducerDoes) {
    auto c = client();
    // A producer that never calls done still ends the stream properly. Its
    // record says that its writes reach the client, which spares the relays
    // the connection check while they go through.
    auto res = c.Get("/v1/events?nodone=1");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "event: echo\ndata: {\"body\":\"\",\"writes_reach_client\":true}\n\n");

    // A producer that throws ends the connection, not the server.
    std::string received;
    // The result is left unchecked, since the connection may break off in the middle. What counts
    // is that the event written before the exception arrived, and that a new client is served
    // afterwards.
    c.Get("/v1/events?throw=1", [&](const char* data, size_t length) {
        received.append(data, length);
        return true;
    });
    EXPECT_EQ(received.rfind("event: tick", 0), 0u);
    auto after = client().Get("/v1/events?nodone=1");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
}

// Runs a route by handing a filled-in request to the registry, without any connection. The return
// value tells whether a route was found; if none was, the response stays as the caller passed it.
TEST_F(RouteServerTest, InProcessDispatch) {
    httplib::Request request;
    request.method = "POST";
    request.path = "/api/v1/plain/echo/12";
    request.body = R"({"count": 2})";
    httplib::Response response;
    ASSERT_TRUE(registry_.dispatch(request, response));
    EXPECT_EQ(json::parse(response.body)["params"], json({{"id", 12}}));

    // The 405 guards are mounted only: an in-process GET of a POST-only path finds nothing.
    httplib::Request get = request;
    get.method = "GET";
    get.path = "/api/v1/model/run";
    httplib::Response untouched;
    EXPECT_FALSE(registry_.dispatch(get, untouched));
    // Method names are compared with their case: this path is served for "POST", but "post" finds
    // nothing.
    get.method = "post";
    EXPECT_FALSE(registry_.dispatch(get, untouched));
    // -1 is what a fresh httplib::Response holds, so neither of the two failed lookups has written
    // to it.
    EXPECT_EQ(untouched.status, -1);
    EXPECT_TRUE(untouched.body.empty());

    httplib::Request long_path;
    long_path.method = "POST";
    // A million digits fit (\d+), so a route is found and the result is a 400. A matcher that
    // recursed once for each character could run out of stack on such a path.
    long_path.path = "/v1/plain/echo/" + std::string(1'000'000, '1');
    httplib::Response long_response;
    ASSERT_TRUE(registry_.dispatch(long_path, long_response));
    EXPECT_EQ(long_response.status, 400);
}

TEST_F(RouteServerTest, LongPathOverHttpIsAnsweredWithoutHarm) {
    auto c = client();
    // 8000 digits stay below the 8192 bytes httplib accepts for a request target by default, so
    // the route itself gets to refuse the value.
    auto res = c.Post(("/v1/plain/echo/" + std::string(8000, '1')).c_str(), R"({"count": 1})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    auto after = c.Post("/v1/plain/echo/1", R"({"count": 1})", "application/json");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
}

TEST_F(RouteServerTest, DescribeAllListsRoutesInOrder) {
    const auto all = registry_.describe_all();
    ASSERT_EQ(all.size(), 14u);
    EXPECT_EQ(all[0]["id"], "test.plain");
    EXPECT_EQ(all[11]["id"], "test.stream");
    // Each description has 16 members, with "id" first and "quiet_log" last. ordered_json keeps
    // the order of insertion, which is what makes the first and last key worth checking. A new
    // member in the description changes this count.
    EXPECT_EQ(all[0].size(), 16u);
    EXPECT_EQ(all[0].begin().key(), "id");
    EXPECT_EQ((--all[0].end()).key(), "quiet_log");
    // A registry without routes gives an empty array, not null.
    EXPECT_EQ(RouteRegistry().describe_all(), nlohmann::ordered_json::array());
}

// EchoRoute on two paths, reading its body as it arrives (the library's
// content-reader handlers).
class ArrivingEchoRoute : public EchoRoute {
public:
    // The path passed to the base is replaced by the two that spec() sets below. The empty list at
    // the end drops the default arguments, so any JSON object is accepted.
    explicit ArrivingEchoRoute(ServerContext* ctx)
        : EchoRoute(ctx, "mount.chat", "chat", ErrorFormat::OpenAi, RequestFormat::Json, "POST", PathScope::Quad, {}) {}
    RouteSpec spec() const override {
        RouteSpec s = EchoRoute::spec();
        s.paths = {"chat", "chat/completions"};
        // Together with the second path, this flag is what sets the spec apart from that of
        // EchoRoute.
        s.long_strings_in_text = true;
        return s;
    }
};

// One reply read off a kept connection: its head, then the body its
// Content-Length announces (none for a HEAD request's).
std::string read_reply(int sock, bool head_only) {
    // May already bring in some of the body with the end of the head, so the loop below counts
    // from the size of what was read and not from zero.
    std::string reply = nimbo::testing::read_until(sock, "\r\n\r\n");
    const size_t head_end = reply.find("\r\n\r\n");
    // A HEAD answer announces the length of a body that does not follow. Waiting for those bytes
    // would block on the open connection.
    if (head_end == std::string::npos || head_only) return reply;
    const size_t at = reply.find("\r\nContent-Length: ");
    // 18 is the length of "\r\nContent-Length: " itself. A header that is not found gives npos,
    // which is larger than head_end, so the length is taken as 0; the same test ignores a match
    // inside the body.
    const size_t length = at < head_end ? std::stoul(reply.substr(at + 18)) : 0;
    char buffer[4096];
    // head_end + 4 is where the body starts, after the empty line. A closed or failed connection
    // ends the loop with a short reply, which the comparison then shows.
    while (reply.size() < head_end + 4 + length) {
        const ssize_t n = ::recv(sock, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        reply.append(buffer, static_cast<size_t>(n));
    }
    return reply;
}

// Requests through the real front and middleware to routes mounted by the
// registry: each reaches the route it reached, or gets the bare answer it
// got, byte for byte, however the registry hands its patterns to the library.
TEST(RouteRegistryMount, EachRequestReachesTheRouteOrBareAnswerItDidAsTheRoutesWereHandedOver) {
    // A string parameter without a pattern matches any segment without a slash, digits included.
    // "items/7" therefore fits both this route and the one with an integer id.
    const RouteArg name_arg{"name", ArgIn::Path, json::parse(R"({"type": "string"})"), true};
    struct Echo {
        const char* id;
        const char* path;
        ErrorFormat format;
        RequestFormat request_format;
        const char* method;
        PathScope scope;
        std::vector<RouteArg> args;
    };
    // The order decides between routes that both fit. /v1/items/7 answers with "id": 7 from the
    // first entry, while /v1/items/abc misses the integer pattern and falls to the second.
    // models/a/info goes to the general model route, registered before the one for /info.
    const Echo echoes[] = {
        // Two POST routes whose patterns both fit a number, the first registered first.
        {"mount.item", "items/{id}", ErrorFormat::OpenAi, RequestFormat::Json, "POST", PathScope::Quad, {kIdArg}},
        {"mount.named", "items/{name}", ErrorFormat::Plain, RequestFormat::Json, "POST", PathScope::Quad, {name_arg}},
        // Two GET routes whose patterns both fit ".../info".
        {"mount.model", "models/{id}", ErrorFormat::OpenAi, RequestFormat::Raw, "GET", PathScope::Quad, {kModelIdArg}},
        {"mount.model_info",
         "models/{id}/info",
         ErrorFormat::OpenAi,
         RequestFormat::Raw,
         "GET",
         PathScope::Quad,
         {kModelIdArg}},
        {"mount.put", "things/{id}", ErrorFormat::Plain, RequestFormat::OptionalJson, "PUT", PathScope::Quad, {kIdArg}},
        {"mount.delete", "things/{id}", ErrorFormat::Plain, RequestFormat::Raw, "DELETE", PathScope::Quad, {kIdArg}},
        {"mount.messages", "messages", ErrorFormat::Anthropic, RequestFormat::Json, "POST", PathScope::Quad, {}},
        {"mount.status", "status", ErrorFormat::Plain, RequestFormat::Raw, "GET", PathScope::Internal, {}},
        {"mount.apply", "apply", ErrorFormat::Plain, RequestFormat::OptionalJson, "POST", PathScope::Internal, {}},
        {"mount.root", "/rootping", ErrorFormat::Plain, RequestFormat::OptionalJson, "POST", PathScope::Root, {}},
    };
    ServerContext ctx;
    RouteRegistry registry;
    ctx.route_registry = &registry;
    for (const Echo& e : echoes)
        registry.add(
            std::make_unique<EchoRoute>(&ctx, e.id, e.path, e.format, e.request_format, e.method, e.scope, e.args));
    registry.add(std::make_unique<ArrivingEchoRoute>(&ctx));

    // The middleware gets the registry because an error raised before routing still has to use the
    // error shape of the route that the path names, as the 413 row checks.
    RequestMiddleware middleware(nullptr, &registry);
    RoutedHttpServer routed;
    // Small on purpose of the 413 row, which announces 5000 bytes; the request bodies that are to
    // be accepted stay far below it.
    routed.set_request_body_limit(4096);
    middleware.install(routed);
    registry.mount(routed);
    nimbo::testing::LoopbackFront front(routed);

    // Host names this machine, which the /internal/ routes ask for.
    const auto post = [](const std::string& path, const std::string& body) {
        // Asks for the connection to be closed after the answer, so the reader can take everything
        // up to the end of the stream as the reply.
        return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    };
    const auto ask = [](const std::string& method, const std::string& path) {
        return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    };
    // The fields stand here in the order the server writes them, sorted by name. The replies are
    // compared byte for byte, so a header added by the middleware has to be added here at its
    // sorted place.
    const std::string cors =
        "Access-Control-Allow-Headers: Content-Type, Authorization, X-Client-Session-Id, X-Account-Session-Id, "
        "mcp-protocol-version, traceparent, Mcp-Session-Id\r\n"
        "Access-Control-Allow-Methods: GET, POST, PUT, DELETE, OPTIONS\r\n";
    // A JSON answer on a connection that closes after it.
    // `fields`: the answer's own fields that sort between the CORS ones and Connection.
    const auto closing = [&cors](const std::string& status, const std::string& body, const std::string& fields = "") {
        // Content-Length is computed from the body, so a row states the body alone. Allow is
        // passed through `fields` because it sorts after the CORS fields and before Connection.
        return "HTTP/1.1 " + status + "\r\n" + cors + fields +
               "Connection: close\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nContent-Type: application/json\r\nVary: Origin\r\n\r\n" + body;
    };
    const auto not_found = [&closing](const std::string& path) {
        return closing("404 Not Found", R"({"error":{"message":"The requested endpoint does not exist","path":")" +
                                            path + R"(","type":"not_found"}})");
    };
    const std::string not_allowed = closing(
        "405 Method Not Allowed", R"({"error":"Method Not Allowed. Use POST for this endpoint"})", "Allow: POST\r\n");
    const std::string no_content =
        "HTTP/1.1 204 No Content\r\n" + cors + "Connection: close\r\nContent-Length: 0\r\nVary: Origin\r\n\r\n";
    struct Exchange {
        std::string request;
        std::string reply;
    };
    // Each row is one connection with one or more exchanges. The last request of a row has to ask
    // for the connection to be closed, because its reply is read to the end of the stream; those
    // before it must leave it open.
    const std::vector<std::vector<Exchange>> rows = {
        // Every prefix, and a path both POST patterns fit: the first route's.
        {{post("/api/v0/items/7", "{}"), closing("200 OK", R"({"body":{},"params":{"id":7}})")}},
        {{post("/api/v1/items/7", "{}"), closing("200 OK", R"({"body":{},"params":{"id":7}})")}},
        {{post("/v0/items/7", "{}"), closing("200 OK", R"({"body":{},"params":{"id":7}})")}},
        {{post("/v1/items/7", "{}"), closing("200 OK", R"({"body":{},"params":{"id":7}})")}},
        {{post("/v1/items/abc", "{}"), closing("200 OK", R"({"body":{},"params":{"name":"abc"}})")}},
        // Near misses of a prefix or of a path.
        {{post("/api/v0/items/7/x", "{}"), not_found("/api/v0/items/7/x")}},
        {{post("/v1/items/", "{}"), not_found("/v1/items/")}},
        {{post("/v2/items/7", "{}"), not_found("/v2/items/7")}},
        {{post("/api/items/7", "{}"), not_found("/api/items/7")}},
        {{post("/v1items/7", "{}"), not_found("/v1items/7")}},
        {{post("/V1/items/7", "{}"), not_found("/V1/items/7")}},
        {{ask("GET", "/api/v1/v1/models/a"), not_found("/api/v1/v1/models/a")}},
        {{ask("GET", "/v1/models/"), not_found("/v1/models/")}},
        // A path with a slash in its parameter, and one both GET patterns fit.
        {{ask("GET", "/v1/models/org/name"),
          closing("200 OK", R"({"body":null,"params":{"id":"org/name"},"raw":""})")}},
        {{ask("GET", "/api/v1/models/a/info"),
          closing("200 OK", R"({"body":null,"params":{"id":"a/info"},"raw":""})")}},
        // GET of a path only POST serves.
        {{ask("GET", "/v1/items/7"), not_allowed}},
        {{ask("GET", "/api/v0/items/abc"), not_allowed}},
        {{ask("GET", "/v0/chat/completions"), not_allowed}},
        {{ask("GET", "/internal/apply"), not_allowed}},
        {{ask("GET", "/rootping"), not_found("/rootping")}},
        // The other scopes.
        {{ask("GET", "/internal/status"), closing("200 OK", R"({"body":null,"params":{},"raw":""})")}},
        {{ask("GET", "/v1/status"), not_found("/v1/status")}},
        {{post("/rootping", ""), closing("200 OK", R"({"body":{},"params":{}})")}},
        // PUT and DELETE routes, and paths they do not serve.
        {{ask("PUT", "/v1/things/3"), closing("200 OK", R"({"body":{},"params":{"id":3}})")}},
        {{ask("DELETE", "/api/v1/things/3"), closing("200 OK", R"({"body":null,"params":{"id":3},"raw":""})")}},
        {{ask("GET", "/v1/things/3"), not_found("/v1/things/3")}},
        {{ask("PUT", "/v1/items/7"), not_found("/v1/items/7")}},
        {{ask("DELETE", "/v1/chat"), not_found("/v1/chat")}},
        {{ask("OPTIONS", "/v1/items/7"), no_content}},
        {{ask("OPTIONS", "/nowhere"), no_content}},
        // The route that reads its body as it arrives, on both its paths.
        {{post("/v1/chat", R"({"n": 1})"), closing("200 OK", R"({"body":{"n":1},"params":{}})")}},
        {{"POST /api/v0/chat/completions HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
          "6\r\n{\"n\":2\r\n1\r\n}\r\n0\r\n\r\n",
          closing("200 OK", R"({"body":{"n":2},"params":{}})")}},
        {{post("/v0/messages", R"({"x": true})"), closing("200 OK", R"({"body":{"x":true},"params":{}})")}},
        // Refused before routing, in the shape of the route the path names.
        {{"POST /v1/messages HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\nConnection: close\r\n\r\n",
          "HTTP/1.1 413 Payload Too Large\r\n" + cors +
              "Connection: close\r\nContent-Length: 131\r\nContent-Type: application/json\r\nVary: Origin\r\n\r\n"
              R"({"error":{"message":"Request body of 5000 bytes is larger than the limit of 4096 bytes",)"
              R"("type":"request_too_large"},"type":"error"})"}},
        // A kept connection: a HEAD answer, then requests after it.
        {{"HEAD /v1/models/x HTTP/1.1\r\nHost: x\r\n\r\n",
          "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\n" + cors +
              "Content-Length: 42\r\nContent-Type: application/json\r\nKeep-Alive: timeout=5, max=5\r\n"
              "Vary: Origin\r\n\r\n"},
         {"GET /v0/models/y HTTP/1.1\r\nHost: x\r\n\r\n",
          "HTTP/1.1 200 OK\r\n" + cors +
              "Content-Length: 42\r\nContent-Type: application/json\r\nKeep-Alive: timeout=5, max=5\r\n"
              "Vary: Origin\r\n\r\n"
              R"({"body":null,"params":{"id":"y"},"raw":""})"},
         {post("/api/v1/items/12", R"({"a": [1]})"), closing("200 OK", R"({"body":{"a":[1]},"params":{"id":12}})")}},
    };
    // A fresh connection for each row keeps a reply that went wrong in one row from shifting the
    // replies of the next.
    for (const auto& row : rows) {
        const auto sock = nimbo::testing::connect_loopback(front.port());
        ASSERT_TRUE(sock);
        for (size_t i = 0; i < row.size(); ++i) {
            const Exchange& exchange = row[i];
            ASSERT_TRUE(nimbo::testing::send_all(sock.get(), exchange.request));
            // On a kept connection the end of a reply has to be found through its length. For
            // {"body":null,"params":{"id":"y"},"raw":""} that is 42 bytes. The next request is
            // sent after the reply was read, so no bytes of another reply can follow.
            const std::string reply = i + 1 < row.size() ? read_reply(sock.get(), exchange.request.starts_with("HEAD "))
                                                         : nimbo::testing::read_all(sock.get());
            EXPECT_EQ(reply, exchange.reply) << exchange.request;
        }
    }
}

struct BadSpec {
    RouteSpec spec;
    std::string message;
};

// Hands a ready-made spec to the registry, to test what add accepts. It has no context and answers
// nothing, so it is of no use for serving.
class SpecRoute : public ApiRoute {
public:
    SpecRoute(RouteSpec s) : ApiRoute(nullptr), spec_(std::move(s)) {}
    RouteSpec spec() const override { return spec_; }
    void handle(RouteRequest&, httplib::Response&) override {}

private:
    RouteSpec spec_;
};

// A GET spec with the given paths and arguments and the remaining fields at their defaults. Two
// specs made with the same path shape therefore collide unless the method or the scope is changed.
RouteSpec make_spec(std::string id, std::vector<std::string> paths, std::vector<RouteArg> args = {}) {
    RouteSpec s;
    s.id = std::move(id);
    s.methods = {"GET"};
    s.paths = std::move(paths);
    s.args = std::move(args);
    return s;
}

// Takes the spec by value and returns the changed copy, so it can wrap make_spec within an
// expression.
RouteSpec with_methods(RouteSpec spec, std::vector<std::string> methods) {
    spec.methods = std::move(methods);
    return spec;
}

TEST(RouteRegistryChecks, FaultyRoutesAreRejected) {
    // a and b differ in name alone. They match the same text, so ok/{a} and ok/{b} are one
    // address, which is what the cases with "is served by route" rest on.
    const RouteArg a{"a", ArgIn::Path, json::parse(R"({"type": "string"})")};
    const RouteArg b{"b", ArgIn::Path, json::parse(R"({"type": "string"})")};
    // A group inside the pattern would add a capture and shift the numbers of those after it, so
    // such a route is refused. The raw string needs its own delimiter because the pattern contains
    // a parenthesis followed by a quote, which would end a plain one.
    const RouteArg grouped{"a", ArgIn::Path, json::parse(R"j({"type": "string", "pattern": "(x|y)"})j")};
    const RouteArg number{"n", ArgIn::Path, json::parse(R"({"type": "integer"})")};
    RouteSpec internal = make_spec("r.internal", {"ok/{a}"}, {a});
    internal.prefixes = PathScope::Internal;
    RouteRegistry registry;
    registry.add(std::make_unique<SpecRoute>(make_spec("r.ok", {"ok/{a}"}, {a})));
    // Another method, another scope, or a parameter of another pattern serves other requests.
    registry.add(std::make_unique<SpecRoute>(with_methods(make_spec("r.post", {"ok/{b}"}, {b}), {"POST"})));
    registry.add(std::make_unique<SpecRoute>(internal));
    registry.add(std::make_unique<SpecRoute>(make_spec("r.number", {"ok/{n}/x"}, {number})));
    // Each row fails for one reason, and the message has to name the route and the part at fault.
    // In r.again the first path is free and the second is taken. In r.also PUT is free and POST is
    // taken. r.twice collides with itself. The address named is the one under the first prefix,
    // /api/v0.
    const BadSpec cases[] = {
        {make_spec("", {"x"}), "Route '' needs an id, a method and a path"},
        {make_spec("r.nopath", {}), "Route 'r.nopath' needs an id, a method and a path"},
        {make_spec("r.unterminated", {"x/{a"}, {a}), "r.unterminated: unterminated parameter in path x/{a"},
        {make_spec("r.noarg", {"x/{a}"}), "r.noarg: path parameter {a} has no ArgIn::Path argument"},
        {make_spec("r.group", {"x/{a}"}, {grouped}), "r.group: path parameter {a} has a pattern with its own group"},
        {make_spec("r.order", {"x/{a}/{b}", "y/{b}/{a}"}, {a, b}),
         "r.order: path y/{b}/{a} has different parameters from x/{a}/{b}"},
        {with_methods(make_spec("r.options", {"p"}), {"OPTIONS"}),
         "Route 'r.options': method OPTIONS is none the server mounts"},
        {with_methods(make_spec("r.brew", {"p"}), {"GET", "BREW"}),
         "Route 'r.brew': method BREW is none the server mounts"},
        // A path another route serves, under other parameter names too, and one the route lists twice.
        {make_spec("r.again", {"again/{b}", "ok/{b}"}, {b}),
         "Route 'r.again': GET /api/v0/ok/{b} is served by route 'r.ok' already"},
        {with_methods(make_spec("r.also", {"ok/{a}"}, {a}), {"PUT", "POST"}),
         "Route 'r.also': POST /api/v0/ok/{a} is served by route 'r.post' already"},
        {make_spec("r.twice", {"twice", "twice"}),
         "Route 'r.twice': GET /api/v0/twice is served by route 'r.twice' already"},
    };
    for (const auto& c : cases) {
        try {
            registry.add(std::make_unique<SpecRoute>(c.spec));
            // Reached if add did not throw. An exception of another kind than logic_error is not
            // caught here and fails the test on its own.
            ADD_FAILURE() << "accepted " << c.spec.id;
        } catch (const std::logic_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    try {
        // Its path "y" is free, so the repeated id alone is what gets it refused.
        registry.add(std::make_unique<SpecRoute>(make_spec("r.ok", {"y"})));
        ADD_FAILURE() << "accepted a second r.ok";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Route id 'r.ok' is registered twice");
    }
    // The four routes accepted at the start. None of the refused ones may stay in the list, not
    // even those with a free first path or method.
    EXPECT_EQ(registry.describe_all().size(), 4u);
    // A refused route left no address behind.
    registry.add(std::make_unique<SpecRoute>(make_spec("r.fresh", {"again/{a}"}, {a})));

    // Overrides spec() and run() and leaves the other steps to the base. The Raw format is the one
    // thing that makes it unacceptable, and add has to say so before any request comes in.
    class RawModelRoute : public ModelRoute {
    public:
        RawModelRoute() : ModelRoute(nullptr) {}
        RouteSpec spec() const override {
            RouteSpec s = make_spec("r.rawmodel", {"m"});
            s.request_format = RequestFormat::Raw;
            return s;
        }
        void run(RouteRequest&, httplib::Response&) override {}
    };
    try {
        registry.add(std::make_unique<RawModelRoute>());
        ADD_FAILURE();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "ModelRoute 'r.rawmodel' cannot use RequestFormat::Raw");
    }
}

TEST(RouteRegistryChecks, PatternsOfParameters) {
    RouteSpec spec = make_spec("r.p", {"models/{id}/n/{k}"},
                               {RouteArg{"id", ArgIn::Path, json::parse(R"({"type": "string"})")},
                                RouteArg{"k", ArgIn::Path, json::parse(R"({"type": "integer"})")}});
    // A string parameter becomes ([^/]+) and ends at a slash, an integer one (\d+). Each parameter
    // is exactly one group, so the captures line up with the parameter names.
    EXPECT_EQ(RouteRegistry::path_template_to_pattern(spec, "models/{id}/n/{k}"), "models/([^/]+)/n/(\\d+)");
    EXPECT_EQ(RouteRegistry::path_template_to_pattern(make_spec("r.m", {}, {kModelIdArg}), "models/{id}"),
              "models/([\\s\\S]+)");
    // A pattern's dot takes CR and LF too; an escaped dot and one in a class stay as they are.
    const std::pair<const char*, const char*> dots[] = {
        {R"(.+)", R"([\s\S]+)"},         {R"(a\.b.)", R"(a\.b[\s\S])"},     {R"([.]x.)", R"([.]x[\s\S])"},
        {R"([].]+.)", R"([].]+[\s\S])"}, {R"([^].]+.)", R"([^].]+[\s\S])"}, {R"([a^.].)", R"([a^.][\s\S])"},
    };
    // The test expects a ] right after [ or [^ to belong to the class: in [].]+. the class ends at
    // the second ], so the dot inside stays and the last one is rewritten. In [a^.] the ^ is not
    // at the start and is an ordinary member.
    for (const auto& [pattern, expected] : dots) {
        const RouteSpec dotted =
            make_spec("r.d", {}, {RouteArg{"id", ArgIn::Path, json{{"type", "string"}, {"pattern", pattern}}}});
        EXPECT_EQ(RouteRegistry::path_template_to_pattern(dotted, "m/{id}"), std::string("m/(") + expected + ")")
            << pattern;
    }
    EXPECT_EQ(RouteRegistry::expand_scoped_paths(spec, "x"),
              (std::vector<std::string>{"/api/v0/x", "/api/v1/x", "/v0/x", "/v1/x"}));
    // The prefixes are joined in a group that captures nothing, so the first capture is still the
    // first parameter.
    EXPECT_EQ(RouteRegistry::scoped_pattern(spec, "x/(\\d+)"), "(?:/api/v0/|/api/v1/|/v0/|/v1/)x/(\\d+)");
    spec.prefixes = PathScope::Internal;
    EXPECT_EQ(RouteRegistry::scoped_pattern(spec, "x"), "/internal/x");
    spec.prefixes = PathScope::Root;
    EXPECT_EQ(RouteRegistry::scoped_pattern(spec, "/x"), "/x");
    // Names are read even where a template is faulty: {} gives an empty name and {y without its
    // brace gives "y". Refusing such a path is left to add, as the r.unterminated case shows.
    EXPECT_EQ(RouteRegistry::path_parameter_names("a/{x}/{}/{y"), (std::vector<std::string>{"x", "", "y"}));
}

// Answers {"model", "ctx"} when it has no failure to throw.
void handle_record(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    // The body picks the outcome: "kind" throws an exception that carries an ErrorKind, "plain"
    // one without. Otherwise the answer is one member, has_models, which is false when ctx is
    // null. The body has to be a JSON object, since value() throws on null.
    const std::string fail = request.body.value("fail", "");
    if (fail == "kind") throw NimboException(ErrorKind::NotFound, "no such thing");
    if (fail == "plain") throw std::runtime_error("disk gone");
    response.set_content(json({{"has_models", ctx && ctx->model_manager}}).dump(), "application/json");
}

// make_spec with a single path and POST as its method, as handle_record reads its instructions
// from a body.
RouteSpec post_spec(std::string id, std::string path, std::vector<RouteArg> args = {}) {
    RouteSpec spec = make_spec(std::move(id), {std::move(path)}, std::move(args));
    spec.methods = {"POST"};
    return spec;
}

// The route framework takes each request's own values into its call record.
// Two requests one thread serves in turn on a kept connection, the first with
// a key and a session, each noting a failure after it answers: the second's
// call record and front record hold nothing of the first's. A route
// dispatched in process has a record of its own, which goes with it.
TEST(RouteRecords, EachRequestsCallRecordHoldsItsOwnRequestsValuesAlone) {
    RouteSpec shown = make_spec("r.shown", {"shown"});
    shown.request_format = RequestFormat::Raw;
    // Answers with what its record holds on entry and notes a failure afterwards. A note that
    // outlived its request would therefore show in the answer to the next one. "no record" would
    // mean that the handler ran without a RequestContext.
    const RouteHandler show = [](ServerContext*, RouteRequest& request, httplib::Response& response) {
        const RequestContext* record = RequestContext::serving();
        response.set_content(json({{"api_key", request.call.telemetry.api_key},
                                   {"session", request.call.telemetry.client_session_id},
                                   {"failure", record ? record->failure : "no record"},
                                   {"thread", std::hash<std::thread::id>{}(std::this_thread::get_id())}})
                                 .dump(),
                             "application/json");
        note_request_failure("noted by the request of " + request.call.telemetry.api_key);
    };
    RouteRegistry registry;
    registry.add({.spec = shown, .handle = show}, nullptr);
    RequestMiddleware middleware(nullptr, &registry);
    RoutedHttpServer routed;
    middleware.install(routed);
    registry.mount(routed);
    nimbo::testing::LoopbackFront front(routed);

    const nimbo::testing::UniqueFd sock = nimbo::testing::connect_loopback(front.port());
    ASSERT_TRUE(sock);
    // Both requests go out in one write on one connection. The first names a key and a session and
    // the second neither, so anything other than "" in the second answer was left over from the
    // first.
    ASSERT_TRUE(nimbo::testing::send_all(sock.get(),
                                         "GET /v1/shown HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer "
                                         "first-key\r\nX-Client-Session-Id: first-session\r\n\r\n"
                                         "GET /v1/shown HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const std::vector<nimbo::testing::Answer> answers = nimbo::testing::read_answers(sock.get(), 2);
    ASSERT_EQ(answers.size(), 2u);
    json first = json::parse(answers[0].body);
    json second = json::parse(answers[1].body);
    // A condition for the rest of the test: leftovers kept per thread could not show if two
    // threads had served the requests. The value itself differs from run to run, so it is erased
    // before the comparison.
    EXPECT_EQ(first["thread"], second["thread"]);
    first.erase("thread");
    second.erase("thread");
    EXPECT_EQ(first, json({{"api_key", "first-key"}, {"session", "first-session"}, {"failure", ""}}));
    EXPECT_EQ(second, json({{"api_key", ""}, {"session", ""}, {"failure", ""}}));

    // Two rounds, because the first dispatch leaves a note behind and the second would find it if
    // the record had outlived its route. After each, the calling thread must have no record left.
    for (int i = 0; i < 2; ++i) {
        const httplib::Response response = nimbo::testing::dispatch_route(registry, "GET", "/v1/shown");
        EXPECT_EQ(json::parse(response.body)["failure"], "") << i;
        EXPECT_EQ(RequestContext::serving(), nullptr) << i;
    }
}

TEST(RouteRecords, ARecordNeedsAHandlerOrAModelRunButNotBoth) {
    RouteRegistry registry;
    // The first record has nothing to run, the second has both a handler and a model run. Either
    // way the registry could not tell what to call.
    const RouteRecord faulty[] = {
        {.spec = post_spec("r.none", "none")},
        {.spec = post_spec("r.both", "both"), .handle = handle_record, .model = {.run = handle_record}},
    };
    for (const RouteRecord& record : faulty) {
        try {
            registry.add(record, nullptr);
            ADD_FAILURE() << "accepted " << record.spec.id;
        } catch (const std::logic_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Route '" + record.spec.id + "' needs a handler or a model run, and not both");
        }
    }
    RouteSpec raw = post_spec("r.rawmodel", "raw");
    raw.request_format = RequestFormat::Raw;
    // The same rule as for a ModelRoute class, applied to a model route given as a record.
    EXPECT_THROW(registry.add({.spec = raw, .model = {.run = handle_record}}, nullptr), std::logic_error);
    EXPECT_EQ(registry.describe_all().size(), 0u);
}

// The route table's entry of a route, as the file holds it.
nlohmann::ordered_json route_table_entry(const std::string& id) {
    // Reads the file from the source tree on each call. at() throws for an unknown id, so an entry
    // that was renamed or removed fails the test here.
    return nlohmann::ordered_json::parse(
               nimbo::testing::read_file(nimbo::testing::source_dir() + "/resources/route_table.json"))
        .at(id);
}

// The address of the route of nimbari.live, as its code gives it.
RouteSpec live_spec() {
    // Sets the address alone and none of the fields the table supplies, so a test can add one
    // field to see the two clash.
    return {.id = "nimbari.live", .methods = {"GET"}, .paths = {"/live"}, .prefixes = PathScope::Root};
}

TEST(RouteRecords, ARouteOfTheRouteTableTakesItsProseFromIt) {
    RouteRegistry registry;
    RouteSpec live = live_spec();
    live.request_format = RequestFormat::Raw;
    registry.add({.spec = live, .handle = handle_record}, nullptr);
    // A second route whose id the table does not have. It is accepted all the same and keeps an
    // empty summary.
    registry.add({.spec = post_spec("r.record", "record"), .handle = handle_record}, nullptr);
    const nlohmann::ordered_json routes = registry.describe_all();
    const nlohmann::ordered_json entry = route_table_entry("nimbari.live");
    for (const char* key : {"summary", "description"}) EXPECT_EQ(routes[0][key], entry[key]) << key;
    EXPECT_EQ(routes[0]["paths"], nlohmann::ordered_json::array({"/live"})) << "the address is the code's";
    EXPECT_EQ(routes[0]["prefixes"], "Root");
    // Stops the test on a different count before the first example of each side is read.
    ASSERT_EQ(routes[0]["examples"].size(), entry["examples"].size());
    EXPECT_EQ(routes[0]["examples"][0]["args"], entry["examples"][0]["args"]);
    EXPECT_EQ(routes[0]["request_format"], "Raw") << "what the code says stays";
    EXPECT_EQ(routes[1]["paths"], nlohmann::ordered_json::array({"record"})) << "a route the table has not";
    EXPECT_EQ(routes[1]["summary"], "");
}

TEST(RouteRecords, AFieldSetInCodeAndInTheRouteTableIsRefusedNamingBoth) {
    // Each function sets one field and leaves the others alone, so the error can be matched to
    // that field. They capture nothing, which is what lets them convert to plain function
    // pointers.
    const std::pair<const char*, void (*)(RouteSpec&)> fields[] = {
        {"summary", [](RouteSpec& spec) { spec.summary = "x"; }},
        {"description", [](RouteSpec& spec) { spec.description = "x"; }},
        {"notes", [](RouteSpec& spec) { spec.notes = {"x"}; }},
        {"examples", [](RouteSpec& spec) { spec.examples = {RouteExample{}}; }},
    };
    RouteRegistry registry;
    for (const auto& [key, set] : fields) {
        // A new spec in each round; reusing one would pile up the fields, and the message might
        // name an earlier one.
        RouteSpec spec = live_spec();
        set(spec);
        try {
            registry.add({.spec = spec, .handle = handle_record}, nullptr);
            ADD_FAILURE() << "accepted " << key << " twice";
        } catch (const std::logic_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Route 'nimbari.live': ") + key +
                                                 " is set in its code and in resources/route_table.json");
        }
    }
    EXPECT_EQ(registry.describe_all().size(), 0u);
}

TEST_F(RouteServerTest, ARecordAnswersWithItsHandlerAndItsFailureShape) {
    RouteRegistry registry;
    // Uses the fixture's context but a registry of its own, so these routes do not exist on the
    // mounted server. The context has a model manager, hence has_models is true in the answer
    // below.
    registry.add({.spec = post_spec("r.plain", "plain"), .handle = handle_record, .failure = kPlainErrorReply}, &ctx_);
    registry.add({.spec = post_spec("r.bare", "bare"), .handle = handle_record}, &ctx_);
    EXPECT_EQ(nimbo::testing::dispatch_route(registry, "POST", "/v1/plain", "{}").body, R"({"has_models":true})");
    struct Case {
        const char* path;
        const char* fail;
        int status;
        json body;
    };
    // An exception with a kind gives the same 404 with or without a failure shape. One without a
    // kind needs the shape to become an answer, which is why /v1/bare with "plain" is left out
    // here and checked at the end.
    const Case cases[] = {
        {"/v1/plain", "kind", 404, {{"error", "no such thing"}}},
        {"/v1/bare", "kind", 404, {{"error", "no such thing"}}},
        {"/v1/plain", "plain", 500, {{"error", "disk gone"}}},
    };
    for (const Case& c : cases) {
        const httplib::Response response =
            nimbo::testing::dispatch_route(registry, "POST", c.path, json({{"fail", c.fail}}).dump());
        EXPECT_EQ(response.status, c.status) << c.path << " " << c.fail;
        EXPECT_EQ(json::parse(response.body), c.body) << c.path << " " << c.fail;
    }
    // Without a failure shape, a failure without a kind is left to the HTTP server's bare 500.
    httplib::Request request;
    request.method = "POST";
    request.path = "/v1/bare";
    request.body = R"({"fail": "plain"})";
    httplib::Response response;
    EXPECT_THROW(registry.dispatch(request, response), std::runtime_error);
}

TEST_F(RouteServerTest, AModelRecordResolvesValidatesLoadsAndRunsWithItsSteps) {
    RouteRegistry registry;
    // The same steps as in a ModelRoute class, given as functions: the name is resolved, validate
    // runs, the model is loaded, then run answers. model_arg points at a constant that outlives
    // the registry.
    registry.add({.spec = post_spec("r.model", "model", {kClassifierModelArg}),
                  .failure = kPlainErrorReply,
                  .model = {.run =
                                [](ServerContext*, RouteRequest& request, httplib::Response& response) {
                                    response.set_content(json({{"model", request.model}}).dump(), "application/json");
                                },
                            .validate =
                                [](ServerContext*, RouteRequest& request, httplib::Response& response) {
                                    // A validate that returns false has to have written the answer
                                    // itself; the 422 set here is what the caller gets.
                                    if (!request.body.value("refuse", false)) return true;
                                    response.status = 422;
                                    return false;
                                },
                            .model_arg = &kClassifierModelArg}},
                 &ctx_);
    EXPECT_EQ(nimbo::testing::dispatch_route(registry, "POST", "/v1/model", R"({"model": "fast"})").body,
              R"({"model":"qwen"})");
    EXPECT_EQ(
        nimbo::testing::dispatch_route(registry, "POST", "/v1/model", R"({"model": "fast", "refuse": true})").status,
        422);
    const httplib::Response unnamed = nimbo::testing::dispatch_route(registry, "POST", "/v1/model", "{}");
    EXPECT_EQ(unnamed.status, 400);
    EXPECT_EQ(json::parse(unnamed.body)["error"]["message"], "Missing 'model' field in request");
    std::lock_guard<std::mutex> lock(loader_.mutex);
    // Of the three requests just the first was loaded. The refused one and the one without a model
    // stopped before the loader.
    EXPECT_EQ(loader_.loads, (std::vector<std::pair<std::string, json>>{{"qwen", json::object()}}));
}

TEST(RouteRecords, AGroupListAddsItsRecordsInItsOrder) {
    RouteRegistry registry;
    // A RouteMaker is a plain function that returns a record, so a lambda can serve as one as long
    // as it captures nothing.
    RouteMaker* record = [] { return RouteRecord{.spec = post_spec("r.record", "record"), .handle = handle_record}; };
    RouteMaker* other = [] { return RouteRecord{.spec = post_spec("r.other", "other"), .handle = handle_record}; };
    // Listed the other way round than they are defined above, so the result can be seen to follow
    // the list.
    registry.add_all(nullptr, {other, record});
    std::vector<std::string> ids;
    for (const auto& route : registry.describe_all()) ids.push_back(route["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"r.other", "r.record"}));
}

}  // namespace
