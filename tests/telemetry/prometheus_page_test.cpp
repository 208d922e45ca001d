// The Prometheus page rendered from statistics, limits and host readings
// handed in: every family described on every page, models written in turn
// with their labels, only finite latest values, limits in key order; an
// unexpected member type ends the page; the loaded backends' own pages read
// all at once under one deadline.

#include "server/telemetry/prometheus_page.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/service_errors.h"

namespace nimbo::telemetry {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Counts how often part occurs in text, starting each search one character past the last hit, so
// overlapping matches count as well: "aa" in "aaa" gives 2.
size_t count_of(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// The page's text from the first line starting `from` up to the line starting `to`.
std::string between(const std::string& page, const std::string& from, const std::string& to) {
    // If from is absent, start is npos and the second search finds nothing either. Returning a
    // marker lets the comparison fail with readable text, where substr would throw for a start
    // past the end.
    const size_t start = page.find(from);
    const size_t end = page.find(to, start);
    if (start == std::string::npos || end == std::string::npos) return "(missing)";
    return page.substr(start, end - start);
}

// Default inputs stand for a server with no models, limits or host readings. A family added to the
// page has to raise both counts of 30, since HELP and TYPE lines are counted separately.
TEST(PrometheusPage, AnEmptyServerDescribesEveryFamilyAndSamplesOnlyItself) {
    const std::string page = render_prometheus_metrics({});
    EXPECT_EQ(count_of(page, "# HELP nimbari_"), 30u) << page;
    EXPECT_EQ(count_of(page, "# TYPE nimbari_"), 30u) << page;
    // Comparing the position with 0 pins this block to the very top of the page, so its order and
    // the absence of text before it are checked too. NIMBO_VERSION is joined by literal
    // concatenation and so must expand to a string literal.
    EXPECT_EQ(page.find("# HELP nimbari_server_up Whether the Nimbari server is running.\n"
                        "# TYPE nimbari_server_up gauge\nnimbari_server_up 1\n"
                        "# HELP nimbari_server_info Nimbari server build information.\n"
                        "# TYPE nimbari_server_info gauge\nnimbari_server_info{version=\"" NIMBO_VERSION "\"} 1\n"
                        "# HELP nimbari_loaded_models Number of models currently loaded in Nimbari.\n"
                        "# TYPE nimbari_loaded_models gauge\nnimbari_loaded_models 0\n"),
              0u)
        << page;
    // Model labels begin with checkpoint, so this text would appear if a sample had been written
    // for a model that does not exist.
    EXPECT_EQ(page.find("{checkpoint="), std::string::npos);
    // Totals missing from the statistics are written as 0, unlike the host gauges below, which are
    // described but get no sample.
    EXPECT_NE(page.find("\nnimbari_requests_total 0\n"), std::string::npos);
    // The sample search starts with a newline and ends with a space, so it cannot match the HELP
    // and TYPE lines, where the name follows "# HELP " or "# TYPE ".
    for (const char* unmeasured : {"cpu_usage_percent", "gpu_usage_percent", "vram_used_gb", "npu_usage_percent"}) {
        EXPECT_NE(page.find(std::string("# TYPE nimbari_") + unmeasured + " gauge\n"), std::string::npos);
        EXPECT_EQ(page.find(std::string("\nnimbari_") + unmeasured + " "), std::string::npos) << unmeasured;
    }
}

TEST(PrometheusPage, ModelsAreWrittenInTurnWithTheirLabelsAndOnlyFiniteLatestValues) {
    PrometheusPageInputs inputs;
    // The first model mixes numbers, nulls and a string in its telemetry; the second has nothing
    // but a name. The JSON escapes decode to a quote, a backslash and a real newline in the name,
    // which are the characters a label value must escape again.
    inputs.stats = json::parse(R"({
        "loaded_models": [{"model_name": "q\"a\\b\nc"}],
        "model_metrics": [
            {"model_name": "q\"a\\b\nc", "checkpoint": "org/repo:Q4", "type": "llm", "device": "gpu",
             "recipe": "llamacpp", "loaded": true,
             "telemetry": {"input_tokens": 42, "output_tokens": 7, "prompt_tokens": null, "cache_tokens": "many",
                           "time_to_first_token": null, "tokens_per_second": 0.1, "request_count_total": 3,
                           "output_tokens_total": 21}},
            {"model_name": "second"}
        ],
        "totals": {"requests": 3, "routing_switches": 1}})");
    // The limit "two" is not a number and gets no row, while the fraction 1.5 is kept. The llm
    // entry comes first here and audio last, but the page is expected to list audio before llm.
    inputs.max_models = {{"llm", 2}, {"embedding", "two"}, {"audio", 1.5}};
    // Zero is a real reading and is written, whereas the negative NPU value leaves that family
    // without a sample. Designated initializers must follow the order in which the members are
    // declared.
    inputs.usage = {.cpu_percent = 12.3, .gpu_percent = 0, .gpu_memory_used_gb = 1, .npu_percent = -1};
    const std::string page = render_prometheus_metrics(inputs);

    // Label names run in alphabetical order, and the newline in the model name appears as a
    // backslash and an n, so the sample stays on one line.
    const std::string first =
        "{checkpoint=\"org/repo:Q4\",device=\"gpu\",model_name=\"q\\\"a\\\\b\\nc\",recipe=\"llamacpp\",type=\"llm\"}";
    // Members the model lacks become empty labels instead of being left out, so both models carry
    // the same label set.
    const std::string second = "{checkpoint=\"\",device=\"\",model_name=\"second\",recipe=\"\",type=\"\"}";
    // Gauges for latest values are skipped when the value is null, a string or absent: the first
    // model has no prompt, cache or first-token line. Counters fall back to 0, so the second model
    // still has all five. The value 0.1 is printed with 17 significant digits, hence
    // 0.10000000000000001.
    EXPECT_EQ(between(page, "nimbari_model_info{", "# HELP nimbari_max_loaded_models"),
              "nimbari_model_info" + first + " 1\n" +               //
                  "nimbari_model_loaded" + first + " 1\n" +         //
                  "nimbari_model_input_tokens" + first + " 42\n" +  //
                  "nimbari_model_output_tokens" + first + " 7\n" +  //
                  "nimbari_model_tokens_per_second" + first + " 0.10000000000000001\n" +
                  "nimbari_model_requests_total" + first + " 3\n" +        //
                  "nimbari_model_input_tokens_total" + first + " 0\n" +    //
                  "nimbari_model_output_tokens_total" + first + " 21\n" +  //
                  "nimbari_model_prompt_tokens_total" + first + " 0\n" +   //
                  "nimbari_model_cache_tokens_total" + first + " 0\n" +    //
                  "nimbari_model_info" + second + " 1\n" +                 //
                  "nimbari_model_loaded" + second + " 0\n" +               //
                  "nimbari_model_requests_total" + second + " 0\n" +       //
                  "nimbari_model_input_tokens_total" + second + " 0\n" +   //
                  "nimbari_model_output_tokens_total" + second + " 0\n" +  //
                  "nimbari_model_prompt_tokens_total" + second + " 0\n" +  //
                  "nimbari_model_cache_tokens_total" + second + " 0\n");
    // The thirteen model families are all described before the first sample.
    EXPECT_LT(page.find("# TYPE nimbari_model_cache_tokens_total counter\n"), page.find("nimbari_model_info{"));
    // Each entry is one unbroken run of text, so a match also proves that nothing stands between
    // its lines. The first entry goes straight from the llm limit to the next family's HELP line,
    // which rules out a row for embedding.
    for (const std::string line : {
             "# TYPE nimbari_max_loaded_models gauge\n"
             "nimbari_max_loaded_models{type=\"audio\"} 1.5\n"
             "nimbari_max_loaded_models{type=\"llm\"} 2\n"
             "# HELP nimbari_requests_total",
             "nimbari_requests_total 3\nnimbari_input_tokens_total 0\nnimbari_output_tokens_total 0\n"
             "nimbari_prompt_tokens_total 0\nnimbari_cache_tokens_total 0\nnimbari_routing_decisions_total 0\n"
             "nimbari_routing_switches_total 1\n",
             "\nnimbari_cpu_usage_percent 12.300000000000001\n",
             "\nnimbari_gpu_usage_percent 0\n",
             "\nnimbari_vram_used_gb 1\n",
         })
        EXPECT_NE(page.find(line), std::string::npos) << line << "\n" << page;
    EXPECT_EQ(page.find("\nnimbari_npu_usage_percent "), std::string::npos);
    // The usage families close the page.
    EXPECT_TRUE(
        page.ends_with("# HELP nimbari_npu_usage_percent NPU utilization percentage.\n"
                       "# TYPE nimbari_npu_usage_percent gauge\n"))
        << page;
}

TEST(PrometheusPage, EveryErrorKindOfTheTableHasItsCounterAfterTheTotals) {
    PrometheusPageInputs inputs;
    // Counts are indexed by the numeric value of the error kind. Three entries are fewer than the
    // table has, so later kinds have no count of their own; InvalidRequest must be numbered below
    // 3 for the next line to stay in bounds.
    inputs.raised_errors.assign(3, 0);
    inputs.raised_errors[static_cast<size_t>(ErrorKind::InvalidRequest)] = 5;
    const std::string page = render_prometheus_metrics(inputs);
    std::string expected =
        "# HELP nimbari_errors_total Cumulative failures the server raised, by error kind.\n"
        "# TYPE nimbari_errors_total counter\n";
    // The expected text is built from the table itself, so the counters must follow the table's
    // order and a new row is covered without changing the test.
    for (const ErrorKindRow& row : kErrorKindTable)
        expected += std::string("nimbari_errors_total{kind=\"") + row.token + "\"} " +
                    (row.kind == ErrorKind::InvalidRequest ? "5" : "0") + "\n";
    // The range ends at the CPU family, so any other family placed between the error counters and
    // the host readings would fail the comparison.
    EXPECT_EQ(between(page, "# HELP nimbari_errors_total", "# HELP nimbari_cpu_usage_percent"), expected);
    EXPECT_LT(page.find("\nnimbari_routing_switches_total 0\n"), page.find("# HELP nimbari_errors_total"));
    EXPECT_NE(page.find("nimbari_errors_total{kind=\"shutting_down\"} 0\n"), std::string::npos)
        << "a kind past the counts handed in counts 0";
}

// Each sample puts one wrong type in a different place. A string in request_count_total throws,
// although the string given for cache_tokens in the earlier test was just skipped: cumulative
// members are read strictly, latest values leniently.
TEST(PrometheusPage, AStatisticsMemberOfAnUnexpectedTypeEndsThePage) {
    for (const char* stats : {
             R"({"model_metrics": ["not an object"]})",
             R"({"model_metrics": [{"model_name": 7}]})",
             R"({"model_metrics": [{"model_name": "m", "loaded": "yes"}]})",
             R"({"model_metrics": [{"model_name": "m", "telemetry": {"request_count_total": "3"}}]})",
             R"({"totals": {"requests": "3"}})",
             R"({"loaded_models": [{"recipe": 1}]})",
         }) {
        PrometheusPageInputs inputs;
        inputs.stats = json::parse(stats);
        // The reader hands back an empty page and cannot throw, so the expected exception has to
        // come from reading the statistics.
        inputs.backend_pages = [](const json&) -> BackendPageRead { return [] { return std::string(); }; };
        EXPECT_THROW(render_prometheus_metrics(inputs), json::type_error) << stats;
    }
}

// Reads that wait until the test lets them go, counting how many ran.
struct HeldReads {
    // Guards open. The started counter is atomic because the reads raise it before they take this
    // lock.
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    std::atomic<int> started{0};

