// VLLMServer: the command line's rows, the quantisation probe, the metrics
// page read by exact name and value, and loads on the vllm-server stand-in
// (tests/support/vllm_backend.h) with the real llama-server behind it: the
// repository id without its variant, the shim directory's life, the output
// limit fitted through /tokenize and streams that ask for usage.

#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/backends/backend_registry.h"
#include "server/backends/vllm/vllm_server.h"
#include "server/recipes/model_info.h"
#include "server/utils/paths/path_utils.h"
#include "tests/support/event_sink.h"
#include "tests/support/llama_tools.h"
#include "tests/support/log_capture.h"
#include "tests/support/model_hub.h"
#include "tests/support/no_models.h"
#include "tests/support/router_harness.h"
#include "tests/support/scoped_config.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"
#include "tests/support/vllm_backend.h"

namespace nimbo::backends {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Tokens = std::vector<std::string>;
// The shift is done on an unsigned 64-bit operand, so multiples of this constant stay in 64 bits:
// 16 * GiB is 17179869184, which would not fit in 32.
constexpr uint64_t GiB = 1ull << 30;

// The arguments every expected command line opens with. They mirror the fixed inputs that the args
// lambda below fills in (target acme/m, port 8001, name m), so the two must change together. The
// lists are compared whole, which makes order part of the check.
const Tokens kHead = {"--model", "acme/m", "--port", "8001", "--host", "127.0.0.1", "--served-model-name", "m"};

Tokens with_head(const Tokens& rest) {
    Tokens all = kHead;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
}

TEST(VllmCommandArgs, RowsFollowThePolicyTheQuantisationAndTheResolvedArguments) {
    const vllm::VllmTargetPolicy consumer = vllm::vllm_target_policy({.gpu_target = "kv501"});
    const vllm::VllmTargetPolicy datacentre = vllm::vllm_target_policy({.gpu_target = "kv212"});
    // Takes the inputs by value and fills in the fields common to the cases, so each case names
    // only what it varies. Fields that a designated initialiser leaves out keep their defaults.
    const auto args = [](VllmCommandInputs in) {
        in.model_target = "acme/m";
        in.port = 8001;
        in.model_name = "m";
        in.max_model_len = 8192;
        return vllm_command_args(in);
    };
    const Tokens ctx = {"--max-model-len", "8192"};
    EXPECT_EQ(args({.policy = datacentre}), with_head({"--max-model-len", "8192", "--enable-prefix-caching"}));
    EXPECT_EQ(args({.policy = consumer}), with_head({"--enforce-eager", "--max-model-len", "8192",
                                                     "--enable-prefix-caching", "--kv-cache-memory-bytes", "4G"}));
    // With a GPU family and the pair 8 GiB and 16 GiB, one more option appears at the end: 0.45, a
    // little under the plain ratio of 0.5.
    EXPECT_EQ(args({.policy = consumer, .gpu_family = "kv501", .vram = std::make_pair(8 * GiB, 16 * GiB)}),
              with_head({"--enforce-eager", "--max-model-len", "8192", "--enable-prefix-caching",
                         "--kv-cache-memory-bytes", "4G", "--gpu-memory-utilization", "0.45"}));
    // Six extra arguments are the eager flag (1), the context length (2), prefix caching (1) and
    // the KV budget (2). The count leaves no room for a utilisation pair, although a VRAM pair is
    // given: this input names no GPU family.
    EXPECT_EQ(args({.policy = consumer, .vram = std::make_pair(4 * GiB, 8 * GiB)}).size(), kHead.size() + 6);

    struct AwqCase {
        std::string resolved_quantization;  // "-" for none
        bool dtype;
        Tokens rows;  // rows 7 and 8
    };
    // An argument the user already resolved suppresses the matching automatic row. With awq given,
    // only the dtype is added; with gptq given, neither row is, since float16 belongs to the AWQ
    // choice; with a dtype given, only the quantisation is.
    const std::vector<AwqCase> awq = {
        {"-", false, {"--quantization", "awq", "--dtype", "float16"}},
        {"awq", false, {"--dtype", "float16"}},
        {"gptq", false, {}},
        {"-", true, {"--quantization", "awq"}},
    };
    for (const AwqCase& c : awq) {
        VllmCommandInputs in{.policy = datacentre, .quantization = "awq"};
        // Switched on by hand, so these cases test the rows themselves and do not depend on which
        // GPU target turns the overrides on.
        in.policy.awq_overrides = true;
        in.resolved.has_quantization = c.resolved_quantization != "-";
        // The dash is only this table's marker for no user choice. It becomes a false flag with an
        // empty string and never reaches the command line.
        in.resolved.quantization = in.resolved.has_quantization ? c.resolved_quantization : "";
        in.resolved.has_dtype = c.dtype;
        Tokens expected = ctx;
        expected.insert(expected.end(), c.rows.begin(), c.rows.end());
        expected.push_back("--enable-prefix-caching");
        EXPECT_EQ(args(in), with_head(expected)) << c.resolved_quantization;
    }
    // AWQ without the overrides, and other methods, leave the kernel to vLLM.
    EXPECT_EQ(args({.policy = datacentre, .quantization = "awq"}), args({.policy = datacentre}));
    EXPECT_EQ(args({.policy = consumer, .quantization = "AWQ"}), args({.policy = consumer}));

    // The speculative configuration travels as one argument with its JSON text untouched, and the
    // free arguments come after everything the server adds itself.
    VllmCommandInputs last{.policy = datacentre};
    last.resolved.speculative_config = R"({"method":"ngram"})";
    last.resolved.args = {"--max-num-seqs", "4"};
    EXPECT_EQ(args(last), with_head({"--max-model-len", "8192", "--enable-prefix-caching", "--speculative-config",
                                     R"({"method":"ngram"})", "--max-num-seqs", "4"}));
}

TEST(VllmMetrics, SamplesAreReadByExactNameAndValue) {
    // The two cache samples differ only in labels and map to one attribute, where the later 0.5
    // replaces 0.25. Its label value contains a closing brace and a space, so a reader that stops
    // at the first brace would misread the value. The sample before it has a trailing timestamp,
    // and this one ends in a carriage return; neither may disturb the number.
    const std::string page =
        "# HELP vllm:num_requests_running Number of requests.\n"
        "# TYPE vllm:num_requests_running gauge\n"
        "vllm:num_requests_running{model_name=\"m\",engine=\"0\"} 3.0\n"
        "vllm:num_requests_waiting 1\n"
        "vllm:num_requests_waiting_by_reason{reason=\"capacity\"} 9\n"
        "vllm:gpu_cache_usage_factor{model_name=\"m\"} 0.25 1700000000000\n"
        "vllm:gpu_cache_usage_factor{model_name=\"a } b\"} 0.5\r\n"
        "vllm:cpu_cache_usage_factor{model_name=\"m\"} NaN\n"
        "vllm:num_requests_swapped{model_name=\"m\"} 2x\n"
        "vllm:num_requests_swapped\n"
        "vllm:num_requests_swapped 1e999\n"
        "xvllm:num_requests_running 5\n";
    const std::map<std::string, json> attributes = vllm_metrics_to_attributes(page);
    // Four names survive. The swapped metric is absent because none of its three samples has a
    // usable value: 2x has trailing text, one has no value, and 1e999 overflows a double. The
    // by_reason and xvllm names must not pass for the metrics they resemble. The check is fatal
    // because the at() calls below throw on a missing key.
    ASSERT_EQ(attributes.size(), 4u) << json(attributes);
    EXPECT_EQ(attributes.at("llm.vllm.num_requests_running"), 3.0);
    EXPECT_TRUE(attributes.at("llm.vllm.num_requests_running").is_number_float());
    EXPECT_EQ(attributes.at("llm.vllm.num_requests_waiting"), 1.0);
    EXPECT_EQ(attributes.at("llm.vllm.gpu_cache_usage_factor"), 0.5);
    // NaN compares unequal even to itself, so an equality check could not confirm it.
    EXPECT_TRUE(std::isnan(attributes.at("llm.vllm.cpu_cache_usage_factor").get<double>()));
    EXPECT_TRUE(vllm_metrics_to_attributes("").empty());
}

TEST(VllmMetrics, AServerWithoutAChildHasNoMetrics) {
    VLLMServer server("info", nullptr, nullptr);
    EXPECT_EQ(server.metrics_url(), "");
    EXPECT_TRUE(server.get_additional_telemetry().empty());
    // The reader works on page text handed to it, so it gives results even for a server that has
    // no child and no metrics address.
    const WrappedServer::MetricsReader reader = server.metrics_reader();
    EXPECT_EQ(reader("vllm:num_requests_waiting 2\n").at("llm.vllm.num_requests_waiting"), 2.0);
}

TEST(VllmRegistry, TheRecipeHasItsServerPolicyAndInstallParameters) {
    const auto server = create_server_for_recipe("vllm", {});
    ASSERT_NE(dynamic_cast<VLLMServer*>(server.get()), nullptr);
    EXPECT_EQ(server->name(), "vllm-server");
    // Addresses are compared, not contents: the registry has to hand out the backend's own objects
    // and not equal copies.
    EXPECT_EQ(&get_backend_ops("vllm"), &vllm_backend_ops());
    EXPECT_EQ(find_install_params("vllm"), &vllm_install_params());
    EXPECT_EQ(vllm_install_params().executable, "vllm-server");
}

TEST(VllmReleaseAsset, NoBuildIsInstalledFromTheReleaseHost) {
    EXPECT_THROW(vllm_release_asset("cuda", "v1"), std::runtime_error);
    try {
        vllm_release_asset("tessar", "v1");
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("vllm"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(vllm_install_params().supports_split_archive);
    EXPECT_TRUE(vllm_backend_ops().accepts_download_source("hf-hub"));
    EXPECT_FALSE(vllm_backend_ops().accepts_download_source("modelscope-api"));
}

// Sets up a fixture hub with one repository whose config.json names awq. The hub records its
// requests, so a test can tell an answer found on disk from one that was fetched.
class VllmQuantProbe : public ::testing::Test {
protected:
    void SetUp() override {
        hub_.fixtures().file("acme/quant", "c1", "config.json", R"({"quantization_config": {"quant_method": "awq"}})");
        hub_.fixtures().facts("acme/quant", {{"refs", {{"main", "c1"}}}});
        hub_.use_in_this_process();
    }
    // Counts the recorded requests for a config.json. Entries without a target fall back to an
    // empty string and are not counted.
    size_t config_requests() {
        size_t n = 0;
        for (const json& request : hub_.requests())
            if (request.value("target", "").ends_with("/config.json")) ++n;
        return n;
    }
    testing::ModelHub hub_;
    testing::ScopedTempDir dir_;
};

TEST_F(VllmQuantProbe, LocalCopiesComeFirstAndTheHubOnlyWhileOnline) {
    // Each place holds a different method, so the answer tells where it came from: gptq from the
    // snapshot directory, fp8 from the cache and awq from the hub.
    testing::write_file(dir_ / "snap" / "config.json", R"({"quantization_config": {"quant_method": "gptq"}})");
    testing::write_file(dir_ / "cache" / "models--acme--cached" / "snapshots" / "c9" / "config.json",
                        R"({"quantization_config": {"quant_method": "fp8"}})");
    // The hub also has acme/quant, with awq, so gptq here shows that the snapshot directory wins.
    EXPECT_EQ(detect_quant_method("acme/quant", (dir_ / "snap").string(), "huggingface", ""), "gptq");
    EXPECT_EQ(detect_quant_method("acme/cached", "", "huggingface", (dir_ / "cache").string()), "fp8");
    EXPECT_EQ(config_requests(), 0u);
    {
        // The setting lasts only to the end of this block. The same probe just after it runs
        // online and makes the single config.json request counted there.
        testing::ScopedConfig offline(testing::with_defaults({{"offline", true}}));
        EXPECT_EQ(detect_quant_method("acme/quant", "", "huggingface", ""), "");
        EXPECT_EQ(config_requests(), 0u);
    }
    EXPECT_EQ(detect_quant_method("acme/quant", "", "huggingface", ""), "awq");
    EXPECT_EQ(config_requests(), 1u);
    EXPECT_EQ(detect_quant_method("acme/quant", "", "modelscope", ""), "");
    // A method that is not a string, like text that does not parse, counts as no method and raises
    // no error.
    EXPECT_EQ(parse_quant_method(R"({"quantization_config": {"quant_method": 1}})"), "");
    EXPECT_EQ(parse_quant_method("not json"), "");
}

TEST_F(VllmQuantProbe, AFailedProbeLeavesTheQuantisationUndetected) {
    // Three different failures give the same empty answer and no exception: an unknown repository,
    // a server error, and an endpoint that replaces the fixture hub for the rest of the test.
    EXPECT_EQ(detect_quant_method("acme/missing", "", "huggingface", ""), "");
    hub_.add_fault({{"route", "hf.resolve"}, {"status", 500}});
    EXPECT_EQ(detect_quant_method("acme/quant", "", "huggingface", ""), "");
    testing::ScopedEnv closed("HF_ENDPOINT", "https://127.0.0.1:9");
    EXPECT_EQ(detect_quant_method("acme/quant", "", "huggingface", ""), "");
}

// A model manager that only knows where the hub cache is.
class CacheOnly : public testing::NoModels {
public:
    explicit CacheOnly(std::string dir) : dir_(std::move(dir)) {}
    std::string models_cache_dir() const override { return dir_; }

private:
    std::string dir_;
};

class VllmServerOnStandIn : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip leaves SetUp before the cache override is set, but TearDown still runs. Clearing
        // an override that was never set has to stay harmless.
        if (const std::string missing = testing::llama_tools_missing(); !missing.empty()) GTEST_SKIP() << missing;
        utils::set_cache_dir_override((dir_ / "cache").string());
        write_repo("models--acme--tiny-chat", R"({"quantization_config": {"quant_method": "awq"}})");
    }
    void TearDown() override { utils::set_cache_dir_override(""); }

    // A downloaded repository: refs/main and its snapshot with the tiny model.
    fs::path write_repo(const std::string& dir_name, const std::string& config) {
        const fs::path repo = hub_ / dir_name;
        // The revision written here must equal the snapshot directory's name below, as refs/main
        // is what leads to the snapshot.
        testing::write_file(repo / "refs" / "main", "c0");
        const fs::path snapshot = repo / "snapshots" / "c0";
        fs::create_directories(snapshot);
        testing::write_tiny_llama_gguf((snapshot / "tiny.gguf").string());
        testing::write_file(snapshot / "config.json", config);
        return snapshot;
    }
    ModelInfo model(const std::string& source = "huggingface") const {
        ModelInfo info{.name = "tiny", .recipe = "vllm"};
        // The checkpoint carries a variant after the colon, while the engine is expected to
        // receive acme/tiny-chat alone.
        info.checkpoints["main"] = "acme/tiny-chat:Q4_0";
        info.registry_source = source;
        return info;
    }
    std::unique_ptr<WrappedServer> loaded(const json& options = json::object(), const ModelInfo* info = nullptr) {
        auto server = create_server_for_recipe("vllm", {.log_level = "info", .model_manager = &models_});
        load(*server, options, info);
        return server;
    }
    void load(WrappedServer& server, const json& options = json::object(), const ModelInfo* info = nullptr) {
        // Defaults that a test's options overwrite key by key: passing ctx_size 256 replaces 512
        // and leaves the backend choice in place. If load throws, the call after it that records
        // the loaded model is not reached.
        json all = {{"vllm_backend", "tessar"}, {"ctx_size", 512}};
        all.update(options);
        const models::RecipeOptions recipe_options("vllm", all);
        const ModelInfo chosen = info ? *info : model();
        server.load("tiny", chosen, recipe_options, false);
        server.set_loaded_model("tiny", chosen.checkpoint("main"), ModelType::Llm, DEVICE_GPU, recipe_options);
    }
    // The cast to a reference throws if the server is of another type. The result is valid only
    // while the pointer still owns the server.
    static VLLMServer& vllm(const std::unique_ptr<WrappedServer>& server) { return dynamic_cast<VLLMServer&>(*server); }
    // The shim directories in the temporary directory.
    size_t shims() const {
        // Counting by name prefix is reliable because TMPDIR points to this test's own directory,
        // where no other process leaves shims.
        size_t n = 0;
        for (const auto& entry : fs::directory_iterator(tmp_))
            if (entry.path().filename().string().starts_with("vllm-tessar-shim-")) ++n;
        return n;
    }
    // Returns the parsed bodies posted to one path in the order they were recorded, so back() is
    // the latest call.
    std::vector<json> posted(const std::string& path) const {
        std::vector<json> out;
        for (const json& request : standin_.requests())
            if (request["path"] == path) out.push_back(request["json"]);
        return out;
    }

    static fs::path made(const fs::path& dir) {
        fs::create_directories(dir);
        return dir;
    }

    // Declaration order matters: the paths derive from the first member, and the temporary
    // directory is created before TMPDIR names it. Destruction runs in reverse, so the environment
    // is restored before the directory goes.
    testing::ScopedTempDir dir_;
    fs::path tmp_ = made(dir_ / "tmp");
    fs::path hub_ = dir_ / "hub";
    testing::ScopedEnv tmpdir_{"TMPDIR", tmp_.string()};
    testing::ScopedEnv hub_cache_{"HF_HUB_CACHE", hub_.string()};
    testing::ScopedEnv pythonpath_{"PYTHONPATH", "/opt/site"};
    testing::VllmBackend standin_{dir_ / "cache"};
    CacheOnly models_{hub_.string()};
    // Offline: the stand-in in the install directory is used as installed, and no hub is asked.
    testing::ScopedConfig config_{testing::with_defaults({{"offline", true}})};
};

TEST_F(VllmServerOnStandIn, StartsTheEngineOnTheRepositoryWithItsShim) {
    auto server = loaded({{"vllm_args", "--max-num-seqs 4"}});
    const std::vector<json> launches = standin_.launches();
    ASSERT_EQ(launches.size(), 1u);
    const json& launch = launches[0];
    // No GPU family here: eager mode and the default KV budget; AWQ from the cached config.json.
    EXPECT_EQ(launch["argv"], json({"--model",
                                    "acme/tiny-chat",
                                    "--port",
                                    std::to_string(server->port()),
                                    "--host",
                                    "127.0.0.1",
                                    "--served-model-name",
                                    "tiny",
                                    "--enforce-eager",
                                    "--max-model-len",
                                    "512",
                                    "--quantization",
                                    "awq",
                                    "--dtype",
                                    "float16",
                                    "--enable-prefix-caching",
                                    "--kv-cache-memory-bytes",
                                    "4G",
                                    "--max-num-seqs",
                                    "4"}));
    const std::string shim = vllm(server).shim_dir();
    ASSERT_FALSE(shim.empty());
    // The shim comes before the inherited path because Python imports the first sitecustomize it
    // finds.
    EXPECT_EQ(launch["env"]["PYTHONPATH"], shim + ":/opt/site");
    EXPECT_EQ(launch["env"]["FLASH_ATTENTION_TRITON_CORVANE_ENABLE"], "TRUE");
    EXPECT_EQ(launch["env"]["PYTHONNOUSERSITE"], "1");
    EXPECT_EQ(launch["shim"]["mode"], "0o700");
    EXPECT_EQ(launch["shim"]["sitecustomize"], vllm_tessar_shim_text());
    EXPECT_EQ(vllm(server).max_model_len(), 512);

    // A second load replaces the shim; unloading removes it with the child.
    load(*server);
    // One directory with a new name means that the second load made its own shim and removed the
    // first.
    EXPECT_EQ(shims(), 1u);
    EXPECT_NE(vllm(server).shim_dir(), shim);
    server->unload();
    EXPECT_EQ(shims(), 0u);
    EXPECT_EQ(vllm(server).shim_dir(), "");
    EXPECT_EQ(vllm(server).metrics_url(), "");

    load(*server);
    EXPECT_EQ(shims(), 1u);
    // Read before the reset, since the server cannot be asked afterwards. An ended child that
    // nobody waited for would keep its /proc entry, so a missing entry shows it was also reaped.
    const std::string pid_dir = "/proc/" + std::to_string(server->pid());
    server.reset();
    EXPECT_EQ(shims(), 0u);
    EXPECT_FALSE(fs::exists(pid_dir));
}

TEST_F(VllmServerOnStandIn, FitsTheOutputLimitToTheContextThroughTokenize) {
    const auto server = loaded({{"ctx_size", 256}});
    const json small = {{"model", "tiny"}, {"messages", {{{"role", "user"}, {"content", "Hello"}}}}, {"max_tokens", 4}};
    const json answer = server->chat_completion(small, CallRecord::none());
    ASSERT_TRUE(answer.contains("choices")) << answer;
    // A limit of 4 is far below the context of 256, so no token count is requested.
    EXPECT_TRUE(posted("/tokenize").empty());

    json big = small;
    big["max_tokens"] = 20000;
    big["reasoning_effort"] = "none";
    const json fitted = server->chat_completion(big, CallRecord::none());
    ASSERT_TRUE(fitted.contains("choices")) << fitted;
    const std::vector<json> tokenized = posted("/tokenize");
    ASSERT_EQ(tokenized.size(), 1u);
    EXPECT_EQ(tokenized[0]["model"], "tiny");
    // The count is requested with template arguments derived from the reasoning effort, so that it
    // covers the prompt as the template renders it. The chat request itself goes out without them.
    EXPECT_EQ(tokenized[0]["chat_template_kwargs"], json({{"reasoning_effort", "none"}, {"enable_thinking", false}}));
    const json sent = posted("/v1/chat/completions").back();
    // The limit sent is the context less the prompt, so the subtraction recovers the prompt's
    // length: a limit of 236 would mean 20 tokens. Only bounds are checked, as the exact count
    // depends on the template and the tokeniser.
    const int64_t prompt = 256 - sent["max_tokens"].get<int64_t>();
    EXPECT_GT(prompt, 0);
    EXPECT_LT(prompt, 64);
    EXPECT_FALSE(sent.contains("chat_template_kwargs"));

    const json completion = server->completion({{"model", "tiny"}, {"prompt", "Once"}, {"max_completion_tokens", 9000}},
                                               CallRecord::none());
    ASSERT_TRUE(completion.contains("choices")) << completion;
    const json completed = posted("/v1/completions").back();
    // Only max_completion_tokens was given, yet both fields go out with the same fitted value.
    EXPECT_EQ(completed["max_tokens"], completed["max_completion_tokens"]);
    EXPECT_LT(completed["max_tokens"].get<int64_t>(), 256);

    // A limit written as a floating-point number is not a limit to fit: only the integer one is lowered.
    json mixed = small;
    mixed["max_completion_tokens"] = 20000;
    mixed["max_tokens"] = 20000.0;
    ASSERT_TRUE(server->chat_completion(mixed, CallRecord::none()).contains("choices"));
    const json mixed_sent = posted("/v1/chat/completions").back();
    EXPECT_LT(mixed_sent["max_completion_tokens"].get<int64_t>(), 256);
    // The JSON library treats 20000 and 20000.0 as equal, so the type needs a check of its own.
    EXPECT_TRUE(mixed_sent["max_tokens"].is_number_float()) << mixed_sent;
    EXPECT_EQ(mixed_sent["max_tokens"], 20000.0);

    testing::EventSink sink;
    StreamingProxy::TelemetryData telemetry;
    json streamed = big;
    streamed["stream"] = true;
    server->forward_streaming_request("/v1/chat/completions", streamed.dump(), sink.sink, true, 0, nimbo::CallRecord{},
                                      [&](const StreamingProxy::TelemetryData& data) { telemetry = data; });
    EXPECT_NE(sink.written.find("data: [DONE]"), std::string::npos) << sink.written;
    const json stream_request = posted("/v1/chat/completions").back();
    // The client did not ask for usage. The option is added for it, and the telemetry checked
    // below needs the token counts that it brings.
    EXPECT_EQ(stream_request["stream_options"], json({{"include_usage", true}}));
    EXPECT_LT(stream_request["max_tokens"].get<int64_t>(), 256);
    EXPECT_GT(telemetry.output_tokens, 0);
    EXPECT_GT(telemetry.tokens_per_second, 0);

    // A body that is not JSON goes as it came.
    testing::EventSink raw;
    server->forward_streaming_request("/v1/chat/completions", "{not json", raw.sink, true, 0, nimbo::CallRecord{});
    EXPECT_EQ(standin_.requests().back()["json"], nullptr);
}

TEST_F(VllmServerOnStandIn, ReadsTheChildsMetricsByExactName) {
    const auto server = loaded();
    EXPECT_EQ(vllm(server).metrics_url(), "http://127.0.0.1:" + std::to_string(server->port()) + "/metrics");
    // The stand-in's page also has vllm:num_requests_waiting_by_reason at 9.
    const std::map<std::string, json> attributes = server->get_additional_telemetry();
    // The whole map is compared, so a by_reason sample taken for the plain metric would show up as
    // 9 in place of 0.
    EXPECT_EQ(attributes, (std::map<std::string, json>{{"llm.vllm.gpu_cache_usage_factor", 0.25},
                                                       {"llm.vllm.num_requests_running", 0.0},
                                                       {"llm.vllm.num_requests_waiting", 0.0}}));
}

TEST_F(VllmServerOnStandIn, AChildThatDoesNotStartLeavesNothingBehind) {
    standin_.set_faults({{"start_exit", 1}});
    // Created here and not through loaded(), because the server has to outlive the exception for
    // its state to be checked afterwards.
    auto server = create_server_for_recipe("vllm", {.log_level = "info", .model_manager = &models_});
    try {
        load(*server);
        FAIL() << "loaded";
    } catch (const std::runtime_error& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("vllm-server failed to start")) << e.what();
    }
    EXPECT_EQ(shims(), 0u);
    EXPECT_EQ(vllm(server).shim_dir(), "");
    EXPECT_EQ(vllm(server).max_model_len(), 0);
}

