// The backends route group and system-info over a real backend manager (on
// the loopback release host), cloud provider registry (with the loopback
// provider) and model manager, dispatched in process.

#include "server/routes/nimbari/backends/backend_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <future>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "server/backends/backend_manager.h"
#include "server/backends/install/version_pins.h"
#include "server/core/route_registry.h"
#include "server/models/catalog_model_manager.h"
#include "server/models/cloud/cloud_providers.h"
#include "server/routes/nimbari/system/system_routes.h"
#include "server/services/download_manager.h"
#include "server/system_info/backend_support.h"
#include "server/system_info/gpu_family.h"
#include "server/utils/http/client_probe.h"
#include "tests/backends/install/install_host.h"
#include "tests/support/cloud_provider.h"
#include "tests/support/event_sink.h"
#include "tests/support/fixed_system_info.h"
#include "tests/support/log_capture.h"

namespace nimbo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::read_file;
using testing::write_file;

// Drives the backend, cloud and system-info routes through the registry without a socket, on top
// of real managers. The constructor writes a resource list and a version file into a temporary
// directory, builds the managers on them and hands their addresses to the routes through one
// shared context. Releases and cloud models come from loopback hosts, so an install really
// downloads and unpacks an archive. Most tests send a request with post() and then look at
// status_, at the files on disk or at the managers themselves.
class BackendRoutesTest : public ::testing::Test {
protected:
    BackendRoutesTest()
        : system_info_([] { return std::make_unique<testing::FixedSystemInfo>(); }, build_recipes_info) {
        host_.configure({});
        provider_.use_in_this_process();
        write_file(dir_ / "resources" / "server_models.json", "{}");
        // The file pins a single backend, llamacpp on cpu. A test that needs another pin brings
        // its own version file and manager.
        write_file(dir_ / "versions.json", json{{"llamacpp", {{"cpu", pin_}}}}.dump());
        ModelManagerOptions options;
        options.cache_dir = (dir_ / "cache").string();
        options.config_dir = (dir_ / "config").string();
        options.resources_dir = (dir_ / "resources").string();
        // The model manager and the routes share one provider registry, which is how a provider
        // installed over a route gets its models listed by the manager.
        options.cloud_providers = &providers_;
        // A fixed 64 GB keeps the model list independent of the memory of the machine that runs
        // the tests.
        options.host_availability = [] {
            models::HostAvailability host;
            host.system_ram_gb = 64;
            return host;
        };
        models_ = std::make_unique<CatalogModelManager>(std::move(options));
        backends_ = std::make_unique<BackendManager>((dir_ / "versions.json").string());
        // Installs run as jobs of the download manager, and the runner returns when the job has
        // ended. This is what lets tests find an install under its job id in downloads_.
        backends_->set_job_runner([this](const std::string& id, const std::string& kind, const std::string& label,
                                         const BackendManager::JobBody& body, const std::atomic<bool>* cancel) {
            downloads_.run_and_wait({.id = id, .type = kind, .name = label}, body, cancel);
        });
        fs::create_directories(dir_ / "config");
        // The context is filled in before the routes are registered. The routes keep its address,
        // so a test can swap a manager later and the next request uses the new one.
        ctx_.config_dir = (dir_ / "config").string();
        ctx_.cloud_providers = &providers_;
        ctx_.model_manager = models_.get();
        ctx_.backend_manager = backends_.get();
        ctx_.download_manager = &downloads_;
        ctx_.config = host_.config.get();
        register_backend_routes(registry_, &ctx_);
        register_system_routes(registry_, &ctx_);
    }
    // A test may end with a job still running. Shutting down here, in the destructor's body,
    // happens while the managers, the context and the release host still exist.
    ~BackendRoutesTest() override { downloads_.shutdown(); }

