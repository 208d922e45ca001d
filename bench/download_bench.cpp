// Measures model downloads and the model list over a filled hub cache.
//
// 1. A file from the loopback test hub (HTTPS) is fetched, round after round,
//    by `curl -o` and by HttpFileTransfer (the server's transport: resume,
//    retries, stall detection), once without and once with the listed SHA-256
//    checked, each in a fresh child process, the order alternating between
//    rounds. Each child times its own transfer (curl's time_total; the call
//    of HttpFileTransfer::transfer, connection and digest included), so the
//    start of a sanitizer build does not count. It prints the throughput of
//    each, the ratio to curl, and the peak RSS of each child (its VmHWM
//    while it runs) for a small and the large file, so a memory use that grows
//    with the file shows. Under AddressSanitizer the children run without its
//    quarantine, which would otherwise hold freed memory up to 256 MiB.
// 2. nimbarid is started over a hub cache holding K downloaded models (each
//    registered in user_models.json) and GET /v1/models is timed, cold and warm.
//
// The load average is printed beside every figure.
//
//   nimbo_download_bench [--size-mib N] [--small-mib M] [--rounds R] [--models K]
//   nimbo_download_bench --fetch URL DEST [SHA256]     (the child: one transfer)

#include <fcntl.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/model_registry/registry_clients.h"
#include "server/models/artifacts/artifact_transfer.h"
#include "server/utils/log/log.h"
#include "server/utils/process/process_manager.h"
#include "tests/support/model_hub.h"
#include "tests/support/test_files.h"
#include "tests/support/test_paths.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kMiB = 1048576;
const std::string kCommit = "b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0";

struct Settings {
    uint64_t size_mib = 1024;
    uint64_t small_mib = 64;
    int rounds = 5;
    int models = 1000;
};

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

struct ChildRun {
    int status = -1;
    double seconds = 0;  // of the transfer, as the child reports it on stdout
    long peak_rss_kib = 0;
};

// VmHWM of a running process; 0 once it is gone.
long peak_rss_kib_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

