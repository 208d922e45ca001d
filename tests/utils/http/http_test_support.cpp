#include "tests/utils/http/http_test_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace nimbo::test {

namespace fs = std::filesystem;

RunResult run_program(const std::vector<std::string>& argv) {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy that adddup2 makes on
    // descriptor 1 does not carry the flag and survives.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to drop its write end before reading, or read would wait for an end of file
    // that its own descriptor holds back.
    close(fds[1]);
    RunResult result;
    // A program that could not be started gives exit_code -1 and no output, not an exception.
    if (rc != 0) {
        close(fds[0]);
        return result;
    }
    // Output is drained before waitpid: a child that fills the pipe would block on its write and
    // not exit.
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) result.out.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string random_blob(size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(gen() & 0xff);
    return data;
}

std::string first_word(const std::string& text) {
    std::istringstream in(text);
    std::string word;
    in >> word;
    return word;
}

TlsFiles make_test_certificate(const fs::path& dir) {
    TlsFiles files{(dir / "cert.pem").string(), (dir / "key.pem").string()};
    RunResult r =
        run_program({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", files.key, "-out",
                     files.cert, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    if (r.exit_code != 0) throw std::runtime_error("openssl could not make a certificate");
    return files;
}

TestServer::TestServer() : server_(std::make_unique<httplib::Server>()) {}

TestServer::TestServer(const TlsFiles& tls)
    : server_(std::make_unique<httplib::SSLServer>(tls.cert.c_str(), tls.key.c_str())), tls_(true) {}

void TestServer::start() {
    serving_.emplace(*server_);
    port_ = serving_->port();
}

TestServer::~TestServer() {
    // Raised before the server goes down, so that handlers polling stopping() can return.
    stopping_ = true;
    serving_.reset();
}

std::string TestServer::url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::optional<int64_t> take_range_start(const httplib::Request& req) {
    const_cast<httplib::Request&>(req).ranges.clear();
    if (!req.has_header("Range")) return std::nullopt;
    std::string value = req.get_header_value("Range");
    const std::string prefix = "bytes=";
    if (value.rfind(prefix, 0) != 0) return std::nullopt;
    // stoll stops at the dash: "bytes=100-" leaves "100-" and gives 100.
    return std::stoll(value.substr(prefix.size()));
}

void serve_bytes(httplib::Response& res, std::shared_ptr<const std::string> data, int64_t start, int64_t cut_at) {
    // The announced length ignores cut_at, so a cut is visible to the client as a short body: 100
    // bytes with start 20 and cut_at 50 announce 80 and send 30.
    const size_t length = data->size() - static_cast<size_t>(start);
    res.set_content_provider(length, "application/octet-stream",
                             [data, start, cut_at](size_t offset, size_t len, httplib::DataSink& sink) {
                                 size_t absolute = static_cast<size_t>(start) + offset;
                                 size_t n = std::min<size_t>(len, 64 * 1024);
                                 if (cut_at >= 0) {
                                     if (absolute >= static_cast<size_t>(cut_at)) return false;
                                     n = std::min<size_t>(n, static_cast<size_t>(cut_at) - absolute);
                                 }
                                 return sink.write(data->data() + absolute, n);
                             });
}

}  // namespace nimbo::test
