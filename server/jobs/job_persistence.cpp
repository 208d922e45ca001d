// jobs.json: written whole after every change (by the writer, from a
// snapshot), read once at construction.
// A file that cannot be used whole is moved aside instead of being replaced
// by the next change, so nothing of it is lost.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <optional>

#include "server/jobs/job_json.h"
#include "server/jobs/job_manager.h"
#include "server/utils/json_file.h"
#include "server/utils/log.h"
#include "server/utils/path_utils.h"
#include "server/utils/unique_fd.h"

namespace fs = std::filesystem;

namespace nimbo::jobs {
namespace {

constexpr const char* kJobsTag = "Jobs";

// The number after an id's last "-", when all of it is decimal digits.
std::optional<uint64_t> id_counter(const std::string& id) {
    const std::size_t dash = id.rfind('-');
    if (dash == std::string::npos || dash + 1 == id.size()) return std::nullopt;
    uint64_t value = 0;
    const char* end = id.data() + id.size();
    const auto [ptr, ec] = std::from_chars(id.data() + dash + 1, end, value);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

// Why the document cannot be used at all, or empty.
std::string document_problem(const ojson& document) {
    if (!document.is_object()) return "not a JSON object";
    const auto version = document.find("version");
    if (version == document.end() || !version->is_number() || *version != 1) return "not a version 1 jobs document";
    if (const auto jobs = document.find("jobs"); jobs != document.end() && !jobs->is_array())
        return "\"jobs\" is not an array";
    return {};
}

// The whole file, or the reason it could not be read (empty when there is
// no such file).
bool read_whole_file(const fs::path& path, std::string& text, std::string& error) {
    const utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno != ENOENT && errno != ENOTDIR) error = std::strerror(errno);
        return false;
    }
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof(buffer));
        if (n == 0) return true;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = std::strerror(errno);
            return false;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

uint64_t JobManager::persist_locked() {
    if (keep_damaged_file_) {
        LOG_WARNING(kJobsTag) << "Could not persist jobs: the damaged " << path_
                              << " could not be moved aside and is kept; the change stays in memory only";
        return 0;
    }
    return writer_.submit();
}

JobsFileWriter::Snapshot JobManager::snapshot() {
    std::lock_guard lock(mutex_);
    JobsFileWriter::Snapshot out{.id_counter = counter_};
    out.records.reserve(order_.size());
    for (const std::string& id : order_) {
        if (const auto it = jobs_.find(id); it != jobs_.end()) out.records.push_back(it->second);
    }
    return out;
}

void JobManager::move_aside_damaged_file() {
    std::string error;
    const std::string moved = utils::move_aside_damaged(path_, error);
    std::lock_guard lock(mutex_);
    if (!moved.empty()) {
        LOG_WARNING(kJobsTag) << "Moved the damaged " << path_ << " aside as " << moved;
    } else {
        LOG_WARNING(kJobsTag) << "Could not move the damaged " << path_ << " aside (" << error
                              << "): it is kept, and job changes will not be written to it";
        keep_damaged_file_ = true;
    }
}

// Keeps one record of the file, read in file order (newest first), unless
// it has no id, is tombstoned or repeats an id; recovers an active one.
JobManager::RecordFate JobManager::restore_record(JobRecord record, std::size_t index) {
    if (record.id.empty()) {
        LOG_WARNING(kJobsTag) << "Skipped job record " << index << " of " << path_ << ": it has no id";
        return RecordFate::Skipped;
    }
    if (record.deleted) {
        LOG_INFO(kJobsTag) << "dropping tombstoned job " << log::printable(record.id);
        return RecordFate::Dropped;
    }
    if (jobs_.count(record.id)) {
        LOG_WARNING(kJobsTag) << "Skipped job record " << index << " of " << path_ << ": duplicate id '"
                              << log::printable(record.id) << "'";
        return RecordFate::Skipped;
    }
    RecordFate fate = RecordFate::Loaded;
    if (record.status == JobStatus::Queued || record.status == JobStatus::Running) {
        record.status = JobStatus::Interrupted;
        record.stopped_at = utc_timestamp_now();
        record.error = "server restarted while the job was active";
        for (JobStep& step : record.steps) {
            if (step.id == record.cursor) {
                if (step.status == StepStatus::Running) step.status = StepStatus::Pending;
                break;
            }
        }
        LOG_WARNING(kJobsTag) << "recovered active job " << log::printable(record.id)
                              << " as interrupted (resumable at step '" << log::printable(record.cursor) << "')";
        fate = RecordFate::Recovered;
    }
    if (const std::optional<uint64_t> n = id_counter(record.id); n && *n > counter_) counter_ = *n;
    const std::string id = record.id;
    controls_[id] = std::make_shared<Control>();
    order_.push_back(id);
    jobs_[id] = std::make_shared<JobRecord>(std::move(record));
    return fate;
}

void JobManager::load_from_disk() {
    std::string text, error;
    ojson document;
    try {
        if (!read_whole_file(utils::utf8_to_path(path_), text, error)) {
            if (error.empty()) return;
            throw std::runtime_error(error);
        }
        document = parse_ordered(text);
    } catch (const std::exception& e) {
        LOG_WARNING(kJobsTag) << "Could not load " << path_ << ": " << e.what();
        move_aside_damaged_file();
        return;
    }
    if (const std::string problem = document_problem(document); !problem.empty()) {
        LOG_WARNING(kJobsTag) << "Could not load " << path_ << ": " << problem;
        move_aside_damaged_file();
        return;
    }
    // The counter of the newest id ever issued, which the ids left may not show.
    if (const auto stored = document.find("id_counter"); stored != document.end() && stored->is_number_unsigned())
        counter_ = stored->get<uint64_t>();
    std::size_t loaded = 0, recovered = 0, dropped = 0, skipped = 0;
    if (const auto jobs = document.find("jobs"); jobs != document.end()) {
        for (std::size_t i = 0; i < jobs->size(); ++i) {
            RecordFate fate = RecordFate::Skipped;
            try {
                fate = restore_record(job_from_json((*jobs)[i]), i);
            } catch (const std::exception& e) {
                LOG_WARNING(kJobsTag) << "Skipped job record " << i << " of " << path_ << ": " << e.what();
            }
            loaded += fate == RecordFate::Loaded || fate == RecordFate::Recovered;
            recovered += fate == RecordFate::Recovered;
            dropped += fate == RecordFate::Dropped;
            skipped += fate == RecordFate::Skipped;
        }
    }
    if (loaded > 0)
        LOG_INFO(kJobsTag) << "loaded " << loaded << " job(s) from " << path_ << " (" << recovered
                           << " recovered as interrupted)";
    // A skipped record stays in the moved file; the jobs read are written anew.
    if (skipped > 0) move_aside_damaged_file();
    if (skipped > 0 || dropped > 0) {
        std::lock_guard lock(mutex_);
        persist_locked();
    }
}

}  // namespace nimbo::jobs
