// Measures how long the job routes' reads wait while the job worker changes
// steps, with a store full of media: jobs.json is prepared with 49 finished
// jobs whose one step each produced an image of --media-mib MiB (kept twice in
// the record, as the step's output and in the context, as the worker keeps
// it), then a 50th job runs steps of --step-ms ms each for --seconds seconds.
// Meanwhile three threads read in a loop as the routes do: the list
// (list_json, serialised), a media job (get, serialised) and the running job
// (get, serialised). The program prints the median, 90th percentile and
// maximum of each read, the reads done and the steps the job completed in
// the window. Run it pinned, with the directory on the disk the server
// would use:
//
//   taskset -c 2,3 nimbo_jobs_bench [--media-mib 8] [--step-ms 30] [--seconds 20] [--dir DIR]
//
// With --members N it times a job of one step whose params hold N members
// instead, from its body to a restart over it. With --expression-bytes N it
// times the syntax check of conditions of N bytes made of one piece repeated
// ("1+", ".1", "1.", "1.1"), in CPU time of the thread, the median of 5 runs.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <time.h>

#include <spdlog/sinks/null_sink.h>

#include "server/jobs/job_expression.h"
#include "server/jobs/job_json.h"
#include "server/jobs/job_manager.h"
#include "server/utils/log/log.h"

namespace {

using nimbo::jobs::JobManager;
using nimbo::jobs::JobOpTable;
using nimbo::jobs::ojson;
using nimbo::jobs::StepStatus;
using Clock = std::chrono::steady_clock;

constexpr int kSteps = 2000;  // more than any window runs

struct Settings {
    std::size_t media_mib = 8;
    int step_ms = 30;
    int seconds = 20;
    std::size_t members = 0;
    int chain = 4000;
    std::size_t expression_bytes = 0;
    std::string dir{};
};

Settings parse(int argc, char** argv) {
    Settings s;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        if (flag == "--media-mib") s.media_mib = std::strtoul(argv[i + 1], nullptr, 10);
        if (flag == "--step-ms") s.step_ms = std::atoi(argv[i + 1]);
        if (flag == "--seconds") s.seconds = std::atoi(argv[i + 1]);
        if (flag == "--dir") s.dir = argv[i + 1];
        if (flag == "--members") s.members = std::strtoul(argv[i + 1], nullptr, 10);
        if (flag == "--chain") s.chain = std::atoi(argv[i + 1]);
        if (flag == "--expression-bytes") s.expression_bytes = std::strtoul(argv[i + 1], nullptr, 10);
    }
    return s;
}

