// The load and unload routes over a real model manager, model loader and
// router (test backends in place of children), dispatched in process.

#include "server/routes/nimbari/load/load_routes.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/backends/backend_manager.h"
#include "server/config/runtime_config.h"
#include "server/config/settings_table.h"
#include "server/core/request_middleware.h"
#include "server/core/route_registry.h"
#include "server/models/catalog_model_manager.h"
#include "server/router/router.h"
#include "server/services/model_loader.h"
#include "tests/support/directory_artifacts.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_backend_server.h"
#include "tests/support/test_files.h"

namespace nimbo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::write_file;

// Sends JSON bodies to the load and unload handlers on the test's own thread and checks the answer
// together with what the router, the saved options file and the scripted backends hold afterwards.
// The fixture writes this catalog and some model files to a temporary directory and builds the
// model manager, router and loader over them. The handlers reach all three through ctx_, and have
// no admin rights until as_admin() sets its middleware. Each backend the router makes shares a
// script with the test by model name, through which loads are counted and failures planted.
// status_ holds the latest answer's status, so it must be read before the next request.
const char* kBuiltin = R"({
  "Qwen3-0.6B-GGUF": {"checkpoint": "unsloth/Qwen3-0.6B-GGUF:Q4_0", "recipe": "llamacpp", "labels": ["chat"]},
  "Embed-GGUF": {"checkpoint": "org/Embed-GGUF:Q8_0", "recipe": "llamacpp", "labels": ["embeddings"]},
  "Upscale-GGUF": {"checkpoint": "org/Upscale-GGUF:Q8_0", "recipe": "llamacpp", "labels": ["on-demand"]},
  "Loud-GGUF": {"checkpoint": "org/Loud-GGUF:Q8_0", "recipe": "llamacpp", "labels": ["On-Demand", "on-demand "]},
  "Missing-GGUF": {"checkpoint": "org/Missing-GGUF:Q8_0", "recipe": "llamacpp", "labels": ["chat"]},
  "Pelta-Omni": {"recipe": "collection.omni", "components": ["Qwen3-0.6B-GGUF", "Embed-GGUF"]}
})";

// Records the release source each install is handed and installs nothing.
class RecordingInstaller : public BackendManager {
public:
    // The base class is not called, so the install does nothing but leave its source in the list,
    // one entry per call and in call order.
    void install_backend(const std::string&, const std::string&, bool, const backends::DownloadProgressCallback&,
                         const InstallCaller& caller) override {
        std::lock_guard lock(mutex_);
        sources_.push_back(caller.source);
    }
    // Returns a copy made under the lock, so a caller can go through it while further installs are
    // recorded.
    std::vector<std::string> sources() {
        std::lock_guard lock(mutex_);
        return sources_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> sources_;  // guarded by mutex_
};

class LoadRoutesTest : public ::testing::Test {
protected:
    LoadRoutesTest() : config_(shipped_defaults()) {
        write_file(dir_ / "resources" / "server_models.json", kBuiltin);
        // Missing-GGUF is in the catalog but not in this set, so it is a known model without a
        // file; the refusal table uses it for a load that fails with 500.
        const std::set<std::string> downloaded = {"Qwen3-0.6B-GGUF", "Embed-GGUF", "Upscale-GGUF", "Loud-GGUF"};
        for (const std::string& name : downloaded) write_file(dir_ / "files" / (name + ".gguf"), "GGUF");
        ModelManagerOptions options;
        options.cache_dir = (dir_ / "cache").string();
        options.config_dir = (dir_ / "config").string();
        options.resources_dir = (dir_ / "resources").string();
        // A fixed 64 GB takes the place of the machine's own memory, so the catalog looks the same
        // on every host.
        options.host_availability = [] {
            models::HostAvailability host;
            host.system_ram_gb = 64;
            return host;
        };
        options.artifact_store = std::make_shared<testing::DirectoryArtifacts>(dir_ / "files", downloaded);
        models_ = std::make_unique<CatalogModelManager>(std::move(options));
        RouterOptions router_options;
        // A constant reading, so no test depends on the graphics card of the machine it runs on.
        router_options.vram_sampler = [] { return -1.0; };
        // The factory runs for each backend the router starts. A reload therefore gets a new
        // backend with the same script, and the script's load count goes on from where it was.
        router_options.backend_factory = [this](const ModelInfo& model) {
            return std::make_unique<testing::TestBackendServer>(script(model.name));
        };
        router_ = std::make_unique<Router>(config_, *models_, nullptr, std::move(router_options));
        loader_ = std::make_unique<ModelLoader>(router_.get(), models_.get());
        ctx_.model_manager = models_.get();
        ctx_.router = router_.get();
        ctx_.model_loader = loader_.get();
        // The handlers are given the address of ctx_, not a copy, so a middleware set or cleared
        // in the middle of a test applies to the next request without registering again.
        register_load_routes(registry_, &ctx_);
    }

