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
    std::string variant;       // after the tessar channel was applied
    std::string executable;    // absolute path
    std::string device{};      // the "llamacpp_device" selection, empty when none
    std::string model_name{};  // the name clients ask for the model by
};

// The ordered overrides: "PATH" with the GPU runtime's (tessar-stable) or the
// executable's (cuda) folder in front, "OCL_SET_SVM_SIZE" on kv501 / kv502,
// and for "cuda" the device visibility unless a selection or LLAMA_ARG_DEVICE
// already picks the devices. Every variant gets "LLAMA_ARG_ALIAS", the
// child_model_alias of the model name, so that the child's streamed chunks
// name the model as clients ask for it instead of by its file path; an
// "--alias" of the custom arguments still wins.
EnvOverrides llamacpp_environment(const LaunchEnvInputs& in);

// The alias a child is started with for a model name: llama-server splits its
// alias list at commas and trims each name, so commas become "_" and blanks
// at either end go. Empty when nothing is left.
std::string child_model_alias(const std::string& model_name);

// The main, mmproj, draft and lora files that are not empty, in that order,
// each followed by the other shards of its split model.
std::vector<std::string> container_model_files(const std::vector<std::string>& paths);

}  // namespace nimbo::backends::llamacpp
