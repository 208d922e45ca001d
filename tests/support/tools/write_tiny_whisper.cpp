// Writes the tests' tiny random-weight whisper.cpp model to a path, for test
// programs that are not C++ (the Node client tests):
//   nimbo_write_tiny_whisper PATH

#include <exception>
#include <iostream>

#include "tests/support/whisper_model.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " PATH\n";
        return 2;
    }
    try {
        nimbo::testing::write_tiny_whisper_model(argv[1]);
    } catch (const std::exception& e) {
        std::cerr << "cannot write " << argv[1] << ": " << e.what() << "\n";
        return 1;
    }
    return 0;
}
