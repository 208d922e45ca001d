// The model list, model detail, model files and model options routes over a
// real model manager and router, dispatched in process.

#include "server/routes/openai/model_routes.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/config/runtime_config.h"
#include "server/config/settings_table.h"
#include "server/core/request_middleware.h"
#include "server/core/route_registry.h"
#include "server/models/catalog_model_manager.h"
#include "server/router/router.h"
#include "server/services/model_json_view.h"
#include "server/services/model_list.h"
#include "server/services/model_loader.h"
#include "tests/support/call_counts.h"
#include "tests/support/directory_artifacts.h"
#include "tests/support/log_capture.h"
#include "tests/support/route_dispatch.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_backend_server.h"
#include "tests/support/test_files.h"

namespace {

using nimbo::ModelInfo;
using nimbo::testing::LogCapture;
using nimbo::testing::ScopedTempDir;
using nimbo::testing::write_file;
using nlohmann::json;
namespace fs = std::filesystem;

// small_set() gives files to the first two models and leaves Missing-GGUF without one. The second
// id holds a slash, which the artifact directory stores as an underscore and which the detail and
// files routes must accept.
const char* kBuiltin = R"({
  "Qwen3-0.6B-GGUF": {"checkpoint": "unsloth/Qwen3-0.6B-GGUF:Q4_0", "recipe": "llamacpp", "labels": ["chat"]},
  "org/Sliced-GGUF": {"checkpoint": "org/Sliced-GGUF:Q8_0", "recipe": "llamacpp", "labels": ["chat"]},
  "Missing-GGUF": {"checkpoint": "org/Missing-GGUF:Q8_0", "recipe": "llamacpp", "labels": ["chat"]}
})";

// A body sent from a content provider, put into the body as the library would send it.
void read_provided_body(httplib::Response& response) {
    // Nothing to do for a plain body, and a body that is already filled is not read a second time.
    if (!response.content_provider_ || !response.body.empty()) return;
    httplib::DataSink sink;
    // Returning true tells the provider to go on; false would mean the client has gone.
    sink.write = [&response](const char* data, size_t size) {
        response.body.append(data, size);
        return true;
    };
    // Asks once for the whole range from 0, so the provider must deliver all of it in this one
    // call; the size check below would catch a partial one.
    EXPECT_TRUE(response.content_provider_(0, response.content_length_, sink));
    EXPECT_EQ(response.body.size(), response.content_length_);
}

// The loader's 404 answer for a name it does not know.
class NotFoundLoader : public nimbo::ModelLoader {
public:
    // Null router and manager are enough, because both methods overridden below do without them.
    NotFoundLoader() : ModelLoader(nullptr, nullptr) {}
    void ensure_loaded(const std::string&, const json&, nimbo::ResidencyClass, const nimbo::LoadCancel&) override {}
    void write_load_error(httplib::Response& response, const std::string& model,
                          const std::string& message) const override {
        // Stands in for the real loader's answer so that the routes can be tested for handing an
        // unknown id to it, with the id they pass as requested_model.
        response.status = 404;
        response.set_content(
            json{{"error", {{"code", "model_not_found"}, {"message", message}, {"requested_model", model}}}}.dump(),
            "application/json");
    }
};

// A model set: the built-in catalog, the files of the artifact directory,
// the models whose files count as complete, and saved load options.
struct ModelSet {
    std::string catalog;
    // File name to content. The lengths matter: the files route reports them, 8 bytes for
    // "GGUF0123".
    std::map<std::string, std::string> files;
    // Kept apart from the files on purpose: a test can delete a file while its model still counts
    // as downloaded.
    std::set<std::string> downloaded;
    // Null means that no options file is written, so tests can tell whether a request created one.
    json saved_options = nullptr;
};

// "extra.tiny" is in neither the catalog nor the files. It takes effect only in the collection
// test, which adds an extra models directory.
ModelSet small_set() {
    return {.catalog = kBuiltin,
            .files = {{"Qwen3-0.6B-GGUF.gguf", "GGUF0123"}, {"org_Sliced-GGUF.gguf", "GGUF"}},
            .downloaded = {"Qwen3-0.6B-GGUF", "org/Sliced-GGUF", "extra.tiny"}};
}