    // The script is made by whoever asks first. A test can thus set failures or an installer
    // before the load, and the factory later finds that same script.
    std::shared_ptr<testing::BackendScript> script(const std::string& name) {
        auto& entry = scripts_[name];
        if (!entry) entry = std::make_shared<testing::BackendScript>();
        return entry;
    }
    json post(const std::string& path, const std::string& body) {
        httplib::Request request;
        request.method = "POST";
        request.path = path;
        request.body = body;
        httplib::Response response;
        // The front's record of the request, and its error answer's one log record.
        RequestContext record;
        // Makes record the request context for as long as the dispatch and the logging below take.
        // It is declared after record and so ends before it.
        const RequestContext::Serving serving(record);
        EXPECT_TRUE(registry_.dispatch(request, response)) << path;
        // Failures are logged here because no server stands in front of the registry to do it; the
        // log escaping test reads the record this leaves.
        if (response.status >= 400) log_failed_request(request, response);
        status_ = response.status;
        // Applies to every answer, refusals included, so each test that posts also checks that
        // errors are sent as JSON.
        EXPECT_EQ(response.get_header_value("Content-Type"), "application/json") << path << " " << body;
        // A body that is not JSON makes parse throw, which fails the test at once.
        return json::parse(response.body);
    }
    json load(const json& body) { return post("/v1/load", body.dump()); }
    json loaded_options(const std::string& name) { return router_->get_loaded_recipe_options(name).to_json(); }
    json saved_file() { return json::parse(read_file(dir_ / "config" / "recipe_options.json")); }
    // Admin rights as a server without an admin key grants them.
    void as_admin() {
        ::unsetenv("NIMBARI_ADMIN_API_KEY");
        middleware_ = std::make_unique<RequestMiddleware>(&config_, &registry_);
        // middleware_ keeps the object while ctx_ only points at it, so a test can take the rights
        // away again by setting this pointer to null.
        ctx_.middleware = middleware_.get();
    }

