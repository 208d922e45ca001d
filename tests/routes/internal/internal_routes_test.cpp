// The internal control routes dispatched in process over a router of test
// backends, a real configuration and a real alias manager: the group's order,
// the route list, the configuration reads and the set route, pinning,
// simulated pressure, the sync status, the alias routes and shutdown.

#include "server/routes/internal/internal_routes.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <exception>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/config/config_file.h"
#include "server/config/runtime_config.h"
#include "server/core/config_effects.h"
#include "server/core/route_registry.h"
#include "server/models/store/alias_manager.h"
#include "tests/support/route_dispatch.h"
#include "tests/support/router_harness.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace nimbo {
namespace {

namespace fs = std::filesystem;
using nimbo::testing::read_file;
using nimbo::testing::ScopedEnv;
using nimbo::testing::ScopedTempDir;
using nlohmann::json;

// The harness's models with aliases kept by the real alias manager and a
// sync status that records what was asked.
class ControlledModels : public testing::FakeModels {
public:
    // The alias manager works in the directory given; the fixture passes its temporary one, so
    // nothing outlives the test.
    explicit ControlledModels(const std::string& dir) : aliases(dir) {}
    // A bare name of a user model exists, as the name index makes it.
    bool model_exists(const std::string& name) const override {
        // Resolving first turns "Tiny" into "user.Tiny". It goes through the override below, so a
        // name listed in resolve_failures throws here too.
        return FakeModels::model_exists(resolve_model_name(name));
    }
    std::map<std::string, std::string> list_aliases() const override { return aliases.get_all(); }
    bool set_alias(const std::string& alias, const std::string& target, std::string& error) override {
        // On refusal the reason comes back through error.
        return aliases.set_alias(alias, target, error);
    }
    bool remove_alias(const std::string& alias) override {
        // The interface has no place for the reason, so it is dropped and the bool alone tells
        // whether an alias was removed.
        std::string error;
        return aliases.remove_alias(alias, error);
    }
    // A name listed here fails to resolve with the failure given.
    std::string resolve_model_name(const std::string& name) const override {
        // The name is looked up as the caller wrote it, before any resolving. Rethrowing the
        // stored pointer keeps the exception's own type, on which the route's status depends.
        if (const auto it = resolve_failures.find(name); it != resolve_failures.end())
            std::rethrow_exception(it->second);
        return FakeModels::resolve_model_name(name);
    }
    json sync_status(uint64_t sync_id) const override {
        // Recorded from a const method, hence the mutable member.
        asked_sync_id = sync_id;
        return {{"status", "idle"}, {"sync_id", sync_id}};
    }
    models::AliasManager aliases;
    // No test asks for sync 99, so finding it unchanged proves that the manager was not called.
    mutable uint64_t asked_sync_id = 99;
    std::map<std::string, std::exception_ptr> resolve_failures;
};

// Holds everything the internal routes reach through the context: router, models, configuration,
// its effects and the registry itself. Tests send requests with call() or call_json() and then
// look at the same objects directly, for instance the router's pins or the configuration file, to
// see that the answer matches what happened.
class InternalRoutesTest : public ::testing::Test {
protected:
    InternalRoutesTest()
        : models_(dir_.str()),
          config_(ConfigFile::load(dir_.str())),
          effects_(config_, {}),
          router_(config_, models_, nullptr, harness_options()) {
        ctx_.router = &router_;
        ctx_.model_manager = &models_;
        ctx_.config = &config_;
        ctx_.config_effects = &effects_;
        // The registry is in its own routes' context, because /internal/routes describes the
        // registry it is part of.
        ctx_.route_registry = &registry_;
        ctx_.config_dir = dir_.str();
        // Counts the request instead of ending the test process.
        ctx_.request_shutdown = [this] { ++shutdowns_; };
        register_internal_routes(registry_, &ctx_);
        // The "user." prefix matters: tests ask for plain "Tiny" and expect it to reach this
        // model.
        models_.add(ModelInfo{.name = "user.Tiny", .recipe = "test", .downloaded = true, .type = ModelType::Llm});
        models_.add(ModelInfo{.name = "extra.Local", .recipe = "test", .downloaded = false});
    }

