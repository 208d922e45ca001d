/*
 * Locates the real llama.cpp program and sources through environment variables, explains why they
 * cannot be used, and generates a tiny model to run on them. The model combines fixed
 * hyperparameters, the tokenizer pairs of a real vocabulary file and seeded random weights, all
 * collected in a GgufWriter and written in one go. Tests are expected to ask the *_missing
 * functions first, since the generator throws without a vocabulary.
 */
#include "tests/support/llama_tools.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "server/gguf/gguf_reader.h"
#include "tests/support/gguf_writer.h"

namespace nimbo::testing {

namespace {

// Treats an unset variable like an empty one, and avoids building a string from a null pointer.
std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// A small fixed-seed generator, so the model's bytes never change between runs.
class SplitMix {
public:
    explicit SplitMix(uint64_t seed) : state_(seed) {}
    float uniform(float limit) {
        // Each call advances the state by a fixed step and scrambles a copy of it, so the sequence
        // depends on nothing but the seed.
        uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        z ^= z >> 31;
        // The top 53 bits fit a double exactly and give a value from 0 up to but not including 1.
        // It is then stretched around zero: 0.75 with a limit of 0.08 gives 0.04.
        const double unit = static_cast<double>(z >> 11) / static_cast<double>(1ULL << 53);
        return static_cast<float>((unit * 2.0 - 1.0) * limit);
    }

private:
    uint64_t state_;
};

// The same count and seed give the same values, so tensors of equal shape need different seeds to
// differ.
std::vector<float> random_values(uint64_t count, uint64_t seed) {
    SplitMix rng(seed);
    std::vector<float> out(count);
    for (auto& v : out) v = rng.uniform(0.08f);
    return out;
}

// Wraps each message in start and end markers with its role on the first line, and opens an
// assistant turn when a generation prompt is asked for. The doubled backslashes leave \n for the
// template engine to decode.
constexpr const char* kChatTemplate =
    "{% for message in messages %}{{'<|im_start|>' + message['role'] + '\\n' + message['content'] + "
    "'<|im_end|>' + '\\n'}}{% endfor %}{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}";

}  // namespace

std::string llama_server_path() { return env_or_empty("NIMBO_TEST_LLAMA_SERVER"); }

std::string llama_vocab_path(const std::string& file_name) {
    const std::string source = env_or_empty("NIMBO_TEST_LLAMA_SOURCE");
    // The path is put together without checking that the file exists; callers do that.
    return source.empty() ? "" : (std::filesystem::path(source) / "models" / file_name).string();
}

// Checks the default vocabulary file as a sign of the whole source tree, so another file named in
// TinyLlamaOptions may still be absent.
std::string llama_source_missing() {
    const std::string vocab = llama_vocab_path("ggml-vocab-llama-spm.gguf");
    if (vocab.empty())
        return "the llama.cpp source is not available: scripts/test.sh sets NIMBO_TEST_LLAMA_SOURCE from "
               "scripts/build-llama-server.sh --source-dir";
    if (!std::filesystem::exists(vocab)) return "no vocabulary file at " + vocab;
    return "";
}

std::string llama_tools_missing() {
    // The source comes first, so its reason is the one reported when both are missing.
    if (std::string why = llama_source_missing(); !why.empty()) return why;
    const std::string server = llama_server_path();
    if (server.empty())
        return "llama-server is not available: scripts/test.sh sets NIMBO_TEST_LLAMA_SERVER from "
               "scripts/build-llama-server.sh";
    if (!std::filesystem::exists(server)) return "NIMBO_TEST_LLAMA_SERVER names no file: " + server;
    return "";
}

void write_tiny_llama_gguf(const std::string& path, const TinyLlamaOptions& options) {
    // Must equal the token count of the chosen vocabulary file, because it sizes the embedding and
    // output tensors while the tokens themselves are copied from that file.
    const uint64_t kVocab = options.vocab_size;
    constexpr uint64_t kWidth = kTinyLlamaWidth;
    constexpr uint64_t kFeedForward = 128;
    constexpr uint64_t kHeadWidth = kTinyLlamaWidth / kTinyLlamaHeads;
    // Two key/value heads serve four query heads: the head width is 64 / 4 = 16, so keys and
    // values are 16 * 2 = 32 wide, half the model width.
    constexpr uint64_t kKvWidth = kHeadWidth * kTinyLlamaKvHeads;
    const std::string vocab = llama_vocab_path(options.vocab_file);
    if (vocab.empty()) throw std::runtime_error("NIMBO_TEST_LLAMA_SOURCE is not set");

    GgufWriter w;
    w.add_string("general.architecture", "llama")
        .add_string("general.name", "nimbo-tiny-llama")
        .add_u32("general.file_type", 0)  // all F32
        .add_u32("llama.context_length", options.context_length)
        .add_u32("llama.embedding_length", kWidth)
        .add_u32("llama.block_count", kTinyLlamaLayers)
        .add_u32("llama.feed_forward_length", kFeedForward)
        .add_u32("llama.attention.head_count", kTinyLlamaHeads)
        .add_u32("llama.attention.head_count_kv", kTinyLlamaKvHeads)
        .add_f32("llama.attention.layer_norm_rms_epsilon", 1e-5f)
        .add_u32("llama.rope.dimension_count", kHeadWidth)
        .add_f32("llama.rope.freq_base", 10000.0f)
        .add_u32("llama.vocab_size", kVocab);
    if (options.mean_pooling) w.add_u32("llama.pooling_type", 1);
    // The writer does not replace keys, so a vocabulary file with a chat template of its own would
    // leave that key in the model twice.
    w.copy_pairs_from(vocab, "tokenizer.").add_string("tokenizer.chat_template", kChatTemplate);

    // Every random tensor takes the next seed: 1 and 2 for the embedding and output, 3 to 9 for
    // the first layer, 10 to 16 for the second. Adding or reordering random tensors therefore
    // changes the weights of those after them.
    uint64_t seed = 1;
    const std::vector<float> ones(kWidth, 1.0f);
    w.add_tensor("token_embd.weight", {kWidth, kVocab}, random_values(kWidth * kVocab, seed++));
    w.add_tensor("output_norm.weight", {kWidth}, ones);
    w.add_tensor("output.weight", {kWidth, kVocab}, random_values(kWidth * kVocab, seed++));
    for (int64_t layer = 0; layer < kTinyLlamaLayers; ++layer) {
        const std::string b = "blk." + std::to_string(layer) + ".";
        w.add_tensor(b + "attn_norm.weight", {kWidth}, ones);
        w.add_tensor(b + "attn_q.weight", {kWidth, kWidth}, random_values(kWidth * kWidth, seed++));
        // Dimensions are input width first, so this maps 64 values to 32 and needs 2048 weights.
        w.add_tensor(b + "attn_k.weight", {kWidth, kKvWidth}, random_values(kWidth * kKvWidth, seed++));
        w.add_tensor(b + "attn_v.weight", {kWidth, kKvWidth}, random_values(kWidth * kKvWidth, seed++));
        w.add_tensor(b + "attn_output.weight", {kWidth, kWidth}, random_values(kWidth * kWidth, seed++));
        w.add_tensor(b + "ffn_norm.weight", {kWidth}, ones);
        w.add_tensor(b + "ffn_gate.weight", {kWidth, kFeedForward}, random_values(kWidth * kFeedForward, seed++));
        // The down projection leads back from 128 to 64, hence the swapped dimensions; the element
        // count is the same as for the other two.
        w.add_tensor(b + "ffn_down.weight", {kFeedForward, kWidth}, random_values(kWidth * kFeedForward, seed++));
        w.add_tensor(b + "ffn_up.weight", {kWidth, kFeedForward}, random_values(kWidth * kFeedForward, seed++));
    }
    w.write(path);
}

}  // namespace nimbo::testing
