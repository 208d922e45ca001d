// Media in and out of job steps: image inputs as base64 or data URIs, image
// results measured from their base64, streamed media gathered under the
// per-operation limit with the backend's errors sniffed from it, and audio
// format refusals.

#include "server/services/job_ops/job_media_io.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/jobs/job_error.h"
#include "server/services/audio_formats.h"
#include "server/utils/http/client_probe.h"
#include "tests/support/job_error_of.h"

namespace nimbo::jobs {
namespace {

using json = nlohmann::json;

using testing::job_error_of;

// Edit mode is the `true` argument. It keeps `image` and `mask` as given and adds the payload, a
// file name and, for the image, the type read from the URI. The mask gets no content type, and the
// default names end in .png even though both URIs say image/jpeg.
TEST(JobMediaInput, EditModeFillsDataFilenameAndContentTypeFromDataUris) {
    json params = {{"image", "data:image/jpeg;base64,SlBH"}, {"mask", "data:image/jpeg;base64,TUFTSw=="}};
    normalize_image_inputs(params, true);
    EXPECT_EQ(params, json({{"image", "data:image/jpeg;base64,SlBH"},
                            {"image_data", "SlBH"},
                            {"image_content_type", "image/jpeg"},
                            {"image_filename", "image.png"},
                            {"mask", "data:image/jpeg;base64,TUFTSw=="},
                            {"mask_data", "TUFTSw=="},
                            {"mask_filename", "mask.png"}}));

    // An `image` without the "data:" prefix is copied to image_data as it is. The defaults fill
    // gaps, so a name or content type the caller gave is not overwritten.
    json bare = {{"image", "UE5H"}, {"image_filename", "mine.png"}, {"image_content_type", "image/webp"}};
    normalize_image_inputs(bare, true);
    EXPECT_EQ(bare["image_data"], "UE5H");
    EXPECT_EQ(bare["image_filename"], "mine.png") << "a given name stays";
    EXPECT_EQ(bare["image_content_type"], "image/webp");

    // A given image_data wins and is only stripped.
    json both = {{"image", "data:image/gif;base64,R0lG"}, {"image_data", "data:image/png;base64,UE5H"}};
    // The whole object is compared to show what is not added: with image_data present, neither a
    // file name nor a content type is derived from the gif URI in `image`.
    normalize_image_inputs(both, true);
    EXPECT_EQ(both, json({{"image", "data:image/gif;base64,R0lG"}, {"image_data", "UE5H"}}));

    // ";base64" followed by another parameter counts, and the type keeps that parameter.
    json parameter = {{"image", "data:image/png;base64;x=1,UE5H"}};
    normalize_image_inputs(parameter, true);
    EXPECT_EQ(parameter["image_content_type"], "image/png;x=1");
    EXPECT_EQ(parameter["image_data"], "UE5H");

    // Params that are not an object pass through untouched, even when an element looks like a data
    // URI that would be refused under `image`.
    json not_object = json::array({"data:image/png,x"});
    normalize_image_inputs(not_object, true);
    EXPECT_EQ(not_object, json::array({"data:image/png,x"}));
}

TEST(JobMediaInput, DataUrisThatAreNotBase64AreRefusedWithTheirLabel) {
    // In turn: no base64 marker, another parameter in its place, no comma, an empty header, a
    // parameter that merely begins with "base64", and such a parameter ahead of a real ";base64".
    // All six must be refused, so a plain search for the text ";base64" is not enough.
    for (const std::string value :
         {"data:image/png,UE5H", "data:text/plain;charset=utf-8,hello", "data:image/png;base64", "data:,x",
          "data:image/png;base64x,UE5H", "data:;base64x;base64,UE5H"}) {
        for (const char* key : {"image", "mask"}) {
            json params = {{key, value}};
            // The key opens the message, so the job's creator can tell which of the two inputs was
            // bad.
            EXPECT_EQ(job_error_of([&] { normalize_image_inputs(params, true); }),
                      std::make_pair(400, std::string(key) + " must be base64 or a base64 data URI"))
                << key << " " << value;
        }
        // Plain mode reads image_data when there is no `image`, so the same values must fail on
        // that path too. The status alone is compared here.
        json plain = {{"image_data", value}};
        EXPECT_EQ(job_error_of([&] { normalize_image_inputs(plain, false); }).first, 400) << value;
    }
    // Text without the "data:" prefix is not checked against the base64 alphabet; a malformed
    // payload gets past this step.
    EXPECT_EQ(strip_image_data_uri("not base64 at all", "image"), "not base64 at all") << "taken as it is";
    // The media type may be empty as long as ";base64" is there, unlike "data:,x" above.
    EXPECT_EQ(strip_image_data_uri("data:;base64,QQ==", "image"), "QQ==");
}

// Plain mode, the `false` argument, leaves its result in `image`. The precedence is the reverse of
// edit mode: here a given `image` wins over image_data, and image_data stays as it came, its data
// URI prefix included.
TEST(JobMediaInput, PlainModeStripsImageOrMakesItFromImageData) {
    json from_data = {{"image_data", "data:image/png;base64,UE5H"}};
    normalize_image_inputs(from_data, false);
    EXPECT_EQ(from_data, json({{"image", "UE5H"}, {"image_data", "data:image/png;base64,UE5H"}}));
    json image = {{"image", "data:image/png;base64,UE5H"}, {"image_data", "ignored"}};
    normalize_image_inputs(image, false);
    EXPECT_EQ(image["image"], "UE5H");
    EXPECT_EQ(image["image_data"], "ignored");
}

TEST(JobMediaInput, ParseDataUriReportsTypeAndBase64) {
    std::string type = "kept";
    bool base64 = true;
    // Without a "data:" prefix the text comes back whole and the type is left at its old value,
    // while the flag is written: it starts as true here so that the change to false shows.
    EXPECT_EQ(parse_data_uri("UE5H", &type, &base64), "UE5H");
    EXPECT_EQ(type, "kept");
    EXPECT_FALSE(base64);
    EXPECT_EQ(parse_data_uri("data:image/png;base64,UE5H", &type, &base64), "UE5H");
    EXPECT_EQ(type, "image/png");
    EXPECT_TRUE(base64);
    // The flag pointer may be null. The header ends at the first comma, so later commas belong to
    // the data: "a,b" survives.
    EXPECT_EQ(parse_data_uri("data:image/png,a,b", &type, nullptr), "a,b");
    EXPECT_EQ(type, "image/png");
}

TEST(JobMediaOutput, BackendErrorMessagesAndImageErrors) {
    // The message is taken from error.message when that is a string, then from `error` itself when
    // that is a string. Any other shape, such as an empty object, a number or a reply that is not
    // an object, gives the fallback.
    EXPECT_EQ(backend_error_message({{"error", {{"message", "m"}}}}, "f"), "m");
    EXPECT_EQ(backend_error_message({{"error", "s"}}, "f"), "s");
    EXPECT_EQ(backend_error_message({{"error", json::object()}}, "f"), "f");
    EXPECT_EQ(backend_error_message({{"error", {{"message", 3}}}}, "f"), "f");
    EXPECT_EQ(backend_error_message("error", "f"), "f");
    EXPECT_EQ(job_error_of([] {
                  collect_image_output({{"error", {{"message", "no GPU"}}}}, "image_edits");
              }),
              std::make_pair(424, std::string("no GPU")));
    // The presence of the `error` key decides, not its value: a null error still fails the step,
    // with the operation's name in the fallback message.
    EXPECT_EQ(job_error_of([] {
                  collect_image_output({{"error", nullptr}}, "image_edits");
              }),
              std::make_pair(424, std::string("image_edits failed")));
}

TEST(JobMediaOutput, ImageSizesComeFromBase64LengthsAndTheLimitIsInclusive) {
    const ojson one = collect_image_output({{"data", {{{"b64_json", "QUJDREVGRw=="}}}}, {"created", 1}}, "op");
    // The size is computed from the text length: 12 characters stand for 9 bytes, less 2 for the
    // padding, which is 7. The input is plain json, hence the sorted keys; `size` is appended
    // afterwards to an ordered object.
    EXPECT_EQ(one.dump(), R"({"created":1,"data":[{"b64_json":"QUJDREVGRw=="}],"size":7})") << "keys sorted, size last";
    // A reply with no images has no `size` at all, rather than a size of 0.
    EXPECT_FALSE(collect_image_output({{"data", json::array()}}, "op").contains("size"));

    // Two images that decode to the limit together, then one byte more.
    const std::string exact_first((kMediaOutputLimit - 2) / 3 * 4, 'A');                      // decodes to limit - 2
    // In numbers: (8388608 - 2) / 3 is 2796202 groups of 4 characters, which decode to 8388606
    // bytes. "QUI=" adds 3 - 1 = 2 and reaches 8388608 exactly, so the limit applies to the sum
    // over all images and not to each one.
    const json at_limit = {{"data", {{{"b64_json", exact_first}}, {{"b64_json", "QUI="}}}}};  // + 2
    EXPECT_EQ(collect_image_output(at_limit, "image_generations")["size"], kMediaOutputLimit);
    // "QUJD" has no padding and decodes to 3 bytes, for a total of 8388609.
    const json over = {{"data", {{{"b64_json", exact_first}}, {{"b64_json", "QUJD"}}}}};  // + 3
    EXPECT_EQ(job_error_of([&] { collect_image_output(over, "image_generations"); }),
              std::make_pair(413, std::string("image_generations output exceeds the job media output limit of "
                                              "8388608 bytes")));
}

// A producer writing the chunks while the sink takes them; what it saw.
struct Producer {
    // Written to the sink in this order, one write per entry, so a test chooses where the stream
    // is cut.
    std::vector<std::string> chunks;
    std::size_t written = 0;  // chunks the sink accepted
    bool stopped = false;     // a write answered false
    // The address of the flag handed over in the call record, noted when the producer runs and
    // compared by identity later.
    std::atomic<bool>* cancel_seen = nullptr;

