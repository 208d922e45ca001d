// The monitoring routes of the system group (live, health, metrics, stats,
// system-stats) over a router of test backends and a metrics platform whose
// readings the test sets, dispatched in process; the Prometheus page checked
// by Prometheus's own promtool where it is installed.

#include "server/routes/nimbari/system/system_routes.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "server/core/route_registry.h"
#include "server/system_info/metrics_platform.h"
#include "server/telemetry/backend_metrics_page.h"
#include "tests/support/loopback_serving.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/router_harness.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace nimbo {
namespace {

using nlohmann::json;
using telemetry::BackendMetricsMerger;
using telemetry::PrometheusWriter;
using telemetry::relabel_llamacpp_metrics;

// Readings as the test sets them; counts every reading taken.
class SetReadings : public SystemMetricsPlatform {
public:
    std::string platform_name() override { return "Test"; }
    // The sample state the route hands in is ignored, so the CPU figure is whatever cpu holds.
    // Only this method and gpu_metrics raise the counter; the memory, NPU and single GPU readings
    // leave it alone.
    double cpu_usage_percent(std::mutex&, uint64_t&, uint64_t&) override {
        ++readings;
        return cpu;
    }
    double memory_used_gb() override { return 3.5; }
    double memory_total_gb() override { return 16; }
    double gpu_usage_percent() override { return gpu.usage_percent; }
    double gpu_memory_used_gb() override { return gpu.memory_used_gb; }
    // The reading is counted before the failure is thrown, so a failed attempt counts as well.
    GpuMetrics gpu_metrics() override {
        ++readings;
        if (gpu_failure) std::rethrow_exception(gpu_failure);
        return gpu;
    }
    // A negative reading stands for an unknown one: the stats document writes it as null, and the
    // metrics page keeps the gauge's description but leaves out its sample.
    double npu_usage_percent() override { return -1; }

    // 12.5 has an exact binary form, so it prints as 12.5 both in the JSON body and on the metrics
    // page, and the tests can compare text.
    double cpu = 12.5;
    GpuMetrics gpu;
    // Held as an exception pointer so that a test can choose the type as well as the message: the
    // rethrow keeps the type, on which the answer's status depends. Null means that the reading
    // succeeds.
    std::exception_ptr gpu_failure;  // thrown by gpu_metrics when set
    // Atomic because a route mounted on an HTTP server runs on the server's threads while the test
    // reads the counter on its own.
    std::atomic<int> readings{0};
};

// The harness's models with a sync status of the test's choosing.
class SyncingModels : public testing::FakeModels {
public:
    // Id 0 asks for the latest sync and gets the status the test has set; any other id gets a JSON
    // null.
    json sync_status(uint64_t sync_id) const override { return sync_id == 0 ? latest : json(); }
    // Starts as an empty object rather than null, the case in which health has to fill in each
    // sync member by default.
    json latest = json::object();
};

// Sets the two token counts and leaves the other fields as they are by default. The metrics test
// relies on that: with no timing reported, the time-to-first-token gauge must have no sample.
StreamingProxy::TelemetryData usage(int input, int output) {
    StreamingProxy::TelemetryData data;
    data.input_tokens = input;
    data.output_tokens = output;
    return data;
}

// The routes get the address of ctx_, not a copy, so a test can swap the router, platform or model
// manager after registration and the next call sees the change. Each test gets a new fixture, so
// such changes do not carry over.
class SystemRoutesTest : public ::testing::Test {
protected:
    // The model manager is left unset here, which is why health at first shows no sync and no
    // generation. The model user.Tiny is added but not loaded; a test that needs a running backend
    // loads it itself.
    SystemRoutesTest() {
        ctx_.router = harness_.router.get();
        ctx_.config = &harness_.config;
        ctx_.metrics_platform = &platform_;
        ctx_.cpu_sample = &cpu_sample_;
        ctx_.update_check_done = &update_check_done_;
        register_system_routes(registry_, &ctx_);
        harness_.add("user.Tiny");
    }

    // Dispatches on the calling thread with no socket in between. With expect_route false it
    // checks that no route takes the path, and the response is then of no interest. A mismatch is
    // a non-fatal failure, since gtest's ASSERT macros cannot be used in a function that returns a
    // value.
    httplib::Response call(const std::string& method, const std::string& path, bool expect_route = true) {
        httplib::Request request;
        request.method = method;
        request.path = path;
        httplib::Response response;
        EXPECT_EQ(registry_.dispatch(request, response), expect_route) << method << " " << path;
        return response;
    }
    // The status and type checks do not stop the test, so an error answer whose body is not JSON
    // goes on to the parse, which throws and ends the test there. The status failure with the body
    // has been reported by then.
    json get_json(const std::string& path) {
        const httplib::Response response = call("GET", path);
        EXPECT_EQ(response.status, 200) << path << " " << response.body;
        EXPECT_EQ(response.get_header_value("Content-Type"), "application/json") << path;
        return json::parse(response.body);
    }