// Builds the real manager, router and JSON view over a temporary directory and registers the
// routes on them. Requests are dispatched in process through call() or call_json(). Tests may also
// change the manager, router, settings or files directly and then look at what the routes answer.
class ModelRoutesTest : public ::testing::Test {
protected:
    explicit ModelRoutesTest(const ModelSet& set = small_set()) : config_(nimbo::shipped_defaults()) {
        // The catalog, files and options are written before the manager is created, so they are in
        // place whenever it first reads them.
        write_file(dir_ / "resources" / "server_models.json", set.catalog);
        for (const auto& [name, bytes] : set.files) write_file(dir_ / "files" / name, bytes);
        if (!set.saved_options.is_null()) write_file(dir_ / "config" / "recipe_options.json", set.saved_options.dump());
        nimbo::ModelManagerOptions options;
        options.cache_dir = (dir_ / "cache").string();
        options.config_dir = (dir_ / "config").string();
        options.resources_dir = (dir_ / "resources").string();
        // Fixed host facts, so that the list does not depend on the memory of the machine running
        // the tests.
        options.host_availability = [] {
            nimbo::models::HostAvailability host;
            host.system_ram_gb = 64;
            return host;
        };
        options.artifact_store = std::make_shared<nimbo::testing::DirectoryArtifacts>(dir_ / "files", set.downloaded);
        models_ = std::make_unique<nimbo::CatalogModelManager>(std::move(options));
        nimbo::RouterOptions router_options;
        router_options.vram_sampler = [] { return -1.0; };
        // Each load gets a new server with a new script, so nothing carries over from an earlier
        // load.
        router_options.backend_factory = [](const ModelInfo&) {
            return std::make_unique<nimbo::testing::TestBackendServer>(
                std::make_shared<nimbo::testing::BackendScript>());
        };
        router_ = std::make_unique<nimbo::Router>(config_, *models_, nullptr, std::move(router_options));
        view_ = std::make_unique<nimbo::ModelJsonView>(*models_, router_.get());
        // The context holds plain pointers to members of this fixture and owns none of them.
        ctx_.model_manager = models_.get();
        ctx_.router = router_.get();
        ctx_.model_json_view = view_.get();
        ctx_.model_loader = &loader_;
        nimbo::register_openai_model_routes(registry_, &ctx_);
    }

    // The list route may answer through a content provider, which dispatching alone does not run;
    // reading it here gives every caller a complete body.
    httplib::Response call(const std::string& method, const std::string& target, const std::string& body = "") {
        httplib::Response response = nimbo::testing::dispatch_route(registry_, method, target, body);
        read_provided_body(response);
        return response;
    }
    json call_json(const std::string& method, const std::string& target, const std::string& body = "") {
        const httplib::Response response = call(method, target, body);
        // Stored before parsing, which throws if the body is not JSON.
        last_status_ = response.status;
        return json::parse(response.body);
    }
    // Reads the disk rather than the manager, so it shows what was really persisted.
    json saved_file() { return json::parse(nimbo::testing::read_file(dir_ / "config" / "recipe_options.json")); }
    // The model list as the model objects built one by one give it.
    std::string reference_list(bool show_all, bool include_paths) {
        // Built anew on each call from the manager and the view, without the route, so it shows
        // the state of this moment. Take it after a change, not before.
        const auto listed = show_all ? models_->get_models() : models_->get_downloaded_models();
        json data = json::array();
        for (const auto& [id, model] : models_->list_entries_with_aliases(listed))
            data.push_back(view_->model_to_json(id, *model, 0, include_paths));
        // The dump settings are part of the comparison: compact, no ASCII escaping, and invalid
        // UTF-8 replaced instead of throwing.
        return json{{"data", data}, {"object", "list"}}.dump(-1, ' ', false, json::error_handler_t::replace);
    }

    // Each kind of list byte for byte as reference_list gives it; then the whole list.
    json same(const std::string& step) {
        // The three combinations compared are downloaded only, all models, and all models with
        // paths.
        for (const auto& [query, all, paths] : {std::tuple{"", false, false}, std::tuple{"?show_all=true", true, false},
                                                std::tuple{"?show_all=true&include_paths=true", true, true}}) {
            EXPECT_EQ(call("GET", std::string("/v1/models") + query).body, reference_list(all, paths))
                << step << " " << query;
        }
        // Returned with all models included, so the caller can also look at rows that are not
        // downloaded.
        return call_json("GET", "/v1/models?show_all=true");
    }
    static json row(const json& list, const std::string& id) {
        for (const json& model : list["data"])
            if (model["id"] == id) return model;
        // A null value for an id not in the list. Reading a member of it gives null again, so
        // comparing that with a number fails as a normal expectation.
        return json();
    }

    // Members are destroyed in reverse order: the registry and the context go first, then the
    // loader, view, router and manager, and the directory last. Anything that points to another
    // member has to be declared after it.
    ScopedTempDir dir_;
    nimbo::RuntimeConfig config_;
    std::unique_ptr<nimbo::CatalogModelManager> models_;
    std::unique_ptr<nimbo::Router> router_;
    std::unique_ptr<nimbo::ModelJsonView> view_;
    NotFoundLoader loader_;
    nimbo::ServerContext ctx_;
    nimbo::RouteRegistry registry_;
    // Set by call_json() only; call() leaves it alone.
    int last_status_ = 0;
};

// Keeps the order of the list, so comparing the result checks the order as well as the contents.
std::vector<std::string> ids(const json& list) {
    std::vector<std::string> out;
    for (const auto& model : list["data"]) out.push_back(model["id"]);
    return out;
}

