// The pure pieces of the omni collection loop: image sizes from free text,
// generation parameters, inline media in earlier messages, the duplicate-image
// key, content pieces, and the tool set-up from definitions and labels.

#include "server/services/collection_orchestrator/collection_helpers.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "server/service_errors.h"
#include "server/utils/http/http_client.h"

using nlohmann::json;
using namespace nimbo;
using namespace nimbo::collection;

namespace {

// Candidates are tried from left to right, and one that is refused does not end the search. Each
// side needs two to four digits, so "7x7" is passed over and "64x64" after it is found. A digit
// directly before the first number refuses the candidate; otherwise "12345x678" would be read from
// its second digit as 2345x678. Accepted sides are then rounded: 1023 / 8 = 127.875 gives 128 * 8
// = 1024, and 767 gives 768.
TEST(NormalizeImageSize, ReadsTheFirstSizeOfAFreeTextWithoutLookingAhead) {
    struct Case {
        std::string text;
        std::string size;
    };
    // The literal with the multiplication sign is split in two because a hex escape takes in as
    // many hex digits as follow; written in one piece, the "512" would become part of the escape.
    const std::vector<Case> cases = {
        {"512x512", "512x512"},
        {"512\xC3\x97"
         "512",
         "512x512"},  // the multiplication sign
        {"512 x 512", "512x512"},
        {"1024 X 768", "1024x768"},
        {"1024 by 768", "1024x768"},
        {"1024 BY 768", "1024x768"},
        {"make it 1023 by 767", "1024x768"},
        {"a poster, 800x600 please", "800x600"},
        {"a1024x768", "1024x768"},             // a letter before the first number is allowed
        {"9999x9999", "2048x2048"},            // capped
        {"10x10", "8x8"},                      // 10 / 8 = 1.25 rounds to 1
        {"12345x678", ""},                     // five digits before
        {"1024x76800", ""},                    // a digit right after the second number
        {"12345x678, or 640x480", "640x480"},  // the first usable one counts
        {"7x7 then 64x64", "64x64"},
        {"size 5x5", ""},
        {"1024x", ""},
        {"x768", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(normalize_image_size(c.text), c.size) << c.text;
}

// Each side is divided by 8, rounded and multiplied back: 750 / 8 = 93.75 gives 94 * 8 = 752, and
// 100 / 8 = 12.5 gives 13 * 8 = 104. The cap of 2048 applies to each side alone, so 4096x100 does
// not keep its proportions. A zero or negative side gives an empty string.
TEST(FormatImageSize, RoundsEachSideToAMultipleOfEightWithinBounds) {
    EXPECT_EQ(format_image_size(1000, 750), "1000x752");
    EXPECT_EQ(format_image_size(4096, 100), "2048x104");
    EXPECT_EQ(format_image_size(12, 12), "16x16");  // halves away from zero
    EXPECT_EQ(format_image_size(0, 512), "");
    EXPECT_EQ(format_image_size(512, -8), "");
    // The tool's size argument goes through the same free-text reading. The second argument is the
    // fallback for text without a size and for a value that is not a string, such as the number
    // 512.
    EXPECT_EQ(tool_call_image_size({{"size", "a 640 by 480 picture"}}, "512x256"), "640x480");
    EXPECT_EQ(tool_call_image_size({{"size", "large"}}, "512x256"), "512x256");
    EXPECT_EQ(tool_call_image_size({{"size", 512}}, "512x256"), "512x256");
}

// A value that does not fit its kind is left out without an error, so the request is still sent.
// Steps must be a positive integer: 20.0 is refused because JSON holds it as a float, and
// "99999999999" because it is too large, with no wrapping or clamping. Strings are trimmed before
// they are read and must be used up to the end, which "7.5x" is not. A seed may be zero or
// negative as a number.
TEST(ApplyGenerationParams, SendsOnlyTheValuesThatReadAsTheirKind) {
    struct Case {
        json arguments;
        json sent;  // the members added to the request
    };
    const std::vector<Case> cases = {
        {{{"steps", 20}}, {{"steps", 20}}},
        {{{"steps", " 20 "}}, {{"steps", 20}}},
        {{{"steps", 0}}, json::object()},
        {{{"steps", -5}}, json::object()},
        {{{"steps", 20.0}}, json::object()},
        {{{"steps", "20.5"}}, json::object()},
        {{{"steps", "99999999999"}}, json::object()},
        {{{"seed", 0}}, {{"seed", 0}}},
        {{{"seed", -1}}, {{"seed", -1}}},
        {{{"seed", "-1"}}, json::object()},  // a string with a sign
        {{{"cfg_scale", "7.5"}}, {{"cfg_scale", 7.5}}},
        {{{"cfg_scale", "7.5x"}}, json::object()},
        {{{"cfg_scale", 0}}, json::object()},
        {{{"sample_method", "   "}}, json::object()},
        {{{"sample_method", " euler_a "}}, {{"sample_method", "euler_a"}}},
        {{{"flow_shift", 3}}, {{"flow_shift", 3.0}}},
        {{{"flow_shift", "1e999"}}, json::object()},  // out of range
    };
    for (const Case& c : cases) {
        // The request starts with a member of its own so that it is an object even when nothing is
        // added; a null would not equal the expected empty object. Once that member is erased,
        // only the added ones remain, so an unexpected extra one fails the comparison too.
        json request = {{"model", "m"}};
        apply_generation_params(c.arguments, request);
        request.erase("model");
        EXPECT_EQ(request, c.sent) << c.arguments.dump();
    }
}

TEST(StripEmbeddedMedia, ReplacesInlineMediaAndKeepsTheLastImage) {
    const std::string png = "iVBORw0KGgo=";
    // The answer is built with render_artifact, so this also ties the stripping to the form in
    // which the loop writes its own images. If the rendering changes, the stripping has to follow.
    const std::string answer = "Here it is.\n\n" + render_artifact({"image", png, "image/png"});
    EmbeddedImage last;
    EXPECT_EQ(strip_embedded_media(answer, last), "Here it is.\n\n[generated image]");
    EXPECT_EQ(last.data, png);
    EXPECT_EQ(last.mime_type, "image/png");

    // Starting from a filled value shows that the output is written only when an image is found; a
    // caller can pass the same object through several messages and end up with the last image.
    EmbeddedImage untouched{"kept", "image/jpeg"};
    // The rendered form has line breaks inside the audio element, so only the data between them is
    // replaced and the tags stay. In the compact form below, the tags touch the data and go with
    // it.
    EXPECT_EQ(strip_embedded_media(render_artifact({"audio", "SUQz", "audio/mpeg"}), untouched),
              "<audio>\n[generated audio]\n</audio>");
    EXPECT_EQ(strip_embedded_media("<audio>data:audio/mpeg;base64,SUQz</audio>!", untouched), "[generated audio]!");
    EXPECT_EQ(untouched.data, "kept");  // audio is no image
    // The ";base64," marker alone is enough to count as media. Without a data URI in front there
    // is no type to read, so it is labelled as an image but not remembered as one.
    EXPECT_EQ(strip_embedded_media("bare ;base64,QUJD end", untouched), "bare [generated image] end");
    EXPECT_EQ(strip_embedded_media("no media here", untouched), "no media here");

    // Two images: the second is the one remembered, and no text is lost between them.
    EmbeddedImage two;
    EXPECT_EQ(strip_embedded_media("A ![x](data:image/png;base64,QQ==) B ![y](data:image/jpeg;base64,Qg==) C", two),
              "A [generated image] B [generated image] C");
    EXPECT_EQ(two.data, "Qg==");
    EXPECT_EQ(two.mime_type, "image/jpeg");
    // A marker repeated after a data URI keeps every character once.
    EmbeddedImage repeated;
    EXPECT_EQ(strip_embedded_media("data:image/png;base64,QQ== then ;base64,Qg== end", repeated),
              "[generated image] then [generated image] end");
}

// Markers next to each other, and a "data:" or "![" that belongs to text
// already replaced: each search stops where the previous media ended.
TEST(StripEmbeddedMedia, LooksBackOnlyToTheEndOfThePreviousMedia) {
    struct Case {
        std::string text;
        std::string stripped;
        std::string last_data;  // "kept" when no image was remembered
    };
    // Compare the third and fourth rows. In the third, the first image has already been replaced,
    // so the later "](" may not reach back to its "![" and stays as text together with its closing
    // bracket. In the fourth nothing was replaced before, so the search reaches "![a]" and the
    // whole text becomes one placeholder. An image is remembered only if it has both an image type
    // and data, which is why "data:image/png;base64," leaves "kept" in place.
    const Case cases[] = {
        {"![x](data:image/png;base64,QQ==)![y](;base64,Qg==)", "[generated image][generated image]", "QQ=="},
        {"data:image/png;base64,QQ==;base64,Qg==", "[generated image][generated image]", "QQ=="},
        {"![a](data:image/png;base64,QQ==) ](;base64,Qg==)", "[generated image] ]([generated image])", "QQ=="},
        {"![a](x) ](;base64,QQ==)", "[generated image]", "kept"},
        {"x](;base64,QQ==)", "x]([generated image])", "kept"},
        {"![x]data:image/gif;base64,R0l=)", "![x][generated image])", "R0l="},
        {"ab<audio>;base64,AA</audio>cd", "ab[generated image]cd", "kept"},
        {"data:;base64,QQ", "[generated image]", "kept"},
        {"data:image/png;base64,", "[generated image]", "kept"},
        {"](;base64,", "]([generated image]", "kept"},
    };
    for (const Case& c : cases) {
        // A fresh value for each row keeps an image found in one row from hiding a miss in the
        // next.
        EmbeddedImage last{"kept", "image/jpeg"};
        EXPECT_EQ(strip_embedded_media(c.text, last), c.stripped) << c.text;
        EXPECT_EQ(last.data, c.last_data) << c.text;
    }
}

// Text is trimmed, lower-cased and its runs of white space reduced to one blank, so "A  Red\tApple
// " and "a red apple" agree. The number 20 and the string "20" give the same text, while 20.0 is
// written differently and counts as another request. Arguments that do not belong to the key, such
// as "other", are ignored.
TEST(ImageRequestSignature, NormalisesTextAndKeepsNumbersAsWritten) {
    const json first = {{"prompt", "A  Red\tApple "}, {"size", "512x512"}, {"steps", 20}};
    const json same = {{"prompt", "a red apple"}, {"size", "512x512"}, {"steps", "20"}, {"other", true}};
    const json other_steps = {{"prompt", "a red apple"}, {"size", "512x512"}, {"steps", 20.0}};
    EXPECT_EQ(image_request_signature(first), image_request_signature(same));
    EXPECT_NE(image_request_signature(first), image_request_signature(other_steps));
    // A field that is null, and arguments that are no object, read as empty text instead of
    // throwing.
    EXPECT_EQ(signature_field(json::array(), "prompt"), "");
    EXPECT_EQ(signature_field({{"seed", nullptr}}, "seed"), "");
}

TEST(CompletionIds, CountUpWithinOneSecond) {
    const std::string a = new_completion_id();
    const std::string b = new_completion_id();
    ASSERT_TRUE(a.starts_with("chatcmpl-omni-"));
    // The counter is what follows the last hyphen; it keeps two ids apart when they are made
    // within the same second.
    const auto counter = [](const std::string& id) { return std::stoull(id.substr(id.rfind('-') + 1)); };
    EXPECT_EQ(counter(b), counter(a) + 1);
}

// The limit counts bytes: 40000 splits into 16000 + 16000 + 8000.
TEST(Utf8Pieces, CutsBeforeContinuationBytes) {
    const std::string ascii(40000, 'a');
    std::vector<std::size_t> sizes;
    for (const auto& piece : utf8_pieces(ascii, 16000)) sizes.push_back(piece.size());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{16000, 16000, 8000}));

    // A cut at 16000 would fall between the two bytes of this character. It moves back by one, so
    // the first piece has 15999 bytes and the second starts with the whole character.
    const std::string split = std::string(15999, 'a') + "\xC3\xA9" + "tail";  // "é" at byte 15999
    const auto pieces = utf8_pieces(split, 16000);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].size(), 15999u);
    EXPECT_EQ(pieces[1], "\xC3\xA9tail");

    // Moving back from a cut would here go all the way to the start and give an empty piece, which
    // would never advance. The piece is cut at the full 8 bytes instead.
    const std::string continuation_only(20, '\x80');
    EXPECT_EQ(utf8_pieces(continuation_only, 8).front().size(), 8u);  // no cut exists: the piece stays whole
}

