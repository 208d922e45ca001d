// The system-information document inside a started server: the server's own
// start-up work builds it, and it describes the machine the tests run on.

#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "server/config/config_file.h"
#include "server/config/runtime_config.h"
#include "server/server.h"
#include "server/system_info/recipe_availability.h"
#include "server/system_info/system_info.h"
#include "server/utils/paths/path_utils.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/scoped_temp_dir.h"

namespace nimbo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The value of a "key: value" or "KEY=value" line, read without the probes.
std::string first_value(const std::string& path, const std::string& key, char separator) {
    // A file that cannot be opened yields no lines, so the result is the same empty string as for
    // a missing key.
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // Only the first separator splits the line, so the value may contain further ones.
        const size_t at = line.find(separator);
        if (at == std::string::npos) continue;
        std::string name = line.substr(0, at);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
        // The first match wins, which matters for /proc/cpuinfo, where the same keys repeat for
        // each processor.
        if (name != key) continue;
        std::string value = line.substr(at + 1);
        // If nothing but blanks and quotes is left, the search gives npos and the erase clears the
        // whole value.
        value.erase(0, value.find_first_not_of(" \t\""));
        while (!value.empty() && (value.back() == '"' || value.back() == ' ')) value.pop_back();
        return value;
    }
    return "";
}

std::string installed_memory_text() {
    struct sysinfo info {};
    ::sysinfo(&info);
    // totalram is counted in units of mem_unit bytes, so it is not a byte count until multiplied.
    const double bytes = static_cast<double>(info.totalram) * info.mem_unit;
    char text[64];
    // The text must match the document's character for character, including the two decimals: 16
    // times 1024 cubed bytes reads "16.00 GB".
    std::snprintf(text, sizeof text, "%.2f GB", bytes / (1024.0 * 1024.0 * 1024.0));
    return text;
}

// A started server with its settings instance and cache directory, as the
// program's entry sets them up.
class StartedServer {
public:
    StartedServer() {
        json settings = ConfigFile::load(dir_.str());
        settings["port"] = testing::free_loopback_port();
        settings["host"] = "127.0.0.1";
        settings["broadcast"] = false;
        settings["offline"] = true;
        config_ = std::make_shared<RuntimeConfig>(settings);
        // The cache directory and the settings instance are in place before the Server is
        // constructed. The instance is registered as a raw pointer, so config_ has to live until
        // the destructor clears it.
        utils::set_cache_dir_override((dir_ / "cache").string());
        RuntimeConfig::set_instance(config_.get());
        server_ = std::make_unique<Server>(config_, (dir_ / "cache").string(), dir_.str());
        // run() gets its own thread, so the constructor returns while start-up is still going on
        // and tests must wait for it.
        run_ = std::thread([this] { server_->run(); });
    }
    ~StartedServer() {
        // The order matters: the stop request lets run() return, join() waits for that, and the
        // server is destroyed before the settings pointer and cache directory are withdrawn.
        server_->request_listener_stop(true);
        run_.join();
        server_.reset();
        RuntimeConfig::set_instance(nullptr);
        utils::set_cache_dir_override("");
    }
    Server& server() { return *server_; }

private:
    testing::ScopedTempDir dir_;
    // Members are initialised before the constructor's body, so the variable is already unset when
    // ConfigFile::load runs.
    testing::ScopedEnv no_defaults_override_{"NIMBARI_DEFAULTS_PATH", std::nullopt};
    std::shared_ptr<RuntimeConfig> config_;
    std::unique_ptr<Server> server_;
    std::thread run_;
};

