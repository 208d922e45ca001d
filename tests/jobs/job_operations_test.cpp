// The fourteen job operations over a record of providers: names, exclusive
// flags, the checks they make themselves, sleep, and the hooks handed on.

#include "server/jobs/job_operations.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "server/jobs/job_error.h"
#include "tests/support/job_error_of.h"

namespace nimbo::jobs {
namespace {

using namespace std::chrono_literals;

// Builds operation tables from stub providers and runs single operations directly, with no job
// manager or worker thread. The stubs answer with what they were given, so a comparison of the
// result shows both which provider was reached and what was passed to it. Empty providers show the
// fallback of an operation, and recording hooks show what the table hands on. Sleep needs no
// provider and is timed against the steady clock, with a second thread setting its cancel flag.
// The names listed here drive the checks that the forwarding operations share.
const std::vector<std::string> kForwarding = {"load",
                                              "unload",
                                              "chat",
                                              "image_edits",
                                              "image_generations",
                                              "image_variations",
                                              "audio_speech",
                                              "audio_generations",
                                              "model_3d_generations"};

using testing::job_error_of;

// The name must be in the table, since the lookup result is used without a null check. Each call
// gets a fresh cancel flag that stays false, so tests of cancellation call the operation
// themselves.
ojson run(const JobOpTable& table, const std::string& op, const ojson& params, const ojson& context = ojson::object()) {
    std::atomic<bool> cancel{false};
    return table.find(op)->run(params, context, cancel);
}

// Providers whose forwarding members answer {"op", "params"}.
OpProviders echoing() {
    OpProviders p;
    auto echo = [](const char* name) {
        // Captures the pointer, not the text, which holds because the callers pass string literals
        // that outlive the returned table.
        return [name](const ojson& params, const std::atomic<bool>&) {
            return ojson{{"op", name}, {"params", params}};
        };
    };
    // The creator's authorization reaches the load provider beside the params.
    p.load = [](const ojson& params, bool admin_authorized, const std::atomic<bool>&) {
        ojson out{{"op", "load"}, {"params", params}};
        // Added only when true, so that a plain load still answers exactly {"op", "params"} and
        // fits the loop shared with the other forwarding operations.
        if (admin_authorized) out["admin_authorized"] = true;
        return out;
    };
    p.unload = echo("unload");
    p.chat = echo("chat");
    p.image_generations = echo("image_generations");
    p.image_edits = echo("image_edits");
    p.image_variations = echo("image_variations");
    p.audio_speech = echo("audio_speech");
    p.audio_generations = echo("audio_generations");
    p.model_3d_generations = echo("model_3d_generations");
    p.generate_video = [](const ojson&, const std::string& job_id, const std::atomic<bool>&) {
        return ojson{{"job", job_id}};
    };
    p.models = [] { return ojson{{"data", ojson::array()}, {"object", "list"}}; };
    // A null result stands for an unknown model; the models operation turns it into a 404.
    p.model = [](const std::string& name) { return name == "m0" ? ojson{{"id", "m0"}} : ojson(); };
    p.system_info = [] { return ojson{{"os", "linux"}}; };
    p.system_stats = [] { return ojson{{"cpu_percent", 0.0}}; };
    return p;
}

TEST(JobOperations, TheTableListsFourteenOperationsWithTheirExclusiveFlags) {
    const JobOpTable table = build_job_op_table(echoing());
    EXPECT_EQ(table.names(),
              (std::set<std::string>{"audio_generations", "audio_speech", "chat", "generate_video", "image_edits",
                                     "image_generations", "image_variations", "load", "model_3d_generations", "models",
                                     "sleep", "system_info", "system_stats", "unload"}));
    for (const std::string& op : kForwarding) {
        // Ends the test on a missing name, before the next lines would dereference null.
        ASSERT_NE(table.find(op), nullptr) << op;
        EXPECT_TRUE(table.find(op)->exclusive) << op;
        // For "chat" the expected answer is {"op": "chat", "params": {"x": 1}}: the params arrive
        // unchanged and nothing of the context is mixed in.
        EXPECT_EQ(run(table, op, {{"x", 1}}), (ojson{{"op", op}, {"params", {{"x", 1}}}})) << op;
    }
    for (const char* op : {"generate_video", "models", "sleep", "system_info", "system_stats"})
        EXPECT_FALSE(table.find(op)->exclusive) << op;
    EXPECT_EQ(table.find("Load"), nullptr);
    EXPECT_EQ(table.find(""), nullptr);
    // The authorization comes from the context and reaches the provider as its own argument;
    // neither context member shows up in the params.
    EXPECT_EQ(run(table, "load", {{"x", 1}}, {{"_job_id", "j"}, {"_admin_authorized", true}}),
              (ojson{{"op", "load"}, {"params", {{"x", 1}}}, {"admin_authorized", true}}));
}

TEST(JobOperations, EmptyProvidersFail501WithoutReadingParamsOrAnswerEmpty) {
    const JobOpTable table = build_job_op_table(OpProviders{});
    // An array throws a type error when a member is read from it with value(), so a plain 501
    // shows that the missing provider is noticed first.
    const ojson unreadable = ojson::array({1});
    std::vector<std::string> ops = kForwarding;
    // Kept out of the shared list because its provider takes a job id and it is not exclusive, yet
    // it fails the same way without a provider.
    ops.push_back("generate_video");
    for (const std::string& op : ops)
        EXPECT_EQ(job_error_of([&] { run(table, op, unreadable); }), std::make_pair(501, op + " op not available"));
    for (const char* op : {"system_info", "system_stats", "models"})
        EXPECT_EQ(run(table, op, unreadable), ojson::object()) << op;
    // With an id, a missing provider counts as an unknown model, whereas the listing without an id
    // answers an empty object.
    EXPECT_EQ(job_error_of([&] {
                  run(table, "models", {{"id", "m0"}});
              }),
              std::make_pair(404, std::string("unknown model 'm0'")));
}

TEST(JobOperations, ModelsListsAllOrLooksUpOneById) {
    const JobOpTable table = build_job_op_table(echoing());
    EXPECT_EQ(run(table, "models", ojson::object())["object"], "list");
    // Params that are no object carry no id, so they get the full list and no error.
    EXPECT_EQ(run(table, "models", "not an object")["object"], "list");
    EXPECT_EQ(run(table, "models", {{"id", "m0"}}), (ojson{{"id", "m0"}}));
    EXPECT_EQ(job_error_of([&] {
                  run(table, "models", {{"id", "m1"}});
              }),
              std::make_pair(404, std::string("unknown model 'm1'")));
    // An id of the wrong type surfaces as the JSON library's own exception, not as a job error
    // with a status.
    EXPECT_THROW(run(table, "models", {{"id", 7}}), ojson::type_error);
    EXPECT_EQ(run(table, "system_info", nullptr), (ojson{{"os", "linux"}}));
    EXPECT_EQ(run(table, "system_stats", nullptr), (ojson{{"cpu_percent", 0.0}}));
}

TEST(JobOperations, GenerateVideoTakesTheJobIdFromTheContext) {
    const JobOpTable table = build_job_op_table(echoing());
    EXPECT_EQ(run(table, "generate_video", ojson::object(), {{"_job_id", "job-7"}}), (ojson{{"job", "job-7"}}));
    // Without a job id in the context the provider gets an empty string, and the operation still
    // runs.
    EXPECT_EQ(run(table, "generate_video", ojson::object()), (ojson{{"job", ""}}));
}

TEST(JobOperations, SleepWaitsUntilItsTimeOrTheFlag) {
    const JobOpTable table = build_job_op_table(OpProviders{});
    const JobOp& sleep = *table.find("sleep");
    std::atomic<bool> cancel{false};
    // A missing "ms" counts as 0, 0.9 is less than one whole millisecond, and -0.0 is not below 0,
    // so it is accepted.
    for (const ojson& params : {ojson::object(), ojson{{"ms", 0}}, ojson{{"ms", 0.9}}, ojson{{"ms", -0.0}}}) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(sleep.run(params, ojson::object(), cancel), ojson::object()) << params.dump();
        // The bound lies below the 50 ms within which the flag is noticed, so a sleep that waited
        // even one such interval would fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 40ms) << params.dump();
    }
    auto start = std::chrono::steady_clock::now();
    sleep.run({{"ms", 60}}, ojson::object(), cancel);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);

