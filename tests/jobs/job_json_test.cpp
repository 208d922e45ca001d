// The JSON form of steps and job records.

#include "server/jobs/job_json.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using nimbo::jobs::job_from_json;
using nimbo::jobs::job_status_name;
using nimbo::jobs::job_step_from_json;
using nimbo::jobs::job_step_to_json;
using nimbo::jobs::job_to_json;
using nimbo::jobs::JobRecord;
using nimbo::jobs::JobStatus;
using nimbo::jobs::JobStep;
using nimbo::jobs::ojson;
using nimbo::jobs::StepStatus;

// Checks the JSON form of steps and jobs by building records, writing them, and comparing the
// exact text or key order, then reading them back. Most cases go through job_step_from_json and
// job_step_to_json, or job_from_json and job_to_json, since a record has to survive the round
// trip. The two text writers, job_json_text and jobs_file_text, are held against a dump of the
// same document, so the two ways of writing a job cannot drift apart. The later tests cover what
// differs between the client's form and the stored one. The cases share no state.
std::vector<std::string> keys_of(const ojson& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

TEST(JobJson, AStepWritesWhatIsSetInItsOrderAndReadsBackUnchanged) {
    // Reading fills in on_fail as "abort", yet the text below has no on_fail: a default is left
    // out, while params, status and duration_ms are written even when nothing was set.
    const JobStep fresh = job_step_from_json(ojson::parse(R"({"id": "a", "op": "echo"})"));
    EXPECT_EQ(job_step_to_json(fresh).dump(),
              R"({"id":"a","op":"echo","params":{},"status":"pending","duration_ms":0})");

    // Every member a step can write here has a value other than its default, in the order the
    // writer uses, so the text must come back byte for byte. The params put "z" before "a" to
    // catch a reader or writer that sorts keys, and the empty output must still appear.
    const std::string full = R"({"id":"b","op":"load","params":{"z":1,"a":"${x}"},"status":"failed","duration_ms":12,)"
                             R"("when":"1","extract":{"k":"p.q"},"on_done":"d","branch":[{"when":"","goto":"c"}],)"
                             R"("on_fail":"continue","failure_handled":true,"error":"boom","output":""})";
    EXPECT_EQ(job_step_to_json(job_step_from_json(ojson::parse(full))).dump(), full);

    // Outputs: an empty string is written, null, {} and [] are not (and read back as {}).
    for (const std::string output : {"null", "{}", "[]"}) {
        // The output is spliced in as raw JSON, so null, {} and [] reach the reader as real values
        // and not as strings. All three count as no output.
        const JobStep step = job_step_from_json(ojson::parse(R"({"id": "a", "output": )" + output + "}"));
        EXPECT_FALSE(job_step_to_json(step).contains("output")) << output;
        EXPECT_EQ(job_step_from_json(job_step_to_json(step)).output, ojson::object()) << output;
    }
    // These look empty or false but are results an operation may return, so a plain truth test in
    // the writer would lose them.
    for (const std::string output : {"0", "false", R"("")", "[1]"}) {
        const JobStep step = job_step_from_json(ojson::parse(R"({"id": "a", "output": )" + output + "}"));
        EXPECT_EQ(job_step_to_json(step)["output"], ojson::parse(output)) << output;
    }
}

TEST(JobJson, AStepReadsLeniently) {
    // A container of the wrong type falls back to an empty one instead of failing. "paused" is the
    // name of a job status and not of a step status, so it reads as Pending, and 12.9 is cut to
    // 12, not rounded to 13.
    const JobStep step = job_step_from_json(ojson::parse(
        R"({"params": "x", "extract": [1], "branch": {"goto": "b"}, "status": "paused", "duration_ms": 12.9,
            "unknown": 1})"));
    EXPECT_EQ(step.id, "");
    EXPECT_EQ(step.on_fail, "abort");
    EXPECT_EQ(step.params, ojson::object());
    EXPECT_EQ(step.extract, ojson::object());
    EXPECT_TRUE(step.branch.empty());
    EXPECT_EQ(step.status, StepStatus::Pending);
    EXPECT_EQ(step.duration_ms, 12);
    EXPECT_EQ(job_step_from_json(ojson::parse(R"({"status": "completed"})")).status, StepStatus::Completed);
    // A double outside the range of int64_t has no defined conversion in C++, so the reader has to
    // clamp it before the cast; -1e300 ends at the lowest value.
    EXPECT_EQ(job_step_from_json(ojson::parse(R"({"duration_ms": -1e300})")).duration_ms, INT64_MIN);

    // Wrong types raise the library's type error.
    for (const std::string bad :
         {R"({"id": 5})", R"({"on_fail": null})", R"({"failure_handled": 1})", R"({"duration_ms": true})",
          R"({"status": 2})", R"({"branch": [3]})", R"({"branch": [{"goto": 1}]})", R"("step")"}) {
        // Leniency stops at scalars and at the entries of a branch. A missing on_fail reads as
        // "abort", but an explicit null throws, and failure_handled takes no number in place of a
        // bool. A step that is a bare string is refused too.
        EXPECT_THROW(job_step_from_json(ojson::parse(bad)), ojson::type_error) << bad;
    }
}

TEST(JobJson, AJobWritesItsMembersInOrderOnlyWhenSet) {
    JobRecord job;
    job.id = "job-1";
    job.steps.push_back(job_step_from_json(ojson::parse(R"({"id": "a", "op": "echo"})")));
    job.cursor = "a";
    job.created_at = "2026-01-02T03:04:05Z";
    job.context = ojson::parse(R"({"inputs": {}})");
    // Name and inputs were not set here and are written all the same. The times after created_at,
    // the summary, the error, the deleted mark and the media sizes appear only once they hold
    // something.
    EXPECT_EQ(keys_of(job_to_json(job)),
              (std::vector<std::string>{"id", "name", "status", "inputs", "context", "steps", "cursor", "created_at"}));
    EXPECT_EQ(job_to_json(job)["status"], "queued");

    // The sizes are given as b, a and come out as a, b, because they are kept in a map sorted by
    // key, unlike the JSON objects, which keep the order they were written in.
    job.media_extract_bytes = {{"b", 2}, {"a", 1}};
    job.deleted = true;
    job.started_at = "s";
    job.finished_at = "f";
    job.stopped_at = "t";
    job.summary = "sum";
    job.error = "e";
    const ojson written = job_to_json(job);
    EXPECT_EQ(keys_of(written),
              (std::vector<std::string>{"id", "name", "status", "inputs", "context", "steps", "cursor", "created_at",
                                        "media_extract_bytes", "deleted", "started_at", "finished_at", "stopped_at",
                                        "summary", "error"}));
    EXPECT_EQ(written["media_extract_bytes"].dump(), R"({"a":1,"b":2})");
    // Reading and writing once more must lose none of the fifteen members, the optional ones
    // included.
    EXPECT_EQ(job_to_json(job_from_json(written)), written);
}

TEST(JobJson, TheReplyTextIsTheDocumentWrittenCompact) {
    JobRecord plain;
    JobRecord full;
    full.id = "job-\xc3\xa9";
    // The byte 0xff cannot occur in UTF-8, and the library's dump throws on it by default. Both
    // writers must put the replacement character there, or one bad name would make the job
    // impossible to send.
    full.name = std::string("bad \xff byte");
    full.inputs = nimbo::jobs::JobInputs::of(ojson::parse(R"({"b": [1, 2.5, null], "a": {"\u00e9": "x\ny"}})"));
    full.context = ojson::parse(R"({"s": {"v": 1}, "k": [true]})");
    full.steps.push_back(job_step_from_json(ojson::parse(R"({"id": "s", "op": "echo", "output": {"v": 1}})")));
    full.media_extract_bytes = {{"k", 5}};
    full.error = "e";
    // The variants differ in where the inputs stand: full has them beside a context that lacks
    // them, own has a context with its own "inputs", and only has an empty context, where the
    // writer has no following member to separate with a comma.
    JobRecord own = full;
    own.context = ojson::parse(R"({"inputs": [3], "s": 1})");
    JobRecord only = full;
    only.context = ojson::object();
    for (const JobRecord* job : {&plain, &full, &own, &only}) {
        // The document is a copy that can be changed, because the member for the media sizes is
        // erased below to match the text written with false. For plain, which has no such member,
        // the erase does nothing.
        ojson document = job_to_json(*job);
        const auto text = [](const ojson& value) {
            return value.dump(-1, ' ', false, ojson::error_handler_t::replace);
        };
        EXPECT_EQ(nimbo::jobs::job_json_text(*job), text(document));
        document.erase("media_extract_bytes");
        EXPECT_EQ(nimbo::jobs::job_json_text(*job, false), text(document));
    }
    // The context's own "inputs" stay as they are, [3] here, and the job's inputs are not merged
    // in. Only a context without them gets the job's inputs, as the next line shows.
    EXPECT_EQ(job_to_json(own)["context"].dump(), R"({"inputs":[3],"s":1})");
    EXPECT_EQ(job_to_json(only)["context"].dump(), R"({"inputs":{"b":[1,2.5,null],"a":{"é":"x\ny"}}})");
}

TEST(JobJson, StatusTextsReadAndWrite) {
    const std::vector<std::pair<std::string, JobStatus>> texts = {
        {"queued", JobStatus::Queued},           {"running", JobStatus::Running},     {"paused", JobStatus::Paused},
        {"interrupted", JobStatus::Interrupted}, {"completed", JobStatus::Completed}, {"failed", JobStatus::Failed},
    };
    for (const auto& [text, status] : texts) {
        EXPECT_EQ(job_status_name(status), text);
        EXPECT_EQ(job_from_json(ojson{{"status", text}}).status, status);
    }
    // 17 matches no enumerator, and the name falls back to "failed". An unknown text reads as
    // Failed in the same way, so neither can pass for a job that may still run; a missing status
    // means Queued.
    EXPECT_EQ(job_status_name(static_cast<JobStatus>(17)), "failed");
    EXPECT_EQ(job_from_json(ojson{{"status", "done"}}).status, JobStatus::Failed);
    EXPECT_EQ(job_from_json(ojson::object()).status, JobStatus::Queued);
    for (const std::string bad : {R"({"name": 5})", R"({"deleted": "yes"})", R"({"steps": [1]})",
                                  R"({"media_extract_bytes": {"a": "1"}})", R"({"context": []})"}) {
        // A context that is an array throws, where the params of a step would quietly become {}.
        EXPECT_THROW(job_from_json(ojson::parse(bad)), ojson::type_error) << bad;
    }
}

TEST(JobJson, TheJobsFileIsTheWholeDocumentIndentedByTwo) {
    JobRecord a;
    a.id = "job-a";
    a.name = "caf\u00e9 \"quoted\"\nline";
    a.inputs = nimbo::jobs::JobInputs::of(
        ojson::parse(R"({"empty": {}, "list": [], "nested": [{"x": [1, {"y": null}]}], "text": "a\nb"})"));
    a.context = ojson::parse(R"({"inputs": {}})");
    a.steps.push_back(job_step_from_json(ojson::parse(R"({"id": "s", "op": "echo", "output": "\u00ff"})")));
    JobRecord b;
    b.id = "job-b";
    b.error = std::string("bad \xff byte");
    // Builds the expected file the plain way, as one document holding each record's stored form,
    // and dumps it once. jobs_file_text must give the same bytes, indentation inside nested values
    // included.
    const auto whole = [](const std::vector<const JobRecord*>& records) {
        ojson jobs = ojson::array();
        for (const JobRecord* r : records) jobs.push_back(nimbo::jobs::job_to_stored_json(*r));
        return ojson{{"version", 1}, {"jobs", jobs}}.dump(2, ' ', false, ojson::error_handler_t::replace);
    };
    // No record at all checks how the empty list is written, one and two check the separators, and
    // the repeated b shows that records are written as given, without being merged by id.
    for (const std::vector<const JobRecord*>& records :
         {std::vector<const JobRecord*>{}, {&a}, {&a, &b}, {&b, &a, &b}}) {
        EXPECT_EQ(nimbo::jobs::jobs_file_text(records), whole(records));
    }
    EXPECT_NE(nimbo::jobs::jobs_file_text({&b}).find("bad \xef\xbf\xbd byte"), std::string::npos);
}

TEST(JobJson, ADefinitionsStepsStartPendingWhateverRunStateTheClientSends) {
    const char* sent_state = R"([{"id": "a", "op": "echo", "status": "completed", "output": {"x": 1},
                                  "error": "e", "duration_ms": 5, "failure_handled": true}])";
    const ojson steps = ojson::parse(sent_state);
    struct Case {
        ojson definition;
        std::size_t count;
    };
    // A "definition" object wins over the steps beside it: the second case reads one step although
    // the outer array is empty. When "definition" is no object the outer steps count, and steps
    // that are no array give no steps instead of an error.
    const Case cases[] = {
        {ojson{{"steps", steps}}, 1},
        {ojson{{"definition", {{"steps", steps}}}, {"steps", ojson::array()}}, 1},
        {ojson{{"definition", "not an object"}, {"steps", steps}}, 1},
        {ojson{{"steps", "not an array"}}, 0},
        {ojson::object(), 0},
    };
    for (const Case& c : cases) {
        const std::vector<JobStep> read = nimbo::jobs::job_steps_of_definition(c.definition);
        ASSERT_EQ(read.size(), c.count) << c.definition.dump();
        if (read.empty()) continue;
        EXPECT_EQ(read[0].id, "a");
        // Compared with a step built from id and op alone, so status, output, error, duration_ms
        // and failure_handled must all be dropped. Otherwise a client could send a step as
        // completed and have it passed over.
        EXPECT_EQ(job_step_to_json(read[0]).dump(), job_step_to_json(JobStep{.id = "a", .op = "echo"}).dump());
    }
    // The nested braces build {"steps": [{"id": 5}]}: a real array with one object, whose id has
    // the wrong type.
    EXPECT_THROW(nimbo::jobs::job_steps_of_definition(ojson{{"steps", {{{"id", 5}}}}}), ojson::type_error);
}

