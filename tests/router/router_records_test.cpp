/*
 * Checks the JSON the router publishes about its loaded servers: a status record per server,
 * counts of pinned models by type, and the limits on loaded models. Tests load models through the
 * harness, change a server's state where needed, and then read the records back by model name. One
 * server kind starts a real child process, so that the process id and launch command in its record
 * come from a running program.
 */
#include <gtest/gtest.h>

#include "server/router/router.h"
#include "tests/support/router_harness.h"
#include "tests/support/test_backend_kinds.h"
#include "tests/support/test_paths.h"

using nimbo::DEVICE_GPU;
using nimbo::DEVICE_NONE;
using nimbo::LoadRequest;
using nimbo::ModelInfo;
using nimbo::ModelType;
using nimbo::ResidencyClass;
using nimbo::testing::BackendScript;
using nimbo::testing::RouterHarness;
using nimbo::testing::TestKindServer;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// A backend kind whose child is the scripted backend, started with secret-bearing flags.
class ChildKind : public TestKindServer<> {
public:
    using TestKindServer::TestKindServer;
    // Starts the child before the base class load runs. The port is chosen first because the
    // arguments repeat it. The two keys are written in different styles, one as a separate word
    // and one after "=", so that the record can be checked for both.
    void load(const std::string& name, const ModelInfo& info, const nimbo::models::RecipeOptions& options,
              bool upgrade) override {
        nimbo::BackendLaunchSpec spec;
        spec.executable = nimbo::testing::scripted_backend_path();
        spec.port = choose_port();
        spec.args = {"--port", std::to_string(spec.port), "--api-key", "sk-1", "--hf-token=hf-2", "--threads", "4"};
        spec.env = {{"NIMBO_SCRIPTED_IGNORE_UNKNOWN_FLAGS", "1"}};
        start_process(std::make_unique<nimbo::NativeProcess>(nimbo::ChildOutput{}), spec, 30);
        TestKindServer::load(name, info, options, upgrade);
    }
    // Stops the child first, then lets the base class finish the unload, the reverse of the order
    // in load.
    void unload() override {
        stop_process();
        TestKindServer::unload();
    }
};

// Adds two server kinds and passes the settings on to the router, so a test can also build one
// with limits.
struct RecordsHarness : RouterHarness {
    explicit RecordsHarness(const json& settings = json::object()) : RouterHarness(settings) {
        kinds["child"] = [](std::shared_ptr<BackendScript> s) { return std::make_unique<ChildKind>(s); };
        kinds["cloud"] = [](std::shared_ptr<BackendScript> s) { return std::make_unique<TestKindServer<>>(s); };
    }
    // Gives a null value when no record has the name. Tests use that to show that a model is not
    // listed, so check for an object before reading members.
    json record_of(const std::string& name) {
        for (const json& record : router->get_all_loaded_models_info())
            if (record["model_name"] == name) return record;
        return nullptr;
    }
};

// The expected shape of the count and limit objects: seven fixed types with the same value. Types
// outside the list, such as audio generation, have no member at all.
json seven(int value) {
    json record = json::object();
    for (const char* type : {"llm", "embedding", "reranking", "transcription", "image", "tts", "classification"})
        record[type] = value;
    return record;
}

// An empty router still lists the seven types, with 0 for the counts. A limit of -1 stands where
// none was configured; a single configured limit of 3 applies to each type.
TEST(RouterRecords, EmptyRouterAndLimits) {
    RecordsHarness h;
    EXPECT_EQ(h.router->get_all_loaded_models_info(), json::array());
    EXPECT_EQ(h.router->pinned_models_json(), seven(0));
    EXPECT_EQ(h.router->pinned_helper_models_json(), seven(0));
    EXPECT_EQ(h.router->max_models_json(), seven(-1));
    RecordsHarness limited(json{{"max_loaded_models", 3}});
    EXPECT_EQ(limited.router->max_models_json(), seven(3));
}