// An exception counts by its class: a failed connection (code 7) and a timeout (code 28) do, a
// cancelled call does not, and neither does a runtime_error whose text merely sounds like a
// network failure. For a JSON body the type member decides in the same way, so an error given as a
// plain string cannot qualify.
TEST(ErrorBodies, ABackendIsLostByTheFailuresTypeNotItsText) {
    EXPECT_TRUE(is_backend_lost(nimbo::NetworkException("reset")));
    EXPECT_TRUE(is_backend_lost(nimbo::utils::HttpClientException(7, "CURL error: Couldn't connect to server")));
    EXPECT_TRUE(is_backend_lost(nimbo::utils::HttpClientException(28, "CURL error: Timeout was reached")));
    EXPECT_FALSE(is_backend_lost(nimbo::utils::HttpClientCancellationException("cancelled")));
    EXPECT_FALSE(is_backend_lost(std::runtime_error("Network error: a text alone")));
    EXPECT_TRUE(is_backend_lost(json::parse(R"({"error": {"message": "m", "type": "network_error"}})")));
    EXPECT_FALSE(is_backend_lost(json::parse(R"({"error": {"message": "Network error: m", "type": "x"}})")));
    EXPECT_FALSE(is_backend_lost(json::parse(R"({"error": "Network error"})")));
}