    // Declared ahead of the context and the registry, and therefore destroyed after them: the
    // context points into the harness, the platform and the two sample members, and the registered
    // routes use the context.
    testing::RouterHarness harness_;
    SetReadings platform_;
    CpuSampleState cpu_sample_;
    std::atomic<bool> update_check_done_{false};
    ServerContext ctx_;
    RouteRegistry registry_;
};

// The second registration fails on the group's first id, so the message names nimbari.live.
// Adding, removing or moving a route in the group means changing the list here too.
TEST_F(SystemRoutesTest, TheGroupRegistersInItsFixedOrderAndOnlyOnce) {
    std::vector<std::string> ids;
    for (const auto& route : registry_.describe_all()) ids.push_back(route["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"nimbari.live", "nimbari.metrics", "nimbari.health", "nimbari.docs",
                                             "nimbari.docs_page", "nimbari.stats", "nimbari.system_stats",
                                             "nimbari.system_info"}));
    try {
        register_system_routes(registry_, &ctx_);
        // FAIL returns from the test instead of throwing, so the handler below does not swallow
        // it.
        FAIL() << "registered twice";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Route id 'nimbari.live' is registered twice");
    }
}

TEST_F(SystemRoutesTest, MonitoringRoutesAnswerHeadEmptyBeforeReadingAnything) {
    // HEAD reaches a GET route through the HTTP server, as in nimbarid. No
    // router and no platform: a HEAD that read anything would fail.
    ctx_.router = nullptr;
    ctx_.metrics_platform = nullptr;
    httplib::Server server;
    registry_.mount(server);
    // Declared after the server it serves, so it is destroyed first, while the server still
    // exists.
    const testing::LoopbackServing serving(server);
    httplib::Client client("127.0.0.1", serving.port());
    // The paths mix root, /v1 and /api/v0 forms, so more than one of the prefixes is covered.
    for (const char* path : {"/live", "/metrics", "/v1/health", "/api/v0/stats", "/v1/system-stats"}) {
        const httplib::Result response = client.Head(path);
        ASSERT_TRUE(response) << path;
        EXPECT_EQ(response->status, 200) << path;
        EXPECT_TRUE(response->body.empty()) << path;
    }
    EXPECT_EQ(platform_.readings, 0);
    ctx_.router = harness_.router.get();

    // /live and /metrics are root paths only, health only under the prefixes.
    call("GET", "/v1/live", false);
    // Dispatch has to refuse these paths; a route that started to answer under the other form
    // would fail the check inside call.
    call("GET", "/v1/metrics", false);
    call("GET", "/health", false);
    const httplib::Response live = call("GET", "/live");
    EXPECT_EQ(live.body, R"({"status":"ok"})");
    EXPECT_EQ(live.get_header_value("Content-Type"), "application/json");
}

