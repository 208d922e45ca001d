/*
 * Exercises the router as a whole: loading, dispatch with one retry, eviction, sessions, pinning,
 * routing helpers and the errors it reports. RouterHarness supplies a fake catalog, a
 * configuration and scripted backends that count their loads and unloads and can be killed or told
 * to fail. Latches hold a request inside its backend call, so a test can act at the moment when a
 * server is busy. Tests that expect something to block use a short wait that has to time out, then
 * open the latch and collect the futures.
 */
#include "server/router/router.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <httplib.h>

#include "server/config/runtime_config.h"
#include "server/config/settings_table.h"
#include "server/models/model_manager.h"
#include "tests/support/log_capture.h"
#include "tests/support/router_harness.h"
#include "tests/support/test_backend_server.h"

using nimbo::ICompletionServer;
using nimbo::LoadRequest;
using nimbo::ModelInfo;
using nimbo::ModelType;
using nimbo::ResidencyClass;
using nimbo::Router;
using nimbo::WrappedServer;
using nimbo::models::RecipeOptions;
using nimbo::testing::BackendScript;
using nimbo::testing::chat_call;
using nimbo::testing::CollectingSink;
using nimbo::testing::eventually;
using nimbo::testing::FakeModels;
using nimbo::testing::Latch;
using nimbo::testing::LogCapture;
using nimbo::testing::RouterHarness;
using nimbo::testing::TestBackendServer;
using nimbo::testing::with_defaults;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// A request to `model` on its own thread that holds its in-flight slot: `inside` opens once it runs,
// and it answers once `finish` opens.
std::future<json> held_request(RouterHarness& h, const std::string& model, Latch& inside, Latch& finish) {
    // The harness and both latches are captured by reference and have to outlive the returned
    // future; the model name is copied. The call must not be left waiting, because a future from
    // std::async blocks in its destructor until the thread ends.
    return std::async(std::launch::async, [&h, model, &inside, &finish] {
        return h.router->execute({{"model", model}}, [&](WrappedServer& server) {
            inside.open();
            finish.wait();
            return chat_call(server);
        });
    });
}

TEST(ServiceExceptions, MessagesTypesAndBodies) {
    struct Case {
        // Each exception is copied into the base type, which cuts off the derived part. Message
        // and type therefore have to be stored in NimboException itself.
        nimbo::NimboException error;
        const char* message;
        const char* type;
    };
    // The residency conflict ends in two full stops because the given reason, c., brings its own
    // and the sentence adds another.
    const Case cases[] = {
        {nimbo::ModelNotLoadedException(), "No model loaded", "model_not_loaded"},
        {nimbo::ModelNotLoadedException("m"), "No model loaded: m", "model_not_loaded"},
        {nimbo::SlotsPinnedException("standard/llm"),
         "All loaded models of type standard/llm are pinned. Unload a model first.", "slots_pinned_error"},
        {nimbo::SlotsPinnedException("standard/llm", "x"),
         "All loaded models of type standard/llm are pinned. Unload a model first. x", "slots_pinned_error"},
        {nimbo::UnsupportedOperationException("Slots"), "Slots not supported", "unsupported_operation"},
        {nimbo::UnsupportedOperationException("Slots", "cpu|gpu"), "Slots not supported by cpu|gpu",
         "unsupported_operation"},
        {nimbo::RouterResidencyConflictException("a", "b", "c."),
         "Routing residency conflict: model 'a' cannot coexist with resident model 'b' because c..",
         "router_residency_conflict"},
        {nimbo::ModelLoadRefusedException("r"), "Model load refused: r", "model_load_refused"},
        {nimbo::InvalidRequestException("d"), "Invalid request: d", "invalid_request"},
        {nimbo::ConfigurationException("c"), "c", "configuration_error"},
    };
    for (const Case& c : cases) {
        // Read through std::exception, the way a general handler would see it.
        const std::exception& as_std = c.error;
        EXPECT_STREQ(as_std.what(), c.message);
        EXPECT_EQ(nimbo::error_json_from_exception(c.error),
                  (json{{"error", {{"message", c.message}, {"type", c.type}}}}));
    }
    // Details that are null or an empty container are left out of the body. The value false is not
    // empty in this sense and is kept, as the last check shows.
    for (const json& empty : {json(nullptr), json::object(), json::array()})
        EXPECT_FALSE(nimbo::make_error_json("m", "t", empty)["error"].contains("details"));
    EXPECT_EQ(nimbo::make_error_json("m", "t", false)["error"]["details"], false);
}

