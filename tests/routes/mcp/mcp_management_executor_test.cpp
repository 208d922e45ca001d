// The management tool executor over stand-in routes at the real paths:
// what each tool sends, and how each kind of reply comes back.

#include "server/routes/mcp/mcp_management_executor.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/core/api_route.h"
#include "server/core/route_registry.h"
#include "server/services/model_json_view.h"
#include "server/utils/json/json_file.h"
#include "tests/support/router_harness.h"

namespace {

using nimbo::CallRecord;
using nimbo::ModelInfo;
using nimbo::ModelType;
using nlohmann::json;

// What a stand-in route answers: a status (-1 leaves it unset), a body and
// its headers (a body without "Content-Type" is set as is).
struct Reply {
    // The defaults describe a successful JSON reply, so a test names just the fields that differ.
    // {.body = "x"} still answers 200 with a JSON content type; a reply without a content type has
    // to say .headers = {}.
    int status = 200;
    std::string body = "{}";
    std::map<std::string, std::string> headers = {{"Content-Type", "application/json"}};
};

// Holds copies of the request's strings, so a test can read them after the dispatch has returned.
struct Seen {
    std::string method, path, body, content_type, authorization;
};

// Answers one path of the management API with the reply scripted for it.
class StandInRoute final : public nimbo::ApiRoute {
public:
    // Keeps references to the fixture's map and list, not copies. That lets a test script a reply
    // after the route is registered, and lets the routes record into one list in call order. Both
    // containers must outlive the calls to handle.
    StandInRoute(std::string method, std::string path, std::map<std::string, Reply>& replies, std::vector<Seen>& seen)
        : ApiRoute(nullptr), method_(std::move(method)), path_(std::move(path)), replies_(replies), seen_(seen) {}

    // The path has no prefix, as in "audio/speech", and the same string makes the id distinct
    // ("stand_in.audio/speech") and is the key into the scripted replies. A GET is declared Raw
    // because it carries no JSON body to parse.
    nimbo::RouteSpec spec() const override {
        nimbo::RouteSpec s;
        s.id = "stand_in." + path_;
        s.methods = {method_};
        s.paths = {path_};
        s.request_format = method_ == "GET" ? nimbo::RequestFormat::Raw : nimbo::RequestFormat::Json;
        return s;
    }

    void handle(nimbo::RouteRequest& request, httplib::Response& response) override {
        const httplib::Request& http = *request.request;
        seen_.push_back({http.method, http.path, http.body, http.get_header_value("Content-Type"),
                         http.get_header_value("Authorization")});
        // operator[] inserts a default Reply when the test scripted none, so an unscripted route
        // answers 200 with "{}". The request is recorded before this, whatever the reply is.
        const Reply& reply = replies_[path_];
        response.status = reply.status;
        response.body = reply.body;
        for (const auto& [name, value] : reply.headers) response.set_header(name, value);
    }

private:
    std::string method_, path_;
    std::map<std::string, Reply>& replies_;
    std::vector<Seen>& seen_;
};

// A tool call goes from run through run_management_tool to ctx_.dispatch_internal, on to registry_
// and into a StandInRoute, which records the request in seen_ and answers from replies_. No HTTP
// server or port is involved. Tests script replies_ first, run the tool, then look at its result
// or at seen_.
class ManagementExecutor : public ::testing::Test {
protected:
    ManagementExecutor() : view_(harness_.models, harness_.router.get()) {
        for (const char* path : {"load", "unload", "pull", "delete", "install", "audio/speech", "audio/generations"})
            registry_.add(std::make_unique<StandInRoute>("POST", path, replies_, seen_));
        for (const char* path : {"health", "system-info"})
            registry_.add(std::make_unique<StandInRoute>("GET", path, replies_, seen_));
        // The context points at members of this fixture, and the dispatch function captures this,
        // so neither may be used after the fixture is gone.
        ctx_.router = harness_.router.get();
        ctx_.model_manager = &harness_.models;
        ctx_.model_json_view = &view_;
        ctx_.dispatch_internal = [this](const httplib::Request& request, httplib::Response& response,
                                        const CallRecord& caller) {
            // dispatch returns false when no route matches; the 404 is then set here, because no
            // handler has touched the response.
            if (!registry_.dispatch(request, response, caller)) response.status = 404;
        };
        // "m" is registered but not loaded, which is enough for the tools that look a model up by
        // name.
        harness_.add("m");
    }

