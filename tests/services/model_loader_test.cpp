/*
 * Drives ModelLoader against a real router with scripted backends and a fake model manager. A
 * request reaches the loader by name or by an earlier lookup; it fetches missing files where it
 * has to, has the router start a backend, or keeps the one already loaded, and leaves the server
 * found in the call record for the dispatch that follows. The scripts count loads and record what
 * each load was given, which is how the tests tell a new load from a reused one. The later tests
 * cover the failure side: how an exception becomes a status, an error code and a text that
 * suggests near names.
 */
#include "server/services/model_loader.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include <algorithm>
#include <functional>

#include "server/core/api_route.h"
#include "server/core/backend_replies.h"
#include "server/router/router.h"
#include "support/log_capture.h"
#include "support/router_harness.h"
#include "support/test_backend_kinds.h"

using nimbo::ModelInfo;
using nimbo::ModelLoader;
using nimbo::ModelType;
using nimbo::ResidencyClass;
using nimbo::testing::BackendScript;
using nimbo::testing::CollectingSink;
using nimbo::testing::LogCapture;
using nimbo::testing::RouterHarness;
using nimbo::testing::TestKindServer;
using nlohmann::json;

namespace {

// The base harness is constructed before loader and destroyed after it, so the router and models
// that loader points to are there for its whole life.
struct LoaderHarness : RouterHarness {
    LoaderHarness() : loader(router.get(), &models) {
        // Registers a backend kind for chat models; the first test adds its model with this kind
        // so that the router's chat calls have something to answer them.
        kinds["chat"] = [](std::shared_ptr<BackendScript> s) { return std::make_unique<TestKindServer<>>(s); };
    }
    // Wraps the text in a plain runtime_error, which carries no ErrorKind. Tests use this form for
    // untyped failures.
    json error_body(const std::string& name, const std::string& message) {
        return error_body(name, std::runtime_error(message));
    }
    json error_body(const std::string& name, const std::exception& failure) {
        httplib::Response response;
        loader.write_load_error(response, name, failure);
        // Parses what was really written to the response and adds the HTTP status beside it, so
        // one json value holds both for the checks.
        json body = json::parse(response.body);
        body["status"] = response.status;
        return body;
    }
    ModelLoader loader;
};

// A chat route as the OpenAI text routes are built: the framework loads, run answers and records usage.
class ChatRoute : public nimbo::ModelRoute {
public:
    using ModelRoute::ModelRoute;
    nimbo::RouteSpec spec() const override {
        nimbo::RouteSpec s;
        s.id = "test.chat";
        s.methods = {"POST"};
        s.paths = {"chat"};
        // Declaring the model argument is what ties the route to the loader: the framework takes
        // the name from it and loads before run is called.
        s.args = {nimbo::kModelArg, nimbo::kCtxSizeExtensionArg};
        s.error_format = nimbo::ErrorFormat::OpenAi;
        return s;
    }
    void run(nimbo::RouteRequest& request, httplib::Response& response) override {
        // By now the model is loaded and request.call holds what the load left for the dispatch,
        // so the router is given that same record.
        const json reply = ctx->router->chat_completion(request.body, request.call);
        nimbo::record_usage(ctx, reply, request);
        response.set_content(reply.dump(), "application/json");
    }
};

TEST(ModelLoader, UnloadedModelIsLoadedAnsweredAndRecorded) {
    LoaderHarness h;
    h.add("m", ModelType::Llm, "chat");
    // The route reaches the router, the models and the loader through this context alone, and
    // keeps a pointer to it, so it has to outlive the route.
    nimbo::ServerContext ctx{.router = h.router.get(), .model_manager = &h.models, .model_loader = &h.loader};
    ChatRoute route(&ctx);
    httplib::Request http;
    http.body = json{{"model", "m"}, {"messages", json::array()}}.dump();
    httplib::Response response;
    route.dispatch(route.spec(), http, response);
    ASSERT_EQ(response.status, -1) << response.body;  // not set: the route answered
    EXPECT_EQ(json::parse(response.body)["op"], "chat_completion");
    EXPECT_TRUE(h.router->is_model_loaded("m"));
    EXPECT_EQ(h.router->performance_stats_json()["request_count_total"], 1);

    // The same for a stream, after an unload.
    h.router->unload_model("m");
    // This load is made directly, not by a route, so the stream below finds the model ready.
    h.loader.ensure_loaded("m", json::object());
    // Set after the load and before the stream starts, since the backend reads its chunks from the
    // script while it streams.
    h.script("m")->stream_chunks = {"data: {\"object\": \"chat.completion.chunk\"}\n\n", "data: [DONE]\n\n"};
    CollectingSink out;
    h.router->chat_completion_stream(R"({"model": "m", "stream": true})", out.sink, out.call);
    const json stats = h.router->performance_stats_json();
    // One chat through the route and one stream; loading and unloading count as no request. No
    // active request may remain once the stream has ended.
    EXPECT_EQ(stats["request_count_total"], 2);
    EXPECT_EQ(stats["live"]["active_requests"], 0);
    // Once for the dispatch and once for the call after the unload. The count is kept in the
    // script, so it survives the unload of the server.
    EXPECT_EQ(h.script("m")->loads, 2);

    // An unknown model is answered by the loader's 404 without running the route.
    http.body = R"({"model": "nope"})";
    // A fresh response, so that the status and body checked here cannot come from the earlier
    // answer.
    httplib::Response unknown;
    route.dispatch(route.spec(), http, unknown);
    EXPECT_EQ(unknown.status, 404);
    const json error = json::parse(unknown.body)["error"];
    EXPECT_EQ(error["code"], "model_not_found");
    EXPECT_EQ(error["type"], "model_not_found");
    EXPECT_EQ(error["param"], "model");
    EXPECT_EQ(error["requested_model"], "nope");
}

TEST(ModelLoader, LoadedModelKeepsItsOptions) {
    LoaderHarness h;
    h.add("m");
    h.loader.ensure_loaded("m", json::object());
    LogCapture log;
    // A different ctx_size does not reload the model. The request is served with the options
    // already in place, and the log says that the new size was ignored.
    h.loader.ensure_loaded("m", nimbo::load_options_from_request(json(8192)), ResidencyClass::Standard);
    EXPECT_EQ(h.script("m")->loads, 1);
    EXPECT_TRUE(log.contains("Model already loaded: m (residency=standard)"));
    EXPECT_TRUE(log.contains("Ignoring requested ctx_size=8192 for already-loaded m (loaded ctx_size="));
    // Null means that no size was asked for and gives empty options, while 0 is a value and is
    // kept.
    EXPECT_EQ(nimbo::load_options_from_request(nullptr), json::object());
    EXPECT_EQ(nimbo::load_options_from_request(0), json({{"ctx_size", 0}}));
}

// A gateway route's load by name hands the server it started, or the one it
// found loaded, on to the dispatch with a slot held for it, as a looked-up
// load does; neither changes what loads or what the chat answers, and every
// held slot is given back once.
TEST(ModelLoader, ALoadByNameHandsItsServerToTheDispatchAndLoadsAsBefore) {
    LoaderHarness h;
    h.add("m");
    // The record starts without a server, so whatever found.loaded holds afterwards was put there
    // by the loader.
    nimbo::CallRecord call{.found = {.loaded = nullptr, .list_generation = 7}};
    nimbo::FoundServer& found = call.found;
    // found refers into call, so it shows each change the loader makes to the record.
    h.loader.ensure_loaded("m", json::object(), call);
    EXPECT_EQ(h.script("m")->loads, 1);
    EXPECT_EQ(found.loaded, h.router->find_loaded("m")) << "the server the load started goes to the dispatch";
    EXPECT_NE(found.held, nullptr);
    EXPECT_TRUE(h.router->find_loaded("m")->is_busy()) << "no eviction takes it before the dispatch";
    // Capturing starts after the first load, so the count of one below belongs to the second call
    // alone.
    LogCapture log;
    h.loader.ensure_loaded("m", nimbo::load_options_from_request(json(8192)), call);
    EXPECT_EQ(h.script("m")->loads, 1);
    EXPECT_EQ(found.loaded, h.router->find_loaded("m"));
    const std::vector<std::string> messages = log.messages();
    // The message has to appear exactly once: taking the fast way to a loaded model must neither
    // skip the line nor log it twice.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Model already loaded: m (residency=standard)"), 1)
        << log.text();
    EXPECT_TRUE(log.contains("Ignoring requested ctx_size=8192 for already-loaded m (loaded ctx_size="));
    const json request = {{"model", "m"}, {"messages", json::array()}};
    nimbo::CallRecord looked_up;
    // One chat uses the server handed over in call, the other has an empty record and has to look
    // the model up. Equal replies show that the handover does not alter the answer.
    EXPECT_EQ(h.router->chat_completion(request, call), h.router->chat_completion(request, looked_up));
    // Not busy means that the slots held by both ensure_loaded calls and by both chats have been
    // returned; one left over would keep the model from being evicted.
    EXPECT_FALSE(h.router->find_loaded("m")->is_busy());
}

// Whichever way a load comes, the backend's install is stopped by the
// cancellation of the request it serves: a dispatching request's comes with
// its record, an omni collection's components included.
TEST(ModelLoader, ALoadHandsItsBackendTheCancellationOfItsRequest) {
    LoaderHarness h;
    h.add("m");
    h.add("a");
    // The omni case loads its component a, so the cancellation is looked for in the script of a,
    // not of the collection.
    h.models.add(ModelInfo{.name = "omni", .recipe = "collection.omni", .components = {"a"}});
    const nimbo::utils::HttpRequestCancel own;
    const struct {
        const char* door;
        const char* loaded;
        std::function<void(nimbo::CallRecord&)> load;
        // True when the load is expected to receive the record's cancellation; the last case
        // passes its own instead and sets this to false.
        bool records = true;  // else `own`
    } cases[] = {
        {"looked up", "m",
         [&](nimbo::CallRecord& call) {
             // The lookup form takes an already resolved key, so no name is resolved again.
             h.loader.ensure_loaded(nimbo::models::ModelLookup{.name = "m", .key = "m"}, json::object(), call);
         }},
        {"by name", "m", [&](nimbo::CallRecord& call) { h.loader.ensure_loaded("m", json::object(), call); }},
        {"an omni collection by name", "a",
         [&](nimbo::CallRecord& call) { h.loader.ensure_loaded("omni", json::object(), call); }},
        {"with the caller's own", "m",
         [&](nimbo::CallRecord&) {
             // This overload gets no record at all, so own is the only cancellation it could hand
             // on.
             h.loader.ensure_loaded("m", json::object(), ResidencyClass::Standard, {.caller = &own});
         },
         false},
    };
    for (const auto& c : cases) {
        {
            // The record lives in an inner block: the address check needs it alive, and the unload
            // after the block needs it gone, along with anything it still holds.
            nimbo::CallRecord call;
            c.load(call);
            // Compares addresses, not states: the backend has to watch the very object that the
            // request would cancel.
            EXPECT_EQ(h.script(c.loaded)->load_caller.load(), c.records ? &call.cancel : &own) << c.door;
        }
        // Without the unload the next case for m would find it loaded, no backend would start, and
        // the script would still hold the previous case's pointer.
        h.router->unload_model(c.loaded);
    }
}

TEST(ModelLoader, MissingFilesAreDownloadedUnlessTheBackendManagesThem) {
    LoaderHarness h;
    h.models.add(ModelInfo{.name = "cold", .recipe = "test", .downloaded = false});
    h.models.add(ModelInfo{.name = "own", .recipe = "test", .downloaded = false});
    // Marks own as a model whose files the backend fetches itself. Both models report downloaded =
    // false, so this entry is the only difference between them.
    h.models.backend_managed.insert("own");
    try {
        h.loader.ensure_loaded("cold", json::object());
        ADD_FAILURE() << "loaded without files";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Model 'cold' is not downloaded, and no download service is available to fetch it");
    }
    // One download was asked for before the load failed, and the failure left nothing loaded.
    EXPECT_EQ(h.models.downloads, 1);
    EXPECT_FALSE(h.router->is_model_loaded("cold"));
    h.loader.ensure_loaded("own", json::object());
    // Still one: the backend-managed model went straight to its load without asking for a
    // download.
    EXPECT_EQ(h.models.downloads, 1);
    EXPECT_TRUE(h.router->is_model_loaded("own"));
}

TEST(ModelLoader, OmniCollectionLoadsItsKnownComponents) {
    LoaderHarness h;
    h.add("a");
    h.add("b");
    // ghost stands between two known components, so b being loaded shows that the unknown one is
    // skipped and does not end the loop.
    h.models.add(ModelInfo{.name = "omni", .recipe = "collection.omni", .components = {"a", "ghost", "b"}});
    LogCapture log;
    h.loader.ensure_loaded("omni", json::object());
    EXPECT_TRUE(log.contains("Skipping unknown component: ghost"));
    EXPECT_TRUE(h.router->is_model_loaded("a"));
    EXPECT_TRUE(h.router->is_model_loaded("b"));
    // The collection is only a list of models; no server runs under its own name.
    EXPECT_FALSE(h.router->is_model_loaded("omni"));
}

TEST(ModelLoader, LoadErrorBodiesAndStatuses) {
    LoaderHarness h;
    h.add("m");
    // The name is known but unavailable on this system, and the text is the reason that the error
    // message has to end with.
    h.models.filtered["npu-only"] = "It needs an NPU.";
    using nimbo::ErrorKind;
    using nimbo::NimboException;
    struct Case {
        const char* name;
        NimboException failure;  // a kind without its own answer stands for an untyped failure
        int status;
        const char* code;
        std::string text;
    };
    // The first row throws a Network error yet answers 404, because being unavailable here
    // outranks the failure itself. Conflict, refusal and pinned slots keep their own text word for
    // word; the last row has no answer of its own and gets the generic 500 with a "Failed to load
    // model" prefix.
    const Case cases[] = {
        {"npu-only", NimboException(ErrorKind::Network, "anything"), 404, "model_not_supported",
         "Model 'npu-only' is not available on this system. It needs an NPU."},
        {"m", NimboException(ErrorKind::RouterResidencyConflict, "Routing residency conflict: model 'm' ..."), 409,
         "router_residency_conflict", "Routing residency conflict: model 'm' ..."},
        {"m", NimboException(ErrorKind::ModelLoadRefused, "Model load refused: bad GGUF"), 400, "model_load_refused",
         "Model load refused: bad GGUF"},
        {"m", NimboException(ErrorKind::SlotsPinned, "it says they are pinned here"), 409, "slots_pinned_error",
         "it says they are pinned here"},
        {"m", NimboException(ErrorKind::Network, "boom"), 500, "model_load_error", "Failed to load model 'm': boom"},
    };
    for (const Case& c : cases) {
        const json body = h.error_body(c.name, c.failure);
        EXPECT_EQ(body["status"], c.status) << c.failure.what();
        // The whole object is compared, so an added or missing member fails too. type and code
        // carry the same value.
        EXPECT_EQ(body["error"], json({{"message", c.text},
                                       {"type", c.code},
                                       {"param", "model"},
                                       {"code", c.code},
                                       {"requested_model", c.name}}))
            << c.failure.what();
    }
    // Only the kind decides: an untyped failure that reads like a refusal is none.
    EXPECT_EQ(h.error_body("m", "Model load refused: bad GGUF")["error"]["code"], "model_load_error");
}

TEST(ModelLoader, NotFoundTextOffersTheNearNamesDownloadedFirst) {
    // Each not-found message ends with this hint, whether or not there are names to offer.
    const std::string tail =
        "GET /v1/models lists the downloaded models, and GET /v1/models?show_all=true every model there is.";
    struct Case {
        std::string wanted;
        std::vector<std::pair<std::string, bool>> models;  // name, downloaded
        std::string text;
    };
    // Without a near name up to three models are listed, sorted by name within the downloaded and
    // the other ones, and the rest is counted: five models give three names and "2 more". Near
    // names replace that list entirely, which is why a is not mentioned for qwen3 although it is
    // downloaded. That match also ignores case and accepts a prefix.
    const Case cases[] = {
        {"x", {}, "Model 'x' was not found. " + tail},
        {"x",
         {{"c", true}, {"a", true}, {"b", true}},
         "Model 'x' was not found. Models here include: 'a', 'b', 'c'. " + tail},
        {"x",
         {{"e", true}, {"d", true}, {"c", true}, {"b", true}, {"a", true}},
         "Model 'x' was not found. Models here include: 'a', 'b', 'c', and 2 more. " + tail},
        // Without a near name the downloaded models lead the list.
        {"x",
         {{"b", false}, {"a", false}, {"z", true}},
         "Model 'x' was not found. Models here include: 'z', 'a', 'b'. " + tail},
        // A swap of letters, the extra. prefix left aside; a downloaded one before a nearer catalog one.
        {"tyni",
         {{"extra.tiny", true}, {"tyn", false}, {"Gemma-3-1B-it-GGUF", false}},
         "Model 'tyni' was not found. Did you mean 'extra.tiny', 'tyn'? " + tail},
        {"qwen3",
         {{"Qwen3-0.6B-GGUF", false}, {"a", true}},
         "Model 'qwen3' was not found. Did you mean 'Qwen3-0.6B-GGUF'? " + tail},
    };
    for (const Case& c : cases) {
        // Each case gets its own harness, because a model left over from the previous one would
        // show up in the list.
        LoaderHarness h;
        for (const auto& [name, downloaded] : c.models)
            h.models.add(ModelInfo{.name = name, .recipe = "test", .downloaded = downloaded});
        EXPECT_EQ(h.error_body(c.wanted, "Model not found: " + c.wanted)["error"]["message"], c.text);
    }
}

// A long name is near within a fifth of its bytes, no further; a name too
// long for any model is quoted as an excerpt, in the message and as the
// requested model, whatever its length.
TEST(ModelLoader, NearNamesOfLongNamesAndTheExcerptOfAnUnknownOne) {
    LoaderHarness h;
    const std::string stored(100, 'm');
    // The user. prefix is left aside for the comparison but kept in the suggestion.
    h.models.add(ModelInfo{.name = "user." + stored, .recipe = "test", .downloaded = true});
    h.models.add(ModelInfo{.name = "short", .recipe = "test", .downloaded = true});
    struct Case {
        std::string wanted;
        std::vector<std::string> near;
    };
    // The allowance follows the longer of the two names: 100 / 5 = 20 replaced bytes pass and 21
    // do not; a wanted name of 125 bytes may have 25 extra, while at 126 bytes 26 are too many.
    // The last name, of 4 MiB, has to come back with no match at all.
    const Case cases[] = {
        {std::string(80, 'm'), {"user." + stored}},                         // a prefix
        {std::string(20, 'x') + std::string(80, 'm'), {"user." + stored}},  // 20 of 100 replaced
        {std::string(21, 'x') + std::string(79, 'm'), {}},
        {stored + std::string(25, 'x'), {"user." + stored}},  // 25 more, within a fifth of 125
        {stored + std::string(26, 'x'), {}},
        {std::string(4 << 20, 'm'), {}},
    };
    // Prints only the length on failure, since one of the names is megabytes long.
    for (const Case& c : cases) EXPECT_EQ(h.loader.near_model_names(c.wanted), c.near) << c.wanted.size();

    const std::string huge(4 << 20, 'q');
    const json error = h.error_body(huge, "Model not found: " + huge)["error"];
    // The first 256 bytes followed by the full size: 4 << 20 is 4194304.
    const std::string excerpt = std::string(256, 'q') + "... (4194304 bytes)";
    EXPECT_EQ(error["requested_model"], excerpt);
    EXPECT_TRUE(error["message"].get<std::string>().starts_with("Model '" + excerpt + "' was not found. ")) << error;
    // The name appears in both the message and requested_model, so this bound fails if either of
    // them carries it uncut.
    EXPECT_LT(error.dump().size(), 2048u);
}

TEST(ModelLoader, ErrorDocsAndStatusesOfOtherFailures) {
    std::vector<nimbo::RouteErrorDoc> docs;
    // Appends to the vector it is given. The check below fixes the order of the codes as well as
    // their presence.
    nimbo::append_model_load_error_docs(docs);
    std::vector<std::string> codes;
    for (const auto& doc : docs) codes.push_back(doc.code);
    EXPECT_EQ(codes, (std::vector<std::string>{"model_not_supported", "model_not_found", "router_residency_conflict",
                                               "slots_pinned_error", "model_load_refused", "model_load_error"}));
    EXPECT_EQ(nimbo::find_model_load_error_doc("slots_pinned_error")->status, 409);
    EXPECT_EQ(nimbo::find_model_load_error_doc(""), nullptr);
    // A general request error is no load error, so the lookup finds nothing and the caller has to
    // handle a null pointer.
    EXPECT_EQ(nimbo::find_model_load_error_doc("invalid_request"), nullptr);
    // Failures without a load code keep their own status, never the missing model's 404.
    struct Case {
        json body;
        int status;
    };
    // Only the first body has a code; the others are told apart by their type. The unknown
    // backend_error ends at 500, the fallback passed in below.
    const Case cases[] = {
        {{{"error", {{"code", "model_load_refused"}, {"type", "model_load_refused"}}}}, 400},
        {{{"error", {{"message", "Embeddings not supported by cpu"}, {"type", "unsupported_operation"}}}}, 400},
        {{{"error", {{"message", "Invalid request: x"}, {"type", "invalid_request"}}}}, 400},
        {{{"error", {{"message", "No model loaded: m"}, {"type", "model_not_loaded"}}}},
         nimbo::kModelUnloadedError.status},
        {{{"error", {{"message", "odd"}, {"type", "backend_error"}}}}, 500},
    };
    for (const Case& c : cases) EXPECT_EQ(nimbo::model_load_error_status(c.body, 500), c.status) << c.body;
}

}  // namespace
