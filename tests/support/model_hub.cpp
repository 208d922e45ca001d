#include "tests/support/model_hub.h"

#include <nlohmann/json.hpp>

#include "tests/support/gguf_writer.h"
#include "tests/support/test_files.h"

namespace nimbo::testing {

namespace fs = std::filesystem;

namespace {

fs::path repo_dir(const fs::path& root, const std::string& repo) { return root / fs::path(repo); }

}  // namespace

HubFixtures& HubFixtures::file(const std::string& repo, const std::string& commit, const std::string& path,
                               const std::string& bytes) {
    write_file(repo_dir(root_, repo) / commit / fs::path(path), bytes);
    return *this;
}

HubFixtures& HubFixtures::facts(const std::string& repo, const nlohmann::json& facts) {
    write_file(repo_dir(root_, repo) / "hub.json", facts.dump(2));
    return *this;
}

std::string tiny_gguf(uint32_t seed, const std::string& architecture, uint32_t context_length) {
    std::vector<float> weights(8);
    for (size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<float>(seed * 8 + i);
    return GgufWriter()
        .add_string("general.architecture", architecture)
        .add_u32(architecture + ".context_length", context_length)
        .add_tensor("token_embd.weight", {4, 2}, weights)
        .bytes();
}

ModelHub::ModelHub(ModelHubOptions options)
    : fixtures_(dir_.path() / "fixtures"),
      process_("model_hub.py", {"--fixtures", (dir_.path() / "fixtures").string()}, options.plain_http, "/_hub") {
    fs::create_directories(fixtures_.root());
}

ModelHub::~ModelHub() { env_.clear(); }

utils::EnvironmentOverrides ModelHub::environment() const {
    utils::EnvironmentOverrides env = {{"HF_ENDPOINT", url()}, {"MODELSCOPE_ENDPOINT", url()}};
    if (!ca_file().empty()) env.emplace_back("SSL_CERT_FILE", ca_file());
    return env;
}

void ModelHub::use_in_this_process() {
    for (const auto& [name, value] : environment()) env_.emplace_back(name, value);
}

void ModelHub::add_fault(const nlohmann::json& rules) { process_.control("POST", "faults", rules.dump()); }

void ModelHub::clear_faults() { process_.control("DELETE", "faults"); }

nlohmann::json ModelHub::requests() const { return nlohmann::json::parse(process_.control("GET", "requests")); }

void ModelHub::clear_requests() { process_.control("DELETE", "requests"); }

}  // namespace nimbo::testing
