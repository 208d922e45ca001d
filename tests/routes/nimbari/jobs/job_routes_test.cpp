// The job routes over HTTP: a sleep job created, listed, read, paused,
// interrupted, resumed and deleted with the routes' bodies and texts; the
// job definition and its refusals; the admin rule of load steps; the store
// limit. Jobs on real models through the routes are in tests/e2e.

#include <re2/re2.h>

#include <chrono>
#include <thread>

#include "tests/routes/nimbari/routes_on_models_harness.h"
#include "tests/support/scoped_temp_dir.h"

namespace nimbo {
namespace {

using jobs::ojson;
using testing::RoutesOnModels;
using namespace std::chrono_literals;

// Drives the job routes through a real HTTP client and compares whole answers, status and body
// together. Jobs run in the background, so a test creates one, polls the read route until the
// state it needs is reached, and only then sends the next request; a control route asked too early
// would meet another state. The helpers split this into creating, waiting and comparing, with
// small predicates naming the awaited state. Some checks also look at manager_ directly, to see
// what the store holds behind the routes.
class JobRoutes : public RoutesOnModels {
protected:
    // The id of a job created from the body; a failed expectation otherwise.
    std::string create(const std::string& body) {
        // The result is tested before its status, because a request that got no answer has no
        // response to read.
        const auto result = post("/v1/jobs", body);
        EXPECT_TRUE(result && result->status == 202) << (result ? result->body : "no answer");
        // A refusal body has no id, so the string is then empty and the requests built from it
        // fail in the test that asked.
        return body_of(result).value("id", std::string());
    }
    ojson job(const std::string& id) { return body_of(get("/v1/jobs/" + id)); }
    // The job once `done` holds for it, polled every 10 ms.
    ojson wait_job(const std::string& id, const std::function<bool(const ojson&)>& done) {
        // The predicate assigns each poll to seen, so the failure text and the returned value are
        // the last job read. A timeout is recorded but does not stop the test; the caller goes on
        // with that last state.
        ojson seen;
        EXPECT_TRUE(eventually([&] { return done(seen = job(id)); })) << seen.dump(2);
        return seen;
    }
    // The returned lambda outlives this call, so it holds its own copy of the status. The default
    // in value() makes a job without a status count as no match.
    static auto status_is(const std::string& status) {
        return [status](const ojson& job) { return job.value("status", "") == status; };
    }
    // The checks run in this order because job is const: reading a missing key or an index past
    // the end of a const JSON value is not allowed. An error body without steps is therefore just
    // "not yet".
    static auto step_running(std::size_t index) {
        return [index](const ojson& job) {
            return job.contains("steps") && job["steps"].size() > index && job["steps"][index]["status"] == "running";
        };
    }
    // The answer's status and body, for a table of expectations.
    std::pair<int, std::string> answer(const httplib::Result& result) {
        // 0 is no HTTP status, so a request without an answer can match no expected pair and shows
        // up as "no answer" in the failure text.
        return result ? std::pair{result->status, result->body} : std::pair{0, std::string("no answer")};
    }
};

// One job goes from running to paused, running, interrupted, running and deleted, with each
// control route also asked in a state that refuses it. The first step is short so that a pause can
// wait it out; the second lasts 30 s so that only an interrupt or a delete ends it within the
// test.
TEST_F(JobRoutes, ASleepJobIsCreatedReadPausedInterruptedResumedAndDeleted) {
    // A client cannot preset run state: the step starts pending without the output it claims.
    const std::string id = create(R"({"name": "nap", "inputs": {"n": 1}, "steps": [
        {"id": "short", "op": "sleep", "params": {"ms": 300, "note": "z", "after": "a"}},
        {"id": "long", "op": "sleep", "params": {"ms": 30000}, "status": "completed", "duration_ms": 5,
         "output": {"clip_file": "video-00000000000000000000000000000000"}, "error": "x", "failure_handled": true}]})");
    // The expected id is "job-", eight digits, six digits and then at least six more, and
    // FullMatch allows nothing around them.
    EXPECT_TRUE(RE2::FullMatch(id, R"(job-\d{8}-\d{6}-\d{6,})")) << id;