// The error member may be an object with a message or a plain string. Other shapes, including a
// body that is no object, give the fallback.
TEST(ErrorBodies, ReadTheBackendsMessage) {
    EXPECT_EQ(error_message_from({{"error", {{"message", "boom"}}}}, "fallback"), "boom");
    EXPECT_EQ(error_message_from({{"error", "plain"}}, "fallback"), "plain");
    EXPECT_EQ(error_message_from({{"error", 3}}, "fallback"), "fallback");
    EXPECT_EQ(error_message_from(json::array(), "fallback"), "fallback");
    EXPECT_EQ(internal_error_json("x"), json::parse(R"({"error": {"message": "x", "type": "internal_error"}})"));
    // The nested braces make "data" an array holding one object, the shape of an image reply. An
    // empty array gives an empty string, not an out-of-range access.
    EXPECT_EQ(first_b64_json({{"data", {{{"b64_json", "QQ=="}}}}}), "QQ==");
    EXPECT_EQ(first_b64_json({{"data", json::array()}}), "");
}

// The search goes on behind the text just inserted. Starting again at the front would find "{a}"
// inside "[{a}]" without end. An empty search text would match at each position, so the input is
// returned as it is.
TEST(ReplaceAll, DoesNotExpandAReplacementAgain) {
    EXPECT_EQ(replace_all("{a} and {a}", "{a}", "x"), "x and x");
    EXPECT_EQ(replace_all("{a}", "{a}", "[{a}]"), "[{a}]");
    EXPECT_EQ(replace_all("text", "", "x"), "text");
}

