#pragma once
// The real llama.cpp for tests: the llama-server program and the llama.cpp
// source tree (for its vocabulary-only GGUF files), as scripts/test.sh finds
// them with scripts/build-llama-server.sh, and the tiny random-weight models
// the tests run on it.

#include <cstdint>
#include <string>

namespace nimbo::testing {

// NIMBO_TEST_LLAMA_SERVER; empty when not set.
std::string llama_server_path();
// A file of the llama.cpp source tree's models/ directory (NIMBO_TEST_LLAMA_SOURCE); empty when not set.
std::string llama_vocab_path(const std::string& file_name);
// Why tests cannot have the llama.cpp source (its vocabulary files), or that
// and llama-server; empty when they can. For GTEST_SKIP.
std::string llama_source_missing();
std::string llama_tools_missing();

struct TinyLlamaOptions {
    bool mean_pooling = false;  // llama.pooling_type MEAN, for embeddings
    uint32_t context_length = 4096;
    // A vocabulary file of the llama.cpp source's models/ directory, and its token count.
    std::string vocab_file = "ggml-vocab-llama-spm.gguf";
    uint64_t vocab_size = 32000;
};

inline constexpr int64_t kTinyLlamaWidth = 64;
inline constexpr int64_t kTinyLlamaLayers = 2;
inline constexpr int64_t kTinyLlamaHeads = 4;
inline constexpr int64_t kTinyLlamaKvHeads = 2;

// Writes a llama model of width 64 and 2 layers with F32 random weights from a
// fixed seed (the same bytes every time) and, by default, the 32000-token
// vocabulary of the llama-spm vocabulary file; about 17 MB. Throws when the vocabulary file
// cannot be read.
void write_tiny_llama_gguf(const std::string& path, const TinyLlamaOptions& options = {});

}  // namespace nimbo::testing
