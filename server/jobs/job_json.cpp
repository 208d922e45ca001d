/*
 * Turns job records and steps into JSON and back: the form a reply shows, the stored form, and the
 * text of jobs.json itself. Reading gives a missing member its default and raises the library's
 * type_error for many members of the wrong kind. The record writers share one head and one tail
 * builder, so id, name and status come first, then inputs and context, then steps and the rest.
 * Inputs that the context merely repeats are left out when stored and put back for replies. The
 * functions keep no state and take no lock, so a record must not change while one of them reads
 * it.
 */
#include "server/jobs/job_json.h"

#include <cmath>
#include <limits>

#include "server/jobs/job_ordered_json.h"

namespace nimbo::jobs {
namespace {

// Raises the library's own error number for a failed conversion, so a kind refused here reaches a
// caller just like one refused by get<>().
[[noreturn]] void throw_type_error(const char* expected, const ojson& value) {
    throw ojson::type_error::create(302, std::string("type must be ") + expected + ", but is " + value.type_name(),
                                    &value);
}

void require_object(const ojson& value) {
    if (!value.is_object()) throw_type_error("object", value);
}

// The fallback is for a missing key only: a value that is present but no string, null included,
// raises type_error. The null "name" of record_reference_text relies on this to be refused by
// job_from_json.
std::string string_member(const ojson& object, const char* key, const std::string& fallback = {}) {
    const auto it = object.find(key);
    return it == object.end() ? fallback : it->get<std::string>();
}

// Missing counts as false; a present value that is no boolean raises, so 1 or "true" is not taken
// for true.
bool bool_member(const ojson& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->get<bool>();
}

// A number truncated toward zero into [low, high]; booleans and other kinds
// are refused, which the library's own conversion would not do.
template <typename Int>
Int clamped_integer(const ojson& value) {
    if (!value.is_number()) throw_type_error("number", value);
    constexpr Int low = std::numeric_limits<Int>::min();
    constexpr Int high = std::numeric_limits<Int>::max();
    // For int64_t the largest value becomes 2^63 as a double, one more than it is, so the test
    // below must be >=: a double equal to 2^63 would overflow the cast. Examples: 2.9 gives 2,
    // 1e30 gives the maximum, and -0.5 read as uint64_t gives 0.
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // NaN compares false with both bounds and would reach the cast, which is undefined for it.
        if (std::isnan(d)) return 0;
        if (d <= static_cast<double>(low)) return low;
        if (d >= static_cast<double>(high)) return high;
        return static_cast<Int>(d);
    }
    // The parser holds non-negative integers as unsigned, so 18446744073709551615 read as int64_t
    // is compared before the cast and gives 9223372036854775807 instead of -1.
    if (value.is_number_unsigned()) {
        const uint64_t u = value.get<uint64_t>();
        return u > static_cast<uint64_t>(high) ? high : static_cast<Int>(u);
    }
    const int64_t i = value.get<int64_t>();
    // A negative count read into an unsigned type becomes 0, where the cast would wrap it to a
    // huge number.
    if (i < 0 && low == 0) return 0;
    if (i > 0 && static_cast<uint64_t>(i) > static_cast<uint64_t>(high)) return high;
    return static_cast<Int>(i);
}

// An unknown text reads as Pending, so a new status needs its line here and in step_status_name.
StepStatus step_status_from_text(const std::string& text) {
    if (text == "running") return StepStatus::Running;
    if (text == "completed") return StepStatus::Completed;
    if (text == "failed") return StepStatus::Failed;
    if (text == "skipped") return StepStatus::Skipped;
    return StepStatus::Pending;
}

// An unknown text reads as Failed, the same end that job_status_name gives a value it has no case
// for: a status added to only one of the two comes back as Failed after a save and a load.
JobStatus job_status_from_text(const std::string& text) {
    if (text == "queued") return JobStatus::Queued;
    if (text == "running") return JobStatus::Running;
    if (text == "paused") return JobStatus::Paused;
    if (text == "interrupted") return JobStatus::Interrupted;
    if (text == "completed") return JobStatus::Completed;
    return JobStatus::Failed;
}

// Output and extract are written unless null, {} or [].
bool worth_writing(const ojson& value) {
    // Only empty containers and null are dropped: false, 0 and "" are results a step can have and
    // are written.
    if (value.is_null()) return false;
    return !((value.is_object() || value.is_array()) && value.empty());
}

void put_if_set(ojson& out, const char* key, const std::string& value) {
    if (!value.empty()) out[key] = value;
}

}  // namespace

BranchCase branch_case_from_json(const ojson& branch_case) {
    require_object(branch_case);
    return {.when = string_member(branch_case, "when"), .goto_ = string_member(branch_case, "goto")};
}

