/*
 * Drives ensure_loaded_for_gateway with a stub model list and a scripted loader, and checks how
 * each outcome reaches the caller. The load helper builds a context from both stubs, runs one
 * attempt and returns the result, status and parsed body together. A success must leave the
 * response unwritten, so the route can still answer. A failure must be answered in the caller's
 * error format, with a status that depends on whether the model is unknown, the load failed or a
 * residency conflict was thrown.
 */
#include "server/services/gateway_conversion/gateway_loading.h"

#include <functional>
#include <set>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/models/model_manager.h"
#include "server/router/router.h"
#include "server/server_context.h"
#include "server/services/model_loader.h"

using nlohmann::json;

namespace {

// Knows a fixed set of names without aliases. get_model_info answers for unknown names too, so in
// these tests only model_exists tells a known model from an unknown one.
class KnownModels final : public nimbo::ModelManager {
public:
    explicit KnownModels(std::set<std::string> names) : names_(std::move(names)) {}
    bool model_exists(const std::string& name) const override { return names_.count(name) != 0; }
    std::optional<std::string> resolve_alias(const std::string&) const override { return std::nullopt; }
    std::string resolve_requested_name(const std::string& name) const override { return name; }
    nimbo::ModelInfo get_model_info(const std::string& name) const override {
        nimbo::ModelInfo info;
        info.name = name;
        return info;
    }

private:
    std::set<std::string> names_;
};

// Fails every load as told; answers a refusal with 400 as the real loader does.
class ScriptedLoader final : public nimbo::ModelLoader {
public:
    // Null arguments are enough for the base because the tests go through the two overrides below,
    // which use only this class's own members.
    ScriptedLoader() : ModelLoader(nullptr, nullptr) {}
    // Left empty, the load succeeds; otherwise it is expected to throw the failure under test.
    std::function<void()> fail;
    json last_options;

    void ensure_loaded(const std::string&, const json& options, nimbo::ResidencyClass,
                       const nimbo::LoadCancel&) override {
        // Stored before fail runs, so the options are recorded even when the load then throws.
        last_options = options;
        if (fail) fail();
    }
    void write_load_error(httplib::Response& response, const std::string& model,
                          const std::string& message) const override {
        // A search limited to position 0 is a prefix test: "refused: unsupported GGUF type" gives
        // 400, while a message with "refused" further on gives 500.
        const bool refused = message.rfind("refused", 0) == 0;
        response.status = refused ? 400 : 500;
        response.set_content(json{{"error",
                                   {{"code", refused ? "model_load_refused" : "model_load_error"},
                                    {"message", message},
                                    {"requested_model", model}}}}
                                 .dump(),
                             "application/json");
    }
};

struct Answer {
    bool loaded;
    int status;
    json body;
};

// Makes a new context and response for each call, so one loader can be tried in several formats.
// The context holds plain pointers to models and loader, which both outlive the call.
Answer load(ScriptedLoader& loader, nimbo::ErrorFormat format, const std::string& model = "known") {
    KnownModels models({"known"});
    nimbo::ServerContext ctx;
    ctx.model_manager = &models;
    ctx.model_loader = &loader;
    httplib::Response response;
    const json options = {{"ctx_size", 4096}};
    const bool loaded =
        nimbo::ensure_loaded_for_gateway(ctx, {.model = model, .options = options, .format = format}, response);
    // An empty body is no valid JSON and parsing it would throw, so an unwritten response is
    // reported as a null body instead.
    return {loaded, response.status, response.body.empty() ? json() : json::parse(response.body)};
}

}  // namespace

TEST(GatewayLoading, ALoadedModelLetsTheCallerGoOnWithTheOptionsPassed) {
    ScriptedLoader loader;
    const Answer answer = load(loader, nimbo::ErrorFormat::Anthropic);
    EXPECT_TRUE(answer.loaded);
    EXPECT_EQ(loader.last_options, (json{{"ctx_size", 4096}}));
    // A null body shows that nothing was written to the response on success.
    EXPECT_TRUE(answer.body.is_null());
}

