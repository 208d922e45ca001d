// The model management and download job routes over a real model manager
// pulling from the loopback hub, dispatched in process: the register, pull,
// delete life cycle, the three pull modes, the refusals with their statuses
// and bodies, and a stream whose client has gone stopping its download.

#include "server/routes/nimbari/models/model_management_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "server/config/runtime_config.h"
#include "server/config/settings_table.h"
#include "server/core/request_middleware.h"
#include "server/core/route_registry.h"
#include "server/routes/nimbari/downloads/download_routes.h"
#include "server/routes/openai/model_routes.h"
#include "server/services/download_manager.h"
#include "server/services/model_json_view.h"
#include "tests/models/hub_model_manager.h"
#include "tests/support/event_sink.h"
#include "tests/support/log_capture.h"
#include "tests/support/model_hub.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace nimbo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::EventSink;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::read_file;
using testing::tiny_gguf;

// Drives the model routes as a client would: a fixture registers three groups of routes over one
// shared context, and the tests send requests through the registry without a socket. Most helpers
// end in one dispatch call; post and get also leave the last status in a field, which a test must
// read before its next request. A loopback hub plays the registry, records what it is asked and
// can be told to delay or fail. Results are checked in the answers and also in the files on disk,
// the download jobs and the hub's request record.
const std::string kCommit = "1111111111111111111111111111111111111111";
// The whole definition of a model, so a pull with this body needs no earlier register. The part of
// the checkpoint after the colon picks the file: Q4_0 matches tiny-Q4_0.gguf in org/tiny-GGUF.
const json kTiny = {{"model_name", "user.Tiny"}, {"checkpoint", "org/tiny-GGUF:Q4_0"}, {"recipe", "llamacpp"}};

// Starts from the shipped defaults and overrides just the offline setting, so both configurations
// of the fixture differ in nothing else.
RuntimeConfig make_config(bool offline) {
    json settings = shipped_defaults();
    settings["offline"] = offline;
    return RuntimeConfig(settings);
}

// Holds everything a route needs for one test. The registered routes work on the address of ctx_,
// so a test can swap the config or set the middleware after registration and the next request sees
// it.
class ModelManagementRoutesTest : public ::testing::Test {
protected:
    // models_ and view_ are built here from dir_ and *models_, which works because members are
    // initialised in the order they are declared: dir_, models_, view_. Moving one of them up
    // would make it use a member that does not exist yet.
    ModelManagementRoutesTest() : models_(testing::make_hub_model_manager(dir_.path())), view_(*models_, nullptr) {
        hub_.use_in_this_process();
        // About 3 MiB, so the hub sends it in several chunks and the transfer reports progress.
        hub_.fixtures()
            .file("org/tiny-GGUF", kCommit, "tiny-Q4_0.gguf", tiny_gguf(1) + std::string(3u << 20, 'x'))
            .facts("org/tiny-GGUF", {{"refs", {{"main", kCommit}}}, {"downloads", 7}});
        // Filled in before the routes are registered with its address. The config starts as the
        // online one; the offline test replaces it.
        ctx_.model_manager = models_.get();
        ctx_.download_manager = &downloads_;
        ctx_.model_json_view = &view_;
        ctx_.config = &online_;
        register_model_management_routes(registry_, &ctx_);
        register_download_routes(registry_, &ctx_);
        register_openai_model_routes(registry_, &ctx_);
    }
    // Runs before any member is destroyed. A test may end with its job still running, as the one
    // with the waiting stream does, and ctx_ and registry_ are destroyed before downloads_, so the
    // downloads are shut down while all members still exist.
    ~ModelManagementRoutesTest() override { downloads_.shutdown(); }

