#pragma once
// The loopback model hub (tests/support/model_hub.py, described in
// tests/support/README.md) for C++ tests: a fixture directory writer, a tiny
// GGUF file to put in it, and the hub child itself on a kernel-chosen port of
// 127.0.0.1, over HTTPS with a throw-away CA, stopped with the object.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "server/utils/process/process_platform.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/stand_in.h"

namespace nimbo::testing {

// Writes repositories in the hub's fixture layout: <root>/<org>/<name>/<commit>/<files>
// and <root>/<org>/<name>/hub.json. The hub reads it anew on every request.
class HubFixtures {
public:
    explicit HubFixtures(std::filesystem::path root) : root_(std::move(root)) {}
    const std::filesystem::path& root() const { return root_; }

    // One file of one commit's snapshot; `path` is '/'-separated inside the repository.
    HubFixtures& file(const std::string& repo, const std::string& commit, const std::string& path,
                      const std::string& bytes);
    // The repository's hub.json (refs, tags, token, downloads ...), replacing an earlier one.
    HubFixtures& facts(const std::string& repo, const nlohmann::json& facts);

private:
    std::filesystem::path root_;
};

// A small well-formed GGUF file: a header naming the architecture and its
// context length, and one F32 tensor whose values follow from `seed`, so that
// files of different seeds differ.
std::string tiny_gguf(uint32_t seed = 0, const std::string& architecture = "llama", uint32_t context_length = 256);

struct ModelHubOptions {
    bool plain_http = false;  // serve plain HTTP (for the refusal tests) instead of HTTPS
};

class ModelHub {
public:
    // Starts the hub over an empty fixture directory; throws when it does not
    // report its port within 30 seconds.
    explicit ModelHub(ModelHubOptions options = {});
    ~ModelHub();
    ModelHub(const ModelHub&) = delete;
    ModelHub& operator=(const ModelHub&) = delete;

    HubFixtures& fixtures() { return fixtures_; }
    // "https://127.0.0.1:PORT" (or http://); the base of both hubs' APIs.
    const std::string& url() const { return process_.url(); }
    int port() const { return process_.port(); }
    // The throw-away CA's certificate; empty for plain HTTP.
    const std::string& ca_file() const { return process_.ca_file(); }

    // HF_ENDPOINT, MODELSCOPE_ENDPOINT and SSL_CERT_FILE for a nimbarid child.
    utils::EnvironmentOverrides environment() const;
    // Sets the same three in this process until the hub is destroyed.
    void use_in_this_process();

    // Adds a fault rule (an object) or several (an array); see model_hub.py.
    void add_fault(const nlohmann::json& rules);
    void clear_faults();
    // Every request the hub saw, oldest first: method, target (percent-decoded),
    // raw_target, route, repo, host, headers.
    nlohmann::json requests() const;
    void clear_requests();

private:
    ScopedTempDir dir_;
    HubFixtures fixtures_;
    StandInProcess process_;
    std::deque<ScopedEnv> env_;  // deque: ScopedEnv does not move
};

}  // namespace nimbo::testing
