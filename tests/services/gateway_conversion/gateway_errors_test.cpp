/*
 * Checks the error answers the gateway routes share: the documented load failures, the
 * Ollama-style answer made from a backend's error object, and the residency conflict in the
 * Anthropic and plain formats. Each test hands a writer a fresh httplib::Response and compares the
 * status and body it leaves there. The Ollama writer also reports through its return value whether
 * it wrote anything, and leaves the backend's full error in the request's record.
 */
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/front/request_context.h"
#include "server/router/router.h"
#include "server/services/gateway_conversion/gateway_errors.h"

using nlohmann::json;

TEST(GatewayErrors, LoadErrorDocsListTheConflictTheUnknownModelThenOtherLoadFailures) {
    const auto docs = nimbo::gateway_load_error_docs();
    ASSERT_EQ(docs.size(), 3u);
    EXPECT_EQ(docs[0].status, 409);
    EXPECT_EQ(docs[0].code, "router_residency_conflict");
    EXPECT_EQ(docs[1].status, 404);
    // The unknown model is the entry without a code of its own.
    EXPECT_EQ(docs[1].code, "");
    EXPECT_EQ(docs[1].when, nimbo::kGatewayLoadError.when);
    EXPECT_EQ(docs[2].status, 500);
    EXPECT_EQ(docs[2].when, nimbo::kGatewayLoadFailedError.when);
}

TEST(GatewayErrors, OllamaBackendErrorIsA500WithTheMessageWhateverTheErrorHolds) {
    // The message comes from error.message or from error itself when that is a string. An empty,
    // missing or non-string message becomes "backend error".
    const std::pair<const char*, const char*> cases[] = {
        {R"({"error": {"message": "busy", "status_code": 503}})", "busy"},
        {R"({"error": "out of memory"})", "out of memory"},
        {R"({"error": {"type": "backend_error"}})", "backend error"},
        {R"({"error": {"message": ""}})", "backend error"},
        {R"({"error": {"message": 5}})", "backend error"},
        {R"({"error": 42})", "backend error"},
        {R"({"error": null})", "backend error"},
    };
    for (const auto& [answer, message] : cases) {
        nimbo::RequestContext record;
        // The writer is not handed the record, so this object must be alive during the call for
        // record.failure to be filled.
        const nimbo::RequestContext::Serving serving(record);
        httplib::Response response;
        EXPECT_TRUE(nimbo::write_ollama_backend_error(json::parse(answer), response)) << answer;
        // A status_code of 503 inside the error does not change the 500.
        EXPECT_EQ(response.status, 500) << answer;
        EXPECT_EQ(response.body, json({{"error", message}}).dump()) << answer;
        EXPECT_EQ(response.get_header_value("Content-Type"), "application/json");
        // The request's one record gives the backend's whole error.
        EXPECT_EQ(record.failure, "Backend returned error: " + json::parse(answer)["error"].dump()) << answer;
    }

    // Without an "error" key in an object there is nothing to report: the writer returns false and
    // leaves the response empty. The JSON string "error" is a value, not a key.
    for (const char* answer : {R"({"choices": []})", "[]", R"("error")"}) {
        httplib::Response response;
        EXPECT_FALSE(nimbo::write_ollama_backend_error(json::parse(answer), response)) << answer;
        EXPECT_EQ(response.body, "") << answer;
    }
}

TEST(GatewayErrors, ResidencyConflictInTheCallersFormat) {
    const nimbo::RouterResidencyConflictException conflict("a", "b", "they share the NPU");
    const std::string message = conflict.message();

    httplib::Response anthropic;
    nimbo::write_residency_conflict_error(conflict, nimbo::ErrorFormat::Anthropic, anthropic);
    EXPECT_EQ(anthropic.status, 409);
    // Anthropic nests the message in an error object inside an envelope; the plain format puts it
    // directly under "error", beside code and type.
    EXPECT_EQ(
        json::parse(anthropic.body),
        (json{{"type", "error"},
              {"error",
               {{"code", "router_residency_conflict"}, {"message", message}, {"type", "router_residency_conflict"}}}}));

    httplib::Response plain;
    nimbo::write_residency_conflict_error(conflict, nimbo::ErrorFormat::Plain, plain);
    EXPECT_EQ(plain.status, 409);
    EXPECT_EQ(json::parse(plain.body),
              (json{{"code", "router_residency_conflict"}, {"error", message}, {"type", "router_residency_conflict"}}));
}