// Walks one fixture through three states: nothing loaded, a model loaded with a sync running, and
// all telemetry captures hidden with an empty sync status. Each state builds on the configuration
// the one before it left.
TEST_F(SystemRoutesTest, HealthReportsTheLoadedModelsTelemetryTheUpdateCheckAndTheSync) {
    const json idle = get_json("/v1/health");
    EXPECT_EQ(idle["status"], "ok");
    EXPECT_EQ(idle["version"], NIMBO_VERSION);
    EXPECT_TRUE(idle["model_loaded"].is_null());
    EXPECT_EQ(idle["all_models_loaded"], json::array());
    // While telemetry is off, the object holds only the enabled member; the list of captures
    // appears once it is on.
    EXPECT_EQ(idle["telemetry"], json({{"enabled", false}}));
    EXPECT_FALSE(idle["update_check_done"]);
    EXPECT_FALSE(idle.contains("websocket_port"));
    // Compared with the router's own answers instead of literals, so a change to the default
    // limits or pins does not break this test.
    EXPECT_EQ(idle["max_models"], harness_.router->max_models_json());
    EXPECT_EQ(idle["pinned_models"], harness_.router->pinned_models_json());
    EXPECT_EQ(idle["pinned_helper_models"], harness_.router->pinned_helper_models_json());
    // No model manager: no model sync and no generation.
    EXPECT_FALSE(idle.contains("model_sync"));
    EXPECT_FALSE(idle.contains("models_generation"));

    harness_.load("user.Tiny");
    update_check_done_ = true;
    // Captures are what is not hidden: with only hide_outputs set, inputs and thinking remain. The
    // empty callback is there because the call takes one; this test needs nothing from it.
    harness_.config.apply_set_request({{"telemetry", {{"enabled", true}, {"hide_outputs", true}}}}, [](const json&) {});
    SyncingModels models;
    models.latest = {{"status", "in_progress"}, {"sync_id", 3}, {"active_targets", {"user.Tiny"}}};
    ctx_.model_manager = &models;
    const json busy = get_json("/api/v1/health");
    EXPECT_EQ(busy["model_loaded"], "user.Tiny");
    ASSERT_EQ(busy["all_models_loaded"].size(), 1u);
    EXPECT_EQ(busy["all_models_loaded"][0]["model_name"], "user.Tiny");
    EXPECT_TRUE(busy["update_check_done"]);
    EXPECT_EQ(busy["telemetry"], json({{"enabled", true}, {"captures", {"inputs", "thinking"}}}));
    // Members the status lacks take their defaults; the rest is not shown.
    EXPECT_EQ(busy["model_sync"], json({{"status", "in_progress"}, {"sync_id", 3}, {"completed_sync_id", 0}}));
    // The generation is read from the same model manager the route used, so the check does not
    // depend on how many changes the set has seen.
    EXPECT_EQ(busy["models_generation"], models.model_set_generation());

    // This request does not name enabled, yet telemetry is expected to stay on: a set request
    // changes the members it names and keeps the rest. With all three kinds hidden the captures
    // are an empty array, not a missing member.
    harness_.config.apply_set_request(
        {{"telemetry", {{"hide_inputs", true}, {"hide_outputs", true}, {"hide_thinking", true}}}}, [](const json&) {});
    // With no member to go by, the status falls back to idle and both ids to 0.
    models.latest = json::object();
    const json hidden = get_json("/v1/health");
    EXPECT_EQ(hidden["telemetry"], json({{"enabled", true}, {"captures", json::array()}}));
    EXPECT_EQ(hidden["model_sync"], json({{"status", "idle"}, {"sync_id", 0}, {"completed_sync_id", 0}}));
    // The models object is local to this test while the context belongs to the fixture and
    // outlives it, so the pointer is cleared before the object goes away.
    ctx_.model_manager = nullptr;
}

TEST_F(SystemRoutesTest, SystemStatsWritesUnknownReadingsAsNullAndSharesTheCpuSample) {
    platform_.gpu.usage_percent = 40;
    platform_.gpu.memory_used_gb = 2;
    platform_.gpu.primary_gpu_id = "corvane:0000:c1:00.0";
    platform_.gpu.gpus = {{.id = "corvane:0000:c1:00.0",
                           .vendor = "corvane",
                           .name = "Test GPU",
                           .memory_type = "shared",
                           .gpu_percent = 40,
                           .memory_total_gb = -1,
                           .memory_used_gb = 2}};
    // Compares parsed values, so neither the order of members nor 40 against 40.0 matters. The
    // negative memory total and the NPU's -1 must both come out as null. The text comparison that
    // follows is the one that fixes the order, with npu_percent last.
    EXPECT_EQ(get_json("/v1/system-stats"),
              json::parse(R"({"cpu_percent": 12.5, "memory_gb": 3.5, "gpu_percent": 40.0, "vram_gb": 2.0,
                              "primary_gpu_id": "corvane:0000:c1:00.0", "npu_percent": null,
                              "gpus": [{"id": "corvane:0000:c1:00.0", "vendor": "corvane", "name": "Test GPU",
                                        "memory_type": "shared", "gpu_percent": 40.0, "memory_total_gb": null,
                                        "memory_used_gb": 2.0}]})"));
    // Written compactly, the members in the order the document sets them.
    EXPECT_EQ(call("GET", "/v1/system-stats").body,
              R"({"cpu_percent":12.5,"memory_gb":3.5,"gpu_percent":40.0,"vram_gb":2.0,)"
              R"("primary_gpu_id":"corvane:0000:c1:00.0","gpus":[{"id":"corvane:0000:c1:00.0","vendor":"corvane",)"
              R"("name":"Test GPU","memory_type":"shared","gpu_percent":40.0,"memory_total_gb":null,)"
              R"("memory_used_gb":2.0}],"npu_percent":null})");
    platform_.cpu = -1;
    // A default GpuMetrics stands for a host without GPU readings: percentage, memory and primary
    // id all become null.
    platform_.gpu = {};
    const json none = get_json("/v1/system-stats");
    for (const char* key : {"cpu_percent", "gpu_percent", "vram_gb", "primary_gpu_id"})
        EXPECT_TRUE(none[key].is_null()) << key;
    // The list of GPUs stays an array when there are none, so a client can loop over it without a
    // null check.
    EXPECT_EQ(none["gpus"], json::array());
}

