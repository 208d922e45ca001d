// The realtime audio buffer and its speech detector.

#include "server/services/realtime/streaming_audio_buffer.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "server/utils/json/json_file.h"

namespace nimbo::realtime {
namespace {

// append() takes base64 text, so the tests build raw 16-bit PCM bytes and encode them here. Byte
// counts in the tests are therefore twice the sample counts they lead to.
std::string b64(const std::string& bytes) { return utils::base64_encode(bytes); }

// Reads a little-endian 32-bit header field by starting at the highest byte and shifting down to
// the lowest. The bytes A4 3E 00 00 give 0x3EA4, which is 16036. The cast to unsigned char keeps a
// byte of 0x80 or more from being sign-extended over the higher bits. The caller must leave four
// readable bytes at the offset.
uint32_t u32_at(const std::string& bytes, size_t at) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

TEST(StreamingAudioBuffer, DecodesLittleEndianSamplesAndDropsAnOddByte) {
    StreamingAudioBuffer buffer;
    EXPECT_EQ(buffer.append(""), AudioAppend::Appended);
    EXPECT_TRUE(buffer.empty());
    buffer.append(b64(std::string("\x01", 1)));
    EXPECT_EQ(buffer.sample_count(), 0u);
    // The lone byte of the append before must not be carried over: if it were, these three bytes
    // would complete two samples, the first 0x3401. Instead 34 12 becomes 0x1234 = 4660 and the
    // trailing FF is dropped in turn.
    buffer.append(b64(std::string("\x34\x12\xff", 3)));
    EXPECT_EQ(buffer.sample_count(), 1u);
    buffer.append(b64(std::string("\xff\xff", 2)));
    buffer.append("not base64 at all!");  // decodes what comes before the first foreign character
    // Asks for the first two samples only, so whatever the malformed append added after them does
    // not matter here.
    const std::vector<float> samples = buffer.samples_float(0, 2);
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_FLOAT_EQ(samples[0], 4660.0f / 32768.0f);
    EXPECT_FLOAT_EQ(samples[1], -1.0f / 32768.0f);
}

TEST(StreamingAudioBuffer, DurationAndRecentSamplesCountWholeMilliseconds) {
    StreamingAudioBuffer buffer;
    buffer.append(b64(std::string(30, '\0')));
    // At 16 samples per millisecond, 15 samples round down to 0; the one sample added next
    // completes the first millisecond.
    EXPECT_EQ(buffer.duration_ms(), 0);  // 15 samples
    buffer.append(b64(std::string(2, '\0')));
    EXPECT_EQ(buffer.duration_ms(), 1);
    // Without the clear, the 16 samples from above would be counted in the exact sizes below.
    buffer.clear();
    buffer.append(b64(std::string(2000, '\0')));
    // 100 ms would be 1600 samples, but only 1000 are held, so the result is shorter rather than
    // padded. After the next append 5000 are held and the full 1600 come back.
    EXPECT_EQ(buffer.recent_samples_float(100).size(), 1000u);
    buffer.append(b64(std::string(8000, '\0')));
    EXPECT_EQ(buffer.recent_samples_float(100).size(), 1600u);
    // The arguments are a start and a count. Only 100 of the 5000 samples lie past 4900, so the
    // range is cut at the end of the buffer.
    EXPECT_EQ(buffer.samples_float(4900, 1600).size(), 100u);
}

TEST(StreamingAudioBuffer, WavIsHeaderAndSamplesPaddedToTheMinimum) {
    StreamingAudioBuffer buffer;
    const std::string empty = buffer.get_wav(500);
    // The minimum of 500 ms is 8000 samples, or 16000 bytes, after a 44-byte header. An empty
    // buffer still gives a complete file of silence.
    EXPECT_EQ(empty.size(), 44u + 16000u);
    buffer.append(b64(std::string(200, '\x07')));
    const std::string wav = buffer.get_wav(500);
    ASSERT_EQ(wav.size(), 44u + 16000u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    // The RIFF size leaves out its own first 8 bytes: 44 + 16000 - 8 = 16036. The sizes in the
    // header must include the padding, or a reader would stop at the 200 real bytes.
    EXPECT_EQ(u32_at(wav, 4), 16036u);
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32_at(wav, 16), 16u);
    EXPECT_EQ(u32_at(wav, 24), 16000u);
    // Bytes per second: 16000 samples of 2 bytes on one channel.
    EXPECT_EQ(u32_at(wav, 28), 32000u);
    EXPECT_EQ(wav.substr(36, 4), "data");
    EXPECT_EQ(u32_at(wav, 40), 16000u);
    EXPECT_EQ(wav.substr(44, 200), std::string(200, '\x07'));
    // The silence goes after the audio, so the real samples keep their position: 44 + 200 = 244 is
    // where the zeros begin.
    EXPECT_EQ(wav.substr(244), std::string(16000 - 200, '\0'));
    EXPECT_EQ(buffer.sample_count(), 100u);  // exporting removes nothing

    // 200 + 19800 bytes are 10000 samples, or 625 ms. That is past the minimum, so no padding is
    // added.
    buffer.append(b64(std::string(19800, '\x01')));
    EXPECT_EQ(buffer.get_wav(500).size(), 44u + 20000u);  // nothing cut
}

TEST(StreamingAudioBuffer, ABoundRefusesAudioPastIt) {
    StreamingAudioBuffer buffer(10);
    EXPECT_EQ(buffer.append(b64(std::string(16, '\0'))), AudioAppend::Appended);
    // The bound counts samples, not bytes. Three samples on top of 8 would make 11, so the whole
    // chunk is refused and none of it is kept. The two samples appended afterwards reach exactly
    // 10, which is still allowed.
    EXPECT_EQ(buffer.append(b64(std::string(6, '\0'))), AudioAppend::BufferFull);
    EXPECT_EQ(buffer.sample_count(), 8u);
    EXPECT_EQ(buffer.append(b64(std::string(4, '\0'))), AudioAppend::Appended);
}

// Buffers that share a budget hold at most its bound together, past their
// own bounds too; what one clears, or holds when it goes, is free for the
// others, and the bound is the one the budget tells at each append.
TEST(StreamingAudioBuffer, BuffersSharingABudgetHoldAtMostItsBoundTogether) {
    uint64_t bound = 10;
    // The budget calls this function for its bound, and the capture by reference lets the test
    // change the bound later. The variable is declared first so that it outlives the budget and
    // the buffers.
    const auto budget = std::make_shared<AudioBudget>([&bound] { return bound; });
    StreamingAudioBuffer first(8, budget);
    // An own bound of 0 means none, so only the budget limits this buffer. It is held by pointer
    // so that the test can destroy it halfway through.
    auto second = std::make_unique<StreamingAudioBuffer>(0, budget);
    EXPECT_EQ(first.append(b64(std::string(12, '\0'))), AudioAppend::Appended);
    EXPECT_EQ(second->append(b64(std::string(6, '\0'))), AudioAppend::Appended);
    // 6 + 3 samples are held, and two more would make 11 of 10.
    EXPECT_EQ(second->append(b64(std::string(4, '\0'))), AudioAppend::BudgetFull);
    // These 3 samples break both limits: 9 is past the buffer's own 8, and 12 is past the shared
    // 10. The buffer's own bound is the one reported.
    EXPECT_EQ(first.append(b64(std::string(6, '\0'))), AudioAppend::BufferFull);
    EXPECT_EQ(budget->held(), 9u);
    EXPECT_EQ(second->sample_count(), 3u);
    first.clear();
    // Clearing the first buffer gave back its 6 samples, so 3 + 7 fills the budget exactly and
    // even one more sample is refused.
    EXPECT_EQ(second->append(b64(std::string(14, '\0'))), AudioAppend::Appended);
    EXPECT_EQ(first.append(b64(std::string(2, '\0'))), AudioAppend::BudgetFull);
    second.reset();
    EXPECT_EQ(budget->held(), 0u);
    EXPECT_EQ(first.append(b64(std::string(16, '\0'))), AudioAppend::Appended);
    EXPECT_EQ(budget->held(), 8u);
    StreamingAudioBuffer third(0, budget);
    EXPECT_EQ(third.append(b64(std::string(6, '\0'))), AudioAppend::BudgetFull);
    // A bound of 0 lifts the limit for the next append: 300 samples join the 8 already held.
    bound = 0;
    EXPECT_EQ(third.append(b64(std::string(600, '\0'))), AudioAppend::Appended);
    EXPECT_EQ(budget->held(), 308u);
}

// A WAV made for a transcription counts in the budget until it goes: a
// snapshot as a copy, a taken one as the samples it took and its padding to
// half a second; one past the bound is refused and leaves the buffer as it was.
TEST(StreamingAudioBuffer, AWavMadeForTranscriptionStaysCountedUntilItGoes) {
    const auto budget = std::make_shared<AudioBudget>([] { return uint64_t{20000}; });
    StreamingAudioBuffer buffer(0, budget);
    ASSERT_EQ(buffer.append(b64(std::string(2 * 9000, '\0'))), AudioAppend::Appended);
    std::optional<CountedWav> snapshot = buffer.snapshot_wav(500);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->wav.size(), 44u + 2 * 9000);
    // The copy is charged on top of the buffer: 9000 + 9000. A second snapshot would need 27000 of
    // the 20000 samples, so it is refused.
    EXPECT_EQ(budget->held(), 18000u);
    EXPECT_FALSE(buffer.snapshot_wav(500));
    snapshot.reset();
    EXPECT_EQ(budget->held(), 9000u);