    // The reads below and the pause request all have to land within the first step's 300 ms, since
    // they expect it to be still running.
    ojson read = wait_job(id, step_running(0));
    EXPECT_EQ(read["name"], "nap");
    EXPECT_EQ(read["status"], "running");
    EXPECT_EQ(read["inputs"], (ojson{{"n", 1}}));
    EXPECT_EQ(read["steps"][0]["params"].dump(), R"({"ms":300,"note":"z","after":"a"})") << "the client's order";
    // Comparing the dump instead of single members also proves that nothing else is there: the
    // claimed output, error and failure_handled are gone, status is pending and duration_ms is 0,
    // not the 5 that was sent.
    EXPECT_EQ(read["steps"][1].dump(), R"({"id":"long","op":"sleep","params":{"ms":30000},"status":"pending",)"
                                       R"("duration_ms":0})");
    EXPECT_FALSE(read.contains("media_extract_bytes"));
    const ojson listed = body_of(get("/v1/jobs"));
    ASSERT_EQ(listed["jobs"].size(), 1u);
    // A listed job is a summary without its steps: the cursor names the step in progress, and
    // completed stays 0 of 2 while that step runs.
    EXPECT_EQ(listed["jobs"][0].dump(), R"({"id":")" + id + R"(","name":"nap","status":"running","created_at":")" +
                                            read["created_at"].get<std::string>() +
                                            R"(","progress":{"cursor":"short","completed":0,"step_count":2}})");

    // Pause waits for the step in progress; the next one is where resume goes on.
    EXPECT_EQ(answer(post("/v1/jobs/" + id + "/pause", "")), (std::pair{200, std::string(R"({"status":"pausing"})")}));
    // The route answers "pausing" before the job has stopped, so the paused state has to be waited
    // for. The cursor has by then moved past the finished step to "long".
    read = wait_job(id, status_is("paused"));
    EXPECT_EQ(read["cursor"], "long");
    EXPECT_EQ(read["steps"][0]["status"], "completed");
    EXPECT_TRUE(read.contains("stopped_at"));
    EXPECT_EQ(answer(post("/v1/jobs/" + id + "/pause", "")),
              (std::pair{404, std::string(R"({"error":"job not found or not pausable"})")}));
    EXPECT_EQ(answer(post("/v1/jobs/" + id + "/resume", "")),
              (std::pair{200, std::string(R"({"status":"resuming"})")}));
    // Resume is refused only once the job is going again, so the second request waits until step 1
    // runs.
    wait_job(id, step_running(1));
    EXPECT_EQ(answer(post("/v1/jobs/" + id + "/resume", "")),
              (std::pair{404, std::string(R"({"error":"job not found or not resumable"})")}));

    // Interrupt stops the sleep at once (a body changes nothing) and returns its step to pending.
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(answer(post("/v1/jobs/" + id + "/interrupt", R"({"ignored": true})")),
              (std::pair{200, std::string(R"({"status":"interrupting"})")}));
    // Like pause, interrupt answers first and takes effect afterwards. The bound of 1500 ms is far
    // below the 30000 ms sleep, so meeting it shows the sleep was cut short, not waited out.
    read = wait_job(id, status_is("interrupted"));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1500ms);
    EXPECT_EQ(read["steps"][1]["status"], "pending");
    // An interrupt is not a failure: the step goes back to pending and the job carries no error,
    // which is what lets resume run the step again.
    EXPECT_FALSE(read.contains("error"));
    EXPECT_EQ(answer(post("/v1/jobs/" + id + "/interrupt", "")),
              (std::pair{404, std::string(R"({"error":"job not found or not interruptible"})")}));
    EXPECT_EQ(answer(post("/v1/jobs/" + id + "/resume", "")),
              (std::pair{200, std::string(R"({"status":"resuming"})")}));
    // Waiting for the step to run again makes sure the delete below meets a job at work, not one
    // about to start.
    wait_job(id, step_running(1));

    // A running job is deleted at once, for every route.
    EXPECT_EQ(answer(client_->Delete(("/v1/jobs/" + id).c_str())),
              (std::pair{200, std::string(R"({"status":"deleted"})")}));
    // Reading a deleted job and deleting it a second time give the same answer as an id that never
    // existed.
    const std::pair<int, std::string> unknown{404, R"({"error":"unknown job"})"};
    EXPECT_EQ(answer(get("/v1/jobs/" + id)), unknown);
    EXPECT_EQ(answer(client_->Delete(("/v1/jobs/" + id).c_str())), unknown);
    EXPECT_EQ(body_of(get("/v1/jobs")), (ojson{{"jobs", ojson::array()}}));
    // The routes above must forget the job immediately, while the manager's own view is polled and
    // may take a moment to follow.
    EXPECT_TRUE(eventually([&] { return !manager_->get(id) && manager_->list_json().empty(); }));
    EXPECT_EQ(get("/v1/jobs/" + id + "/pause")->status, 405) << "POST only";

    // A job that ran to its end.
    const std::string done = create(R"({"steps": [{"id": "a", "op": "sleep", "params": {"ms": 1}}]})");
    const ojson finished = wait_job(done, status_is("completed"));
    // A completed job has no next step, so its cursor is empty. It can no longer be paused, but it
    // stays stored until it is deleted.
    EXPECT_EQ(finished["cursor"], "");
    EXPECT_TRUE(finished.contains("finished_at"));
    EXPECT_EQ(answer(post("/v1/jobs/" + done + "/pause", "")).first, 404);
    EXPECT_EQ(answer(client_->Delete(("/v1/jobs/" + done).c_str())).first, 200);
}