// One finished job whose step made an image; its base64 text a little under
// the size asked, so that the record stays within the media limit.
std::string finished_job_text(int n, const std::string& image) {
    char id[64];
    std::snprintf(id, sizeof(id), "job-20260101-000000-%06d", n);
    const std::string media = R"({"data": ")" + image + R"(", "mime_type": "image/png"})";
    return std::string(R"({"id": ")") + id + R"(", "name": "image", "status": "completed", "inputs": {}, )" +
           R"("context": {"inputs": {}, "render": )" + media + R"(}, "steps": [{"id": "render", "op": "image", )" +
           R"("params": {"prompt": "a cat"}, "status": "completed", "duration_ms": 900, "output": )" + media +
           R"(}], "cursor": "", "created_at": "2026-01-01T00:00:00Z", "finished_at": "2026-01-01T00:00:01Z"})";
}

void write_store(const std::filesystem::path& file, std::size_t media_mib) {
    const std::string image(media_mib * 1024 * 1024 - 4096, 'Q');
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << R"({"version": 1, "jobs": [)";
    for (int n = 49; n >= 1; --n) out << finished_job_text(n, image) << (n > 1 ? "," : "");
    out << "]}";
}

// Times `read` in a loop until `stop`, in milliseconds.
std::thread sampling(std::vector<double>& ms, const std::atomic<bool>& stop, std::function<void()> read) {
    return std::thread([&ms, &stop, read = std::move(read)] {
        while (!stop) {
            const auto start = Clock::now();
            read();
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
    });
}

void print(const char* name, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) return;
    std::printf("%-28s n=%-6zu median %9.2f ms  p90 %9.2f ms  max %9.2f ms\n", name, ms.size(), ms[ms.size() / 2],
                ms[ms.size() * 9 / 10], ms.back());
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

JobOpTable echo_table() {
    JobOpTable table;
    table.add("echo", {.run = [](const ojson& params, const ojson&, const std::atomic<bool>&) { return params; }});
    return table;
}

void wait_finished(JobManager& manager, const std::string& id) {
    while (true) {
        const auto job = manager.get(id);
        if (!job || job->status == nimbo::jobs::JobStatus::Completed || job->status == nimbo::jobs::JobStatus::Failed)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

int large_bodies(const Settings& settings, const std::filesystem::path& dir) {
    std::string text = R"({"name": "wide", "steps": [{"id": "big", "op": "echo", "params": {)";
    for (std::size_t i = 0; i < settings.members; ++i) text += (i ? ", \"k" : "\"k") + std::to_string(i) + "\": 1";
    text += "}}]}";
    std::filesystem::remove(dir / "jobs.json");

    auto start = Clock::now();
    const ojson body = nimbo::jobs::parse_ordered(text);
    std::printf("body of %zu members (%zu bytes): read %.0f ms\n", settings.members, text.size(), ms_since(start));
    auto manager = std::make_unique<JobManager>(dir.string(), echo_table());
    start = Clock::now();
    const std::string id = manager->create("wide", {nimbo::jobs::job_step_from_json(body["steps"][0])}, nullptr);
    std::printf("create %.0f ms\n", ms_since(start));
    start = Clock::now();
    wait_finished(*manager, id);
    std::printf("run to its end %.0f ms\n", ms_since(start));
    start = Clock::now();
    (void)manager->list_json().dump();
    (void)nimbo::jobs::job_to_json(*manager->get(id)).dump();
    std::printf("list and read %.0f ms\n", ms_since(start));
    manager->shutdown();
    manager.reset();
    start = Clock::now();
    manager = std::make_unique<JobManager>(dir.string(), echo_table());
    std::printf("restart over it %.0f ms (%zu jobs)\n", ms_since(start), manager->list_json().size());

    std::vector<nimbo::jobs::JobStep> steps;
    for (int i = 0; i < settings.chain; ++i)
        steps.push_back(nimbo::jobs::job_step_from_json({{"id", "s" + std::to_string(i)}, {"op", "echo"}}));
    start = Clock::now();
    const std::string chained = manager->create("chain", std::move(steps), nullptr);
    wait_finished(*manager, chained);
    std::printf("%d chained steps, create to end %.0f ms\n", settings.chain, ms_since(start));
    manager->shutdown();
    manager.reset();
    std::filesystem::remove_all(dir);
    return 0;
}

double thread_cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

int expressions(std::size_t bytes) {
    for (const std::string piece : {"1+", ".1", "1.", "1.1"}) {
        std::string text;
        while (text.size() + piece.size() <= bytes) text += piece;
        std::vector<double> ms;
        for (int run = 0; run < 5; ++run) {
            const double start = thread_cpu_ms();
            (void)nimbo::jobs::check_expression(text);
            ms.push_back(thread_cpu_ms() - start);
        }
        std::sort(ms.begin(), ms.end());
        std::printf("condition of %zu bytes of '%s': median %.2f ms of CPU (%.2f-%.2f)\n", text.size(), piece.c_str(),
                    ms[2], ms.front(), ms.back());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const Settings settings = parse(argc, argv);
    if (settings.expression_bytes > 0) return expressions(settings.expression_bytes);
    nimbo::log::replace_sinks({std::make_shared<spdlog::sinks::null_sink_mt>()}, nimbo::log::Severity::Info);
    const std::filesystem::path dir = settings.dir.empty() ? std::filesystem::temp_directory_path() / "nimbo-jobs-bench"
                                                           : std::filesystem::path(settings.dir);
    std::filesystem::create_directories(dir);
    if (settings.members > 0) return large_bodies(settings, dir);
    write_store(dir / "jobs.json", settings.media_mib);

    JobOpTable table;
    const int step_ms = settings.step_ms;
    table.add("tick", {.run = [step_ms](const ojson& params, const ojson&, const std::atomic<bool>& cancel) {
                  if (!cancel) std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
                  return ojson{{"n", params.value("n", 0)}};
              }});
    const auto loading = Clock::now();
    auto manager = std::make_unique<JobManager>(dir.string(), std::move(table));
    std::printf("loaded %zu jobs in %.0f ms\n", manager->list_json().size(),
                std::chrono::duration<double, std::milli>(Clock::now() - loading).count());

    std::vector<nimbo::jobs::JobStep> steps;
    for (int i = 0; i < kSteps; ++i) {
        std::string id = "t";
        id += std::to_string(i);
        steps.push_back(nimbo::jobs::job_step_from_json({{"id", id}, {"op", "tick"}}));
    }
    const std::string running = manager->create("ticks", std::move(steps), nullptr);

    std::atomic<bool> stop{false};
    std::vector<double> list, get_media, get_running;
    std::vector<std::thread> readers;
    readers.push_back(sampling(list, stop, [&] { (void)manager->list_json().dump(); }));
    readers.push_back(sampling(
        get_media, stop, [&] { (void)nimbo::jobs::job_to_json(*manager->get("job-20260101-000000-000001")).dump(); }));
    readers.push_back(
        sampling(get_running, stop, [&] { (void)nimbo::jobs::job_to_json(*manager->get(running)).dump(); }));
    std::this_thread::sleep_for(std::chrono::seconds(settings.seconds));
    stop = true;
    for (std::thread& reader : readers) reader.join();

    const auto job = manager->get(running);
    const auto done = std::count_if(job->steps.begin(), job->steps.end(),
                                    [](const auto& step) { return step.status == StepStatus::Completed; });
    std::printf("steps of %d ms completed in %d s: %ld\n", settings.step_ms, settings.seconds, static_cast<long>(done));
    print("list (serialised)", list);
    print("get media job (serialised)", get_media);
    print("get running job (serialised)", get_running);
    const auto stopping = Clock::now();
    manager->shutdown();
    std::printf("shutdown in %.0f ms\n", std::chrono::duration<double, std::milli>(Clock::now() - stopping).count());
    manager.reset();
    std::filesystem::remove_all(dir);
    return 0;
}
