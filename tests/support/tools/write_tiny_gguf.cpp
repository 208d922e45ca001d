// Writes the tests' tiny random-weight llama model to a path, for test
// programs that are not C++ (the Node client tests):
//   nimbo_write_tiny_gguf PATH [--embedding]
// --embedding writes the mean-pooling form for embedding tests. Needs
// NIMBO_TEST_LLAMA_SOURCE (the vocabulary files); exits 77 without it.

#include <cstring>
#include <exception>
#include <iostream>

#include "tests/support/llama_tools.h"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3 || (argc == 3 && std::strcmp(argv[2], "--embedding") != 0)) {
        std::cerr << "usage: " << argv[0] << " PATH [--embedding]\n";
        return 2;
    }
    if (const std::string missing = nimbo::testing::llama_source_missing(); !missing.empty()) {
        std::cerr << missing << "\n";
        return 77;
    }
    try {
        nimbo::testing::write_tiny_llama_gguf(argv[1], {.mean_pooling = argc == 3});
    } catch (const std::exception& e) {
        std::cerr << "cannot write " << argv[1] << ": " << e.what() << "\n";
        return 1;
    }
    return 0;
}