// The route must pass on the router's document unchanged. The two literal checks then show that
// the one recorded usage is really in it: 7 input tokens and one request.
TEST_F(SystemRoutesTest, StatsAnswersTheRoutersPerformanceStatistics) {
    harness_.load("user.Tiny");
    harness_.router->record_model_usage("user.Tiny", usage(7, 3));
    const json stats = get_json("/v1/stats");
    EXPECT_EQ(stats, harness_.router->performance_stats_json());
    EXPECT_EQ(stats["input_tokens"], 7);
    EXPECT_EQ(stats["request_count_total"], 1);
}

// promtool's verdict on a page: "" when it accepts it, else what it says.
// Its naming lint is not the page's rule: the memory gauges keep their GiB
// names, and a backend's counter keeps its own name. With `parse_only`, only
// what keeps Prometheus from reading the page counts.
std::string promtool_problems(const std::string& page, bool parse_only = false) {
    // Each call has a directory of its own, so the page and the output of one check cannot mix
    // with those of another.
    testing::ScopedTempDir dir;
    testing::write_file(dir.path() / "page.txt", page);
    const std::string out = (dir.path() / "out.txt").string();
    // The page goes in and the verdict comes out through files because std::system returns nothing
    // but a status. Both output streams are gathered in one file, so the complaints are caught
    // whichever stream they are written to.
    const std::string command =
        "promtool check metrics < " + (dir.path() / "page.txt").string() + " > " + out + " 2>&1";
    const int status = std::system(command.c_str());
    if (status == 0) return "";
    constexpr int kLintProblems = 3;
    const std::string said = testing::read_file(out);
    // Lint complaints mean that the page could be read, so with parse_only they are accepted
    // whatever they say. Other non-zero results still fall through to the report.
    if (parse_only && WIFEXITED(status) && WEXITSTATUS(status) == kLintProblems) return "";
    std::string problems;
    std::istringstream lines(said);
    for (std::string line; std::getline(lines, line);) {
        // The whole line has to match, so a complaint with different wording or about another
        // metric is kept. The second pattern covers, for example, nimbari_llamacpp_n_tokens_max,
        // which a backend declares as a counter without the suffix.
        if (!RE2::FullMatch(line, R"((nimbari_memory_used_gb|nimbari_vram_used_gb) metric names should not )"
                                  R"(contain abbreviated units)") &&
            !RE2::FullMatch(line, R"(nimbari_llamacpp_\w+ counter metrics should have "_total" suffix)"))
            problems += line + "\n";
    }
    // Accepted only if the tool ended with its lint status and each of its lines was a tolerated
    // one. Another exit status is reported even when no line is left over, for instance when the
    // tool could not run.
    if (WIFEXITED(status) && WEXITSTATUS(status) == kLintProblems && problems.empty()) return "";
    // Returns all that the tool said, tolerated lines included, to give the context. The number is
    // the raw status from std::system, in which an exit code of 1 reads as 256 on Linux.
    return said + "(exit " + std::to_string(status) + ")";
}

// Asks the shell to look the tool up without running it. Tests call this after their own text
// checks, so on a host without the tool those checks have still been made.
bool have_promtool() { return std::system("command -v promtool > /dev/null 2>&1") == 0; }