TEST(RouterHelpers, TextsOfStatesDevicesAndPools) {
    EXPECT_EQ(nimbo::device_flags_to_string(0), "none");
    // The flags are bits: 5 is 1 for cpu plus 4 for npu, and 7 adds 2 for gpu. Names are joined in
    // that order.
    EXPECT_EQ(nimbo::device_flags_to_string(5), "cpu|npu");
    EXPECT_EQ(nimbo::device_flags_to_string(7), "cpu|gpu|npu");
    // A number outside the named states must still give a text.
    EXPECT_STREQ(nimbo::server_state_name(static_cast<nimbo::ServerState>(7)), "unknown");
    EXPECT_STREQ(nimbo::server_state_name(nimbo::ServerState::InUse), "in_use");
    // A pool is named by residency first, then model type. Slot limits are counted for each such
    // pool.
    EXPECT_EQ(nimbo::slot_pool_name(ModelType::Embedding, ResidencyClass::RoutingHelper), "routing_helper/embedding");
    // A hang is recognised from the message regardless of case, or from the code inside details.
    // The outer numeric code must not get in the way.
    EXPECT_TRUE(nimbo::detect_watchdog_reset(json::parse(R"({"error": {"message": "A gpu HANG happened"}})")));
    EXPECT_TRUE(nimbo::detect_watchdog_reset(
        json::parse(R"({"error": {"code": 5, "details": {"code": "backend_watchdog_reset"}}})")));
    // Here error is a plain string and not an object, which the check has to accept without
    // failing.
    EXPECT_FALSE(nimbo::detect_watchdog_reset(json::parse(R"({"error": "compute error"})")));
}

TEST(RouterDispatch, RequestsWithoutAStringModelAreInvalid) {
    RouterHarness h;
    const json invalid = {
        {"error", {{"message", "Invalid request: No model specified in request"}, {"type", "invalid_request"}}}};
    // The body may be an array or a string, so its shape must be tested before model is looked up
    // in it.
    for (const json& request : {json::object(), json{{"model", 5}}, json::array(), json("text")})
        EXPECT_EQ(h.router->execute(request, chat_call), invalid) << request;
    // A well-formed name that is not loaded is a different error from a missing name.
    EXPECT_EQ(h.router->execute({{"model", "absent"}}, chat_call),
              (json{{"error", {{"message", "No model loaded: absent"}, {"type", "model_not_loaded"}}}}));

    LogCapture log;
    for (const char* body : {"{not json", R"({"model": ["a"]})"}) {
        CollectingSink out;
        // The call must not be reached. In a stream the error is written as a single data event,
        // after which the sink is closed.
        h.router->execute_streaming(body, out.sink, [](WrappedServer&) { FAIL(); });
        EXPECT_EQ(out.written, "data: " + invalid.dump() + "\n\n");
        EXPECT_TRUE(out.done);
    }
    EXPECT_TRUE(log.contains("Failed to parse request body for model extraction"));
    EXPECT_TRUE(log.contains("No model specified in streaming request"));
}

// The catalog holds only user.tiny, and the short name tiny is resolved to it for loading, lookup
// and dispatch alike.
TEST(RouterDispatch, BareNameReachesTheScopedModel) {
    RouterHarness h;
    h.add("user.tiny");
    h.load("tiny");
    EXPECT_TRUE(h.router->is_model_loaded("tiny"));
    EXPECT_TRUE(h.chat("tiny").contains("ok"));
}

TEST(RouterLoading, SixteenConcurrentFirstRequestsLoadOnce) {
    RouterHarness h;
    h.add("m");
    // A slow load gives the other requests time to arrive while the first is still starting the
    // backend.
    h.script("m")->load_ms = 200;
    std::vector<std::future<json>> answers;
    for (int i = 0; i < 16; ++i)
        answers.push_back(std::async(std::launch::async, [&] {
            h.ensure_loaded("m");
            return h.chat("m");
        }));
    for (auto& answer : answers) EXPECT_TRUE(answer.get().contains("ok"));
    // One start for sixteen callers: those that came during the load used its result instead of
    // starting their own.
    EXPECT_EQ(h.script("m")->loads, 1);
    EXPECT_EQ(h.router->loaded_count(), 1u);
}

TEST(RouterLoading, LoadsRunOneAtATimeAndACancelledWaitEnds) {
    RouterHarness h;
    h.add("a");
    h.add("b");
    h.script("a")->load_ms = 300;
    auto first = std::async(std::launch::async, [&] { h.load("a"); });
    // The load of a has to be under way before b is tried, otherwise b would find nothing to wait
    // for.
    ASSERT_TRUE(eventually([&] { return h.script("a")->running_loads == 1; }));
    // The flag is set from the start, so the wait for a's load ends with an error instead of
    // lasting until that load is done.
    std::atomic<bool> cancel{true};
    try {
        h.load("b", json::object(), {.cancel = &cancel});
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "load cancelled");
    }
    h.load("b");
    first.get();
    // The cancelled attempt never got as far as starting a backend, so only the second one counts.
    EXPECT_EQ(h.script("b")->loads, 1);
    EXPECT_EQ(h.script("a")->most_running_loads + h.script("b")->most_running_loads, 2);
}