// Definitions as a test writes them: name, required labels (or LLM labels), guidance.
json definition(const std::string& name, const json& labels, const std::string& guidance = "",
                const char* labels_key = "requires_labels") {
    // The size placeholder sits deep inside the parameters so that a test can see that
    // substitution reaches nested strings and not just the description at the top.
    json d = {
        {"function",
         {{"name", name},
          {"description", "does " + name},
          {"parameters", {{"type", "object"}, {"properties", {{"size", {{"description", "at {image_size}"}}}}}}}}},
        {labels_key, labels}};
    if (!guidance.empty()) d["prompt_guidance"] = guidance;
    return d;
}

// The two painters share a label, so a test can tell that the first match is taken.
const std::vector<ComponentLabels> kComponents = {
    {"chatty", {"vision", "chat"}}, {"painter", {"image"}}, {"painter-2", {"image"}}, {"speaker", {"tts"}}};

// Two of the five definitions are offered. No component has the "edit" label, the last definition
// names no labels at all, and make_coffee is left out although chatty carries its label.
TEST(ToolSetup, OffersEachToolOnTheFirstComponentWithItsLabels) {
    const json definitions = {
        {"system_prompt", "Tools:\n{tool_list}\nGuide:{tool_guidance}|{tool_list}"},
        {"tools",
         {definition("generate_image", {"image"}, "draw at {image_size}"), definition("text_to_speech", {"tts"}),
          definition("edit_image", {"edit"}), definition("make_coffee", {"chat"}),
          json{{"function", {{"name", "generate_image"}}}}}}};
    const auto setup = tool_setup_from({.definitions = definitions, .image_size = "512x256", .components = kComponents},
                                       json::object());
    EXPECT_EQ(setup.chat_model, "chatty");
    EXPECT_TRUE(setup.chat_has_vision);
    EXPECT_EQ(setup.tool_models,
              (std::map<std::string, std::string>{{"generate_image", "painter"}, {"text_to_speech", "speaker"}}));
    ASSERT_EQ(setup.tools.size(), 2u);
    EXPECT_EQ(setup.tools[0]["type"], "function");
    EXPECT_EQ(setup.tools[0]["function"]["parameters"]["properties"]["size"]["description"], "at 512x256");
    // Both occurrences of {tool_list} are filled. The guidance brings its own leading line break,
    // the list does not, and a tool without guidance adds no line.
    EXPECT_EQ(setup.system_prompt,
              "Tools:\n- generate_image: does generate_image\n- text_to_speech: does text_to_speech\n"
              "Guide:\ndraw at 512x256|- generate_image: does generate_image\n- text_to_speech: does text_to_speech");
}