TEST_F(ModelRoutesTest, ModelListShowsDownloadedModelsThenAliases) {
    std::string error;
    ASSERT_TRUE(models_->set_alias("fast", "Qwen3-0.6B-GGUF", error)) << error;
    // An alias may take the id of an existing model. The list then shows the model itself, once,
    // and not the alias.
    ASSERT_TRUE(models_->set_alias("org/Sliced-GGUF", "Qwen3-0.6B-GGUF", error)) << error;
    ASSERT_TRUE(models_->set_alias("later", "Missing-GGUF", error)) << error;

    const httplib::Response plain = call("GET", "/v1/models");
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.get_header_value("Content-Type"), "application/json");
    // httplib keeps repeated headers side by side, so a header set twice would show up here as 2.
    EXPECT_EQ(plain.get_header_value_count("Content-Type"), 1u);
    EXPECT_EQ(plain.body.find("{\"data\":["), 0u);
    const json list = json::parse(plain.body);
    EXPECT_EQ(list["object"], "list");
    // An alias named like a listed model is not listed again, and one whose
    // target is not downloaded is not listed at all.
    EXPECT_EQ(ids(list), (std::vector<std::string>{"Qwen3-0.6B-GGUF", "org/Sliced-GGUF", "fast"}));
    // An alias row has the alias as its id and its target's data in the rest.
    const json& alias = list["data"][2];
    EXPECT_EQ(alias["checkpoint"], "unsloth/Qwen3-0.6B-GGUF:Q4_0");
    EXPECT_EQ(alias["created"], 1234567890);
    EXPECT_EQ(alias["owned_by"], "nimbari");
    EXPECT_FALSE(alias["checkpoint_status"][0].contains("path"));

    const json all = call_json("GET", "/v1/models?show_all=true&include_paths=true");
    // Models first, then aliases, each group in byte order, which puts capitals before small
    // letters: "Qwen3" comes before "org".
    EXPECT_EQ(ids(all),
              (std::vector<std::string>{"Missing-GGUF", "Qwen3-0.6B-GGUF", "org/Sliced-GGUF", "fast", "later"}));
    EXPECT_FALSE(all["data"][0]["downloaded"]);
    // Asking for paths does not give one to a model that is not downloaded. The files route
    // differs and does name the expected path.
    EXPECT_FALSE(all["data"][0]["checkpoint_status"][0].contains("path"));
    EXPECT_TRUE(all["data"][1]["downloaded"]);
    EXPECT_EQ(all["data"][1]["checkpoint_status"][0]["path"], (dir_ / "files" / "Qwen3-0.6B-GGUF.gguf").string());
}

// Each step changes one thing a row depends on: a file, an alias, the configured context or the
// loaded model. same() then compares the served bytes with a list built from scratch, so a stale
// row from an earlier request shows at once. The expectation after it makes sure that the step
// really changed something.
TEST_F(ModelRoutesTest, ModelListStaysByteForByteTheModelObjectsThroughChangesWithinOneModelSet) {
    std::string error;
    ASSERT_TRUE(models_->set_alias("fast", "Qwen3-0.6B-GGUF", error)) << error;
    same("first");
    // Nothing changed since the first call, so this covers a repeated request.
    same("again");

    const fs::path sliced = dir_ / "files" / "org_Sliced-GGUF.gguf";
    fs::remove(sliced);
    // The model stays in the list because its name is still in the downloaded set; only the
    // presence of its file turns false.
    EXPECT_FALSE(row(same("a checkpoint file removed"), "org/Sliced-GGUF")["checkpoint_status"][0]["present"]);
    write_file(sliced, "GGUF5678");
    EXPECT_TRUE(row(same("the file back"), "org/Sliced-GGUF")["checkpoint_status"][0]["present"]);

    ASSERT_TRUE(models_->set_alias("slim", "org/Sliced-GGUF", error)) << error;
    EXPECT_FALSE(row(same("an alias added"), "slim").is_null());

    config_.apply_set_request({{"ctx_size", 16384}}, [](const json&) {});
    // This model has no context of its own, so it shows the configured one.
    EXPECT_EQ(row(same("the configured context changed"), "Qwen3-0.6B-GGUF")["context_length"], 16384);

    router_->load_model("Qwen3-0.6B-GGUF", models_->get_model_info("Qwen3-0.6B-GGUF"),
                        nimbo::models::RecipeOptions("llamacpp", {{"ctx_size", 2048}}));
    const json loaded = same("a model loaded with its own context");
    // The context of the running model outranks the configured 16384. The alias row must follow
    // its target, and both fall back once the model is unloaded.
    EXPECT_EQ(row(loaded, "Qwen3-0.6B-GGUF")["context_length"], 2048);
    EXPECT_EQ(row(loaded, "fast")["context_length"], 2048);
    router_->unload_model("Qwen3-0.6B-GGUF");
    EXPECT_EQ(row(same("unloaded"), "fast")["context_length"], 16384);
}

// The kinds of list the route serves: the downloaded models, every model, every model with its paths.
constexpr nimbo::ListedModels kListKinds[] = {{}, {.show_all = true}, {.show_all = true, .include_paths = true}};

