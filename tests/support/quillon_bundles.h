#pragma once
// Quillon bundles for the model hub stand-in (model_hub.h): a bundle
// repository (card, lock with the real sizes and SHA-256s, info.json with a
// quick start for every device key, a tokenizer of its own) and the origin
// repository its weights come from, and a fake GPU of the machine that
// quillon-serve runs on (fixed_system_info.h).

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/fixed_system_info.h"
#include "tests/support/model_hub.h"

namespace nimbo::testing {

struct QuillonBundleFixture {
    std::string repo = "acme/Up-Chat-7B-quillon";
    std::string commit = std::string(40, 'b');
    std::string origin_repo = "Up/Chat-7B";
    std::string origin_commit = std::string(40, 'c');
    std::string model_id = "up/chat-7b";
    std::string weights = std::string(4096, 'w');  // the origin's "model.safetensors"
    std::string tokenizer = R"({"version": "1.0"})";
    bool tagged = true;             // the repository has the store's format tag "v0.2.0"
    bool with_info = true;          // the repository has an "info.json"
    nlohmann::json info = nullptr;  // its content; null: quick starts for every device key

    // Bundle paths: the weights go to "weights/model.safetensors".
    nlohmann::json card() const;
    nlohmann::json lock() const;
    nlohmann::json info_json() const;
};

// Writes both repositories' files and facts.
void write_quillon_bundle(HubFixtures& fixtures, const QuillonBundleFixture& bundle);

// Lower-case hex SHA-256 of the bytes.
std::string sha256_hex(const std::string& bytes);

// A machine whose one discrete corvane GPU ("Corvane Brevik RX 8870", kv60X)
// has `vram_gb` of memory: 16 makes it the "kv601-16gb" device.
ScopedSystemInfo::ProbeMaker quillon_gpu_host(double vram_gb = 16);

}  // namespace nimbo::testing
