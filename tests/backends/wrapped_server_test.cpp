#include "server/backends/wrapped_server.h"

#include <gtest/gtest.h>

#include <curl/curl.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "server/backends/backend_registry.h"
#include "server/recipes/model_info.h"
#include "server/recipes/recipe_catalog.h"
#include "server/system_info/recipe_availability.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/media_backend.h"
#include "tests/support/no_models.h"
#include "tests/support/npu_tools.h"
#include "tests/support/scoped_config.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/scripted_server.h"
#include "tests/support/test_files.h"
#include "tests/support/whisper_model.h"

namespace nimbo {
namespace {

// A child launch that records what it was given and starts nothing.
class RecordingProcess : public ServerProcess {
public:
    explicit RecordingProcess(BackendLaunchSpec& seen) : ServerProcess(ChildOutput{}), seen_(seen) {}
    // The spec arrives here after the base has finished editing it, so the copy shows what a real
    // child would have been given. Throwing then ends the launch before anything waits for a child
    // to become healthy.
    std::string start(const BackendLaunchSpec& spec) override {
        seen_ = spec;
        throw std::runtime_error("recorded");
    }

private:
    // Refers to the caller's spec because the process object is handed over to start_process by
    // unique_ptr; the spec has to outlive that call.
    BackendLaunchSpec& seen_;
};

// A backend of a recipe whose device setting becomes the child's visibility variables.
class DeviceEnvServer : public WrappedServer {
public:
    explicit DeviceEnvServer(const nlohmann::json& options)
        : WrappedServer("acestep-server", "info", nullptr, nullptr) {
        // The recipe definition carries applies_device_env, and the options set on the next line
        // carry the device choice; both have to be in place before launch() is called.
        set_recipe_def(backends::find_recipe_def("acestep"));
        set_loaded_model("", "", ModelType::Llm, DEVICE_NONE, models::RecipeOptions("acestep", options));
    }
    void load(const std::string&, const ModelInfo&, const models::RecipeOptions&, bool) override {}
    // The launch environment the child would get; "" with the refusal's text when refused.
    std::pair<utils::EnvironmentOverrides, std::string> launch() {
        BackendLaunchSpec seen;
        BackendLaunchSpec spec;
        spec.executable = "/nonexistent/acestep";
        // An entry the caller supplied itself, to show that the device variables are added to the
        // environment and do not replace it.
        spec.env = {{"KEPT", "1"}};
        try {
            start_process(std::make_unique<RecordingProcess>(seen), spec, 1);
        } catch (const std::invalid_argument& e) {
            // A refusal is thrown before the process is started, so seen was never written and its
            // environment is still empty. invalid_argument is not a runtime_error, which keeps a
            // refusal apart from the recorder's own throw.
            return {seen.env, e.what()};
        } catch (const std::runtime_error&) {}
        return {seen.env, ""};
    }
};

TEST(WrappedServerBase, TheDeviceSettingReachesTheChildsLaunchEnvironmentOrRefusesTheLaunch) {
    // Checked with ASSERT because the next line dereferences the pointer, and because the test
    // means nothing for a recipe that does not turn its device setting into variables.
    ASSERT_NE(backends::find_recipe_def("acestep"), nullptr);
    ASSERT_TRUE(backends::find_recipe_def("acestep")->applies_device_env);
    const auto [vulkan, no_refusal] =
        DeviceEnvServer({{"acestep_backend", "vulkan"}, {"acestep_device", "Vulkan1"}}).launch();
    EXPECT_EQ(no_refusal, "");
    // The device name's trailing number becomes the visible index: Vulkan1 gives
    // GGML_VK_VISIBLE_DEVICES=1, beside the caller's KEPT entry.
    EXPECT_EQ(vulkan, (utils::EnvironmentOverrides{{"KEPT", "1"}, {"GGML_VK_VISIBLE_DEVICES", "1"}}));
    // A refused selection starts no child.
    const auto [cpu, refusal] = DeviceEnvServer({{"acestep_backend", "cpu"}, {"acestep_device", "cuda0"}}).launch();
    EXPECT_EQ(refusal, "GPU selection 'cuda0' is not supported by backend 'cpu'");
    EXPECT_TRUE(cpu.empty());
}

// A backend that loads nothing; enough for the base's own answers.
class IdleServer : public WrappedServer {
public:
    IdleServer() : WrappedServer("idle-server", "info", nullptr, nullptr) {}
    void load(const std::string&, const ModelInfo&, const models::RecipeOptions&, bool) override {}
};

// A server whose device a test sets, as a backend's load does.
class DeviceSettingServer : public WrappedServer {
public:
    DeviceSettingServer() : WrappedServer("device-server", "info", nullptr, nullptr) {}
    void load(const std::string&, const ModelInfo&, const models::RecipeOptions&, bool) override {}
    // Makes the base's set_device_flags callable from a test, so the device can change without a
    // new set_loaded_model call.
    void set_device(DeviceType device) { set_device_flags(device); }
};

// The identity is made once and shared while nothing changes, and after each
// change reads as the five facts read one by one then; one handed out before
// a change keeps what it said.
TEST(WrappedServerBase, TheTelemetryIdentityIsTheLoadedModelsFactsAfterEachChange) {
    DeviceSettingServer server;
    // Reads the server each time it is called, so it gives the values after the latest change and
    // serves as the reference for the cached identity.
    const auto facts = [&server] {
        return TelemetryIdentity{.model_name = server.loaded_model_name(),
                                 .checkpoint = server.loaded_checkpoint(),
                                 .model_type = model_type_to_string(server.loaded_model_type()),
                                 .device_type = device_flags_to_string(server.device_flags()),
                                 .recipe = server.loaded_recipe()};
    };
    // The first step changes nothing, so the identity is also checked before any model is set. The
    // later steps alter the model, the device alone and the pinned option, and then replace the
    // model while the device and pin had been changed separately.
    const std::vector<std::function<void()>> changes = {
        [] {},
        [&] {
            server.set_loaded_model("m", "org/m:Q4", ModelType::Llm, DEVICE_CPU,
                                    models::RecipeOptions("llamacpp", nlohmann::json::object()));
        },
        [&] { server.set_device(DEVICE_GPU | DEVICE_NPU); },
        [&] { server.set_pinned_option(true); },
        [&] {
            server.set_loaded_model("e", "org/e:F16", ModelType::Embedding, DEVICE_GPU,
                                    models::RecipeOptions("vllm", nlohmann::json::object()));
        },
        [&] { server.set_device(DEVICE_NONE); },
        [&] { server.set_pinned_option(false); },
    };
    std::shared_ptr<const TelemetryIdentity> before;
    for (std::size_t step = 0; step < changes.size(); ++step) {
        // A copy by value taken before the change; comparing through the old pointer alone could
        // not show whether the object behind it had been edited in place.
        const TelemetryIdentity said = before ? *before : TelemetryIdentity{};
        changes[step]();
        const std::shared_ptr<const TelemetryIdentity> now = server.telemetry_identity();
        // This compares contents, the next line compares pointers: the identity has to be right,
        // and a second call with no change between has to return the same object.
        EXPECT_EQ(*now, facts()) << step;
        EXPECT_EQ(server.telemetry_identity(), now) << step;
        if (before) {
            EXPECT_EQ(*before, said) << step;
        }
        // Holding the shared_ptr keeps the previous identity alive after the server has moved on
        // to a new one.
        before = now;
    }
}

TEST(WrappedServerBase, InstanceIdsCountUp) {
    IdleServer first;
    IdleServer second;
    // Holds because nothing constructs another server between the two; the ids are compared with
    // each other, since earlier tests in the same run may already have used some up.
    EXPECT_EQ(second.instance_id(), first.instance_id() + 1);
}

TEST(WrappedServerBase, WithoutChildNamesPortZeroAndIsStopped) {
    IdleServer server;
    EXPECT_EQ(server.base_url(), "http://127.0.0.1:0");
    EXPECT_EQ(server.port(), 0);
    EXPECT_EQ(server.pid(), 0);
    EXPECT_TRUE(server.process_info().launch_command.empty());
    EXPECT_EQ(server.backend_health(), "stopped");
    EXPECT_FALSE(server.is_alive());
    // Stopping without a child is allowed and may be repeated; the state stays "stopped".
    server.stop_process();
    server.stop_process();
    EXPECT_EQ(server.backend_health(), "stopped");
}

TEST(WrappedServerBase, UnservedOperationsAnswerTheUnsupportedError) {
    IdleServer server;
    // The whole object is compared once, for chat. The other two operations are checked only for
    // the phrase that differs, as in "support text completion."
    const nlohmann::json expected = {
        {"error",
         {{"code", "model_not_applicable"},
          {"message",
           "idle-server does not support chat completion. Use the appropriate endpoint for this model type instead."},
          {"type", "unsupported_operation"}}}};
    EXPECT_EQ(server.chat_completion({}, CallRecord::none()), expected);
    EXPECT_NE(server.completion({}, CallRecord::none())["error"]["message"].get<std::string>().find(
                  "support text completion."),
              std::string::npos);
    EXPECT_NE(
        server.responses({}, CallRecord::none())["error"]["message"].get<std::string>().find("support responses."),
        std::string::npos);
}

TEST(WrappedServerBase, NotLoadedServerForwardsNothing) {
    IdleServer server;
    // With no model loaded the base answers with an error object and does not throw, so a caller
    // can pass the reply on as it is.
    const nlohmann::json reply = server.forward_request("/v1/x", nlohmann::json{{"a", 1}}, CallRecord::none());
    EXPECT_EQ(reply,
              (nlohmann::json{{"error", {{"message", "No model loaded: idle-server"}, {"type", "model_not_loaded"}}}}));
}

TEST(WrappedServerBase, ResetIsRecordedOnceAndReported) {
    IdleServer server;
    server.request_backend_reset_from_watchdog("first");
    // The first reason stays. A later report does not overwrite it, so what is shown is the cause
    // and not a follow-up.
    server.request_backend_reset_from_watchdog("second");
    EXPECT_EQ(server.watchdog_reset_reason(), "first");
    EXPECT_TRUE(server.is_watchdog_reset());
    EXPECT_EQ(server.backend_health(), "watchdog_reset");
    // No model was ever loaded here, yet the reply is the reset error and not model_not_loaded:
    // the reset takes precedence when a request is answered.
    const nlohmann::json reply = server.forward_get_request("/health");
    EXPECT_EQ(
        reply["error"]["details"],
        (nlohmann::json{
            {"backend", "idle-server"}, {"code", "backend_watchdog_reset"}, {"reason", "first"}, {"retryable", true}}));
    EXPECT_EQ(reply["error"]["type"], "backend_error");
}

// One row of the table below. The member pointer says which setting to read, so a single loop can
// check different fields; an empty optional means the variable is unset, which is distinct from
// set to "".
struct SettingCase {
    const char* variable;
    std::optional<std::string> value;
    int32_t WatchdogSettings::*field;
    int32_t expected;
};

TEST(WatchdogSettingsFromEnv, DefaultsAndLowerBounds) {
    // Unset, empty and non-numeric text give the default, and so does a number too big for
    // int32_t: 99999999999 gives 90. A readable number below the minimum is raised to it, so a
    // grace of 3 becomes 10 and a poll of -4 becomes 1. Leading space and a plus sign are
    // accepted, and text after the digits is ignored, so "120x" reads as 120.
    const std::vector<SettingCase> cases = {
        {"NIMBARI_BACKEND_WATCHDOG_GRACE_SECONDS", std::nullopt, &WatchdogSettings::grace_seconds, 90},
        {"NIMBARI_BACKEND_WATCHDOG_GRACE_SECONDS", "", &WatchdogSettings::grace_seconds, 90},
        {"NIMBARI_BACKEND_WATCHDOG_GRACE_SECONDS", "3", &WatchdogSettings::grace_seconds, 10},
        {"NIMBARI_BACKEND_WATCHDOG_GRACE_SECONDS", "abc", &WatchdogSettings::grace_seconds, 90},
        {"NIMBARI_BACKEND_WATCHDOG_GRACE_SECONDS", "120x", &WatchdogSettings::grace_seconds, 120},
        {"NIMBARI_BACKEND_WATCHDOG_GRACE_SECONDS", " +45", &WatchdogSettings::grace_seconds, 45},
        {"NIMBARI_BACKEND_WATCHDOG_GRACE_SECONDS", "99999999999", &WatchdogSettings::grace_seconds, 90},
        {"NIMBARI_BACKEND_WATCHDOG_POLL_SECONDS", "0", &WatchdogSettings::poll_seconds, 1},
        {"NIMBARI_BACKEND_WATCHDOG_POLL_SECONDS", "-4", &WatchdogSettings::poll_seconds, 1},
        {"NIMBARI_BACKEND_WATCHDOG_POLL_SECONDS", std::nullopt, &WatchdogSettings::poll_seconds, 5},
        {"NIMBARI_BACKEND_WATCHDOG_PROBE_TIMEOUT_SECONDS", std::nullopt, &WatchdogSettings::probe_timeout_seconds, 2},
        {"NIMBARI_BACKEND_WATCHDOG_MAX_FAILURES", "0", &WatchdogSettings::max_failures, 1},
        {"NIMBARI_BACKEND_WATCHDOG_MAX_FAILURES", std::nullopt, &WatchdogSettings::max_failures, 3},
    };
    for (const SettingCase& c : cases) {
        // Lives for one pass of the loop, so each row is read under its own value.
        testing::ScopedEnv env(c.variable, c.value);
        EXPECT_EQ(watchdog_settings_from_env().*(c.field), c.expected)
            << c.variable << "=" << c.value.value_or("<unset>");
    }
}

TEST(WatchdogSettingsFromEnv, SwitchWordsInAnyCase) {
    // The watchdog is on unless the value is one of the off words, so an unknown word such as
    // "maybe" leaves it on. Spaces are not trimmed: " off" is not an off word, although the
    // numeric settings accept a leading space.
    const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
        {std::nullopt, true}, {"", true},   {"OFF", false}, {"0", false},    {"False", false},
        {"no", false},        {"on", true}, {"YES", true},  {"maybe", true}, {" off", true}};
    for (const auto& [value, expected] : cases) {
        testing::ScopedEnv env("NIMBARI_BACKEND_WATCHDOG", value);
        EXPECT_EQ(watchdog_enabled_from_env(), expected) << value.value_or("<unset>");
    }
}

TEST(WrappedServerBase, ErrorMessagesComeFromTheBody) {
    // In order of preference: an error that is a string, the message inside an error object, then
    // the error object as JSON text. A body without an error is used whole, a string without its
    // quotes and anything else as JSON, so null gives "null".
    const std::vector<std::pair<nlohmann::json, std::string>> cases = {
        {{{"error", "plain"}}, "plain"},
        {{{"error", {{"message", "inner"}}}}, "inner"},
        {{{"error", {{"code", 3}}}}, "{\"code\":3}"},
        {"text body", "text body"},
        {nullptr, "null"},
        {{{"detail", 1}}, "{\"detail\":1}"},
    };
    for (const auto& [body, expected] : cases) EXPECT_EQ(extract_error_message(body), expected) << body.dump();
}

TEST(WrappedServerBase, ConnectionFailuresByType) {
    using nimbo::utils::HttpClientException;
    // Curl codes for a connection that could not be made or broke off midway; each counts as a
    // lost backend.
    const HttpClientException lost[] = {{CURLE_COULDNT_CONNECT, "CURL error: Couldn't connect to server"},
                                        {CURLE_GOT_NOTHING, "CURL error: Server returned nothing"},
                                        {CURLE_PARTIAL_FILE, "CURL error: Transferred a partial file"},
                                        {CURLE_SEND_ERROR, "CURL error: Failed sending data to the peer"},
                                        {CURLE_RECV_ERROR, "CURL error: Failure when receiving data from the peer"}};
    for (const HttpClientException& error : lost) EXPECT_TRUE(is_backend_connection_failure(error)) << error.what();
    EXPECT_TRUE(is_backend_connection_failure(
        nimbo::BackendConnectionLost("backend connection failed during SSE stream before DONE: x")));

    // A timeout does not count, since a slow child may still be running; nor do an unreadable
    // reply or a compute error, which both mean that something answered.
    const HttpClientException timeout{CURLE_OPERATION_TIMEDOUT, "CURL error: Timeout was reached"};
    const std::runtime_error parse("[json.exception.parse_error.101]");
    const nimbo::BackendComputeError hang("backend compute error / GPU hang during streaming: GPU hang");
    // A text that names a lost connection decides nothing without its type.
    const std::runtime_error text_only("CURL error: Couldn't connect to server");
    // The casts give the list one element type. The function receives the base class by reference,
    // so it has to tell the errors apart by their dynamic type.
    for (const std::exception* error :
         {static_cast<const std::exception*>(&timeout), static_cast<const std::exception*>(&parse),
          static_cast<const std::exception*>(&hang), static_cast<const std::exception*>(&text_only)})
        EXPECT_FALSE(is_backend_connection_failure(*error)) << error->what();
}

TEST(WrappedServerBase, ChosenPortsAreHeldBackFromOtherServers) {
    IdleServer first;
    IdleServer second;
    // Choosing a port also reserves it for that server, though no child is listening on it yet.
    // That is why the second server must get a different one.
    const int a = first.choose_port();
    const int b = second.choose_port();
    EXPECT_GE(a, 8001);
    EXPECT_NE(a, b);
    EXPECT_EQ(first.port(), a);
    // Stopping gives the reservation back even when no child was ever started.
    first.stop_process();
    EXPECT_EQ(first.port(), 0);
    IdleServer third;
    EXPECT_NE(third.choose_port(), b);  // still held by the second server
}

// --- With the scripted child --------------------------------------------------

using testing::LogCapture;
using testing::ScriptedServer;

using testing::eventually;

TEST(WrappedServerChild, ReadyOnceTheHealthPathAnswers200) {
    LogCapture log;
    // The child answers its first three health probes with 503, so start() has to keep probing and
    // must not take an early 503 for a failure.
    ScriptedServer server({"--health-503-probes", "3"});
    ASSERT_NO_THROW(server.start());
    EXPECT_GE(server.port(), 8001);
    EXPECT_GT(server.pid(), 0);
    EXPECT_EQ(server.backend_health(), "ready");
    EXPECT_TRUE(log.contains("scripted-backend is ready at http://127.0.0.1:" + std::to_string(server.port())));
    EXPECT_EQ(server.process_info().launch_command.front(), testing::scripted_backend_path());
    server.unload();
    EXPECT_EQ(server.backend_health(), "stopped");
}

TEST(WrappedServerChild, ChildThatDiesWhileStartingFailsTheLoad) {
    LogCapture log;
    // With this many 503 answers the child cannot become healthy before it exits at 300 ms, so the
    // load can fail only because the process died.
    ScriptedServer server({"--health-503-probes", "100000", "--exit-after-ms", "300"});
    try {
        server.start();
        FAIL() << "the load succeeded";
    } catch (const std::runtime_error& error) {
        // The child's own last words, not only the server's log, say why.
        EXPECT_STREQ(error.what(),
                     "scripted-backend failed to start: scripted_backend: error: exiting with code 3 as scripted");
    }
    // The general hints go to the log, while the exception carries just the child's own line, so
    // both places are checked.
    for (const char* line : {"scripted-backend process has terminated", "This usually means:",
                             "  - Missing required drivers or dependencies", "  - Incompatible model file",
                             "  - Try running the server manually to see the actual error"})
        EXPECT_TRUE(log.contains(line)) << line;
    // A failed start releases the port as well, leaving the server as it was before the load.
    EXPECT_EQ(server.port(), 0);
    EXPECT_EQ(server.backend_health(), "stopped");
}

// The scripted child's launch for the chosen port, with `flags` after it.
BackendLaunchSpec scripted_spec(int port, const std::vector<std::string>& flags = {}) {
    BackendLaunchSpec spec{.executable = testing::scripted_backend_path(), .args = {"--port", std::to_string(port)}};
    // The extra flags come after the port, so a test can script the child's behaviour without
    // repeating the port handling.
    spec.args.insert(spec.args.end(), flags.begin(), flags.end());
    return spec;
}

TEST(WrappedServerLaunch, StepsRunInOrderAndTheSpecGetsTheCheckpointAndThePort) {
    ScriptedServer server;
    std::vector<std::string> steps;
    // Each callback notes its call in steps, so the vector shows both the order and what the
    // server's state was at that moment.
    const int port = server.launch_child({
        .checkpoint =
            [&] {
                // Reads port 0, because the checkpoint is resolved before a port is reserved; a
                // long or failing lookup therefore holds no port.
                steps.push_back("checkpoint, port " + std::to_string(server.port()));
                return std::string("/models/m.gguf");
            },
        .spec =
            [&](const std::string& checkpoint, int chosen) {
                // The port passed in has to be the one the server already holds, otherwise the
                // child would listen where the server does not look.
                steps.push_back("spec " + checkpoint + (chosen == server.port() ? " on the held port" : ""));
                return scripted_spec(chosen);
            },
        .process =
            [&] {
                steps.push_back("process");
                // The process step supplies the object that runs the child. The test below leaves
                // this step out and its launches still run, so it is optional.
                return std::make_unique<NativeProcess>(ChildOutput{.capture = true});
            },
        .timeout_seconds = 30,
    });
    EXPECT_EQ(steps,
              (std::vector<std::string>{"checkpoint, port 0", "spec /models/m.gguf on the held port", "process"}));
    EXPECT_EQ(port, server.port());
    EXPECT_EQ(server.backend_health(), "ready");
    server.unload();
}

TEST(WrappedServerLaunch, AFailedStepNamesItsErrorAndLeavesNoChildNorPort) {
    // Never healthy and gone after 300 ms, well inside the 30-second timeout, so the failure comes
    // from the child's exit.
    const std::vector<std::string> dies = {"--health-503-probes", "100000", "--exit-after-ms", "300"};
    const std::string died =
        "scripted-backend failed to start: scripted_backend: error: exiting with code 3 as scripted";
    // spec_built says whether the launch should get as far as the spec step. checkpoint_missing
    // and better_error choose which callback throws.
    struct Case {
        const char* name;
        bool checkpoint_missing;
        bool better_error;
        std::string error;
        bool spec_built;
    };
    for (const Case& c : {Case{"a missing checkpoint stops before the port", true, false, "no such checkpoint", false},
                          Case{"a child that dies gives the base's error", false, false, died, true},
                          Case{"the start-failure step may say better", false, true, "better: " + died, true}}) {
        ScriptedServer server;
        bool spec_built = false;
        try {
            server.launch_child({
                .checkpoint =
                    [&] {
                        // Thrown from the first step, this reaches the caller unchanged, and the
                        // spec step is not run.
                        if (c.checkpoint_missing) throw std::runtime_error("no such checkpoint");
                        return std::string();
                    },
                .spec =
                    [&](const std::string&, int port) {
                        spec_built = true;
                        return scripted_spec(port, dies);
                    },
                .timeout_seconds = 30,
                .on_start_failure =
                    [&](const BackendLaunchSpec& spec, const std::runtime_error& error) {
                        EXPECT_EQ(spec.executable, testing::scripted_backend_path()) << c.name;
                        // Returning normally lets the base's own error through; throwing here
                        // replaces it. The third case so yields "better: " followed by the base's
                        // text.
                        if (c.better_error) throw std::runtime_error(std::string("better: ") + error.what());
                    },
            });
            // Records the failure without leaving the test, so the checks after the try block and
            // the remaining cases still run.
            ADD_FAILURE() << c.name << ": the launch succeeded";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), c.error) << c.name;
        }
        EXPECT_EQ(spec_built, c.spec_built) << c.name;
        EXPECT_EQ(server.port(), 0) << c.name;
        EXPECT_EQ(server.backend_health(), "stopped") << c.name;
    }
}