TEST(GatewayLoading, OnlyAnUnknownModelIsAnsweredAsNotFound) {
    ScriptedLoader loader;
    // The exception's wording differs from the expected answer, which shows that the client gets
    // the gateway's own text and not the loader's.
    loader.fail = [] { throw std::runtime_error("Model not found: ghost"); };
    const Answer plain = load(loader, nimbo::ErrorFormat::Plain, "ghost");
    EXPECT_FALSE(plain.loaded);
    EXPECT_EQ(plain.status, 404);
    EXPECT_EQ(plain.body, (json{{"error", "model 'ghost' not found, try pulling it first"}}));

    const Answer anthropic = load(loader, nimbo::ErrorFormat::Anthropic, "ghost");
    EXPECT_EQ(anthropic.status, 404);
    EXPECT_EQ(anthropic.body["type"], "error");
    EXPECT_EQ(anthropic.body["error"]["type"], "not_found_error");
    EXPECT_EQ(anthropic.body["error"]["message"], "model 'ghost' not found, try pulling it first");
}

TEST(GatewayLoading, AKnownModelThatFailsToLoadKeepsTheFailuresStatusAndMessage) {
    // The failure text selects the loader's status, and that status goes with the Anthropic type:
    // 500 with api_error, 400 with invalid_request_error.
    const struct {
        const char* failure;
        int status;
        const char* anthropic_type;
        const char* code;
    } cases[] = {
        {"backend exited with code 1 before it was ready", 500, "api_error", "model_load_error"},
        {"refused: unsupported GGUF type", 400, "invalid_request_error", "model_load_refused"},
    };
    for (const auto& c : cases) {
        ScriptedLoader loader;
        // Capturing c by reference is fine here, as the loader is used only within this iteration.
        loader.fail = [&] { throw std::runtime_error(c.failure); };
        const Answer anthropic = load(loader, nimbo::ErrorFormat::Anthropic);
        EXPECT_FALSE(anthropic.loaded);
        EXPECT_EQ(anthropic.status, c.status) << c.failure;
        EXPECT_EQ(anthropic.body["error"]["type"], c.anthropic_type) << c.failure;
        EXPECT_EQ(anthropic.body["error"]["message"], c.failure);
        EXPECT_EQ(anthropic.body["error"]["code"], c.code);

        const Answer plain = load(loader, nimbo::ErrorFormat::Plain);
        EXPECT_EQ(plain.status, c.status);
        // The loader's nested error is flattened to code and message. Comparing the whole object
        // also shows that requested_model is not passed on.
        EXPECT_EQ(plain.body, (json{{"code", c.code}, {"error", c.failure}}));
    }
}

TEST(GatewayLoading, AResidencyConflictIsA409InTheCallersFormat) {
    ScriptedLoader loader;
    // The model is known, so the 409 must come from the exception's type; the scripted loader's
    // own error writer would have given 500.
    loader.fail = [] { throw nimbo::RouterResidencyConflictException("known", "helper", "it pins the NPU"); };
    const Answer anthropic = load(loader, nimbo::ErrorFormat::Anthropic);
    EXPECT_FALSE(anthropic.loaded);
    EXPECT_EQ(anthropic.status, 409);
    EXPECT_EQ(anthropic.body["type"], "error");
    EXPECT_EQ(anthropic.body["error"]["code"], "router_residency_conflict");
    const Answer plain = load(loader, nimbo::ErrorFormat::Plain);
    EXPECT_EQ(plain.status, 409);
    EXPECT_EQ(plain.body["code"], "router_residency_conflict");
}

TEST(GatewayLoading, WithoutALoaderAKnownModelIsAnUnexpectedFailure) {
    KnownModels models({"known"});
    // model_loader stays unset on purpose. The call must return false and answer 500 instead of
    // using the missing loader.
    nimbo::ServerContext ctx;
    ctx.model_manager = &models;
    httplib::Response response;
    EXPECT_FALSE(nimbo::ensure_loaded_for_gateway(
        ctx, {.model = "known", .options = json::object(), .format = nimbo::ErrorFormat::Plain}, response));
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(json::parse(response.body)["error"], "No model loader is available");
}