TEST(RouterLoading, LoadOfBDoesNotWaitForAStream) {
    RouterHarness h;
    h.add("a");
    h.add("b");
    h.load("a");
    Latch streaming, finish;
    auto stream = std::async(std::launch::async, [&] {
        CollectingSink out;
        h.router->execute_streaming(R"({"model": "a"})", out.sink, [&](WrappedServer&) {
            streaming.open();
            finish.wait();
        });
    });
    ASSERT_TRUE(streaming.wait());
    auto load_b = std::async(std::launch::async, [&] { h.load("b"); });
    // The stream is still held here, because finish opens only afterwards. If loading waited for
    // streams, this would time out.
    EXPECT_EQ(load_b.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(h.router->is_model_loaded("b"));
    finish.open();
    stream.get();
    load_b.get();
}

TEST(RouterEviction, BusyEvictionDoesNotBlockOtherModels) {
    RouterHarness h;
    h.add("a");
    h.add("b");
    h.load("a");
    h.load("b");
    Latch inside, finish;
    auto busy = held_request(h, "a", inside, finish);
    ASSERT_TRUE(inside.wait());
    auto unload = std::async(std::launch::async, [&] { h.router->unload_model("a"); });
    // The model disappears from lookup as soon as its eviction begins, before its running request
    // has ended.
    ASSERT_TRUE(eventually([&] { return !h.router->is_model_loaded("a"); }));
    // While "a" drains: other models answer, and "a" takes no new request.
    EXPECT_TRUE(h.chat("b").contains("ok"));
    EXPECT_EQ(h.chat("a")["error"]["type"], "model_not_loaded");
    // The unload call itself returns only after the request in flight has ended, so it must still
    // be waiting.
    EXPECT_EQ(unload.wait_for(50ms), std::future_status::timeout);
    finish.open();
    EXPECT_TRUE(busy.get().contains("ok"));
    unload.get();
    EXPECT_EQ(h.script("a")->unloads, 1);
    EXPECT_TRUE(h.router->is_model_loaded("b"));
}

TEST(RouterEviction, DeferredUnloadIsReportedAsAFailure) {
    RouterHarness h;
    h.add("a");
    h.load("a");
    Latch inside, finish;
    auto busy = held_request(h, "a", inside, finish);
    ASSERT_TRUE(inside.wait());
    // A dead backend changes the wait: the unload gives up after 5 s and throws, while for a
    // running one it waits for the requests to end.
    h.backend("a").kill();
    LogCapture log;
    try {
        h.router->unload_model("a");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "Model 'a' was left loaded: its backend is not running, and requests were still running on it "
                     "after 5 s.");
    }
    EXPECT_TRUE(log.contains("Deferring eviction for model a because requests are still unwinding after 5s"));
    finish.open();
    busy.get();
    // Once the request has ended, the same call succeeds, so the failed attempt left the model in
    // a state that can still be unloaded.
    EXPECT_NO_THROW(h.router->unload_model("a"));
    EXPECT_EQ(h.router->loaded_count(), 0u);
}

TEST(RouterEviction, UnloadAllNamesTheBusyModelItLeftLoaded) {
    RouterHarness h;
    h.add("a");
    h.add("b");
    h.load("a");
    h.load("b");
    Latch inside, finish;
    auto busy = held_request(h, "a", inside, finish);
    ASSERT_TRUE(inside.wait());
    try {
        // An empty name means all models. In that mode a busy model gets only 5 s, even though its
        // backend is running, and is then left loaded and named in the error.
        h.router->unload_model("");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "Model 'a' was left loaded: requests were still running on it after 5 s. Every other model was "
                     "unloaded; unloading by name waits for the requests to end.");
    }
    // The busy model does not keep the idle one from being unloaded.
    EXPECT_FALSE(h.router->is_model_loaded("b"));
    finish.open();
    EXPECT_TRUE(busy.get().contains("ok"));
    // Nothing retries the deferred eviction: the model stays loaded and serving.
    EXPECT_TRUE(h.router->is_model_loaded("a"));
    EXPECT_TRUE(h.chat("a").contains("ok"));
    EXPECT_EQ(h.script("a")->unloads, 0);
}

// A session starts only when no request is running, and while it is held only the owner's thread
// is served. The three phases are the wait for a running request, a foreign request held back, and
// its release.
TEST(RouterSessions, ExclusiveSessionWaitsForWorkAndHoldsOthersBack) {
    RouterHarness h;
    h.add("a");
    h.load("a");
    Latch inside, finish;
    auto busy = held_request(h, "a", inside, finish);
    ASSERT_TRUE(inside.wait());
    Latch held, release;
    // The owner keeps its thread until it releases, so no other thread can inherit its id.
    auto session = std::async(std::launch::async, [&] {
        // A failed acquire returns null JSON, which has no ok member and so fails the check at the
        // end.
        if (!h.router->acquire_exclusive_session()) return json();
        const json answer = h.chat("a");  // the owner is served while it holds the session
        held.open();
        release.wait();
        h.router->release_exclusive_session();
        return answer;
    });
    EXPECT_FALSE(held.wait(100ms));  // the request in flight keeps the session waiting
    finish.open();
    busy.get();
    ASSERT_TRUE(held.wait());
    auto blocked = std::async(std::launch::async, [&] { return h.chat("a"); });
    // Another thread's request is neither refused nor served during the session; it waits and is
    // answered after the release.
    EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
    release.open();
    EXPECT_TRUE(session.get().contains("ok"));
    EXPECT_TRUE(blocked.get().contains("ok"));

    // An acquire that is already cancelled returns false even though the router is idle, and the
    // request after it shows that no session was left behind.
    std::atomic<bool> cancel{true};
    EXPECT_FALSE(h.router->acquire_exclusive_session(&cancel));
    EXPECT_TRUE(h.chat("a").contains("ok"));
}