// Runs of requests, each counted: none stats a file, and one at least takes no
// lock. Only a request that finds the kernel's reports of a change in a folder
// above the files (another program's file in /tmp, say) takes the watch's lock
// to read them; the lists are checked against `expected` afterwards.
void expect_no_lock_and_no_stat(const std::function<std::shared_ptr<const std::string>()>& request,
                                const std::string& expected, const std::string& what) {
    // -1 means that no run has finished. It also differs from 0, so the loop starts.
    int64_t fewest_locks = -1;
    // Ends at the first run without a lock. Up to 20 runs are allowed, because an unrelated file
    // change may make a single run take one.
    for (int run = 0; run < 20 && fewest_locks != 0; ++run) {
        // Sized before counting starts, and compared only after the tally, so the work of the test
        // itself is not counted.
        std::vector<std::shared_ptr<const std::string>> bodies(100);
        nimbo::testing::CallTally tally;
        {
            nimbo::testing::CallCounts counts;
            for (auto& body : bodies) body = request();
            tally = counts.tally();
        }
        // Unlike the locks, this has to hold in every run.
        EXPECT_EQ(tally.stats, 0) << what;
        // The first run replaces the -1; later runs can only lower the number.
        fewest_locks = fewest_locks < 0 ? tally.locks : std::min(fewest_locks, tally.locks);
        for (const auto& body : bodies) ASSERT_EQ(*body, expected) << what;
    }
    EXPECT_EQ(fewest_locks, 0) << what << ": the fewest locks 100 requests took";
}

TEST_F(ModelRoutesTest, AModelListThatStaysTheSameIsHandedOutWithoutALockOrAFileStat) {
    std::string error;
    ASSERT_TRUE(models_->set_alias("fast", "Qwen3-0.6B-GGUF", error)) << error;
    // A loaded model makes the list depend on the router as well, so the fast path is tested with
    // that state present.
    router_->load_model("Qwen3-0.6B-GGUF", models_->get_model_info("Qwen3-0.6B-GGUF"),
                        nimbo::models::RecipeOptions("llamacpp", {{"ctx_size", 2048}}));
    // A list object of the test's own, used directly instead of through the route, so that only
    // its work is counted.
    nimbo::ModelList list;
    for (const nimbo::ListedModels& which : kListKinds) {
        const std::string expected = reference_list(which.show_all, which.include_paths);
        // The first call may do the work of building the list; the counting below starts after it.
        EXPECT_EQ(*list.body(*view_, which), expected);
        expect_no_lock_and_no_stat([&] { return list.body(*view_, which); }, expected,
                                   std::string("show_all ") + (which.show_all ? "true" : "false") + ", include_paths " +
                                       (which.include_paths ? "true" : "false"));
    }
}

// Eight threads keep asking for the list while the main thread makes three changes. Each reader
// notes every list that differs from its previous one. Afterwards those notes must be found in the
// recorded states without ever going backwards, though a reader may miss a state in between.
TEST_F(ModelRoutesTest, ReadersOfTheModelListGetWholeListsInTheOrderTheModelsChanged) {
    nimbo::ModelList list;
    std::vector<std::string> states = {reference_list(false, false)};
    EXPECT_EQ(*list.body(*view_, {}), states[0]);
    constexpr int kReaders = 8;
    // Each reader's bodies, each one other than the one before it.
    std::vector<std::vector<std::string>> seen(kReaders);
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (auto& bodies : seen) {
        readers.emplace_back([&] {
            while (!stop) {
                // The shared pointer keeps this text alive even if the list moves on to a newer
                // one during the comparison.
                const auto body = list.body(*view_, {});
                if (bodies.empty() || bodies.back() != *body) bodies.push_back(*body);
            }
        });
    }
    // Each change gives a list unlike all earlier ones. Unloading brings back the first context,
    // but the file is gone by then, so the last state differs from the first.
    const std::function<void()> changes[] = {
        [&] {
            router_->load_model("Qwen3-0.6B-GGUF", models_->get_model_info("Qwen3-0.6B-GGUF"),
                                nimbo::models::RecipeOptions("llamacpp", {{"ctx_size", 2048}}));
        },
        [&] { fs::remove(dir_ / "files" / "org_Sliced-GGUF.gguf"); },
        [&] { router_->unload_model("Qwen3-0.6B-GGUF"); },
    };
    for (const auto& change : changes) {
        // Gives the readers time to see the current state. The order check does not depend on it,
        // as skipped states are allowed.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        change();
        // Only this thread touches `states` while the readers run. The entry is built after the
        // change, so it is what the next request has to return.
        states.push_back(reference_list(false, false));
        // The first request after the change shows it.
        EXPECT_EQ(*list.body(*view_, {}), states.back()) << states.size() - 1;
    }
    // Lets every reader fetch the final state before it stops, which the last expectation below
    // relies on.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    stop = true;
    for (auto& reader : readers) reader.join();
    // If two states had the same text, a list could not be assigned to one of them and the order
    // check would prove nothing.
    ASSERT_EQ(std::set<std::string>(states.begin(), states.end()).size(), states.size());
    for (const auto& bodies : seen) {
        auto at = states.begin();
        for (const std::string& body : bodies) {
            // The search starts at the state found last, not at the beginning, so a reader that
            // went from a new list back to an older one gets no match.
            const auto found = std::find(at, states.end(), body);
            ASSERT_NE(found, states.end())
                << "a list of no state, or of one before a state the reader had seen: " << body;
            at = found;
        }
        EXPECT_EQ(bodies.back(), states.back());
    }
}