    // Dispatches straight to the handler and expects a route to match. A null body leaves the
    // request body unset, and the default caller is one that does not cancel.
    httplib::Response call(const std::string& method, const std::string& path, const json& body = nullptr,
                           const CallRecord& caller = CallRecord::none()) {
        httplib::Request request;
        request.method = method;
        request.path = path;
        if (!body.is_null()) request.body = body.dump();
        httplib::Response response;
        EXPECT_TRUE(registry_.dispatch(request, response, caller)) << method << " " << path;
        return response;
    }
    // Parses the body at once, so it suits answers that are complete on return. A streamed install
    // has to go through call(), since its events come from the content provider.
    json post(const std::string& path, const json& body) {
        const httplib::Response response = call("POST", path, body);
        status_ = response.status;
        return json::parse(response.body);
    }
    // Forces the cloud backend but sets the provider by emplace(), which keeps a name already in
    // the body: {"provider": "plain"} stays plain, and a body without one gets acme.
    json install_provider(json body) {
        body["backend"] = "cloud";
        body.emplace("provider", "acme");
        return post("/v1/install", body);
    }
    json config_file() { return json::parse(read_file(dir_ / "config" / "config.json")); }
    // Whether the release host was asked for the asset within a minute.
    bool archive_requested(const std::string& asset) {
        // 3000 rounds of 20 ms make the minute.
        for (int i = 0; i < 3000; ++i) {
            for (const json& seen : host_.releases.requests())
                if (seen["route"] == "download" && seen["target"].get<std::string>().ends_with(asset)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Publishes the pinned llamacpp cpu release; returns its asset's name.
    std::string publish_cpu_release() {
        // Incompressible bytes, so that the download reports progress before it ends.
        std::mt19937 random(7);
        // 2 << 20 is 2 MiB. The generator has a fixed seed, so the archive is the same on each
        // run.
        std::string noise(2 << 20, '\0');
        for (char& c : noise) c = static_cast<char>(random());
        // The name has to equal the one the installer derives from the pin for this platform, or
        // the download would not find the asset.
        const std::string asset = "llama-" + pin_ + "-bin-ubuntu-x64.zip";
        host_.releases.asset(
            "ggml-org/llama.cpp", pin_, asset,
            testing::make_archive(asset, {{"build/bin/llama-server", testing::fake_executable_script(), true},
                                          {"build/bin/noise.bin", noise}}));
        return asset;
    }

    // Declared first and so destroyed last: the release host outlives the managers that download
    // from it.
    testing::InstallHost host_;
    // The shipped pin, which system information compares the installed version with.
    const std::string pin_ = backends::get_pinned_backend_version("llamacpp", "cpu");
    testing::ScopedSystemInfo system_info_;
    testing::FakeCloudProvider provider_;
    testing::ScopedTempDir dir_;
    CloudProviderRegistry providers_;
    std::unique_ptr<CatalogModelManager> models_;
    std::unique_ptr<BackendManager> backends_;
    DownloadManager downloads_;
    ServerContext ctx_;
    RouteRegistry registry_;
    // The HTTP status of the latest post(). A direct call() leaves it as it was.
    int status_ = 0;
};

TEST_F(BackendRoutesTest, ACloudInstallDiscoversTheModelsAndKeepsTheKeyOffDiskAndOutOfSystemInfo) {
    // Capturing starts before the install, so the search for the key at the end covers what the
    // install logged.
    testing::LogCapture log;
    const json installed = install_provider({{"base_url", provider_.base_url()}, {"api_key", provider_.key()}});
    ASSERT_EQ(status_, 200) << installed.dump();
    EXPECT_EQ(installed["models_discovered"], 1);
    // A key can come from the environment or be held in memory, and the two are reported apart,
    // without the key's text.
    EXPECT_EQ(installed["auth_state"], json({{"env_var_set", false}, {"runtime_key_set", true}}));
    EXPECT_FALSE(installed.contains("warnings"));
    EXPECT_TRUE(models_->model_exists("acme.gpt-4o-mini"));
    // The whole record is compared, so an extra field, such as the key, would fail the test.
    EXPECT_EQ(config_file()["cloud_providers"],
              json::parse(R"([{"name": "acme", "allow_insecure_http": false, "base_url": ")" + provider_.base_url() +
                          R"("}])"));

    const httplib::Response info = call("GET", "/v1/system-info");
    EXPECT_EQ(info.status, 200) << info.body;
    const json providers = json::parse(info.body)["cloud"]["providers"];
    ASSERT_EQ(providers.size(), 1u);
    EXPECT_EQ(providers[0]["env_var"], "NIMBARI_ACME_API_KEY");
    EXPECT_EQ(providers[0]["models_discovered"], 1);
    // The key is looked for in the three places it could leak to: the system-info answer, the
    // config file and the log.
    for (const std::string& text : {info.body, read_file(dir_ / "config" / "config.json"), log.text()})
        EXPECT_THAT(text, Not(HasSubstr(provider_.key())));
}

TEST_F(BackendRoutesTest, AKeyNeverGoesToAPlainHttpUrlWithoutTheOptIn) {
    // Installed without a key first; the key is then given through the auth route and kept in
    // memory.
    install_provider({{"base_url", provider_.base_url()}});
    ASSERT_EQ(status_, 200);
    ASSERT_EQ(post("/v1/cloud/auth", {{"provider", "acme"}, {"api_key", provider_.key()}})["models_discovered"], 1);

    // The key held in memory would follow the provider to its new plain-HTTP address.
    const json moved = install_provider({{"base_url", "http://127.0.0.1:9/v1"}});
    EXPECT_EQ(status_, 400);
    EXPECT_EQ(moved["error"]["code"], "insecure_http_requires_opt_in");
    // The refused move changed nothing: the provider still has its earlier address.
    EXPECT_EQ(providers_.base_url("acme"), provider_.base_url());

    // The same move passes once the request opts in, and the answer carries warnings instead of an
    // error.
    const json opted = install_provider({{"base_url", "http://127.0.0.1:9/v1"}, {"allow_insecure_http", true}});
    EXPECT_EQ(status_, 200) << opted.dump();
    EXPECT_EQ(opted["warnings"].size(), 2u);

    // Credentials inside the URL are refused even though the scheme is https, so this check is
    // separate from the one for plain HTTP.
    const json with_user = install_provider({{"base_url", "https://user:pw@api.example/v1"}});
    EXPECT_EQ(status_, 400);
    EXPECT_THAT(with_user["error"]["message"].get<std::string>(), HasSubstr("user information"));
}

TEST_F(BackendRoutesTest, CloudAuthStoresChecksAndClearsTheKey) {
    // A key can be set for an installed provider only; an unknown name gives 404 and not a new
    // provider.
    EXPECT_EQ(post("/v1/cloud/auth", {{"provider", "acme"}, {"api_key", "k"}})["error"]["message"],
              "Cloud provider 'acme' is not installed");
    EXPECT_EQ(status_, 404);

    testing::FakeCloudProvider plain({.plain_http = true});
    // Installing at a plain-HTTP address without a key needs no opt-in. The refusal comes when a
    // key is about to be attached to it.
    install_provider({{"provider", "plain"}, {"base_url", plain.base_url()}});
    EXPECT_EQ(post("/v1/cloud/auth", {{"provider", "plain"}, {"api_key", plain.key()}})["error"]["code"],
              "insecure_http_requires_opt_in");
    const json stored =
        post("/v1/cloud/auth", {{"provider", "plain"}, {"api_key", plain.key()}, {"allow_insecure_http", true}});
    EXPECT_EQ(status_, 200) << stored.dump();
    EXPECT_EQ(stored["allow_insecure_http"], true);
    EXPECT_EQ(stored["models_discovered"], 1);
    // The opt-in given with the key is saved in the provider's record, so it reaches beyond this
    // one request.
    EXPECT_EQ(config_file()["cloud_providers"][0]["allow_insecure_http"], true);

    {
        // While the environment supplies the key, a key sent by request is a conflict and the
        // answer names the variable. The variable goes at the end of the block, so the steps after
        // it run without it.
        testing::ScopedEnv env("NIMBARI_PLAIN_API_KEY", std::string("from-env"));
        const json conflict = post("/v1/cloud/auth", {{"provider", "plain"}, {"api_key", "other"}});
        EXPECT_EQ(status_, 409);
        EXPECT_EQ(conflict["error"]["type"], "auth_conflict");
        EXPECT_EQ(conflict["error"]["env_var"], "NIMBARI_PLAIN_API_KEY");
    }

    // Clearing the key also takes the provider's models out of the model list.
    const json cleared = json::parse(call("DELETE", "/v1/cloud/auth/plain").body);
    EXPECT_EQ(cleared["cleared_runtime_key"], true);
    EXPECT_FALSE(models_->model_exists("plain.gpt-4o-mini"));
    // Clearing again is not an error; it reports that there was no key to clear.
    EXPECT_EQ(json::parse(call("DELETE", "/v1/cloud/auth/plain").body)["cleared_runtime_key"], false);
}

TEST_F(BackendRoutesTest, AProviderChangeThatCannotBeSavedFailsAndIsUndone) {
    // The existing config file is not valid JSON, so the provider list cannot be saved into it.
    write_file(dir_ / "config" / "config.json", "{ broken");
    const json failed = install_provider({{"base_url", provider_.base_url()}, {"api_key", provider_.key()}});
    EXPECT_EQ(status_, 500);
    // The error is a plain string here, not the object with code and message that the refusals of
    // a cloud request carry.
    EXPECT_THAT(failed["error"].get<std::string>(), HasSubstr("Failed to persist cloud_providers"));
    // Provider and key are both rolled back, so memory does not hold a provider that the config
    // file lacks.
    EXPECT_FALSE(providers_.has_provider("acme"));
    EXPECT_EQ(providers_.api_key("acme"), "");
}

TEST_F(BackendRoutesTest, UninstallingACloudProviderDropsItsModelsKeyAndRecord) {
    install_provider({{"base_url", provider_.base_url()}, {"api_key", provider_.key()}});
    const json removed = post("/v1/uninstall", {{"backend", "cloud"}, {"provider", "acme"}});
    EXPECT_EQ(status_, 200) << removed.dump();
    EXPECT_EQ(removed["models_evicted"], 1);
    // The list stays in the file as an empty array; the entry is removed, not the setting.
    EXPECT_EQ(config_file()["cloud_providers"], json::array());
    // The key goes with the provider, so installing the same name again does not pick up the old
    // one.
    EXPECT_FALSE(providers_.api_key_status("acme").runtime_key_set);
    EXPECT_EQ(post("/v1/uninstall", {{"backend", "cloud"}, {"provider", "acme"}})["error"]["message"],
              "Cloud provider 'acme' is not installed");
    EXPECT_EQ(status_, 404);
}

TEST_F(BackendRoutesTest, ABackendNameTheRecipeDoesNotDefineReachesNoDirectory) {
    // An installed backend whose marker file must survive the requests below.
    write_file(host_.bin() / "whispercpp" / "cpu" / "version.txt", "v1");
    // Joined to the install directory, "llamacpp" and "../.." would name the directory above it.
    // The names are therefore checked against the known recipes and backends before a path is
    // built from them.
    struct Case {
        const char* recipe;
        const char* backend;
        const char* error;
    } cases[] = {
        {"llamacpp", "../..", "Recipe 'llamacpp' has no backend '../..'"},
        {"no-such-recipe", "cpu", "Unknown recipe 'no-such-recipe'"},
        {"../whispercpp", "cpu", "Unknown recipe '../whispercpp'"},
    };
    for (const Case& c : cases) {
        // The three routes share the check, so the status and the text are the same whether the
        // request would delete, download or just resolve.
        for (const char* route : {"/v1/uninstall", "/v1/install", "/v1/install/dry-run"}) {
            const json refused = post(route, {{"recipe", c.recipe}, {"backend", c.backend}});
            EXPECT_EQ(status_, 400) << route << " " << refused.dump();
            EXPECT_EQ(refused["error"], c.error) << route;
        }
    }
    EXPECT_TRUE(fs::exists(host_.bin() / "whispercpp" / "cpu" / "version.txt"));
}

// Installs served in turn on one thread: each takes the source its own
// request names, and one that names none the setting's.
TEST_F(BackendRoutesTest, EachInstallDownloadsFromTheSourceItsRequestNames) {
    publish_cpu_release();
    // Counts what the mirror was asked for; adding the comparison adds 1 for a match and 0
    // otherwise.
    const auto mirror_requests = [this] {
        size_t n = 0;
        for (const json& seen : host_.releases.requests()) n += seen["route"] == "mirror";
        return n;
    };
    // The release is published on the release host and not on the mirror, so this install fails,
    // and the error names the mirror as the source that was tried.
    const json mirrored = post("/v1/install", {{"recipe", "llamacpp"}, {"backend", "cpu"}, {"source", "modelscope"}});
    EXPECT_EQ(status_, 500) << mirrored.dump();
    EXPECT_THAT(mirrored.dump(), HasSubstr("ModelScope mirror"));
    // Taken after the failed install. An unchanged count later shows that the second install did
    // not go to the mirror.
    const size_t asked = mirror_requests();

    // If the first request's source stayed behind on the thread, this install would fail in the
    // same way.
    const json installed = post("/v1/install", {{"recipe", "llamacpp"}, {"backend", "cpu"}});
    EXPECT_EQ(status_, 200) << installed.dump();
    EXPECT_EQ(read_file(host_.install_dir("llamacpp", "cpu") / "version.txt"), pin_);
    EXPECT_EQ(mirror_requests(), asked);
}

// Dry runs served in turn on one thread: each resolves for the architecture
// and source its own request names, and one that names neither for this host
// (which has no GPU of the maker) and the setting's source.
TEST_F(BackendRoutesTest, EachDryRunResolvesForItsOwnArchitectureAndSource) {
    // The fixture's version file does not pin this backend, so the test resolves against a manager
    // with a file of its own.
    write_file(dir_ / "gpu-versions.json", json{{"whispercpp", {{"tessar", "v1.8.2"}}}}.dump());
    BackendManager gpu_pins((dir_ / "gpu-versions.json").string());
    ctx_.backend_manager = &gpu_pins;
    // update() overwrites, so the recipe and the backend are fixed and the caller's body adds just
    // the architecture and the source.
    const auto dry_run = [this](json body) {
        body.update({{"recipe", "whispercpp"}, {"backend", "tessar"}});
        return post("/v1/install/dry-run", body);
    };
    const json kv601 = dry_run({{"arch", "kv601"}, {"source", "modelscope"}});
    ASSERT_EQ(status_, 200) << kv601.dump();
    // The file name carries the asset family of the architecture, not necessarily the name sent in
    // the request.
    const std::string kv601_asset = "whisper-v1.8.2-linux-tessar-" + tessar_asset_family("kv601") + ".zip";
    EXPECT_EQ(kv601["filename"], kv601_asset);
    // The shape of the URL tells the sources apart: a dataset path for the mirror, a release
    // download path for the default.
    EXPECT_THAT(kv601["url"].get<std::string>(), HasSubstr("/api/v1/datasets/"));

    const json kv40x = dry_run({{"arch", "kv40X"}});
    ASSERT_EQ(status_, 200) << kv40x.dump();
    const std::string kv40x_asset = "whisper-v1.8.2-linux-tessar-" + tessar_asset_family("kv40X") + ".zip";
    EXPECT_EQ(kv40x["filename"], kv40x_asset);
    EXPECT_THAT(kv40x["url"].get<std::string>(), HasSubstr("/releases/download/v1.8.2/" + kv40x_asset));

    // With no architecture named, the dry run judges this host and answers with the same
    // explanation that system information gives. An architecture left over from the requests above
    // would have resolved instead.
    const json here = dry_run(json::object());
    EXPECT_EQ(status_, 500) << here.dump();
    EXPECT_EQ(here, json({{"error", describe_incompatible_backend("whispercpp", "tessar")}}));
    // gpu_pins is local to this test, so the context goes back to the manager that the fixture
    // owns.
    ctx_.backend_manager = backends_.get();
}

TEST_F(BackendRoutesTest, InstallStreamedBlockingAndAsAJob) {
    const std::string asset = publish_cpu_release();

    // Streaming returns a response with a content provider. The test calls it by hand, as the HTTP
    // server would, and the sink collects the events.
    const httplib::Response streamed =
        call("POST", "/v1/install", {{"recipe", "llamacpp"}, {"backend", "cpu"}, {"stream", true}});
    ASSERT_TRUE(streamed.content_provider_);
    testing::EventSink sink;
    streamed.content_provider_(0, 0, sink.sink);
    EXPECT_THAT(sink.written, HasSubstr("event: progress"));
    EXPECT_THAT(sink.written, HasSubstr("event: complete"));
    EXPECT_THAT(sink.written, Not(HasSubstr("event: error")));
    // The version file holds the installed pin, which is what the installed state below is judged
    // by.
    EXPECT_EQ(read_file(host_.install_dir("llamacpp", "cpu") / "version.txt"), pin_);

    const json info = json::parse(call("GET", "/v1/system-info").body);
    const json& cpu = info["recipes"]["llamacpp"]["backends"]["cpu"];
    EXPECT_EQ(cpu["state"], "installed") << cpu.dump();
    EXPECT_EQ(cpu["download_filename"], asset);

    // The backend is already installed, so force is what makes this request go through an install
    // again. Without streaming, the answer comes when the install is over.
    const json done = post("/v1/install", {{"recipe", "llamacpp"}, {"backend", "cpu"}, {"force", true}});
    EXPECT_EQ(status_, 200) << done.dump();
    EXPECT_EQ(done, json({{"status", "success"}, {"recipe", "llamacpp"}, {"backend", "cpu"}}));

    // With subscribe set to false the request returns the job's description at once and the
    // install goes on in the background.
    const json job =
        post("/v1/install",
             {{"recipe", "llamacpp"}, {"backend", "cpu"}, {"stream", true}, {"subscribe", false}, {"force", true}});
    EXPECT_EQ(job["id"], "backend:llamacpp:cpu") << job.dump();
    EXPECT_EQ(job["type"], "backend");
    // Waits up to 1500 times 20 ms, or 30 seconds. After a timeout the status is not "completed",
    // so the check below fails.
    for (int i = 0; i < 1500 && downloads_.job_json("backend:llamacpp:cpu")["running"] == true; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(downloads_.job_json("backend:llamacpp:cpu")["status"], "completed");
}

// A job installs the backend while the release host holds its archive back for
// two minutes; a streamed install of the same backend waits for it, reporting
// nothing, and its client goes. The stream still notices and ends long before the job.
TEST_F(BackendRoutesTest, AWaitingStreamedInstallWhoseClientHasGoneEnds) {
    const std::string asset = publish_cpu_release();
    // The fault applies to a single download of this asset and holds it for 120,000 ms.
    host_.releases.add_fault({{"route", "download"}, {"path", asset}, {"delay_ms", 120000}, {"times", 1}});
    const json request = {{"recipe", "llamacpp"}, {"backend", "cpu"}, {"stream", true}};
    json job_request = request;
    job_request["subscribe"] = false;
    EXPECT_EQ(post("/v1/install", job_request)["status"], "downloading");
    // The job must be inside the held download before the stream starts; otherwise the stream
    // could become the one that downloads.
    ASSERT_TRUE(archive_requested(asset));

    testing::LogCapture log;
    const httplib::Response streamed = call("POST", "/v1/install", request);
    ASSERT_TRUE(streamed.content_provider_);
    testing::EventSink sink;
    // Set before the provider runs, so the client is gone from the very first check.
    sink.gone = true;
    // Runs on another thread so that the wait can be limited. The future is declared last and its
    // destructor waits for the task, which keeps the sink and the response alive for as long as
    // the task uses them.
    auto running = std::async(std::launch::async, [&] { streamed.content_provider_(0, 0, sink.sink); });
    // 60 seconds is half of the hold, so a stream that ended just because the job did would come
    // too late.
    ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the install waited on for a client that had gone";
    running.get();
    EXPECT_TRUE(log.contains("Client disconnected, cancelling download")) << log.text();
    // The client's leaving ends its own wait. The job belongs to the earlier request and goes on.
    EXPECT_EQ(downloads_.job_json("backend:llamacpp:cpu")["running"], true);
}

// A blocking install run by a caller that then cancels it (a client that has
// gone, an MCP call cancelled) stops while the release host holds its archive
// back, and installs nothing.
TEST_F(BackendRoutesTest, ABlockingInstallStopsOnceItsCallerCancelsIt) {
    const std::string asset = publish_cpu_release();
    host_.releases.add_fault({{"route", "download"}, {"path", asset}, {"delay_ms", 120000}, {"times", 1}});
    testing::LogCapture log;
    std::atomic<bool> cancelled{false};
    // The record holds the flag's address, so the flag is declared before it and both outlive the
    // task below.
    const CallRecord caller{.cancel = {.cancelled = &cancelled}};
    auto running = std::async(std::launch::async, [&] {
        return call("POST", "/v1/install", {{"recipe", "llamacpp"}, {"backend", "cpu"}}, caller);
    });
    // Cancelling waits until the archive is requested, so that it strikes in the middle of a
    // download and not before the install has begun.
    ASSERT_TRUE(archive_requested(asset));
    cancelled = true;
    // The archive is held for two minutes, so ending within one shows that the cancellation cut
    // the download short.
    ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the install went on after its caller had cancelled it";
    running.get();
    EXPECT_TRUE(log.contains("cancelled the install of llamacpp:cpu")) << log.text();
    // A finished install leaves this file, so its absence shows that the install did not complete.
    EXPECT_FALSE(fs::exists(host_.install_dir("llamacpp", "cpu") / "version.txt"));
}

}  // namespace
}  // namespace nimbo