// The limit holds for each pool by itself. A and E coexist under a limit of 1, since one is an LLM
// and the other an embedding model, and loading B costs only A its place.
TEST(RouterPools, SlotLimitEvictsTheLeastRecentlyUsed) {
    RouterHarness h(json{{"max_loaded_models", 1}});
    h.add("A");
    h.add("B");
    h.add("E", ModelType::Embedding);
    h.load("A");
    h.load("E");
    LogCapture log;
    h.load("B");
    EXPECT_TRUE(log.contains("Slot limit reached for pool standard/llm, evicting LRU: A"));
    EXPECT_FALSE(h.router->is_model_loaded("A"));
    EXPECT_TRUE(h.router->is_model_loaded("B"));
    EXPECT_TRUE(h.router->is_model_loaded("E"));
}

TEST(RouterPools, ALoweredLimitUnloadsTheLeastRecentlyUsedOfEachPoolButNoPinnedModel) {
    RouterHarness h(json{{"max_loaded_models", 3}});
    for (const char* name : {"A", "B", "C"}) h.add(name);
    h.add("E1", ModelType::Embedding);
    h.add("E2", ModelType::Embedding);
    // A and B are the oldest in their pool, so without their pins they would be the first to go.
    h.load("A", {{"pinned", true}});
    h.load("B", {{"pinned", true}});
    h.load("C");
    h.load("E1");
    h.load("E2");
    h.router->apply_loaded_model_limit();
    EXPECT_EQ(h.router->loaded_count(), 5u) << "within the limit nothing goes";

    // The limit is lowered first and then applied by a separate call, which does the unloading.
    h.config.apply_set_request({{"max_loaded_models", 1}}, {});
    LogCapture log;
    h.router->apply_loaded_model_limit();
    EXPECT_TRUE(log.contains("Slot limit lowered to 1 for pool standard/llm, evicting LRU: C"));
    EXPECT_TRUE(log.contains("Slot limit lowered to 1 for pool standard/embedding, evicting LRU: E1"));
    // Both pinned models stay, so the LLM pool ends with two models under a limit of 1. That is
    // logged and not treated as an error.
    EXPECT_TRUE(log.contains("only pinned ones are left to evict"));
    for (const auto& [name, loaded] :
         std::vector<std::pair<std::string, bool>>{{"A", true}, {"B", true}, {"C", false}, {"E1", false}, {"E2", true}})
        EXPECT_EQ(h.router->is_model_loaded(name), loaded) << name;

    // With -1 there is no limit, so the three remaining models all stay.
    h.config.apply_set_request({{"max_loaded_models", -1}}, {});
    h.router->apply_loaded_model_limit();
    EXPECT_EQ(h.router->loaded_count(), 3u);
}

TEST(RouterPools, AllPinnedRefusesTheLoad) {
    RouterHarness h(json{{"max_loaded_models", 1}});
    h.add("A");
    h.add("B");
    h.load("A", {{"pinned", true}});
    // The pool is full and its only model is pinned, so there is nothing to evict and the load is
    // refused before A is touched.
    try {
        h.load("B");
        FAIL() << "no error";
    } catch (const nimbo::SlotsPinnedException& e) {
        EXPECT_STREQ(e.what(), "All loaded models of type standard/llm are pinned. Unload a model first.");
    }
    EXPECT_TRUE(h.router->is_model_loaded("A"));
    EXPECT_EQ(h.router->count_pinned_servers(ModelType::Llm, ResidencyClass::Standard), 1);
    // Taking the pin off is enough; the same load now evicts A.
    h.router->set_pinned("A", false);
    h.load("B");
    EXPECT_FALSE(h.router->is_model_loaded("A"));
}

TEST(RouterLoading, RetryAfterAFailedStartKeepsPinnedModels) {
    RouterHarness h;
    h.add("pinned");
    h.add("plain");
    h.add("flaky");
    h.load("pinned", {{"pinned", true}});
    h.load("plain");
    // The first start fails and the second works. Before it retries, the router frees the other
    // models to make room but spares the pinned ones, so plain is gone afterwards.
    h.script("flaky")->failures = 1;
    LogCapture log;
    h.load("flaky");
    EXPECT_TRUE(log.contains("Retry successful in "));
    EXPECT_TRUE(h.router->is_model_loaded("flaky"));
    EXPECT_TRUE(h.router->is_model_loaded("pinned"));
    EXPECT_FALSE(h.router->is_model_loaded("plain"));
}