// When no component is labelled "chat", the first one takes the role. Labels under
// requires_llm_labels are checked against the chat component alone, so with painter first the tool
// is not offered, even though talker has the label.
TEST(ToolSetup, WithoutAChatLabelTheFirstComponentChatsAndServesLlmTools) {
    const json definitions = {{"tools", {definition("text_to_speech", {"speech-capable"}, "", "requires_llm_labels")}}};
    const std::vector<ComponentLabels> speaking_first = {{"talker", {"speech-capable"}}, {"painter", {"image"}}};
    const auto offered = tool_setup_from(
        {.definitions = definitions, .image_size = "512x256", .components = speaking_first}, json::object());
    EXPECT_EQ(offered.chat_model, "talker");
    EXPECT_FALSE(offered.chat_has_vision);
    EXPECT_EQ(offered.tool_models.at("text_to_speech"), "talker");

    const std::vector<ComponentLabels> painter_first = {{"painter", {"image"}}, {"talker", {"speech-capable"}}};
    EXPECT_TRUE(tool_setup_from({.definitions = definitions, .image_size = "512x256", .components = painter_first},
                                json::object())
                    .tool_models.empty());
    // With no components there is nothing to fall back on, and the empty name tells the caller so.
    EXPECT_TRUE(tool_setup_from({.definitions = definitions, .image_size = "512x256", .components = {}}, json::object())
                    .chat_model.empty());
}

// A prompt of the collection replaces the one from the definitions, and its placeholders are still
// filled in. A client tool is dropped only if its name is one the collection offers; edit_image is
// not offered here, so it is kept, and so is a tool without a name.
TEST(ToolSetup, TheCollectionsPromptWinsAndClientToolsFollow) {
    const json definitions = {{"system_prompt", "file prompt"}, {"tools", {definition("generate_image", {"image"})}}};
    const json request = {{"tools",
                           {{{"type", "function"}, {"function", {{"name", "generate_image"}}}},
                            {{"type", "function"}, {"function", {{"name", "edit_image"}}}},
                            {{"type", "function"}, {"function", json::object()}}}}};
    const auto setup = tool_setup_from({.definitions = definitions,
                                        .image_size = "512x256",
                                        .components = kComponents,
                                        .collection_prompt = "own {tool_list}"},
                                       request);
    EXPECT_EQ(setup.system_prompt, "own - generate_image: does generate_image");
    ASSERT_EQ(setup.tools.size(), 3u);  // the client's generate_image is dropped; the others stay, in order
    EXPECT_EQ(setup.tools[0]["function"]["description"], "does generate_image");
    EXPECT_EQ(setup.tools[1]["function"]["name"], "edit_image");
    EXPECT_EQ(setup.tools[2]["function"], json::object());

    EXPECT_EQ(tool_setup_from({.definitions = json::object(), .image_size = "512x256", .components = kComponents},
                              json::object())
                  .system_prompt,
              "");
    // A label that is not a string is an error in the definitions and is thrown, not skipped like
    // an unmatched label.
    EXPECT_THROW(tool_setup_from({.definitions = {{"tools", {definition("generate_image", {1})}}},
                                  .image_size = "512x256",
                                  .components = kComponents},
                                 json::object()),
                 json::type_error);
}

TEST(ToolDefinitions, TheShippedFileOffersTheThreeTools) {
    const json& definitions = tool_definitions();
    ASSERT_TRUE(definitions.contains("tools")) << "resources/toolDefinitions.json did not load";
    std::set<std::string> names;
    for (const auto& d : definitions["tools"]) names.insert(d["function"]["name"].get<std::string>());
    // Comparing sets catches a difference in either direction: a tool in the file that the code
    // does not list, and a listed tool that the file lacks.
    EXPECT_EQ(names, collection_tool_names());
    // The default size is used as a fallback when a call names none, so it must itself read as a
    // size.
    EXPECT_FALSE(normalize_image_size(default_image_size()).empty());
}

}  // namespace