TEST(JobJson, TheStoredFormKeepsInputsOnceAndTheAuthorization) {
    JobRecord job;
    job.id = "job-1";
    job.inputs = nimbo::jobs::JobInputs::of(ojson{{"n", 1}});
    job.context = ojson{{"a", 2}};
    job.admin_authorized = true;
    // full_context puts the inputs first and the context's members after them, although the two
    // are kept apart in the record.
    EXPECT_EQ(nimbo::jobs::full_context(job).dump(), R"({"inputs":{"n":1},"a":2})");
    const ojson stored = nimbo::jobs::job_to_stored_json(job);
    EXPECT_EQ(stored["inputs"], (ojson{{"n", 1}}));
    EXPECT_EQ(stored["context"], (ojson{{"a", 2}}));
    EXPECT_EQ(stored["admin_authorized"], true);
    const JobRecord back = job_from_json(stored);
    EXPECT_EQ(nimbo::jobs::full_context(back).dump(), nimbo::jobs::full_context(job).dump());
    EXPECT_TRUE(back.admin_authorized);
    // Today's files, with the inputs in the context too, read as they are.
    EXPECT_EQ(job_from_json(job_to_json(job)).context.dump(), job.context.dump());
    EXPECT_EQ(nimbo::jobs::full_context(job_from_json(job_to_json(job))).dump(), nimbo::jobs::full_context(job).dump());
    // The client's form leaves the authorization out, so a job read back from it is not
    // authorized, while the stored form above carries it over.
    EXPECT_FALSE(job_from_json(job_to_json(job)).admin_authorized);
    // Inputs an extract overwrote in the context stay in it, and so do those an extract wrote back as they were.
    job.context = ojson{{"inputs", "replaced"}, {"a", 2}};
    EXPECT_EQ(nimbo::jobs::job_to_stored_json(job)["context"]["inputs"], "replaced");
    EXPECT_EQ(nimbo::jobs::full_context(job).dump(), R"({"inputs":"replaced","a":2})");
    // These inputs equal the job's own, so the stored context can omit them: full_context would
    // put the same value back. "replaced" above differs and has to be stored.
    job.context = ojson{{"inputs", {{"n", 1}}}, {"a", 2}};
    EXPECT_EQ(nimbo::jobs::job_to_stored_json(job)["context"], (ojson{{"a", 2}}));

    // Large inputs in a file of their own: named in the place of the inputs, read back as {} in that file.
    job.inputs = job.inputs.in_file("0123456789abcdef0123456789abcdef.json", "digest");
    const ojson in_file = nimbo::jobs::job_to_stored_json(job);
    EXPECT_EQ(keys_of(in_file), (std::vector<std::string>{"id", "name", "status", "inputs_file", "context", "steps",
                                                          "cursor", "created_at", "admin_authorized"}));
    EXPECT_EQ(in_file["inputs_file"].dump(), R"({"name":"0123456789abcdef0123456789abcdef.json","sha256":"digest"})");
    // "digest" is no real hash and yet is accepted, so reading a record carries the name and
    // digest over without checking them. The text stays {} at this point.
    const JobRecord named = job_from_json(in_file);
    EXPECT_EQ(named.inputs.file(), job.inputs.file());
    EXPECT_EQ(named.inputs.sha256(), "digest");
    EXPECT_EQ(named.inputs.text(), "{}");
    EXPECT_THROW(job_from_json(ojson::parse(R"({"inputs_file": "x"})")), ojson::type_error);
}

}  // namespace
