#include "server/telemetry/backend_metrics_page.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "server/recipes/recipe_catalog.h"
#include "server/utils/lifetime/worker_thread.h"

namespace nimbo::telemetry {

namespace {

bool is_name_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The label names of a sample's own label text (what stood between its braces).
std::set<std::string> label_names(std::string_view text) {
    std::set<std::string> names;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ',' || text[i] == ' ')) ++i;
        const size_t start = i;
        while (i < text.size() && text[i] != '=' && text[i] != ',') ++i;
        if (i > start) names.insert(std::string(text.substr(start, i - start)));
        if (i < text.size() && text[i] == '=') {
            ++i;
            if (i < text.size() && text[i] == '"') {
                for (++i; i < text.size() && text[i] != '"'; ++i)
                    if (text[i] == '\\') ++i;
                ++i;
            }
        }
        while (i < text.size() && text[i] != ',') ++i;
    }
    return names;
}

// The sample's own labels, then each model label it does not carry itself:
// a repeated label name would make the whole page unreadable.
std::string merge_labels(std::string_view own, const MetricLabels& added) {
    std::string merged(own);
    const std::set<std::string> present = label_names(own);
    for (const auto& [name, value] : added) {
        if (present.contains(name)) continue;
        if (!merged.empty()) merged += ',';
        merged += name + "=\"" + escape_label_value(value) + "\"";
    }
    return merged;
}

// The pages of one call, shared with its reading threads: a thread that is
// still reading when the call returns keeps it alive and fills in a page
// nobody reads any more.
struct PendingPages {
    std::mutex mutex;
    std::condition_variable done;
    std::vector<std::optional<std::string>> pages;
    size_t finished = 0;
};

// The reading threads of every call. One still reading when its call returns
// is joined by a later call once it has ended, or at exit; a read ends within
// its client's time-outs.
class PageReaders {
public:
    static PageReaders& instance() {
        static PageReaders readers;
        return readers;
    }

    // Runs `read` on a thread of its own; throws std::system_error without one.
    void start(std::function<void()> read) {
        std::lock_guard lock(mutex_);
        std::erase_if(readers_, [](const Reader& reader) { return reader.done.load(); });
        Reader& reader = readers_.emplace_back();
        try {
            reader.thread = utils::WorkerThread([&done = reader.done, read = std::move(read)] {
                read();
                done = true;
            });
        } catch (...) {
            readers_.pop_back();
            throw;
        }
    }

private:
    struct Reader {
        std::atomic<bool> done{false};
        utils::WorkerThread thread;  // joined before `done` goes
    };

    std::mutex mutex_;
    std::list<Reader> readers_;  // guarded by mutex_
};

void finish(PendingPages& pending, size_t index, std::string page) {
    {
        std::lock_guard lock(pending.mutex);
        pending.pages[index] = std::move(page);
        ++pending.finished;
    }
    pending.done.notify_all();
}

}  // namespace

bool recipe_exposes_metrics(const std::string& recipe) {
    const backends::RecipeDef* def = backends::find_recipe_def(recipe);
    return def && def->exposes_metrics;
}

std::vector<std::string> read_pages_by_deadline(std::vector<BackendPageRead> reads,
                                                std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    auto pending = std::make_shared<PendingPages>();
    pending->pages.resize(reads.size());
    for (size_t i = 0; i < reads.size(); ++i) {
        if (!reads[i]) {
            finish(*pending, i, {});
            continue;
        }
        try {
            PageReaders::instance().start([pending, i, read = std::move(reads[i])] {
                std::string page;
                try {
                    page = read();
                } catch (...) {
                    page.clear();
                }
                finish(*pending, i, std::move(page));
            });
        } catch (const std::exception&) {
            finish(*pending, i, {});  // no thread to be had: this page is not read
        }
    }
    std::unique_lock lock(pending->mutex);
    pending->done.wait_until(lock, until, [&] { return pending->finished == pending->pages.size(); });
    std::vector<std::string> pages;
    pages.reserve(pending->pages.size());
    for (std::optional<std::string>& page : pending->pages) pages.push_back(page ? std::move(*page) : std::string());
    return pages;
}

std::string relabel_llamacpp_metrics(const std::string& name) {
    std::string clean;
    clean.reserve(name.size() + 1);
    for (const char c : name) clean += is_name_byte(c) ? c : '_';
    if (clean.empty() || (clean[0] >= '0' && clean[0] <= '9')) clean.insert(clean.begin(), '_');
    if (clean.size() >= 9 && clean.compare(0, 9, "llamacpp_") == 0) clean.erase(0, 9);
    return "nimbari_llamacpp_" + clean;
}
BackendMetricsMerger::Family& BackendMetricsMerger::family(const std::string& name) {
    auto [it, added] = families_.try_emplace(name);
    if (added) order_.push_back(name);
    return it->second;
}

void BackendMetricsMerger::add_page(const std::string& body, const MetricLabels& model_labels) {
    std::vector<std::string_view> lines;
    for (size_t start = 0; start < body.size();) {
        size_t end = body.find('\n', start);
        if (end == std::string::npos) end = body.size();
        std::string_view line(body.data() + start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    const auto new_name = [](std::string_view original) { return relabel_llamacpp_metrics(std::string(original)); };

    std::string current_original;  // the family of the latest HELP or TYPE line
    for (const std::string_view line : lines) {
        const bool help = line.starts_with("# HELP ");
        if (help || line.starts_with("# TYPE ")) {
            const std::string_view rest = line.substr(7);
            const size_t space = rest.find(' ');
            if (rest.empty() || space == std::string_view::npos || space == 0) continue;
            current_original = std::string(rest.substr(0, space));
            Family& entry = family(new_name(current_original));
            std::string& text = help ? entry.help : entry.type;
            if (text.empty()) text = std::string(rest.substr(space + 1));
            continue;
        }
        if (line.empty() || line.front() == '#') continue;
        const size_t name_end = line.find_first_of("{ \t");
        if (name_end == std::string_view::npos || name_end == 0) continue;
        const std::string_view original = line.substr(0, name_end);
        std::string_view own_labels;
        std::string_view rest = line.substr(name_end);
        if (line[name_end] == '{') {
            const size_t close = line.find('}', name_end);
            if (close == std::string_view::npos) continue;
            own_labels = line.substr(name_end + 1, close - name_end - 1);
            rest = line.substr(close + 1);
        }
        // A histogram's or summary's samples belong to the family before them.
        const bool in_current = !current_original.empty() && original.starts_with(current_original);
        const std::string family_name = new_name(in_current ? std::string_view(current_original) : original);
        std::string sample = in_current && original.size() > current_original.size()
                                 ? family_name + std::string(original.substr(current_original.size()))
                                 : family_name;
        const std::string labels = merge_labels(own_labels, model_labels);
        if (!labels.empty()) sample += "{" + labels + "}";
        sample += rest;
        family(family_name).samples.push_back(std::move(sample));
    }
}

void BackendMetricsMerger::write_to(PrometheusWriter& writer) const {
    for (const std::string& name : order_) {
        const Family& entry = families_.at(name);
        if (!entry.help.empty()) writer.append_line("# HELP " + name + " " + entry.help);
        if (!entry.type.empty()) writer.append_line("# TYPE " + name + " " + entry.type);
        for (const std::string& sample : entry.samples) writer.append_line(sample);
    }
}

}  // namespace nimbo::telemetry
