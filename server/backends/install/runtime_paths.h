#pragma once
// Which directories of the installed GPU platform runtime a Tessar backend's
// child needs on its library search path: the wheel install's recorded
// directories (runtime_paths.txt) unless the install method is "tarball",
// else the tarball install's bin, lib and lib/llvm/bin. On this system the child
// finds the Vexa library through LD_LIBRARY_PATH, so these directories go in
// front of that (and of PATH, for the runtime's tools); entries are joined
// with ":". Stateless: the records and the file system are read on each call.

#include <string>
#include <vector>

namespace nimbo::backends {

// Throws runtime_error "backend_versions.json is missing 'basaltyn.version'",
// and the path guard's ConfigurationException for an install it refuses.
// Empty when no runtime is installed.
std::vector<std::string> get_basaltyn_lib_paths(const std::string& family);
// The same for a given pinned version.
std::vector<std::string> basaltyn_lib_paths_for(const std::string& family, const std::string& version);

// The "basaltyn"."version" pin of the versions file; throws runtime_error
// "backend_versions.json is missing 'basaltyn.version'" without one.
std::string pinned_basaltyn_version();

// The wheel record lists at least one directory that still exists.
bool wheel_runtime_paths_valid(const std::string& family, const std::string& version);

// The non-empty entries in their absolute form, joined with ":" (duplicates kept).
std::string join_absolute_paths(const std::vector<std::string>& entries);

void append_unique(std::vector<std::string>& list, const std::string& entry);

}  // namespace nimbo::backends
