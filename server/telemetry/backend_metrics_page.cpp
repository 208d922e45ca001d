#include "server/telemetry/backend_metrics_page.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdint>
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
#include "server/utils/text/text.h"
#include "server/utils/text/utf8.h"

namespace nimbo::telemetry {

namespace {

bool is_name_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

constexpr std::string_view kBlanks = " \t";

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// Escapes Prometheus reads in a HELP text: a backslash before another or before "n".
bool readable_help(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\\' && (++i == text.size() || (text[i] != '\\' && text[i] != 'n'))) return false;
    return true;
}

bool readable_type(std::string_view text) {
    text.remove_prefix(std::min(text.size(), text.find_first_not_of(kBlanks)));
    const std::string type = utils::to_lower(text);
    return type == "counter" || type == "gauge" || type == "histogram" || type == "summary" || type == "untyped";
}

// One label of a sample, its value as written (escapes kept).
struct OwnLabel {
    std::string_view name;
    std::string_view value;
};

// A sample's own label text (what stood between its braces) as its labels;
// nullopt when Prometheus could not read it, which would make the whole page
// unreadable: a name that is no label name or is reserved, a value that is
// not quoted, holds an escape other than \\, \" and \n, or is not UTF-8.
std::optional<std::vector<OwnLabel>> read_own_labels(std::string_view text) {
    std::vector<OwnLabel> labels;
    size_t i = 0;
    const auto skip_blanks = [&] {
        while (i < text.size() && kBlanks.find(text[i]) != std::string_view::npos) ++i;
    };
    for (skip_blanks(); i < text.size(); skip_blanks()) {
        const size_t start = i;
        if (!is_name_start(text[i])) return std::nullopt;
        while (i < text.size() && is_name_byte(text[i])) ++i;
        const std::string_view name = text.substr(start, i - start);
        if (name == "__name__") return std::nullopt;
        skip_blanks();
        if (i == text.size() || text[i] != '=') return std::nullopt;
        ++i;
        skip_blanks();
        if (i == text.size() || text[i] != '"') return std::nullopt;
        const size_t value_start = ++i;
        for (; i < text.size() && text[i] != '"'; ++i) {
            if (text[i] != '\\') continue;
            if (++i == text.size() || (text[i] != '\\' && text[i] != '"' && text[i] != 'n')) return std::nullopt;
        }
        if (i == text.size()) return std::nullopt;
        const std::string_view value = text.substr(value_start, i - value_start);
        if (!utils::is_valid_utf8(value)) return std::nullopt;
        labels.push_back({name, value});
        ++i;
        skip_blanks();
        if (i < text.size() && text[i] != ',') return std::nullopt;
        if (i < text.size()) ++i;
    }
    return labels;
}

// A sample's value as Prometheus reads one: a decimal number within a
// double's range, or Inf, Infinity and NaN in any letter case (signed but NaN).
bool readable_value(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    const std::string word = utils::to_lower(digits);
    if (word == "inf" || word == "infinity") return true;
    if (word == "nan") return digits.size() == text.size();
    if (digits.empty() || !((digits[0] >= '0' && digits[0] <= '9') || digits[0] == '.')) return false;
    double value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return error == std::errc() && end == digits.data() + digits.size();
}

bool readable_timestamp(std::string_view text) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

// What follows a sample's name and labels: blanks, the value, and an optional
// timestamp after more blanks, nothing after it.
bool readable_value_part(std::string_view rest) {
    const size_t value_start = std::min(rest.size(), rest.find_first_not_of(kBlanks));
    const size_t value_end = std::min(rest.size(), rest.find_first_of(kBlanks, value_start));
    if (!readable_value(rest.substr(value_start, value_end - value_start))) return false;
    if (value_end == rest.size()) return true;
    const std::string_view stamp = rest.substr(std::min(rest.size(), rest.find_first_not_of(kBlanks, value_end)));
    return stamp.find_first_of(kBlanks) == std::string_view::npos && readable_timestamp(stamp);
}

// The sample's own labels, then each model label it does not carry itself:
// a repeated label name would make the whole page unreadable.
std::string merge_labels(const std::vector<OwnLabel>& own, const MetricLabels& added) {
    std::string merged;
    std::set<std::string_view> present;
    for (const OwnLabel& label : own) {
        if (!present.insert(label.name).second) continue;
        if (!merged.empty()) merged += ',';
        merged.append(label.name).append("=\"").append(label.value) += '"';
    }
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
            const std::string_view given = rest.substr(space + 1);
            if (text.empty() && (help ? readable_help(given) : readable_type(given))) text = std::string(given);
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
        const std::optional<std::vector<OwnLabel>> own = read_own_labels(own_labels);
        if (!own || !readable_value_part(rest)) continue;
        const std::string labels = merge_labels(*own, model_labels);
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
