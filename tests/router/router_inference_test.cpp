/*
 * Sends requests through a router holding three scripted servers that differ in the capabilities
 * their classes mix in, and checks which capability answered or how the call was refused. The
 * request's "model" member picks the server, and a missing capability yields an error object
 * naming that server's device. These refusals come back as JSON values, not exceptions, so one
 * table can hold both outcomes.
 */
#include <gtest/gtest.h>

#include "server/router/router.h"
#include "tests/support/router_harness.h"
#include "tests/support/test_backend_kinds.h"

using nimbo::CallRecord;
using nimbo::DEVICE_NPU;
using nimbo::ModelType;
using nimbo::testing::AnswersClassification;
using nimbo::testing::AnswersEmbeddings;
using nimbo::testing::AnswersReranking;
using nimbo::testing::AnswersSystemOne;
using nimbo::testing::AnswersTranscription;
using nimbo::testing::BackendScript;
using nimbo::testing::RouterHarness;
using nimbo::testing::TestKindServer;
using nlohmann::json;

namespace {

// Taking the router method as a template argument turns it into a plain function, so its address
// fits the operation pointer in the table below. A captured method pointer could not be stored
// that way.
template <json (nimbo::Router::*Operation)(const json&, const CallRecord&)>
json call(nimbo::Router& router, const json& request) {
    return (router.*Operation)(request, CallRecord::none());
}

// SystemOne answers in the backend's member order.
json call_systemone(nimbo::Router& router, const json& request) {
    return router.systemone(request, CallRecord::none());
}

// "enc" and "dec" between them show that the check is per capability, not per model type: "dec" is
// registered as a Classification model, yet classify is refused because its server mixes in
// SystemOne alone.
TEST(RouterInference, EachOperationReachesItsCapabilityOrIsRefused) {
    RouterHarness h;
    h.kinds["encoder"] = [](std::shared_ptr<BackendScript> s) {
        return std::make_unique<TestKindServer<AnswersEmbeddings, AnswersReranking, AnswersClassification>>(s);
    };
    h.kinds["decider"] = [](std::shared_ptr<BackendScript> s) {
        return std::make_unique<TestKindServer<AnswersSystemOne>>(s);
    };
    h.kinds["speech"] = [](std::shared_ptr<BackendScript> s) {
        return std::make_unique<TestKindServer<AnswersTranscription>>(s);
    };
    h.add("enc", ModelType::Embedding, "encoder");
    h.add("dec", ModelType::Classification, "decider", DEVICE_NPU);
    h.add("stt", ModelType::Transcription, "speech");
    for (const char* name : {"enc", "dec", "stt"}) h.load(name);

    // A row sets one of answer_op and refusal and leaves the other null; the loop branches on
    // answer_op.
    struct Case {
        json (*operation)(nimbo::Router&, const json&);
        const char* model;
        const char* answer_op;  // the capability reached, or
        const char* refusal;    // the refusal's message
    };
    const Case cases[] = {
        {&call<&nimbo::Router::embeddings>, "enc", "embeddings", nullptr},
        {&call<&nimbo::Router::reranking>, "enc", "reranking", nullptr},
        {&call<&nimbo::Router::classify>, "enc", "classify", nullptr},
        {&call_systemone, "enc", nullptr, "SystemOne not supported by cpu"},
        {&call_systemone, "dec", "systemone", nullptr},
        {&call<&nimbo::Router::classify>, "dec", nullptr, "Classification not supported by npu"},
        {&call<&nimbo::Router::embeddings>, "stt", nullptr, "Embeddings not supported by cpu"},
        {&call<&nimbo::Router::reranking>, "stt", nullptr, "Reranking not supported by cpu"},
    };
    for (const Case& c : cases) {
        const json request = {{"model", c.model}, {"input", "x"}};
        const json answer = c.operation(*h.router, request);
        if (c.answer_op) {
            EXPECT_EQ(answer["op"], c.answer_op) << c.model;
            // The backend echoes what it was given, so equality shows the request arrived
            // unchanged.
            EXPECT_EQ(answer["request"], request);
        } else {
            EXPECT_EQ(answer, json({{"error", {{"message", c.refusal}, {"type", "unsupported_operation"}}}}))
                << c.model;
        }
    }
    EXPECT_EQ(h.router->embeddings({{"model", "absent"}}, CallRecord::none())["error"]["type"], "model_not_loaded");
    // A model that is not a string names no model.
    EXPECT_EQ(h.router->embeddings({{"model", 7}}, CallRecord::none())["error"]["message"],
              "Invalid request: No model specified in request");
}

}  // namespace
