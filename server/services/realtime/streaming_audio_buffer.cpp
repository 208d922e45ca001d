/*
 * Turns base64 chunks into stored PCM samples, exports them as floats or WAV files, and finds
 * speech in frames of floats. Each sample a buffer holds is counted once in the shared budget, if
 * there is one: append takes the count before it stores, while clear and the destructor give it
 * back. An exported WAV carries its own count in an AudioShare, which returns it when the share
 * dies. Methods ending in _locked expect the caller to hold the buffer's mutex, which is not
 * recursive, so they must not call the public methods.
 */
#include "server/services/realtime/streaming_audio_buffer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>

#include "server/utils/json/json_file.h"
#include "server/utils/log/log.h"

namespace nimbo::realtime {

namespace {

// Maps the int16 range onto floats from -1.0 up to just under 1.0: -32768 becomes -1.0 and 16384
// becomes 0.5.
constexpr float kSampleScale = 1.0f / 32768.0f;
constexpr const char* kTag = "AudioBuffer";

std::atomic<bool> g_first_chunk_logged{false};

void log_first_chunk(const std::string& text, const std::string& bytes, const std::vector<int16_t>& samples) {
    // The exchange lets one caller through in the whole process, not one per buffer, even when
    // several sessions append at once.
    if (g_first_chunk_logged.exchange(true)) return;
    LOG_DEBUG(kTag) << "base64 length=" << text.size() << " decoded bytes=" << bytes.size()
                    << " samples=" << samples.size();
    std::string raw = "first 8 raw bytes:";
    for (size_t i = 0; i < std::min<size_t>(8, bytes.size()); ++i)
        raw.append(" ").append(std::to_string(static_cast<unsigned char>(bytes[i])));
    LOG_DEBUG(kTag) << raw;
    std::string first = "first 4 int16 samples:";
    for (size_t i = 0; i < std::min<size_t>(4, samples.size()); ++i)
        first.append(" ").append(std::to_string(samples[i]));
    LOG_DEBUG(kTag) << first;
    LOG_DEBUG(kTag) << "base64 prefix: " << text.substr(0, 40);
}

}  // namespace

// Lock-free check and add. A failed exchange reloads held, so the bound is tested again against
// the new total and two threads cannot both claim the last room. The bound itself is read once per
// call. With a bound of 1000 and 900 held, 100 more fit and 101 are refused.
bool AudioBudget::take(uint64_t count) {
    const uint64_t bound = max_samples();
    uint64_t held = held_.load();
    do {
        if (bound != 0 && held + count > bound) return false;
    } while (!held_.compare_exchange_weak(held, held + count));
    return true;
}

AudioShare& AudioShare::operator=(AudioShare&& other) noexcept {
    if (this == &other) return *this;
    // The share's present count goes back to its own budget first; overwriting the members without
    // this would leave those samples counted for good.
    release();
    budget_ = std::move(other.budget_);
    samples_ = std::exchange(other.samples_, 0);
    return *this;
}

void AudioShare::release() {
    if (budget_) budget_->give_back(samples_);
    // Dropping the pointer and zeroing the count makes a second release do nothing, so the
    // destructor may follow an earlier one.
    budget_.reset();
    samples_ = 0;
}

StreamingAudioBuffer::~StreamingAudioBuffer() {
    if (budget_) budget_->give_back(samples_.size());
}

AudioAppend StreamingAudioBuffer::append(const std::string& base64_text) {
    if (base64_text.empty()) return AudioAppend::Appended;
    const std::string bytes = utils::base64_decode(base64_text);
    std::vector<int16_t> decoded(bytes.size() / 2);
    for (size_t i = 0; i < decoded.size(); ++i) {
        // Going through unsigned char keeps a byte of 0x80 or more from being sign-extended and
        // filling the high bits. Bytes 0x00 0x80 give 0x8000, which is -32768.
        const auto low = static_cast<unsigned char>(bytes[2 * i]);
        const auto high = static_cast<unsigned char>(bytes[2 * i + 1]);
        decoded[i] = static_cast<int16_t>(static_cast<uint16_t>(low | (high << 8)));
    }
    if (decoded.empty()) return AudioAppend::Appended;
    log_first_chunk(base64_text, bytes, decoded);
    // Decoding is done before the lock is taken, so a large chunk does not hold up readers.
    const std::lock_guard<std::mutex> lock(mutex_);
    if (max_samples_ != 0 && samples_.size() + decoded.size() > max_samples_) return AudioAppend::BufferFull;
    // The budget comes last because take already counts the samples: a refusal by the buffer's own
    // bound after it would have to give them back.
    if (budget_ && !budget_->take(decoded.size())) return AudioAppend::BudgetFull;
    samples_.insert(samples_.end(), decoded.begin(), decoded.end());
    return AudioAppend::Appended;
}

void StreamingAudioBuffer::clear() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (budget_) budget_->give_back(samples_.size());
    samples_.clear();
    // clear alone keeps the capacity, so the memory would stay allocated though the budget no
    // longer counts it.
    samples_.shrink_to_fit();
}