// Members of the wrong kind are treated in two ways: params, extract and branch are passed over
// and keep their defaults, while texts, booleans, the status and the duration raise. A branch that
// is an array must hold objects only, or branch_case_from_json raises.
JobStep job_step_from_json(const ojson& step) {
    require_object(step);
    JobStep out;
    out.id = string_member(step, "id");
    out.op = string_member(step, "op");
    out.when = string_member(step, "when");
    out.on_done = string_member(step, "on_done");
    out.error = string_member(step, "error");
    // "abort" is the default that job_step_to_json leaves out, so the two must name the same word.
    // An on_fail given as "" stays empty and is written back.
    out.on_fail = string_member(step, "on_fail", "abort");
    if (const auto it = step.find("params"); it != step.end() && it->is_object()) out.params = *it;
    if (const auto it = step.find("extract"); it != step.end() && it->is_object()) out.extract = *it;
    if (const auto it = step.find("branch"); it != step.end() && it->is_array()) {
        for (const ojson& c : *it) out.branch.push_back(branch_case_from_json(c));
    }
    out.failure_handled = bool_member(step, "failure_handled");
    if (const auto it = step.find("status"); it != step.end())
        out.status = step_status_from_text(it->get<std::string>());
    if (const auto it = step.find("duration_ms"); it != step.end()) out.duration_ms = clamped_integer<int64_t>(*it);
    if (const auto it = step.find("output"); it != step.end()) out.output = *it;
    return out;
}

ojson branch_case_to_json(const BranchCase& branch_case) {
    ojson out = ojson::object();
    out["when"] = branch_case.when;
    out["goto"] = branch_case.goto_;
    return out;
}

std::string step_status_name(StepStatus status) {
    switch (status) {
    case StepStatus::Pending:
        return "pending";
    case StepStatus::Running:
        return "running";
    case StepStatus::Completed:
        return "completed";
    case StepStatus::Failed:
        return "failed";
    default:
        return "skipped";
    }
}

std::string job_status_name(JobStatus status) {
    switch (status) {
    case JobStatus::Queued:
        return "queued";
    case JobStatus::Running:
        return "running";
    case JobStatus::Paused:
        return "paused";
    case JobStatus::Interrupted:
        return "interrupted";
    case JobStatus::Completed:
        return "completed";
    default:
        return "failed";
    }
}

// Takes the steps from the nested "definition" object when it has the member, else from the top
// level. The nested member wins whatever its kind: if it is no array the result is empty, and the
// top level is not tried.
std::vector<JobStep> job_steps_of_definition(const ojson& definition) {
    const ojson* steps = nullptr;
    if (const auto inner = definition.find("definition"); inner != definition.end() && inner->is_object()) {
        if (const auto held = inner->find("steps"); held != inner->end()) steps = &*held;
    }
    if (!steps) {
        if (const auto top = definition.find("steps"); top != definition.end()) steps = &*top;
    }
    std::vector<JobStep> out;
    if (!steps || !steps->is_array()) return out;
    for (const ojson& element : *steps) {
        JobStep step = job_step_from_json(element);
        // A definition may carry the results of an earlier run, such as "status": "completed" with
        // an output. They are set back to a new step's values so that the job starts with none of
        // them. They have been read by then, so one of the wrong kind still raises.
        const JobStep fresh;
        step.status = fresh.status;
        step.output = fresh.output;
        step.error = fresh.error;
        step.duration_ms = fresh.duration_ms;
        step.failure_handled = fresh.failure_handled;
        out.push_back(std::move(step));
    }
    return out;
}

ojson job_step_to_json(const JobStep& step) {
    ojson out = ojson::object();
    out["id"] = step.id;
    out["op"] = step.op;
    out["params"] = step.params;
    out["status"] = step_status_name(step.status);
    out["duration_ms"] = step.duration_ms;
    put_if_set(out, "when", step.when);
    if (worth_writing(step.extract)) out["extract"] = step.extract;
    put_if_set(out, "on_done", step.on_done);
    if (!step.branch.empty()) {
        ojson cases = ojson::array();
        for (const BranchCase& c : step.branch) cases.push_back(branch_case_to_json(c));
        out["branch"] = std::move(cases);
    }
    if (step.on_fail != "abort") out["on_fail"] = step.on_fail;
    if (step.failure_handled) out["failure_handled"] = true;
    put_if_set(out, "error", step.error);
    if (worth_writing(step.output)) out["output"] = step.output;
    return out;
}