TEST_F(SystemRoutesTest, MetricsIsAPrometheusPageOfTheModelsTotalsAndHostThatPromtoolAccepts) {
    harness_.load("user.Tiny");
    harness_.router->record_model_usage("user.Tiny", usage(42, 5));
    // 0.1 has no exact binary form. The page is expected to write 17 significant digits, hence
    // 0.10000000000000001 below, which reads back as the same double.
    platform_.gpu.usage_percent = 0.1;
    platform_.gpu.memory_used_gb = 1.5;
    const httplib::Response response = call("GET", "/metrics");
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(response.get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    const std::string& page = response.body;
    // Position 0 requires the page to begin with this gauge, not merely to contain it.
    EXPECT_EQ(page.find("# HELP nimbari_server_up Whether the Nimbari server is running.\n"
                        "# TYPE nimbari_server_up gauge\nnimbari_server_up 1\n"),
              0u);
    for (const std::string line : {
             "nimbari_server_info{version=\"" NIMBO_VERSION "\"} 1\n",
             "nimbari_loaded_models 1\n",
             "nimbari_model_input_tokens{checkpoint=\"\",device=\"cpu\",model_name=\"user.Tiny\",recipe=\"test\","
             "type=\"llm\"} 42\n",
             "nimbari_model_requests_total{checkpoint=\"\",device=\"cpu\",model_name=\"user.Tiny\",recipe=\"test\","
             "type=\"llm\"} 1\n",
             "nimbari_max_loaded_models{type=\"llm\"} -1\n",
             "nimbari_requests_total 1\n",
             "nimbari_cpu_usage_percent 12.5\n",
             "nimbari_gpu_usage_percent 0.10000000000000001\n",
             "nimbari_vram_used_gb 1.5\n",
             "# TYPE nimbari_npu_usage_percent gauge\n",
         })
        EXPECT_NE(page.find(line), std::string::npos) << line << page;
    // No timing reported: no sample, but its description stays.
    EXPECT_EQ(page.find("nimbari_model_time_to_first_token_seconds{"), std::string::npos);
    EXPECT_NE(page.find("# TYPE nimbari_model_time_to_first_token_seconds gauge\n"), std::string::npos);
    // The leading line break and the trailing space pick out a sample line. In the HELP and TYPE
    // lines the name follows a space, so the description that must stay does not match.
    EXPECT_EQ(page.find("\nnimbari_npu_usage_percent "), std::string::npos);
    if (!have_promtool()) GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
    EXPECT_EQ(promtool_problems(page), "");
}

// The exception thrown here has no link to the router or the context, so the count belongs to the
// process and may already be above zero from earlier tests. The test therefore compares two pages
// instead of expecting a fixed number.
TEST_F(SystemRoutesTest, MetricsCountsTheFailuresRaisedOfEachKind) {
    // The sample of a kind on a fresh page.
    const auto raised = [this](const std::string& token) {
        const std::string page = call("GET", "/metrics").body;
        const std::string sample = "\nnimbari_errors_total{kind=\"" + token + "\"} ";
        const size_t at = page.find(sample);
        // A missing sample gives -1, which no count can be. Otherwise stoll reads the digits after
        // the sample name and stops at the line break, so the rest of the page does not matter.
        return at == std::string::npos ? -1 : std::stoll(page.substr(at + sample.size()));
    };
    const long long busy = raised("busy"), cancelled = raised("cancelled");
    // Requires the busy sample to be on the page before this test has raised anything; a -1 here
    // would make the later difference meaningless.
    ASSERT_GE(busy, 0);
    // Made and handled on the way, as a failure that is never answered is.
    try {
        throw NimboException(ErrorKind::Busy, "busy");
    } catch (const NimboException&) {}
    EXPECT_EQ(raised("busy"), busy + 1);
    // A neighbouring kind must not move, which shows that the count is kept for each kind and not
    // as one total.
    EXPECT_EQ(raised("cancelled"), cancelled);
}

// Kinds of NimboException map to their own status, shutting down to 503 and busy to 409, and any
// other exception, here a runtime_error, to 500. The body is the same comment line in each case:
// it carries neither the failure's text nor the part of the page already built.
TEST_F(SystemRoutesTest, AFailedMetricsReadingIsAnsweredWithTheStatusOfItsKind) {
    const std::pair<std::exception_ptr, int> cases[] = {
        {std::make_exception_ptr(NimboException(ErrorKind::ShuttingDown, "stopping")), 503},
        {std::make_exception_ptr(NimboException(ErrorKind::Busy, "busy")), 409},
        {std::make_exception_ptr(std::runtime_error("no sensor")), 500},
    };
    for (const auto& [failure, status] : cases) {
        platform_.gpu_failure = failure;
        const httplib::Response response = call("GET", "/metrics");
        EXPECT_EQ(response.status, status);
        EXPECT_EQ(response.body, "# Nimbari metrics error\n");
        EXPECT_EQ(response.get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    }
}

// The page must read its backends in parallel and under a time limit. Reads in sequence would make
// a scrape slower with each stuck child, up to failing it altogether.
TEST_F(SystemRoutesTest, MetricsReadsTheLoadedBackendsPagesAtOnceSoStuckOnesCostOneTimeOut) {
    // Five children that take the connection and never answer, one that
    // answers, and one whose recipe publishes no page.
    std::vector<std::unique_ptr<testing::LoopbackListener>> stuck;
    for (int i = 0; i < 5; ++i) {
        stuck.push_back(std::make_unique<testing::LoopbackListener>());
        // Nothing accepts on this listener. The system completes the connection from the listen
        // queue, so the reader connects and then waits for an answer that does not come.
        ASSERT_TRUE(stuck.back()->fd);
        const std::string name = "user.Stuck" + std::to_string(i);
        harness_.add(name, ModelType::Llm, "llamacpp");
        harness_.script(name)->child_port = stuck.back()->port;
        harness_.load(name);
    }
    // Raised on the server's thread and read by the test, hence atomic. Declared before the server
    // whose handler refers to it.
    std::atomic<int> unpublished_reads{0};
    httplib::Server child;
    child.Get("/metrics", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(
            "# HELP llamacpp:prompt_tokens_total Number of prompt tokens processed.\n"
            "# TYPE llamacpp:prompt_tokens_total counter\n"
            "llamacpp:prompt_tokens_total 42\n",
            "text/plain");
    });
    httplib::Server other;
    other.Get("/metrics", [&](const httplib::Request&, httplib::Response& response) {
        ++unpublished_reads;
        response.set_content("whisper_requests 1\n", "text/plain");
    });
    testing::LoopbackServing serving(child);
    testing::LoopbackServing other_serving(other);
    // A recipe other than llamacpp whose child page is read too; its samples get the same
    // nimbari_llamacpp_ names, with the recipe shown by the label alone.
    harness_.add("user.Answers", ModelType::Llm, "gufo");
    harness_.script("user.Answers")->child_port = serving.port();
    harness_.load("user.Answers");
    harness_.add("user.Whisper", ModelType::Transcription, "whispercpp");
    harness_.script("user.Whisper")->child_port = other_serving.port();
    harness_.load("user.Whisper");

    const auto start = std::chrono::steady_clock::now();
    const httplib::Response response = call("GET", "/metrics");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(response.status, 200);
    // One after the other, the stuck children alone would take 5 s.
    EXPECT_LT(took, std::chrono::milliseconds(2500));
    const std::string& page = response.body;
    EXPECT_NE(
        page.find("# TYPE nimbari_llamacpp_prompt_tokens_total counter\n"
                  "nimbari_llamacpp_prompt_tokens_total{checkpoint=\"\",device=\"cpu\",model_name=\"user.Answers\","
                  "recipe=\"gufo\",type=\"llm\"} 42\n"),
        std::string::npos)
        << page;
    // The answering child's one sample is the only backend sample.
    EXPECT_EQ(page.find("\nnimbari_llamacpp_"), page.find("\nnimbari_llamacpp_prompt_tokens_total{"));
    // The first and the last backend sample line are at the same place, so there is exactly one.
    // The stuck children add nothing, not even an empty sample.
    EXPECT_EQ(page.rfind("\nnimbari_llamacpp_"), page.find("\nnimbari_llamacpp_prompt_tokens_total{"));
    // Whisper's child would have answered, so a count of zero shows that the recipe was passed
    // over before any request was made.
    EXPECT_EQ(unpublished_reads.load(), 0);
    EXPECT_EQ(page.find("whisper_requests"), std::string::npos);
    if (!have_promtool()) GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
    EXPECT_EQ(promtool_problems(page), "");
}

// A time-out that starts again with each piece would not stop these children, since data keeps
// arriving. The read needs a limit on its whole length.
TEST_F(SystemRoutesTest, AChildPageThatComesSlowlyOrWithoutEndIsLeftOutAndItsReadEndsWithTheDeadline) {
    // Each child sends its page without end, a piece at a time: a line now
    // and then, or a quarter of a MiB at once, for up to 30 s.
    struct Child {
        std::string model;
        std::chrono::milliseconds interval;
        size_t piece_lines;
    };
    // Trickle sends one line of 35 bytes every 300 ms. Flood sends 8192 such lines, 286720 bytes,
    // every 20 ms, so it also tries a reader that would go on collecting whatever comes.
    const std::vector<Child> children = {{"user.Trickle", std::chrono::milliseconds(300), 1},
                                         {"user.Flood", std::chrono::milliseconds(20), 8192}};
    // This flag and the list after it are declared before the servers, so they outlive the
    // handlers that refer to them.
    std::atomic<bool> finished{false};
    std::vector<std::unique_ptr<std::atomic<bool>>> left(children.size());
    std::vector<std::unique_ptr<httplib::Server>> servers;
    std::vector<std::unique_ptr<testing::LoopbackServing>> serving;
    for (size_t i = 0; i < children.size(); ++i) {
        left[i] = std::make_unique<std::atomic<bool>>(false);
        const std::string piece = [&] {
            std::string lines;
            for (size_t n = 0; n < children[i].piece_lines; ++n) lines += "llamacpp:endless_page_lines_sent 1\n";
            return lines;
        }();
        servers.push_back(std::make_unique<httplib::Server>());
        // The index and the piece are copied because the handler runs after this turn of the loop
        // has ended. What it takes by reference lives until the end of the test.
        servers.back()->Get("/metrics", [&, i, piece](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider("text/plain", [&, i, piece](size_t, httplib::DataSink& sink) {
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                while (!finished && std::chrono::steady_clock::now() < until) {
                    // A failed write or an unwritable sink means that the reader has closed the
                    // connection. The flag is set only here, so running into the 30 s limit or the
                    // finished flag does not count as the reader leaving.
                    if (!sink.is_writable() || !sink.write(piece.data(), piece.size())) {
                        *left[i] = true;
                        return false;
                    }
                    std::this_thread::sleep_for(children[i].interval);
                }
                // Returning false breaks the answer off without the closing chunk, so even a
                // stopped child does not deliver a complete page.
                return false;
            });
        });
        serving.push_back(std::make_unique<testing::LoopbackServing>(*servers.back()));
        harness_.add(children[i].model, ModelType::Llm, "llamacpp");
        harness_.script(children[i].model)->child_port = serving.back()->port();
        harness_.load(children[i].model);
    }

    const httplib::Response response = call("GET", "/metrics");
    ASSERT_EQ(response.status, 200);
    // Whole, readable lines did arrive before the deadline, yet none may appear: a page that did
    // not end is dropped entirely.
    EXPECT_EQ(response.body.find("endless_page"), std::string::npos);
    // The reads are given up soon after the page's deadline, not kept on while the children send.
    for (int i = 0; i < 80 && !(*left[0] && *left[1]); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (size_t i = 0; i < children.size(); ++i) EXPECT_TRUE(*left[i]) << children[i].model;
    // If a reader had not left, its child would go on sending until its 30 s were over; with the
    // flag set it stops after at most one more interval.
    finished = true;
}

TEST(BackendMetricsMerger, RenamesGroupsAndLabelsBackendPagesSoTheWholePageStaysValid) {
    // llama-server's shape: a counter without "_total" (it keeps its name), CRLF line ends, a
    // sample already carrying a label of the model's, lines that cannot be read.
    const std::string first =
        "# HELP llamacpp:prompt_tokens_total Number of prompt tokens processed.\r\n"
        "# TYPE llamacpp:prompt_tokens_total counter\r\n"
        "llamacpp:prompt_tokens_total 42\r\n"
        "# HELP llamacpp:n_tokens_max Largest observed sequence length\r\n"
        "# TYPE llamacpp:n_tokens_max counter\r\n"
        "llamacpp:n_tokens_max 7\r\n"
        "llamacpp:broken{a=\"1\" 3\r\n"
        "# a comment\r\n"
        "\r\n"
        "# HELP llamacpp:wait_seconds A histogram\r\n"
        "# TYPE llamacpp:wait_seconds histogram\r\n"
        "llamacpp:wait_seconds_bucket{le=\"+Inf\",model_name=\"own\"} 2\r\n"
        "llamacpp:wait_seconds_sum 0.5\r\n"
        "llamacpp:wait_seconds_count 2\r\n";
    // Repeats the descriptions of the first page, with plain line ends. The result must hold one
    // HELP and one TYPE line for the metric, with both children's samples directly below.
    const std::string second =
        "# HELP llamacpp:prompt_tokens_total Number of prompt tokens processed.\n"
        "# TYPE llamacpp:prompt_tokens_total counter\n"
        "llamacpp:prompt_tokens_total 5\n";
    BackendMetricsMerger merger;
    // The quote in the model's name has to be escaped as a label value. In the second name a
    // backslash and a real line break are both present, and they become two backslashes and the
    // two characters \n, so the sample stays on one line.
    merger.add_page(first, {{"model_name", "a\"b"}, {"type", "llm"}});
    merger.add_page(second, {{"model_name", "B\\n\n"}, {"type", "llm"}});
    PrometheusWriter writer;
    merger.write_to(writer);
    // Metrics come out in the order first seen, each with all its samples. The _bucket, _sum and
    // _count lines stay under their histogram. The bucket keeps its own model_name and gains only
    // the missing type. The unclosed label set, the plain comment and the blank line are gone, and
    // so are the carriage returns.
    EXPECT_EQ(writer.text(),
              "# HELP nimbari_llamacpp_prompt_tokens_total Number of prompt tokens processed.\n"
              "# TYPE nimbari_llamacpp_prompt_tokens_total counter\n"
              "nimbari_llamacpp_prompt_tokens_total{model_name=\"a\\\"b\",type=\"llm\"} 42\n"
              "nimbari_llamacpp_prompt_tokens_total{model_name=\"B\\\\n\\n\",type=\"llm\"} 5\n"
              "# HELP nimbari_llamacpp_n_tokens_max Largest observed sequence length\n"
              "# TYPE nimbari_llamacpp_n_tokens_max counter\n"
              "nimbari_llamacpp_n_tokens_max{model_name=\"a\\\"b\",type=\"llm\"} 7\n"
              "# HELP nimbari_llamacpp_wait_seconds A histogram\n"
              "# TYPE nimbari_llamacpp_wait_seconds histogram\n"
              "nimbari_llamacpp_wait_seconds_bucket{le=\"+Inf\",model_name=\"own\",type=\"llm\"} 2\n"
              "nimbari_llamacpp_wait_seconds_sum{model_name=\"a\\\"b\",type=\"llm\"} 0.5\n"
              "nimbari_llamacpp_wait_seconds_count{model_name=\"a\\\"b\",type=\"llm\"} 2\n");
    if (!have_promtool()) GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
    EXPECT_EQ(promtool_problems(writer.text()), "");
}

TEST(BackendMetricsMerger, LeavesOutEachLineOfAChildThatPrometheusCouldNotReadAndKeepsTheRest) {
    // Each line between two readable samples: what the page then holds in its place ("" for nothing).
    const telemetry::MetricLabels model = {{"model_name", "m"}};
    // What is kept is changed as little as possible: double spaces, tabs and the number's spelling
    // stay. Label sets are written anew, so spaces inside them go, and of a repeated label the
    // first value wins. Timestamps must be whole numbers, so 1.5 is refused but -5 is kept. 1e999
    // is refused as too large for a double, and +NaN is refused although NaN is accepted.
    for (const auto& [line, kept] : std::vector<std::pair<std::string, std::string>>{
             {"# HELP llamacpp:x An \\x escape", ""},
             {"# HELP llamacpp:x Ends in a backslash \\", ""},
             {"# HELP llamacpp:x Two \\\\ lines\\nof help", "# HELP nimbari_llamacpp_x Two \\\\ lines\\nof help"},
             {"# TYPE llamacpp:x weird", ""},
             {"# TYPE llamacpp:x gauge extra", ""},
             {"# TYPE llamacpp:x  gauge", "# TYPE nimbari_llamacpp_x  gauge"},
             {"llamacpp:x notanumber", ""},
             {"llamacpp:x{p=\"v\"}", ""},
             {"llamacpp:x 1 ", ""},
             {"llamacpp:x 7 8 9", ""},
             {"llamacpp:x 7 1.5", ""},
             {"llamacpp:x 0x1p3", ""},
             {"llamacpp:x 1e999", ""},
             {"llamacpp:x +NaN", ""},
             {"llamacpp:x{bad} 5", ""},
             {"llamacpp:x{p=\"\\q\"} 6", ""},
             {"llamacpp:x{p=\"\xff\"} 6", ""},
             {"llamacpp:x{p=unquoted} 6", ""},
             {"llamacpp:x{1p=\"v\"} 6", ""},
             {"llamacpp:x{__name__=\"v\"} 6", ""},
             // A closing brace ends the labels wherever it stands, also inside a value.
             {"llamacpp:x{p=\"a}b\"} 3", ""},
             {"llamacpp:x{p=\"q\\\"r\\\\\\n\", } 4 -5",
              "nimbari_llamacpp_x{p=\"q\\\"r\\\\\\n\",model_name=\"m\"} 4 -5"},
             {"llamacpp:x{ p = \"v\" , p=\"w\"}+Inf", "nimbari_llamacpp_x{p=\"v\",model_name=\"m\"}+Inf"},
             {"llamacpp:x\t-infinity", "nimbari_llamacpp_x{model_name=\"m\"}\t-infinity"},
             {"llamacpp:x NaN  1700000000000", "nimbari_llamacpp_x{model_name=\"m\"} NaN  1700000000000"},
             {"llamacpp:x .5e-3", "nimbari_llamacpp_x{model_name=\"m\"} .5e-3"},
         }) {
        BackendMetricsMerger merger;
        // The readable samples on both sides show that a refused line takes nothing else with it
        // and that the parser picks up again at the next line.
        merger.add_page("llamacpp:before 1\n" + line + "\nllamacpp:after 2\n", model);
        PrometheusWriter writer;
        merger.write_to(writer);
        // An empty kept value must leave no trace, not even a blank line, so the line break is
        // added only together with a text.
        const std::string expected = "nimbari_llamacpp_before{model_name=\"m\"} 1\n" +
                                     (kept.empty() ? "" : kept + "\n") + "nimbari_llamacpp_after{model_name=\"m\"} 2\n";
        EXPECT_EQ(writer.text(), expected) << line;
        if (have_promtool()) {
            // Only readability counts here: these tiny pages have samples without any HELP or TYPE
            // line, which the tool's lint may complain about.
            EXPECT_EQ(promtool_problems(writer.text(), true), "") << line;
        }
    }
}

// The llamacpp: prefix is replaced and other names are put behind the new one. A leading digit
// gets an underscore in front, and an empty name becomes a single underscore. Replacement goes
// byte by byte, so the accented letter, two bytes in UTF-8, turns into two underscores.
TEST(PrometheusNames, BackendNamesMoveIntoTheServersNamespace) {
    for (const auto& [name, expected] : std::vector<std::pair<std::string, std::string>>{
             {"llamacpp:prompt_seconds_total", "nimbari_llamacpp_prompt_seconds_total"},
             {"requests", "nimbari_llamacpp_requests"},
             {"9lives", "nimbari_llamacpp__9lives"},
             {"", "nimbari_llamacpp__"},
             {"caf\xc3\xa9", "nimbari_llamacpp_caf__"}})
        EXPECT_EQ(relabel_llamacpp_metrics(name), expected) << name;
}

}  // namespace
}  // namespace nimbo