// Enough models that the list's rows are worked out by several threads; every
// third is not downloaded, and two carry saved contexts of their own.
ModelSet large_set() {
    ModelSet set;
    json catalog = json::object();
    // 600 models, of which the 200 with a number divisible by 3 get neither a file nor a
    // downloaded mark.
    for (int i = 0; i < 600; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "Model-%04d-GGUF", i);
        catalog[name] = {
            {"checkpoint", std::string("org/") + name + ":Q4_0"}, {"recipe", "llamacpp"}, {"labels", {"chat"}}};
        if (i % 3 == 0) continue;
        set.files[std::string(name) + ".gguf"] = "GGUF";
        set.downloaded.insert(name);
    }
    set.catalog = catalog.dump();
    // Saved options are stored under "builtin." plus the name. 7 and 401 are not divisible by 3,
    // so both models are downloaded as well.
    set.saved_options = {{"builtin.Model-0007-GGUF", {{"ctx_size", 2048}}},
                         {"builtin.Model-0401-GGUF", {{"ctx_size", 1024}}}};
    return set;
}

class LargeModelSetRoutesTest : public ModelRoutesTest {
protected:
    // The set goes through the base constructor because the files must exist before the manager
    // and router are built there.
    LargeModelSetRoutesTest() : ModelRoutesTest(large_set()) {}
};

// Repeats the comparison on a list big enough to be split up. Rows with values of their own, at 7
// and 401, would expose a result stored in the wrong place or taken from a neighbour.
TEST_F(LargeModelSetRoutesTest, ModelListWorkedOutBySeveralThreadsStaysByteForByteTheModelObjects) {
    std::string error;
    ASSERT_TRUE(models_->set_alias("seven", "Model-0007-GGUF", error)) << error;
    const json first = same("first");
    // All 600 models and the one alias.
    EXPECT_EQ(first["data"].size(), 601u);
    EXPECT_EQ(row(first, "Model-0007-GGUF")["context_length"], 2048);
    EXPECT_EQ(row(first, "seven")["context_length"], 2048);
    EXPECT_EQ(row(first, "Model-0401-GGUF")["context_length"], 1024);
    // Neither model has saved options, so both must show the common default, although number 7
    // close by has its own context.
    EXPECT_EQ(row(first, "Model-0008-GGUF")["context_length"], row(first, "Model-0010-GGUF")["context_length"]);
    same("again");

    // 500 is not divisible by 3, so this model had a file to lose.
    fs::remove(dir_ / "files" / "Model-0500-GGUF.gguf");
    EXPECT_FALSE(row(same("a file removed"), "Model-0500-GGUF")["checkpoint_status"][0]["present"]);
}

// A model manager with one row whose registry text no registry knows.
class OneBadRowModels : public nimbo::ModelManager {
public:
    OneBadRowModels() {
        // "bad" sorts before "good", so the failing row comes first and the test shows that the
        // rows after it are still produced.
        models_["bad"] = ModelInfo{.name = "bad", .registry_source = "gitlab", .downloaded = true};
        models_["good"] = ModelInfo{.name = "good", .registry_source = "modelscope", .downloaded = true};
    }
    bool model_exists(const std::string& name) const override { return models_.count(name) > 0; }
    std::optional<std::string> resolve_alias(const std::string&) const override { return std::nullopt; }
    std::string resolve_requested_name(const std::string& name) const override { return name; }
    ModelInfo get_model_info(const std::string& name) const override { return models_.at(name); }
    std::map<std::string, ModelInfo> get_downloaded_models() const override { return models_; }

private:
    std::map<std::string, ModelInfo> models_;
};

TEST(ModelListRoute, LeavesOutARowThatCannotBecomeAModelObject) {
    OneBadRowModels models;
    // There is no router here; the view has to build its rows without one.
    nimbo::ModelJsonView view(models, nullptr);
    nimbo::ServerContext ctx;
    ctx.model_manager = &models;
    ctx.model_json_view = &view;
    nimbo::RouteRegistry registry;
    nimbo::register_openai_model_routes(registry, &ctx);
    httplib::Request request;
    request.method = "GET";
    request.path = "/api/v1/models";
    httplib::Response response;
    LogCapture log;
    // Dispatched directly, as this test does not use the fixture; the body therefore has to be
    // read from its provider by hand below.
    ASSERT_TRUE(registry.dispatch(request, response));
    read_provided_body(response);

    EXPECT_EQ(response.status, 200);
    const json list = json::parse(response.body);
    ASSERT_EQ(list["data"].size(), 1u);
    EXPECT_EQ(list["data"][0]["id"], "good");
    EXPECT_EQ(list["data"][0]["source"], "modelscope");
    // Dropping a row must not go unnoticed: the warning has to name the model and the reason, and
    // it may stand anywhere among the records.
    bool warned = false;
    for (const auto& record : log.records()) {
        warned |=
            record.severity == nimbo::log::Severity::Warning &&
            record.message.find("Model 'bad' is left out of the model list: Unsupported model source 'gitlab'") == 0;
    }
    EXPECT_TRUE(warned);
}

