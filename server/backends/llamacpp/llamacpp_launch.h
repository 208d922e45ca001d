#pragma once
// What a llama.cpp variant changes about how its child is started: the
// environment overrides of the tessar and CUDA variants, and the model files
// a container child must be shown (every shard of a split GGUF).

#include <string>
#include <vector>

#include "server/backends/backend_manager.h"

namespace nimbo::backends::llamacpp {

// "tessar-stable" or "tessar-nightly".
bool is_tessar_variant(const std::string& variant);
bool is_cuda_variant(const std::string& variant);

struct LaunchEnvInputs {
    std::string variant;     // after the tessar channel was applied
    std::string executable;  // absolute path
    std::string device{};    // the "llamacpp_device" selection, empty when none
};

// The ordered overrides: "PATH" with the GPU runtime's (tessar-stable) or the
// executable's (cuda) folder in front, "OCL_SET_SVM_SIZE" on kv501 / kv502,
// and for "cuda" the device visibility unless a selection or LLAMA_ARG_DEVICE
// already picks the devices. Every other variant gets none.
EnvOverrides llamacpp_environment(const LaunchEnvInputs& in);

// The main, mmproj, draft and lora files that are not empty, in that order,
// each followed by the other shards of its split model.
std::vector<std::string> container_model_files(const std::vector<std::string>& paths);

}  // namespace nimbo::backends::llamacpp