    // Static because the constructor calls it while router_ is still being built.
    static RouterOptions harness_options() {
        RouterOptions options;
        // Each load gets a test backend with a fresh script, so no process is started and loads
        // share no state.
        options.backend_factory = [](const ModelInfo&) {
            return std::make_unique<testing::TestBackendServer>(std::make_shared<testing::BackendScript>());
        };
        // A fixed reading keeps the test machine's own memory out of the router's decisions.
        options.vram_sampler = [] { return -1.0; };
        return options;
    }

    // Returns the raw response unchecked, for tests that compare exact text or expect a failure.
    httplib::Response call(const std::string& method, const std::string& target, const std::string& body = "") {
        return nimbo::testing::dispatch_route(registry_, method, target, body);
    }
    // Refusals pass through here too, with their status given, so error answers are also held to
    // being JSON. A body that is not JSON throws and fails the test.
    json call_json(const std::string& method, const std::string& target, const std::string& body = "",
                   int status = 200) {
        const httplib::Response response = call(method, target, body);
        EXPECT_EQ(response.status, status) << method << " " << target << " " << response.body;
        EXPECT_EQ(response.get_header_value("Content-Type"), "application/json") << target;
        return json::parse(response.body);
    }
    // Loads through the router itself, so tests of pinning and shutdown do not depend on another
    // route.
    void load_tiny() {
        router_.load_model("user.Tiny", models_.get_model_info("user.Tiny"),
                           models::RecipeOptions("test", json::object()));
    }