// Accepted definitions come first, then a table of refused ones. The two accepted jobs stay in the
// store, and the count at the end relies on that.
TEST_F(JobRoutes, TheDefinitionIsReadAsWrittenAndRefusedWithTheRoutesTexts) {
    // The steps of "definition" win over the top-level ones; an empty "definition" leaves them.
    const std::string a = create(R"({"definition": {"steps": [{"id": "A", "op": "sleep", "params": {"ms": 1}}]},
                                     "steps": [{"id": "B", "op": "sleep"}]})");
    // Had both step lists been merged, the size of 1 checked next would fail; had the top-level
    // list won, the id would be "B".
    EXPECT_EQ(wait_job(a, status_is("completed"))["steps"][0]["id"], "A");
    EXPECT_EQ(job(a)["steps"].size(), 1u);
    const std::string b = create(R"({"definition": {}, "steps": [{"id": "B", "op": "sleep", "params": {"ms": 1}}]})");
    EXPECT_EQ(wait_job(b, status_is("completed"))["steps"][0]["id"], "B");
    // A job created without a name reads back with an empty one instead of lacking the member.
    EXPECT_EQ(wait_job(b, status_is("completed"))["name"], "");

    struct Case {
        std::string body;
        int status;
        std::string answer;
    };
    // The texts are compared in full, and some rows fix which check comes first: the repeated id
    // 'a' is reported although its second step also has an unknown op. Type errors give the path
    // as the client wrote it, so steps inside "definition" carry that prefix. The loop text
    // contains a parenthesis followed by a quote, which would end a plain raw string, hence the j
    // delimiter.
    const std::vector<Case> cases = {
        {R"({"steps": []})", 400, R"({"error":"a job needs at least one step"})"},
        {R"({"name": "x"})", 400, R"({"error":"a job needs at least one step"})"},
        {R"({"definition": {"x": 1}})", 400, R"({"error":"a job needs at least one step"})"},
        {R"([{"id": "a"}])", 400, R"({"code":"invalid_json","error":"Request body must be a JSON object"})"},
        {R"({"steps": [{"op": "sleep"}]})", 400, R"({"error":"step 0 has an empty id"})"},
        {R"({"steps": [{"id": "a", "op": "sleep"}, {"id": "a", "op": "nope"}]})", 400,
         R"({"error":"duplicate step id 'a'"})"},
        {R"({"steps": [{"id": "a", "op": "nope"}]})", 400, R"({"error":"step 'a' uses unknown op 'nope'"})"},
        {R"({"steps": [{"id": "a", "op": "sleep", "when": "flag == 1"}]})", 400,
         R"({"error":"step 'a' when: unexpected identifier 'flag' in expression"})"},
        {R"({"steps": [{"id": "a", "op": "sleep", "on_fail": "end"}]})", 400,
         R"({"error":"on_fail target 'end' in step 'a' is not a known step id"})"},
        {R"({"steps": [{"id": "a", "op": "sleep", "on_done": "a"}]})", 400,
         R"j({"error":"on_done target 'a' in step 'a' must reference a later step (no loops)"})j"},
        {R"({"steps": [{"id": 5}]})", 400,
         R"({"code":"invalid_argument","error":"Invalid value for 'steps[0].id': expected string"})"},
        {R"({"definition": {"steps": [{"id": "a"}, {"id": "b", "branch": [{"goto": 1}]}]}})", 400,
         R"({"code":"invalid_argument","error":"Invalid value for 'definition.steps[1].branch[0].goto': expected string"})"},
        {R"({"name": 3, "steps": [{"id": "a", "op": "sleep"}]})", 400,
         R"({"code":"invalid_argument","error":"Invalid value for 'name': expected string"})"},
    };
    for (const Case& c : cases) EXPECT_EQ(answer(post("/v1/jobs", c.body)), (std::pair{c.status, c.answer})) << c.body;
    // The two are the finished jobs a and b, so completed jobs still count as stored.
    EXPECT_EQ(manager_->list_json().size(), 2u) << "no refused job was stored";
}

