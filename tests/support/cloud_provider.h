#pragma once
// The loopback cloud provider (tests/support/cloud_provider.py, described in
// tests/support/README.md) for C++ tests: an OpenAI- and Anthropic-style API
// on a kernel-chosen port of 127.0.0.1, over HTTPS with the throw-away CA (or
// plain HTTP), that checks the key, answers "echo: <prompt>" and can be told
// to answer a scripted stream, status or redirect. Stopped with the object.

#include <deque>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "tests/support/scoped_temp_dir.h"
#include "tests/support/stand_in.h"

namespace nimbo::testing {

struct FakeProviderOptions {
    bool plain_http = false;
    std::string key = "test-provider-key";
};

class FakeCloudProvider {
public:
    explicit FakeCloudProvider(FakeProviderOptions options = {});
    ~FakeCloudProvider();
    FakeCloudProvider(const FakeCloudProvider&) = delete;
    FakeCloudProvider& operator=(const FakeCloudProvider&) = delete;

    // "https://127.0.0.1:PORT/v1" (or http://), the provider's base URL.
    std::string base_url() const { return process_.url() + "/v1"; }
    const std::string& url() const { return process_.url(); }
    const std::string& ca_file() const { return process_.ca_file(); }
    const std::string& key() const { return key_; }
    // Sets SSL_CERT_FILE to the CA in this process until the provider is destroyed.
    void use_in_this_process();

    // {"key", "header", "prefix", "models"}, each optional.
    void configure(const nlohmann::json& change);
    // One scripted answer or a list; see cloud_provider.py.
    void script(const nlohmann::json& answers);
    // Every API request seen: method, path, host, headers, body.
    nlohmann::json requests() const;
    void clear_requests();

private:
    std::string key_;
    StandInProcess process_;
    std::deque<ScopedEnv> env_;
};

}  // namespace nimbo::testing
