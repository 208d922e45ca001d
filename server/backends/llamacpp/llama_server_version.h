#pragma once
// The version of a llama-server found on the search path, for the "system"
// variant: asked with "--version" (an argument vector, a 30-second limit,
// standard output and error both read, since llama-server answers on stderr).

#include <string>

namespace nimbo::backends::llamacpp {

// "b" + the build number; "detected" when the program answers without one;
// "unknown" when it gives no output (missing, failing or silent).
std::string probe_llama_server_version(const std::string& executable = "llama-server");

// The same from the program's output text.
std::string parse_llama_server_version(const std::string& output);

}  // namespace nimbo::backends::llamacpp