TEST_F(JobRoutes, ConditionsParamsAndInputsOutOfRangeAreRefusedAtOnce) {
    // Each answer within 60 s, enough for a loaded two-core machine and far less than a megabyte of
    // numbers took to read one at a time.
    client_->set_read_timeout(60, 0);
    // The sum starts at one byte and grows by two, so it ends at 1048577 bytes, far beyond the
    // 65536 a condition may have.
    std::string sum = "1";
    while (sum.size() < (1 << 20)) sum += "+1";
    // The text alone is exactly at the limit. Its wrapping {"text":""} adds 11 bytes, giving the
    // 8388608 + 11 = 8388619 of the expected message, so the limit is on the serialized inputs,
    // not on the string.
    const std::string big_inputs(jobs::JobManager::kInputsLimit, 'x');
    // Conditions are measured both on a step and on a branch, and the message says which. The ms
    // rows cover a huge double, the largest unsigned 64-bit integer, a negative number and a
    // string holding a number; the message repeats the value as JSON, so the string keeps its
    // quotes, escaped.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {R"({"steps": [{"id": "a", "op": "sleep", "when": ")" + sum + R"("}]})",
         R"({"error":"step 'a' when: expression longer than 65536 bytes"})"},
        {R"({"steps": [{"id": "a", "op": "sleep"}, {"id": "b", "op": "sleep", "branch": [{"when": ")" + sum +
             R"(", "goto": "c"}]}, {"id": "c", "op": "sleep"}]})",
         R"({"error":"step 'b' branch when: expression longer than 65536 bytes"})"},
        {R"({"steps": [{"id": "a", "op": "sleep", "params": {"ms": 1e308}}]})",
         R"({"error":"sleep 'ms' is out of range: 1e+308"})"},
        {R"({"steps": [{"id": "a", "op": "sleep", "params": {"ms": 18446744073709551615}}]})",
         R"({"error":"sleep 'ms' is out of range: 18446744073709551615"})"},
        {R"({"steps": [{"id": "a", "op": "sleep", "params": {"ms": -1}}]})",
         R"({"error":"sleep 'ms' is out of range: -1"})"},
        {R"({"steps": [{"id": "a", "op": "sleep", "params": {"ms": "5"}}]})",
         R"({"error":"sleep 'ms' must be a number: \"5\""})"},
        {R"({"inputs": {"text": ")" + big_inputs + R"("}, "steps": [{"id": "a", "op": "sleep"}]})",
         R"({"error":"inputs of 8388619 bytes exceed the limit of 8388608 bytes"})"},
    };
    // Only the first 120 characters of a body go into a failure message, since some bodies are
    // megabytes long.
    for (const auto& [body, error] : refused)
        EXPECT_EQ(answer(post("/v1/jobs", body)), (std::pair{400, error})) << body.substr(0, 120);
    EXPECT_EQ(manager_->list_json().size(), 0u);

    // The longest condition allowed is read and evaluated, at the create and when its step runs.
    sum.resize(65535 - 12);
    // A cut after a plus would leave an expression without its last operand. At 65523 bytes the
    // last index is 65522, which is even and holds a "1", so nothing is dropped here; the check
    // matters if the length above changes.
    if (sum.back() == '+') sum.pop_back();
    // n ones and n - 1 pluses take 2n - 1 bytes, so the sum's value is (size + 1) / 2: 65524 / 2 =
    // 32762. With " == 32762" the condition is 65532 bytes long and true, so the step runs and is
    // not skipped.
    const std::string allowed = sum + " == " + std::to_string((sum.size() + 1) / 2);
    const std::string id = create(R"({"steps": [{"id": "a", "op": "sleep", "when": ")" + allowed + R"("}]})");
    EXPECT_EQ(wait_job(id, status_is("completed"))["steps"][0]["status"], "completed");
}