bool StreamingAudioBuffer::empty() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return samples_.empty();
}

uint64_t StreamingAudioBuffer::sample_count() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return samples_.size();
}

int32_t StreamingAudioBuffer::duration_ms() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Multiplies before dividing to keep the fraction of a second: 24000 samples give 1500 ms,
    // where dividing first would give 1000.
    return static_cast<int32_t>(samples_.size() * 1000 / kSampleRate);
}

std::vector<float> StreamingAudioBuffer::recent_samples_float(int32_t ms) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    // A negative ms counts as 0 and gives an empty result. For 20 ms the limit is 320 samples, or
    // fewer when less is held.
    const size_t n = std::min<size_t>(samples_.size(), static_cast<size_t>(std::max(ms, 0)) * kSamplesPerMs);
    std::vector<float> out(n);
    const size_t start = samples_.size() - n;
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(samples_[start + i]) * kSampleScale;
    return out;
}

std::vector<float> StreamingAudioBuffer::samples_float(uint64_t offset, uint64_t count) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (offset >= samples_.size()) return {};
    // The offset is known to lie inside the buffer here, so the subtraction cannot wrap. Comparing
    // count with what remains also avoids offset + count, which could overflow for a huge count.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(count, samples_.size() - offset));
    std::vector<float> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(samples_[offset + i]) * kSampleScale;
    return out;
}

std::string StreamingAudioBuffer::wav_locked(int32_t min_ms) const {
    const uint64_t needed = wav_samples_locked(min_ms);
    if (samples_.size() >= needed) return pcm16_to_wav(samples_);
    // Pads a copy, so the silence never enters the buffer or changes its sample count.
    std::vector<int16_t> padded = samples_;
    padded.resize(needed, 0);
    return pcm16_to_wav(padded);
}

// The length wav_locked will produce, worked out beforehand so that the budget can be asked before
// the file is built. With 1000 samples held and min_ms 100, 1600 are needed and 600 of them are
// padding.
uint64_t StreamingAudioBuffer::wav_samples_locked(int32_t min_ms) const {
    const uint64_t needed = static_cast<uint64_t>(std::max(min_ms, 0)) * kSampleRate / 1000;
    return std::max<uint64_t>(samples_.size(), needed);
}

std::string StreamingAudioBuffer::get_wav(int32_t min_ms) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return wav_locked(min_ms);
}

std::optional<CountedWav> StreamingAudioBuffer::snapshot_wav(int32_t min_ms) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t samples = wav_samples_locked(min_ms);
    // The whole file is asked for, padding included, because the buffer keeps its samples and
    // their count: the same audio is counted twice while both exist.
    if (budget_ && !budget_->take(samples)) return std::nullopt;
    return CountedWav{.wav = wav_locked(min_ms), .share = AudioShare(budget_, samples)};
}

std::optional<CountedWav> StreamingAudioBuffer::take_wav(int32_t min_ms) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t samples = wav_samples_locked(min_ms);
    const uint64_t padding = samples - samples_.size();
    if (budget_ && padding > 0 && !budget_->take(padding)) return std::nullopt;
    // The share takes over the count of the samples held, plus any padding just taken.
    CountedWav taken{.wav = wav_locked(min_ms), .share = AudioShare(budget_, samples)};
    // Emptied without give_back, since the share now owns that count. Calling clear() here would
    // return it a second time and would also lock the mutex again.
    samples_.clear();
    samples_.shrink_to_fit();
    return taken;
}