    // Builds a request by hand, so the work of a real server's parser is done here: the path is
    // cut at the question mark and the query is percent-decoded into params. A null body, the
    // default, leaves the request body empty instead of sending the text "null". A path that no
    // route takes fails the test but still returns the response.
    httplib::Response call(const std::string& method, const std::string& path, const json& body = nullptr) {
        httplib::Request request;
        request.method = method;
        const size_t query = path.find('?');
        // Without a question mark, query is npos and substr keeps the whole path.
        request.path = path.substr(0, query);
        if (query != std::string::npos) httplib::detail::parse_query_text(path.substr(query + 1), request.params);
        if (!body.is_null()) request.body = body.dump();
        httplib::Response response;
        EXPECT_TRUE(registry_.dispatch(request, response)) << method << " " << path;
        return response;
    }
    // Keeps the status in status_ and returns the parsed body, or a null value for an empty one. A
    // body that is not JSON throws, which fails the test. Streams must go through call() instead,
    // and that leaves status_ as it was.
    json send(const std::string& method, const std::string& path, const json& body = nullptr) {
        const httplib::Response response = call(method, path, body);
        status_ = response.status;
        return response.body.empty() ? json() : json::parse(response.body);
    }
    json post(const std::string& path, const json& body) { return send("POST", path, body); }
    json get(const std::string& path) { return send("GET", path); }

