#pragma once
// Which of the three GPUs quillon-serve runs on this machine has, named by its
// device key ("mirel-lumbra", "brevik-z48", "kv601-16gb"), and whether a
// bundle's "info.json" allows a device key. The GPUs are those of the
// process-wide system information (probed once per process).

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace nimbo::backends::quillon {

// The key of one GPU: "kv501" gives "mirel-lumbra"; "kv601" and "kv60X" (not
// a name holding "z24", any case) give "brevik-z48" for VRAM unknown (0 or
// less) or at least 30 GB, "kv601-16gb" from 14 GB; anything else "".
std::string quillon_device_key(const std::string& family, const std::string& name, double vram_gb);

// The machine's key: the first available corvane GPU (integrated first) that
// has one; "" when none. The families of available GPUs without a key are
// appended to `found` when given. Never throws.
std::string detect_quillon_device(std::vector<std::string>* found = nullptr);

// The key, or std::runtime_error "Quillon requires an Corvane Mirel Lumbra
// (kv501), ... GPU" followed by ", found " and the families seen.
std::string require_quillon_device();

// True when `info` (null for a bundle without "info.json") has no "devices"
// object, or its entry for the key is an object whose "state" is neither
// "unsupported" nor "not_a_target".
bool quillon_device_supported(const nlohmann::json& info, const std::string& key);

}  // namespace nimbo::backends::quillon
