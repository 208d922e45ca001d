#pragma once
// One real llama-server child for tests, on a free loopback port with two
// threads and one slot plus the arguments a test adds; stopped with the
// object. Header-only, so only the test programs that start one compile the
// HTTP client for it.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/utils/process/process_manager.h"
#include "tests/support/llama_tools.h"
#include "tests/support/loopback_socket.h"

namespace nimbo::testing {

class LlamaServerChild {
public:
    LlamaServerChild(const std::string& model, const std::vector<std::string>& extra);
    ~LlamaServerChild();
    LlamaServerChild(const LlamaServerChild&) = delete;
    LlamaServerChild& operator=(const LlamaServerChild&) = delete;

    // Waits (bounded and generous, for a loaded machine) until /health answers 200.
    bool wait_ready();

    // POSTs a JSON body: the parsed answer (discarded when it is not JSON), or
    // {"transport_error": ...} when no answer came. `status` gets the HTTP
    // status, 0 without an answer.
    nlohmann::json post(const std::string& path, const nlohmann::json& body, int* status = nullptr);

private:
    int port_;
    utils::ProcessHandle process_;
};

inline LlamaServerChild::LlamaServerChild(const std::string& model, const std::vector<std::string>& extra)
    : port_(free_loopback_port()) {
    std::vector<std::string> args = {"-m", model, "--host", "127.0.0.1", "--port", std::to_string(port_),
                                     "-t", "2",   "-np",    "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    process_ =
        utils::ProcessManager::start_process(llama_server_path(), args, {.show_output = true, .filter_output = true});
}

inline LlamaServerChild::~LlamaServerChild() { utils::ProcessManager::stop_process(process_); }

inline bool LlamaServerChild::wait_ready() {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(1);
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
         std::chrono::steady_clock::now() < until;) {
        if (!utils::ProcessManager::is_running(process_)) return false;
        if (auto res = client.Get("/health"); res && res->status == 200) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

inline nlohmann::json LlamaServerChild::post(const std::string& path, const nlohmann::json& body, int* status) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(120);
    auto res = client.Post(path, body.dump(), "application/json");
    if (status) *status = res ? res->status : 0;
    if (!res) return {{"transport_error", httplib::to_string(res.error())}};
    return nlohmann::json::parse(res->body, nullptr, false);
}

}  // namespace nimbo::testing