// A missing file cannot be cured by freeing memory, so the error goes straight to the caller and
// the other model is not evicted for a retry.
TEST(RouterLoading, MissingFileFailuresAreNotRetried) {
    RouterHarness h;
    h.add("plain");
    h.add("broken");
    h.load("plain");
    // Two failures are scripted so that a retry would fail as well; the load count below shows
    // that there was none.
    h.script("broken")->failures = 2;
    h.script("broken")->failure_message = "model file does not exist";
    h.script("broken")->failure_is_missing_file = true;
    EXPECT_THROW(h.load("broken"), std::runtime_error);
    EXPECT_EQ(h.script("broken")->loads, 1);
    EXPECT_TRUE(h.router->is_model_loaded("plain"));
}

TEST(RouterDispatch, KilledBackendIsReloadedAndTheRequestRetriedOnce) {
    RouterHarness h;
    h.add("m");
    h.load("m");
    // The default answer carries the id of the server instance under ok, which lets the test tell
    // a reloaded server from the first one.
    const uint64_t first = h.chat("m")["ok"];
    h.backend("m").kill();
    LogCapture log;
    const json answer = h.chat("m");
    EXPECT_TRUE(log.contains("Reloading model after backend watchdog reset: m"));
    ASSERT_TRUE(answer.contains("ok")) << answer;
    // The same request was answered by another instance, so the caller saw no error from the dead
    // backend.
    EXPECT_NE(answer["ok"].get<uint64_t>(), first);
    EXPECT_EQ(h.script("m")->loads, 2);
    // The dead server was removed and not kept next to its replacement.
    EXPECT_EQ(h.router->loaded_count(), 1u);
}

TEST(RouterDispatch, HangAnswersMarkTheBackendAndRetryOnce) {
    RouterHarness h;
    h.add("m");
    h.load("m");
    const json hang = {{"error", {{"message", "GPU Hang detected"}}}};
    // This backend stays alive and answers, but the answer reads as a hang, which is treated like
    // a reset: mark the server, load again, ask once more.
    h.script("m")->answer = [&](WrappedServer&) { return hang; };
    // The retry's answer hangs again: it is returned, and the new server is marked.
    EXPECT_EQ(h.chat("m"), hang);
    // Load 1 was the test's own and load 2 the retry. A second retry would have made it 3.
    EXPECT_EQ(h.script("m")->loads, 2);
    // The new server hung too and is marked, so lookup no longer reports it as loaded.
    EXPECT_FALSE(h.router->is_model_loaded("m"));
    h.script("m")->answer = {};
    // A later request starts afresh and may reload again; the limit of one retry applies to a
    // single request.
    EXPECT_TRUE(h.chat("m").contains("ok"));
    EXPECT_EQ(h.script("m")->loads, 3);
}

TEST(RouterDispatch, ModelGoneFromTheCatalogIsUnavailable) {
    RouterHarness h;
    h.add("m");
    h.load("m");
    h.backend("m").kill();
    // Without a catalog entry the reload cannot succeed, so the request gets an error that is
    // marked as retryable instead of an answer.
    h.models.remove("m");
    LogCapture log;
    EXPECT_EQ(h.chat("m"), nimbo::make_error_json("Backend for model 'm' is unavailable", "backend_error",
                                                  {{"code", "backend_unavailable"}, {"retryable", true}}));
    EXPECT_TRUE(log.contains("Automatic reload after watchdog reset failed for m: Model not found: m"));
}

TEST(RouterDispatch, StreamResetBeforeTheFirstByteIsRetried) {
    RouterHarness h;
    h.add("m");
    h.load("m");
    int calls = 0;
    CollectingSink out;
    h.router->execute_streaming(R"({"model": "m"})", out.sink, [&](WrappedServer& server) {
        // The first call fails before it has written anything, so a second one can start cleanly
        // and the client sees a single stream.
        if (++calls == 1) {
            dynamic_cast<TestBackendServer&>(server).kill();
            throw nimbo::BackendStreamRetryableReset("child died");
        }
        // Writes straight into the collected text. The test then finds just this line, with
        // nothing from the failed attempt before it.
        out.written = "data: ok " + std::to_string(server.instance_id()) + "\n\n";
    });
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(h.script("m")->loads, 2);
    EXPECT_EQ(out.written.rfind("data: ok ", 0), 0u);

    // The reload is now impossible, so the reset itself is reported inside the stream and the
    // stream is closed.
    h.models.remove("m");
    CollectingSink failed;
    h.router->execute_streaming(R"({"model": "m"})", failed.sink, [](WrappedServer& server) {
        dynamic_cast<TestBackendServer&>(server).kill();
        throw nimbo::BackendStreamRetryableReset("child died");
    });
    EXPECT_NE(failed.written.find(R"("details":{"code":"backend_watchdog_reset","retryable":true})"),
              std::string::npos);
    EXPECT_TRUE(failed.done);
}

