#pragma once
// Jobs run by a JobManager whose operations JobOps::build binds as the Server
// binds them, over real children: the tiny llama model on the real
// llama-server, and through the backend registry the sd.cpp, TRELLIS,
// OpenMOSS, ThinkSound and ACE-Step models on the media stand-in
// (tests/support/media_backend.h; each stand-in program is the bin setting of
// the build the model asks for, used as installed while offline), and
// in-process MediaTestServers for models of the recipe "media". The videos
// land in a private cache directory.

#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/gguf/gguf_reader.h"
#include "server/jobs/job_json.h"
#include "server/jobs/job_manager.h"
#include "server/jobs/job_operations.h"
#include "server/router/router.h"
#include "server/server_context.h"
#include "server/services/job_ops/job_model_state.h"
#include "server/services/job_ops/job_ops.h"
#include "server/services/model_json_view.h"
#include "server/services/model_loader.h"
#include "server/system_info/metrics_platform.h"
#include "server/utils/paths/path_utils.h"
#include "tests/jobs/job_test_steps.h"
#include "tests/support/eventually.h"
#include "tests/support/llama_tools.h"
#include "tests/support/media_backend.h"
#include "tests/support/media_test_backend.h"
#include "tests/support/router_harness.h"
#include "tests/support/scoped_config.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace nimbo::testing {

using jobs::ojson;

class JobsOnModels : public ::testing::Test {
protected:
    void SetUp() override {
        utils::set_cache_dir_override((dir_ / "cache").string());
        const std::string model_file = (dir_ / "weights.bin").string();
        write_file(model_file, "stand-in weights");
        add({.name = "painter", .recipe = "sd-cpp", .labels = {"image"}, .type = ModelType::Image}, model_file);
        add({.name = "movie", .recipe = "sd-cpp", .labels = {"video"}, .type = ModelType::Video}, model_file);
        add({.name = "sculptor", .recipe = "trellis", .labels = {"3d"}, .type = ModelType::Mesh}, dir_.str(),
            {{"trellis_backend", "vulkan"}});
        add({.name = "speaker", .recipe = "openmoss", .labels = {"tts"}, .type = ModelType::Tts}, model_file,
            {{"openmoss_backend", "vulkan"}});
        add({.name = "foley",
             .recipe = "thinksound",
             .labels = {"audio-generation"},
             .type = ModelType::AudioGeneration},
            dir_.str(), {{"thinksound_backend", "vulkan"}});
        add({.name = "composer",
             .recipe = "acestep",
             .labels = {"audio-generation"},
             .type = ModelType::AudioGeneration},
            dir_.str(), {{"acestep_backend", "vulkan"}});
        add({.name = "bystander", .recipe = "media", .labels = {"image"}, .type = ModelType::Image}, model_file);

        RouterOptions options;
        options.backend_factory = [this](const ModelInfo& model) -> std::unique_ptr<WrappedServer> {
            if (model.recipe == "media") return std::make_unique<MediaTestServer>(scripts_[model.name]);
            return nullptr;  // the backend registry's: llama.cpp, and the media backends on their stand-ins
        };
        options.vram_sampler = [] { return -1.0; };
        scripts_["bystander"] = std::make_shared<MediaScript>();
        router_ = std::make_unique<Router>(config_, models_, nullptr, std::move(options));
        loader_ = std::make_unique<ModelLoader>(router_.get(), &models_);
        json_view_ = std::make_unique<ModelJsonView>(models_, router_.get());
        metrics_ = create_metrics_platform();
        context_.router = router_.get();
        context_.model_manager = &models_;
        context_.model_loader = loader_.get();
        context_.model_json_view = json_view_.get();
        context_.metrics_platform = metrics_.get();
        context_.cpu_sample = &cpu_sample_;
        context_.config = &config_;
        manager_ = std::make_unique<jobs::JobManager>((dir_ / "config").string(),
                                                      jobs::build_job_op_table(JobOps::build(context_, &states_)));
    }
    void TearDown() override {
        manager_.reset();
        router_->unload_model("");
        utils::set_cache_dir_override("");
    }