    std::optional<CountedWav> whole = buffer.take_wav(500);
    ASSERT_TRUE(whole);
    EXPECT_TRUE(buffer.empty());
    // Taking moves the samples out of the buffer, so the charge passes to the WAV and the total
    // does not change. No padding is due, since 9000 samples are more than the 8000 of half a
    // second.
    EXPECT_EQ(budget->held(), 9000u);
    ASSERT_EQ(buffer.append(b64(std::string(2 * 100, '\0'))), AudioAppend::Appended);
    std::optional<CountedWav> padded = buffer.take_wav(500);
    ASSERT_TRUE(padded);
    EXPECT_EQ(padded->wav.size(), 44u + 2 * 8000);
    // 9000 for the first WAV plus 8000 for this one, whose 100 samples were padded with 7900.
    EXPECT_EQ(budget->held(), 17000u);
    ASSERT_EQ(buffer.append(b64(std::string(2 * 100, '\0'))), AudioAppend::Appended);
    // 17100 are held and the padding would add 7900, making 25000. The refusal must come before
    // the samples leave the buffer, or they would be lost.
    EXPECT_FALSE(buffer.take_wav(500));
    EXPECT_EQ(buffer.sample_count(), 100u);
    whole.reset();
    padded.reset();
    EXPECT_EQ(budget->held(), 100u);
}

// The default of 1600 samples is 100 ms at the 16000 Hz the tests pass in, so frame counts below
// convert directly to time.
std::vector<float> frame(bool loud, size_t samples = 1600) { return std::vector<float>(samples, loud ? 0.1f : 0.0f); }

TEST(VoiceActivityDetector, SpeechStartsAfterThreeLoudFramesAndEndsAfterTheHangoverAndSilence) {
    VoiceActivityDetector vad;
    EXPECT_EQ(vad.process(frame(true), 16000), VadEvent::None);
    EXPECT_EQ(vad.process(frame(true), 16000), VadEvent::None);
    const int64_t before = now_ms();
    EXPECT_EQ(vad.process(frame(true), 16000), VadEvent::SpeechStart);
    // The start is dated back to the beginning of the loud run, three frames of 100 ms, not to the
    // frame that confirmed it. The tolerance allows for the clock moving on between the two
    // readings.
    EXPECT_NEAR(static_cast<double>(vad.speech_start_ms), static_cast<double>(before - 300), 50.0);
    // Thirteen quiet frames, 1300 ms, are not enough; the fourteenth ends the speech.
    for (int i = 1; i <= 13; ++i) EXPECT_EQ(vad.process(frame(false), 16000), VadEvent::None) << i;
    EXPECT_EQ(vad.process(frame(false), 16000), VadEvent::SpeechEnd);
    EXPECT_FALSE(vad.speaking);
    EXPECT_GT(vad.speech_end_ms, 0);
}

TEST(VoiceActivityDetector, ALoudFrameRestartsTheSilenceAndScatteredLoudFramesNeverStart) {
    VoiceActivityDetector vad;
    for (int i = 0; i < 3; ++i) vad.process(frame(true), 16000);
    ASSERT_TRUE(vad.speaking);
    for (int i = 0; i < 10; ++i) vad.process(frame(false), 16000);
    // While speech is on, one loud frame is enough to restart the count. Without the restart, the
    // ten quiet frames before it would count too and the end would come at the fourth quiet frame
    // of the next loop.
    vad.process(frame(true), 16000);
    for (int i = 1; i <= 13; ++i) EXPECT_EQ(vad.process(frame(false), 16000), VadEvent::None) << i;
    EXPECT_EQ(vad.process(frame(false), 16000), VadEvent::SpeechEnd);

    VoiceActivityDetector other;
    for (int i = 0; i < 10; ++i) {
        // Five of the ten frames are loud, more than a start needs, but a quiet one follows each
        // and sets the run back to zero.
        EXPECT_EQ(other.process(frame(i % 2 == 0), 16000), VadEvent::None);
    }
    // A frame without samples must be accepted and must not count as loud.
    EXPECT_EQ(other.process({}, 16000), VadEvent::None);
    EXPECT_EQ(other.loud_run, 0);
}

}  // namespace
}  // namespace nimbo::realtime
