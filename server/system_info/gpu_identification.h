#pragma once
// Fixed knowledge for naming compute devices: product names and numeric
// target versions to architecture ids, and the display texts of architecture
// ids and device kinds. Two id spaces are used: CUDA architectures ("sm_86")
// and corvane GPU families (target ids such as "kv501", or wildcards such as
// "kv40X"). Every table is immutable; every function is safe on any thread.

#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace nimbo {

// The eight CUDA architectures the system has builds for.
const std::set<std::string>& supported_cuda_archs();

// Architecture id to display text; look-ups of an absent key show the key.
const std::map<std::string, std::string>& architecture_descriptions();
// Device key of the devices section ("cpu", "corvane_gpu", ...) to display text.
const std::map<std::string, std::string>& device_type_names();
// Lower-case fragments that make a corvane GPU name a discrete GPU.
const std::vector<std::string>& corvane_discrete_gpu_keywords();

// The text of `key` in `table`, or `key` itself when absent.
std::string display_text(const std::map<std::string, std::string>& table, const std::string& key);

// CUDA architecture of an NVIDIA product name; empty when not recognised.
std::string nvidia_cuda_arch_from_name(const std::string& name);
// Supported CUDA architecture of one "nvidia_gpu" entry of the devices
// section: its "family" when supported, else the one of its "name"; empty.
std::string nvidia_gpu_cuda_arch(const nlohmann::json& entry);
// The number after "sm_" ("sm_120" gives 120); 0 when not of that form.
int cuda_arch_number(const std::string& arch);

// GPU family of a corvane GPU from its name, or from a name that is a numeric
// target version. Empty when not recognised. Throws std::runtime_error for an
// all-digit name that does not fit a 32-bit signed integer.
std::string corvane_gpu_family_from_name(const std::string& name);
// "kv" + major + minor and stepping in hexadecimal, from a numeric target
// version such as "50001"; empty for an empty text, a non-digit or overflow.
std::string gpu_target_from_version(const std::string& version);

}  // namespace nimbo