namespace {

// Never empty, as is tail_members: job_json_text puts commas around both without a test.
ojson head_members(const JobRecord& job) {
    ojson out = ojson::object();
    out["id"] = job.id;
    out["name"] = job.name;
    out["status"] = job_status_name(job.status);
    return out;
}

// The members after the inputs and the context.
ojson tail_members(const JobRecord& job, bool media_account) {
    ojson steps = ojson::array();
    for (const JobStep& step : job.steps) steps.push_back(job_step_to_json(step));
    ojson out = ojson::object();
    out["steps"] = std::move(steps);
    out["cursor"] = job.cursor;
    out["created_at"] = job.created_at;
    // The account is left out when empty or not asked for; job_json_text passes its caller's
    // choice, the two document builders always ask for it.
    if (media_account && !job.media_extract_bytes.empty()) {
        ojson bytes = ojson::object();
        for (const auto& [key, count] : job.media_extract_bytes) append_new_member(bytes, key, count);
        out["media_extract_bytes"] = std::move(bytes);
    }
    if (job.deleted) out["deleted"] = true;
    put_if_set(out, "started_at", job.started_at);
    put_if_set(out, "finished_at", job.finished_at);
    put_if_set(out, "stopped_at", job.stopped_at);
    put_if_set(out, "summary", job.summary);
    put_if_set(out, "error", job.error);
    return out;
}

// Takes its source by value so that the members can be moved out of it. The names must be new to
// `out`, which holds for the head, inputs, context and tail members used here.
void append_members(ojson& out, ojson from) {
    for (auto it = from.begin(); it != from.end(); ++it) append_new_member(out, it.key(), std::move(*it));
}

// Bytes that are no valid UTF-8 are replaced instead of raising. The settings are those
// JobInputs::of uses, so inputs spliced in as text look like the rest.
std::string compact(const ojson& value) { return value.dump(-1, ' ', false, ojson::error_handler_t::replace); }

// An object's compact text without its braces: empty for no member.
std::string compact_members(const ojson& object) {
    // Needs an object: {"a":1} has 7 characters, and the 5 from the second on give "a":1.
    const std::string text = compact(object);
    return text.substr(1, text.size() - 2);
}

}  // namespace

// The context as steps and replies see it, with the inputs as its first member. An "inputs" of the
// context's own, which an extract can write, takes precedence over the job's.
ojson full_context(const JobRecord& job) {
    if (job.context.contains("inputs")) return job.context;
    ojson out = ojson::object();
    append_new_member(out, "inputs", job.inputs.value());
    for (auto it = job.context.begin(); it != job.context.end(); ++it) append_new_member(out, it.key(), *it);
    return out;
}

ojson job_to_json(const JobRecord& job) {
    ojson out = head_members(job);
    out["inputs"] = job.inputs.value();
    out["context"] = full_context(job);
    append_members(out, tail_members(job, true));
    return out;
}

// Gives the compact text of job_to_json, apart from the media account, without parsing the inputs:
// their text is copied in twice. With inputs {"a":1} and context {"b":2} the context part is
// {"inputs":{"a":1},"b":2}.
std::string job_json_text(const JobRecord& job, bool media_account) {
    std::string out = "{" + compact_members(head_members(job));
    out += ",\"inputs\":";
    out += job.inputs.text();
    out += ",\"context\":";
    if (job.context.contains("inputs")) {
        out += compact(job.context);
    } else {
        out += "{\"inputs\":";
        out += job.inputs.text();
        // Unlike head and tail, the context may be empty, and a comma before no member would break
        // the JSON.
        if (!job.context.empty()) out += "," + compact_members(job.context);
        out += "}";
    }
    out += "," + compact_members(tail_members(job, media_account)) + "}";
    return out;
}

// The only writer of admin_authorized, which replies do not show, and of inputs_file, which stands
// in for inputs held in a file of their own.
ojson job_to_stored_json(const JobRecord& job) {
    ojson out = head_members(job);
    if (job.inputs.file().empty()) {
        out["inputs"] = job.inputs.value();
    } else {
        ojson file = ojson::object();
        file["name"] = job.inputs.file();
        file["sha256"] = job.inputs.sha256();
        out["inputs_file"] = std::move(file);
    }
    // A copy, since the member may be erased while the record is shared. The comparison is of
    // compact texts, so the same members in another order count as different and are kept.
    ojson context = job.context;
    // Inputs an extract wrote back as they were need no second copy.
    if (const auto inputs = context.find("inputs"); inputs != context.end() && JobInputs::of(*inputs) == job.inputs)
        context.erase("inputs");
    out["context"] = std::move(context);
    append_members(out, tail_members(job, true));
    if (job.admin_authorized) out["admin_authorized"] = true;
    return out;
}