// A collection's member may be named as the model set resolves names: the
// bare name of a model in the extra models directory counts as that model.
TEST_F(ModelRoutesTest, ACollectionIsDownloadedWhenEveryMemberItNamesIs) {
    // The file adds the model listed as "tiny". The downloaded set knows it as "extra.tiny", so
    // both spellings must lead to the same model.
    write_file(dir_ / "extra" / "tiny.gguf", "GGUF");
    models_->set_extra_models_dir((dir_ / "extra").string());
    // One collection uses the bare name, one the prefixed name beside a downloaded model, and one
    // includes a model that is not downloaded, which makes the whole collection count as not
    // downloaded.
    const json kits = {{"user.Bare", {"tiny"}},
                       {"user.Scoped", {"extra.tiny", "Qwen3-0.6B-GGUF"}},
                       {"user.Partly", {"tiny", "Missing-GGUF"}}};
    for (const auto& [name, components] : kits.items())
        models_->register_model_definition(name, {{"recipe", "collection.omni"}, {"components", components}},
                                           {.allow_without_checkpoint = true, .is_admin = true});

    const json all = call_json("GET", "/v1/models?show_all=true");
    std::map<std::string, bool> downloaded;
    for (const json& model : all["data"]) downloaded[model["id"]] = model["downloaded"];
    // The whole map is compared, so an unexpected or missing row fails as well.
    EXPECT_EQ(downloaded, (std::map<std::string, bool>{{"tiny", true},
                                                       {"Missing-GGUF", false},
                                                       {"Qwen3-0.6B-GGUF", true},
                                                       {"org/Sliced-GGUF", true},
                                                       {"user.Bare", true},
                                                       {"user.Scoped", true},
                                                       {"user.Partly", false}}));
}

TEST_F(ModelRoutesTest, ModelDetailResolvesNamesAndAnswersUnknownIdsWithTheLoadersNotFound) {
    std::string error;
    ASSERT_TRUE(models_->set_alias("fast", "Qwen3-0.6B-GGUF", error)) << error;
    // The detail route drops the ":latest" suffix and, in the next line, a leading blank, and
    // answers with the plain id.
    EXPECT_EQ(call_json("GET", "/v1/models/Qwen3-0.6B-GGUF:latest")["id"], "Qwen3-0.6B-GGUF");
    EXPECT_EQ(call_json("GET", "/v1/models/ Qwen3-0.6B-GGUF")["id"], "Qwen3-0.6B-GGUF");
    const json alias = call_json("GET", "/v0/models/fast");
    // The answer keeps the alias as its id and takes the rest from the target.
    EXPECT_EQ(alias["id"], "fast");
    EXPECT_EQ(alias["checkpoint"], "unsloth/Qwen3-0.6B-GGUF:Q4_0");
    // Ids holding a slash reach the detail route; followed by /files, the files route.
    EXPECT_EQ(call_json("GET", "/api/v0/models/org/Sliced-GGUF")["id"], "org/Sliced-GGUF");
    EXPECT_EQ(call_json("GET", "/api/v0/models/org/Sliced-GGUF/files")["model_id"], "org/Sliced-GGUF");

    const json unknown = call_json("GET", "/v1/models/nothing");
    EXPECT_EQ(last_status_, 404);
    EXPECT_EQ(unknown["error"]["code"], "model_not_found");
    // The id is passed to the loader's error as the client wrote it.
    EXPECT_EQ(unknown["error"]["requested_model"], "nothing");
}

TEST_F(ModelRoutesTest, ModelFilesListsEachFileAndRefusesAliasesAndUntrimmedIds) {
    // The 8 is the length of "GGUF0123" in small_set().
    const json files = call_json("GET", "/v1/models/Qwen3-0.6B-GGUF/files");
    EXPECT_EQ(files, json::parse(R"({"model_id": "Qwen3-0.6B-GGUF",
        "files": [{"name": "Qwen3-0.6B-GGUF.gguf", "role": "main", "size_bytes": 8, "exists": true}]})"));

    // A file that is not there is still listed, with size 0, and its path says where it would be.
    const json missing = call_json("GET", "/v1/models/Missing-GGUF/files?include_paths=true");
    EXPECT_EQ(missing["files"][0]["exists"], false);
    EXPECT_EQ(missing["files"][0]["size_bytes"], 0);
    EXPECT_EQ(missing["files"][0]["path"], (dir_ / "files" / "Missing-GGUF.gguf").string());

    std::string error;
    ASSERT_TRUE(models_->set_alias("fast", "Qwen3-0.6B-GGUF", error)) << error;
    // The detail route accepts both of these; the files route wants the exact id of a model.
    for (const std::string id : {"fast", " Qwen3-0.6B-GGUF"}) {
        const json refused = call_json("GET", "/v1/models/" + id + "/files");
        EXPECT_EQ(last_status_, 404) << id;
        EXPECT_EQ(refused["error"]["code"], "model_not_found") << id;
    }
}

