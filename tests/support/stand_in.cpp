/*
 * Starts a Python program as a child process and learns its address from a JSON file that the
 * child writes. The constructor polls that file until it parses, then keeps the url, port and CA
 * path. control() relies on these later: an empty CA path makes it speak plain HTTP, any other
 * makes it verify the child's certificate against that CA.
 */
#include "tests/support/stand_in.h"

#include <httplib.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "server/utils/process/process_manager.h"
#include "tests/support/test_files.h"
#include "tests/support/test_paths.h"

namespace nimbo::testing {

namespace {

constexpr auto kStartLimit = std::chrono::seconds(30);

// The ready line the program writes once it listens, or null while there is none.
nlohmann::json read_ready_line(const std::filesystem::path& file) {
    const std::string text = read_file(file);
    // Parsing without exceptions turns a half-written line into a discarded value, which is no
    // object, so the caller simply polls again.
    return text.empty() ? nlohmann::json() : nlohmann::json::parse(text, nullptr, false);
}

// One throw-away CA (and server certificate for 127.0.0.1) for every
// stand-in of this test process, so one SSL_CERT_FILE trusts them all.
std::string shared_tls_dir() {
    static const ScopedTempDir dir;
    return (dir.path() / "tls").string();
}

}  // namespace

StandInProcess::StandInProcess(const std::string& script, std::vector<std::string> args, bool plain_http,
                               std::string control_prefix)
    : control_prefix_(std::move(control_prefix)) {
    const std::filesystem::path ready = dir_.path() / "ready.json";
    args.insert(args.begin(), "serve");
    args.insert(args.end(), {"--port-file", ready.string()});
    if (plain_http) {
        args.push_back("--plain");
    } else {
        args.insert(args.end(), {"--tls-dir", shared_tls_dir()});
    }
    process_ =
        utils::ProcessManager::start_process(source_dir() + "/tests/support/" + script, args, {.show_output = true});
    for (const auto until = std::chrono::steady_clock::now() + kStartLimit;;) {
        if (const nlohmann::json line = read_ready_line(ready); line.is_object()) {
            url_ = line.at("url").get<std::string>();
            port_ = line.at("port").get<int>();
            // The key must be present even for plain HTTP, since at() throws without it; a value
            // that is no string leaves ca_file_ empty.
            if (line.at("ca").is_string()) ca_file_ = line.at("ca").get<std::string>();
            return;
        }
        if (!utils::ProcessManager::is_running(process_) || std::chrono::steady_clock::now() > until) {
            // A constructor that throws never runs its own destructor, so the child has to be
            // stopped here.
            utils::ProcessManager::stop_process(process_);
            throw std::runtime_error(script + " did not start (is /usr/bin/python3 installed?)");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

StandInProcess::~StandInProcess() { utils::ProcessManager::stop_process(process_); }

std::string StandInProcess::control(const std::string& method, const std::string& path, const std::string& body) const {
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
    const std::string target = control_prefix_ + "/" + path;
    // Any method but POST and DELETE goes out as GET, and only POST sends the body.
    httplib::Result res = method == "POST"     ? client->Post(target, body, "application/json")
                          : method == "DELETE" ? client->Delete(target)
                                               : client->Get(target);
    if (!res || res->status != 200) throw std::runtime_error("stand-in control " + method + " " + target + " failed");
    return res->body;
}

}  // namespace nimbo::testing
