#pragma once
// Real peers for the HTTP client tests: cpp-httplib servers on 127.0.0.1
// (plain or TLS with a certificate made for the test), temporary directories
// and a small runner for the reference tools (sha256sum, git ...).

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/loopback_serving.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace nimbo::test {

using nimbo::testing::read_file;
using nimbo::testing::write_file;

class TempDir : public nimbo::testing::ScopedTempDir {
public:
    std::string file(const std::string& name) const { return (path() / name).string(); }
};

struct RunResult {
    int exit_code = -1;
    std::string out;
};
// Runs a program with an argument vector (no shell) and collects its output.
RunResult run_program(const std::vector<std::string>& argv);

std::string random_blob(size_t size, unsigned seed);

// First whitespace-separated word of a tool's output (the digest).
std::string first_word(const std::string& text);

struct TlsFiles {
    std::string cert;
    std::string key;
};
// A self-signed certificate for 127.0.0.1, made with the openssl command.
TlsFiles make_test_certificate(const std::filesystem::path& dir);

// One server on a free loopback port, serving on its own thread.
class TestServer {
public:
    TestServer();                     // plain HTTP
    TestServer(const TlsFiles& tls);  // HTTPS
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    httplib::Server& http() { return *server_; }
    void start();
    int port() const { return port_; }
    std::string url(const std::string& path = "") const;
    // Set when the test ends; handlers that wait poll it.
    std::atomic<bool>& stopping() { return stopping_; }

private:
    std::unique_ptr<httplib::Server> server_;
    bool tls_ = false;
    int port_ = 0;
    std::optional<nimbo::testing::LoopbackServing> serving_;
    std::atomic<bool> stopping_{false};
};

// The first range start of a "Range: bytes=N-" header, if any; also makes
// httplib leave the answer alone so the handler decides what a range gets.
std::optional<int64_t> take_range_start(const httplib::Request& req);

// Serves data (optionally from a range start) with a length-announcing
// provider that drops the connection after cut_at absolute bytes.
void serve_bytes(httplib::Response& res, std::shared_ptr<const std::string> data, int64_t start, int64_t cut_at = -1);

}  // namespace nimbo::test
