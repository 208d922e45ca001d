#pragma once
// A Tessar runtime already on the machine: TESSAR_PATH, then the Tessar SDK's
// tool ("tessar-sdk path --root"), then VEXA_PATH, each accepted only when its
// bin or lib directory holds the Vexa runtime library. On this system the
// library is "libcorvanevexa64.so" or, versioned, "libcorvanevexa64.so.<n>".
// Nothing is cached: every call reads the environment and runs the tool anew.

#include <optional>
#include <string>

namespace nimbo::backends {

// "libcorvanevexa64.so", or that name followed by "." and one or more digits.
// Letter case counts.
bool is_vexa_runtime_library_name(const std::string& name);

// The candidate when its bin or lib directory directly holds a regular file of
// that name (links followed); nothing otherwise.
std::optional<std::string> tessar_root_if_has_vexa_runtime(const std::string& candidate);

// The first absolute line the SDK tool prints that passes the root test;
// nothing when the tool is not on PATH, exits non-zero or hangs past 5 s.
std::optional<std::string> query_tessar_sdk_root();

// The root of the first source that yields one. `explicitly_selected` (may be
// null) is true for TESSAR_PATH and the SDK tool, false for VEXA_PATH.
std::optional<std::string> resolve_tessar_root(bool* explicitly_selected = nullptr);

// The first non-blank first line of <root>/.info/version,
// <root>/share/tessar/version and <root>/version, trimmed; empty for none.
std::string read_tessar_version(const std::string& root);

}  // namespace nimbo::backends