    std::thread setter([&] {
        std::this_thread::sleep_for(100ms);
        cancel = true;
    });
    start = std::chrono::steady_clock::now();
    // A cancelled sleep returns the same empty object as a finished one; only the time taken, far
    // below the 2000 ms asked for, tells them apart.
    EXPECT_EQ(sleep.run({{"ms", 2000}}, ojson::object(), cancel), ojson::object());
    const auto took = std::chrono::steady_clock::now() - start;
    // A thread must be joined before its object is destroyed, or the program terminates; it also
    // writes to a local flag.
    setter.join();
    EXPECT_GE(took, 100ms);
    EXPECT_LT(took, 600ms) << "noticed within 50 ms, on a loaded machine";

    start = std::chrono::steady_clock::now();
    // 2^62 ms is in the accepted range, but as nanoseconds it would be a million times larger and
    // far beyond 64 bits, so a deadline cannot simply be added up from it.
    sleep.run({{"ms", int64_t{1} << 62}}, ojson::object(), cancel);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 40ms) << "the flag was set already";

    // The flag is still set here, so the throw shows that the params are read before the flag can
    // end the sleep.
    EXPECT_THROW(sleep.run(ojson::array(), ojson::object(), cancel), ojson::type_error);

    // A number below 0 or beyond what a 64-bit integer holds is refused, and so is a value of another kind, at
    // the run and by the check before the job is taken.
    cancel = false;
    // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds, though it parses
    // as an unsigned one. -0.5 is refused even though cutting off its fraction would give 0.
    for (const char* out_of_range :
         {"-1", "-5", "-0.5", "-1e308", "1e308", "9223372036854775808", "18446744073709551615", "9.3e18"}) {
        const ojson params = {{"ms", ojson::parse(out_of_range)}};
        // The message quotes the parsed value as dumped, which can differ from the text above:
        // 1e308 comes out as 1e+308.
        const std::pair<int, std::string> refused{400,
                                                  std::string("sleep 'ms' is out of range: ") + params["ms"].dump()};
        EXPECT_EQ(job_error_of([&] { sleep.run(params, ojson::object(), cancel); }), refused) << out_of_range;
        EXPECT_EQ(job_error_of([&] { sleep.check(params); }), refused) << out_of_range;
    }
    // These texts are already in the compact form that a dump gives, so the expected message can
    // quote them directly.
    for (const char* no_number : {R"("5")", "null", "true", "[]", "{}", R"("a ${inputs.ms}")"}) {
        const ojson params = {{"ms", ojson::parse(no_number)}};
        const std::pair<int, std::string> refused{400, std::string("sleep 'ms' must be a number: ") + no_number};
        EXPECT_EQ(job_error_of([&] { sleep.run(params, ojson::object(), cancel); }), refused) << no_number;
        // Text holding "${" is refused by the run, which sees it unresolved here, but the check
        // lets it pass because its value is not known yet.
        if (params["ms"].is_string() && params["ms"].get<std::string>().find("${") != std::string::npos) continue;
        EXPECT_EQ(job_error_of([&] { sleep.check(params); }), refused) << no_number;
    }
    const std::string long_text(100000, '5');
    EXPECT_LT(job_error_of([&] { sleep.check({{"ms", long_text}}); }).second.size(), 1000u) << "quoted as an excerpt";
    // A reference is left to the run, which checks what it names.
    for (const ojson& taken : {ojson{{"ms", "${inputs.ms}"}}, ojson{{"ms", "a ${inputs.ms}"}}, ojson{{"ms", 9.2e18}},
                               ojson{{"ms", 0}}, ojson{}})
        EXPECT_NO_THROW(sleep.check(taken)) << taken.dump();
}