TEST(StartedServer, ItsSystemInformationDescribesThisMachine) {
    // The NVIDIA checks below expect a machine without a GPU from that vendor.
    if (!utils::find_executable_in_path("nvidia-smi").empty()) GTEST_SKIP() << "an NVIDIA tool is installed here";
    // Atomic because the server's threads may increment these while the test thread reads them.
    std::atomic<int> probes{0}, recipe_builds{0};
    // The real functions still do the work; the wrappers only count how often each is called.
    reset_system_info_cache(
        [&] {
            ++probes;
            return create_system_info();
        },
        [&](const json& devices) {
            ++recipe_builds;
            return build_recipes_info(devices);
        });
    {
        StartedServer started;
        // Waits for at least 30 seconds in total (3000 steps of 10 ms) before giving up; the
        // assertion after it tells a timeout from success.
        for (int i = 0; i < 3000 && !started.server().update_check_done(); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(started.server().update_check_done());
        // The server's start-up (its model list's host filter) built the document.
        EXPECT_EQ(probes, 1);
        // Only a lower bound, since recipes may be built more than once from devices that were
        // probed once.
        EXPECT_GE(recipe_builds, 1);
        // This request must be answered from the cache, so the probe count stays at 1.
        const json document = get_system_info_with_cache();
        EXPECT_EQ(probes, 1);

        utsname host{};
        ::uname(&host);
        const std::string pretty = first_value("/etc/os-release", "PRETTY_NAME", '=');
        EXPECT_EQ(document["OS Version"], pretty + " (Kernel " + host.release + ")");
        const std::string model = first_value("/proc/cpuinfo", "model name", ':');
        const std::string logical = std::to_string(::sysconf(_SC_NPROCESSORS_ONLN));
        const std::string processor = document["Processor"];
        // Only the start and the end of the text are checked, which leaves the number of physical
        // cores between them open.
        EXPECT_EQ(processor.rfind(model + " (", 0), 0u) << processor;
        EXPECT_NE(processor.find(" cores, " + logical + " logical processors)"), std::string::npos) << processor;
        EXPECT_EQ(document["Physical Memory"], installed_memory_text());

        const json& devices = document["devices"];
        EXPECT_EQ(devices["cpu"]["name"], model);
        EXPECT_EQ(devices["cpu"]["family"], "x86_64");
        // dump() turns the number into text for the comparison. A string value would keep its
        // quotes and fail.
        EXPECT_EQ(devices["cpu"]["threads"].dump(), logical);
        EXPECT_EQ(devices["corvane_gpu"], json::array());
        EXPECT_EQ(devices["nvidia_gpu"],
                  json::array({{{"name", ""}, {"available", false}, {"error", "No NVIDIA discrete GPU found"}}}));
        EXPECT_EQ(devices["corvane_npu"]["available"], false);
        EXPECT_EQ(devices["corvane_npu"]["error"], "No Fennic NPU hardware detected");

        const std::set<std::string> states = {"unsupported",      "installable",     "installed",
                                              "update_available", "update_required", "action_required"};
        ASSERT_TRUE(document["recipes"].is_object());
        for (const auto& [recipe, entry] : document["recipes"].items()) {
            for (const auto& [name, backend] : entry["backends"].items()) {
                // A missing state reads as an empty string, which is not in the set, so it fails
                // as well.
                EXPECT_TRUE(states.count(backend.value("state", ""))) << recipe << ":" << name;
                EXPECT_TRUE(backend["message"].is_string()) << recipe << ":" << name;
                EXPECT_TRUE(backend["action"].is_string()) << recipe << ":" << name;
            }
        }
        // Nothing installed in the fresh cache: llama.cpp runs here on its CPU backend.
        const json& llama = document["recipes"]["llamacpp"];
        EXPECT_EQ(llama["backends"]["cpu"]["state"], "installable");
        EXPECT_EQ(llama["backends"]["cpu"]["devices"], json::array({"cpu"}));
        ASSERT_TRUE(llama.contains("default_backend"));
        // Which backend is the default depends on the machine, so the test asks only that it is
        // not an unsupported one.
        EXPECT_NE(llama["backends"][llama["default_backend"].get<std::string>()]["state"], "unsupported");
        EXPECT_EQ(llama["backends"]["cuda"]["state"], "unsupported");
    }
    // Puts the plain functions back, so the cache no longer holds wrappers that refer to this
    // test's counters.
    reset_system_info_cache(create_system_info, build_recipes_info);
}

}  // namespace
}  // namespace nimbo