// One request's three steps (the load check, the LLM check, the dispatch)
// with what other threads do between them, each time as every step looking
// the name up and as the later steps taking the server the check found: the
// same answers, from the same server, with the same loads.
TEST(RouterDispatch, AServerFoundForARequestIsTakenOnlyWhileALookUpWouldFindIt) {
    // A harness with "m" and "n" loaded, whose answers name their server's model and load.
    struct Run {
        RouterHarness h;
        std::vector<std::future<void>> pending;
        Latch inside;
        Latch finish;
        Run() {
            for (const char* name : {"m", "n"}) add(name);
        }
        void add(const std::string& name) {
            h.add(name);
            // The load counter is read when the backend answers, so the answer tells the first
            // server of a name from a later one. The lambda keeps a pointer to this Run, which
            // therefore must stay where it is.
            h.script(name)->answer = [this, name](WrappedServer& server) {
                return json{{"model", server.loaded_model_name()}, {"load", h.script(name)->loads.load()}};
            };
            h.load(name);
        }
    };
    using Step = std::function<void(Run&)>;
    const Step nothing = [](Run&) {};
    const Step unload = [](Run& run) { run.h.router->unload_model("m"); };
    // After this step m answers with load 2, so a dispatch that still used the old server would
    // show load 1.
    const Step reload = [](Run& run) {
        run.h.router->unload_model("m");
        run.h.load("m");
    };
    const Step kill = [](Run& run) { run.h.backend("m").kill(); };
    // Unlike kill, this leaves the backend's process alone and only asks for a reset, so the found
    // server may look alive.
    const Step reset = [](Run& run) { run.h.backend("m").request_backend_reset_from_watchdog("test reset"); };
    const Step load_other = [](Run& run) { run.add("o"); };
    // The old entry has to leave both router and catalog before the name can return with another
    // type.
    const Step embedding_of_that_name = [](Run& run) {
        run.h.router->unload_model("m");
        run.h.models.remove("m");
        run.h.add("m", ModelType::Embedding);
        run.h.load("m");
    };
    // A request for m could now also mean user.m, so a server found earlier may not be the one
    // that a fresh lookup gives.
    const Step scoped_model_of_that_name = [](Run& run) { run.add("user.m"); };
    // Its eviction waits for a request that holds it: it is no longer found, though alive.
    const Step evicted_while_held = [](Run& run) {
        run.pending.push_back(std::async(std::launch::async, [&run] {
            run.h.router->execute({{"model", "m"}}, [&run](WrappedServer& server) {
                run.inside.open();
                run.finish.wait();
                return chat_call(server);
            });
        }));
        // The request must hold its slot before the unload starts. Otherwise the unload would
        // finish at once and there would be no drain to test.
        ASSERT_TRUE(run.inside.wait());
        run.pending.push_back(std::async(std::launch::async, [&run] { run.h.router->unload_model("m"); }));
        ASSERT_TRUE(eventually([&run] { return !run.h.router->is_model_loaded("m"); }));
    };
    struct Case {
        const char* name;
        Step before_llm_check;
        Step before_dispatch;
        std::string dispatched = "m";  // the name the dispatch reads, as a routing collection may change it
        bool found_by_another_router = false;
    };
    const std::vector<Case> cases = {
        {"nothing between", nothing, nothing},
        {"unloaded before the LLM check", unload, nothing},
        {"unloaded before the dispatch", nothing, unload},
        {"loaded again before the LLM check", reload, nothing},
        {"loaded again before the dispatch", nothing, reload},
        {"killed before the LLM check", kill, nothing},
        {"killed before the dispatch", nothing, kill},
        {"reset before the dispatch", nothing, reset},
        {"another model loaded meanwhile", load_other, nothing},
        {"an embedding model of that name loaded before the LLM check", embedding_of_that_name, nothing},
        {"the name resolving to another model by the dispatch", nothing, scoped_model_of_that_name},
        {"evicted while held, before the LLM check", evicted_while_held, nothing},
        {"evicted while held, before the dispatch", nothing, evicted_while_held},
        {"the dispatch names another model", nothing, nothing, "n"},
        {"found by another router", nothing, nothing, "m", true},
    };
    for (const Case& c : cases) {
        json outcomes[2];
        // Each case runs twice. With false no server is kept and every step looks the name up;
        // with true the first step stores its server for the later ones. The outcomes must be
        // equal.
        for (const bool fused : {false, true}) {
            Run run;
            // Its own "m" answers as a second load.
            Run elsewhere;
            // The second load in the other router makes its m answer with load 2, so an answer
            // from the wrong router cannot be mistaken for the right one.
            reload(elsewhere);
            nimbo::CallRecord call;
            nimbo::FoundServer* kept = fused ? &call.found : nullptr;
            // Only the run that keeps its server asks the other router. The dispatch must then
            // notice that the server is not its own and look the name up.
            Router& checked = c.found_by_another_router && fused ? *elsewhere.h.router : *run.h.router;
            const bool loaded = checked.is_key_loaded_with_residency("m", ResidencyClass::Standard, nullptr, kept);
            c.before_llm_check(run);
            const ModelType type = run.h.router->get_model_type_of_key("m", kept);
            c.before_dispatch(run);
            const json answer = run.h.router->execute({{"model", c.dispatched}}, chat_call, call);
            // Opened only after the dispatch, so a held request covers the whole sequence. The
            // threads are joined here because Run destroys its latches before its futures, and
            // because the counts below must be settled.
            run.finish.open();
            for (std::future<void>& done : run.pending) done.get();
            outcomes[fused] = {{"loaded", loaded},
                               {"type", nimbo::model_type_to_string(type)},
                               {"answer", answer},
                               {"loads", {run.h.script("m")->loads.load(), run.h.script("n")->loads.load()}},
                               {"servers", run.h.router->loaded_count()}};
        }
        // Equal outcomes mean the same answer from the same server with the same number of loads;
        // the expected values themselves are not written down.
        EXPECT_EQ(outcomes[true], outcomes[false]) << c.name;
    }
}

