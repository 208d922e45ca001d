/*
 * Turns path macros, which must be defined when this file is compiled, into strings for the tests.
 */
#include "tests/support/test_paths.h"

namespace nimbo::testing {

std::string source_dir() { return NIMBO_SOURCE_DIR; }
std::string test_binary_dir() { return NIMBO_TEST_BINARY_DIR; }
std::string nimbarid_path() { return NIMBARID_PATH; }
std::string scripted_backend_path() { return NIMBO_SCRIPTED_BACKEND_PATH; }

}  // namespace nimbo::testing