TEST_F(JobRoutes, LoadStepsThatChangeBackendArgumentsNeedTheAdminKey) {
    // The key is set before the middleware is built, so it is in place from the first moment
    // guarded can look for it.
    testing::ScopedEnv admin{"NIMBARI_ADMIN_API_KEY", "job-admin-key"};
    RequestMiddleware guarded(&config_, &registry_);
    context_.middleware = &guarded;
    // The admin check comes first: the duplicate id is not reported.
    const std::string body = R"({"steps": [{"id": "a", "op": "sleep"},
        {"id": "a", "op": "load", "params": {"model": "tiny", "llamacpp_args": "${inputs.args}"}}]})";
    EXPECT_EQ(answer(post("/v1/jobs", body)),
              (std::pair{403, std::string(R"({"code":"admin_required","error":"Admin authorization is required to )"
                                          R"(change backend arguments or collection manifest sources"})")}));
    // The presence of the argument is what needs the key, not its value: an empty merge_args is
    // refused as well.
    const std::string empty_args =
        R"({"steps": [{"id": "a", "op": "load", "params": {"model": "x", "merge_args": ""}}]})";
    EXPECT_EQ(answer(post("/v1/jobs", empty_args)).first, 403);
    const auto with_key =
        client_->Post("/v1/jobs", {{"Authorization", "Bearer job-admin-key"}}, body, "application/json");
    // With the key the same body gets past the admin check and fails on its duplicate id, which
    // shows that 403 had hidden that error and not replaced it.
    EXPECT_EQ(answer(with_key), (std::pair{400, std::string(R"({"error":"duplicate step id 'a'"})")}));
    // The model "nope" does not matter at creation: the job is accepted before its load step has
    // looked for the model.
    EXPECT_EQ(answer(post("/v1/jobs", R"({"steps": [{"id": "a", "op": "load", "params": {"model": "nope"}}]})")).first,
              202)
        << "a load step without backend arguments needs no key";
    // guarded is a local object, so the context must point back to the fixture's middleware before
    // it goes out of scope. The checks above are all EXPECTs, which do not return early, so this
    // line is reached even when one fails.
    context_.middleware = middleware_.get();
}

TEST_F(JobRoutes, FiftyUnfinishedJobsRefuseTheNextUntilOneIsGone) {
    std::vector<std::string> ids;
    // Each job sleeps for 60 s, so none of them finishes and frees a place while the limit is
    // being tested.
    for (int i = 0; i < 50; ++i)
        ids.push_back(create(R"({"steps": [{"id": "w", "op": "sleep", "params": {"ms": 60000}}]})"));
    const std::string full = R"({"error":"job limit (50) reached and every existing job is still active or )"
                             R"(resumable; delete a job first"})";
    EXPECT_EQ(answer(post("/v1/jobs", R"({"steps": [{"id": "w", "op": "sleep"}]})")), (std::pair{429, full}));
    // The last job is the one deleted, because the first is needed again for the resume at the
    // end.
    EXPECT_EQ(answer(client_->Delete(("/v1/jobs/" + ids.back()).c_str())).first, 200);
    EXPECT_EQ(answer(post("/v1/jobs", R"({"steps": [{"id": "w", "op": "sleep"}]})")).first, 202);
    // From here on both creating and resuming answer 503, whatever the number of stored jobs or
    // the state of the job named.
    manager_->shutdown();
    EXPECT_EQ(answer(post("/v1/jobs", R"({"steps": [{"id": "w", "op": "sleep"}]})")),
              (std::pair{503, std::string(R"({"error":"the server is shutting down"})")}));
    EXPECT_EQ(answer(post("/v1/jobs/" + ids.front() + "/resume", "")),
              (std::pair{503, std::string(R"({"error":"the server is shutting down"})")}));
}

}  // namespace
}  // namespace nimbo
