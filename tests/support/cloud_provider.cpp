#include "tests/support/cloud_provider.h"

#include <nlohmann/json.hpp>

namespace nimbo::testing {

FakeCloudProvider::FakeCloudProvider(FakeProviderOptions options)
    : key_(options.key), process_("cloud_provider.py", {"--key", options.key}, options.plain_http, "/_provider") {}

FakeCloudProvider::~FakeCloudProvider() { env_.clear(); }

void FakeCloudProvider::use_in_this_process() {
    if (!ca_file().empty()) env_.emplace_back("SSL_CERT_FILE", ca_file());
}

void FakeCloudProvider::configure(const nlohmann::json& change) {
    if (change.contains("key")) key_ = change["key"].get<std::string>();
    process_.control("POST", "config", change.dump());
}

void FakeCloudProvider::script(const nlohmann::json& answers) { process_.control("POST", "script", answers.dump()); }

nlohmann::json FakeCloudProvider::requests() const {
    return nlohmann::json::parse(process_.control("GET", "requests"));
}

void FakeCloudProvider::clear_requests() { process_.control("DELETE", "requests"); }

}  // namespace nimbo::testing
