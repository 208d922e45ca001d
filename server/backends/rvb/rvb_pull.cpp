/*
 * Runs the tool's pull command and turns the lines it prints into download progress. The model
 * name, upgrade choice and registry first become an argument list; then each output line goes
 * through a parser that remembers the current file and the file counts between lines. A pull ends
 * in one of three ways: a Cancelled exception, a runtime error, or a final report at 100 percent.
 * Cancellation can come from the progress callback or from the separate stop function.
 */
#include "server/backends/rvb/rvb_pull.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "server/backends/rvb/rvb_models.h"
#include "server/backends/rvb/rvb_tool.h"
#include "server/model_registry/registry_descriptors.h"
#include "server/service_errors.h"
#include "server/system_info/backend_support.h"
#include "server/utils/log/log.h"
#include "server/utils/process/process_manager.h"
#include "server/utils/process/process_platform.h"

namespace nimbo::backends::rvb {

namespace {

// These prefixes must match the tool's text exactly, including the two blanks after the bracket.
// The colon after "Downloading" is what tells a progress line from the line that starts a file.
constexpr const char* kFileStart = "[RVB]  Downloading ";
constexpr const char* kFileProgress = "[RVB]  Downloading: ";
constexpr const char* kOverall = "[RVB]  Overall progress: ";
constexpr const char* kMissing = "[RVB]  Missing files (";

// Needed because from_chars does not skip leading blanks. The result is a view into the caller's
// text, not a copy.
std::string_view skip_spaces(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    return text;
}

// A decimal integer at the start (after blanks), up to its first non-digit.
std::optional<int32_t> leading_int(std::string_view text) {
    text = skip_spaces(text);
    int32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number too large for 32 bits is rejected like missing digits, while trailing text is
    // ignored: "8 files" gives 8.
    if (ec != std::errc() || end == text.data()) return std::nullopt;
    return value;
}

std::optional<double> leading_double(std::string_view text) {
    text = skip_spaces(text);
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars also accepts "inf" and "nan", hence the test for a finite value.
    if (ec != std::errc() || end == text.data() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// A percentage truncated toward zero; nothing outside what a report can hold.
std::optional<int32_t> truncated_percent(std::string_view text) {
    const std::optional<double> value = leading_double(text);
    // The range is checked before the cast because converting an out-of-range double to an integer
    // is undefined. "45.9" gives 45.
    if (!value || *value <= std::numeric_limits<int32_t>::min() || *value >= std::numeric_limits<int32_t>::max())
        return std::nullopt;
    return static_cast<int32_t>(*value);
}

}  // namespace

// The name is checked before it goes into the command line. Results have the form pull, name, an
// optional --force, then the registry flag if one is needed.
std::vector<std::string> rvb_pull_args(const std::string& checkpoint, bool do_not_upgrade,
                                       const std::string& registry) {
    check_rvb_model_name(checkpoint);
    std::vector<std::string> args = {"pull", checkpoint};
    if (!do_not_upgrade) args.push_back("--force");
    const std::optional<models::RegistryId> id = models::parse_registry_token(registry);
    if (!id) throw std::runtime_error("rvb cannot pull from '" + registry + "': no such registry");
    const models::RegistryDescriptor* descriptor = models::find_registry_descriptor(id->token);
    if (descriptor == nullptr) throw std::runtime_error("rvb cannot pull from '" + id->token + "': unknown registry");
    // The "hf-hub" protocol needs no flag. An unknown protocol throws, since a pull without a flag
    // would silently use a source other than the one requested.
    if (descriptor->download_protocol == "modelscope-api") {
        args.insert(args.end(), {"--modelscope", "1"});
    } else if (descriptor->download_protocol != "hf-hub") {
        throw std::runtime_error("rvb has no pull flag for protocol '" + descriptor->download_protocol + "'");
    }
    return args;
}

// Tells apart three cases: a unit with a readable number gives bytes, a unit without one gives
// nothing, and text without a unit gives 0. "1.5 GB" is 1.5 * 1073741824 = 1610612736.
std::optional<uint64_t> parse_rvb_size(const std::string& text) {
    struct Unit {
        const char* name;
        double factor;
    };
    static constexpr Unit kUnits[] = {{"MB", 1048576.0}, {"GB", 1073741824.0}, {"KB", 1024.0}};
    // Units are tried in table order, so with two units in the text the one earlier in the table
    // wins, not the one earlier in the text.
    for (const Unit& unit : kUnits) {
        const size_t at = text.find(unit.name);
        if (at == std::string::npos) continue;
        const std::optional<double> number = leading_double(std::string_view(text).substr(0, at));
        if (!number || *number < 0) return std::nullopt;
        const double bytes = *number * unit.factor;
        // The literal rounds to 2^64 as a double, so this rejects the values that would not fit
        // the cast below.
        if (bytes >= 18446744073709551615.0) return std::nullopt;
        return static_cast<uint64_t>(bytes);
    }
    return 0;
}

// Tries the known line forms in turn. File and count lines update the remembered state, and lines
// that fit no form, or hold unreadable numbers, give no report.
std::optional<DownloadProgress> RvbPullProgress::read_line(const std::string& line) {
    // Fills in the remembered file and counts, because percentage lines do not update them.
    auto report = [this](int32_t percent, uint64_t done, uint64_t total) {
        return DownloadProgress{.file = file_,
                                .file_index = index_,
                                .total_files = total_,
                                .bytes_downloaded = done,
                                .bytes_total = total,
                                .percent = percent};
    };
    // "[RVB]  Downloading 3/8: a.bin" sets index 3, total 8 and file "a.bin". Its percentage
    // covers the two files before it: (3 * 100 - 100) / 8 = 25.
    if (const size_t at = line.find(kFileStart);
        at != std::string::npos && line.find('/') != std::string::npos && line.find(':') != std::string::npos) {
        const size_t start = at + std::char_traits<char>::length(kFileStart);
        const size_t slash = line.find('/', start);
        const size_t colon = slash == std::string::npos ? slash : line.find(':', slash + 1);
        if (colon == std::string::npos) return std::nullopt;
        const auto index = leading_int(std::string_view(line).substr(start, slash - start));
        const auto total = leading_int(std::string_view(line).substr(slash + 1, colon - slash - 1));
        if (!index || !total) return std::nullopt;
        index_ = *index;
        total_ = *total;
        // Skips the colon and the blank after it. The length test keeps substr from throwing when
        // the line ends at the colon.
        file_ = colon + 2 <= line.size() ? line.substr(colon + 2) : std::string();
        // Computed in 64 bits so that a large index cannot overflow, and guarded against division
        // by a zero total.
        const int64_t percent = total_ < 1 ? 0 : (static_cast<int64_t>(index_) * 100 - 100) / total_;
        return report(static_cast<int32_t>(percent), 0, 0);
    }
    // "[RVB]  Downloading: 45.9% (12.5MB / 100MB)" gives 45 percent, 13107200 bytes done and
    // 104857600 in total.
    if (const size_t at = line.find(kFileProgress); at != std::string::npos && line.find('%') != std::string::npos) {
        const size_t start = at + std::char_traits<char>::length(kFileProgress);
        const size_t percent_at = line.find('%', start);
        if (percent_at == std::string::npos) return std::nullopt;
        const auto percent = truncated_percent(std::string_view(line).substr(start, percent_at - start));
        if (!percent) return std::nullopt;
        uint64_t done = 0, total = 0;
        // The sizes are optional: without a parenthesis and slash both stay 0 and the percentage
        // is still reported. Once present, an unreadable size drops the whole report.
        const size_t open = line.find('(', percent_at);
        const size_t slash = open == std::string::npos ? open : line.find('/', open);
        if (slash != std::string::npos) {
            const size_t close = line.find(')', slash);
            const auto done_bytes = parse_rvb_size(line.substr(open + 1, slash - open - 1));
            const auto total_bytes = parse_rvb_size(
                close == std::string::npos ? line.substr(slash + 1) : line.substr(slash + 1, close - slash - 1));
            if (!done_bytes || !total_bytes) return std::nullopt;
            done = *done_bytes;
            total = *total_bytes;
        }
        return report(*percent, done, total);
    }
    // An overall line has its percentage reported without byte counts, under the file name
    // remembered last.
    if (const size_t at = line.find(kOverall); at != std::string::npos) {
        const size_t start = line.find("progress: ") + std::char_traits<char>::length("progress: ");
        const size_t percent_at = line.find('%', start);
        if (percent_at == std::string::npos) return std::nullopt;
        const auto percent = truncated_percent(std::string_view(line).substr(start, percent_at - start));
        if (!percent) return std::nullopt;
        return report(*percent, 0, 0);
    }
    // "Missing files (8)" makes the total known before a file line arrives. It changes state but
    // gives no report, and an unreadable count leaves the old total.
    if (const size_t at = line.find(kMissing); at != std::string::npos) {
        const size_t open = line.find('(');
        const size_t close = line.find(')', open);
        if (close == std::string::npos) return std::nullopt;
        if (const auto total = leading_int(std::string_view(line).substr(open + 1, close - open - 1))) total_ = *total;
    }
    return std::nullopt;
}

// Returning false asks the runner to stop. The flag set here lets the caller tell a cancelled pull
// from a failed one; lines without a report let the run continue.
bool RvbPullProgress::on_line(const std::string& line) {
    LOG_INFO("RVB") << line;
    const std::optional<DownloadProgress> report = read_line(line);
    if (!report || !progress_) return true;
    if (!progress_(*report)) {
        cancelled_ = true;
        return false;
    }
    return true;
}

void run_rvb_pull(const std::string& executable, const std::vector<std::string>& args,
                  const DownloadProgressCallback& progress, const std::function<bool()>& stop) {
    if (!is_usable_rvb_path(executable)) throw std::runtime_error("RVB path contains invalid characters");
    LOG_INFO("ProcessManager") << "Starting process: " << utils::format_command_line(executable, args);
    RvbPullProgress state(progress);
    bool stopped = false;
    int code = -1;
    try {
        // Both callbacks hold references to locals of this function, so they must not be used
        // after the run returns.
        code = utils::ProcessManager::run_command(
            executable, args, [&state](const std::string& line) { return state.on_line(line); },
            {.timeout_seconds = kRvbPullTimeoutSeconds, .merge_stderr = true, .stop = [&stop, &stopped] {
                 // Once true, the answer stays true, even if stop would later say otherwise. An
                 // empty stop function means no outside cancellation.
                 stopped = stopped || (stop && stop());
                 return stopped;
             }});
    } catch (const std::exception&) {
        code = -1;  // the tool did not start
    }
    // Must precede the exit code test, or a run ended by cancellation with a nonzero code would be
    // reported as a failed pull.
    if (state.cancelled() || stopped) {
        LOG_INFO("ModelManager") << "RVB download cancelled by client";
        throw NimboException(ErrorKind::Cancelled, "Download cancelled");
    }
    if (code != 0) {
        LOG_ERROR("ModelManager") << "RVB pull failed with exit code: " << code;
        throw std::runtime_error("RVB pull failed with exit code: " + std::to_string(code));
    }
    // Reports the last known total as both index and total, or 0 for both if no line gave a count.
    // The callback's answer is ignored because nothing is left to cancel.
    if (progress)
        (void)progress(DownloadProgress{
            .file_index = state.total_files(), .total_files = state.total_files(), .percent = 100, .complete = true});
}

// Backend state, executable and arguments are settled in that order before the pull starts, so an
// unready backend, a bad model name or an unsupported registry throws without a pull process being
// launched.
void rvb_download(const std::string& checkpoint, bool do_not_upgrade, const DownloadProgressCallback& progress,
                  const std::string& registry, const std::function<bool()>& stop) {
    LOG_INFO("ModelManager") << "Pulling RVB model: " << checkpoint;
    const NpuBackendState state = get_npu_backend_state();
    if (state.state != "installed") throw std::runtime_error(rvb_not_ready_message(state));
    const std::string executable = rvb_installed_executable();
    if (executable.empty()) throw std::runtime_error("RVB executable not found");
    const std::vector<std::string> args = rvb_pull_args(checkpoint, do_not_upgrade, registry);
    run_rvb_pull(executable, args, progress, stop);
    LOG_INFO("ModelManager") << "RVB model pull completed successfully";
}

}  // namespace nimbo::backends::rvb