    // Declared first because models_ and config_ are built from its path, and destroyed last,
    // after whatever uses the files.
    ScopedTempDir dir_;
    // These three are set before config_ is loaded, so values from the developer's shell or a CI
    // machine do not leak into the settings.
    ScopedEnv no_origins_{"NIMBARI_ALLOWED_ORIGINS", std::nullopt};
    ScopedEnv no_override_{"NIMBARI_DEFAULTS_PATH", std::nullopt};
    ScopedEnv no_ci_{"NIMBARI_CI_MODE", std::nullopt};
    // The order follows the references: effects_ takes config_, and router_ takes config_ and
    // models_, so each exists before its user and outlives it.
    ControlledModels models_;
    RuntimeConfig config_;
    ConfigEffects effects_;
    Router router_;
    ServerContext ctx_;
    RouteRegistry registry_;
    int shutdowns_ = 0;
};

TEST_F(InternalRoutesTest, TheGroupRegistersItsFifteenRoutesInOrderUnderInternal) {
    const json routes = call_json("GET", "/internal/routes");
    // Ids are gathered in the order listed, so moving a registration fails the test just as adding
    // or dropping one does.
    std::vector<std::string> ids;
    for (const json& route : routes) {
        ids.push_back(route["id"]);
        EXPECT_EQ(route["prefixes"], "Internal") << route["id"];
    }
    EXPECT_EQ(ids,
              (std::vector<std::string>{
                  "internal.shutdown", "internal.telemetry_flush", "internal.pin", "internal.set", "internal.config",
                  "internal.config_defaults", "internal.cleanup_cache", "internal.simulate_vram_pressure",
                  "internal.models_sync", "internal.models_sync_status", "internal.aliases_list",
                  "internal.aliases_create", "internal.aliases_delete", "internal.routes", "internal.model_sources"}));
    for (const char* path : {"/internal/models/sync/status", "/internal/model-sources", "/internal/models/sync"})
        EXPECT_TRUE(registry_.is_quiet_path(path)) << path;
    // The counterpart to the three above: a route is quiet only when marked so.
    EXPECT_FALSE(registry_.is_quiet_path("/internal/set"));
}

TEST_F(InternalRoutesTest, TheRouteListFiltersByIdAndTheSetRouteTakesEveryDefaultKey) {
    const json only = call_json("GET", "/internal/routes?id=internal.set");
    ASSERT_EQ(only.size(), 1u);
    // The expected names come from the built-in defaults and not from a list here, so a new
    // default key that the set route does not take fails this test.
    const json defaults = ConfigFile::load_builtin_defaults();
    std::vector<std::string> expected;
    // These two keys are in the defaults but cannot be set through the route. The JSON object
    // yields its keys sorted, so the comparison fixes that order as well.
    for (const auto& [key, value] : defaults.items())
        if (key != "_generated" && key != "cloud_providers") expected.push_back(key);
    std::vector<std::string> names;
    std::map<std::string, json> args;
    for (const json& arg : only[0]["args"]) {
        names.push_back(arg["name"]);
        args[arg["name"]] = arg;
    }
    EXPECT_EQ(names, expected);
    EXPECT_EQ(args["port"]["schema"], json({{"type", "integer"}}));
    EXPECT_EQ(args["port"]["description"], "Defaults to `13305`.");
    // Defaults are shown as JSON text, so a string keeps its quotes where the port above has none.
    EXPECT_EQ(args["log_level"]["description"], "Defaults to `\"info\"`.");
    EXPECT_EQ(args["auto_evict_threshold_pct"]["schema"], json({{"type", "number"}}));
    // Two types, because the key takes either a port number or a word such as "auto".
    EXPECT_EQ(args["websocket_port"]["schema"], json({{"type", {"string", "integer"}}}));
    // A group of settings gets a hint about partial updates instead of its whole default value.
    EXPECT_EQ(args["llamacpp"]["description"], "`llamacpp` settings; send only the keys to change.");
    // An unknown id is an empty list with status 200, not a 404.
    EXPECT_EQ(call_json("GET", "/internal/routes?id=no.such"), json::array());
}

TEST_F(InternalRoutesTest, TheSetRouteAnswersEachKindOfRequest) {
    struct Case {
        const char* body;
        int status;
        const char* answer;
    };
    // The rows run against one configuration in this order. The second pairs a valid change with
    // an unknown key and has to be refused as a whole. A null value counts as not sent, so
    // {"port": null} is answered like an empty object.
    const Case cases[] = {
        {R"({"auto_update_models": true})", 200, R"({"status":"success","updated":{"auto_update_models":true}})"},
        {R"({"auto_update_models": false, "no_such": 1})", 400, R"({"error":"Unknown config key: 'no_such'"})"},
        {R"({"port": 70000})", 400, R"({"error":"'port' must be between 1 and 65535"})"},
        {R"({"port": "8080"})", 400,
         R"({"code":"invalid_argument","error":"Invalid value for 'port': expected integer"})"},
        {R"({"port": null})", 400, R"({"error":"Request body must be a non-empty JSON object"})"},
        {R"({})", 400, R"({"error":"Request body must be a non-empty JSON object"})"},
        {R"({"websocket_port": "auto"})", 200, R"({"status":"success","updated":{"websocket_port":"auto"}})"},
    };
    for (const Case& c : cases) {
        const httplib::Response response = call("POST", "/internal/set", c.body);
        EXPECT_EQ(response.status, c.status) << c.body;
        // Compared as text, so key order and spacing are part of the check.
        EXPECT_EQ(response.body, c.answer) << c.body;
    }
    // Still true from the first row: the refused second row did not apply its valid half.
    EXPECT_TRUE(config_.auto_update_models());
    // The file holds what was changed and the version, not the full set of defaults. The accepted
    // "auto" for websocket_port is not in it.
    EXPECT_EQ(json::parse(read_file(dir_.path() / "config.json")),
              json({{"auto_update_models", true}, {"config_version", 2}}));

    // A file that cannot be written: the change is in force and the answer says it was not saved.
    fs::remove(dir_.path() / "config.json");
    // A directory under the temporary file's name makes the write fail whoever runs the test,
    // which file permissions would not do for root.
    fs::create_directory(dir_.path() / "config.json.tmp");
    const httplib::Response unsaved = call("POST", "/internal/set", R"({"auto_update_models": false})");
    EXPECT_EQ(unsaved.status, 500);
    // Only the start is fixed; what follows "Failed to write" is left open.
    EXPECT_TRUE(json::parse(unsaved.body)["error"].get<std::string>().starts_with(
        "The settings were changed, but config.json was not saved: Failed to write"))
        << unsaved.body;
    // The 500 speaks of the file alone. The new value is not rolled back in memory.
    EXPECT_FALSE(config_.auto_update_models());
}

TEST_F(InternalRoutesTest, ConfigurationReadsShowSecretsAsTheMarker) {
    // Sets a header value that must not be readable again through the configuration route.
    call("POST", "/internal/set", R"({"telemetry": {"otlp": {"headers": {"Authorization": "Bearer sk"}}}})");
    const httplib::Response read = call("GET", "/internal/config");
    EXPECT_EQ(read.status, 200);
    // Searches the raw text, so the value would be found under any key.
    EXPECT_EQ(read.body.find("Bearer sk"), std::string::npos);
    const json settings = json::parse(read.body);
    // The header's name stays visible and only its value is replaced.
    EXPECT_EQ(settings["telemetry"]["otlp"]["headers"], json({{"Authorization", "[REDACTED]"}}));
    // Never set here, so the read gives the merged settings, defaults included.
    EXPECT_EQ(settings["port"], 13305);
    EXPECT_EQ(read.body.find('\n'), std::string::npos) << "one line";

    const httplib::Response defaults = call("GET", "/internal/config/defaults");
    EXPECT_EQ(defaults.status, 200);
    EXPECT_EQ(json::parse(defaults.body), ConfigFile::load_builtin_defaults());
    EXPECT_NE(defaults.body.find("\n  \""), std::string::npos) << "indented by two";
}

TEST_F(InternalRoutesTest, PinningALoadedModelAndRefusals) {
    // Nothing is loaded yet. The request says "Tiny" and the message says "user.Tiny", which shows
    // that the name is resolved before the router is asked.
    const json absent = call_json("POST", "/internal/pin", R"({"model_name": "Tiny", "pinned": true})", 404);
    EXPECT_EQ(absent,
              json({{"error", {{"message", "Model not loaded: user.Tiny"}, {"type", "invalid_request_error"}}}}));
    load_tiny();
    // "model" is accepted in place of "model_name", and the answer repeats the name as the client
    // wrote it.
    EXPECT_EQ(call_json("POST", "/internal/pin", R"({"model": "Tiny", "pinned": true})"),
              json({{"status", "success"}, {"model_name", "Tiny"}, {"pinned", true}}));
    // The router keeps pins under the full name, whichever form the request used.
    EXPECT_TRUE(router_.loaded_model_pins().at("user.Tiny"));
    // Leaving out "pinned" is refused; it does not default to either value.
    const json missing = call_json("POST", "/internal/pin", R"({"model_name": "Tiny"})", 400);
    EXPECT_EQ(missing["error"]["code"], "missing_argument");
    call_json("POST", "/internal/pin", R"({"model_name": "user.Tiny", "pinned": false})");
    EXPECT_FALSE(router_.loaded_model_pins().at("user.Tiny"));
}

TEST_F(InternalRoutesTest, APinFailureIsAnsweredWithTheStatusOfItsKind) {
    struct Case {
        const char* name;
        std::exception_ptr failure;
        int status;
        json error;
    };
    // One row for each kind: a busy error gives 409, full pinned slots give 409 with a code of
    // their own, and any other exception gives 500 with the type server_error.
    const Case cases[] = {
        {"busy",
         std::make_exception_ptr(NimboException(ErrorKind::Busy, "still syncing")),
         409,
         {{"message", "still syncing"}, {"type", "invalid_request_error"}}},
        {"pinned",
         std::make_exception_ptr(SlotsPinnedException("llm")),
         409,
         {{"code", "slots_pinned_error"},
          {"message", "All loaded models of type llm are pinned. Unload a model first."},
          {"type", "invalid_request_error"}}},
        {"broken",
         std::make_exception_ptr(std::runtime_error("disk gone")),
         500,
         {{"message", "disk gone"}, {"type", "server_error"}}},
    };
    // The failures are planted in name resolution, so the route fails before it gets to the router
    // and no model has to be loaded.
    for (const Case& c : cases) models_.resolve_failures[c.name] = c.failure;
    for (const Case& c : cases) {
        const json body = {{"model_name", c.name}, {"pinned", true}};
        EXPECT_EQ(call_json("POST", "/internal/pin", body.dump(), c.status), json({{"error", c.error}})) << c.name;
    }
}

TEST_F(InternalRoutesTest, SimulatedPressureAndTelemetryFlushAnswerTheirFixedBodies) {
    // A missing, null or negative percentage is accepted just like an ordinary one.
    for (const char* body : {"{}", R"({"pct": null})", R"({"pct": 1})", R"({"pct": -1})"}) {
        const httplib::Response response = call("POST", "/internal/simulate-vram-pressure", body);
        EXPECT_EQ(response.status, 200) << body;
        // The space after the colon belongs to this fixed body; the flush answer below has none.
        EXPECT_EQ(response.body, R"({"status": "ok"})") << body;
    }
    // An empty body is not the same as "{}": it is refused, as is a percentage that is not a
    // number.
    EXPECT_EQ(call("POST", "/internal/simulate-vram-pressure", "").status, 400);
    EXPECT_EQ(call("POST", "/internal/simulate-vram-pressure", R"({"pct": "high"})").status, 400);
    EXPECT_EQ(call("POST", "/internal/telemetry/flush").body, R"({"status":"flushed"})");
}

TEST_F(InternalRoutesTest, TheSyncStatusReadsTheLatestOrTheNamedSync) {
    // Without sync_id the route asks for 0, which stands for the latest sync.
    EXPECT_EQ(call_json("GET", "/internal/models/sync/status")["sync_id"], 0);
    EXPECT_EQ(models_.asked_sync_id, 0u);
    call_json("GET", "/internal/models/sync/status?sync_id=7");
    EXPECT_EQ(models_.asked_sync_id, 7u);
    // Trailing letters, a sign, and 2^64, which is one more than a 64-bit unsigned number can
    // hold. Each would become a wrong id if the parser were lenient or wrapped around.
    for (const char* bad : {"7a", "-1", "18446744073709551616"}) {
        // Put back before each round, so that the check at the end shows whether this request got
        // through to the manager.
        models_.asked_sync_id = 99;
        const json refused = call_json("GET", std::string("/internal/models/sync/status?sync_id=") + bad, "", 400);
        // The code is at the top level of this answer, not inside an error object as in the pin
        // route's.
        EXPECT_EQ(refused["code"], "invalid_argument") << bad;
        EXPECT_EQ(models_.asked_sync_id, 99u) << bad;
    }
}

TEST_F(InternalRoutesTest, AliasesAreCheckedBoundListedAndRemoved) {
    struct Case {
        const char* body;
        int status;
        const char* code;
        const char* message;
    };
    // The rows build on each other: "fav2" needs "fav", and only when both exist does pointing
    // "fav" at "fav2" close a circle. Names are trimmed first, so two spaces count as empty and "
    // t " equals "t". "Tiny" is refused because it resolves to an existing model, while a target
    // that does not exist is allowed.
    const Case cases[] = {
        {R"({"alias": "  ", "target": "Tiny"})", 400, "invalid_request", "Alias and target fields are required"},
        {R"({"alias": " t ", "target": "t"})", 400, "invalid_alias", "Alias cannot point to itself"},
        {R"({"alias": "user.", "target": "Tiny"})", 400, "invalid_alias",
         "Alias name cannot use reserved prefixes (user., extra., builtin.)"},
        {R"({"alias": "user.Tiny", "target": "x"})", 400, "invalid_alias",
         "Alias name cannot use reserved prefixes (user., extra., builtin.)"},
        {R"({"alias": "Tiny", "target": "x"})", 409, "alias_conflict",
         "Cannot create alias 'Tiny': Name conflicts with an existing canonical model"},
        {R"({"alias": "fav", "model": " user.Tiny "})", 200, nullptr, nullptr},
        {R"({"alias": "fav2", "target": "fav"})", 200, nullptr, nullptr},
        {R"({"alias": "fav", "target": "fav2"})", 409, "alias_conflict",
         "Circular alias dependency detected: fav -> fav2"},
        {R"({"alias": "ghost", "target": "nothing"})", 200, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        const json answer = call_json("POST", "/internal/aliases", c.body, c.status);
        if (c.status == 200) {
            EXPECT_EQ(answer["status"], "ok") << c.body;
            // Rows that succeed have null for code and message, which must not reach the JSON
            // built below.
            continue;
        }
        EXPECT_EQ(
            answer,
            json({{"error",
                   {{"message", c.message}, {"type", "invalid_request_error"}, {"param", "alias"}, {"code", c.code}}}}))
            << c.body;
    }
    // A field left out is caught by the binding with its own code; the blank one in the first row
    // gets as far as the alias check.
    EXPECT_EQ(call_json("POST", "/internal/aliases", R"({"alias": "fav"})", 400)["error"]["code"], "missing_argument");

    // Shows that " user.Tiny " was stored trimmed and that the refused circle left "fav" as it
    // was. "fav2", which points at another alias, is listed with the same download state and
    // recipe as "ghost", whose target does not exist.
    const json listed = call_json("GET", "/internal/aliases");
    EXPECT_EQ(listed, json::parse(R"({"aliases": [
        {"alias": "fav", "target": "user.Tiny", "downloaded": true, "recipe": "test"},
        {"alias": "fav2", "target": "fav", "downloaded": false, "recipe": "llamacpp"},
        {"alias": "ghost", "target": "nothing", "downloaded": false, "recipe": "llamacpp"}]})"));

    EXPECT_EQ(call_json("DELETE", "/internal/aliases/ghost"), json({{"status", "deleted"}, {"alias", "ghost"}}));
    // The second delete finds nothing, which proves that the first one removed the alias.
    EXPECT_EQ(call_json("DELETE", "/internal/aliases/ghost", "", 404)["error"]["message"], "Alias not found: ghost");
}

TEST_F(InternalRoutesTest, ShutdownUnloadsEveryModelBeforeItAnswersThenStopsAsASignalDoes) {
    // Something has to be loaded, or the count of zero below would prove nothing.
    load_tiny();
    const httplib::Response response = call("POST", "/internal/shutdown");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, R"({"status":"shutting down"})");
    // Checked as soon as the call returns, with no waiting, so the unloading has to be finished
    // within the request.
    EXPECT_EQ(router_.loaded_count(), 0u);
    // Exactly one request to stop, made through the context's callback.
    EXPECT_EQ(shutdowns_, 1);
}

TEST_F(InternalRoutesTest, CacheCleanupDefaultsToADryRun) {
    // An empty object is enough, and it selects the harmless mode: the answer reports dry_run as
    // true. Deleting has to be asked for with an explicit false.
    EXPECT_EQ(call_json("POST", "/internal/cleanup-cache", "{}"),
              json({{"orphaned_files", json::array()}, {"total_bytes", 0}, {"dry_run", true}}));
    EXPECT_EQ(call_json("POST", "/internal/cleanup-cache", R"({"dry_run": false})")["dry_run"], false);
    // A string is refused and not read as a truth value, so a mistyped flag cannot switch the
    // mode.
    const json refused = call_json("POST", "/internal/cleanup-cache", R"({"dry_run": "no"})", 400);
    EXPECT_EQ(refused["error"]["code"], "invalid_argument");
    // No body at all is refused, so the default applies only to a JSON object that leaves the
    // field out.
    EXPECT_EQ(call("POST", "/internal/cleanup-cache").status, 400);
}

}  // namespace
}  // namespace nimbo