TEST_F(VllmServerOnStandIn, RefusalsBeforeAnyChildStarts) {
    // Gives the error text of a load on a fresh server, or the word loaded if nothing was thrown,
    // so an unexpected success fails the comparison. It catches the general exception type because
    // a wrongly typed option raises the JSON library's own error.
    const auto refusal = [&](const json& options, const ModelInfo& info) {
        auto server = create_server_for_recipe("vllm", {.log_level = "info", .model_manager = &models_});
        try {
            load(*server, options, &info);
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string("loaded");
    };
    // SetUp wrote only the Hugging Face copy, so this source has no snapshot to find.
    const ModelInfo scope = model("modelscope");
    EXPECT_EQ(refusal(json::object(), scope), "Local snapshot is not downloaded or refs/main is invalid for: tiny");
    EXPECT_NE(refusal({{"vllm_args", 7}}, model()).find("type must be string"), std::string::npos);
    EXPECT_EQ(refusal({{"vllm_args", "--served-model-name x"}}, model()),
              "vLLM argument '--served-model-name' in vllm_args is managed by Nimbari and cannot be overridden");
    ModelInfo bare = model();
    bare.checkpoints["main"] = "";
    EXPECT_EQ(refusal(json::object(), bare), "Model checkpoint (registry ID) not found for: tiny");
    EXPECT_TRUE(standin_.launches().empty());
    EXPECT_EQ(shims(), 0u);
}

TEST_F(VllmServerOnStandIn, AHubTheEngineCannotReachGetsTheLocalSnapshot) {
    // The Hugging Face copy of the same repository says awq and this one says nothing, so the
    // missing quantisation option below proves which config.json was read.
    const fs::path snapshot = write_repo("modelscope--models--acme--tiny-chat", "{}");
    const ModelInfo scope = model("modelscope");
    const auto server = loaded(json::object(), &scope);
    const json argv = standin_.launches().back()["argv"];
    // The second argument is the value of --model: here a path on disk, where a Hugging Face model
    // gets its repository id.
    EXPECT_EQ(argv[1], snapshot.string());
    // No AWQ in this copy's config.json.
    EXPECT_EQ(std::find(argv.begin(), argv.end(), "--quantization"), argv.end());
    EXPECT_EQ(standin_.launches().back()["model_file"], (snapshot / "tiny.gguf").string());
}

}  // namespace
}  // namespace nimbo::backends