    json run(const std::string& tool, const json& arguments) {
        return nimbo::run_management_tool(&ctx_, tool, arguments, CallRecord::none());
    }
    // The tool's failure text; "" when it did not fail.
    std::string failure(const std::string& tool, const json& arguments) {
        // A tool reports failure inside its result, with isError set and the reason in the first
        // content block, so a refusal is read from the result and not caught as an exception.
        const json result = run(tool, arguments);
        return result["isError"] == true ? result["content"][0]["text"].get<std::string>() : "";
    }
    // The body the one route call of the tool sent.
    json sent(const std::string& tool, const json& arguments) {
        // Emptying the list first makes the size check count this call alone. Exactly one request
        // is expected; with none or several, the function returns JSON null instead of indexing
        // into the list.
        seen_.clear();
        const json result = run(tool, arguments);
        EXPECT_EQ(seen_.size(), 1u) << tool << " " << arguments.dump() << ": " << result.dump();
        if (seen_.size() != 1) return nullptr;
        EXPECT_EQ(seen_[0].content_type, "application/json");
        return json::parse(seen_[0].body);
    }

    // Members are built in declaration order, and view_ is constructed from the models and the
    // router of harness_, so harness_ has to stay above it.
    nimbo::testing::RouterHarness harness_;
    nimbo::ModelJsonView view_;
    nimbo::RouteRegistry registry_;
    nimbo::ServerContext ctx_;
    std::map<std::string, Reply> replies_;
    std::vector<Seen> seen_;
};

TEST_F(ManagementExecutor, RefusesArgumentsBeforeAnyRouteRuns) {
    // The ctx_size rows sit on the edges of int64: 4096.5 has a fraction, 9223372036854775808.0 is
    // 2^63, one above the maximum, and 18446744073709551615 is 2^64 - 1, an unsigned integer with
    // a message of its own. With the two unknown keys "b" and "a", "a" is named, the first in the
    // sorted order of a json object. A name made of whitespace counts as empty, and the string
    // "true" does not count as a confirmation.
    const std::tuple<const char*, json, const char*> cases[] = {
        {"nimbari_get_loaded_models", {{"x", 1}}, "Unknown argument: x"},
        {"nimbari_get_loaded_models", {{"b", 1}, {"a", 2}}, "Unknown argument: a"},
        {"nimbari_get_loaded_models", json::array(), "Tool arguments must be an object"},
        {"nimbari_get_model_info", json::object(), "Missing or non-string argument: model_name"},
        {"nimbari_get_model_info", {{"model_name", 5}}, "Missing or non-string argument: model_name"},
        {"nimbari_get_model_info", {{"model_name", " \t\v\f\r\n "}}, "Argument must not be empty: model_name"},
        {"nimbari_load_model",
         {{"model_name", "m"}, {"ctx_size", 4096.5}},
         "ctx_size must be an int64-representable integer"},
        {"nimbari_load_model",
         {{"model_name", "m"}, {"ctx_size", 9223372036854775808.0}},
         "ctx_size must be an int64-representable integer"},
        {"nimbari_load_model", {{"model_name", "m"}, {"ctx_size", "4096"}}, "ctx_size must be an integer"},
        {"nimbari_load_model",
         {{"model_name", "m"}, {"ctx_size", 18446744073709551615ull}},
         "ctx_size exceeds int64 range"},
        {"nimbari_load_model",
         {{"model_name", "m"}, {"ctx_size", 1}, {"options", {{"ctx_size", 2}}}},
         "ctx_size must be provided either at top level or in options, not both"},
        {"nimbari_load_model",
         {{"model_name", "m"}, {"options", {{"pinned", true}}}},
         "options must contain recipe options only; reserved key: pinned"},
        {"nimbari_load_model",
         {{"model_name", "m"}, {"options", {{"ctx_size", 1.5}}}},
         "ctx_size must be an int64-representable integer"},
        {"nimbari_load_model", {{"model_name", "m"}, {"options", 3}}, "options must be an object"},
        {"nimbari_load_model", {{"model_name", "m"}, {"pinned", "yes"}}, "pinned must be a boolean"},
        {"nimbari_pull_model", {{"model_name", "m"}, {"checkpoint", 5}}, "checkpoint must be a string"},
        {"nimbari_pull_model", {{"model_name", "m"}, {"do_not_upgrade", 1}}, "do_not_upgrade must be a boolean"},
        {"nimbari_install_backend", {{"recipe", "r"}}, "Missing or non-string argument: backend"},
        {"nimbari_install_backend", {{"recipe", "r"}, {"backend", "b"}, {"force", "yes"}}, "force must be a boolean"},
        {"nimbari_text_to_speech", json::object(),
         "No loaded/downloaded TTS model is available; pass an explicit model or pull one first"},
        {"nimbari_text_to_speech",
         {{"model", ""}, {"input", "hi"}},
         "No loaded/downloaded TTS model is available; pass an explicit model or pull one first"},
        {"nimbari_text_to_speech", {{"model", 7}}, "model must be a string"},
        {"nimbari_generate_audio",
         {{"prompt", "rain"}},
         "No loaded/downloaded audio-generation model is available; pass an explicit model or pull one first"},
        {"nimbari_delete_model", {{"model_name", "m"}, {"confirm", "true"}}, "Deletion requires confirm=true"},
        {"nimbari_delete_model", {{"model_name", "nothing"}, {"confirm", true}}, "Model not found: nothing"},
        {"nimbari_get_model_info", {{"model_name", "nothing"}}, "Model not found: nothing"},
        {"nimbari_reboot", json::object(), "Unknown Nimbari server tool: nimbari_reboot"},
    };
    for (const auto& [tool, arguments, message] : cases) {
        EXPECT_EQ(failure(tool, arguments), message) << tool << " " << arguments.dump();
    }
    // The list is not cleared between the cases, so one look at the end covers the whole table: no
    // refused call reached a route.
    EXPECT_TRUE(seen_.empty());
    // This refusal also carries structured fields, which tell the client which model was meant and
    // what to add to the call.
    EXPECT_EQ(run("nimbari_delete_model", {{"model_name", "m"}})["structuredContent"],
              json::parse(R"({"error":"Deletion requires confirm=true","model_name":"m","required":"confirm=true"})"));
}

TEST_F(ManagementExecutor, SendsEachRouteTheBodyOfItsTool) {
    // A downloaded speech model makes the default choice possible: the speech row without "model"
    // is sent with "voice". The refusal table depends on no such model being there, so it is added
    // in this test and not in the fixture.
    harness_.models.add(ModelInfo{.name = "voice", .recipe = "kokoro", .downloaded = true, .type = ModelType::Tts});
    // model_name is trimmed ("  m " is sent as "m"), but other strings pass unchanged, such as the
    // recipe " llamacpp", the model " other " and the empty checkpoint. The entries of "options"
    // move to the top level of the body. The tools add their own fixed fields: save_options false
    // when loading, stream false for pull, install and speech.
    const std::tuple<const char*, json, const char*> cases[] = {
        {"nimbari_load_model",
         {{"model_name", "  m "}, {"ctx_size", 4096.0}, {"pinned", true}},
         R"({"ctx_size":4096,"model_name":"m","pinned":true,"save_options":false})"},
        {"nimbari_load_model",
         {{"model_name", "m"}, {"options", {{"ctx_size", 8192}, {"llamacpp_backend", "cpu"}}}},
         R"({"ctx_size":8192,"llamacpp_backend":"cpu","model_name":"m","save_options":false})"},
        {"nimbari_unload_model", {{"model_name", "m"}}, R"({"model_name":"m"})"},
        {"nimbari_pull_model",
         {{"model_name", "user.x"}, {"checkpoint", ""}, {"recipe", " llamacpp"}, {"do_not_upgrade", true}},
         R"({"checkpoint":"","do_not_upgrade":true,"model_name":"user.x","recipe":" llamacpp","stream":false})"},
        {"nimbari_delete_model", {{"model_name", "m"}, {"confirm", true}}, R"({"model_name":"m"})"},
        {"nimbari_install_backend",
         {{"recipe", "llamacpp"}, {"backend", "cpu"}, {"force", false}},
         R"({"backend":"cpu","force":false,"recipe":"llamacpp","stream":false})"},
        {"nimbari_text_to_speech",
         {{"input", "hi"}, {"voice", "af"}, {"speed", 1.5}},
         R"({"input":"hi","model":"voice","speed":1.5,"stream":false,"voice":"af"})"},
        {"nimbari_text_to_speech",
         {{"input", "hi"}, {"model", " other "}},
         R"({"input":"hi","model":" other ","stream":false})"},
    };
    for (const auto& [tool, arguments, body] : cases) {
        // Both sides are parsed JSON, so the order of keys does not matter here.
        EXPECT_EQ(sent(tool, arguments), json::parse(body)) << tool << " " << arguments.dump();
        // sent reports a wrong number of calls without stopping the test, so the list can be empty
        // at this point.
        if (!seen_.empty()) {
            EXPECT_EQ(seen_[0].authorization, "") << "an internal request carries no credentials";
        }
    }
}

TEST_F(ManagementExecutor, TurnsRouteRepliesIntoToolResults) {
    // The error's message becomes the text, while the structured content keeps the whole error
    // object and gains the status.
    replies_["unload"] = {.status = 400, .body = R"({"error":{"message":"bad","type":"invalid_request_error"}})"};
    EXPECT_EQ(run("nimbari_unload_model", {{"model_name", "m"}}), json::parse(R"({
        "content": [{"text": "bad", "type": "text"}], "isError": true,
        "structuredContent": {"error": {"message": "bad", "type": "invalid_request_error"}, "http_status": 400}})"));

    // A body that is not JSON is wrapped under "body". As the status was left unset, no
    // http_status is added and the result is not an error; with no message to show, the text is
    // the structured content written out as JSON.
    replies_["health"] = {.status = -1, .body = "done", .headers = {}};
    EXPECT_EQ(run("nimbari_get_server_health", json::object()), json::parse(R"({
        "content": [{"text": "{\"body\":\"done\"}", "type": "text"}], "isError": false,
        "structuredContent": {"body": "done"}})"));

    // An object body is kept as it is and http_status is added beside its own keys.
    replies_["health"] = {.body = R"({"status":"ok"})"};
    EXPECT_EQ(run("nimbari_get_server_health", json::object())["structuredContent"],
              json::parse(R"({"status":"ok","http_status":200})"));
    replies_["unload"] = {.body = R"({"status":"success","message":"Model unloaded"})"};
    EXPECT_EQ(run("nimbari_unload_model", {{"model_name", "m"}})["content"][0]["text"], "Model unloaded");
    // An array has no place for a further key, so it moves under "result" to make room for
    // http_status.
    replies_["unload"] = {.body = "[1,2]"};
    EXPECT_EQ(run("nimbari_unload_model", {{"model_name", "m"}})["structuredContent"],
              json::parse(R"({"result":[1,2],"http_status":200})"));

    // The answer of the server when no route serves a path.
    replies_["audio/generations"] = {.status = 404, .body = "", .headers = {}};
    EXPECT_EQ(run("nimbari_generate_audio", {{"prompt", "rain"}, {"model", "g"}}), json::parse(R"({
        "content": [{"text": "{\"http_status\":404}", "type": "text"}], "isError": true,
        "structuredContent": {"http_status": 404}})"));

    // The tool picks from the reply instead of passing it on: "os" is dropped, "recipes" is kept,
    // and the two other fields are filled in although the route sent neither.
    replies_["system-info"] = {.body = R"({"recipes":{"llamacpp":{}},"os":"linux"})"};
    EXPECT_EQ(run("nimbari_list_backends", json::object())["structuredContent"],
              json::parse(R"({"no_fetch_executables":false,"recipes":{"llamacpp":{}},"unavailable_recipes":[]})"));
    // A 200 is not enough here: without "recipes" the tool fails with a message of its own.
    replies_["system-info"] = {.body = R"({"os":"linux"})"};
    EXPECT_EQ(failure("nimbari_list_backends", json::object()),
              "Backend recipe detection unavailable: recipes missing from system-info");
    // "error" is a plain string this time, not an object with a "message"; both forms yield the
    // text.
    replies_["system-info"] = {.status = 500, .body = R"({"error":"probe failed"})"};
    EXPECT_EQ(failure("nimbari_list_backends", json::object()), "probe failed");

    harness_.add("loaded");
    harness_.load("loaded");
    // The fixture's "m" was never loaded, so the count is 1 although two models are registered.
    const json loaded = run("nimbari_get_loaded_models", json::object());
    EXPECT_EQ(loaded["structuredContent"]["count"], 1);
    EXPECT_EQ(loaded["structuredContent"]["models"], harness_.router->get_all_loaded_models_info());

    // The name is trimmed before the lookup, so " m " finds "m" and the answer carries the trimmed
    // name.
    const json info = run("nimbari_get_model_info", {{"model_name", " m "}});
    EXPECT_EQ(info["isError"], false) << info.dump();
    EXPECT_EQ(info["structuredContent"]["model_name"], "m");
    EXPECT_EQ(info["structuredContent"]["id"], "m");
}

TEST_F(ManagementExecutor, ReturnsAudioAndImagesAsNativeBlocks) {
    struct Case {
        json arguments;
        Reply reply;
        json block;       // without "data"
        json structured;  // without "data_base64" and "model"
    };
    // Both header sets state the rate and the channels, but the result repeats them for PCM alone.
    // Raw samples say nothing about themselves, whereas a WAV file holds these values in its
    // header.
    const std::map<std::string, std::string> pcm = {
        {"Content-Type", "audio/pcm"}, {"X-MOSS-Sample-Rate", "24000"}, {"X-MOSS-Channels", "1"}};
    const std::map<std::string, std::string> wav = {
        {"Content-Type", "audio/wav"}, {"X-MOSS-Sample-Rate", "24000"}, {"X-MOSS-Channels", "1"}};
    // The reply's Content-Type decides the block when there is one: audio, image, or a fixed text
    // for other types. Without it the requested format does: "opus" gives audio/ogg and "mp3"
    // gives audio/mpeg, which is also what speech falls back to when no format was asked for.
    const Case cases[] = {
        {{{"response_format", "pcm"}},
         {.body = "PCM", .headers = pcm},
         {{"mimeType", "audio/pcm"}, {"type", "audio"}},
         {{"mime_type", "audio/pcm"}, {"sample_rate", 24000}, {"channels", 1}}},
        {json::object(),
         {.body = "WAV", .headers = wav},
         {{"mimeType", "audio/wav"}, {"type", "audio"}},
         {{"mime_type", "audio/wav"}}},
        {{{"response_format", "opus"}},
         {.body = "OGG", .headers = {}},
         {{"mimeType", "audio/ogg"}, {"type", "audio"}},
         {{"mime_type", "audio/ogg"}}},
        {{{"response_format", "mp3"}},
         {.body = "MP3", .headers = {}},
         {{"mimeType", "audio/mpeg"}, {"type", "audio"}},
         {{"mime_type", "audio/mpeg"}}},
        {json::object(),
         {.body = "MP3", .headers = {}},
         {{"mimeType", "audio/mpeg"}, {"type", "audio"}},
         {{"mime_type", "audio/mpeg"}}},
        {json::object(),
         {.body = "PNG", .headers = {{"Content-Type", "image/png"}}},
         {{"mimeType", "image/png"}, {"type", "image"}},
         {{"mime_type", "image/png"}}},
        {json::object(),
         {.body = "TXT", .headers = {{"Content-Type", "text/plain"}}},
         {{"text", "Generated speech audio."}, {"type", "text"}},
         {{"mime_type", "text/plain"}}},
    };
    for (const Case& c : cases) {
        replies_["audio/speech"] = c.reply;
        json arguments = c.arguments;
        arguments["input"] = "hello";
        arguments["model"] = "voice";
        const json result = run("nimbari_text_to_speech", arguments);
        // The expected data is the encoded reply body; "PCM", for example, becomes "UENN".
        const std::string data = nimbo::utils::base64_encode(c.reply.body);
        json block = c.block;
        // A text block has no place for data, so there the bytes appear in the structured content
        // alone.
        if (!block.contains("text")) block["data"] = data;
        json structured = c.structured;
        structured["data_base64"] = data;
        structured["model"] = "voice";
        // The whole result is compared, so an extra field, such as a sample_rate on the WAV case,
        // would fail the test as well.
        EXPECT_EQ(result, json({{"content", {block}}, {"isError", false}, {"structuredContent", structured}}))
            << arguments.dump();
    }
    // With neither a content type nor a format, this tool falls back to audio/wav, where speech
    // falls back to audio/mpeg.
    replies_["audio/generations"] = {.body = "WAV", .headers = {}};
    const json generated = run("nimbari_generate_audio", {{"prompt", "rain"}, {"model", "g"}, {"steps", 4}});
    EXPECT_EQ(generated["content"][0]["mimeType"], "audio/wav");
    EXPECT_EQ(generated["structuredContent"]["model"], "g");
    // The loop above has already recorded its speech requests, so the newest entry is the one to
    // read. The body also shows that no "stream" field is added for this tool.
    EXPECT_EQ(json::parse(seen_.back().body), json::parse(R"({"model":"g","prompt":"rain","steps":4})"));
    // A failed speech call returns the route's error message as text and does not wrap the error
    // body as audio.
    replies_["audio/speech"] = {.status = 503, .body = R"({"error":{"message":"busy"}})"};
    EXPECT_EQ(failure("nimbari_text_to_speech", {{"input", "hi"}, {"model", "voice"}}), "busy");
}

}  // namespace