// One sequence in which each step builds on the file left by the one before, so the order of the
// requests matters: dry run, save, merge, remove one option, reset.
TEST_F(ModelRoutesTest, OptionsRoundTripThroughTheSavedOptionsFile) {
    const json before = call_json("GET", "/v1/models/Qwen3-0.6B-GGUF/options");
    EXPECT_EQ(last_status_, 200);
    EXPECT_EQ(before["saved"], json::object());
    EXPECT_EQ(before["recipe"], "llamacpp");
    EXPECT_EQ(before["effective"]["model_name"], "Qwen3-0.6B-GGUF");
    EXPECT_FALSE(before["effective"].contains("pinned"));

    // A dry run works out the resulting values but saves nothing: `saved` stays empty and the
    // options file is not even created.
    const json dry = call_json("POST", "/v1/models/Qwen3-0.6B-GGUF/options", R"({"ctx_size": 4096, "dry_run": true})");
    EXPECT_EQ(last_status_, 200);
    EXPECT_EQ(dry["effective"]["ctx_size"], 4096);
    EXPECT_EQ(dry["resolved_ctx_size"], 4096);
    EXPECT_EQ(dry["saved"], json::object());
    EXPECT_FALSE(fs::exists(dir_ / "config" / "recipe_options.json"));

    const json saved = call_json("POST", "/v1/models/Qwen3-0.6B-GGUF:latest/options",
                                 R"({"ctx_size": 8192, "llamacpp_device": "auto", "model_name": "other"})");
    EXPECT_EQ(last_status_, 200);
    // The answer repeats the name as requested, suffix included, while the file uses the resolved
    // model's key. The model_name member of the body is not stored as an option.
    EXPECT_EQ(saved["model_name"], "Qwen3-0.6B-GGUF:latest");
    EXPECT_EQ(saved_file(),
              json::parse(R"({"builtin.Qwen3-0.6B-GGUF": {"ctx_size": 8192, "llamacpp_device": "auto"}})"));
    const json read = call_json("GET", "/v1/models/Qwen3-0.6B-GGUF/options");
    EXPECT_EQ(read["saved"], json::parse(R"({"ctx_size": 8192, "llamacpp_device": "auto"})"));
    EXPECT_EQ(read["resolved_ctx_size"], 8192);
    EXPECT_EQ(call_json("GET", "/v1/models/Qwen3-0.6B-GGUF")["recipe_options"]["ctx_size"], 8192);

    // Automatic values erase an option; ctx_size -1 is kept as automatic.
    call_json("POST", "/v1/models/Qwen3-0.6B-GGUF/options", R"({"ctx_size": -1, "llamacpp_backend": "auto"})");
    // A post merges with what is saved: ctx_size is replaced, the automatic backend leaves no
    // entry, and llamacpp_device from the earlier post remains.
    EXPECT_EQ(saved_file()["builtin.Qwen3-0.6B-GGUF"], json::parse(R"({"ctx_size": -1, "llamacpp_device": "auto"})"));
    call_json("POST", "/v1/models/Qwen3-0.6B-GGUF/options", R"({"ctx_size": null})");
    // A null removes just the option it names.
    EXPECT_EQ(saved_file()["builtin.Qwen3-0.6B-GGUF"], json::parse(R"({"llamacpp_device": "auto"})"));

    const json reset = call_json("DELETE", "/v1/models/Qwen3-0.6B-GGUF/options");
    EXPECT_EQ(last_status_, 200);
    EXPECT_EQ(reset["saved"], json::object());
    // Accepts either a removed entry or an empty one; both mean that nothing is saved for the
    // model.
    EXPECT_EQ(saved_file().value("builtin.Qwen3-0.6B-GGUF", json::object()), json::object());

    call_json("GET", "/v1/models/nothing/options");
    EXPECT_EQ(last_status_, 404);
}

