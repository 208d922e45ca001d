#pragma once
// What a llama-server program says about itself when asked with "--version"
// (an argument vector, a 30-second limit, standard output and error both
// read, since llama-server answers on stderr): its version, for the "system"
// variant, and whether it accepts a set of custom arguments.

#include <string>
#include <vector>

namespace nimbo::backends::llamacpp {

// "b" + the build number; "detected" when the program answers without one;
// "unknown" when it gives no output (missing, failing or silent).
std::string probe_llama_server_version(const std::string& executable = "llama-server");

// The same from the program's output text.
std::string parse_llama_server_version(const std::string& output);

// Empty when the program parses the arguments: it reads them in order and
// ends at the "--version" placed after them, so nothing is loaded or served.
// Otherwise (it ends with status 1) "llama-server rejects the custom
// arguments: " and its first error line. A program that cannot be run, fails
// otherwise or does not answer in time counts as accepting them: this asks
// about the arguments, not about the program.
std::string llama_server_argument_refusal(const std::string& executable, const std::vector<std::string>& args);

}  // namespace nimbo::backends::llamacpp