TEST(RouterRecords, StatusObjectOfALoadedServer) {
    RecordsHarness h;
    // Added as a full ModelInfo because the costs and context window under test have to be set by
    // hand.
    h.models.add(ModelInfo{.name = "m",
                           .recipe = "child",
                           .downloaded = true,
                           .max_context_window = 0,
                           .type = ModelType::Llm,
                           .device = DEVICE_NONE,
                           .cost_input_per_million = 0,
                           .cost_output_per_million = -1});
    h.load("m", {{"ctx_size", 4096}});
    const json record = h.record_of("m");
    // Stops here if the record is missing, as the checks below would read members of a null value.
    ASSERT_TRUE(record.is_object()) << h.router->get_all_loaded_models_info();
    EXPECT_EQ(record["residency_class"], "standard");
    // The pool name joins the residency class and the model type.
    EXPECT_EQ(record["slot_pool"], "standard/llm");
    EXPECT_EQ(record["device"], "none");
    EXPECT_EQ(record["status"], "ready");
    EXPECT_EQ(record["backend_alive"], true);
    EXPECT_EQ(record["loaded"], true);
    EXPECT_EQ(record["watchdog_reset"], false);
    // The reason is left out, not published as empty, when there was no reset.
    EXPECT_FALSE(record.contains("watchdog_reset_reason"));
    EXPECT_EQ(record["recipe"], "child");
    EXPECT_EQ(record["is_busy"], false);
    EXPECT_EQ(record["is_streaming"], false);
    EXPECT_GT(record["pid"].get<int>(), 0);
    // Secret flag values are never published.
    const auto command = record["launch_command"].get<std::vector<std::string>>();
    // Eight words: the executable and the seven arguments. The next check skips the first three,
    // since the path and the port differ between runs.
    ASSERT_EQ(command.size(), 8u) << record["launch_command"];
    EXPECT_EQ(std::vector<std::string>(command.begin() + 3, command.end()),
              (std::vector<std::string>{"--api-key", "***", "--hf-token=***", "--threads", "4"}));
    // No context window, no input cost of -1; an output cost of 0 is shown.
    EXPECT_FALSE(record.contains("max_context_window"));
    // A cost of 0 is published as a price, while the output cost of -1 is left out of the record,
    // as is the context window of 0.
    EXPECT_EQ(record["cost_input_per_million"], 0);
    EXPECT_FALSE(record.contains("cost_output_per_million"));
}

// Five pinned models each land differently: two helpers, one of them unmetered, and three standard
// ones, of which just "pinned" is counted.
TEST(RouterRecords, PoolsPinsAndLiveness) {
    RecordsHarness h;
    h.router->set_referenced_routing_helpers({"helper", "cloudy"}, h.router->model_set_generation());
    h.add("helper", ModelType::Embedding);
    h.add("cloudy", ModelType::Llm, "cloud");
    h.add("pinned", ModelType::Llm, "test", DEVICE_GPU);
    h.add("music", ModelType::AudioGeneration);
    h.add("dead", ModelType::Llm);
    h.load("helper", json::object(), LoadRequest{.pinned = true, .residency = ResidencyClass::RoutingHelper});
    h.load("cloudy", json::object(), LoadRequest{.pinned = true, .residency = ResidencyClass::RoutingHelper});
    h.load("pinned", json::object(), LoadRequest{.pinned = true});
    h.load("music", json::object(), LoadRequest{.pinned = true});
    h.load("dead", json::object(), LoadRequest{.pinned = true});
    // Ends the backend behind the router's back, after a normal load, so the router still holds
    // the server while it is no longer alive.
    h.backend("dead").kill();

    EXPECT_EQ(h.record_of("helper")["slot_pool"], "routing_helper/embedding");
    EXPECT_EQ(h.record_of("helper")["residency_class"], "routing_helper");
    EXPECT_EQ(h.record_of("cloudy")["slot_pool"], "unmetered");
    EXPECT_EQ(h.record_of("pinned")["device"], "gpu");
    // The dead server vanishes from the records but stays in the statistics, so the two lists may
    // differ.
    EXPECT_EQ(h.record_of("dead"), nullptr);
    bool dead_in_stats = false;
    // Kept in a local because looping over a member of a temporary would, before C++23, read a
    // destroyed object.
    const json stats = h.router->stats_json();
    for (const json& row : stats["loaded_models"]) dead_in_stats |= row["model_name"] == "dead";
    EXPECT_TRUE(dead_in_stats);

    json standard = seven(0);
    standard["llm"] = 1;  // "pinned"; not the dead one, and audio generation has no member
    EXPECT_EQ(h.router->pinned_models_json(), standard);
    json helpers = seven(0);
    helpers["embedding"] = 1;  // not the unmetered cloud helper
    EXPECT_EQ(h.router->pinned_helper_models_json(), helpers);
}

// A steady clock has no meaningful zero point, so just the difference is checked. Both times
// derive from the same "now" and share its fraction of a millisecond, so rounding down cannot
// disturb the 1500.
TEST(RouterRecords, LastUseIsSteadyMilliseconds) {
    RecordsHarness h;
    h.add("a");
    h.add("b");
    h.load("a");
    h.load("b");
    const auto now = std::chrono::steady_clock::now();
    h.router->find_loaded("a")->touch(now);
    h.router->find_loaded("b")->touch(now + 1500ms);
    EXPECT_EQ(h.record_of("b")["last_use"].get<int64_t>() - h.record_of("a")["last_use"].get<int64_t>(), 1500);
}

}  // namespace