    // Members are destroyed in reverse order: loader_ goes before the router_ and models_ it was
    // given pointers to, and the directory is removed after everything that was built on its
    // files.
    testing::ScopedTempDir dir_;
    RuntimeConfig config_;
    std::unique_ptr<CatalogModelManager> models_;
    std::unique_ptr<Router> router_;
    std::unique_ptr<ModelLoader> loader_;
    std::unique_ptr<RequestMiddleware> middleware_;
    std::map<std::string, std::shared_ptr<testing::BackendScript>> scripts_;
    RecordingInstaller installer_;
    ServerContext ctx_;
    RouteRegistry registry_;
    // Set by each post() and overwritten by the next one.
    int status_ = 0;
};

// The script's load count tells a restart from a change made in place, which the answers cannot
// show, as both report success.
TEST_F(LoadRoutesTest, LoadsWithItsOptionsReloadsOnlyWhenTheyChangeAndUnloads) {
    const json answer = load({{"model_name", "Qwen3-0.6B-GGUF"}, {"ctx_size", 2048}});
    EXPECT_EQ(status_, 200);
    // The whole object is compared, so the answer repeats neither the options sent nor the
    // catalog's labels.
    EXPECT_EQ(answer, json({{"status", "success"},
                            {"model_name", "Qwen3-0.6B-GGUF"},
                            {"checkpoint", "unsloth/Qwen3-0.6B-GGUF:Q4_0"},
                            {"recipe", "llamacpp"}}));
    EXPECT_EQ(loaded_options("Qwen3-0.6B-GGUF")["ctx_size"], 2048);

    // The same options again: nothing restarts; a pin changes without a restart either.
    EXPECT_EQ(load({{"model_name", "Qwen3-0.6B-GGUF"}, {"ctx_size", 2048}, {"pinned", true}})["status"], "success");
    // Still 1 after two load requests: equal options leave the backend running, and the pin is
    // applied to it as it stands.
    EXPECT_EQ(script("Qwen3-0.6B-GGUF")->loads, 1);
    EXPECT_TRUE(router_->loaded_model_pins().at("Qwen3-0.6B-GGUF"));
    // An omitted or null pin leaves it as it is.
    load({{"model_name", "Qwen3-0.6B-GGUF"}, {"ctx_size", 2048}, {"pinned", nullptr}});
    EXPECT_TRUE(router_->loaded_model_pins().at("Qwen3-0.6B-GGUF"));
    // Another context size reloads it.
    load({{"model_name", "Qwen3-0.6B-GGUF"}, {"ctx_size", 4096}});
    // One start for 2048 and one for 4096. The requests in between that changed only the pin, or
    // nothing, added none.
    EXPECT_EQ(script("Qwen3-0.6B-GGUF")->loads, 2);
    EXPECT_EQ(loaded_options("Qwen3-0.6B-GGUF")["ctx_size"], 4096);

    // The name is accepted under "model" too, and the answer gives it without the ":latest" that
    // was sent.
    EXPECT_EQ(
        post("/v1/unload", R"({"model": "Qwen3-0.6B-GGUF:latest"})"),
        json({{"status", "success"}, {"message", "Model unloaded successfully"}, {"model_name", "Qwen3-0.6B-GGUF"}}));
    EXPECT_FALSE(router_->is_model_loaded("Qwen3-0.6B-GGUF"));
    // The second unload finds nothing to stop. Its "error" is a plain string, unlike the object a
    // refused load answers with.
    EXPECT_EQ(post("/v1/unload", R"({"model_name": "Qwen3-0.6B-GGUF"})"),
              json({{"error", "Model not loaded: Qwen3-0.6B-GGUF"}}));
    EXPECT_EQ(status_, 404);
}

TEST_F(LoadRoutesTest, UnloadWithoutANameUnloadsEveryModel) {
    load({{"model_name", "Qwen3-0.6B-GGUF"}});
    load({{"model_name", "Embed-GGUF"}});
    // Two models are needed to tell "every model" from "the latest one"; without both loaded the
    // checks below would prove nothing.
    ASSERT_EQ(router_->loaded_count(), 2u);
    // An empty name is a mistake, not a request to unload everything.
    EXPECT_EQ(post("/v1/unload", R"({"model_name": ""})")["code"], "invalid_argument");
    EXPECT_EQ(status_, 400);
    EXPECT_EQ(router_->loaded_count(), 2u);
    // A missing body and an empty object mean the same. The second round starts with nothing
    // loaded and still answers success, so unloading everything can be repeated.
    for (const char* body : {"", "{}"}) {
        EXPECT_EQ(post("/api/v1/unload", body),
                  json({{"status", "success"}, {"message", "All models unloaded successfully"}}))
            << body;
        EXPECT_EQ(status_, 200);
        EXPECT_EQ(router_->loaded_count(), 0u);
    }
    EXPECT_EQ(post("/v1/unload", "[]")["error"], "Request body must be a JSON object");
    EXPECT_EQ(status_, 400);
    EXPECT_EQ(post("/v1/unload", R"({"model_name": 7})")["code"], "invalid_argument");
    // An omni collection has no server of its own: its components unload by their names.
    load({{"model_name", "Pelta-Omni"}});
    // The collection's load succeeded, but what the router holds are its components, so the
    // collection's own name is unknown to it.
    EXPECT_EQ(post("/v1/unload", R"({"model_name": "Pelta-Omni"})"), json({{"error", "Model not loaded: Pelta-Omni"}}));
    EXPECT_EQ(status_, 404);
}

TEST_F(LoadRoutesTest, RefusalsAnswerInTheOpenAiShapeAndLoadNothing) {
    testing::LogCapture log;
    struct Case {
        json body;
        int status;
        json error;  // the members of "error" that are checked
    };
    // Each row lists only the error members it cares about, so other members may be present. The
    // options rows use a model that would load, which leaves the bad value as the only reason to
    // refuse.
    const Case cases[] = {
        {{{"model_name", "No-Such-Model"}}, 404, {{"code", "model_not_found"}, {"requested_model", "No-Such-Model"}}},
        {{{"model_name", "Upscale-GGUF"}},
         400,
         {{"message", "On-demand models cannot be loaded through this endpoint."}, {"type", "invalid_request_error"}}},
        {{{"model_name", "Missing-GGUF"}}, 500, {{"code", "model_load_error"}}},
        {{{"ctx_size", 2048}}, 400, {{"code", "missing_argument"}}},
        {{{"model_name", "Qwen3-0.6B-GGUF"}, {"pinned", "yes"}}, 400, {{"code", "invalid_argument"}}},
        {{{"model_name", "Qwen3-0.6B-GGUF"}, {"save_options", 1}}, 400, {{"code", "invalid_argument"}}},
        {{{"model_name", "Qwen3-0.6B-GGUF"}, {"backend_source", "gitlab"}}, 400, {{"code", "invalid_argument"}}},
        // Without admin rights any backend arguments are refused, empty or null ones too.
        {{{"model_name", "Qwen3-0.6B-GGUF"}, {"llamacpp_args", nullptr}}, 403, {{"code", "admin_required"}}},
        {{{"model_name", "Qwen3-0.6B-GGUF"}, {"merge_args", false}}, 403, {{"code", "admin_required"}}},
    };
    for (const Case& c : cases) {
        const json answer = load(c.body);
        EXPECT_EQ(status_, c.status) << c.body;
        for (const auto& [key, value] : c.error.items()) EXPECT_EQ(answer["error"][key], value) << c.body << answer;
    }
    // The on-demand refusal carries no code.
    EXPECT_FALSE(load({{"model_name", "Upscale-GGUF"}})["error"].contains("code"));
    EXPECT_EQ(post("/v1/load", "[1]")["error"]["code"], "invalid_json");
    // This has to come before the Loud-GGUF load, which succeeds and would make the count 1. That
    // model's labels differ from "on-demand" only in capitals and a trailing space.
    EXPECT_EQ(router_->loaded_count(), 0u);
    // Only the exact label refuses.
    EXPECT_EQ(load({{"model_name", "Loud-GGUF"}})["status"], "success");
}

// The name carries a line break followed by text shaped like a log record, and a terminal escape
// sequence. Written raw, it would look like a second, genuine record.
TEST_F(LoadRoutesTest, ANameFromTheRequestReachesTheLogAsOneEscapedLine) {
    testing::LogCapture log;
    load({{"model_name", "No-Such\n2030-01-01 00:00:00.000 [Error] (Server) forged\x1b[2J"}});
    EXPECT_EQ(status_, 404);
    bool escaped = false;
    for (const std::string& message : log.messages()) {
        // Holds for every captured message, not just the request's own record, as the name may be
        // logged in other places too.
        EXPECT_EQ(message.find_first_of("\n\x1b"), std::string::npos) << message;
        // One message has to carry both the request line and the whole name, with the line break
        // as \x0a and the escape byte as \x1b. This shows the name was escaped and not cut or
        // dropped.
        escaped |=
            message.starts_with("POST /v1/load - 404 Not Found: ") &&
            message.find("No-Such\\x0a2030-01-01 00:00:00.000 [Error] (Server) forged\\x1b[2J") != std::string::npos;
    }
    EXPECT_TRUE(escaped) << log.text();
}

TEST_F(LoadRoutesTest, SavedOptionsReplaceTheEntryAndANullKeepsTheStoredValueButSkipsItForThisLoad) {
    // Saving llamacpp_args needs admin rights, and so does the second save, which drops them.
    as_admin();
    load({{"model_name", "Qwen3-0.6B-GGUF"}, {"save_options", true}, {"ctx_size", 4096}, {"llamacpp_args", "-t 2"}});
    ASSERT_EQ(status_, 200);
    // The file keys the entry by the name with "builtin." in front and holds the options alone,
    // without model_name or save_options.
    EXPECT_EQ(saved_file()["builtin.Qwen3-0.6B-GGUF"], json({{"ctx_size", 4096}, {"llamacpp_args", "-t 2"}}));

    // The entry is replaced: llamacpp_args is no longer saved, ctx_size keeps
    // its stored value, and this load runs with the model's default
    // (automatic) context instead.
    load({{"model_name", "Qwen3-0.6B-GGUF"}, {"save_options", true}, {"ctx_size", nullptr}, {"pinned", false}});
    ASSERT_EQ(status_, 200);
    // Three rules meet in this entry: ctx_size was sent as null and keeps its 4096, llamacpp_args
    // was not sent and is gone, and the new pinned value is stored although it is false.
    EXPECT_EQ(saved_file()["builtin.Qwen3-0.6B-GGUF"], json({{"ctx_size", 4096}, {"pinned", false}}));
    EXPECT_EQ(models_->saved_options("Qwen3-0.6B-GGUF", nullptr)["defaults"]["ctx_size"], -1);
    // The null wins over the stored 4096 for this one load, even though the file still holds that
    // value.
    EXPECT_NE(loaded_options("Qwen3-0.6B-GGUF")["ctx_size"], 4096);

    // A later plain load takes the saved context.
    router_->unload_model("");
    // The unload before makes this a fresh start, so the 4096 can only come from the saved entry.
    load({{"model_name", "Qwen3-0.6B-GGUF"}});
    EXPECT_EQ(loaded_options("Qwen3-0.6B-GGUF")["ctx_size"], 4096);
}

TEST_F(LoadRoutesTest, ANonAdminSaveThatWouldDropSavedBackendArgumentsIsRefusedAndChangesNothing) {
    as_admin();
    load({{"model_name", "Qwen3-0.6B-GGUF"}, {"save_options", true}, {"llamacpp_args", "-t 2"}});
    ASSERT_EQ(status_, 200);
    // Nothing may be left running here, or the count of 0 at the end could not show that the
    // refused request loaded nothing.
    router_->unload_model("");
    const std::string before = read_file(dir_ / "config" / "recipe_options.json");
    // Takes the admin rights away again; the saved entry with its llamacpp_args stays in the file.
    ctx_.middleware = nullptr;

    // The request names no backend arguments itself. It is refused because a save replaces the
    // entry, which would remove the stored llamacpp_args.
    const json answer = load({{"model_name", "Qwen3-0.6B-GGUF"}, {"save_options", true}, {"ctx_size", 1024}});
    EXPECT_EQ(status_, 403);
    EXPECT_EQ(answer, json({{"error",
                             {{"code", "admin_required"},
                              {"message", "Admin authorization is required to change saved backend arguments"},
                              {"type", "invalid_request_error"}}}}));
    // Compared as text, so even a rewrite with the same content in another layout would be
    // noticed.
    EXPECT_EQ(read_file(dir_ / "config" / "recipe_options.json"), before);
    EXPECT_EQ(router_->loaded_count(), 0u);
}

TEST_F(LoadRoutesTest, AnOmniCollectionLoadsEachComponentAndAnswersWithoutACheckpoint) {
    // The collection's catalog entry has no checkpoint, and the answer leaves the member out
    // instead of sending it empty or null.
    EXPECT_EQ(load({{"model_name", "Pelta-Omni"}, {"ctx_size", 1024}}),
              json({{"status", "success"}, {"model_name", "Pelta-Omni"}, {"recipe", "collection.omni"}}));
    EXPECT_TRUE(router_->is_model_loaded("Qwen3-0.6B-GGUF"));
    EXPECT_TRUE(router_->is_model_loaded("Embed-GGUF"));
    // The request's options are not the components'.
    EXPECT_NE(loaded_options("Qwen3-0.6B-GGUF")["ctx_size"], 1024);
}

// Loads served in turn on one thread: each backend install takes the source
// its own request names, one that names none the setting's, and a
// collection's components take the collection's.
TEST_F(LoadRoutesTest, EachLoadInstallsItsBackendFromTheSourceItsRequestNames) {
    // The installer has to be in the scripts before the first load, since the backends get their
    // script when they are made.
    for (const char* name : {"Qwen3-0.6B-GGUF", "Embed-GGUF"}) script(name)->installer = &installer_;
    size_t seen = 0;
    // Returns only what was recorded since the previous call and moves seen forward. After the
    // first load seen is 1; the failed load brings the list to 3, so the next call returns the
    // last two.
    const auto installs = [&] {
        const std::vector<std::string> all = installer_.sources();
        const std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
        seen = all.size();
        return fresh;
    };
    using Sources = std::vector<std::string>;
    load({{"model_name", "Qwen3-0.6B-GGUF"}, {"backend_source", "modelscope"}});
    ASSERT_EQ(status_, 200);
    EXPECT_EQ(installs(), Sources{"modelscope"});

    // A failed load and its retry.
    testing::LogCapture log;
    // Two failures use up both the first attempt and its retry, so the load ends in 500 after two
    // installs, and both must have used the request's source.
    script("Embed-GGUF")->failures = 2;
    load({{"model_name", "Embed-GGUF"}, {"backend_source", "github"}});
    EXPECT_EQ(status_, 500);
    EXPECT_EQ(installs(), (Sources{"github", "github"}));

    router_->unload_model("");
    // Without the unload before it, the model would still be running from the first load and
    // nothing would be installed. The earlier requests named modelscope and github, and neither
    // may carry over to this one.
    load({{"model_name", "Qwen3-0.6B-GGUF"}});
    ASSERT_EQ(status_, 200);
    EXPECT_EQ(installs(), Sources{""});

    router_->unload_model("");
    load({{"model_name", "Pelta-Omni"}, {"backend_source", "modelscope"}});
    ASSERT_EQ(status_, 200);
    // One install for each of the two components, both with the source named for the collection.
    // The extra parentheses keep the macro from splitting the list at its comma.
    EXPECT_EQ(installs(), (Sources{"modelscope", "modelscope"}));
}

// The ids are compared as an ordered list, so a route that is added, renamed or moved fails here.
TEST_F(LoadRoutesTest, LoadThenUnloadIsTheRegistrationOrder) {
    std::vector<std::string> ids;
    for (const auto& route : registry_.describe_all()) ids.push_back(route["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"nimbari.load", "nimbari.unload"}));
}

// No trimming and no case folding. An empty label gets no special treatment: it is found only in a
// list that really holds an empty string, and an empty list matches nothing.
TEST(HasLabel, MatchesOnlyTheExactLabel) {
    EXPECT_FALSE(has_label({}, "on-demand"));
    EXPECT_FALSE(has_label({}, ""));
    EXPECT_TRUE(has_label({"chat", "on-demand"}, "on-demand"));
    EXPECT_FALSE(has_label({"on-demand "}, "on-demand"));
    EXPECT_FALSE(has_label({"On-Demand"}, "on-demand"));
    EXPECT_TRUE(has_label({"chat", ""}, ""));
}

}  // namespace
}  // namespace nimbo