TEST(WrappedServerChild, ConcurrentLoadsGetDistinctPorts) {
    ScriptedServer first;
    ScriptedServer second;
    // The async policy forces real threads, so the two port choices can overlap. The futures are
    // declared after the servers, so if an ASSERT returns early their destructors wait for a
    // running load before the servers are destroyed.
    auto a = std::async(std::launch::async, [&] { first.start(); });
    auto b = std::async(std::launch::async, [&] { second.start(); });
    // get() rethrows an exception from the load in the test's own thread, where it can be
    // reported.
    ASSERT_NO_THROW(a.get());
    ASSERT_NO_THROW(b.get());
    EXPECT_NE(first.port(), second.port());
    EXPECT_NE(first.pid(), second.pid());
}

TEST(WrappedServerChild, WatchdogResetsAChildKilledWhileIdle) {
    // Polling each second instead of the default five shortens the wait. It is set before start()
    // so that the watchdog runs with it.
    testing::ScopedEnv poll("NIMBARI_BACKEND_WATCHDOG_POLL_SECONDS", "1");
    ScriptedServer server;
    ASSERT_NO_THROW(server.start());
    ::kill(server.pid(), SIGKILL);
    // No request is sent after the kill, so only the background watchdog can have noticed the dead
    // child.
    ASSERT_TRUE(eventually([&] { return server.is_watchdog_reset(); }));
    EXPECT_EQ(server.watchdog_reset_reason(), "backend process exited while watchdog was active");
    EXPECT_EQ(server.backend_health(), "watchdog_reset");
    // The reset also gives up the port, so nothing is sent to an address that no longer belongs to
    // this child.
    EXPECT_EQ(server.port(), 0);
}