    // Whether the hub was asked for the model's file within a minute.
    bool transfer_begun() {
        // 3000 rounds of 20 ms make 60 seconds. Requests of the same route with another method do
        // not count, because they do not show that the file itself was asked for.
        for (int i = 0; i < 3000; ++i) {
            for (const json& request : hub_.requests())
                if (request["route"] == "hf.resolve" && request["method"] == "GET") return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Whether the job's worker stopped within a minute.
    bool job_ended(const std::string& id) {
        // Polls as transfer_begun does, up to 60 seconds. It looks at the running flag and not at
        // the job's status, so it holds for paused and completed jobs alike.
        for (int i = 0; i < 3000; ++i) {
            if (downloads_.job_json(id)["running"] == false) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Looks the model up in the file on disk, where the key is the name without its "user."
    // prefix: user.Tiny is asked for as "Tiny". A file that was never written means nothing is
    // registered.
    bool registered(const std::string& bare) const {
        const fs::path file = dir_.path() / "config" / "user_models.json";
        return fs::exists(file) && json::parse(read_file(file)).contains(bare);
    }
    // Where a finished pull puts the file: the cache layout of Hugging Face, with the repository's
    // slash written as two dashes and the snapshot named by the commit.
    fs::path model_file() const {
        return dir_.path() / "hub" / "models--org--tiny-GGUF" / "snapshots" / kCommit / "tiny-Q4_0.gguf";
    }
    // Runs a streamed pull's event stream into the sink.
    void stream(const json& body, EventSink& sink) {
        json streamed = body;
        streamed["stream"] = true;
        const httplib::Response response = call("POST", "/v1/pull", streamed);
        ASSERT_TRUE(response.content_provider_) << response.status << " " << response.body;
        EXPECT_EQ(response.get_header_value("Content-Type"), "text/event-stream");
        // httplib would call the provider while sending the response; nothing is sent here, so
        // this one call has to run the stream to its end. It returns when the pull is over or the
        // sink's client has gone.
        response.content_provider_(0, 0, sink.sink);
    }

    // The order of the members matters: view_ refers to *models_, and models_ works in dir_, so
    // each is declared after what it uses and destroyed before it.
    testing::ModelHub hub_;
    testing::ScopedTempDir dir_;
    std::unique_ptr<CatalogModelManager> models_;
    ModelJsonView view_;
    RuntimeConfig online_ = make_config(false);
    RuntimeConfig offline_ = make_config(true);
    DownloadManager downloads_;
    ServerContext ctx_;
    RouteRegistry registry_;
    // The status of the last request made through send(), post() or get().
    int status_ = 0;
};

// Follows one model through its life and checks the disk at each step. Registering stores the
// definition and fetches nothing; the pull brings the file; the delete removes both the file and
// the definition.
TEST_F(ModelManagementRoutesTest, ARegisteredModelIsPulledListedAndDeleted) {
    json registered = post("/v1/models/register", kTiny);
    ASSERT_EQ(status_, 200) << registered.dump();
    // The canonical name keeps the "user." prefix, while the name and id shown to clients drop it.
    EXPECT_EQ(registered["canonical_model_name"], "user.Tiny");
    EXPECT_EQ(registered["model_name"], "Tiny");
    EXPECT_EQ(registered["model"]["id"], "Tiny") << registered.dump();
    EXPECT_EQ(registered["model"]["downloaded"], false);
    EXPECT_FALSE(fs::exists(model_file()));

    // The pull names the model under "model", where other requests here use "model_name"; the
    // route takes both. The definition comes from the register above.
    EXPECT_EQ(post("/v1/pull", {{"model", "user.Tiny"}}), json({{"status", "success"}, {"model_name", "user.Tiny"}}));
    EXPECT_TRUE(fs::exists(model_file()));
    EXPECT_TRUE(models_->get_model_info("user.Tiny").downloaded);

    EXPECT_EQ(post("/v1/delete", {{"model_name", "Tiny"}}),
              json({{"status", "success"}, {"message", "Deleted model: Tiny"}}));
    EXPECT_FALSE(fs::exists(model_file()));
    EXPECT_FALSE(models_->model_exists("user.Tiny"));
    // The first delete removed the definition too, so the same request now finds no model. The 422
    // checked below belongs to this second delete.
    EXPECT_EQ(post("/v1/delete", {{"model_name", "Tiny"}}), json({{"error", "Model not found: Tiny"}}));
    EXPECT_EQ(status_, 422);
}

// A projector named in another repository than the main model's is that
// repository's file: the copy of the same name the main repository holds for
// another model is not it, so the model lists as not downloaded until a pull
// brings its own projector.
TEST_F(ModelManagementRoutesTest, AProjectorFromAnotherRepositoryIsNotTheMainRepositorysCopy) {
    // The added text makes this projector's size its own, so the size check after the pull can
    // tell it from the copy in the other repository.
    const std::string own_projector = tiny_gguf(6) + "a larger projector";
    hub_.fixtures()
        .file("org/vis-GGUF", kCommit, "vis-Q4_0.gguf", tiny_gguf(4))
        .file("org/vis-GGUF", kCommit, "mmproj-F16.gguf", tiny_gguf(5))
        .facts("org/vis-GGUF", {{"refs", {{"main", kCommit}}}})
        .file("org/proj-GGUF", kCommit, "mmproj-F16.gguf", own_projector)
        .facts("org/proj-GGUF", {{"refs", {{"main", kCommit}}}});
    json vis = {{"model_name", "user.Vis"},
                {"recipe", "llamacpp"},
                {"checkpoints", {{"main", "org/vis-GGUF:Q4_0"}, {"mmproj", "org/vis-GGUF:mmproj-F16.gguf"}}}};
    // Puts the main model and the main repository's own mmproj-F16.gguf on disk. From here on the
    // main file of user.Moved is present, so its projector alone decides whether it lists as
    // downloaded.
    ASSERT_EQ(post("/v1/pull", vis)["status"], "success");
    vis["model_name"] = "user.Moved";
    vis["checkpoints"]["mmproj"] = "org/proj-GGUF:mmproj-F16.gguf";
    ASSERT_EQ(post("/v1/models/register", vis)["canonical_model_name"], "user.Moved");

    // Asks the files route anew at each call, so the same lambda serves before and after the pull.
    // It gives a null value when no listed file has the role.
    const auto projector = [this] {
        const json files = get("/v1/models/Moved/files?include_paths=true")["files"];
        for (const json& file : files)
            if (file["role"] == "mmproj") return file;
        return json();
    };
    const auto listed_downloaded = [this] { return get("/v1/models/Moved")["downloaded"]; };
    // Not found, the projector is not listed among the model's files at all.
    EXPECT_EQ(projector(), json()) << projector().dump();
    EXPECT_EQ(listed_downloaded(), false);

    // The name is enough, since the register above stored both checkpoints.
    ASSERT_EQ(post("/v1/pull", {{"model_name", "user.Moved"}})["status"], "success");
    EXPECT_EQ(projector()["size_bytes"], own_projector.size()) << projector().dump();
    EXPECT_THAT(projector()["path"].get<std::string>(), HasSubstr("models--org--proj-GGUF"));
    EXPECT_EQ(listed_downloaded(), true);
}

TEST_F(ModelManagementRoutesTest, AnEventStreamReportsProgressAndEndsWithComplete) {
    EventSink sink;
    // No register comes first: the pull's body defines the model, and the stream leaves it
    // downloaded.
    stream(kTiny, sink);
    EXPECT_THAT(sink.written, HasSubstr("event: progress\ndata: {"));
    EXPECT_THAT(sink.written, HasSubstr("event: complete\ndata: {"));
    EXPECT_THAT(sink.written, Not(HasSubstr("event: error")));
    EXPECT_TRUE(models_->get_model_info("user.Tiny").downloaded);

    EventSink unknown;
    // The same unknown model is refused with status 400 by a plain pull. A streamed pull has
    // already answered with an event stream, so the refusal arrives as an error event inside it.
    stream({{"model_name", "Nothing"}}, unknown);
    EXPECT_THAT(unknown.written, HasSubstr("event: error\ndata: {"));
    EXPECT_THAT(unknown.written, HasSubstr(R"("code":"unknown_model")"));
}

// A job holds the repository while the hub keeps its file back for two
// minutes; a streamed pull of the same model waits for it, reporting nothing,
// and its client goes. The stream still notices and ends long before the job.
TEST_F(ModelManagementRoutesTest, AWaitingStreamWhoseClientHasGoneEnds) {
    hub_.add_fault({{"route", "hf.resolve"}, {"delay_ms", 120000}, {"times", 1}});
    json job_request = kTiny;
    job_request["stream"] = true;
    // Stream without subscribing is the third pull mode: the request starts a job and returns its
    // state at once as JSON, while the file is fetched in the background.
    job_request["subscribe"] = false;
    EXPECT_EQ(post("/v1/pull", job_request)["status"], "downloading");
    // The job must be in its transfer before the second pull starts; otherwise the stream could
    // get there first and would not be the one that waits.
    ASSERT_TRUE(transfer_begun());

    testing::LogCapture log;
    EventSink sink;
    // Set before the stream starts, so the client counts as gone from the first moment and the
    // stream has to notice it without any progress to write.
    sink.gone = true;
    // Run on another thread so that the wait can have a limit. The limit of 60 seconds is half the
    // hub's 120 second delay, so a stream that ends in time cannot have ended because the job
    // finished. The lambda works on sink and kTiny by reference, and the future is declared after
    // sink: its destructor waits for the thread before sink goes.
    auto streamed = std::async(std::launch::async, [&] { stream(kTiny, sink); });
    ASSERT_EQ(streamed.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the stream waited on for a client that had gone";
    streamed.get();
    EXPECT_TRUE(log.contains("Client disconnected, cancelling download")) << log.text();
    // The departed client cancels its own pull and not the job that holds the repository. A job's
    // id is "model:" followed by the canonical name.
    EXPECT_EQ(downloads_.job_json("model:user.Tiny")["running"], true);
}

TEST_F(ModelManagementRoutesTest, AJobIsSharedByASecondRequestListedAndControlled) {
    // The delay applies to one request, so it keeps the first transfer open long enough to be
    // listed and paused, and the resumed one runs freely.
    hub_.add_fault({{"route", "hf.resolve"}, {"delay_ms", 120000}, {"times", 1}});
    json job_request = kTiny;
    job_request["stream"] = true;
    job_request["subscribe"] = false;
    const json first = post("/v1/pull", job_request);
    EXPECT_EQ(first["id"], "model:user.Tiny") << first.dump();
    EXPECT_EQ(first["type"], "model");
    EXPECT_EQ(first["status"], "downloading");
    // The id is made from the model, so an equal request joins the running job instead of starting
    // another. The list below confirms it with exactly one entry.
    const json second = post("/v1/pull", job_request);
    EXPECT_EQ(second["id"], "model:user.Tiny") << second.dump();

    const json listed = get("/v1/downloads");
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["id"], "model:user.Tiny");

    // Paused while the hub holds the file back, the worker stops at once.
    ASSERT_TRUE(transfer_begun());
    const json paused = post("/v1/downloads/control", {{"id", "model:user.Tiny"}, {"action", "pause"}});
    EXPECT_EQ(paused["status"], "paused") << paused.dump();
    // The pause is answered before the worker is known to have stopped. Waiting for it shows that
    // the status stays "paused" afterwards, and that the next pull starts a new run instead of
    // joining the old one.
    ASSERT_TRUE(job_ended("model:user.Tiny"));
    EXPECT_EQ(get("/v1/downloads")[0]["status"], "paused");

    // Started again, the job resumes (the hub's delay has fired) and completes.
    EXPECT_EQ(post("/v1/pull", job_request)["status"], "downloading");
    ASSERT_TRUE(job_ended("model:user.Tiny"));
    EXPECT_EQ(get("/v1/downloads")[0]["status"], "completed");
    EXPECT_TRUE(models_->get_model_info("user.Tiny").downloaded);
    // Removing a job that exists answers with the status alone; for an id with no job the answer
    // also carries "missing", as the table of refusals shows.
    EXPECT_EQ(post("/v1/downloads/control", {{"id", "model:user.Tiny"}, {"action", "remove"}}),
              json({{"status", "ok"}}));
    EXPECT_EQ(get("/v1/downloads"), json::array());
}

// The statuses and bodies of the refusals, each against an otherwise sound request.
TEST_F(ModelManagementRoutesTest, RefusalsAnswerTheirStatusAndBody) {
    struct Case {
        std::string what, method, path;
        json body;
        int status;
        // An empty object checks the status alone, as for the repository the hub does not have.
        json answer;  // the whole body, or only its members listed here
    };
    // A null body sends none. The short query decodes to " ab ", four characters with its spaces,
    // so the refusal shows that it is trimmed to two before it is measured. Limits 0 and 51 lie
    // just outside 1 to 50, and 4294967296 is 2^32, one past what 32 bits hold. The unknown action
    // names a job that does not exist and still gets 400, not 404, so the action is checked first.
    const std::vector<Case> cases = {
        {"an unknown model", "POST", "/v1/pull", {{"model_name", "Nothing"}}, 400, {{"code", "unknown_model"}}},
        // A failure with a kind is answered with the kind's status, not the pull's 500.
        {"a pull from a repository the hub does not have",
         "POST",
         "/v1/pull",
         {{"model_name", "user.Gone"}, {"recipe", "llamacpp"}, {"checkpoint", "org/none-GGUF:Q4_0"}},
         404,
         json::object()},
        {"a checkpoint URL of another registry",
         "POST",
         "/v1/pull",
         {{"model_name", "user.X"},
          {"recipe", "llamacpp"},
          {"checkpoint", "https://huggingface.co/org/x"},
          {"source", "modelscope"}},
         400,
         {{"error", "checkpoint URL uses huggingface but source was set to modelscope"}}},
        {"a definition outside user.",
         "POST",
         "/v1/models/register",
         {{"model_name", "Phi"}, {"recipe", "llamacpp"}, {"checkpoint", "org/x:Q4_0"}},
         400,
         {{"error",
           "Registered model definitions must use a non-empty `user.*` name, for example "
           "`user.Phi-4-Mini-GGUF`. Received: Phi"}}},
        {"register without recipe",
         "POST",
         "/v1/models/register",
         {{"model_name", "user.X"}},
         400,
         {{"code", "missing_argument"}}},
        {"embedded models on register",
         "POST",
         "/v1/models/register",
         {{"model_name", "user.X"}, {"recipe", "llamacpp"}, {"models", json::array()}},
         400,
         {{"error",
           "`models` embeds additional model definitions and is not accepted by the single-model "
           "registration endpoint; register components first"}}},
        {"variants of a bare name",
         "GET",
         "/v1/pull/variants?checkpoint=tiny",
         nullptr,
         400,
         {{"error", "Malformed 'checkpoint': expected a repository id of the form 'owner/name'"}}},
        {"variants of an empty checkpoint",
         "GET",
         "/v1/pull/variants?checkpoint=",
         nullptr,
         400,
         {{"error", "Missing required query parameter 'checkpoint'"}}},
        {"variants of a missing repository",
         "GET",
         "/v1/pull/variants?checkpoint=org/none",
         nullptr,
         404,
         {{"error", "Checkpoint 'org/none' not found on Hugging Face"}}},
        {"variants of a URL and another source",
         "GET",
         "/v1/pull/variants?checkpoint=https://huggingface.co/org/tiny-GGUF&source=modelscope",
         nullptr,
         400,
         {{"error", "checkpoint URL uses huggingface but source was set to 'modelscope'"}}},
        {"a short query",
         "GET",
         "/v1/registry/search?query=%20ab%20",
         nullptr,
         400,
         {{"error",
           {{"message", "Query parameter 'query' must contain at least 3 characters"},
            {"type", "invalid_request_error"}}}}},
        {"limit 0",
         "GET",
         "/v1/registry/search?q=tiny&limit=0",
         nullptr,
         400,
         {{"error",
           {{"message", "Query parameter 'limit' must be an integer from 1 to 50"},
            {"type", "invalid_request_error"}}}}},
        {"limit 51",
         "GET",
         "/v1/registry/search?q=tiny&limit=51",
         nullptr,
         400,
         {{"error",
           {{"message", "Query parameter 'limit' must be an integer from 1 to 50"},
            {"type", "invalid_request_error"}}}}},
        {"limit beyond 32 bits",
         "GET",
         "/v1/registry/search?q=tiny&limit=4294967296",
         nullptr,
         400,
         {{"error",
           {{"message", "Query parameter 'limit' must be an integer from 1 to 50"},
            {"type", "invalid_request_error"}}}}},
        {"a limit that is no integer",
         "GET",
         "/v1/registry/search?q=tiny&limit=12abc",
         nullptr,
         400,
         {{"code", "invalid_argument"}}},
        {"quillon on ModelScope",
         "GET",
         "/v1/registry/search?q=tiny&source=ms&format=quillon",
         nullptr,
         400,
         {{"error",
           {{"message", "Quillon bundles are searched on Hugging Face only"}, {"type", "invalid_request_error"}}}}},
        {"an unknown source",
         "GET",
         "/v1/registry/search?q=tiny&source=nope",
         nullptr,
         400,
         {{"error",
           {{"message", "Unsupported model source 'nope' (expected 'huggingface' or 'modelscope')"},
            {"type", "invalid_request_error"}}}}},
        {"a job id with no job",
         "POST",
         "/v1/downloads/control",
         {{"id", "model:none"}, {"action", "pause"}},
         404,
         {{"error", "Download not found"}}},
        {"remove of a job id with no job",
         "POST",
         "/v1/downloads/control",
         {{"id", "model:none"}, {"action", "remove"}},
         200,
         {{"missing", true}, {"status", "ok"}}},
        {"an unknown action",
         "POST",
         "/v1/downloads/control",
         {{"id", "model:none"}, {"action", "resume"}},
         400,
         {{"code", "invalid_argument"}}},
    };
    for (const Case& c : cases) {
        const json answer = send(c.method, c.path, c.body);
        EXPECT_EQ(status_, c.status) << c.what << ": " << answer.dump();
        // Walks the expected members and not the answer's, so further members of an answer are
        // ignored.
        for (const auto& [key, value] : c.answer.items())
            EXPECT_EQ(answer[key], value) << c.what << ": " << answer.dump();
    }
    // Both names were sent in definitions that the table expects to be refused, and a refusal must
    // leave no trace on disk.
    EXPECT_FALSE(registered("X"));
    EXPECT_FALSE(registered("Phi"));
}

// A name with control characters or past 256 bytes, and backend arguments no
// load would take, are refused before user_models.json or the hub is touched.
TEST_F(ModelManagementRoutesTest, BadNamesAndRefusedBackendArgumentsRegisterNothing) {
    // As an admin, who may send backend arguments: the refusal is of the arguments themselves.
    testing::ScopedEnv no_admin_key("NIMBARI_ADMIN_API_KEY", std::nullopt);
    RequestMiddleware middleware(&online_, &registry_);
    // The middleware is local to this test while ctx_ belongs to the fixture, so the pointer is
    // taken back at the end of the test.
    ctx_.middleware = &middleware;
    // The prefix "user." is 5 bytes, and with 252 more the name has 257, one over the limit.
    const std::string long_name = "user." + std::string(252, 'x');
    // Each body holds just the part that is refused; the loop adds the checkpoint and recipe. The
    // name with a NUL is built with its length of 8, since a plain literal would end at the NUL.
    // The expected messages show control characters as escapes such as \x0a, so a name cannot
    // break a line of the log or the answer.
    struct Case {
        std::string what;
        json body;
        std::string error;
    } cases[] = {
        {"a newline",
         {{"model_name", "user.A\n2030 [Error] forged"}},
         "Model names may not hold control characters (newline, NUL, ESC ...): user.A\\x0a2030 [Error] forged"},
        {"a NUL",
         {{"model_name", std::string("user.A\0B", 8)}},
         "Model names may not hold control characters (newline, NUL, ESC ...): user.A\\x00B"},
        {"an ESC",
         {{"model_name", "user.A\x1b[2J"}},
         "Model names may not hold control characters (newline, NUL, ESC ...): user.A\\x1b[2J"},
        {"257 bytes", {{"model_name", long_name}}, "Model names hold at most 256 bytes; this one has 257"},
        {"a forbidden flag",
         {{"model_name", "user.Opts"}, {"recipe_options", {{"llamacpp_args", "--path /"}}}},
         "'llamacpp_args' cannot hold '--path': backend arguments may not make a backend serve, read or write files "
         "beyond its models, nor change its address or key"},
        {"a file to read",
         {{"model_name", "user.Opts"}, {"image_defaults", {{"sd-cpp_args", "--chat-template-file /etc/passwd"}}}},
         "'sd-cpp_args' cannot hold '--chat-template-file /etc/passwd': a file a backend reads must be given by its "
         "absolute path inside the model's own directory"},
    };
    for (const Case& c : cases) {
        // Both routes can store a definition, so both must refuse with the same words.
        for (const char* path : {"/v1/pull", "/v1/models/register"}) {
            json body = c.body;
            body["checkpoint"] = "org/tiny-GGUF:Q4_0";
            body["recipe"] = "llamacpp";
            const json answer = post(path, body);
            EXPECT_EQ(status_, 400) << c.what << " " << path << ": " << answer.dump();
            EXPECT_EQ(answer["error"], c.error) << c.what << " " << path;
        }
    }
    // Checked before the name that fits is registered, because that request creates the file.
    EXPECT_FALSE(fs::exists(dir_.path() / "config" / "user_models.json"));
    for (const json& request : hub_.requests()) EXPECT_NE(request["route"], "hf.resolve");
    // 256 bytes pass.
    json fits = kTiny;
    // 5 bytes and 251 more make exactly 256, the longest name accepted.
    fits["model_name"] = "user." + std::string(251, 'x');
    post("/v1/models/register", fits);
    EXPECT_EQ(status_, 200);
    EXPECT_TRUE(registered(std::string(251, 'x')));
    ctx_.middleware = nullptr;
}

TEST_F(ModelManagementRoutesTest, OfflineRegistersButReachesNoRegistry) {
    // The routes were registered with the address of ctx_, so they see the offline configuration
    // from the next request on.
    ctx_.config = &offline_;
    // Empties the record so that the last check of the test can demand that the hub was asked
    // nothing at all.
    hub_.clear_requests();
    // The answer is a refusal with status 400, yet the definition in the body is stored first, so
    // the model is registered and can be pulled once online.
    EXPECT_EQ(post("/v1/pull", kTiny),
              json({{"error", "Nimbarid is in offline mode, models not downloaded"}, {"code", "nimbarid_offline"}}));
    EXPECT_EQ(status_, 400);
    EXPECT_TRUE(registered("Tiny"));
    EXPECT_EQ(get("/v1/pull/variants?checkpoint=org/tiny-GGUF")["code"], "nimbarid_offline");
    EXPECT_EQ(status_, 400);
    // Search puts the code inside its error object, where pull and variants have it beside the
    // error.
    EXPECT_EQ(get("/v1/registry/search?q=tiny"),
              json({{"error",
                     {{"message", "Nimbarid is in offline mode, registry search is unavailable"},
                      {"type", "invalid_request_error"},
                      {"code", "nimbarid_offline"}}}}));
    // The argument checks come first.
    EXPECT_THAT(get("/v1/registry/search?q=tiny&limit=0").dump(), HasSubstr("'limit' must be an integer"));
    EXPECT_EQ(hub_.requests(), json::array());
}

TEST_F(ModelManagementRoutesTest, VariantsAndSearchReadTheHub) {
    // A full URL is reduced to the repository id, and its host decides the source. The one variant
    // comes from the one model file the fixture put in that repository.
    const json variants = get("/v1/pull/variants?checkpoint=https://huggingface.co/org/tiny-GGUF");
    ASSERT_EQ(status_, 200) << variants.dump();
    EXPECT_EQ(variants["checkpoint"], "org/tiny-GGUF");
    EXPECT_EQ(variants["source"], "huggingface");
    EXPECT_EQ(variants["recipe"], "llamacpp");
    ASSERT_EQ(variants["variants"].size(), 1u);
    EXPECT_EQ(variants["variants"][0]["name"], "Q4_0");

    // The query decodes to "tiny" between a tab and a newline; the answer repeats it trimmed.
    const json found = get("/v1/registry/search?query=%09tiny%0A&format=gguf");
    ASSERT_EQ(status_, 200) << found.dump();
    EXPECT_EQ(found["source"], "huggingface");
    EXPECT_EQ(found["query"], "tiny");
    EXPECT_EQ(found["format"], "gguf");
    ASSERT_FALSE(found["results"].empty()) << found.dump();
    EXPECT_EQ(found["results"][0]["repository_id"], "org/tiny-GGUF");
    // The format is repeated in the answer when the request named one and left out otherwise.
    EXPECT_FALSE(get("/v1/registry/search?q=tiny").contains("format"));
    // 1 and 50 are the ends of the accepted range. "007" is read as decimal 7, by the route and by
    // stoul here alike.
    for (const char* limit : {"1", "007", "50"}) {
        const json limited = get(std::string("/v1/registry/search?q=tiny&limit=") + limit);
        EXPECT_EQ(status_, 200) << limit << ": " << limited.dump();
        EXPECT_LE(limited["results"].size(), std::stoul(limit)) << limited.dump();
    }

    // A rate limit of the hub is passed on with its own status, 429. Another failure of the hub,
    // the 503 below, is answered as 502, and the hub's own status stays readable in
    // upstream_status_code.
    hub_.add_fault({{"route", "hf.search"}, {"status", 429}, {"retry_after", 5}});
    const json limited = get("/v1/registry/search?q=tiny");
    EXPECT_EQ(status_, 429) << limited.dump();
    EXPECT_EQ(limited["error"]["type"], "registry_error");
    EXPECT_EQ(limited["error"]["upstream_status_code"], 429);
    // The first fault is taken away so that the 503 alone answers the next search.
    hub_.clear_faults();
    hub_.add_fault({{"route", "hf.search"}, {"status", 503}});
    EXPECT_EQ(get("/v1/registry/search?q=tiny")["error"]["upstream_status_code"], 503);
    EXPECT_EQ(status_, 502);
}

// With an admin key set and a request without it, backend arguments nested in
// a new definition's recipe_options are a change: from none to some.
TEST_F(ModelManagementRoutesTest, NestedBackendArgumentsOfANewDefinitionNeedAdminRights) {
    // The arguments sit inside recipe_options, and in the third case one level deeper, in a model
    // embedded in a collection's definition. Unlike the test of refused arguments, this one leaves
    // ctx_.middleware as the fixture has it.
    json nested = kTiny;
    nested["recipe_options"] = {{"llamacpp_args", "--threads 2"}};
    json embedded = {
        {"model_name", "user.Kit"}, {"recipe", "collection.omni"}, {"components", {"user.Tiny"}}, {"models", {nested}}};
    // The collection goes to pull alone, because register refuses any body with `models` for that
    // reason, with status 400, and would not show the check of rights.
    const std::vector<std::pair<std::string, json>> cases = {
        {"/v1/models/register", nested}, {"/v1/pull", nested}, {"/v1/pull", embedded}};
    for (const auto& [path, body] : cases) {
        const json refused = post(path, body);
        EXPECT_EQ(status_, 403) << path << " " << body.dump() << ": " << refused.dump();
        EXPECT_EQ(refused.value("code", ""), "admin_required") << refused.dump();
    }
    // Neither the embedded model nor the collection around it may be stored, so the rights are
    // checked before anything is written.
    EXPECT_FALSE(registered("Tiny"));
    EXPECT_FALSE(registered("Kit"));
    // The record was never cleared in this test, so it also shows that setting up the fixture asks
    // the hub nothing.
    EXPECT_EQ(hub_.requests(), json::array());
}

}  // namespace
}  // namespace nimbo
