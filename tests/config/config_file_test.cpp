/*
 * Exercises ConfigFile on real files in a temporary directory, comparing the returned settings,
 * the bytes left on disk and the captured log. Loading reads the stored file, migrates old keys,
 * replaces refused values and lays the result over the defaults; depending on the input, the file
 * is rewritten, left alone or moved aside. Saving, updating and merging go the other way and must
 * not destroy a file they cannot read or replace. Log messages are compared word for word in many
 * places, so a change of wording, order or number of messages shows up here.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/config/config_file.h"
#include "server/config/settings_table.h"
#include "server/utils/json/json_file.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace nimbo {
namespace {

namespace fs = std::filesystem;
using nimbo::testing::LogCapture;
using nimbo::testing::read_file;
using nimbo::testing::ScopedEnv;
using nimbo::testing::ScopedTempDir;
using nimbo::testing::write_file;
using nlohmann::json;

// Gives each test its own empty directory and holds three environment variables unset while it
// runs. Otherwise origins from the caller's environment would be migrated into the test's file,
// and a defaults path set there would change the expected defaults. A test that needs one of them
// sets its own ScopedEnv over these.
class ConfigFileTest : public ::testing::Test {
protected:
    // Names the path without creating anything; until a test writes the file, a load meets a
    // missing one.
    fs::path config_json() const { return dir.path() / "config.json"; }

    ScopedTempDir dir;
    ScopedEnv no_origins{"NIMBARI_ALLOWED_ORIGINS", std::nullopt};
    ScopedEnv no_override{"NIMBARI_DEFAULTS_PATH", std::nullopt};
    ScopedEnv no_ci{"NIMBARI_CI_MODE", std::nullopt};
};

TEST_F(ConfigFileTest, BuiltinDefaultsCarryEveryRecipeSection) {
    const json defaults = ConfigFile::load_builtin_defaults();
    EXPECT_EQ(config_version_of(defaults), 2);

    const json expected_llamacpp = {
        {"backend", "auto"},     {"args", ""},           {"tessar_args", ""},       {"vulkan_args", ""},
        {"cuda_args", ""},       {"cpu_args", ""},       {"tessar_bin", "builtin"}, {"vulkan_bin", "builtin"},
        {"cuda_bin", "builtin"}, {"cpu_bin", "builtin"}, {"prefer_system", true}};
    // The whole section is compared, so adding, dropping or changing one default in it fails here,
    // unlike the sections below that are probed key by key.
    EXPECT_EQ(defaults.at("llamacpp"), expected_llamacpp);
    EXPECT_EQ(defaults.at("zunk"), json({{"args", ""}, {"zunk_bin", "builtin"}}));
    EXPECT_EQ(defaults.at("sdcpp").at("steps"), 20);
    EXPECT_EQ(defaults.at("sdcpp").at("cfg_scale"), 7.0);
    EXPECT_TRUE(defaults.at("whispercpp").contains("vulkan_args"));
    EXPECT_TRUE(defaults.at("whispercpp").contains("tessar_args"));
    EXPECT_FALSE(defaults.at("whispercpp").contains("vulkan_bin"));
    EXPECT_FALSE(defaults.contains("brassling"));
    EXPECT_FALSE(defaults.contains("cloud"));
}

TEST_F(ConfigFileTest, DefaultsOverrideMergesAndRejectsMalformedFile) {
    const fs::path override_path = dir.path() / "override.json";
    // The override names one llamacpp member and uses the old no_broadcast key, to show that it is
    // merged member by member and migrated like a stored file: backend stays "auto", and
    // no_broadcast true turns into broadcast false.
    write_file(override_path, R"({"port": 9999, "llamacpp": {"args": "-t 4"}, "no_broadcast": true})");
    {
        // The braces end this setting before the next block sets the same variable to another
        // path.
        ScopedEnv env("NIMBARI_DEFAULTS_PATH", override_path.string());
        const json defaults = ConfigFile::load_defaults();
        EXPECT_EQ(defaults.at("port"), 9999);
        EXPECT_EQ(defaults.at("llamacpp").at("args"), "-t 4");
        EXPECT_EQ(defaults.at("llamacpp").at("backend"), "auto");
        EXPECT_EQ(defaults.at("broadcast"), false);
        EXPECT_FALSE(defaults.contains("no_broadcast"));
    }
    {
        ScopedEnv env("NIMBARI_DEFAULTS_PATH", (dir.path() / "missing.json").string());
        // A path to a missing override counts as no override at all.
        EXPECT_EQ(ConfigFile::load_defaults(), ConfigFile::load_builtin_defaults());
    }
    // The text would be fine but for the comment, which strict JSON does not allow.
    write_file(override_path, "{ // comment\n}");
    ScopedEnv env("NIMBARI_DEFAULTS_PATH", override_path.string());
    // A broken override throws, whereas a broken config.json is moved aside and the start goes on.
    try {
        ConfigFile::load_defaults();
        FAIL() << "a malformed override must stop the start-up";
    } catch (const std::runtime_error& e) {
        // rfind with position 0 matches at the very start or not at all, so this is a prefix
        // check; the parser's own words after the colon are left open.
        EXPECT_EQ(std::string(e.what()).rfind("Failed to parse " + override_path.string() + ": ", 0), 0u) << e.what();
    }
}

// One row of the migration table: the text put on disk and what a load should make of it. The name
// also becomes part of the gtest test name, so it must be unique and use just letters, digits and
// underscores.
struct MigrationCase {
    const char* name;
    const char* stored;
    const char* written;  // nullptr: the file must stay byte for byte as it was
    // nullptr leaves this message unchecked; the count of rewrite messages is still verified.
    const char* log_line;
};

// gtest finds this overload by argument-dependent lookup and prints the row's name. Without it the
// struct would be shown as raw bytes, which are mostly pointer values.
void PrintTo(const MigrationCase& c, std::ostream* os) { *os << c.name; }

class ConfigMigrationTest : public ConfigFileTest, public ::testing::WithParamInterface<MigrationCase> {};

TEST_P(ConfigMigrationTest, WritesTheMigratedFile) {
    const MigrationCase& c = GetParam();
    write_file(config_json(), c.stored);
    // Started before the load, so that the messages of the migration fall into the capture.
    LogCapture logs;
    const json loaded = ConfigFile::load(dir.str());
    if (c.written == nullptr) {
        EXPECT_EQ(read_file(config_json()), c.stored);
    } else {
        const std::string text = read_file(config_json());
        EXPECT_EQ(json::parse(text), json::parse(c.written));
        // Equal JSON is not enough: the file must have sorted keys, two spaces of indent and a
        // final newline, which is what dump(2) plus the newline gives.
        EXPECT_EQ(text, json::parse(c.written).dump(2) + "\n");
    }
    if (c.log_line != nullptr) {
        EXPECT_TRUE(logs.contains(c.log_line)) << c.log_line;
    }
    // A rewrite is said once; a file left alone is not said to be rewritten.
    int rewrites = 0;
    // The entire message is compared and the result added as 0 or 1, so a second rewrite would
    // give 2 and fail.
    for (const std::string& message : logs.messages())
        rewrites += message == "Rewrote " + config_json().string() + " with its migrated settings";
    EXPECT_EQ(rewrites, c.written == nullptr ? 0 : 1);
    // The effective document is always the defaults with the stored values over them.
    EXPECT_EQ(loaded.at("port"), 13305);
}

// The stored version decides whether ctx_size 4096 is an old default or a choice: without a
// version it becomes -1, with version 2 it stays and the file is not touched. Another size such as
// 8192 survives, and just the version is raised. When both broadcast keys are present, broadcast
// keeps its value and no_broadcast is dropped. The closing lambda turns the row's name into the
// test's suffix.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigMigrationTest,
    ::testing::Values(
        MigrationCase{"no_broadcast", R"({"no_broadcast": true, "config_version": 2})",
                      R"({"broadcast": false, "config_version": 2})",
                      "Migrating config: no_broadcast=true -> broadcast=false"},
        MigrationCase{"broadcast_wins", R"({"no_broadcast": true, "broadcast": true, "config_version": 2})",
                      R"({"broadcast": true, "config_version": 2})", nullptr},
        MigrationCase{"ctx_size_4096", R"({"ctx_size": 4096})", R"({"ctx_size": -1, "config_version": 2})",
                      "Migrating config: ctx_size 4096 -> -1 (auto-tune enabled)"},
        MigrationCase{"ctx_size_other", R"({"ctx_size": 8192, "config_version": 1})",
                      R"({"ctx_size": 8192, "config_version": 2})", nullptr},
        MigrationCase{"current_version_kept", R"({"ctx_size": 4096, "config_version": 2})", nullptr, nullptr},
        MigrationCase{"version_bump", R"({"host": "0.0.0.0"})", R"({"host": "0.0.0.0", "config_version": 2})", nullptr},
        MigrationCase{"not_an_object", R"([1, 2])", nullptr, " is not a JSON object, treating as empty"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigFileTest, UnknownKeysAreKeptAndNamedInOneWarning) {
    // Mixes misspelt keys at several depths with valid ones. A suggestion appears for near misses
    // such as system_bn, but not for llamacpp_args. A known setting need not have a default:
    // system_bin is suggested although the built-in llamacpp section does not contain it.
    const std::string stored =
        R"({"config_version": 2, "llamacpp": {"args": "-t 1", "llamacpp_args": "-t 2", "system_bn": "x"},
            "max_loaded_model": 3, "llamacpp_args": "-t 3", "port": 13306,
            "telemetry": {"otlp": {"max_retires": 3}, "session": {"headers": {"idd": []}}}})";
    write_file(config_json(), stored);
    LogCapture logs;
    const json loaded = ConfigFile::load(dir.str());
    std::vector<std::string> warnings;
    for (const std::string& message : logs.messages())
        if (message.find("name no setting") != std::string::npos) warnings.push_back(message);
    // All unknown keys share one warning, listed as dotted paths in the sorted key order of the
    // parsed objects, not in the order of the file.
    EXPECT_EQ(warnings,
              std::vector<std::string>{"Ignoring keys of " + config_json().string() +
                                       " that name no setting: 'llamacpp.llamacpp_args', 'llamacpp.system_bn' "
                                       "(did you mean 'llamacpp.system_bin'?), 'llamacpp_args', "
                                       "'max_loaded_model' (did you mean 'max_loaded_models'?), "
                                       "'telemetry.otlp.max_retires' (did you mean 'telemetry.otlp.max_retries'?), "
                                       "'telemetry.session.headers.idd' (did you mean "
                                       "'telemetry.session.headers.id'?)"});
    // Kept as written: the file is the user's.
    EXPECT_EQ(read_file(config_json()), stored);
    // An unknown key is carried into the loaded settings too, not just kept on disk.
    EXPECT_EQ(loaded.at("max_loaded_model"), 3);
    EXPECT_EQ(loaded.at("port"), 13306);

    write_file(config_json(), R"({"config_version": 2, "llamacpp": {"args": "-t 1"}, "port": 13306})");
    // A second capture begins after the first load, so the earlier warning cannot fail the check
    // for silence.
    LogCapture quiet;
    ConfigFile::load(dir.str());
    EXPECT_FALSE(quiet.contains("name no setting"));
}

// A file an earlier build accepted, before these ranges: the start goes on with
// the nearest values in range, each named once; the file stays the user's.
TEST_F(ConfigFileTest, ValuesOutsideANewerRangeAreReplacedForTheRunAndNamed) {
    // Several values are past 32 bits, so the range check has to see them before any narrowing.
    // The width 4294967808 is 2^32 + 512: cut to 32 bits it would be 512, a legal width, and pass
    // unnoticed. Likewise 4294967297 would become 1.
    const std::string stored = R"({"config_version": 2, "ctx_size": 1099511627776, "global_timeout": 100000,
        "sdcpp": {"width": 4294967808, "cfg_scale": 0.5}, "max_loaded_models": 4294967297,
        "telemetry": {"otlp": {"max_retries": 4611686018427387904, "retry_backoff_base_s": 7200}}})";
    write_file(config_json(), stored);
    LogCapture logs;
    const json loaded = ConfigFile::load(dir.str());
    EXPECT_EQ(loaded.at("global_timeout"), 86400);
    EXPECT_EQ(loaded.at("ctx_size"), 2147483647);
    EXPECT_EQ(loaded.at("sdcpp").at("width"), 4096);
    // Lies in the same section as the refused width and is in range, so it comes through
    // unchanged.
    EXPECT_EQ(loaded.at("sdcpp").at("cfg_scale"), 0.5);
    EXPECT_EQ(loaded.at("telemetry").at("otlp").at("max_retries"), 2147483647);
    EXPECT_EQ(loaded.at("telemetry").at("otlp").at("retry_backoff_base_s"), 3600.0);
    EXPECT_EQ(read_file(config_json()), stored);
    // Warnings are picked by severity, not by text, so an unexpected warning of another kind also
    // fails the comparison.
    std::vector<std::string> warnings;
    for (const testing::CapturedRecord& record : logs.records())
        if (record.severity == log::Severity::Warning) warnings.push_back(record.message);
    const std::string of = " of " + config_json().string() + " is replaced by ";
    // The order of warnings is fixed as well, and it is not the file's: ctx_size comes first in
    // the file but third here. The limits print as whole numbers, while the replacement of a
    // fractional setting prints as 3600.0.
    EXPECT_EQ(warnings,
              (std::vector<std::string>{
                  "'global_timeout' must be between 1 and 86400: the value 100000" + of + "86400",
                  "'max_loaded_models' must be between -1 and 2147483647: the value 4294967297" + of + "2147483647",
                  "'ctx_size' must be between -1 and 2147483647: the value 1099511627776" + of + "2147483647",
                  "'telemetry.otlp.max_retries' must be between 0 and 2147483647: the value "
                  "4611686018427387904" +
                      of + "2147483647",
                  "'telemetry.otlp.retry_backoff_base_s' must be between 0 and 3600: the value 7200" + of + "3600.0",
                  "'sdcpp.width' must be between 1 and 4096: the value 4294967808" + of + "4096"}));

    // A range no earlier build went past, and a value below one, are taken the same way.
    write_file(config_json(), R"({"config_version": 2, "port": 70000, "global_timeout": 0})");
    LogCapture again;
    const json moved = ConfigFile::load(dir.str());
    EXPECT_EQ(moved.at("port"), 65535);
    // From below, the nearest end is the lower one, so 0 becomes 1 rather than the setting's
    // default.
    EXPECT_EQ(moved.at("global_timeout"), 1);
    EXPECT_TRUE(again.contains("'port' must be between 1 and 65535: the value 70000" + of + "65535")) << again.text();
    EXPECT_TRUE(again.contains("'global_timeout' must be between 1 and 86400: the value 0" + of + "1"));
}

// What a set request refuses, a start takes from no file: the nearest end of a range, the default of a value of
// another type (a whole group or recipe section too, and a number too large for a double), each named once with the
// file, which stays as it is; an older file holding one is migrated in memory and not rewritten until it holds none.
TEST_F(ConfigFileTest, EveryValueASetRequestRefusesIsReplacedForTheRunAndTheFileStaysAsItIs) {
    struct Case {
        std::string stored;
        std::vector<std::string> warnings;  // "<refusal>: the value <value>", then the value used
        json used;                          // members of the loaded settings
    };
    const std::string of = " of " + config_json().string() + " is replaced by ";
    const json defaults = ConfigFile::load_defaults();
    // Some rows need care. For max_loaded_models, 0 lies inside the range but is refused by a rule
    // of its own and becomes 1, not unlimited. For a refused telemetry.otlp the warning spells out
    // the full defaults, yet the loaded telemetry holds just enabled. Numbers like 1e400 overflow
    // a double, so they go to the end of the range their sign points to, and the warning quotes
    // them as written. In the last row ctx_size 4096 still becomes -1 in memory.
    const std::vector<Case> cases = {
        {R"({"config_version": 2, "max_loaded_models": -2, "ctx_size": -2})",
         {"'max_loaded_models' must be between -1 and 2147483647: the value -2" + of + "-1",
          "'ctx_size' must be between -1 and 2147483647: the value -2" + of + "-1"},
         {{"max_loaded_models", -1}, {"ctx_size", -1}}},
        {R"({"config_version": 2, "max_loaded_models": 0})",
         {"'max_loaded_models' must be -1 (unlimited) or a positive integer: the value 0" + of + "1"},
         {{"max_loaded_models", 1}}},
        {R"({"config_version": 2, "telemetry": {"otlp": {"max_retries": -1}}, "sdcpp": {"width": -5}})",
         {"'telemetry.otlp.max_retries' must be between 0 and 2147483647: the value -1" + of + "0",
          "'sdcpp.width' must be between 1 and 4096: the value -5" + of + "1"},
         {{"telemetry", {{"enabled", false}, {"otlp", {{"max_retries", 0}}}}}}},
        {R"({"config_version": 2, "telemetry": 5, "llamacpp": "x"})",
         {"'telemetry' must be an object: the value 5" + of + R"({"enabled":false})",
          "'llamacpp' must be an object: the value \"x\"" + of + defaults.at("llamacpp").dump()},
         {{"telemetry", defaults.at("telemetry")}, {"llamacpp", defaults.at("llamacpp")}}},
        {R"({"config_version": 2, "telemetry": {"enabled": true, "otlp": [1, 2]}})",
         {"'telemetry.otlp' must be an object: the value [1,2]" + of +
          R"({"batch_timeout_s":1.0,"endpoint":"http://localhost:4318/v1/traces","headers":{},"max_retries":0,)"
          R"("protocol":"http/protobuf","retry_backoff_base_s":5.0,"semantics":[],"send_batch_size":100})"},
         {{"telemetry", {{"enabled", true}}}}},
        {R"({"config_version": 2, "ctx_size": 1e400, "global_timeout": -1E+400, "port": 123456789e400})",
         {"'port' must be between 1 and 65535: the value 123456789e400" + of + "65535",
          "'global_timeout' must be between 1 and 86400: the value -1E+400" + of + "1",
          "'ctx_size' must be between -1 and 2147483647: the value 1e400" + of + "2147483647"},
         {{"ctx_size", 2147483647}, {"global_timeout", 1}, {"port", 65535}}},
        // An older file, which its migration would rewrite.
        {R"({"ctx_size": 4096, "max_loaded_models": 0, "no_broadcast": "yes", "broadcast": 1})",
         {"'no_broadcast' must be a boolean: the value \"yes\"" + of + "false",
          "'broadcast' must be a boolean: the value 1" + of + "true",
          "'max_loaded_models' must be -1 (unlimited) or a positive integer: the value 0" + of + "1"},
         {{"ctx_size", -1}, {"max_loaded_models", 1}, {"broadcast", true}}},
    };
    for (const Case& c : cases) {
        write_file(config_json(), c.stored);
        LogCapture logs;
        const json loaded = ConfigFile::load(dir.str());
        std::vector<std::string> warnings;
        // Keeps the replacement messages alone; the migration may log others for the older file.
        for (const std::string& message : logs.messages())
            if (message.find(of) != std::string::npos) warnings.push_back(message);
        EXPECT_EQ(warnings, c.warnings) << c.stored;
        for (const auto& [key, value] : c.used.items()) {
            // An object in used lists just the members that differ, so it is laid over the
            // defaults first: max_retries 0 is expected together with the default enabled false.
            // Plain values are compared directly.
            const json expected = value.is_object() ? utils::deep_merge_json(defaults.at(key), value) : value;
            EXPECT_EQ(loaded.at(key), expected) << key << " of " << c.stored;
        }
        // Holds for the older file too: rewriting it now would put the replacement values in place
        // of what the user wrote.
        EXPECT_EQ(read_file(config_json()), c.stored);
        // A refused value is not damage, so the quarantine used for unparsable files must not be
        // triggered.
        EXPECT_FALSE(fs::exists(config_json().string() + ".corrupted")) << c.stored;
    }

    // Once it holds no refused value, the older file is migrated and rewritten.
    write_file(config_json(), R"({"ctx_size": 4096, "max_loaded_models": 2})");
    ConfigFile::load(dir.str());
    EXPECT_EQ(json::parse(read_file(config_json())),
              json({{"ctx_size", -1}, {"max_loaded_models", 2}, {"config_version", kLatestConfigVersion}}));
}

TEST_F(ConfigFileTest, MissingOrEmptyFileGivesDefaultsAndWritesNothing) {
    // Comparing with load_defaults() rather than fixed values keeps this valid when a default
    // changes.
    EXPECT_EQ(ConfigFile::load(dir.str()), ConfigFile::load_defaults());
    EXPECT_FALSE(fs::exists(config_json()));
    write_file(config_json(), "{}");
    EXPECT_EQ(ConfigFile::load(dir.str()), ConfigFile::load_defaults());
    // An empty object has no version, but unlike a file with settings it is not rewritten to gain
    // one.
    EXPECT_EQ(read_file(config_json()), "{}");
}

TEST_F(ConfigFileTest, CorruptedFileIsMovedAsideWithAnErrorNamingTheMistakeAndTheNewName) {
    // Occupies the quarantine name beforehand, so the move has to cope with an older copy.
    write_file(dir.path() / "config.json.corrupted", "older quarantined copy");
    const std::string broken = "{\n  \"port\": 8080,\n  \"host\" \"0.0.0.0\"\n}\n";
    write_file(config_json(), broken);
    LogCapture logs;
    const json loaded = ConfigFile::load(dir.str());
    EXPECT_EQ(loaded, ConfigFile::load_defaults());
    EXPECT_FALSE(fs::exists(config_json()));
    // The newest broken file gets the plain name, byte for byte, even though an older copy held
    // it.
    EXPECT_EQ(read_file(dir.path() / "config.json.corrupted"), broken);
    std::vector<testing::CapturedRecord> records = logs.records();
    // Drops records of other severities, so that the count below speaks of errors alone.
    std::erase_if(records, [](const auto& record) { return record.severity != log::Severity::Error; });
    // An ASSERT, because the lines below index records[0] and must not run on an empty vector.
    ASSERT_EQ(records.size(), 1u) << logs.text();
    // The line and column where the parser stopped, at the end of the string that lacks its colon.
    EXPECT_EQ(records[0].message.rfind("Failed to parse " + config_json().string() + " at line 3, column 18: ", 0), 0u)
        << records[0].message;
    // The start and end of the message are fixed, while the parser's own description between them
    // may vary.
    EXPECT_TRUE(records[0].message.ends_with("; it was moved to " + config_json().string() +
                                             ".corrupted and the server starts with the default settings"))
        << records[0].message;
}

// Too deep to be read safely is damage like a syntax error: the file moves aside, named where its nesting passes
// the bound, and the server starts with the defaults.
TEST_F(ConfigFileTest, AFileNestedDeeperThanTheBoundIsMovedAsideLikeAnyDamagedOne) {
    // Just past the bound and far past it must give the same outcome, so reading has to stop at
    // the bound instead of following the nesting down.
    for (const int levels : {513, 300000}) {
        // On the first pass there is nothing to remove; fs::remove then returns false without
        // throwing.
        fs::remove(dir.path() / "config.json.corrupted");
        const std::string deep = "{\n  \"telemetry\": {\"otlp\": {\"headers\": " + std::string(levels, '[') +
                                 std::string(levels, ']') + "}}}";
        write_file(config_json(), deep);
        LogCapture logs;
        EXPECT_EQ(ConfigFile::load(dir.str()), ConfigFile::load_defaults());
        EXPECT_TRUE(logs.contains("Failed to parse " + config_json().string() +
                                  " at line 2, column 546: nesting deeper than 512 levels; it was moved to " +
                                  config_json().string() +
                                  ".corrupted and the server starts with the default settings"))
            << logs.text();
        EXPECT_EQ(read_file(dir.path() / "config.json.corrupted"), deep);
    }
}

TEST_F(ConfigFileTest, AMissingExtraModelsDirIsAWarningAtStart) {
    write_file(config_json(), R"({"config_version": 2, "extra_models_dir": "/nonexistent/models"})");
    LogCapture logs;
    // The path is kept as configured although the directory is missing; the load just warns.
    EXPECT_EQ(ConfigFile::load(dir.str()).at("extra_models_dir"), "/nonexistent/models");
    const std::vector<testing::CapturedRecord> records = logs.records();
    // Counts records of all severities, so the load may say nothing else. The stored
    // config_version keeps a migration message from adding to them.
    ASSERT_EQ(records.size(), 1u) << logs.text();
    EXPECT_EQ(records[0].severity, log::Severity::Warning);
    EXPECT_EQ(records[0].message, "'extra_models_dir' of " + config_json().string() +
                                      " names a directory that does not exist: /nonexistent/models");

    write_file(config_json(), R"({"config_version": 2, "extra_models_dir": ")" + dir.str() + R"("})");
    LogCapture quiet;
    ConfigFile::load(dir.str());
    // An existing directory gives no record at all, not even an informational one.
    EXPECT_TRUE(quiet.records().empty()) << quiet.text();
}

TEST_F(ConfigFileTest, EveryBrokenFileIsKeptNewestUnderTheQuarantineName) {
    const fs::path quarantine = dir.path() / "config.json.corrupted";
    // Each pass moves the previous holder of the plain name to the next free number: "{first" goes
    // to .1 when the second file breaks, and "{second" goes to .2 when the third does. Among the
    // numbered copies a higher number is therefore newer.
    for (const char* broken : {"{first", "{second", "{third"}) {
        write_file(config_json(), broken);
        LogCapture logs;
        EXPECT_EQ(ConfigFile::load(dir.str()), ConfigFile::load_defaults());
        EXPECT_TRUE(logs.contains("; it was moved to " + quarantine.string() + " and")) << broken;
    }
    EXPECT_EQ(read_file(quarantine), "{third");
    EXPECT_EQ(read_file(dir.path() / "config.json.corrupted.1"), "{first");
    EXPECT_EQ(read_file(dir.path() / "config.json.corrupted.2"), "{second");
    EXPECT_FALSE(fs::exists(config_json()));
}

TEST_F(ConfigFileTest, OriginsFromEnvironmentMigrateIntoNewFile) {
    // Replaces the fixture's unset variable for this test, with no config.json present.
    ScopedEnv env("NIMBARI_ALLOWED_ORIGINS", "https://a.example");
    LogCapture logs;
    const json loaded = ConfigFile::load(dir.str());
    EXPECT_EQ(loaded.at("allowed_origins"), "https://a.example");
    // The new file holds the origins alone; the defaults are not copied into it, and no
    // config_version is written.
    EXPECT_EQ(json::parse(read_file(config_json())), json({{"allowed_origins", "https://a.example"}}));
    EXPECT_TRUE(
        logs.contains("Migrating deprecated NIMBARI_ALLOWED_ORIGINS environment variable to config.json "
                      "(allowed_origins=https://a.example)."));
}

TEST_F(ConfigFileTest, OriginsFromEnvironmentNeverOverwriteConfiguredOrigins) {
    const std::string stored = R"({"allowed_origins": "https://file.example", "config_version": 2})";
    write_file(config_json(), stored);
    ScopedEnv env("NIMBARI_ALLOWED_ORIGINS", "https://env.example");
    LogCapture logs;
    // The load returns the file's value even on a conflict. The precedence of the environment is
    // announced in the log below, not applied to this document.
    EXPECT_EQ(ConfigFile::load(dir.str()).at("allowed_origins"), "https://file.example");
    EXPECT_EQ(read_file(config_json()), stored);
    EXPECT_TRUE(
        logs.contains("The NIMBARI_ALLOWED_ORIGINS environment variable ('https://env.example') conflicts "
                      "with the 'allowed_origins' setting in config.json ('https://file.example') and takes "
                      "precedence at runtime."));
}

TEST_F(ConfigFileTest, OriginsFromEnvironmentNeverReplaceAFileThatIsNoObject) {
    const std::string stored = "[1, 2]";
    write_file(config_json(), stored);
    ScopedEnv env("NIMBARI_ALLOWED_ORIGINS", "https://a.example");
    LogCapture logs;
    // The origins still count for this run, though there is no object in the file to store them
    // in.
    EXPECT_EQ(ConfigFile::load(dir.str()).at("allowed_origins"), "https://a.example");
    EXPECT_EQ(read_file(config_json()), stored);
    EXPECT_TRUE(logs.contains("was left unchanged"));
}

TEST_F(ConfigFileTest, SaveWritesSortedIndentedTextAndClearsLeftoverTemporary) {
    // The target directories do not exist yet, so save has to create them. The value is a two-byte
    // UTF-8 character, which must be written as it is and not as an escape.
    ConfigFile::save((dir.path() / "nested" / "dir").string(), json{{"b", 1}, {"a", "\xc3\xa9"}});
    EXPECT_EQ(read_file(dir.path() / "nested" / "dir" / "config.json"), "{\n  \"a\": \"\xc3\xa9\",\n  \"b\": 1\n}\n");

    write_file(dir.path() / "config.json.tmp", "half written");
    write_file(config_json(), R"({"port": 1234})");
    // load_raw gives the stored members without defaults or a version, and it also clears the
    // temporary file left by an interrupted save.
    EXPECT_EQ(ConfigFile::load_raw(dir.str()), json({{"port", 1234}}));
    EXPECT_FALSE(fs::exists(dir.path() / "config.json.tmp"));
}

TEST_F(ConfigFileTest, FailedSaveThrowsAndKeepsTheOldFile) {
    write_file(config_json(), R"({"port": 1234})");
    fs::create_directory(dir.path() / "config.json.tmp");  // cannot be opened for writing
    // The temporary file has to be written before the old one is replaced, so a failure at that
    // step leaves config.json as it was.
    EXPECT_THROW(ConfigFile::save(dir.str(), json{{"port", 1}}), std::runtime_error);
    EXPECT_EQ(read_file(config_json()), R"({"port": 1234})");
}

// A migration's rewrite that cannot be written (here a directory holds the
// temporary file's name) neither stops the start nor loses the migration.
TEST_F(ConfigFileTest, AMigrationThatCannotBeWrittenRunsWithTheMigratedSettingsAndKeepsTheFile) {
    // The same name a save uses for its temporary file, so occupying it makes the rewrite fail.
    const fs::path blocker = dir.path() / "config.json.tmp";
    for (const bool from_environment : {false, true}) {
        SCOPED_TRACE(from_environment ? "origins from the environment, no file" : "ctx_size 4096 in an old file");
        // Clears the file written by the previous pass, so that the pass with origins from the
        // environment really starts without one.
        fs::remove_all(config_json());
        if (!from_environment) write_file(config_json(), R"({"ctx_size": 4096})");
        // The directory is given content because a load clears leftover temporaries, and a plain
        // remove could delete an empty directory but not a filled one.
        fs::create_directories(blocker / "in-the-way");
        // In the pass with the old file the variable stays unset, so ctx_size is the sole reason
        // for a rewrite there.
        ScopedEnv origins{"NIMBARI_ALLOWED_ORIGINS",
                          from_environment ? std::optional<std::string>("http://a.test") : std::nullopt};
        LogCapture logs;
        json loaded;
        ASSERT_NO_THROW(loaded = ConfigFile::load(dir.str()));
        if (from_environment) {
            EXPECT_EQ(loaded.at("allowed_origins"), "http://a.test");
            // Nothing half-written may appear either: the origins live in memory for this run, and
            // the next start can try again.
            EXPECT_FALSE(fs::exists(config_json()));
        } else {
            EXPECT_EQ(loaded.at("ctx_size"), -1);
            EXPECT_EQ(read_file(config_json()), R"({"ctx_size": 4096})");
        }
        EXPECT_TRUE(logs.contains("Could not rewrite " + config_json().string() +
                                  " with its migrated settings (Failed to write "));
        // The success message must not accompany the failure; the log would then claim a file that
        // was never written.
        EXPECT_FALSE(logs.contains("Rewrote "));
    }
}

// A directory where config.json belongs is a file that cannot be opened: the
// start goes on with the defaults, and a save fails rather than replace it.
TEST_F(ConfigFileTest, ADirectoryInPlaceOfTheFileIsUnopenableAndKept) {
    // A child inside makes the directory non-empty, and its survival at the end proves that
    // neither the load nor the save replaced the directory.
    fs::create_directories(config_json() / "inside");
    LogCapture logs;
    json loaded;
    ASSERT_NO_THROW(loaded = ConfigFile::load(dir.str()));
    // The built-in port shows that the load fell back to the defaults.
    EXPECT_EQ(loaded.at("port"), 13305);
    EXPECT_TRUE(logs.contains("Could not open " + config_json().string()));
    EXPECT_THROW(ConfigFile::save(dir.str(), json{{"port", 1}}), std::runtime_error);
    EXPECT_TRUE(fs::is_directory(config_json() / "inside"));
}

TEST_F(ConfigFileTest, SaveWritesThroughALinkAndKeepsIt) {
    const fs::path real = dir.path() / "dotfiles" / "nimbari.json";
    write_file(real, R"({"port": 1234})");
    // The link points out of the config directory, as when settings are kept elsewhere and linked
    // in. Renaming a new file over the link would turn it into a regular file and leave the real
    // one stale.
    fs::create_symlink(real, config_json());
    ConfigFile::save(dir.str(), json{{"port", 4321}});
    EXPECT_TRUE(fs::is_symlink(config_json()));
    EXPECT_EQ(json::parse(read_file(real)), json({{"port", 4321}}));
    // No temporary file may remain beside the real file after the save.
    EXPECT_FALSE(fs::exists(dir.path() / "dotfiles" / "nimbari.json.tmp"));
}

TEST_F(ConfigFileTest, UpdateNeverReplacesAnUnparsableFile) {
    const std::string broken = R"({"port": 1234, oops})";
    write_file(config_json(), broken);
    // Set by the callback, so it tells whether update called it before refusing the file.
    bool edited = false;
    try {
        ConfigFile::update(dir.str(), [&](json&) { edited = true; });
        // Reached when update does not throw. FAIL records the failure and returns from the test,
        // so the catch below does not see it.
        FAIL() << "the update must refuse";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("left unchanged"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(edited);
    // Unlike a load, update does not move the broken file aside; it must still be at its own path.
    EXPECT_EQ(read_file(config_json()), broken);
}

TEST_F(ConfigFileTest, MergeUserSettingsKeepsOnlyDifferencesWithVersion) {
    write_file(config_json(), R"({"host": "0.0.0.0", "config_version": 2})");
    // Port 13305 equals the default, so it is not stored; the changed args are, next to the host
    // that was already there.
    ConfigFile::merge_user_settings(dir.str(), json{{"port", 13305}, {"llamacpp", {{"args", "-t 2"}}}});
    EXPECT_EQ(json::parse(read_file(config_json())),
              json({{"host", "0.0.0.0"}, {"llamacpp", {{"args", "-t 2"}}}, {"config_version", 2}}));

    // A setting put back to its default leaves the file.
    ConfigFile::merge_user_settings(dir.str(), json{{"host", "localhost"}, {"llamacpp", {{"args", ""}}}});
    // With no setting left that differs from its default, config_version goes as well and an empty
    // object remains.
    EXPECT_EQ(json::parse(read_file(config_json())), json::object());

    // A fresh file gets the version, so the next start does not migrate a chosen value.
    fs::remove(config_json());
    ConfigFile::merge_user_settings(dir.str(), json{{"ctx_size", 4096}});
    EXPECT_EQ(json::parse(read_file(config_json())), json({{"ctx_size", 4096}, {"config_version", 2}}));
    // Without the version just written, this load would take 4096 for the old default and turn it
    // into -1.
    EXPECT_EQ(ConfigFile::load(dir.str()).at("ctx_size"), 4096);
}

}  // namespace
}  // namespace nimbo