    // The returned function captures `this`, so the Producer has to outlive the collecting call.
    // The counters are read from the same object afterwards.
    MediaProducer operator()() {
        return [this](httplib::DataSink& sink, const CallRecord& call) {
            cancel_seen = call.cancel.cancelled;
            for (const std::string& chunk : chunks) {
                // The first refusal ends the run without done(). A chunk that is refused is not
                // counted in `written`, which is what the expected counts below rely on.
                if (!sink.is_writable() || !sink.write(chunk.data(), chunk.size())) {
                    stopped = true;
                    return;
                }
                ++written;
            }
            sink.done();
        };
    }
};

TEST(JobMediaOutput, StreamedMediaIsCollectedUpToTheLimitInclusive) {
    std::atomic<bool> cancel{false};
    const std::string mib(1 << 20, 'x');
    // Eight chunks of 1 MiB make 8388608 bytes, exactly the limit, and must still be accepted.
    Producer exact{std::vector<std::string>(8, mib)};
    const ojson result =
        collect_streamed_media("audio_speech", cancel, exact(), {.content_type = "audio/wav", .format = "wav"});
    EXPECT_EQ(result["size"], kMediaOutputLimit);
    // 8388608 is not a multiple of 3: 2796202 full groups give 11184808 characters, and the 2
    // bytes left over take one more padded group of 4.
    EXPECT_EQ(result["data"].get<std::string>().size(), kMediaOutputLimit / 3 * 4 + 4);
    EXPECT_FALSE(result.contains("headers"));
    EXPECT_EQ(exact.cancel_seen, &cancel) << "the job's flag is the call's request-cancel flag";

    // The ninth chunk, a single byte, crosses the limit. Its write is refused, so "never" is not
    // offered and `written` stays at 8.
    Producer over{{mib, mib, mib, mib, mib, mib, mib, mib, "y", "never"}};
    EXPECT_EQ(
        job_error_of([&] {
            collect_streamed_media("audio_speech", cancel, over(), {.content_type = "audio/wav", .format = "wav"});
        }),
        std::make_pair(413, std::string("audio_speech output exceeds the job media output limit of 8388608 bytes")));
    EXPECT_TRUE(over.stopped);
    EXPECT_EQ(over.written, 8u);
}

TEST(JobMediaOutput, BackendErrorsInTheStreamStopTheProducer) {
    std::atomic<bool> cancel{false};
    struct Case {
        std::vector<std::string> chunks;
        std::pair<int, std::string> failure;
        // Chunks accepted before the refusal. 0 means the error was recognised inside the very
        // first write, before the producer could go on.
        std::size_t written;
    };
    // The rows cover a JSON body after leading blanks, server-sent events with the error in the
    // first or a later event, a body split over two chunks, and no output. In the "later" rows an
    // event line is itself cut between chunks 2 and 3, so lines have to be joined across writes;
    // chunk 3 completes the error and is refused, leaving 2 accepted.
    const std::vector<Case> cases = {
        {{"\r\n {\"error\": {\"message\": \"voice not found\"}}", "RIFF"}, {424, "voice not found"}, 0},
        {{"data: {\"error\": \"first event\"}\n\n"}, {424, "first event"}, 0},
        // The blank after the field's colon is the writer's choice.
        {{"data:{\"error\": \"no blank\"}\n\n"}, {424, "no blank"}, 0},
        {{"event:audio\ndata:{\"a\": 1}\n\n", "data:{\"a\"", ": 2}\r\ndata:{\"error\": \"later, no blank\"}\n", "more"},
         {424, "later, no blank"},
         2},
        {{"event: audio\ndata: {\"a\": 1}\n\n", "data: {\"a\"", ": 2}\r\ndata: {\"error\": \"later\"}\n", "more"},
         {424, "later"},
         2},
        {{"{\"error\": ", "\"split\"}"}, {424, "split"}, 2},
        {{"{\"error\": {}}"}, {424, "audio_generations failed"}, 0},
        {{}, {502, "audio_generations produced no output"}, 0},
        {{"", ""}, {502, "audio_generations produced no output"}, 2},
    };
    for (const Case& c : cases) {
        // In the "split" row both chunks are accepted and the step still fails with 424, so an
        // error that is incomplete in the first chunk has to be found in what was gathered. Two
        // empty chunks are accepted too, yet count as no output.
        Producer producer{c.chunks};
        EXPECT_EQ(job_error_of([&] {
                      collect_streamed_media("audio_generations", cancel, producer(),
                                             {.content_type = "audio/wav", .format = "wav"});
                  }),
                  c.failure)
            << json(c.chunks).dump();
        EXPECT_EQ(producer.written, c.written) << json(c.chunks).dump();
    }
    // A JSON chunk without "error", or a large one, is media like any other.
    Producer fine{{"{\"glTF\": 2}", std::string(70000, '{')}};
    // 11 bytes of JSON and 70000 braces give 70011: nothing is dropped by the search for errors.
    EXPECT_EQ(collect_streamed_media("model_3d_generations", cancel, fine(),
                                     {.content_type = "model/gltf-binary", .format = "glb"})["size"],
              70011u);
}

TEST(JobMediaOutput, AnInterruptionWinsAndStopsTheProducer) {
    std::atomic<bool> cancel{false};
    bool second_write = true;
    // The flag is raised between two writes. The second carries a backend error, so 424 "x" would
    // be the answer if the interruption were not looked at first; its refused write is how a
    // producer learns to stop.
    const MediaProducer producer = [&](httplib::DataSink& sink, const CallRecord&) {
        sink.write("RIFF", 4);
        cancel = true;
        second_write = sink.write("{\"error\": \"x\"}", 14);
    };
    EXPECT_EQ(job_error_of([&] {
                  collect_streamed_media("audio_speech", cancel, producer,
                                         {.content_type = "audio/wav", .format = "wav"});
              }),
              std::make_pair(499, std::string("interrupted")));
    EXPECT_FALSE(second_write);
}

TEST(JobMediaOutput, TheResultCarriesTypeFormatAndHeadersWhenGiven) {
    std::atomic<bool> cancel{false};
    Producer pcm{{std::string("\x01\x02\x03", 3)}};
    const ojson result = collect_streamed_media(
        "audio_speech", cancel, pcm(),
        {.content_type = "audio/pcm", .format = "pcm", .headers = {{"X-Sample-Rate", "24000"}, {"X-Channels", "1"}}});
    // The key order is part of the expectation, with `headers` last. The headers themselves come
    // out sorted by name, although X-Sample-Rate was given first.
    EXPECT_EQ(result.dump(), R"({"data":"AQID","mime_type":"audio/pcm","size":3,"response_format":"pcm",)"
                             R"("headers":{"X-Channels":"1","X-Sample-Rate":"24000"}})");
}

// A selection that failed: `error` is set and there is no content type. An empty `error`, as in
// the first check below, means the format was accepted.
AudioFormatSelection refusal(const std::string& format, const std::string& error) {
    return {.format = format, .content_type = {}, .headers = {}, .error = error};
}

TEST(JobMediaOutput, AudioFormatRefusalsNameTheFormat) {
    check_audio_format(AudioFormatSelection{.format = "wav", .content_type = "audio/wav", .headers = {}, .error = {}});
    // This message does not name the format, so it is appended in quotes. The next one already
    // contains 'flac' and has to come through unchanged, without a second mention.
    EXPECT_EQ(job_error_of([] { check_audio_format(refusal("xyz", "Unsupported audio format requested")); }),
              std::make_pair(400, std::string("Unsupported audio format requested: 'xyz'")));
    const std::string quoted = "response_format 'flac' is not supported by this model (supported: wav)";
    EXPECT_EQ(job_error_of([&] { check_audio_format(refusal("flac", quoted)); }), std::make_pair(400, quoted));
}

TEST(JobJsonForms, ConversionsKeepValuesAndChangeOnlyTheOrder) {
    // 18446744073709551615 is the largest unsigned 64-bit value; it would lose digits if a
    // conversion went through a double or a signed integer. The object inside the array shows that
    // nested values are converted too.
    const ojson ordered =
        ojson::parse(R"({"z": [1, -2, 3.5, true, null, {"b": 1, "a": 18446744073709551615}], "a": "x"})");
    const json plain = to_plain(ordered);
    EXPECT_EQ(plain.dump(), R"({"a":"x","z":[1,-2,3.5,true,null,{"a":18446744073709551615,"b":1}]})");
    // Converting back does not bring the first order back: plain json has sorted the keys, and
    // to_ordered keeps them as it finds them.
    EXPECT_EQ(to_ordered(plain).dump(), plain.dump());
}

}  // namespace
}  // namespace nimbo::jobs