    // The tiny llama model on the real llama-server; false (with the reason) when it cannot run here.
    bool add_tiny_llama() {
        if (!llama_tools_missing().empty()) return false;
        const std::string path = (dir_ / "tiny.gguf").string();
        write_tiny_llama_gguf(path);
        ModelInfo tiny{
            .name = "tiny", .recipe = "llamacpp", .downloaded = true, .type = ModelType::Llm, .device = DEVICE_CPU};
        tiny.checkpoints["main"] = path;
        tiny.resolved_paths["main"] = path;
        if (!backends::llamacpp::read_gguf_metadata(tiny.gguf, path)) return false;
        tiny.max_context_window = tiny.gguf.context_length;
        models_.add(std::move(tiny));
        return true;
    }
    void add(ModelInfo model, const std::string& main, const nlohmann::json& options = nlohmann::json::object()) {
        model.recipe_options = models::RecipeOptions(model.recipe, options);
        model.downloaded = true;
        model.checkpoints["main"] = main;
        model.resolved_paths["main"] = main;
        models_.add(std::move(model));
    }

    std::string run(const std::string& name, const std::string& steps, const ojson& inputs = nullptr) {
        return manager_->create(name, steps_of(steps), inputs);
    }
    // True once `done` holds, polled every 10 ms for at most 120 s.
    static bool eventually(const std::function<bool()>& done) {
        return testing::eventually(done, std::chrono::seconds(120), std::chrono::milliseconds(10));
    }
    // Queued or running: the job may still move on by itself; any other status waits for a control.
    static bool active(const jobs::JobRecord& job) {
        return job.status == jobs::JobStatus::Queued || job.status == jobs::JobStatus::Running;
    }
    // The record once it has the status; a failed expectation, with the record, when it stops with another
    // status or goes, which ends the wait at once rather than after the whole timeout.
    jobs::JobRecord wait_status(const std::string& id, jobs::JobStatus status) {
        std::optional<jobs::JobRecord> job;
        eventually([&] {
            job = manager_->get(id);
            return !job || job->status == status || !active(*job);
        });
        EXPECT_TRUE(job && job->status == status) << "awaited " << jobs::job_status_name(status) << ": "
                                                  << (job ? jobs::job_to_json(*job).dump(2) : id + " is gone");
        return job.value_or(jobs::JobRecord{});
    }
    // Waits until the step of that id runs; a failed expectation, with the record, when the job stops first.
    void wait_step_running(const std::string& id, const std::string& step) {
        std::optional<jobs::JobRecord> job;
        bool running = false;
        EXPECT_TRUE(eventually([&] {
                        job = manager_->get(id);
                        const int index = job ? jobs::step_index(*job, step) : -1;
                        running = index >= 0 &&
                                  job->steps[static_cast<std::size_t>(index)].status == jobs::StepStatus::Running;
                        return running || !job || !active(*job);
                    }) &&
                    running)
            << step << ": " << (job ? jobs::job_to_json(*job).dump(2) : id + " is gone");
    }
    // A copy of the step's output (null when the job has no such step), so that a missing member reads null.
    static ojson output_of(const jobs::JobRecord& job, const std::string& step) {
        const int index = jobs::step_index(job, step);
        return index < 0 ? ojson() : job.steps[static_cast<std::size_t>(index)].output;
    }

    ScopedTempDir dir_;
    ScopedEnv admin_{"NIMBARI_ADMIN_API_KEY", std::nullopt};
    ScopedEnv api_{"NIMBARI_API_KEY", std::nullopt};
    ScopedEnv llama_bin_{"NIMBARI_LLAMACPP_SYSTEM_BIN", llama_server_path()};
    MediaBackend media_;
    ScopedEnv sd_bin_{"NIMBARI_SDCPP_CPU_BIN", media_.sd_server_program().string()};
    ScopedEnv trellis_bin_{"NIMBARI_TRELLIS_VULKAN_BIN", media_.trellis_program().string()};
    ScopedEnv moss_bin_{"NIMBARI_OPENMOSS_VULKAN_BIN", media_.moss_tts_program().string()};
    ScopedEnv ts_bin_{"NIMBARI_THINKSOUND_VULKAN_BIN", media_.ts_server_program().string()};
    ScopedEnv ace_bin_{"NIMBARI_ACESTEP_VULKAN_BIN", media_.ace_server_program().string()};
    ScopedConfig process_config_{with_defaults({{"offline", true}, {"sdcpp", {{"backend", "cpu"}}}})};
    RuntimeConfig config_{with_defaults(nlohmann::json::object())};
    FakeModels models_;
    std::map<std::string, std::shared_ptr<MediaScript>> scripts_;
    std::unique_ptr<Router> router_;
    std::unique_ptr<ModelLoader> loader_;
    std::unique_ptr<ModelJsonView> json_view_;
    std::unique_ptr<SystemMetricsPlatform> metrics_;
    CpuSampleState cpu_sample_;
    ServerContext context_;
    std::shared_ptr<jobs::JobModelStates> states_;
    std::unique_ptr<jobs::JobManager> manager_;
};

}  // namespace nimbo::testing
