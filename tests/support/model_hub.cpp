#include "tests/support/model_hub.h"

#include <httplib.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "server/utils/process_manager.h"
#include "tests/support/gguf_writer.h"
#include "tests/support/test_files.h"
#include "tests/support/test_paths.h"

namespace nimbo::testing {

namespace fs = std::filesystem;

namespace {

constexpr auto kStartLimit = std::chrono::seconds(30);

fs::path repo_dir(const fs::path& root, const std::string& repo) { return root / fs::path(repo); }

// The ready line the hub writes once it listens, or null while there is none.
nlohmann::json read_ready_line(const fs::path& file) {
    const std::string text = read_file(file);
    return text.empty() ? nlohmann::json() : nlohmann::json::parse(text, nullptr, false);
}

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

ModelHub::ModelHub(ModelHubOptions options) : fixtures_(dir_.path() / "fixtures") {
    fs::create_directories(fixtures_.root());
    const fs::path ready = dir_.path() / "ready.json";
    std::vector<std::string> args = {"serve", "--fixtures", fixtures_.root().string(), "--port-file", ready.string()};
    if (options.plain_http) {
        args.push_back("--plain");
    } else {
        args.insert(args.end(), {"--tls-dir", (dir_.path() / "tls").string()});
    }
    process_ =
        utils::ProcessManager::start_process(source_dir() + "/tests/support/model_hub.py", args, {.show_output = true});
    for (const auto until = std::chrono::steady_clock::now() + kStartLimit;;) {
        if (const nlohmann::json line = read_ready_line(ready); line.is_object()) {
            url_ = line.at("url").get<std::string>();
            port_ = line.at("port").get<int>();
            if (line.at("ca").is_string()) ca_file_ = line.at("ca").get<std::string>();
            return;
        }
        if (!utils::ProcessManager::is_running(process_) || std::chrono::steady_clock::now() > until) {
            utils::ProcessManager::stop_process(process_);
            throw std::runtime_error("the model hub did not start (is /usr/bin/python3 installed?)");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

ModelHub::~ModelHub() {
    env_.clear();
    utils::ProcessManager::stop_process(process_);
}

utils::EnvironmentOverrides ModelHub::environment() const {
    utils::EnvironmentOverrides env = {{"HF_ENDPOINT", url_}, {"MODELSCOPE_ENDPOINT", url_}};
    if (!ca_file_.empty()) env.emplace_back("SSL_CERT_FILE", ca_file_);
    return env;
}

void ModelHub::use_in_this_process() {
    for (const auto& [name, value] : environment()) env_.emplace_back(name, value);
}

std::string ModelHub::control(const std::string& method, const std::string& path, const std::string& body) const {
    std::unique_ptr<httplib::ClientImpl> client;
    if (ca_file_.empty()) {
        client = std::make_unique<httplib::ClientImpl>("127.0.0.1", port_);
    } else {
        auto tls = std::make_unique<httplib::SSLClient>("127.0.0.1", port_);
        tls->set_ca_cert_path(ca_file_.c_str());
        tls->enable_server_certificate_verification(true);
        client = std::move(tls);
    }
    client->set_read_timeout(30);
    const std::string target = "/_hub/" + path;
    httplib::Result res = method == "POST"     ? client->Post(target, body, "application/json")
                          : method == "DELETE" ? client->Delete(target)
                                               : client->Get(target);
    if (!res || res->status != 200) throw std::runtime_error("model hub control " + method + " " + path + " failed");
    return res->body;
}

void ModelHub::add_fault(const nlohmann::json& rules) { control("POST", "faults", rules.dump()); }

void ModelHub::clear_faults() { control("DELETE", "faults", ""); }

nlohmann::json ModelHub::requests() const { return nlohmann::json::parse(control("GET", "requests", "")); }

void ModelHub::clear_requests() { control("DELETE", "requests", ""); }

}  // namespace nimbo::testing
