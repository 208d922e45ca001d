#pragma once
// The audio of one realtime session and its speech detector. The buffer
// collects base64 chunks of 16-bit little-endian mono PCM at 16 kHz, hands
// frames of it to the detector as floats and packs what it holds into a WAV
// file for transcription. The detector measures the RMS energy of one frame
// at a time and reports when speech starts and ends; it counts frames by the
// audio they hold, so its millisecond settings are real time whatever the
// size of the client's chunks. Neither knows of WebSockets, JSON or models.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nimbo::realtime {

inline constexpr int32_t kSampleRate = 16000;
inline constexpr int32_t kSamplesPerMs = 16;

// The samples that several buffers hold together, against one bound; safe
// from any thread.
class AudioBudget {
public:
    // `max_samples` tells the bound each time it is asked (a setting may
    // change it); 0 is none, and so is an empty function.
    explicit AudioBudget(std::function<uint64_t()> max_samples) : max_samples_(std::move(max_samples)) {}
    AudioBudget(const AudioBudget&) = delete;
    AudioBudget& operator=(const AudioBudget&) = delete;

    uint64_t max_samples() const { return max_samples_ ? max_samples_() : 0; }
    // Counts `count` more samples held; false, counting none, when they would pass the bound.
    bool take(uint64_t count);
    void give_back(uint64_t count) { held_ -= count; }
    uint64_t held() const { return held_; }

private:
    const std::function<uint64_t()> max_samples_;
    std::atomic<uint64_t> held_{0};
};

// Samples counted in a budget for as long as the share lives: audio that
// left its buffer and is held elsewhere (a WAV waiting for its transcription).
class AudioShare {
public:
    AudioShare() = default;
    AudioShare(std::shared_ptr<AudioBudget> budget, uint64_t samples) : budget_(std::move(budget)), samples_(samples) {}
    AudioShare(AudioShare&& other) noexcept
        : budget_(std::move(other.budget_)), samples_(std::exchange(other.samples_, 0)) {}
    AudioShare& operator=(AudioShare&& other) noexcept;
    ~AudioShare() { release(); }

private:
    void release();
    std::shared_ptr<AudioBudget> budget_;
    uint64_t samples_ = 0;
};

// A WAV file made of a buffer's samples, counted in the buffer's budget
// until it goes.
struct CountedWav {
    std::string wav;
    AudioShare share;
};

// What an append came to.
enum class AudioAppend {
    Appended,
    BufferFull,  // the buffer's own bound would be passed
    BudgetFull,  // the bound of every buffer that shares its budget would be passed
};

// Every operation takes the buffer's one lock, so a transcription task may
// export while the service thread appends.
class StreamingAudioBuffer {
public:
    // max_samples 0: no bound of its own; no budget: none shared with others.
    explicit StreamingAudioBuffer(uint64_t max_samples = 0, std::shared_ptr<AudioBudget> budget = nullptr)
        : max_samples_(max_samples), budget_(std::move(budget)) {}
    // Gives what it holds back to the budget.
    ~StreamingAudioBuffer();
    StreamingAudioBuffer(const StreamingAudioBuffer&) = delete;
    StreamingAudioBuffer& operator=(const StreamingAudioBuffer&) = delete;

    // Decodes the text and appends its samples (an odd last byte dropped; text
    // that is not base64 adds what decoded before the first foreign
    // character). Nothing is appended when the samples would pass a bound.
    AudioAppend append(const std::string& base64_text);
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
    // get_wav's file, its samples counted in the budget while it lives; none
    // when they would pass the budget. take_wav empties the buffer into it
    // (what the buffer held stays counted, so only the padding is asked for).
    std::optional<CountedWav> snapshot_wav(int32_t min_ms) const;
    std::optional<CountedWav> take_wav(int32_t min_ms);

private:
    // get_wav's file and the samples it holds.
    std::string wav_locked(int32_t min_ms) const;
    uint64_t wav_samples_locked(int32_t min_ms) const;
    const uint64_t max_samples_;
    const std::shared_ptr<AudioBudget> budget_;
    mutable std::mutex mutex_;
    std::vector<int16_t> samples_;  // guarded by mutex_; counted in budget_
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