    // Sets the flag under the lock, so a read that has just seen open as false cannot miss the
    // wake-up before it sleeps. All waiters are notified because several reads block on the same
    // condition.
    void release() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        opened.notify_all();
    }
};

TEST(PrometheusPage, LoadedBackendsAreReadAtOnceAndALateOneAddsNothing) {
    // The stuck reads hold their own shared_ptr, so the mutex and condition stay alive even if a
    // read finishes after the test has returned.
    auto held = std::make_shared<HeldReads>();
    // Counts calls to the function that hands out reads, not the reads themselves.
    std::atomic<int> asked{0};
    PrometheusPageInputs inputs;
    inputs.stats = {{"loaded_models", json::array()}};
    for (int i = 0; i < 5; ++i)
        inputs.stats["loaded_models"].push_back({{"model_name", "stuck" + std::to_string(i)}, {"recipe", "llamacpp"}});
    inputs.stats["loaded_models"].push_back({{"model_name", "quick"}, {"recipe", "gufo"}});
    inputs.stats["loaded_models"].push_back({{"model_name", "throws"}, {"recipe", "tessarfpx"}});
    inputs.stats["loaded_models"].push_back({{"model_name", "unread"}, {"recipe", "whispercpp"}});
    inputs.stats["loaded_models"].push_back({{"model_name", "no address"}, {"recipe", "llamacpp-zunk"}});
    // Five stuck reads waited for one after another would take 5 x 300 ms = 1500 ms, which is the
    // upper bound checked below.
    inputs.backend_deadline = 300ms;
    inputs.backend_pages = [&asked, held](const json& entry) -> BackendPageRead {
        ++asked;
        const std::string name = entry.at("model_name");
        // An empty read means there is nothing to fetch for this model. It still counts as asked.
        if (name == "no address") return {};
        if (name == "quick")
            return [] {
                return std::string("# TYPE llamacpp:requests_processing gauge\nllamacpp:requests_processing 2\n");
            };
        if (name == "throws") return []() -> std::string { throw std::runtime_error("connection reset"); };
        // Blocks until release() is called. The predicate covers spurious wake-ups as well as a
        // release that came before the wait.
        return [held] {
            ++held->started;
            std::unique_lock lock(held->mutex);
            held->opened.wait(lock, [&] { return held->open; });
            return std::string("llamacpp:late 1\n");
        };
    };
    const auto start = std::chrono::steady_clock::now();
    const std::string page = render_prometheus_metrics(inputs);
    const auto took = std::chrono::steady_clock::now() - start;
    // The stuck reads are let go after the page is complete, so their text cannot have reached it
    // in time. Without this call they would wait forever.
    held->release();

    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 1500ms) << "five stuck backends cost about one deadline";
    // All five reads had started although none could finish, so no read waited for another to end.
    EXPECT_EQ(held->started.load(), 5);
    // Five stuck models, quick, throws and no address make 8 of the 9 entries; the whispercpp one
    // is left out.
    EXPECT_EQ(asked.load(), 8) << "a recipe without a metrics page is never asked";
    // The backend's metric name gains the nimbari_ prefix, its colon becomes an underscore and the
    // model's labels are added to the sample. The block sits directly before the limits.
    EXPECT_NE(page.find("# TYPE nimbari_llamacpp_requests_processing gauge\n"
                        "nimbari_llamacpp_requests_processing{checkpoint=\"\",device=\"\",model_name=\"quick\","
                        "recipe=\"gufo\",type=\"\"} 2\n"
                        "# HELP nimbari_max_loaded_models"),
              std::string::npos)
        << page;
    EXPECT_EQ(page.find("nimbari_llamacpp_late"), std::string::npos);
    // All nine entries count as loaded, whether or not their page could be read.
    EXPECT_NE(page.find("\nnimbari_loaded_models 9\n"), std::string::npos);
}

TEST(PrometheusPage, PagesReadByTheDeadlineKeepTheReadsOrder) {
    std::vector<BackendPageRead> reads;
    for (int i = 0; i < 4; ++i)
        reads.push_back([i] {
            // The sleeps are 160, 120, 80 and 40 ms, so the reads finish in the reverse of the
            // order in which they were given.
            std::this_thread::sleep_for(std::chrono::milliseconds(40 * (4 - i)));
            return std::to_string(i);
        });
    // An empty read keeps its place in the result as an empty string, so results still line up
    // with the reads by index.
    reads.push_back({});
    EXPECT_EQ(read_pages_by_deadline(std::move(reads), 2s), (std::vector<std::string>{"0", "1", "2", "3", ""}));
    EXPECT_TRUE(read_pages_by_deadline({}, 0ms).empty());
}

}  // namespace
}  // namespace nimbo::telemetry
