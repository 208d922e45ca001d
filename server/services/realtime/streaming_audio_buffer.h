#pragma once
// The audio of one realtime session and its speech detector. The buffer
// collects base64 chunks of 16-bit little-endian mono PCM at 16 kHz, hands
// frames of it to the detector as floats and packs what it holds into a WAV
// file for transcription. The detector measures the RMS energy of one frame
// at a time and reports when speech starts and ends; it counts frames by the
// audio they hold, so its millisecond settings are real time whatever the
// size of the client's chunks. Neither knows of WebSockets, JSON or models.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace nimbo::realtime {

inline constexpr int32_t kSampleRate = 16000;
inline constexpr int32_t kSamplesPerMs = 16;

// Every operation takes the buffer's one lock, so a transcription task may
// export while the service thread appends.
class StreamingAudioBuffer {
public:
    // max_samples 0: no bound.
    explicit StreamingAudioBuffer(uint64_t max_samples = 0) : max_samples_(max_samples) {}
    StreamingAudioBuffer(const StreamingAudioBuffer&) = delete;
    StreamingAudioBuffer& operator=(const StreamingAudioBuffer&) = delete;

    // Decodes the text and appends its samples (an odd last byte dropped; text
    // that is not base64 adds what decoded before the first foreign
    // character). False, with nothing appended, when the samples would pass
    // the bound.
    bool append(const std::string& base64_text);
    void clear();
    bool empty() const;
    uint64_t sample_count() const;
    // Whole milliseconds held, rounded down.
    int32_t duration_ms() const;
    // The last min(held, ms * 16) samples, each divided by 32768.
    std::vector<float> recent_samples_float(int32_t ms) const;
    // `count` samples from `offset` as floats; fewer when the buffer ends first.
    std::vector<float> samples_float(uint64_t offset, uint64_t count) const;
    // A WAV file of every sample held, padded with silence to min_ms.
    std::string get_wav(int32_t min_ms) const;

private:
    const uint64_t max_samples_;
    mutable std::mutex mutex_;
    std::vector<int16_t> samples_;
};

// A 44-byte RIFF/WAVE header (PCM, mono, 16 kHz, 16-bit) and the samples.
std::string pcm16_to_wav(const std::vector<int16_t>& samples);
void append_u32_le(std::string& bytes, uint32_t value);

struct VadConfig {
    float threshold = 0.01f;       // RMS above which a frame is loud
    int32_t min_speech_ms = 250;   // loud audio before speech starts
    int32_t min_silence_ms = 800;  // quiet audio after the hangover before it ends
    int32_t min_speech_frames = 2;
    int32_t hangover_frames = 6;  // quiet frames tolerated during speech
};

enum class VadEvent { None = 0, SpeechStart = 1, SpeechEnd = 2 };

// Wall-clock milliseconds since the Unix epoch.
int64_t now_ms();

// Run by one thread at a time (the session's service thread).
class VoiceActivityDetector {
public:
    explicit VoiceActivityDetector(VadConfig config = {}) : config(config) {}

    // One frame; its length in milliseconds comes from its sample count.
    VadEvent process(const std::vector<float>& frame, int32_t sample_rate);
    void reset();

    VadConfig config;
    bool speaking = false;
    int64_t speech_start_ms = 0;
    int64_t speech_end_ms = 0;
    int32_t speech_frames = 0;
    int32_t silence_frames = 0;
    int32_t loud_run = 0;
    int32_t hangover_left = 0;
};

}  // namespace nimbo::realtime