// A request's load check, or its own load, holds a slot on its server for the
// dispatch that follows: another request's load that must evict the server
// waits until that dispatch has been answered by it, or until the request lets
// the slot go undispatched; an exclusive session sought meanwhile waits for
// the dispatch rather than holding it back.
TEST(RouterDispatch, TheServerARequestLoadedOrFoundWaitsForItsDispatch) {
    enum class Then { Dispatch, Drop };
    struct Case {
        const char* name;
        bool loaded_before = true;  // else the request's own load starts it
        bool session = false;
        Then then = Then::Dispatch;
    };
    const Case cases[] = {
        {.name = "found loaded"},
        {.name = "loaded by the request", .loaded_before = false},
        {.name = "a session sought meanwhile", .session = true},
        {.name = "let go undispatched", .then = Then::Drop},
    };
    for (const Case& c : cases) {
        // With one slot, loading n has to evict m, and that eviction must wait as long as a slot
        // on m is held.
        RouterHarness h(json{{"max_loaded_models", 1}});
        h.add("m");
        h.add("n");
        nimbo::CallRecord call;
        if (c.loaded_before) {
            h.load("m");
            // The check does more than report: on success it stores the held server in call.found,
            // which the dispatch later uses.
            ASSERT_TRUE(h.router->is_key_loaded_for_dispatch("m", ResidencyClass::Standard, nullptr, call.found))
                << c.name;
        } else {
            // A load can leave the same hold by itself, so no other request can evict the model
            // between the load and the dispatch.
            h.load("m", json::object(), {.dispatch = &call});
        }
        ASSERT_NE(call.found.held, nullptr) << c.name;
        auto session = std::async(std::launch::async, [&] {
            // In the other cases this thread ends at once. With a session wanted it waits, and
            // gives the session back immediately so that the load of n can go on.
            if (c.session && h.router->acquire_exclusive_session()) h.router->release_exclusive_session();
        });
        auto other = std::async(std::launch::async, [&] { h.load("n"); });
        // The load of n is still waiting although no request is running on m; the hold alone keeps
        // m in place.
        EXPECT_EQ(other.wait_for(100ms), std::future_status::timeout) << c.name;
        if (c.then == Then::Dispatch) {
            EXPECT_TRUE(h.router->execute({{"model", "m"}}, chat_call, call).contains("ok")) << c.name;
        } else {
            // Clearing the found server gives the slot back, as a request must do when it ends
            // without a dispatch.
            call.found = {};
        }
        // Either way the waiting load finishes soon after. Stopping here avoids checking the
        // models while it is still running.
        ASSERT_EQ(other.wait_for(5s), std::future_status::ready) << c.name;
        other.get();
        session.get();
        EXPECT_FALSE(h.router->is_model_loaded("m")) << c.name;
        EXPECT_TRUE(h.router->is_model_loaded("n")) << c.name;
    }
}

TEST(RouterDispatch, ThrowingCallGivesTheSlotBack) {
    RouterHarness h;
    h.add("m");
    h.load("m");
    EXPECT_THROW(h.router->execute({{"model", "m"}}, [](WrappedServer&) -> json { throw std::logic_error("x"); }),
                 std::logic_error);
    // An exception of an unrelated type passes through to the caller, but the slot must be
    // returned on the way. A server left busy could not be unloaded later.
    EXPECT_FALSE(h.router->find_loaded("m")->is_busy());
    EXPECT_EQ(h.router->find_loaded("m")->state(), nimbo::ServerState::Ready);
}

