// The tool-calling loop of an omni collection over a real Router: a chat
// component that answers as the test scripts it, and in-process image and
// speech components.

#include "server/services/collection_orchestrator/collection_orchestrator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "server/services/collection_orchestrator/collection_helpers.h"
#include "server/utils/json/json_file.h"
#include "support/log_capture.h"
#include "support/media_test_backend.h"
#include "support/router_harness.h"

using nlohmann::json;
using namespace nimbo;
using namespace nimbo::testing;

namespace {

// A chat answer whose message calls the tools given as (name, arguments text).
json calls_reply(const std::vector<std::pair<std::string, std::string>>& calls, const std::string& text = "") {
    // Ids follow the position, call_0, call_1 and so on, because the array's size is read before
    // the new call is added. The arguments stay a string, as in the chat completions format, so a
    // test can also send text that is not valid JSON.
    json tool_calls = json::array();
    for (const auto& [name, arguments] : calls) {
        tool_calls.push_back({{"id", "call_" + std::to_string(tool_calls.size())},
                              {"type", "function"},
                              {"function", {{"name", name}, {"arguments", arguments}}}});
    }
    return {{"id", "chatcmpl-child"},
            {"created", 42},
            {"usage", {{"total_tokens", 7}}},
            {"choices",
             {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", text}, {"tool_calls", tool_calls}}}}}}};
}

json text_reply(const std::string& text) {
    // There is no finish_reason in either scripted reply, so one seen in an answer was set by the
    // orchestrator.
    return {{"id", "chatcmpl-child"},
            {"created", 42},
            {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", text}}}}}}};
}

const std::string kCat = R"({"prompt": "a cat", "size": "256x256"})";
const std::string kHello = R"({"input": "hello"})";

// Holds a router with three fake components and the state that scripts and records them. A test
// queues chat replies, runs the orchestrator, then reads back what the components were sent. One
// reply is used up for each chat request, so the queue's order is the order of the loop's rounds.
class OmniLoop : public ::testing::Test {
protected:
    OmniLoop() {
        // The factories ignore the harness's own script and hand the servers the fixture's media
        // scripts. Both sides share the same object, so a test can set a reply before the run and
        // read the last request and the call count after it.
        harness.kinds["media-image"] = [this](std::shared_ptr<BackendScript>) {
            return std::make_unique<MediaTestServer>(painter);
        };
        harness.kinds["media-speech"] = [this](std::shared_ptr<BackendScript>) {
            return std::make_unique<MediaTestServer>(speaker);
        };
        add("chatty", "test", {"chat", "tool-calling"}, ModelType::Llm);
        add("painter", "media-image", {"image", "edit"}, ModelType::Image);
        add("speaker", "media-speech", {"tts"}, ModelType::Tts);
        collection = {.name = "kit", .recipe = "collection.omni", .components = {"chatty", "painter", "speaker"}};
        harness.script("chatty")->reply = [this](const json& request) {
            // The request is recorded before the reply is chosen, so requests holds one entry per
            // round, even for a round answered with an error.
            std::lock_guard<std::mutex> lock(mutex);
            requests.push_back(request);
            // The hook runs with the mutex held, so it must not lock the mutex itself: std::mutex
            // is not recursive and the call would hang.
            if (on_chat) on_chat();
            // An exhausted queue answers with plain text, which ends the loop. A test may
            // therefore queue fewer replies than the run asks for.
            if (replies.empty()) return text_reply("done");
            json next = replies.front();
            replies.pop_front();
            return next;
        };
    }

    void add(const std::string& name, const std::string& recipe, std::vector<std::string> labels, ModelType type) {
        harness.models.add(ModelInfo{.name = name,
                                     .recipe = recipe,
                                     .labels = std::move(labels),
                                     .downloaded = true,
                                     .type = type,
                                     .device = DEVICE_CPU});
    }

    // Builds a new orchestrator for each call, so what carries over between runs in one test lives
    // in the fixture. The load callback notes the name before it loads the model for real, which
    // makes the order of loading visible.
    CollectionOrchestrator orchestrator() {
        return CollectionOrchestrator(
            harness.router.get(), &harness.models,
            [this](const std::string& model) {
                loads.push_back(model);
                harness.ensure_loaded(model);
            },
            CallRecord::none());
    }

    json ask(const std::string& text) {
        return {{"model", "kit"}, {"messages", {{{"role", "user"}, {"content", text}}}}};
    }

    // The tool messages the chat component was sent in its request of that round.
    std::vector<std::string> tool_messages(std::size_t round) {
        // The round counts from 0 and the results of a tool appear one round after its call: calls
        // in the first reply are answered in round 1. The conversation grows, so a later round
        // also repeats the earlier results, and at() throws if the round did not take place.
        std::vector<std::string> texts;
        for (const auto& message : requests.at(round)["messages"])
            if (message["role"] == "tool") texts.push_back(message["content"].get<std::string>());
        return texts;
    }

    RouterHarness harness;
    std::shared_ptr<MediaScript> painter = std::make_shared<MediaScript>();
    std::shared_ptr<MediaScript> speaker = std::make_shared<MediaScript>();
    ModelInfo collection;
    std::mutex mutex;
    std::deque<json> replies;    // guarded by mutex
    std::vector<json> requests;  // guarded by mutex
    std::function<void()> on_chat;
    std::vector<std::string> loads;
};

TEST_F(OmniLoop, AnswersWithTheChatTextFollowedByTheImageAndTheAudio) {
    // The first reply leads to two tool runs and a second request; the second reply has no calls
    // and ends the loop.
    replies = {calls_reply({{"generate_image", kCat}, {"text_to_speech", kHello}}), text_reply("Here you go.")};
    const json answer = orchestrator().run(ask("a cat and a greeting"), collection);

    ASSERT_EQ(answer["choices"].size(), 1u) << answer.dump();
    EXPECT_EQ(answer["object"], "chat.completion");
    EXPECT_EQ(answer["model"], "kit");
    EXPECT_EQ(answer["id"], "chatcmpl-child");  // the chat component's own members stay
    EXPECT_EQ(answer["created"], 42);
    EXPECT_EQ(answer["choices"][0]["finish_reason"], "stop");
    EXPECT_EQ(answer["choices"][0]["message"]["content"],
              "Here you go.\n\n![generated image](data:image/png;base64,aW1hZ2U=)\n\n<audio>\ndata:audio/mpeg;base64," +
                  utils::base64_encode("RIFF-audio-bytes") + "\n</audio>");
    // Components are loaded in the order of their first use: the chat component first, then the
    // one behind each tool.
    EXPECT_EQ(loads, (std::vector<std::string>{"chatty", "painter", "speaker"}));

    ASSERT_EQ(requests.size(), 2u);
    const json& first = requests[0];
    EXPECT_EQ(first["model"], "chatty");
    EXPECT_EQ(first["stream"], false);
    EXPECT_EQ(first["tools"].size(), 3u);  // generate_image, edit_image, text_to_speech
    // The request has no system message, so one is put in front to carry the tool list.
    EXPECT_EQ(first["messages"][0]["role"], "system");
    EXPECT_NE(first["messages"][0]["content"].get<std::string>().find("- generate_image: "), std::string::npos);
    // The chat component gets a short confirmation for each call, not the media data, which would
    // fill its context.
    EXPECT_EQ(tool_messages(1),
              (std::vector<std::string>{"Image generated successfully.", "Audio generated successfully."}));
    EXPECT_EQ(painter->last_request()["size"], "256x256");
    EXPECT_EQ(painter->last_request()["response_format"], "b64_json");
    // The call gave only the input text. The exact comparison shows which members the orchestrator
    // adds: the component's name, a voice and an audio format.
    EXPECT_EQ(speaker->last_request(),
              json({{"model", "speaker"}, {"input", "hello"}, {"voice", "af_heart"}, {"response_format", "mp3"}}));
}

TEST_F(OmniLoop, StopsAfterFiveRoundsAndSkipsARepeatedImage) {
    // Six replies are queued but only five may be used, so a loop that ran on would show as a
    // sixth request. Odd rounds write the prompt as "A  CAT", which has the same duplicate key as
    // "a cat".
    for (int i = 0; i < 6; ++i) {
        // The same picture each round, written differently: one image only.
        replies.push_back(
            calls_reply({{"generate_image", i % 2 ? R"({"prompt": "A  CAT", "size": "256x256"})" : kCat}}));
    }
    LogCapture logs;
    const json answer = orchestrator().run(ask("a cat"), collection);
    EXPECT_EQ(requests.size(), 5u);
    EXPECT_EQ(painter->calls.load(), 1);
    EXPECT_EQ(tool_messages(1), (std::vector<std::string>{"Image generated successfully."}));
    // Round 2 carries the results of the two rounds before it, so the last one is the answer to
    // the repeated call. A skipped call still gets an answer, which lets the chat component go on.
    EXPECT_EQ(tool_messages(2).back(),
              "Duplicate image generation skipped because this exact image request was already generated for this "
              "turn.");
    // The image alone: the cap's apology is for a run that made nothing.
    EXPECT_EQ(answer["choices"][0]["message"]["content"], "![generated image](data:image/png;base64,aW1hZ2U=)");
    EXPECT_TRUE(
        logs.contains("Tool-calling loop hit the 5-iteration cap for collection 'kit' (1 artifact(s) produced)"));
}

TEST_F(OmniLoop, AFailedImageIsTriedAgainAndTheCapApologises) {
    painter->image_reply = {{"error", {{"message", "out of memory"}}}};
    // A request is remembered as done only after it succeeds. The same arguments therefore reach
    // the painter in each of the five rounds.
    for (int i = 0; i < 5; ++i) replies.push_back(calls_reply({{"generate_image", kCat}}));
    const auto result = orchestrator().run_for_mcp(ask("a cat"), collection);
    // Reaching the cap is not a failure of the run: ok stays true, and the apology takes the place
    // of an answer because nothing was made.
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.content, "Sorry, I was unable to complete that request.");
    EXPECT_TRUE(result.artifacts.empty());
    EXPECT_EQ(painter->calls.load(), 5);  // a failed call is no duplicate
    EXPECT_EQ(tool_messages(1), (std::vector<std::string>{"Error: out of memory"}));
}

TEST_F(OmniLoop, HandsClientToolsBackAfterRunningTheCollectionsOwn) {
    // The collection can run only the first of the three calls. It does so, then stops without
    // another chat request, since the chat component cannot go on until the client has answered
    // the other two.
    replies = {calls_reply({{"generate_image", kCat}, {"get_weather", R"({"city": "Oslo"})"}, {"edit_image", "{}"}},
                           "Checking.")};
    // Without an "edit" label the collection does not offer edit_image: the client gets it.
    add("painter", "media-image", {"image"}, ModelType::Image);
    std::vector<std::string> announced;
    const auto result =
        orchestrator().run_loop(ask("weather and a cat"), collection,
                                [&](const CollectionOrchestrator::Artifact& a) { announced.push_back(a.kind); });
    EXPECT_EQ(requests.size(), 1u);
    EXPECT_EQ(announced, (std::vector<std::string>{"image"}));
    EXPECT_EQ(result.finish_reason, "tool_calls");
    // The content is the chat text alone; the image went to the callback and is not rendered into
    // it at this level.
    EXPECT_EQ(result.content, "Checking.");
    ASSERT_EQ(result.tool_calls.size(), 2u);
    EXPECT_EQ(result.tool_calls[0]["function"]["name"], "get_weather");
    EXPECT_EQ(result.tool_calls[1]["function"]["name"], "edit_image");

    // The second half turns to the request side: the client's tool definition must reach the chat
    // component, after those of the collection.
    json request = ask("weather");
    request["tools"] = {{{"type", "function"}, {"function", {{"name", "get_weather"}}}}};
    replies = {text_reply("ok")};
    orchestrator().run(request, collection);
    EXPECT_EQ(requests.back()["tools"].back()["function"]["name"], "get_weather");  // after the collection's
}

TEST_F(OmniLoop, UnparsableArgumentsAreAnsweredWithAnErrorInsteadOfAnEmptyPrompt) {
    // Arguments nested past the bound of every JSON read are no object either.
    const std::string deep =
        R"({"prompt": "a cat", "steps": )" + std::string(1000000, '[') + std::string(1000000, ']') + "}";
    // The three calls fail in different ways: a string cut off in the middle, an array where an
    // object is expected, and the nesting past the bound.
    replies = {
        calls_reply(
            {{"generate_image", "{\"prompt\": \"a cat"}, {"text_to_speech", "[\"hello\"]"}, {"generate_image", deep}}),
        text_reply("sorry")};
    LogCapture logs;
    const json answer = orchestrator().run(ask("a cat"), collection);
    EXPECT_EQ(answer["choices"][0]["message"]["content"], "sorry");
    EXPECT_EQ(painter->calls.load(), 0);
    EXPECT_EQ(speaker->calls.load(), 0);
    const auto messages = tool_messages(1);
    // Each failed call still gets its own answer, in the order of the calls. The first and third
    // are equal because the text names the tool and not the cause.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_TRUE(messages[0].starts_with("Error: the arguments of tool 'generate_image' are not a valid JSON object"))
        << messages[0];
    EXPECT_TRUE(messages[1].starts_with("Error: the arguments of tool 'text_to_speech'")) << messages[1];
    EXPECT_EQ(messages[2], messages[0]);
    // At least one warning must name the tool; other records in the log do not matter.
    bool warned = false;
    for (const auto& record : logs.records())
        warned |=
            record.severity == log::Severity::Warning && record.message.find("'generate_image'") != std::string::npos;
    EXPECT_TRUE(warned);
}

TEST_F(OmniLoop, AnEditReplacesTheImageItStartsFrom) {
    // The edit's arguments name no picture. The orchestrator supplies the image made in the round
    // before, which is why image_data below equals the painter's earlier output.
    replies = {calls_reply({{"generate_image", kCat}}), calls_reply({{"edit_image", R"({"prompt": "add a hat"})"}}),
               text_reply("A cat with a hat.")};
    const auto result = orchestrator().run_for_mcp(ask("a cat, then add a hat"), collection);
    ASSERT_TRUE(result.ok) << result.error;
    // Two images were made, but the edit takes the place of its source, so the caller does not get
    // the picture without the hat as well.
    ASSERT_EQ(result.artifacts.size(), 1u);
    EXPECT_EQ(result.content, "A cat with a hat.");  // not rendered for the MCP tool
    EXPECT_EQ(painter->last_operation(), "image_edits");
    EXPECT_EQ(painter->last_request()["image_data"], "aW1hZ2U=");
    EXPECT_FALSE(painter->last_request().contains("size"));  // an edit has no default size
}

TEST_F(OmniLoop, PreparesTheConversationForAChatComponentWithoutVision) {
    // The raw string needs the delimiter js because the JSON text itself contains a closing
    // bracket followed by a quote, which would end a plain raw string early.
    json request = json::parse(R"js({"model": "kit", "stream_options": {"include_usage": true}, "temperature": 0.5,
      "messages": [
        {"role": "system", "content": "Be brief."},
        {"role": "user", "content": [
          {"type": "image_url", "image_url": {"url": "data:image/jpeg;base64,QUJD"}},
          {"type": "image_url", "image_url": {"url": "https://example.invalid/b.png"}}]},
        {"role": "assistant", "content": "Here.\n\n![generated image](data:image/png;base64,RUFSTElFUg==)"},
        {"role": "assistant", "content": [
          {"type": "input_audio", "input_audio": {"data": "SUQz"}},
          {"type": "image_url", "image_url": {"url": "x"}}]},
        {"role": "user", "content": [
          {"type": "image_url", "image_url": {"url": "y"}},
          {"type": "input_audio", "input_audio": {"data": "SUQz"}}]},
        {"role": "assistant", "content": [{"type": "input_audio", "input_audio": {}}]},
        {"role": "user", "content": "now add a hat"}]})js");
    replies = {calls_reply({{"edit_image", R"({"prompt": "add a hat"})"}}), text_reply("done")};
    orchestrator().run(request, collection);
    const json& sent = requests.at(0);
    // The component is asked for a reply that is not streamed, so options for a stream have no
    // place there. Ordinary members such as temperature pass through.
    EXPECT_FALSE(sent.contains("stream_options"));
    EXPECT_EQ(sent["temperature"], 0.5);
    const json& m = sent["messages"];
    // Seven messages go in and seven come out: the client's system text is joined to the
    // collection's prompt, not sent as a message of its own.
    ASSERT_EQ(m.size(), 7u) << m.dump();
    EXPECT_TRUE(m[0]["content"].get<std::string>().ends_with("\n\nBe brief.")) << m[0];
    // User images are numbered across the conversation, so these are #1 and #2 and the one three
    // messages later is #3. The assistant's own images take no number.
    EXPECT_EQ(m[1]["content"], json::parse(R"([{"type": "text", "text": "[User provided image #1]"},
                                                {"type": "text", "text": "[User provided image #2]"}])"));
    EXPECT_EQ(m[2]["content"], "Here.\n\n[generated image]");
    EXPECT_EQ(m[3]["content"], "[Generated image]");  // the audio part is gone, one text part is left
    EXPECT_EQ(m[4]["content"], json::parse(R"([{"type": "text", "text": "[User provided image #3]"},
                                                {"type": "text", "text": "[User provided audio file]"}])"));
    // The message's only part was audio and is dropped, yet the message stays with empty content,
    // so the turns keep their order.
    EXPECT_EQ(m[5]["content"], "");
    // The conversation's last image is the edit's source.
    EXPECT_EQ(painter->last_request()["image_data"], "RUFSTElFUg==");
}

TEST_F(OmniLoop, FailuresOfTheRunAreAnsweredNotThrown) {
    // An error body from the chat component is passed on; the line after shows that a reply
    // without choices gets a message of its own. In both cases the caller receives a result and no
    // exception.
    replies = {json{{"error", {{"message", "context full"}, {"type", "invalid_request_error"}}}}};
    EXPECT_EQ(orchestrator().run(ask("hi"), collection)["error"]["message"], "context full");
    replies = {json{{"choices", json::array()}}};
    EXPECT_EQ(orchestrator().run_for_mcp(ask("hi"), collection).error, "Chat component returned an empty response");

    ModelInfo empty{.name = "hollow", .recipe = "collection.omni"};
    const std::size_t loads_before = loads.size();
    EXPECT_EQ(orchestrator().run(ask("hi"), empty),
              json::parse(R"({"error": {"message": "Collection 'hollow' has no chat-capable component",
                                        "type": "internal_error"}})"));
    EXPECT_EQ(loads.size(), loads_before);  // nothing is loaded for it
    // The word "erase" comes from the JSON library, which throws when a named member is erased
    // from an array. The run catches that and returns its text as the error.
    const auto not_an_object = orchestrator().run_for_mcp(json::array(), collection);
    EXPECT_FALSE(not_an_object.ok);
    EXPECT_NE(not_an_object.error.find("erase"), std::string::npos) << not_an_object.error;
}

TEST_F(OmniLoop, ASpeechFailureBecomesTheToolsErrorMessage) {
    // The failure stays inside the tool call: the run goes on to the second reply, and the chat
    // component can tell the user about it. Only the start of the message and the backend's text
    // are pinned, not what stands between them.
    speaker->speech_failure = "no voice af_heart";
    replies = {calls_reply({{"text_to_speech", kHello}}), text_reply("no audio")};
    const auto result = orchestrator().run_for_mcp(ask("say hello"), collection);
    EXPECT_TRUE(result.artifacts.empty());
    ASSERT_EQ(tool_messages(1).size(), 1u);
    EXPECT_TRUE(tool_messages(1)[0].starts_with("Error: ")) << tool_messages(1)[0];
    EXPECT_NE(tool_messages(1)[0].find("no voice af_heart"), std::string::npos) << tool_messages(1)[0];
}

// A speech backend that answers with an error event in place of audio, with or without the blank after the
// field's colon, fails the tool with its message.
TEST_F(OmniLoop, ASpeechErrorEventIsTheToolsErrorMessageWithOrWithoutTheBlank) {
    // The two events differ by the single blank after "data:", which server-sent events allow a
    // sender to leave out.
    for (const char* event :
         {"data: {\"error\": {\"message\": \"no voice\"}}\n\n", "data:{\"error\": {\"message\": \"no voice\"}}\n\n"}) {
        // The event arrives in place of the audio bytes. If it were not recognised, it would be
        // encoded and handed out as an audio artifact.
        speaker->audio_chunks = {event};
        replies = {calls_reply({{"text_to_speech", kHello}}), text_reply("no audio")};
        const auto result = orchestrator().run_for_mcp(ask("say hello"), collection);
        EXPECT_TRUE(result.artifacts.empty()) << event;
        const std::vector<std::string> messages = tool_messages(1);
        ASSERT_EQ(messages.size(), 1u) << event;
        EXPECT_TRUE(messages[0].starts_with("Error: ")) << messages[0];
        EXPECT_NE(messages[0].find("no voice"), std::string::npos) << messages[0];
    }
}

// The events of a stream as parsed JSON, with "[DONE]" as a string.
std::vector<json> events_of(const std::string& stream) {
    std::vector<json> events;
    std::size_t at = 0;
    for (std::size_t end = stream.find("\n\n"); end != std::string::npos; end = stream.find("\n\n", at)) {
        const std::string event = stream.substr(at, end - at);
        // Moves past both line feeds. For "data: {}\n\n" the end is found at 8 and the next search
        // starts at 10.
        at = end + 2;
        // A line that starts with a colon is a comment in server-sent events and carries no data.
        if (event.starts_with(":")) continue;
        EXPECT_TRUE(event.starts_with("data: ")) << event;
        // Six is the length of "data: ", which the check above has just asked for.
        const std::string data = event.substr(6);
        events.push_back(data == "[DONE]" ? json(data) : json::parse(data));
    }
    // Bytes left behind the last blank line would be an event that was never finished.
    EXPECT_EQ(at, stream.size());
    return events;
}

TEST_F(OmniLoop, StreamsTheRoleTheArtifactsTheTextAndTheClientCalls) {
    replies = {calls_reply({{"generate_image", kCat}}),
               calls_reply({{"get_weather", "{}"}, {"lookup", "{}"}}, "Also:")};
    CollectingSink out;
    orchestrator().run_streaming(ask("a cat"), collection, out.sink);
    EXPECT_TRUE(out.done);
    const auto events = events_of(out.written);
    // The six events are the role, the image, the text, the client's calls, the finish reason and
    // the end marker. The image is sent after the first round and so stands before the text of the
    // second.
    ASSERT_EQ(events.size(), 6u) << out.written;
    EXPECT_EQ(events[0]["choices"][0]["delta"], json({{"role", "assistant"}}));
    // Blank lines on both sides keep the image apart from whatever text comes before or after it,
    // since the client simply joins the pieces.
    EXPECT_EQ(events[1]["choices"][0]["delta"]["content"],
              "\n\n![generated image](data:image/png;base64,aW1hZ2U=)\n\n");
    EXPECT_EQ(events[2]["choices"][0]["delta"]["content"], "Also:");
    const json& calls = events[3]["choices"][0]["delta"]["tool_calls"];
    ASSERT_EQ(calls.size(), 2u);
    // Clients put streamed calls together by index, so each call needs its own, counted from 0.
    EXPECT_EQ(calls[0]["index"], 0);
    EXPECT_EQ(calls[1]["index"], 1);
    EXPECT_EQ(calls[1]["function"]["name"], "lookup");
    EXPECT_EQ(events[4]["choices"][0]["finish_reason"], "tool_calls");
    EXPECT_EQ(events[5], "[DONE]");
    // The loop leaves out the sixth event, which is a plain string. The chunks share one new id; a
    // plain run keeps the chat component's own id instead.
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(events[i]["id"], events[0]["id"]);
        EXPECT_TRUE(events[i]["id"].get<std::string>().starts_with("chatcmpl-omni-"));
        EXPECT_EQ(events[i]["object"], "chat.completion.chunk");
        EXPECT_EQ(events[i]["model"], "kit");
    }
}

TEST_F(OmniLoop, AStreamedFailureEndsWithAnErrorTextAndDone) {
    replies = {json{{"error", {{"message", "context full"}}}}};
    CollectingSink out;
    orchestrator().run_streaming(ask("hi"), collection, out.sink);
    const auto events = events_of(out.written);
    // The role chunk has already gone out when the failure shows, so the error can only follow as
    // text. The stream then closes like a normal one, with a finish reason and the end marker.
    ASSERT_EQ(events.size(), 4u) << out.written;
    EXPECT_EQ(events[1]["choices"][0]["delta"]["content"], "\n\nError: context full");
    EXPECT_EQ(events[2]["choices"][0]["finish_reason"], "stop");
    EXPECT_EQ(events[3], "[DONE]");
    EXPECT_TRUE(out.done);
}

TEST_F(OmniLoop, AStreamWhoseClientHasGoneStopsBeforeTheNextToolAndRound) {
    replies = {calls_reply({{"generate_image", kCat}}), text_reply("never sent")};
    CollectingSink out;
    // The flag is atomic because the chat reply that sets it and the check that reads it may run
    // on different threads.
    std::atomic<bool> gone{false};
    out.sink.is_writable = [&gone] { return !gone.load(); };
    on_chat = [&gone] { gone = true; };  // the client leaves while the chat component thinks
    LogCapture logs;
    orchestrator().run_streaming(ask("a cat"), collection, out.sink);
    EXPECT_EQ(requests.size(), 1u);
    // The client is checked again between the chat reply and the tool, so no image is generated
    // for someone who has left.
    EXPECT_EQ(painter->calls.load(), 0);
    // A stopped run writes neither a finish reason nor the end marker, but it still marks the sink
    // as done.
    ASSERT_EQ(events_of(out.written).size(), 1u) << out.written;  // the role chunk only
    EXPECT_TRUE(out.done);
    EXPECT_TRUE(logs.contains("Client of collection 'kit' has gone; the run stopped"));
}

TEST_F(OmniLoop, AFailedWriteStopsTheRunToo) {
    replies = {calls_reply({{"generate_image", kCat}}), calls_reply({{"text_to_speech", kHello}}), text_reply("x")};
    CollectingSink out;
    int writes = 0;
    out.sink.write = [&](const char* data, std::size_t size) {
        out.written.append(data, size);
        // The first call makes writes 1 and returns true; the second makes it 2 and returns false,
        // the sign that the client is gone.
        return ++writes < 2;  // the role chunk goes out; the image chunk finds the client gone
    };
    orchestrator().run_streaming(ask("a cat and hello"), collection, out.sink);
    // The image had to be made before its chunk could fail, so the run stops after the first
    // round: the second reply, with its speech call, is never asked for.
    EXPECT_EQ(requests.size(), 1u);
    EXPECT_EQ(speaker->calls.load(), 0);
    // No further write is tried after the one that failed, not even the end marker.
    EXPECT_EQ(writes, 2);
    EXPECT_TRUE(out.done);
}

}  // namespace