TEST(WrappedServerChild, WithTheWatchdogOffTheNextRequestFindsTheDeadChild) {
    testing::ScopedEnv off("NIMBARI_BACKEND_WATCHDOG", "OFF");
    testing::ScopedEnv poll("NIMBARI_BACKEND_WATCHDOG_POLL_SECONDS", "1");
    ScriptedServer server;
    ASSERT_NO_THROW(server.start());
    ::kill(server.pid(), SIGKILL);
    // "exited" means the process is gone but no reset has been recorded; with the watchdog on,
    // this state would turn into "watchdog_reset".
    ASSERT_TRUE(eventually([&] { return server.backend_health() == "exited"; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // more than a poll interval
    EXPECT_FALSE(server.is_watchdog_reset()) << "no watchdog runs";
    const nlohmann::json reply =
        server.forward_request("/v1/chat/completions", nlohmann::json::object(), CallRecord::none());
    // The process is checked before the request is sent, so the reason names an earlier exit and
    // not a broken connection.
    EXPECT_EQ(reply["error"]["details"]["reason"], "backend process exited before request") << reply;
}

// A child that dies of its own accord during a request: the client hears its last error lines.
TEST(WrappedServerChild, AChildThatDiesNamesItsLastErrorsInTheAnswer) {
    ScriptedServer server;
    ASSERT_NO_THROW(server.start());
    // The script in the request body tells the child to exit when it receives this request, so the
    // connection is lost while the server waits for the answer.
    const nlohmann::json reply = server.forward_request(
        "/v1/chat/completions", nlohmann::json{{"script", {{"exit", "on_request"}}}}, CallRecord::none(), 10);
    const std::string errors = "scripted_backend: error: exiting with code 3 as scripted";
    // The same code as for a reset by the watchdog, so a client has one code to handle however the
    // death was noticed.
    EXPECT_EQ(reply["error"]["details"]["code"], "backend_watchdog_reset") << reply;
    EXPECT_EQ(reply["error"]["details"]["backend_errors"], errors) << reply;
    const std::string message = reply["error"]["message"];
    EXPECT_TRUE(message.ends_with("Its last errors: " + errors)) << message;
    // A child that wrote no error line: its last words stand in.
    ScriptedServer quiet;
    ASSERT_NO_THROW(quiet.start());
    // Built before stop_process, because stopping sets the port back to 0 and the expected text
    // needs the port the child used.
    const std::string listening = "scripted_backend listening on 127.0.0.1:" + std::to_string(quiet.port());
    EXPECT_EQ(quiet.stop_process(), listening);
}

// The newer backends' children, each the stand-in of its program (the real
// whisper-server on a model file it cannot read): one that prints an error
// and exits at its start has its own words quoted in the load error.
TEST(WrappedServerChild, EveryNewerBackendQuotesItsChildsErrorWhenItExitsAtItsStart) {
    testing::ScopedTempDir dir;
    testing::MediaBackend media;
    const testing::ScopedEnv path("PATH", "/usr/local/bin:/usr/bin:/bin");
    const std::string reason = "error: cannot map the model file";
    // The reason is the last of the two printed lines, and the load error must end with it and not
    // with the harmless line before it.
    media.set_faults({{{"path", "launch"}, {"lines", {"loading the model", reason}}, {"exit_code", 3}}});
    // Three recipes find their program through the config; the others are pointed at theirs by the
    // environment variables that follow.
    const testing::ScopedConfig config(
        testing::ScopedConfig::defaults_with({{"offline", true},
                                              {"kokoro", {{"cpu_bin", media.koko_program().string()}}},
                                              {"moonshine", {{"cpu_bin", media.moonshine_program().string()}}},
                                              {"whispercpp", {{"cpu_bin", testing::whisper_server_path()}}}}));
    const testing::ScopedEnv moss("NIMBARI_OPENMOSS_VULKAN_BIN", media.moss_tts_program().string());
    const testing::ScopedEnv sound("NIMBARI_THINKSOUND_VULKAN_BIN", media.ts_server_program().string());
    const testing::ScopedEnv music("NIMBARI_ACESTEP_VULKAN_BIN", media.ace_server_program().string());
    const testing::ScopedEnv mesh("NIMBARI_TRELLIS_VULKAN_BIN", media.trellis_program().string());
    const testing::ScopedEnv talvor("NIMBARI_TALVORAI_NPU_BIN", testing::talvorai_server_stand_in().string());
    testing::RvbTool rvb;
    rvb.set_models(nlohmann::json::array({{{"name", "llama3.2:1b"}, {"installed", true}}}));
    // This child follows its own script and not the media faults, hence its own error text and
    // exit code.
    rvb.set_control(
        {{"serve_lines", {"rvb: loading llama3.2:1b", "rvb: error: the NPU refused the model"}}, {"serve_exit", 4}});
    const testing::ScopedEnv rvb_bin("NIMBARI_RVB_NPU_BIN", rvb.program().string());
    // Passed to each server as a plain pointer, so it is declared outside the loop and outlives
    // them all.
    testing::NoModels no_models;

    const std::filesystem::path file = dir / "model.gguf";
    testing::write_file(file, "weights");
    const std::filesystem::path snapshot = dir / "snapshot";
    std::filesystem::create_directories(snapshot);
    const std::filesystem::path kokoro_index = dir / "kokoro" / "index.json";
    // A small index naming its model and voices files, the form in which this recipe's model is
    // given below.
    testing::write_file(kokoro_index, R"({"model": "kokoro.onnx", "voices": "voices.bin"})");
    const std::filesystem::path talvor_dir = dir / "talvorai";  // no GGUF beside its genai_config.json
    testing::write_file(talvor_dir / "genai_config.json", R"({"model": {"type": "llama"}})");

    // A row without options holds a null JSON value, which the loop turns into an empty object
    // before building RecipeOptions. An empty model path means that no resolved path is set.
    const struct {
        std::string recipe;
        std::filesystem::path model;
        nlohmann::json options;
        std::string quoted;  // the child's line the load error ends with
    } cases[] = {
        {"kokoro", kokoro_index, {}, reason},
        {"moonshine", snapshot, {}, reason},
        {"whispercpp", file, {{"whispercpp_backend", "cpu"}}, "error: failed to initialize whisper context"},
        {"openmoss", file, {{"openmoss_backend", "vulkan"}}, reason},
        {"thinksound", snapshot, {{"thinksound_backend", "vulkan"}}, reason},
        {"acestep", snapshot, {{"acestep_backend", "vulkan"}}, reason},
        {"trellis", snapshot, {{"trellis_backend", "vulkan"}}, reason},
        {"talvorai-llm",
         talvor_dir,
         {{"ctx_size", 256}},
         "talvorai-server: needs a .gguf beside genai_config.json and NIMBO_TEST_LLAMA_SERVER"},
        {"rvb", {}, {}, "rvb: error: the NPU refused the model"},
    };
    for (const auto& c : cases) {
        // This row needs the real program, so it is skipped where that is not available; the other
        // rows still run.
        if (c.recipe == "whispercpp" && !testing::whisper_server_missing().empty()) continue;
        // Simulates the NPU host for the one row that needs it. Being declared before the server,
        // it is destroyed after it, and the next row starts without it.
        std::optional<testing::ScopedSystemInfo> npu;
        if (c.recipe == "rvb") npu.emplace(testing::npu_host, build_recipes_info);
        auto server = backends::create_server_for_recipe(c.recipe, {.log_level = "info", .model_manager = &no_models});
        ModelInfo model{.name = "m", .recipe = c.recipe};
        model.checkpoints["main"] = c.recipe == "rvb" ? "llama3.2:1b" : "org/" + c.recipe;
        if (!c.model.empty()) model.resolved_paths["main"] = c.model.string();
        const models::RecipeOptions options(c.recipe, c.options.is_object() ? c.options : nlohmann::json::object());
        // Records the model and its options on the server before load() is called, as the base's
        // launch reads the device choice from there.
        server->set_loaded_model("m", model.checkpoints["main"], ModelType::Llm, DEVICE_NONE, options);
        // Stays in place if load() does not throw, so a wrong success fails the checks below and
        // shows up in their messages as "loaded".
        std::string error = "loaded";
        try {
            server->load("m", model, options, false);
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_NE(error.find(" failed to start: "), std::string::npos) << c.recipe << ": " << error;
        // Matching the end of the text shows that the child's own line comes last, after the
        // general "failed to start" part.
        EXPECT_TRUE(error.ends_with(c.quoted)) << c.recipe << ": " << error;
        EXPECT_FALSE(server->is_alive()) << c.recipe;
    }
}

}  // namespace
}  // namespace nimbo