TEST(EvictionEngine, IdleModelIsEvictedByItsTimeout) {
    // The shortest idle timeout, checked every 100 ms instead of every 5 s.
    RouterHarness h(json::object(), nimbo::RouterOptions{.eviction_interval_ms = 100});
    h.add("idle");
    h.add("kept");
    // Only this model may be evicted for idling, after 1 s. The other one has eviction switched
    // off, so its timeout of 0 has no effect.
    h.load("idle", {{"auto_evict", true}, {"evict_idle_timeout", 1}});
    h.load("kept", {{"auto_evict", false}, {"evict_idle_timeout", 0}});
    LogCapture log;
    // The eviction happens on the router's own schedule, so the test polls for it with a generous
    // limit.
    EXPECT_TRUE(eventually([&] { return !h.router->is_model_loaded("idle"); }, 25s));
    EXPECT_TRUE(log.contains("Model idle reached evict idle timeout (1s). Evicting."));
    EXPECT_TRUE(h.router->is_model_loaded("kept"));
}

TEST(EvictionEngine, PressureEvictsTheTopScoringModel) {
    RouterHarness h(json{{"auto_evict_threshold_pct", 0.9}});
    h.add("heavy");
    h.add("light");
    h.add("off");
    // A large weight protects a model: heavy has been idle longest, yet light is the one that gets
    // evicted.
    h.load("heavy", {{"auto_evict", true}, {"evict_weight_factor", 1000}});
    h.load("light", {{"auto_evict", true}});
    h.load("off", {{"auto_evict", false}});
    // Idle time is what the score rewards; let the last load age a little.
    std::this_thread::sleep_for(50ms);
    LogCapture log;
    // 0.85 lies below the threshold of 0.9, so no model is even considered.
    h.router->simulate_vram_pressure(0.85);
    EXPECT_EQ(h.router->loaded_count(), 3u);
    EXPECT_FALSE(log.contains("VRAM pressure critical"));
    // At 0.95 one pass evicts one model, the top scorer. The model with auto_evict off is no
    // candidate.
    h.router->simulate_vram_pressure(0.95);
    EXPECT_TRUE(log.contains("VRAM pressure critical (95% >= 90%). Evaluating eviction."));
    EXPECT_FALSE(h.router->is_model_loaded("light"));
    EXPECT_TRUE(h.router->is_model_loaded("heavy"));
    EXPECT_TRUE(h.router->is_model_loaded("off"));
}

// A routing helper may stay only while an active policy refers to it. The test follows one helper
// from a skipped load, through being referenced and loaded, to removal after its last request.
TEST(RouterHelpers, UnreferencedHelpersAreSkippedPrunedAndReclaimedAfterTheirLastRequest) {
    RouterHarness h;
    h.add("judge");
    const LoadRequest helper{.residency = ResidencyClass::RoutingHelper};
    LogCapture log;
    // This load returns without an error although nothing was started; callers have to check
    // whether the model is there.
    h.load("judge", json::object(), helper);
    EXPECT_TRUE(log.contains("Skipping load of routing helper judge; referenced by no active policy"));
    EXPECT_EQ(h.script("judge")->loads, 0);

    h.router->set_referenced_routing_helpers({"judge"}, 1);
    h.load("judge", json::object(), helper);
    ASSERT_TRUE(h.router->is_model_loaded("judge"));
    // An older generation changes nothing.
    h.router->set_referenced_routing_helpers({}, 1);
    // Generation 1 was already applied, so the empty list under the same number is ignored; only a
    // higher number takes effect.
    EXPECT_TRUE(h.router->is_model_loaded("judge"));

    Latch inside, finish;
    auto busy = held_request(h, "judge", inside, finish);
    ASSERT_TRUE(inside.wait());
    // A newer generation drops the reference while a request is running. The helper cannot be
    // removed yet, so the removal is left to the end of that request.
    h.router->set_referenced_routing_helpers({}, 2);
    EXPECT_TRUE(h.router->is_model_loaded("judge"));  // busy: only marked
    finish.open();
    EXPECT_TRUE(busy.get().contains("ok"));
    // The answer can arrive before the helper is gone, which is why the test waits here.
    EXPECT_TRUE(eventually([&] { return !h.router->is_model_loaded("judge"); }));
    EXPECT_TRUE(log.contains("Routing helper judge released and referenced by no active policy, evicting"));
}

TEST(RouterUnload, UnloadAllAndUnknownNames) {
    RouterHarness h;
    h.add("a");
    h.add("b");
    // The pin guards against eviction for space, not against an explicit unload, so both models
    // are gone at the end.
    h.load("a", {{"pinned", true}});
    h.load("b");
    try {
        // An unknown name is an error, while the empty name below stands for all models.
        h.router->unload_model("zzz");
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Model not loaded: zzz");
    }
    LogCapture log;
    h.router->unload_model("");
    EXPECT_TRUE(log.contains("Evicting all models (2 total)"));
    EXPECT_TRUE(log.contains("Evict all completed. Remaining tombstoned models: 0"));
    EXPECT_EQ(h.router->loaded_count(), 0u);
}

}  // namespace
