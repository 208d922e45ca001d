// Measures how long the job routes' reads wait while the job worker changes
// steps, with a store full of media: jobs.json is prepared with 49 finished
// jobs whose one step each produced an image of --media-mib MiB (kept twice in
// the record, as the step's output and in the context, as the worker keeps
// it), then a 50th job runs --steps steps of --step-ms ms each. Meanwhile one
// thread reads as the list route does (list_json, serialised) and as the get
// route does (get of a media job and of the running one, serialised), and the
// program prints the median, 90th percentile and maximum of each read, and
// the reads done. Run it pinned, with the configuration directory on the
// disk the server would use:
//
//   taskset -c 2,3 nimbo_jobs_bench [--media-mib 8] [--steps 12] [--step-ms 30] [--dir DIR]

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

#include <spdlog/sinks/null_sink.h>

#include "server/jobs/job_json.h"
#include "server/jobs/job_manager.h"
#include "server/utils/log.h"

namespace {

using nimbo::jobs::JobManager;
using nimbo::jobs::JobOpTable;
using nimbo::jobs::JobStatus;
using nimbo::jobs::ojson;
using Clock = std::chrono::steady_clock;

struct Settings {
    std::size_t media_mib = 8;
    int steps = 12;
    int step_ms = 30;
    std::string dir{};
};

Settings parse(int argc, char** argv) {
    Settings s;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        if (flag == "--media-mib") s.media_mib = std::strtoul(argv[i + 1], nullptr, 10);
        if (flag == "--steps") s.steps = std::atoi(argv[i + 1]);
        if (flag == "--step-ms") s.step_ms = std::atoi(argv[i + 1]);
        if (flag == "--dir") s.dir = argv[i + 1];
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

struct Samples {
    std::vector<double> ms;
    void add(Clock::time_point start) {
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    void print(const char* name) {
        std::sort(ms.begin(), ms.end());
        if (ms.empty()) return;
        std::printf("%-24s n=%-5zu median %8.2f ms  p90 %8.2f ms  max %8.2f ms\n", name, ms.size(), ms[ms.size() / 2],
                    ms[ms.size() * 9 / 10], ms.back());
    }
};

}  // namespace

int main(int argc, char** argv) {
    const Settings settings = parse(argc, argv);
    nimbo::log::replace_sinks({std::make_shared<spdlog::sinks::null_sink_mt>()}, nimbo::log::Severity::Info);
    const std::filesystem::path dir = settings.dir.empty() ? std::filesystem::temp_directory_path() / "nimbo-jobs-bench"
                                                           : std::filesystem::path(settings.dir);
    std::filesystem::create_directories(dir);
    write_store(dir / "jobs.json", settings.media_mib);

    JobOpTable table;
    const int step_ms = settings.step_ms;
    table.add("tick", {.run = [step_ms](const ojson& params, const ojson&, const std::atomic<bool>&) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
                  return ojson{{"n", params.value("n", 0)}};
              }});
    auto loading = Clock::now();
    JobManager manager(dir.string(), std::move(table));
    std::printf("loaded %zu jobs in %.0f ms\n", manager.list_json().size(),
                std::chrono::duration<double, std::milli>(Clock::now() - loading).count());

    ojson steps = ojson::array();
    for (int i = 0; i < settings.steps; ++i)
        steps.push_back({{"id", "t" + std::to_string(i)}, {"op", "tick"}, {"params", {{"n", i}}}});
    std::vector<nimbo::jobs::JobStep> parsed;
    for (const ojson& step : steps) parsed.push_back(nimbo::jobs::job_step_from_json(step));

    Samples list, get_media, get_running;
    const auto run_started = Clock::now();
    const std::string running = manager.create("ticks", parsed, nullptr);
    std::size_t guard = 0;
    while (true) {
        auto start = Clock::now();
        const std::string listed = manager.list_json().dump();
        list.add(start);
        start = Clock::now();
        const std::string media = nimbo::jobs::job_to_json(*manager.get("job-20260101-000000-000001")).dump();
        get_media.add(start);
        start = Clock::now();
        const auto job = manager.get(running);
        const std::string ticking = nimbo::jobs::job_to_json(*job).dump();
        get_running.add(start);
        guard += listed.size() + media.size() + ticking.size();
        if (job->status != JobStatus::Queued && job->status != JobStatus::Running) break;
    }
    const double run_ms = std::chrono::duration<double, std::milli>(Clock::now() - run_started).count();
    std::printf("job of %d steps of %d ms ran in %.0f ms (%zu bytes read)\n", settings.steps, settings.step_ms, run_ms,
                guard);
    list.print("list (serialised)");
    get_media.print("get media job (serialised)");
    get_running.print("get running job");
    manager.shutdown();
    std::filesystem::remove_all(dir);
    return 0;
}
