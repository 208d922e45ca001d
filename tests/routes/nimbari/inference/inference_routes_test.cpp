// The classify, audio generation and 3D generation routes over HTTP: label
// checks before any load, the model choice and the backend's error statuses
// of classify (on an in-process classifier; the real llama-server classifies
// in tests/e2e); audio answers with their content type and failures on an
// in-process audio backend; 3D meshes from the trellis-server stand-in, the
// image checks and the refusal of models that make no meshes.

#include "server/utils/json/json_file.h"
#include "tests/routes/nimbari/routes_on_models_harness.h"
#include "tests/support/image_headers.h"

namespace nimbo {
namespace {

using json = nlohmann::json;
using testing::RoutesOnModels;

// Sends requests to the classify, audio and 3D routes over HTTP and compares their answers with
// what the backend was scripted to say. add_media_model() adds an in-process model and returns its
// script, through which a test sets replies and reads the load count and the last request. Models
// such as sculptor or composer run as child processes instead, and media_ records what these
// received. error_of() reduces a failed answer to its status and error object.
class InferenceRoutes : public RoutesOnModels {
protected:
    // The status and the error object of an OpenAI-style error answer.
    std::pair<int, json> error_of(const httplib::Result& result) {
        // No response gives status 0, which equals no expected status, so the test fails without
        // dereferencing an empty result.
        if (!result) return {0, nullptr};
        // Parsing without exceptions gives a discarded value for a body that is not JSON. It is
        // not an object, so it is returned as it is and the comparison fails with something to
        // print.
        const json body = json::parse(result->body, nullptr, false);
        return {result->status, body.is_object() && body.contains("error") ? body["error"] : body};
    }
};

TEST_F(InferenceRoutes, ClassifyChecksLabelsBeforeAnyLoadAndPicksTheOnlyClassifier) {
    const auto script = add_media_model("sorter", ModelType::Classification);
    struct Case {
        json labels;
        std::string message;
    };
    // The messages of the label check come back behind the field's name; the empty list is refused
    // by the route with a message of its own.
    const std::vector<Case> refused = {
        {json::array(), "'labels' must contain at least one label"},
        {json::array({"a", "a"}), "'labels': duplicate label: 'a'"},
        {json::array({"a", "\t"}), "'labels': labels must not be blank"},
        {json::array({"a", "b\tc"}), "'labels': labels must not contain control characters such as newline or tab"},
        {json::array({"x\ny", " "}), "'labels': labels must not contain control characters such as newline or tab"},
    };
    for (const Case& c : refused) {
        const auto [status, error] =
            error_of(post_json("/v1/classify", json{{"model", "sorter"}, {"input", "hi"}, {"labels", c.labels}}));
        EXPECT_EQ(status, 400) << c.labels.dump();
        EXPECT_EQ(error,
                  (json{{"message", c.message}, {"type", "invalid_request_error"}, {"code", "invalid_argument"}}))
            << c.labels.dump();
    }
    // Four faults of shape: a blank input, a top_k below 1, a fractional top_k and a label that is
    // not a string.
    for (const json& body :
         {json{{"model", "sorter"}, {"input", "  "}}, json{{"model", "sorter"}, {"input", "x"}, {"top_k", 0}},
          json{{"model", "sorter"}, {"input", "x"}, {"top_k", 2.5}},
          json{{"model", "sorter"}, {"input", "x"}, {"labels", {1}}}}) {
        EXPECT_EQ(error_of(post_json("/v1/classify", body)).second["code"], "invalid_argument") << body.dump();
    }
    // The count covers the refusals above, so a bad request does not cost a model load.
    EXPECT_EQ(script->loads, 0) << "nothing was loaded for a refusal";
    // The classifier is known but not loaded, so there is none to fall back on when the request
    // names no model.
    const auto [none_status, none] = error_of(post_json("/v1/classify", json{{"input", "hi"}}));
    EXPECT_EQ(none_status, 400);
    EXPECT_EQ(
        none["message"],
        "No 'model' specified and no single classification model is loaded (load one, or name it in the request)");
    const auto [kind_status, kind] = error_of(post_json("/v1/classify", json{{"model", "painter"}, {"input", "hi"}}));
    EXPECT_EQ(kind_status, 400);
    EXPECT_EQ(kind["message"], "model 'painter' is not a classification model (it has no 'classification' label)");

    // Named: loaded on the way; the labels and a whole top_k reach the backend as sent ("text" is "input").
    const auto named =
        post_json("/v1/classify",
                  json{{"model", "sorter"}, {"text", "hi"}, {"labels", json::array({"b", " b"})}, {"top_k", 3.0}});
    ASSERT_EQ(named->status, 200) << named->body;
    EXPECT_EQ(json::parse(named->body),
              (json{{"object", "classification"}, {"model", "sorter"}, {"labels", {{"a", 0.75}, {"b", 0.25}}}}));
    // Compared as text because 3 and 3.0 are equal as JSON numbers. It shows that the whole 3.0
    // was turned into an integer.
    EXPECT_EQ(script->last_request()["top_k"].dump(), "3");
    // The labels "b" and " b" stay distinct and untrimmed.
    EXPECT_EQ(script->last_request()["labels"], json::array({"b", " b"}));
    EXPECT_EQ(script->last_request()["input"], "hi");
    // Unnamed: the one loaded classifier, without another load.
    const auto unnamed = post_json("/v1/classify", json{{"input", "hi"}});
    EXPECT_EQ(json::parse(unnamed->body)["model"], "sorter");
    // Still one load: the unnamed request used the model that the named one had loaded.
    EXPECT_EQ(script->loads, 1);
}

TEST_F(InferenceRoutes, ClassifyAnswersBackendErrorsWithTheirStatusAndOddAnswersAs500) {
    const auto script = add_media_model("sorter", ModelType::Classification);
    struct Case {
        json reply;
        int status;
        json body;  // null: the reply itself
    };
    // The fixed answer for a reply that is neither an error nor a usable result, such as labels in
    // an array or a reply that is no object.
    const json unexpected = {
        {"error",
         {{"message", "Classification backend returned an unexpected response"}, {"type", "classification_error"}}}};
    // A numeric status_code that is an error status is used as it stands, like 422. One that is
    // present but unusable, 200 or the string "400", gives 502. Without one, the type or the code
    // decides, giving 404, 400 or 409, and an error with none of these gives 500. On success,
    // truncated is passed on as a boolean and dropped when it is the string "yes".
    const std::vector<Case> cases = {
        {{{"error", {{"message", "too long"}, {"status_code", 422}}}}, 422, nullptr},
        {{{"error", {{"message", "odd"}, {"status_code", 200}}}}, 502, nullptr},
        {{{"error", {{"message", "odd"}, {"status_code", "400"}}}}, 502, nullptr},
        {{{"error", {{"message", "gone"}, {"type", "model_not_loaded"}}}}, 404, nullptr},
        {{{"error", {{"message", "no"}, {"type", "invalid_request_error"}}}}, 400, nullptr},
        {{{"error", {{"message", "busy"}, {"code", "slots_pinned_error"}}}}, 409, nullptr},
        {{{"error", {{"message", "boom"}}}}, 500, nullptr},
        {{{"labels", json::array({"a", "b"})}}, 500, unexpected},
        {json::array(), 500, unexpected},
        {{{"labels", {{"a", 1.0}}}, {"truncated", "yes"}},
         200,
         {{"object", "classification"}, {"model", "sorter"}, {"labels", {{"a", 1.0}}}}},
        {{{"labels", {{"a", 1.0}}}, {"truncated", true}},
         200,
         {{"object", "classification"}, {"model", "sorter"}, {"labels", {{"a", 1.0}}}, {"truncated", true}}},
    };
    for (const Case& c : cases) {
        // The reply is read when the request arrives, so one loaded model serves the whole table.
        script->classify_reply = c.reply;
        const auto result = post_json("/v1/classify", json{{"model", "sorter"}, {"input", "hi"}});
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, c.status) << c.reply.dump();
        // An error object passes to the client unchanged even where its status had to be replaced.
        EXPECT_EQ(json::parse(result->body), c.body.is_null() ? c.reply : c.body) << c.reply.dump();
    }
}

TEST_F(InferenceRoutes, AudioGenerationsAnswerTheAudioWithItsTypeOrThePartsErrors) {
    const auto script = add_media_model("music", ModelType::AudioGeneration);
    const auto song =
        post_json("/v1/audio/generations", json{{"model", "music"}, {"prompt", "drums"}, {"duration", 5}});
    ASSERT_EQ(song->status, 200) << song->body;
    EXPECT_EQ(song->get_header_value("Content-Type"), "audio/wav");
    EXPECT_EQ(song->body, "RIFF-audio-bytes");
    // The request reaches the backend with the same fields; no defaults are added on the way.
    EXPECT_EQ(script->last_request(), (json{{"model", "music"}, {"prompt", "drums"}, {"duration", 5}}));

    // The kind of the model is checked, and the refusal has its own code to set it apart from a
    // bad argument.
    const auto [chat_status, chat] =
        error_of(post_json("/v1/audio/generations", json{{"model", "painter"}, {"prompt", "x"}}));
    EXPECT_EQ(chat_status, 400);
    EXPECT_EQ(chat, (json{{"message", "Model 'painter' is not an audio-generation model"},
                          {"type", "invalid_request_error"},
                          {"code", "model_not_applicable"}}));
    EXPECT_EQ(
        error_of(post_json("/v1/audio/generations", json{{"model", "music"}, {"prompt", "x"}, {"response_format", 5}}))
            .second["code"],
        "invalid_argument");
    // The list of formats belongs to the model, so mp3 is refused here for this model and not for
    // the route as a whole. This error carries no code.
    script->speech_formats = {"wav"};
    const auto [format_status, format] = error_of(
        post_json("/v1/audio/generations", json{{"model", "music"}, {"prompt", "x"}, {"response_format", "mp3"}}));
    EXPECT_EQ(format_status, 400);
    EXPECT_EQ(format, (json{{"message", "response_format 'mp3' is not supported by this model (supported: wav)"},
                            {"type", "invalid_request_error"}}));

    // No output at all becomes a 502. A 200 with an empty body would look like a finished song.
    script->audio_chunks = {};
    const auto [empty_status, empty] =
        error_of(post_json("/v1/audio/generations", json{{"model", "music"}, {"prompt", "x"}}));
    EXPECT_EQ(empty_status, 502);
    EXPECT_EQ(empty, (json{{"message",
                            "Generation failed: the backend produced no output (it likely crashed or ran out of "
                            "GPU memory). Check the server logs."},
                           {"type", "backend_error"}}));
    // The error event is split over two chunks, so it is recognised only once the pieces are
    // joined. Its type gives the 404, and the content type changes from audio to JSON.
    script->audio_chunks = {"data: ", R"({"error": {"message": "not here", "type": "model_not_loaded"}})"};
    const auto gone = post_json("/v1/audio/generations", json{{"model", "music"}, {"prompt", "x"}});
    EXPECT_EQ(gone->status, 404);
    EXPECT_EQ(gone->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(json::parse(gone->body), (json{{"error", {{"message", "not here"}, {"type", "model_not_loaded"}}}}));
}

TEST_F(InferenceRoutes, MeshesComeFromTheTrellisStandInAndImagesAreCheckedFirst) {
    // Just a header, which is enough for a check that looks at the signature.
    const std::string png = utils::base64_encode(testing::png_header(2, 2));
    // The image is accepted as bare base64 and as a data URL.
    for (const std::string& image : {png, "data:image/png;base64," + png}) {
        const auto mesh = post_json("/v1/3d/generations",
                                    json{{"model", "sculptor"}, {"image", image}, {"resolution", "1024"}, {"seed", 7}});
        ASSERT_EQ(mesh->status, 200) << mesh->body;
        EXPECT_EQ(mesh->get_header_value("Content-Type"), "model/gltf-binary");
        // A binary glTF file begins with these four bytes.
        EXPECT_TRUE(mesh->body.starts_with("glTF"));
    }
    // The request reaches the backend as it came, the data URL's prefix included.
    EXPECT_EQ(media_.requests("trellis").size(), 2u);
    // Two requests but one launch: the second went to the child that was already running.
    EXPECT_EQ(media_.launches("trellis").size(), 1u);

    // The check has two stages with a message each: first whether the text is base64, then whether
    // the decoded bytes begin like a known image.
    const std::string not_base64 = "'image' must be base64 data or a base64 data: URL";
    const std::string unsupported = "'image' is not a supported format (expected PNG, JPEG, BMP, or GIF)";
    struct Case {
        std::string image;
        std::string message;
    };
    // The prefix is matched by case, so "Data:" is read as base64 and fails at its colon. A space
    // within the data and the URL alphabet's "-" and "_" fail as well. WebP and TIFF signatures
    // decode but are not accepted, and a single "Q" carries 6 bits, too few for one byte. The
    // explicit lengths 16 and 4 keep the zero bytes inside the strings.
    const std::vector<Case> cases = {
        {"data:image/png;base64", "'image' data URL is missing its base64 payload"},
        {"data:image/png;base64,", not_base64},
        {"Data:image/png;base64," + png, not_base64},
        {png.substr(0, 8) + " " + png.substr(8), not_base64},
        {"", not_base64},
        {"a-b_", not_base64},
        {utils::base64_encode(std::string("RIFF\x10\0\0\0WEBPVP8 ", 16)), unsupported},
        {utils::base64_encode(std::string("II*\0", 4)), unsupported},
        {"Q", unsupported},
    };
    for (const Case& c : cases) {
        const auto [status, error] =
            error_of(post_json("/v1/3d/generations", json{{"model", "sculptor"}, {"image", c.image}}));
        EXPECT_EQ(status, 400) << c.image;
        EXPECT_EQ(error, (json{{"message", c.message}, {"type", "invalid_request_error"}})) << c.image;
    }
    for (const json& bad :
         {json{{"resolution", 768}}, json{{"response_format", "obj"}}, json{{"uv", "sphere"}}, json{{"seed", "7"}}}) {
        // A good request with one field replaced, so the refusal can come from that field alone. A
        // seed of 7 passes above, while the string "7" does not.
        json body = {{"model", "sculptor"}, {"image", png}};
        body.update(bad);
        EXPECT_EQ(error_of(post_json("/v1/3d/generations", body)).second["code"], "invalid_argument") << bad.dump();
    }

    // A model that makes no meshes is refused before it loads, so nothing is evicted for it.
    const auto music = add_media_model("music", ModelType::AudioGeneration);
    const auto [kind_status, kind] =
        error_of(post_json("/v1/3d/generations", json{{"model", "music"}, {"image", png}}));
    EXPECT_EQ(kind_status, 400);
    EXPECT_EQ(kind, (json{{"message", "Model 'music' is not a 3D-generation model"},
                          {"type", "invalid_request_error"},
                          {"code", "model_not_applicable"}}));
    EXPECT_EQ(music->loads, 0);
    // sculptor, loaded by the requests above, is still there after the refusal.
    EXPECT_TRUE(router_->is_model_loaded("sculptor"));

    // Images the check passes reach the backend unchanged: base64 broken into lines, and three characters
    // that decode to "BM", a BMP's signature.
    const auto silent = add_media_model("blob", ModelType::Mesh);
    // Line breaks are tolerated where the space above was not. "Qk0" holds 18 bits, of which the
    // first 16 are 0x42 and 0x4D, so missing padding is tolerated too.
    for (const std::string& image : {png.substr(0, 8) + "\r\n" + png.substr(8), std::string("Qk0")}) {
        const auto mesh = post_json("/v1/3d/generations", json{{"model", "blob"}, {"image", image}});
        EXPECT_EQ(mesh->status, 200) << mesh->body;
        EXPECT_EQ(silent->last_request()["image"], image);
    }
    // A mesh model that writes nothing, or only an error event.
    silent->audio_chunks = {};
    EXPECT_EQ(error_of(post_json("/v1/3d/generations", json{{"model", "blob"}, {"image", png}})),
              (std::pair{502, json{{"message",
                                    "Generation failed: the backend produced no output (it likely crashed or ran "
                                    "out of GPU memory). Check the server logs."},
                                   {"type", "backend_error"}}}));
    // Here the status lies under details and not beside the message, and it is still found: 413.
    silent->audio_chunks = {R"(data: {"error": {"message": "too big", "details": {"status_code": 413}}})"};
    const auto big = post_json("/v1/3d/generations", json{{"model", "blob"}, {"image", png}});
    EXPECT_EQ(big->status, 413);
    EXPECT_EQ(json::parse(big->body)["error"]["message"], "too big");
}

TEST_F(InferenceRoutes, SoundAndMusicComeFromTheThinkSoundAndAceStepChildren) {
    const auto sound =
        post_json("/v1/audio/generations", json{{"model", "foley"}, {"prompt", "rain"}, {"duration", 0.5}});
    ASSERT_EQ(sound->status, 200) << sound->body;
    EXPECT_EQ(sound->get_header_value("Content-Type"), "audio/wav");
    EXPECT_TRUE(sound->body.starts_with("RIFF"));
    // The prompt is sent under two names, as caption and as description, and the duration goes
    // along unchanged.
    EXPECT_EQ(media_.requests("ts-server").at(0)["json"],
              (json{{"caption", "rain"}, {"description", "rain"}, {"duration", 0.5}}));

    const auto song =
        post_json("/v1/audio/generations", json{{"model", "composer"}, {"prompt", "piano"}, {"lyrics", "la"}});
    ASSERT_EQ(song->status, 200) << song->body;
    EXPECT_TRUE(song->body.starts_with("RIFF"));
    // Set after the first song has succeeded, so the failure strikes the next submission.
    media_.set_faults({{{"service", "ace-server"}, {"path", "/synth"}, {"status", 503}, {"body", "busy"}}});
    const auto [status, error] =
        error_of(post_json("/v1/audio/generations", json{{"model", "composer"}, {"prompt", "x"}}));
    // The child's 503 is not passed on as the status; the client gets a 500 and finds the 503 in
    // the message.
    EXPECT_EQ(status, 500);
    EXPECT_EQ(error, (json{{"message", "synth submit failed (HTTP 503)"}, {"type", "backend_error"}}));
}

TEST_F(InferenceRoutes, AMeshRequestWithoutAnImageStringIsRefusedInTheRoutesFormat) {
    // Missing, a number and null: three ways of not being a string, which get the same kind of
    // answer.
    for (const json& body : {json{{"model", "sculptor"}}, json{{"model", "sculptor"}, {"image", 5}},
                             json{{"model", "sculptor"}, {"image", nullptr}}}) {
        const auto [status, error] = error_of(post_json("/v1/3d/generations", body));
        EXPECT_EQ(status, 400) << body;
        EXPECT_EQ(error["type"], "invalid_request_error") << error;
        EXPECT_TRUE(error["message"].get<std::string>().find("image") != std::string::npos) << error;
    }
    EXPECT_TRUE(media_.requests("trellis").empty()) << "nothing reached the child";
}

}  // namespace
}  // namespace nimbo