// The ctx_size rows stand on both sides of the allowed -1. In the row with three bad members
// "bogus" is the one reported, though "zzz" comes first in the text; parsed JSON objects iterate
// in key order. The backend arguments get 403 because the fixture sets no middleware that could
// grant admin rights.
TEST_F(ModelRoutesTest, OptionsPostRefusesBadMembersAndSavesNothing) {
    struct Case {
        const char* body;
        int status;
        const char* error;
    };
    const Case cases[] = {
        {R"({"ctx_size": 0})", 400, "'ctx_size' must be a positive whole number, or -1 to size it automatically"},
        {R"({"ctx_size": -2})", 400, "'ctx_size' must be a positive whole number, or -1 to size it automatically"},
        {R"({"evict_idle_timeout": "soon"})", 400, "Invalid type for option 'evict_idle_timeout'"},
        {R"({"evict_idle_timeout": 2.5})", 400, "'evict_idle_timeout' must be a whole number"},
        {R"({"pinned": true})", 400, "'pinned' applies to a running model; use /v1/load or /internal/pin"},
        {R"({"zzz": 1, "bogus": 1, "ctx_size": 0})", 400, "Unknown option 'bogus' for recipe 'llamacpp'"},
        {R"({"llamacpp_args": "-np 2"})", 403,
         "Admin authorization is required to change backend arguments or collection manifest sources"},
    };
    for (const Case& c : cases) {
        const json answer = call_json("POST", "/v1/models/Qwen3-0.6B-GGUF/options", c.body);
        EXPECT_EQ(last_status_, c.status) << c.body;
        EXPECT_EQ(answer["error"], c.error) << c.body;
    }
    const json typed = call_json("POST", "/v1/models/Qwen3-0.6B-GGUF/options", R"({"ctx_size": "big"})");
    EXPECT_EQ(last_status_, 400);
    // A value of the wrong type for ctx_size is answered with a code at the top level, so it is
    // checked apart from the table.
    EXPECT_EQ(typed["code"], "invalid_argument");
    // The file did not exist at the start, so its absence shows that none of the refused posts
    // wrote anything.
    EXPECT_FALSE(fs::exists(dir_ / "config" / "recipe_options.json"));
}

TEST_F(ModelRoutesTest, OptionsPostRefusesBackendFlagsThatReachFilesOrTheAddressAndKeepsTheFile) {
    // An admin (no admin key set) may save backend arguments, but not these.
    ::unsetenv("NIMBARI_ADMIN_API_KEY");
    nimbo::RequestMiddleware middleware(&config_, &registry_);
    // With a middleware in the context the request can count as an admin's, which the previous
    // test lacked. What is refused below is therefore refused for the flags, not for missing
    // rights.
    ctx_.middleware = &middleware;
    // An accepted post comes first, so that there is a file whose bytes can be compared after the
    // refusals.
    call_json("POST", "/v1/models/Qwen3-0.6B-GGUF/options", R"({"ctx_size": 4096, "llamacpp_args": "-t 2"})");
    ASSERT_EQ(last_status_, 200);
    const std::string before = nimbo::testing::read_file(dir_ / "config" / "recipe_options.json");
    // The flag is recognised with its value after a blank or after "=". One forbidden flag refuses
    // the whole post, including the valid ctx_size beside it, and a dry run is refused in the same
    // way.
    const std::pair<json, std::string> cases[] = {
        {{{"llamacpp_args", "--path /etc"}}, "'llamacpp_args' cannot hold '--path': "},
        {{{"llamacpp_args", "-t 2 --log-file=/home/u/.bashrc"}}, "'llamacpp_args' cannot hold '--log-file': "},
        {{{"ctx_size", 2048}, {"llamacpp_args", "--rpc 10.0.0.2:50052 --api-key k"}},
         "'llamacpp_args' cannot hold '--api-key': "},
        {{{"llamacpp_args", "--port 9000"}, {"dry_run", true}}, "'llamacpp_args' cannot hold '--port': "},
    };
    for (const auto& [body, error] : cases) {
        const json answer = call_json("POST", "/v1/models/Qwen3-0.6B-GGUF/options", body.dump());
        EXPECT_EQ(last_status_, 400) << body;
        // Only the part up to the colon is compared; the explanation after it is left open.
        EXPECT_EQ(answer.value("error", "").rfind(error, 0), 0u) << body << answer;
    }
    EXPECT_EQ(nimbo::testing::read_file(dir_ / "config" / "recipe_options.json"), before);
    // Workers of the user's own on other machines stay allowed.
    call_json("POST", "/v1/models/Qwen3-0.6B-GGUF/options", R"({"llamacpp_args": "--rpc 10.0.0.2:50052"})");
    EXPECT_EQ(last_status_, 200);
    // The same --rpc argument stood in a refused row above, which shows that --api-key alone was
    // the reason there.
    EXPECT_EQ(saved_file()["builtin.Qwen3-0.6B-GGUF"]["llamacpp_args"], "--rpc 10.0.0.2:50052");
    // The middleware is local to this test and the context outlives it, so the pointer is cleared
    // before the test ends.
    ctx_.middleware = nullptr;
}

TEST_F(ModelRoutesTest, RoutesAreDescribedInRegistrationOrder) {
    std::vector<std::string> route_ids;
    for (const auto& route : registry_.describe_all()) route_ids.push_back(route["id"]);
    // The detail route is last: it accepts ids holding slashes, so a path ending in /files or
    // /options would fit it too, and the more specific routes have to come before it.
    EXPECT_EQ(route_ids, (std::vector<std::string>{"openai.models", "openai.models_id_files",
                                                   "openai.models_id_options_get", "openai.models_id_options_post",
                                                   "openai.models_id_options_delete", "openai.models_id"}));
}

}  // namespace