TEST(JobOperations, TheHooksMoveIntoTheTable) {
    std::vector<std::string> calls;
    OpProviders p;
    p.acquire_exclusive_slot = [&](const std::string& id, const std::atomic<bool>* cancel) {
        // Notes whether a flag pointer came along, so the expected "acquire j flag" proves that
        // the table passes it on.
        calls.push_back("acquire " + id + (cancel ? " flag" : ""));
        return true;
    };
    p.release_exclusive_slot = [&] { calls.push_back("release"); };
    p.reconcile_job_models = [&](const std::string& id) { calls.push_back("reconcile " + id); };
    p.restore_job_models = [&](const std::string& id, const ojson& manifest, bool admin_authorized,
                               const std::atomic<bool>*) {
        calls.push_back("restore " + id + " " + manifest.dump() + (admin_authorized ? " authorized" : ""));
        return false;
    };
    p.forget_job = [&](const std::string& id) { calls.push_back("forget " + id); };
    // The hooks are moved out of the providers but still refer to the local list of calls, which
    // is declared earlier and so outlives the table.
    const JobOpTable table = build_job_op_table(std::move(p));
    std::atomic<bool> cancel{false};
    EXPECT_TRUE(table.acquire_exclusive("j", &cancel));
    table.release_exclusive();
    table.reconcile_models("j");
    // The hook's false comes back unchanged, as the true of the acquire did, and a null flag is
    // passed where no cancelling is wanted.
    EXPECT_FALSE(table.restore_models("j", {{"m", ojson::object()}}, true, nullptr));
    table.forget_job("j");
    // Compares the whole list, so a hook called twice, left out or reached through the wrong
    // member fails too.
    EXPECT_EQ(calls, (std::vector<std::string>{"acquire j flag", "release", "reconcile j",
                                               R"(restore j {"m":{}} authorized)", "forget j"}));
}

}  // namespace
}  // namespace nimbo::jobs
