// The Quillon server: its command line, the output tail of a failed start, the
// reading of the child's status, the chat request rewrite; and loads against
// quillon-serve's stand-in (tests/support/media_backend.py) with the bundle
// fetched from the model hub stand-in, on a fake GPU and on this machine.

#include "server/backends/quillon/quillon_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/backends/quillon/quillon_store.h"
#include "server/models/artifacts/artifact_sources.h"
#include "server/models/artifacts/registry_repository.h"
#include "server/system_info/recipe_availability.h"
#include "tests/support/event_sink.h"
#include "tests/support/log_capture.h"
#include "tests/support/media_backend.h"
#include "tests/support/quillon_bundles.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace nimbo::backends::quillon {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Hands back the text of the std::invalid_argument that the argument builder throws, or an empty
// string when it accepts the arguments. Any other exception type passes through and fails the
// calling test.
std::string refusal_of(const QuillonServeArgs& args) {
    try {
        build_quillon_serve_args(args);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

TEST(QuillonServeArgs, TheCommandLineInItsOrder) {
    QuillonQuickStart quick{.preset = "balanced",
                            .device = "mode=fast",
                            .args = {"--memory_bytes=8", "--pool_backing=huge", "--parameter_mode=preload"}};
    EXPECT_EQ(build_quillon_serve_args({.bundle_dir = "/b",
                                        .port = 8001,
                                        .preset = quick.preset,
                                        .extra = quillon_serve_extra_args(quick, ""),
                                        .device = quick.device}),
              (std::vector<std::string>{"--model=/b/model.json", "--listen=127.0.0.1:8001",
                                        "--device=corvanegpu://?mode=fast", "--preset=balanced", "--memory_bytes=8",
                                        "--pool_backing=huge", "--parameter_mode=preload"}));
    // An own memory size replaces the quick start's pool; --device is the user's to add.
    const std::string custom = "--memory_bytes=4096 --device=x";
    // No preset or device is given here, so --preset is left out and the URI has no query. Of the
    // quick start's three arguments only --parameter_mode survives: --pool_backing goes together
    // with --memory_bytes. Custom arguments come last, so the user's --device=x follows the built
    // one.
    EXPECT_EQ(build_quillon_serve_args(
                  {.bundle_dir = "/b", .port = 9, .extra = quillon_serve_extra_args(quick, custom), .custom = custom}),
              (std::vector<std::string>{"--model=/b/model.json", "--listen=127.0.0.1:9", "--device=corvanegpu://",
                                        "--parameter_mode=preload", "--memory_bytes=4096", "--device=x"}));

    // The reserved list has --devices but not --device, which is why the --device=x above was
    // accepted.
    const std::string reserved =
        "Argument '--model' is managed by Nimbari and cannot be overridden.\nReserved "
        "arguments: --devices, --flagfile, --listen, --model, --preset";
    EXPECT_EQ(refusal_of({.custom = "--model=x"}), "Invalid custom quillon-serve arguments:\n" + reserved);
    // The value after "--threads" is taken in stride and the scan goes on to the bare --devices,
    // so a reserved name is caught in any position and without an equals sign.
    EXPECT_NE(refusal_of({.custom = "--threads 2 --devices"}).find("Argument '--devices' is managed"),
              std::string::npos);
}

TEST(QuillonStartFailure, TheTailKeepsTheLastFourNonBlankLines) {
    // Two of the eight lines are blank and are dropped, which leaves six; the last four of those
    // are trimmed, including the tab and the carriage return, and joined with "; ".
    EXPECT_EQ(summarize_output_tail({"one", "  ", "two", "\tthree\r", "", "four", "five", " six "}),
              "three; four; five; six");
    EXPECT_EQ(summarize_output_tail({" \t", ""}), "");
    const std::string tail = summarize_output_tail({std::string(600, 'a'), std::string(600, 'b')});
    // The joined text has 600 + 2 + 600 = 1202 characters. It is cut from the front to 1000, so
    // 398 of the a's remain, and the three dots bring it to 1003.
    EXPECT_EQ(tail.size(), 1003u);
    EXPECT_EQ(tail.substr(0, 4), "...a");
    EXPECT_TRUE(tail.ends_with("; " + std::string(600, 'b')));
}

TEST(QuillonBundleStatusReading, ModelsListedMeanReadyAndAFailedRegistrationItsReason) {
    // Builds a status answer with up/chat as its single entry, so that a case has to spell out
    // only the "quillon" part.
    const auto status = [](json quillon) { return json{{"data", {{{"id", "up/chat"}, {"quillon", quillon}}}}}; };
    const json listed = {{"data", {{{"id", "up/chat"}}}}};
    const struct {
        // A null models value means there is no listing to go by, so the status answer decides.
        // When the models answer does list the bundle it outweighs even a failed registration, as
        // the first case shows.
        json models, status;
        QuillonBundleState state;
        // Empty for Ready and Pending. A failure takes the child's error message, or a general
        // sentence naming the model when the status gives none.
        std::string message;
    } cases[] = {
        {listed, status({{"registration", "failed"}}), QuillonBundleState::Ready, ""},
        {json{{"data", json::array()}}, status({{"registration", "preparing"}}), QuillonBundleState::Pending, ""},
        {nullptr, status({{"registration", "failed"}, {"error", {{"message", "no memory"}}}}),
         QuillonBundleState::Failed, "no memory"},
        {nullptr, status({{"registration", "failed"}}), QuillonBundleState::Failed,
         "quillon-serve could not prepare up/chat"},
        {nullptr, json{{"data", {{{"id", "other"}, {"quillon", {{"registration", "failed"}}}}}}},
         QuillonBundleState::Pending, ""},
        // The first entry of the model decides.
        {nullptr,
         json{{"data",
               {{{"id", "up/chat"}, {"quillon", {{"registration", "preparing"}}}},
                {{"id", "up/chat"}, {"quillon", {{"registration", "failed"}}}}}}},
         QuillonBundleState::Pending, ""},
        {json::value_t::discarded, json::value_t::discarded, QuillonBundleState::Pending, ""},
    };
    for (const auto& c : cases) {
        // The last case passes discarded values, which is what nlohmann's parser returns for bad
        // input when exceptions are off. They must count as Pending and not throw.
        const QuillonBundleStatus got = quillon_bundle_status(c.models, c.status, "up/chat");
        EXPECT_EQ(got.state, c.state) << c.models.dump() << " " << c.status.dump();
        EXPECT_EQ(got.message, c.message) << c.status.dump();
    }
}

TEST(QuillonChatRewrite, TheChildGetsTheBundlesIdAndThinkingOffInItsForm) {
    const json off = {{"enable_thinking", false}};
    // Only the second message may change. The others each miss one condition: the system and
    // assistant messages have the wrong role, "/no_thinkHello" has no line break after the switch,
    // and the fourth holds a list of parts and not a string.
    const json messages = {{{"role", "system"}, {"content", "/no_think\nsys"}},
                           {{"role", "user"}, {"content", "/no_think\nHello /no_think\nagain"}},
                           {{"role", "user"}, {"content", "/no_thinkHello"}},
                           {{"role", "user"}, {"content", {{{"type", "text"}, {"text", "/no_think\nHi"}}}}},
                           {{"role", "assistant"}, {"content", "/no_think\nold"}}};
    json request = {
        {"model", "client-name"}, {"reasoning_effort", "none"}, {"chat_template_kwargs", off}, {"messages", messages}};
    const json sent = rewrite_quillon_chat_request(request, "up/chat");
    EXPECT_EQ(sent["model"], "up/chat");
    // An effort of "none" is dropped only together with enable_thinking set to false; the cases
    // below change one of the two at a time.
    EXPECT_FALSE(sent.contains("reasoning_effort"));
    json expected = messages;
    // Just the leading switch and its line break go. The second "/no_think" stands inside the
    // user's own text and stays.
    expected[1]["content"] = "Hello /no_think\nagain";
    EXPECT_EQ(sent["messages"], expected);

    // Thinking is still off in this request, yet an effort other than "none" reaches the child as
    // it was sent.
    request["reasoning_effort"] = "low";
    EXPECT_EQ(rewrite_quillon_chat_request(request, "up/chat")["reasoning_effort"], "low");
    // Only the JSON boolean false counts as off. True, the string "false" and null all leave the
    // effort and the messages alone.
    for (const json& thinking : {json(true), json("false"), json(nullptr)}) {
        request["reasoning_effort"] = "none";
        request["chat_template_kwargs"]["enable_thinking"] = thinking;
        const json unchanged = rewrite_quillon_chat_request(request, "up/chat");
        EXPECT_EQ(unchanged["reasoning_effort"], "none") << thinking.dump();
        EXPECT_EQ(unchanged["messages"], messages) << thinking.dump();
    }
    // A request without messages or template arguments is no error; it just gains the model.
    EXPECT_EQ(rewrite_quillon_chat_request(json::object(), "up/chat"), json({{"model", "up/chat"}}));

    const json answer = {{"model", "up/chat"}, {"choices", json::array()}};
    // The name in the answer is the client's if it sent a string, else the loaded model's, else
    // the one already there. The number 3 with an empty loaded name falls through to the last.
    EXPECT_EQ(restore_response_model(answer, {{"model", "client-name"}}, "loaded")["model"], "client-name");
    EXPECT_EQ(restore_response_model(answer, json::object(), "loaded")["model"], "loaded");
    EXPECT_EQ(restore_response_model(answer, {{"model", 3}}, "")["model"], "up/chat");
    // An error body has no model field, and none may be added to it.
    const json error = {{"error", {{"message", "x"}}}};
    EXPECT_EQ(restore_response_model(error, {{"model", "client-name"}}, "loaded"), error);
}

// A bundle on the hub stand-in, quillon-serve's stand-in as the installed
// "zunk" backend, and a machine with or without the fake GPU.
class QuillonLoadTest : public ::testing::Test {
protected:
    // Runs after all members are built, so the bundle's repository name is already set when it
    // becomes the model's main checkpoint.
    QuillonLoadTest() {
        hub.use_in_this_process();
        model.checkpoints["main"] = bundle.repo;
    }
    // Kept out of the constructor so that a test can alter the bundle first. Later changes to it
    // reach the hub only through another call.
    void publish() { testing::write_quillon_bundle(hub.fixtures(), bundle); }
    // Returns the error text of a load, or an empty string if it succeeded. Taking the server from
    // outside lets a test look at its state after the failure.
    std::string load_refusal(QuillonServer& server, const models::RecipeOptions& options = {}) {
        try {
            server.load("user.chat", model, options, false);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
    // For tests that need only the message: the server lives no longer than this call.
    std::string load_refusal(const models::RecipeOptions& options = {}) {
        QuillonServer server("warning", nullptr, nullptr);
        return load_refusal(server, options);
    }
    // Where the cache holds the fixture's commit, which is also the directory the child is given
    // as its bundle.
    fs::path snapshot() const { return quillon_repo_cache_dir(bundle.repo) / "snapshots" / bundle.commit; }
    // Adds the service name to each rule, so tests write only what goes wrong. The rules are taken
    // by value, as they are edited here.
    void quillon_faults(json rules) {
        for (json& rule : rules) rule["service"] = "quillon-serve";
        media.set_faults(rules);
    }

    // Must stay ahead of hub_cache, whose initializer reads this directory's path; members are
    // built in declaration order and destroyed in reverse.
    testing::ScopedTempDir cache;
    testing::ScopedEnv hub_cache{"HF_HUB_CACHE", cache.str()};
    testing::ModelHub hub;
    testing::QuillonBundleFixture bundle;
    testing::MediaBackend media;
    testing::ScopedEnv bin{"NIMBARI_QUILLON_ZUNK_BIN", media.quillon_serve_program().string()};
    // Held by pointer so that a test can end the fake GPU early with reset().
    std::unique_ptr<testing::ScopedSystemInfo> gpu =
        std::make_unique<testing::ScopedSystemInfo>(testing::quillon_gpu_host(), build_recipes_info);
    ModelInfo model{.name = "user.chat", .recipe = "quillon"};
};

TEST_F(QuillonLoadTest, ABundleIsFetchedStartedAndAnswersUnderItsOwnId) {
    publish();
    QuillonServer server("warning", nullptr, nullptr);
    server.set_loaded_model("user.chat", bundle.repo, ModelType::Llm, DEVICE_GPU, {});
    // The custom memory size displaces the quick start's pool arguments, so the launch checked
    // below has no --pool_backing and ends with --memory_bytes=4096.
    server.load("user.chat", model, models::RecipeOptions("quillon", {{"quillon_args", "--memory_bytes=4096"}}), false);
    EXPECT_EQ(server.bundle_model_id(), bundle.model_id);
    EXPECT_TRUE(quillon_bundle_complete(snapshot()));

    const auto launches = media.launches("quillon-serve");
    // Asserted, not just expected, because the next check indexes the first launch.
    ASSERT_EQ(launches.size(), 1u);
    // The port is picked during the load, so it is read back from the server. The device mode and
    // the preset are not among the user's options; they come from the bundle's quick start.
    EXPECT_EQ(launches[0]["argv"],
              json({"--model=" + snapshot().string() + "/model.json",
                    "--listen=127.0.0.1:" + std::to_string(server.port()), "--device=corvanegpu://?mode=fast",
                    "--preset=balanced", "--parameter_mode=preload", "--memory_bytes=4096"}));

    // Covers both directions of the rewrite: the child receives the bundle's id, the client gets
    // "user.chat" back, and the leading switch is gone from the echo because thinking is off.
    const json answer = server.chat_completion({{"model", "user.chat"},
                                                {"chat_template_kwargs", {{"enable_thinking", false}}},
                                                {"messages", {{{"role", "user"}, {"content", "/no_think\nHello"}}}}},
                                               CallRecord::none());
    EXPECT_EQ(answer["model"], "user.chat");
    EXPECT_EQ(answer["choices"][0]["message"]["content"], "echo: Hello");

    testing::EventSink sink;
    // Streamed output is not renamed as the plain answer is: the bundle's own id shows up in what
    // the sink receives.
    server.forward_streaming_request(
        "/v1/chat/completions",
        json({{"model", "user.chat"}, {"stream", true}, {"messages", {{{"role", "user"}, {"content", "Hi there"}}}}})
            .dump(),
        sink.sink, true, 30, nimbo::CallRecord{});
    EXPECT_NE(sink.written.find(bundle.model_id), std::string::npos) << sink.written;
    EXPECT_NE(sink.written.find("data: [DONE]"), std::string::npos) << sink.written;
    const auto requests = media.requests("quillon-serve");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["json"]["model"], bundle.model_id);
    EXPECT_EQ(requests[1]["json"]["model"], bundle.model_id);
    EXPECT_EQ(requests[1]["json"]["stream"], true);

    // Text completions are not quillon-serve's: refused without a request.
    EXPECT_EQ(server.completion({{"prompt", "x"}}, CallRecord::none())["error"]["type"], "unsupported_operation");
    EXPECT_EQ(server.responses({{"input", "x"}}, CallRecord::none())["error"]["message"],
              "quillon-serve does not support responses. Use the appropriate endpoint for this model type instead.");
    // Still the two chat requests from above, so neither refused call reached the child.
    EXPECT_EQ(media.requests("quillon-serve").size(), 2u);
    server.unload();
    EXPECT_FALSE(server.is_alive());
}

TEST_F(QuillonLoadTest, WithoutTheGpuNothingIsFetchedOrStarted) {
    publish();
    gpu.reset();  // this machine: no corvane GPU at all
    EXPECT_EQ(load_refusal(),
              "Quillon requires an Corvane Mirel Lumbra (kv501), Brevik kv601 32 GB (Atelier Z48) "
              "or Brevik kv601 16 GB (Vanta Z36 Kesh, Vanta Z36) GPU");
    // Not even a listing was asked for, so the GPU check comes ahead of all hub traffic.
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(media.launches().empty());
}

TEST_F(QuillonLoadTest, RefusalsBeforeTheChildStarts) {
    bundle.info = {{"devices", {{"kv601-16gb", {{"state", "unsupported"}}}}}};
    publish();
    // This refusal comes from the download and names the repository; the one from the load itself,
    // further down, names the model.
    EXPECT_EQ(load_refusal(), bundle.repo + " is not supported on this GPU (kv601-16gb)");

    // Downloaded without a device check, the bundle is refused by the load itself, with no refresh.
    QuillonBundleDownload(
        models::ArtifactSourceBinder().repository_for(quillon_bundle_ref(bundle.repo, "huggingface"), {}), {}, {}, "")
        .run();
    // Forgets the traffic of the download above, so the empty list below speaks for the second
    // load alone.
    hub.clear_requests();
    EXPECT_EQ(load_refusal(), "user.chat is not supported on this GPU (kv601-16gb)");
    EXPECT_TRUE(hub.requests().empty());

    // A bundle without info.json is fetched again for its quick start, which it still lacks.
    remove_quillon_bundle(bundle.repo);
    bundle.info = nullptr;
    bundle.with_info = false;
    // The copy written by the earlier publish is deleted by hand, so that the hub no longer offers
    // it.
    fs::remove(hub.fixtures().root() / bundle.repo / bundle.commit / "info.json");
    publish();
    nimbo::testing::LogCapture log;
    // The refetch brings no quick start either, so the load ends with this reason and does not try
    // without one.
    EXPECT_EQ(load_refusal(), "Quillon bundle records no Quick start for kv601-16gb");
    EXPECT_TRUE(log.contains(bundle.repo + " records no Quick start for kv601-16gb; fetching its current card"))
        << log.text();

    bundle.with_info = true;
    publish();
    // Searching backwards from position 0 makes this a prefix test; the list of reserved arguments
    // that follows is left out of the comparison.
    EXPECT_EQ(load_refusal(models::RecipeOptions("quillon", {{"quillon_args", "--listen=0.0.0.0:80"}}))
                  .rfind("Invalid custom quillon-serve arguments:\nArgument '--listen' is managed", 0),
              0u);
    // Holds for all four loads of this test.
    EXPECT_TRUE(media.launches().empty());
}

TEST_F(QuillonLoadTest, AStatusPollThatFailsOrIsSlowIsRetried) {
    publish();
    // Poll 1 answers 500, poll 2 takes longer than the 5 s a poll may; the fourth is ready.
    quillon_faults({{{"path", "/v1/status"}, {"fail_polls", {1}}, {"slow_polls", {2}}, {"preparing_polls", 3}}});
    QuillonServer server("warning", nullptr, nullptr);
    // A refusal would throw and fail the test. Two failed polls in a row stay below the limit of
    // five, and the third poll, which only reports "preparing", is no failure.
    server.load("user.chat", model, {}, false);
    EXPECT_TRUE(server.is_alive());
}

TEST_F(QuillonLoadTest, AFailedPreparationStopsTheChildAtOnce) {
    publish();
    // The child can fail at three points: it reports a failed registration, it exits at the second
    // poll, or it exits during its start. In the last case the blank line is skipped and the last
    // four of the remaining six lines form the message.
    const struct {
        json rule;
        std::string message;
    } cases[] = {
        {{{"path", "/v1/status"}, {"registration", "failed"}, {"error", "out of memory"}},
         "quillon-serve could not prepare user.chat: out of memory"},
        {{{"path", "/v1/status"}, {"exit_polls", {2}}}, "quillon-serve exited while preparing user.chat"},
        {{{"path", "start"}, {"lines", {"a", "b", " ", "c", "d", "e", "f"}}, {"exit_code", 3}},
         "quillon-serve failed to start: c; d; e; f"},
    };
    for (const auto& c : cases) {
        quillon_faults({c.rule});
        QuillonServer server("warning", nullptr, nullptr);
        EXPECT_EQ(load_refusal(server), c.message) << c.rule.dump();
        // A refused load must leave no running child and no port behind in the server.
        EXPECT_FALSE(server.is_alive());
        EXPECT_EQ(server.port(), 0);
    }
}

TEST_F(QuillonLoadTest, AChildWhosePollsKeepFailingEndsTheLoadAfterRepeatedWarnings) {
    publish();
    // From its second status poll on, each poll fails in its own way while the child runs on.
    const struct {
        // Names the rule's key; its value, 2, is the first poll that fails, so the child has
        // answered once before.
        const char* fault;
        const char* reason;  // what the refusal ends with
    } cases[] = {
        {"silent_from", ""},  // the port closed: the client's own error text
        {"fail_from", "/v1/status answered HTTP 500"},
        {"garbled_from", "/v1/status answered a body that is not JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        // The high preparing count keeps the bundle from ever becoming ready, so only the failing
        // polls can end the load.
        quillon_faults({{{"path", "/v1/status"}, {c.fault, 2}, {"preparing_polls", 1000}}});
        QuillonServer server("warning", nullptr, nullptr);
        server.bundle_deadline = std::chrono::seconds(30);  // the hour it had, made short
        // A new capture for each case, so that the counts of one do not mix with the next.
        nimbo::testing::LogCapture log;
        const std::string refusal = load_refusal(server);
        EXPECT_EQ(refusal.rfind("quillon-serve stopped answering while preparing user.chat: ", 0), 0u) << refusal;
        // Every string ends with the empty one, so the closed port case accepts whatever text the
        // client gives.
        EXPECT_TRUE(refusal.ends_with(c.reason)) << refusal;
        // One missed poll is a debug note; the repeated ones are warnings.
        std::vector<std::string> warned, noted;
        for (const auto& record : log.records()) {
            if (!record.message.starts_with("Status poll of user.chat failed (")) continue;
            // The prefix matched above is 33 characters long with the name "user.chat", and a
            // count such as "2 of 5" takes six. Another model name or wording would shift this
            // offset.
            const std::string count = record.message.substr(33, 6);
            (record.severity == nimbo::log::Severity::Warning ? warned : noted).push_back(count);
        }
        // There is no "5 of 5" record, because the fifth failure in a row ends the load and is
        // told by the refusal.
        EXPECT_EQ(warned, (std::vector<std::string>{"2 of 5", "3 of 5", "4 of 5"})) << log.text();
        EXPECT_EQ(noted, std::vector<std::string>{"1 of 5"}) << log.text();
        EXPECT_FALSE(server.is_alive());
        EXPECT_EQ(server.port(), 0);
    }
}

TEST_F(QuillonLoadTest, ABundleThatIsNotPreparedInTimeFails) {
    publish();
    // These polls all succeed and just say "preparing", so the failure count never grows and the
    // deadline alone ends the load.
    quillon_faults({{{"path", "/v1/status"}, {"preparing_polls", 1000}}});
    QuillonServer server("warning", nullptr, nullptr);
    // Has to be set before the load, which otherwise would wait far longer than a test can.
    server.bundle_deadline = std::chrono::seconds(2);
    EXPECT_EQ(load_refusal(server), "quillon-serve did not prepare user.chat in time");
    EXPECT_FALSE(server.is_alive());
}

}  // namespace
}  // namespace nimbo::backends::quillon