// Reverses job_to_stored_json. Inputs in the record itself win over an inputs_file; with neither
// they are {}.
JobRecord job_from_json(const ojson& job) {
    require_object(job);
    JobRecord out;
    out.id = string_member(job, "id");
    out.name = string_member(job, "name");
    if (const auto it = job.find("status"); it != job.end()) out.status = job_status_from_text(it->get<std::string>());
    out.deleted = bool_member(job, "deleted");
    out.admin_authorized = bool_member(job, "admin_authorized");
    if (const auto it = job.find("inputs"); it != job.end()) {
        out.inputs = JobInputs::of(*it);
    } else if (const auto file = job.find("inputs_file"); file != job.end()) {
        require_object(*file);
        // Only the name and digest are known here: the text stays {} and has to be loaded from the
        // file afterwards. Until then it says nothing about the context's inputs, which is why the
        // comparison below is skipped for a job with a file.
        out.inputs = JobInputs().in_file(string_member(*file, "name"), string_member(*file, "sha256"));
    }
    if (const auto it = job.find("context"); it != job.end()) {
        // The worker adds members to it: anything else would fail every step.
        require_object(*it);
        out.context = *it;
        // Today's files and earlier ones hold the inputs in the context too, or not.
        if (const auto inputs = out.context.find("inputs");
            inputs != out.context.end() && out.inputs.file().empty() && JobInputs::of(*inputs) == out.inputs)
            out.context.erase("inputs");
    }
    if (const auto it = job.find("media_extract_bytes"); it != job.end() && it->is_object()) {
        for (const auto& [key, count] : it->items()) out.media_extract_bytes[key] = clamped_integer<uint64_t>(count);
    }
    if (const auto it = job.find("steps"); it != job.end() && it->is_array()) {
        for (const ojson& step : *it) out.steps.push_back(job_step_from_json(step));
    }
    out.cursor = string_member(job, "cursor");
    out.created_at = string_member(job, "created_at");
    out.started_at = string_member(job, "started_at");
    out.finished_at = string_member(job, "finished_at");
    out.stopped_at = string_member(job, "stopped_at");
    out.summary = string_member(job, "summary");
    out.error = string_member(job, "error");
    return out;
}

}  // namespace nimbo::jobs

namespace nimbo::jobs {

namespace {

// A record's document indented to its place in the jobs array.
std::string indented_record(const ojson& document) {
    // The first line gets its four spaces here, each later one after its line break, so a member
    // at two spaces ends up at six. The last line has no break and is appended after the loop.
    const std::string job = document.dump(2, ' ', false, ojson::error_handler_t::replace);
    std::string out = "    ";
    out.reserve(job.size() + job.size() / 8);
    std::size_t at = 0;
    // A line break inside a JSON text only ever separates members.
    for (std::size_t end; (end = job.find('\n', at)) != std::string::npos; at = end + 1) {
        out.append(job, at, end + 1 - at);
        out += "    ";
    }
    out.append(job, at);
    return out;
}

}  // namespace

// Depends on the record alone, so the text can be kept and reused until the record changes.
std::string stored_record_text(const JobRecord& record) { return indented_record(job_to_stored_json(record)); }

std::string record_reference_text(const std::string& id, const std::string& file, const std::string& sha256) {
    ojson reference = ojson::object();
    reference["id"] = id;
    // A build that knows no record files reads the job's members: a name it
    // cannot read makes it skip the entry and keep the file aside, where an
    // entry without one would be read as an empty job and written back so.
    reference["name"] = nullptr;
    ojson named = ojson::object();
    named["name"] = file;
    named["sha256"] = sha256;
    reference["record_file"] = std::move(named);
    return indented_record(reference);
}

// Expects texts already indented by stored_record_text or record_reference_text and joins them
// without parsing, so a malformed one would spoil the whole file. An id_counter of 0 is left out.
std::string jobs_file_text(const std::vector<const std::string*>& record_texts, uint64_t id_counter) {
    std::string out = "{\n  \"version\": 1,\n";
    if (id_counter > 0) out += "  \"id_counter\": " + std::to_string(id_counter) + ",\n";
    if (record_texts.empty()) return out + "  \"jobs\": []\n}";
    // The 32 spare bytes cover the 12 of the line that opens the array and the 5 that close the
    // file; the 2 per record are its comma and line break.
    std::size_t size = out.size() + 32;
    for (const std::string* text : record_texts) size += text->size() + 2;
    out.reserve(size);
    out += "  \"jobs\": [\n";
    for (std::size_t i = 0; i < record_texts.size(); ++i) {
        out += *record_texts[i];
        out += i + 1 < record_texts.size() ? ",\n" : "\n";
    }
    out += "  ]\n}";
    return out;
}

std::string jobs_file_text(const std::vector<const JobRecord*>& records, uint64_t id_counter) {
    std::vector<std::string> texts;
    texts.reserve(records.size());
    for (const JobRecord* record : records) texts.push_back(stored_record_text(*record));
    std::vector<const std::string*> parts;
    // Pointers are taken only after `texts` is complete, as growing it could move the strings they
    // point to.
    for (const std::string& text : texts) parts.push_back(&text);
    return jobs_file_text(parts, id_counter);
}

}  // namespace nimbo::jobs
