// Writes the tests' tiny random-weight llama model to a path, for test
// programs that are not C++ (the Node client tests):
//   nimbo_write_tiny_gguf PATH [--embedding] [--vocab gpt-2|deepseek-coder]
// --embedding writes the mean-pooling form for embedding tests; --vocab gives it
// GPT-2's byte-level BPE vocabulary, or the DeepSeek coder one that a rule-head
// classifier reads, instead of llama's SentencePiece one. Needs
// NIMBO_TEST_LLAMA_SOURCE (the vocabulary files); exits 77 without it.

#include <cstring>
#include <exception>
#include <iostream>
#include <string>

#include "tests/support/llama_tools.h"

int main(int argc, char** argv) {
    nimbo::testing::TinyLlamaOptions options;
    bool usage = argc < 2;
    for (int i = 2; i < argc && !usage; ++i) {
        if (std::strcmp(argv[i], "--embedding") == 0) {
            options.mean_pooling = true;
        } else if (std::strcmp(argv[i], "--vocab") == 0 && i + 1 < argc && std::strcmp(argv[i + 1], "gpt-2") == 0) {
            options.vocab_file = "ggml-vocab-gpt-2.gguf";
            options.vocab_size = 50257;
            ++i;
        } else if (std::strcmp(argv[i], "--vocab") == 0 && i + 1 < argc &&
                   std::strcmp(argv[i + 1], "deepseek-coder") == 0) {
            options.vocab_file = "ggml-vocab-deepseek-coder.gguf";
            options.vocab_size = 32256;
            ++i;
        } else {
            usage = true;
        }
    }
    if (usage) {
        std::cerr << "usage: " << argv[0] << " PATH [--embedding] [--vocab gpt-2|deepseek-coder]\n";
        return 2;
    }
    if (const std::string missing = nimbo::testing::llama_source_missing(); !missing.empty()) {
        std::cerr << missing << "\n";
        return 77;
    }
    try {
        nimbo::testing::write_tiny_llama_gguf(argv[1], options);
    } catch (const std::exception& e) {
        std::cerr << "cannot write " << argv[1] << ": " << e.what() << "\n";
        return 1;
    }
    return 0;
}
