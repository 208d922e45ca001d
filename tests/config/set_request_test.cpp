/*
 * Checks what a set request does from its JSON body to the stored file: normalising and validating
 * keys, changing the document, calling the effects with what changed, and rolling back when an
 * effect fails. Most tests call apply_set_request on a RuntimeConfig in memory, with a recording
 * or throwing callback in place of real effects. Those about persistence go through
 * apply_live_set_request, which also writes config.json in the temporary directory. The order
 * matters throughout: a refusal comes before any change, effects run once the new values are
 * readable, and a failed save does not undo them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/config/config_file.h"
#include "server/config/runtime_config.h"
#include "server/core/config_effects.h"
#include "tests/config/host_support_fixture.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace nimbo {
namespace {

namespace fs = std::filesystem;
using config_test::ScopedHostSupport;
using nimbo::testing::read_file;
using nimbo::testing::ScopedEnv;
using nimbo::testing::ScopedTempDir;
using nimbo::testing::write_file;
using nlohmann::json;

// Members are constructed in declaration order, and config has to stay last: its initialiser loads
// from dir, and the cleared variables and the host's backend list should be in place by then.
class SetRequestTest : public ::testing::Test {
protected:
    SetRequestTest() : config(ConfigFile::load(dir.str())) {}

    ScopedTempDir dir;
    ScopedEnv no_origins{"NIMBARI_ALLOWED_ORIGINS", std::nullopt};
    ScopedEnv no_override{"NIMBARI_DEFAULTS_PATH", std::nullopt};
    ScopedEnv no_ci{"NIMBARI_CI_MODE", std::nullopt};
    // Fixes the backends so that answers do not depend on the machine running the tests. The
    // refusal "must be one of: auto, vulkan, cpu" in the table comes from this list.
    ScopedHostSupport host{{{"llamacpp", {"vulkan", "cpu"}}}};
    RuntimeConfig config;
};

struct SetCase {
    const char* name;
    const char* request;
    const char* answer;  // the whole result, or the refusal text when `refused`
    bool refused;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of SetCase.
// Failures then print the case name instead of raw bytes.
void PrintTo(const SetCase& c, std::ostream* os) { *os << c.name; }

constexpr const char* kNotAHost = "'host' must be an IP address or a host name, like \"localhost\" or \"0.0.0.0\"";
constexpr const char* kNotAnEndpoint =
    "'telemetry.otlp.endpoint' must be an http:// or https:// URL with a host, like "
    "\"http://localhost:4318/v1/traces\", or \"\" for none";

// Kept apart from SetRequestTest so that the plain TEST_F tests need no parameter. A table row
// runs with its own fixture, so an accepted request cannot influence the next row.
class SetRequestTableTest : public SetRequestTest, public ::testing::WithParamInterface<SetCase> {};

// Refusals are compared as exact text, because the message is what the caller sees. Accepted
// answers are compared as parsed JSON, so key order and spacing do not matter. The empty second
// argument means that no effect is called.
TEST_P(SetRequestTableTest, AnswersExactly) {
    const SetCase& c = GetParam();
    const json before = config.snapshot();
    if (c.refused) {
        try {
            config.apply_set_request(json::parse(c.request), {});
            FAIL() << "accepted " << c.request;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.answer);
        }
        EXPECT_EQ(config.snapshot(), before) << "a refused request changes nothing";
    } else {
        EXPECT_EQ(config.apply_set_request(json::parse(c.request), {}), json::parse(c.answer));
    }
}

// The "updated" part shows the request after normalising: llamacpp_backend moves into the llamacpp
// section, no_broadcast true turns into broadcast false, and preview becomes stable with a
// message. Giving a setting in both its flat and nested form is accepted when the values agree and
// refused when they differ. In "unknown" and "host_words" a valid port stands beside the bad key,
// to show that one refusal stops the whole request. Row names become part of the test names, so
// they must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, SetRequestTableTest,
    ::testing::Values(
        SetCase{"empty", "{}", "Request body must be a non-empty JSON object", true},
        SetCase{"array", "[1]", "Request body must be a non-empty JSON object", true},
        SetCase{"string", "\"port\"", "Request body must be a non-empty JSON object", true},
        SetCase{"unknown", R"({"port": 8081, "colour": "blue"})", "Unknown config key: 'colour'", true},
        SetCase{"verbose", R"({"log_level": "verbose"})",
                "'log_level' must be one of: trace, debug, info, warning, error, fatal, none", true},
        SetCase{"plain", R"({"port": 8081})", R"({"status": "success", "updated": {"port": 8081}})", false},
        SetCase{"preview", R"({"tessar_channel": "preview"})",
                R"({"status": "success", "updated": {"tessar_channel": "stable"},
                    "message": "tessar_channel=preview is deprecated; using tessar_channel=stable"})",
                false},
        SetCase{"legacy_tessar", R"({"tessar": "nightly"})",
                R"({"status": "success", "updated": {"tessar_channel": "nightly"}})", false},
        SetCase{"ambiguous_tessar", R"({"tessar": "nightly", "tessar_channel": "stable"})",
                "Ambiguous Tessar channel settings: use only 'tessar_channel'", true},
        SetCase{"no_broadcast", R"({"no_broadcast": true})",
                R"({"status": "success", "updated": {"broadcast": false}})", false},
        SetCase{"both_broadcast", R"({"no_broadcast": true, "broadcast": true})",
                "Cannot specify both 'broadcast' and 'no_broadcast'", true},
        SetCase{"flat", R"({"llamacpp_backend": "vulkan"})",
                R"({"status": "success", "updated": {"llamacpp": {"backend": "vulkan"}}})", false},
        SetCase{"flat_bin", R"({"llamacpp_vulkan_bin": "latest"})",
                R"({"status": "success", "updated": {"llamacpp": {"vulkan_bin": "latest"}}})", false},
        SetCase{"flat_same", R"({"llamacpp_backend": "vulkan", "llamacpp": {"backend": "vulkan"}})",
                R"({"status": "success", "updated": {"llamacpp": {"backend": "vulkan"}}})", false},
        SetCase{"flat_differs", R"({"llamacpp_backend": "vulkan", "llamacpp": {"backend": "cpu"}})",
                "Ambiguous config: both 'llamacpp_backend' and 'llamacpp.backend' were provided with different "
                "values",
                true},
        SetCase{"flat_non_object", R"({"llamacpp_args": "-t 2", "llamacpp": "x"})",
                "Ambiguous config: 'llamacpp_args' conflicts with non-object 'llamacpp'", true},
        SetCase{"bad_backend", R"({"llamacpp_backend": "metal"})",
                "'llamacpp.backend' must be one of: auto, vulkan, cpu", true},
        // Values no part of the server can use are refused by their form, before anything changes.
        SetCase{"host_not_an_address", R"({"host": "999.1.1.1"})", kNotAHost, true},
        SetCase{"host_empty", R"({"host": ""})", kNotAHost, true},
        SetCase{"host_words", R"({"port": 8081, "host": "not a host!"})", kNotAHost, true},
        SetCase{"host_ipv6", R"({"host": "::1"})", R"({"status": "success", "updated": {"host": "::1"}})", false},
        SetCase{"endpoint_file", R"({"telemetry": {"otlp": {"endpoint": "file:///etc/passwd"}}})", kNotAnEndpoint,
                true},
        SetCase{"endpoint_colons", R"({"telemetry": {"otlp": {"endpoint": "::::"}}})", kNotAnEndpoint, true},
        SetCase{"endpoint_no_host", R"({"telemetry": {"otlp": {"endpoint": "http:///v1/traces"}}})", kNotAnEndpoint,
                true},
        SetCase{"header_name_crlf", R"({"telemetry": {"otlp": {"headers": {"x-a\r\nx-b": "1"}}}})",
                "'telemetry.otlp.headers' names must be header names (letters, digits and !#$%&'*+-.^_`|~)", true},
        SetCase{"header_value_lf", R"({"telemetry": {"otlp": {"headers": {"x-a": "1\nx-b: 2"}}}})",
                "'telemetry.otlp.headers' values must be strings without CR, LF or NUL", true},
        SetCase{"header_value_number", R"({"telemetry": {"otlp": {"headers": {"x-a": 1}}}})",
                "'telemetry.otlp.headers' values must be strings without CR, LF or NUL", true},
        SetCase{"session_names_string", R"({"telemetry": {"session": {"headers": {"id": "x-session-id"}}}})",
                "'telemetry.session.headers.id' must be an array of header names, like [\"x-session-id\"]", true},
        SetCase{"session_name_blank", R"({"telemetry": {"session": {"headers": {"client": ["x client"]}}}})",
                "'telemetry.session.headers.client' elements must be header names, like \"x-session-id\"", true},
        SetCase{"extra_models_dir_nul", R"({"extra_models_dir": "/tmp/models\u0000/x"})",
                "'extra_models_dir' must not hold a NUL character", true},
        SetCase{"endpoint_and_names", R"({"telemetry": {"otlp": {"endpoint": "https://[::1]:4318/v1/traces",
                "headers": {"Authorization": "Bearer t"}}, "session": {"headers": {"id": ["x-my-session"]}}}})",
                R"({"status": "success", "updated": {"telemetry": {"otlp": {"endpoint": "https://[::1]:4318/v1/traces",
                "headers": {"Authorization": "[REDACTED]"}}, "session": {"headers": {"id": ["x-my-session"]}}}}})",
                false}),
    [](const auto& info) { return std::string(info.param.name); });

// The flat name is an input form and does not enter the document; recipe_option_defaults() builds
// it again from the section.
TEST_F(SetRequestTest, FlatKeyIsStoredInsideTheSection) {
    config.apply_set_request({{"llamacpp_backend", "vulkan"}}, {});
    EXPECT_EQ(config.snapshot().at("llamacpp").at("backend"), "vulkan");
    EXPECT_FALSE(config.snapshot().contains("llamacpp_backend"));
    EXPECT_EQ(config.recipe_option_defaults("").at("llamacpp_backend"), "vulkan");
}

TEST_F(SetRequestTest, ChangedDocumentHoldsOnlyRealChanges) {
    std::vector<json> calls;
    auto record = [&](const json& changed) { calls.push_back(changed); };

    config.apply_set_request({{"port", 13305}, {"host", "localhost"}}, record);
    EXPECT_TRUE(calls.empty()) << "repeating current values calls no effect";

    // One request makes one call, whatever the number of keys. Values equal to the current ones
    // are pruned inside sections too: host, llamacpp.backend and telemetry.enabled repeat what is
    // set and must be missing from the changed document.
    config.apply_set_request({{"port", 8081},
                              {"host", "localhost"},
                              {"llamacpp", {{"args", "-t 2"}, {"backend", "auto"}}},
                              {"telemetry", {{"enabled", false}, {"hide_inputs", true}}}},
                             record);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0],
              json({{"port", 8081}, {"llamacpp", {{"args", "-t 2"}}}, {"telemetry", {{"hide_inputs", true}}}}));
}

// The comparison uses the value in force, not the stored one: the document says true, the command
// line forces false, so setting false changes nothing for the effects. The later set to true would
// stay invisible if the override still stood.
TEST_F(SetRequestTest, BroadcastSetClearsTheCommandLineOverride) {
    config.set_broadcast_override(false);
    std::vector<json> calls;
    config.apply_set_request({{"broadcast", false}}, [&](const json& c) { calls.push_back(c); });
    EXPECT_TRUE(calls.empty()) << "the value the command line forced is no change";
    EXPECT_FALSE(config.broadcast());
    config.apply_set_request({{"broadcast", true}}, [&](const json& c) { calls.push_back(c); });
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(config.broadcast());
}

// The sequence under test: the new values go in, the effect throws, the document and the override
// are put back, the effect runs again with the old values, and the first exception reaches the
// caller. Without that second call, whatever an effect had already applied would stay on the
// refused values.
TEST_F(SetRequestTest, FailingEffectRollsBackAndRestoresEarlierEffects) {
    config.set_broadcast_override(false);
    const json before = config.snapshot();
    std::vector<json> calls;
    auto effect = [&](const json& changed) {
        calls.push_back(changed);
        // Throws for the new port alone. The restoring call carries 13305 and gets through.
        if (changed.contains("port") && changed.at("port") == 8081) {
            EXPECT_EQ(config.port(), 8081) << "effects see the new values";
            throw std::runtime_error("cannot bind");
        }
    };
    try {
        config.apply_set_request({{"port", 8081}, {"broadcast", true}, {"allowed_origins", "https://x"}}, effect);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "cannot bind");
    }
    EXPECT_EQ(config.snapshot(), before);
    EXPECT_EQ(config.port(), 13305);
    EXPECT_FALSE(config.broadcast()) << "the override is back";
    EXPECT_EQ(config.allowed_origins(), "");
    ASSERT_EQ(calls.size(), 2u);
    // The restoring call names the same keys with their former values in force, so broadcast is
    // false from the command line although the document holds true.
    EXPECT_EQ(calls[1], json({{"port", 13305}, {"broadcast", false}, {"allowed_origins", ""}}));
}

// These three are read on every request and kept between changes: each read
// must still follow every set, the effects' own reads and a rollback.
TEST_F(SetRequestTest, TheFlagsReadOnEveryRequestFollowEachSetAndItsRollback) {
    struct Seen {
        bool telemetry;
        bool inhibit;
        int body_mb;
    };
    const auto seen = [&] {
        return Seen{config.telemetry_enabled(), config.inhibit_suspend(), config.max_request_body_mb()};
    };
    // Reads twice per step, because the first read may refresh a kept value and the second then
    // has to answer the same from it.
    const auto expect = [&](const char* step, Seen want) {
        for (int read = 0; read < 2; ++read) {
            const Seen now = seen();
            EXPECT_EQ(now.telemetry, want.telemetry) << step;
            EXPECT_EQ(now.inhibit, want.inhibit) << step;
            EXPECT_EQ(now.body_mb, want.body_mb) << step;
        }
    };
    expect("defaults", {false, true, 64});
    config.apply_set_request({{"telemetry", {{"enabled", true}}}}, {});
    expect("telemetry on", {true, true, 64});
    config.apply_set_request({{"inhibit_suspend", false}, {"max_request_body_mb", 3}}, {});
    expect("two at once", {true, false, 3});

    std::vector<Seen> inside;  // the change, then the restore
    // Fails on the first call alone; the second is the restore, which has to complete.
    const auto failing = [&](const json&) {
        inside.push_back(seen());
        if (inside.size() == 1) throw std::runtime_error("effect failed");
    };
    // Starting from telemetry on and a body limit of 3, the effect must see 1 and off, then 3 and
    // on again. A kept value that is not refreshed before either call would show up in inside.
    EXPECT_THROW(config.apply_set_request({{"max_request_body_mb", 1}, {"telemetry", {{"enabled", false}}}}, failing),
                 std::runtime_error);
    ASSERT_EQ(inside.size(), 2u);
    EXPECT_EQ(inside[0].body_mb, 1) << "the effect reads the new value";
    EXPECT_FALSE(inside[0].telemetry);
    EXPECT_EQ(inside[1].body_mb, 3) << "the restore's effect reads the old value";
    EXPECT_TRUE(inside[1].telemetry);
    expect("rolled back", {true, false, 3});
    EXPECT_THROW(config.apply_set_request({{"max_request_body_mb", 0}}, {}), std::exception);
    expect("refused", {true, false, 3});
    config.apply_set_request({{"max_request_body_mb", 2}, {"inhibit_suspend", true}}, {});
    expect("after the rollback", {true, true, 2});
}

// The file holds what differs from the defaults plus the version, so host "localhost" is accepted
// but not written.
TEST_F(SetRequestTest, LiveSetWritesDifferencesFromDefaults) {
    ConfigEffects effects(config, {});
    const json result = apply_live_set_request(config, &effects, dir.str(),
                                               {{"port", 8081}, {"llamacpp_args", "-t 2"}, {"host", "localhost"}});
    EXPECT_EQ(result.at("status"), "success");
    EXPECT_EQ(json::parse(read_file(dir.path() / "config.json")),
              json({{"port", 8081}, {"llamacpp", {{"args", "-t 2"}}}, {"config_version", 2}}));

    // 13305 is the default, so going back to it removes port from the file instead of storing it.
    // The llamacpp args of the earlier request must survive this second write.
    apply_live_set_request(config, &effects, dir.str(), {{"port", 13305}});
    EXPECT_EQ(json::parse(read_file(dir.path() / "config.json")),
              json({{"llamacpp", {{"args", "-t 2"}}}, {"config_version", 2}}));
}

// Eight threads change different keys of one document and one file. If two requests could
// interleave between reading and writing, the later write would drop the other's key, and one of
// the checks at the end would miss it.
TEST_F(SetRequestTest, ConcurrentSetRequestsAllLand) {
    ConfigEffects effects(config, {});
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // i is copied because the loop goes on changing it; what is captured by reference outlives
        // the threads thanks to the join below.
        threads.emplace_back([&, i] {
            for (int round = 0; round < 5; ++round) {
                json body;
                switch (i % 4) {
                case 0:
                    body = {{"port", 9000 + i}};
                    break;
                case 1:
                    body = {{"llamacpp", {{std::string(i == 1 ? "args" : "cpu_args"), "-t " + std::to_string(i)}}}};
                    break;
                case 2:
                    body = {{"sdcpp_steps", 30 + i}};
                    break;
                default:
                    body = {{"telemetry", {{"otlp", {{"max_retries", i}}}}}};
                    break;
                }
                // Threads 4 to 7 drop the body chosen above and share the whispercpp section, one
                // key each: 4 writes args "x4", 7 writes vulkan_args "x7". A thread repeats the
                // same value in its five rounds, so the final state does not depend on scheduling.
                if (i >= 4)
                    body = {{"whispercpp",
                             {{i == 4 ? "args" : (i == 5 ? "cpu_args" : (i == 6 ? "npu_args" : "vulkan_args")),
                               "x" + std::to_string(i)}}}};
                apply_live_set_request(config, &effects, dir.str(), body);
            }
        });
    }
    for (auto& t : threads) t.join();
    const json stored = json::parse(read_file(dir.path() / "config.json"));
    EXPECT_EQ(stored.at("port"), 9000);
    EXPECT_EQ(stored.at("llamacpp").at("args"), "-t 1");
    EXPECT_EQ(stored.at("sdcpp").at("steps"), 32);
    EXPECT_EQ(stored.at("telemetry").at("otlp").at("max_retries"), 3);
    EXPECT_EQ(stored.at("whispercpp"),
              json({{"args", "x4"}, {"cpu_args", "x5"}, {"npu_args", "x6"}, {"vulkan_args", "x7"}}));
    // Memory and file agree.
    const json snapshot = config.snapshot();
    EXPECT_EQ(snapshot.at("port"), 9000);
    EXPECT_EQ(snapshot.at("whispercpp").at("vulkan_args"), "x7");
}

TEST_F(SetRequestTest, AFileThatCannotBeRewrittenKeepsTheChangeAndSaysItWasNotSaved) {
    // An unparsable config.json is the user's: it stays as it is. A temporary
    // name taken by a directory makes the write itself fail.
    const std::string broken = "{\"port\": 8081,";
    struct Case {
        const char* name;
        std::function<void()> prepare;
        const char* reason;
    };
    // The order matters: the second case deletes the broken file left by the first, then puts a
    // directory where the temporary file would go. The reasons must differ, so that the message
    // tells the two failures apart.
    const std::vector<Case> cases = {
        {"unparsable file", [&] { write_file(dir.path() / "config.json", broken); }, "is not valid JSON"},
        {"write fails",
         [&] {
             fs::remove(dir.path() / "config.json");
             fs::create_directory(dir.path() / "config.json.tmp");
         },
         "Failed to write"},
    };
    // Raised before each request (8101, then 8102), so that both cases make a real change.
    int port = 8100;
    for (const Case& c : cases) {
        c.prepare();
        // A missing file counts as empty text. For the second case this also checks that the
        // failed write leaves no config.json behind.
        const std::string before = fs::exists(dir.path() / "config.json") ? read_file(dir.path() / "config.json") : "";
        ConfigEffects effects(config, {});
        try {
            apply_live_set_request(config, &effects, dir.str(), {{"port", ++port}});
            FAIL() << c.name << ": no error";
        } catch (const SettingsNotSavedError& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with("The settings were changed, but config.json was not saved: "))
                << e.what();
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
        // Unlike a failing effect, a failing save rolls nothing back: the new port is in force and
        // the error reports just the missing save.
        EXPECT_EQ(config.port(), port) << c.name << ": the change stays in force";
        const std::string after = fs::exists(dir.path() / "config.json") ? read_file(dir.path() / "config.json") : "";
        EXPECT_EQ(after, before) << c.name;
    }
}

// The first set repeats the forced 9999: the effects hear nothing, but the document moves from
// 13305 to 9999. In the second, log_file "auto" counts as a change because the run was forced to
// "disabled", although the default already reads "auto".
TEST_F(SetRequestTest, ASetReplacesWhatTheCommandLineForcedForTheRun) {
    config.set_port_override(9999);
    config.set_log_file_override("disabled");
    std::vector<json> calls;
    auto record = [&](const json& changed) { calls.push_back(changed); };
    config.apply_set_request({{"port", 9999}}, record);
    EXPECT_TRUE(calls.empty()) << "the forced value is no change";
    EXPECT_EQ(config.snapshot().at("port"), 9999) << "but it is now the setting";
    config.apply_set_request({{"port", 8088}, {"log_file", "auto"}}, record);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], json({{"log_file", "auto"}, {"port", 8088}}));
    EXPECT_EQ(config.port(), 8088);
    EXPECT_EQ(config.log_settings(), "auto");
}

TEST_F(SetRequestTest, SecretsSentBackAsShownKeepTheirValues) {
    ConfigEffects effects(config, {});
    apply_live_set_request(config, &effects, dir.str(),
                           {{"telemetry", {{"otlp", {{"headers", {{"Authorization", "Bearer s3"}}}}}}}});
    // What a configuration read shows, written back with one header added.
    const json result = apply_live_set_request(
        config, &effects, dir.str(),
        {{"telemetry", {{"otlp", {{"headers", {{"Authorization", "[REDACTED]"}, {"X-Team", "blue"}}}}}}}});
    // X-Team was sent in plain text in this very request and is still hidden in the answer. Memory
    // and file, checked next, must hold the real values, not the marker.
    EXPECT_EQ(
        result.at("updated"),
        json({{"telemetry", {{"otlp", {{"headers", {{"Authorization", "[REDACTED]"}, {"X-Team", "[REDACTED]"}}}}}}}}))
        << "the answer shows no secret";
    const std::map<std::string, std::string> expected = {{"Authorization", "Bearer s3"}, {"X-Team", "blue"}};
    EXPECT_EQ(config.telemetry_otlp_headers(), expected);
    EXPECT_EQ(json::parse(read_file(dir.path() / "config.json")).at("telemetry").at("otlp").at("headers"),
              json(expected));
    // A marker for a header that has no value is no header.
    apply_live_set_request(
        config, &effects, dir.str(),
        {{"telemetry", {{"otlp", {{"headers", {{"Authorization", "[REDACTED]"}, {"New", "[REDACTED]"}}}}}}}});
    // X-Team is gone as well: the headers object is replaced as a whole, not merged, so a header
    // left out of the request is removed. Authorization stays because its marker was sent along.
    EXPECT_EQ(config.telemetry_otlp_headers(), (std::map<std::string, std::string>{{"Authorization", "Bearer s3"}}));
}

}  // namespace
}  // namespace nimbo