// Shifts the value out byte by byte, so the order does not depend on the host: 32000 (0x7D00) is
// written as 00 7D 00 00.
void append_u32_le(std::string& bytes, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::string pcm16_to_wav(const std::vector<int16_t>& samples) {
    const auto data_bytes = static_cast<uint32_t>(samples.size() * 2);
    std::string out;
    out.reserve(44 + static_cast<size_t>(data_bytes));
    const auto u16 = [&out](uint16_t value) {
        out.push_back(static_cast<char>(value & 0xFF));
        out.push_back(static_cast<char>(value >> 8));
    };
    out += "RIFF";
    // The RIFF size leaves out the 8 bytes of the tag and of the size itself: 44 - 8 = 36 plus the
    // data. One second of audio has 32000 data bytes and gets 32036 here.
    append_u32_le(out, data_bytes + 36);
    out += "WAVEfmt ";
    append_u32_le(out, 16);
    u16(1);  // PCM
    u16(1);  // mono
    append_u32_le(out, kSampleRate);
    // Bytes per second, followed below by the bytes per sample frame and the bits per sample; all
    // three must agree with mono 16-bit samples.
    append_u32_le(out, kSampleRate * 2);
    u16(2);
    u16(16);
    out += "data";
    append_u32_le(out, data_bytes);
    for (const int16_t sample : samples) u16(static_cast<uint16_t>(sample));
    return out;
}

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A two-state machine over frame loudness. With the default settings and 20 ms frames, speech
// starts at the 13th loud frame in a row (260 ms, the first total to reach 250). It ends after 6
// quiet hangover frames and 40 more quiet ones (800 ms), provided no loud frame comes between.
VadEvent VoiceActivityDetector::process(const std::vector<float>& frame, int32_t sample_rate) {
    if (frame.empty() || sample_rate <= 0) return VadEvent::None;
    float sum = 0.0f;
    for (const float value : frame) sum += value * value;
    const float rms = std::sqrt(sum / static_cast<float>(frame.size()));
    const bool loud = rms > config.threshold;
    const float frame_ms = static_cast<float>(frame.size()) * 1000.0f / static_cast<float>(sample_rate);

    if (!speaking) {
        if (!loud) {
            // One quiet frame before speech starts discards the whole run, so short clicks do not
            // add up to speech.
            speech_frames = silence_frames = loud_run = 0;
            return VadEvent::None;
        }
        ++loud_run;
        ++speech_frames;
        const float speech_ms = static_cast<float>(speech_frames) * frame_ms;
        // Both limits must be met: a single loud frame of 300 ms satisfies min_speech_ms but not
        // the default of two frames.
        if (loud_run < config.min_speech_frames || speech_ms < static_cast<float>(config.min_speech_ms))
            return VadEvent::None;
        speaking = true;
        hangover_left = config.hangover_frames;
        // Dated back by the loud audio already heard, since the event comes only once that audio
        // has passed.
        speech_start_ms = now_ms() - static_cast<int64_t>(speech_ms);
        return VadEvent::SpeechStart;
    }
    if (loud) {
        ++speech_frames;
        // Any loud frame refills the hangover and clears the silence, so a pause is measured from
        // the last loud frame.
        hangover_left = config.hangover_frames;
        silence_frames = 0;
        return VadEvent::None;
    }
    // Hangover frames are not counted as silence; they come on top of min_silence_ms.
    if (hangover_left > 0) {
        --hangover_left;
        return VadEvent::None;
    }
    ++silence_frames;
    if (static_cast<float>(silence_frames) * frame_ms < static_cast<float>(config.min_silence_ms))
        return VadEvent::None;
    speaking = false;
    speech_end_ms = now_ms();
    speech_frames = silence_frames = loud_run = 0;
    return VadEvent::SpeechEnd;
}

// Returns to the state of a new detector but leaves config as it is.
void VoiceActivityDetector::reset() {
    speaking = false;
    speech_start_ms = speech_end_ms = 0;
    speech_frames = silence_frames = loud_run = hangover_left = 0;
}

}  // namespace nimbo::realtime
