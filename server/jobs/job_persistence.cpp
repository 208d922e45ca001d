// jobs.json: written whole after every change (by the writer, from a
// snapshot), read once at construction; and the files of large inputs and
// long records beside it, each written before a record names it and removed
// once jobs.json no longer names it.
// A file that cannot be used whole is moved aside instead of being replaced
// by the next change, so nothing of it is lost; a job whose inputs file
// cannot be used is kept as failed, and no inputs file that a record names,
// in jobs.json or a copy moved aside, is removed.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "server/jobs/job_json.h"
#include "server/jobs/job_manager.h"
#include "server/utils/crypto/random_text.h"
#include "server/utils/crypto/sha256.h"
#include "server/utils/json/json_file.h"
#include "server/utils/json/json_nesting.h"
#include "server/utils/lifetime/unique_fd.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"

namespace fs = std::filesystem;

namespace nimbo::jobs {
namespace {

constexpr const char* kJobsTag = "Jobs";
constexpr std::size_t kInputsNameDigits = 32;
constexpr std::string_view kInputsNameEnd = ".json";

bool is_inputs_file_name(const std::string& name) {
    if (name.size() != kInputsNameDigits + kInputsNameEnd.size() || !name.ends_with(kInputsNameEnd)) return false;
    return std::all_of(name.begin(), name.begin() + kInputsNameDigits,
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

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

}  // namespace

uint64_t JobManager::persist_locked() {
    if (!unreadable_.empty()) {
        LOG_WARNING(kJobsTag) << "Could not persist jobs: " << unreadable_ << "; the change stays in memory only";
        return 0;
    }
    if (keep_damaged_file_) {
        LOG_WARNING(kJobsTag) << "Could not persist jobs: the damaged " << path_
                              << " could not be moved aside and is kept; the change stays in memory only";
        return 0;
    }
    return writer_.submit();
}

JobsFileWriter::Snapshot JobManager::snapshot() {
    std::lock_guard lock(mutex_);
    JobsFileWriter::Snapshot out{.id_counter = counter_, .released_files = std::move(released_inputs_)};
    released_inputs_.clear();
    out.records.reserve(order_.size());
    for (const std::string& id : order_) {
        if (const auto it = jobs_.find(id); it != jobs_.end()) out.records.push_back(it->second);
    }
    return out;
}

std::string JobManager::inputs_path(const std::string& file) const {
    return is_inputs_file_name(file) ? inputs_dir_ + "/" + file : std::string();
}

JobInputs JobManager::stored_inputs(const JobInputs& inputs) const {
    if (inputs.size() <= kInlineInputsLimit || !inputs.file().empty()) return inputs;
    const std::string file = utils::random_hex(kInputsNameDigits / 2) + std::string(kInputsNameEnd);
    utils::save_bytes_atomic(inputs_path(file), inputs.text(), "job inputs", utils::SavedAccess::OwnerOnly);
    return inputs.in_file(file, utils::sha256_hex(inputs.text()));
}

void JobManager::read_inputs_file(JobRecord& record) const {
    const std::string& file = record.inputs.file();
    const std::string path = inputs_path(file);
    if (path.empty()) throw std::runtime_error("its inputs file '" + log::excerpt(file) + "' is no inputs file");
    std::string text, error;
    if (!utils::read_whole_file(utils::utf8_to_path(path), text, error, kInputsLimit))
        throw std::runtime_error("its inputs file " + path + " could not be read" +
                                 (error.empty() ? std::string(": it is missing") : ": " + error));
    if (utils::sha256_hex(text) != record.inputs.sha256())
        throw std::runtime_error("its inputs file " + path + " does not hold what was written to it");
    if (!utils::json_nesting_within(text, utils::kMaxJsonNesting))
        throw std::runtime_error("its inputs file " + path + " holds " + utils::kJsonNestingRefusal);
    record.inputs = JobInputs::of_compact_text(std::move(text)).in_file(file, record.inputs.sha256());
}

namespace {

// The texts of jobs.json and of every copy of it moved aside (and of cut-off
// saves of it): records a start could not read stay in them, with the names of
// their inputs files.
std::vector<std::string> kept_jobs_texts(const std::string& jobs_path) {
    const fs::path path = utils::utf8_to_path(jobs_path);
    const std::string prefix = utils::path_to_utf8(path.filename());
    std::vector<std::string> texts;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(path.parent_path(), error)) {
        if (!utils::path_to_utf8(entry.path().filename()).starts_with(prefix)) continue;
        std::string text, unread;
        if (utils::read_whole_file(entry.path(), text, unread)) texts.push_back(std::move(text));
    }
    return texts;
}

}  // namespace

void JobManager::remove_unnamed_files(const std::string& dir, const std::set<std::string>& named) const {
    utils::remove_stale_temp_files(dir);
    std::vector<fs::path> unnamed;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(utils::utf8_to_path(dir), error)) {
        const std::string name = utils::path_to_utf8(entry.path().filename());
        if (is_inputs_file_name(name) && !named.contains(name)) unnamed.push_back(entry.path());
    }
    if (unnamed.empty()) return;
    // A record no start could read may name the file still, in jobs.json or a copy kept aside: the name is enough.
    const std::vector<std::string> kept = kept_jobs_texts(path_);
    for (const fs::path& file : unnamed) {
        const std::string name = utils::path_to_utf8(file.filename());
        if (std::any_of(kept.begin(), kept.end(),
                        [&](const std::string& text) { return text.find(name) != text.npos; }))
            continue;
        std::error_code ignored;
        if (fs::remove(file, ignored)) LOG_INFO(kJobsTag) << "removed " << name << ": no job names it";
    }
}

void JobManager::release_inputs_locked(const JobRecord& record) {
    if (const std::string path = inputs_path(record.inputs.file()); !path.empty()) released_inputs_.push_back(path);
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

// Inputs jobs.json held larger than kInlineInputsLimit (a file of an earlier
// build) move to a file of their own; 1 when they moved. They stay where they
// are when the file cannot be written.
std::size_t JobManager::move_large_inputs(JobRecord& record) const {
    if (record.deleted || !record.inputs.file().empty() || record.inputs.size() <= kInlineInputsLimit) return 0;
    try {
        record.inputs = stored_inputs(record.inputs);
        ++record.revision;
        return 1;
    } catch (const std::exception& e) {
        LOG_WARNING(kJobsTag) << "Kept the inputs of job " << log::printable(log::excerpt(record.id)) << " in " << path_
                              << ": " << e.what();
    }
    return 0;
}

JobRecord JobManager::record_from_file(const std::string& file, const std::string& sha256) const {
    const std::string path = is_inputs_file_name(file) ? records_dir_ + "/" + file : std::string();
    if (path.empty()) throw std::runtime_error("its record file '" + log::excerpt(file) + "' is no record file");
    std::string text, error;
    if (!utils::read_whole_file(utils::utf8_to_path(path), text, error))
        throw std::runtime_error("its record file " + path + " could not be read" +
                                 (error.empty() ? std::string(": it is missing") : ": " + error));
    if (utils::sha256_hex(text) != sha256)
        throw std::runtime_error("its record file " + path + " does not hold what was written to it");
    if (!utils::json_nesting_within(text, utils::kMaxJsonNesting))
        throw std::runtime_error("its record file " + path + " holds " + utils::kJsonNestingRefusal);
    return job_from_json(parse_ordered(text));
}

JobRecord JobManager::read_record(const ojson& stored, std::set<std::string>& named, bool& unread) const {
    const auto file = stored.is_object() ? stored.find("record_file") : stored.end();
    if (!stored.is_object() || file == stored.end()) return job_from_json(stored);
    JobRecord reference;
    reference.id = stored.at("id").get<std::string>();
    reference.record_file = file->at("name").get<std::string>();
    reference.record_sha256 = file->at("sha256").get<std::string>();
    named.insert(reference.record_file);
    try {
        JobRecord record = record_from_file(reference.record_file, reference.record_sha256);
        if (record.id != reference.id)
            throw std::runtime_error("its record file holds job '" + log::excerpt(record.id) + "'");
        record.record_file = reference.record_file;
        record.record_sha256 = reference.record_sha256;
        return record;
    } catch (const std::exception& e) {
        // What the file held stays there, named: this job alone is lost, and only until the file is mended.
        LOG_WARNING(kJobsTag) << "Job " << log::printable(log::excerpt(reference.id)) << " of " << path_
                              << " failed: " << e.what();
        reference.status = JobStatus::Failed;
        reference.error = std::string("could not read the job's record: ") + e.what();
        reference.finished_at = utc_timestamp_now();
        unread = true;
        return reference;
    }
}

// A job whose inputs file cannot be used costs that job alone: it is kept as
// failed, still naming the file (which stays), with what is wrong with it.
void JobManager::fail_for_inputs(JobRecord& record, const std::string& problem) const {
    LOG_WARNING(kJobsTag) << "Job " << log::printable(log::excerpt(record.id)) << " of " << path_
                          << " failed: " << problem;
    ++record.revision;
    record.status = JobStatus::Failed;
    record.error = "could not read the job's inputs: " + problem;
    if (record.finished_at.empty()) record.finished_at = utc_timestamp_now();
    for (JobStep& step : record.steps) {
        if (step.status == StepStatus::Running) step.status = StepStatus::Pending;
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
        LOG_INFO(kJobsTag) << "dropping tombstoned job " << log::printable(log::excerpt(record.id));
        std::lock_guard lock(mutex_);
        release_inputs_locked(record);
        return RecordFate::Dropped;
    }
    if (jobs_.count(record.id)) {
        LOG_WARNING(kJobsTag) << "Skipped job record " << index << " of " << path_ << ": duplicate id '"
                              << log::printable(log::excerpt(record.id)) << "'";
        return RecordFate::Skipped;
    }
    RecordFate fate = RecordFate::Loaded;
    if (record.status == JobStatus::Queued || record.status == JobStatus::Running) {
        ++record.revision;
        record.status = JobStatus::Interrupted;
        record.stopped_at = utc_timestamp_now();
        record.error = "server restarted while the job was active";
        for (JobStep& step : record.steps) {
            if (step.id == record.cursor) {
                if (step.status == StepStatus::Running) step.status = StepStatus::Pending;
                break;
            }
        }
        LOG_WARNING(kJobsTag) << "recovered active job " << log::printable(log::excerpt(record.id))
                              << " as interrupted (resumable at step '" << log::printable(log::excerpt(record.cursor))
                              << "')";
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
        if (!utils::read_whole_file(utils::utf8_to_path(path_), text, error)) {
            if (error.empty()) return;
            // Not its content (a permission, a disk): what it holds is unknown, so nothing may move or replace it.
            std::lock_guard lock(mutex_);
            unreadable_ = path_ + " could not be read (" + error + ")";
            LOG_ERROR(kJobsTag) << "Could not read " << path_ << ": " << error
                                << "; it is left as it is, and the jobs routes are refused until the server "
                                   "starts with it readable";
            return;
        }
        utils::check_json_nesting(text);
        document = parse_ordered(text);
        std::string().swap(text);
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
    std::size_t loaded = 0, recovered = 0, dropped = 0, skipped = 0, moved = 0;
    std::set<std::string> named, named_records;
    bool records_unread = false;
    if (auto jobs = document.find("jobs"); jobs != document.end()) {
        for (std::size_t i = 0; i < jobs->size(); ++i) {
            RecordFate fate = RecordFate::Skipped;
            try {
                JobRecord record = read_record((*jobs)[i], named_records, records_unread);
                // The document's copy goes at once: large inputs are held once, as their text.
                (*jobs)[i] = nullptr;
                named.insert(record.inputs.file());
                if (!record.deleted && !record.inputs.file().empty()) {
                    try {
                        read_inputs_file(record);
                    } catch (const std::exception& e) {
                        fail_for_inputs(record, e.what());
                    }
                }
                moved += move_large_inputs(record);
                named.insert(record.inputs.file());
                fate = restore_record(std::move(record), i);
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
    // Inputs files of creates that a stop cut off before jobs.json named them, record files of writes cut off.
    // A record that could not be read from its own file may name any inputs file, which no other text holds.
    if (records_unread) {
        utils::remove_stale_temp_files(inputs_dir_);
        LOG_WARNING(kJobsTag) << "Kept every file of " << inputs_dir_
                              << ": a job's record that could not be read may name any of them";
    } else {
        remove_unnamed_files(inputs_dir_, named);
    }
    remove_unnamed_files(records_dir_, named_records);
    writer_.assume_named(std::move(named_records));
    if (skipped > 0 || dropped > 0 || moved > 0) {
        std::lock_guard lock(mutex_);
        persist_locked();
    }
}

}  // namespace nimbo::jobs