// Runs the program with stdout sent to `out` and stderr to /dev/null; reads
// the seconds it printed and its peak RSS.
ChildRun run_child(const std::vector<std::string>& args, const fs::path& out) {
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ChildRun run;
    if (rc != 0) return run;
    // wait4's ru_maxrss would carry this process's peak over the spawn's exec,
    // so the child's own high-water mark is read while it runs.
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        run.peak_rss_kib = std::max(run.peak_rss_kib, peak_rss_kib_of(pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::ifstream in(out);
    in >> run.seconds;
    return run;
}

int fetch_main(const std::string& url, const std::string& dest, const std::string& sha256) {
    nimbo::log::replace_sinks({}, nimbo::log::Severity::Warning);
    const fs::path target(dest);
    nimbo::models::PlannedFile file{.name = target.filename().string(), .url = url};
    if (!sha256.empty()) file.hash = {"sha256", sha256};
    uint64_t reports = 0;
    const nimbo::models::HttpFileTransfer transfer;
    const auto start = Clock::now();
    try {
        transfer.transfer(file, target.parent_path().string(), {}, [&](uint64_t, uint64_t) { return ++reports, true; },
                          {});
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::printf("%.6f\n", std::chrono::duration<double>(Clock::now() - start).count());
    return 0;
}

// Writes `mib` MiB of pseudo-random bytes, one MiB at a time.
void write_random_file(const fs::path& path, uint64_t mib, uint32_t seed) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::mt19937_64 random(seed);
    std::vector<uint64_t> chunk(kMiB / sizeof(uint64_t));
    for (uint64_t i = 0; i < mib; ++i) {
        for (uint64_t& word : chunk) word = random();
        out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(kMiB));
    }
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

struct Tool {
    std::string label;
    std::vector<double> mib_per_s;
    long peak_rss_kib = 0;
};

void bench_downloads(const Settings& settings, nimbo::testing::ModelHub& hub, const std::string& self,
                     const fs::path& work) {
    std::printf("== Download of %llu MiB from the loopback hub (HTTPS), %d rounds ==\n",
                static_cast<unsigned long long>(settings.size_mib), settings.rounds);
    const fs::path snapshot = hub.fixtures().root() / "bench" / "files" / kCommit;
    write_random_file(snapshot / "large.bin", settings.size_mib, 1);
    write_random_file(snapshot / "small.bin", settings.small_mib, 2);
    const nimbo::models::ModelRegistry& hf = nimbo::models::registry_for({"huggingface"});
    std::map<std::string, std::string> digests;
    for (const auto& f : hf.list_repo_files("bench/files", "main", {}).files) digests[f.path] = f.hash;
    const auto url = [&](const std::string& name) { return hf.download_url("bench/files", kCommit, name); };
    const fs::path dest = work / "out" / "file.bin";
    fs::create_directories(dest.parent_path());

    const auto fetch = [&](const std::string& tool, const std::string& name) {
        fs::remove(dest);
        fs::remove(dest.string() + ".partial");
        std::vector<std::string> args;
        if (tool == "curl")
            args = {"curl",          "-s", "-f",          "--cacert", hub.ca_file(), "-w",
                    "%{time_total}", "-o", dest.string(), url(name)};
        else if (tool == "nimbarid")
            args = {self, "--fetch", url(name), dest.string()};
        else
            args = {self, "--fetch", url(name), dest.string(), digests.at(name)};
        const ChildRun run = run_child(args, work / "child.out");
        if (run.status != 0 || run.seconds <= 0 || fs::file_size(dest) != fs::file_size(snapshot / name)) {
            std::fprintf(stderr, "%s failed for %s (status %d)\n", tool.c_str(), name.c_str(), run.status);
            std::exit(1);
        }
        return run;
    };

    std::vector<Tool> tools = {{"curl -o", {}, 0}, {"HttpFileTransfer", {}, 0}, {"HttpFileTransfer+sha256", {}, 0}};
    const std::vector<std::string> ids = {"curl", "nimbarid", "nimbarid+sha"};
    for (int round = 0; round < settings.rounds; ++round) {
        std::vector<size_t> order = {0, 1, 2};
        if (round % 2 == 1) std::reverse(order.begin(), order.end());
        std::printf("round %d (load %s):", round + 1, load_average().c_str());
        for (size_t i : order) {
            const ChildRun run = fetch(ids[i], "large.bin");
            const double rate = static_cast<double>(settings.size_mib) / run.seconds;
            tools[i].mib_per_s.push_back(rate);
            tools[i].peak_rss_kib = std::max(tools[i].peak_rss_kib, run.peak_rss_kib);
            std::printf("  %s %.0f MiB/s", tools[i].label.c_str(), rate);
            std::fflush(stdout);
        }
        std::printf("\n");
    }
    std::vector<long> small_rss(3, 0);
    for (size_t i = 0; i < ids.size(); ++i) small_rss[i] = fetch(ids[i], "small.bin").peak_rss_kib;

    const double curl_rate = median(tools[0].mib_per_s);
    std::printf("\n%-26s %12s %14s %16s %16s\n", "tool", "median MiB/s", "ratio to curl", "peak RSS small",
                "peak RSS large");
    for (size_t i = 0; i < tools.size(); ++i) {
        const double rate = median(tools[i].mib_per_s);
        std::printf("%-26s %12.0f %14.3f %13ld KiB %13ld KiB\n", tools[i].label.c_str(), rate, rate / curl_rate,
                    small_rss[i], tools[i].peak_rss_kib);
    }
    std::printf("(small: %llu MiB, large: %llu MiB; load after: %s)\n\n",
                static_cast<unsigned long long>(settings.small_mib), static_cast<unsigned long long>(settings.size_mib),
                load_average().c_str());
    fs::remove_all(snapshot.parent_path());
}

void bench_model_list(const Settings& settings, const fs::path& work) {
    std::printf("== GET /v1/models with %d downloaded models in the hub cache ==\n", settings.models);
    const fs::path hub = work / "hub";
    json rows = json::object();
    for (int i = 0; i < settings.models; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "m%04d", i);
        const fs::path repo = hub / ("models--bench--" + std::string(name) + "-GGUF");
        nimbo::testing::write_file(repo / "snapshots" / kCommit / (std::string(name) + "-Q4_0.gguf"),
                                   nimbo::testing::tiny_gguf(static_cast<uint32_t>(i)));
        nimbo::testing::write_file(repo / "refs" / "main", kCommit);
        rows[name] = {{"checkpoint", "bench/" + std::string(name) + "-GGUF:Q4_0"},
                      {"recipe", "llamacpp"},
                      {"labels", {"chat"}},
                      {"source", "huggingface"}};
    }
    nimbo::testing::write_file(work / "config" / "user_models.json", rows.dump());
    const int port = nimbo::utils::ProcessManager::find_free_port(8000);
    setenv("HF_HUB_CACHE", hub.c_str(), 1);
    setenv("HOME", work.c_str(), 1);
    setenv("XDG_CACHE_HOME", (work / "xdg-cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (work / "xdg-config").c_str(), 1);
    std::vector<std::string> args = {nimbo::testing::nimbarid_path(),
                                     "--no-broadcast",
                                     "--port",
                                     std::to_string(port),
                                     "--host",
                                     "127.0.0.1",
                                     (work / "cache").string(),
                                     (work / "config").string()};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = (work / "nimbarid.log").string();
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start nimbarid\n");
        return;
    }
    posix_spawn_file_actions_destroy(&actions);
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(600);
    bool up = false;
    for (int i = 0; i < 600 && !up; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        up = static_cast<bool>(client.Get("/v1/no-such-route"));
    }
    if (!up) {
        std::fprintf(stderr, "nimbarid did not answer; see %s\n", log.c_str());
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        return;
    }
    for (int i = 0; i < 6; ++i) {
        const auto start = Clock::now();
        const auto reply = client.Get("/v1/models");
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        size_t listed = 0;
        size_t downloaded = 0;
        if (reply && reply->status == 200) {
            const json answer = json::parse(reply->body);
            for (const json& model : answer.at("data")) {
                ++listed;
                downloaded += model.value("downloaded", false) ? 1 : 0;
            }
        }
        std::printf("%s request: %8.1f ms, %zu models listed, %zu downloaded (load %s)\n", i == 0 ? "first" : "again",
                    ms, listed, downloaded, load_average().c_str());
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::string(argv[1]) == "--fetch") return fetch_main(argv[2], argv[3], argc >= 5 ? argv[4] : "");
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is measured
    Settings settings;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const long value = std::strtol(argv[i + 1], nullptr, 10);
        if (flag == "--size-mib")
            settings.size_mib = static_cast<uint64_t>(value);
        else if (flag == "--small-mib")
            settings.small_mib = static_cast<uint64_t>(value);
        else if (flag == "--rounds")
            settings.rounds = static_cast<int>(value);
        else if (flag == "--models")
            settings.models = static_cast<int>(value);
    }
    nimbo::log::replace_sinks({}, nimbo::log::Severity::Warning);
    const std::string self = fs::canonical("/proc/self/exe").string();
    // Children only; this process already runs with its options.
    setenv("ASAN_OPTIONS", "quarantine_size_mb=0:detect_leaks=0", 1);
    nimbo::testing::ScopedTempDir work;
    {
        nimbo::testing::ModelHub hub;
        hub.use_in_this_process();
        bench_downloads(settings, hub, self, work.path());
    }
    bench_model_list(settings, work.path());
    return 0;
}
