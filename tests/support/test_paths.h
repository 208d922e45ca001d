#pragma once
// Where this checkout and its build put things the tests use. Functions rather
// than macros: only test_paths.cpp carries the absolute paths, so every other
// test object compiles the same in any checkout directory (ccache hits).

#include <string>

namespace nimbo::testing {

// The checkout's top directory (holds resources/ and tests/).
std::string source_dir();
// The build directory, for files a test leaves for inspection.
std::string test_binary_dir();
// The nimbarid program of this build.
std::string nimbarid_path();
// The scripted backend child of this build.
std::string scripted_backend_path();

}  // namespace nimbo::testing
