#pragma once
// The vLLM stand-in (tests/support/vllm_backend.py, described in
// tests/support/README.md) for C++ tests: the "vllm-server" wrapper that runs
// it with a state directory and the real llama-server, installed as the
// "tessar" build of a cache directory; its records of what it was started with
// and asked, and its fault rules.

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/scoped_temp_dir.h"

namespace nimbo::testing {

class VllmBackend {
public:
    // Writes the wrapper into <cache_dir>/bin/vllm/tessar; starts nothing.
    explicit VllmBackend(const std::filesystem::path& cache_dir);

    const std::filesystem::path& program() const { return program_; }
    const std::filesystem::path& state_dir() const { return state_; }

    // The records of launches.jsonl and requests.jsonl, oldest first.
    std::vector<nlohmann::json> launches() const;
    std::vector<nlohmann::json> requests() const;
    // Replaces faults.json.
    void set_faults(const nlohmann::json& faults) const;

private:
    ScopedTempDir dir_;
    std::filesystem::path state_;
    std::filesystem::path program_;
};

}  // namespace nimbo::testing
