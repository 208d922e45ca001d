// What a user of the real nimbarid with the tiny model on the real
// llama-server sees and waits for: the child's threads under a narrower
// affinity, the context sized within a cgroup's memory limit, how a stream
// ends, a route named with a model of another kind, and the lines the log
// file gains for a request.

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "tests/e2e/nimbarid_child.h"
#include "tests/support/eventually.h"
#include "tests/support/llama_tools.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using nimbo::testing::Nimbarid;

// The CPUs this process may run on.
std::vector<int> own_cpus() {
    cpu_set_t own;
    std::vector<int> cpus;
    if (::sched_getaffinity(0, sizeof own, &own) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &own)) cpus.push_back(cpu);
    return cpus;
}

// The arguments of a process, from /proc.
std::vector<std::string> arguments_of(pid_t pid) {
    const std::string text = nimbo::testing::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\0', start);
        args.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return args;
}

// A memory cgroup of its own below this process's, with a limit, where the
// machine lets a test make one (root, a writable memory controller). Whatever
// it still holds goes back to this process's cgroup at the end.
class MemoryCgroup {
public:
    explicit MemoryCgroup(uint64_t limit) {
        std::string v1_path, v2_path;
        std::ifstream cgroups("/proc/self/cgroup");
        for (std::string line; std::getline(cgroups, line);) {
            const size_t first = line.find(':'), second = line.find(':', first + 1);
            if (second == std::string::npos) continue;
            const std::string controllers = line.substr(first + 1, second - first - 1);
            if (("," + controllers + ",").find(",memory,") != std::string::npos) v1_path = line.substr(second + 1);
            if (line.compare(0, first, "0") == 0 && controllers.empty()) v2_path = line.substr(second + 1);
        }
        std::ifstream mounts("/proc/self/mountinfo");
        for (std::string line; std::getline(mounts, line) && own_.empty();) {
            std::istringstream fields(line);
            std::vector<std::string> f;
            for (std::string field; fields >> field;) f.push_back(field);
            const auto dash = std::find(f.begin(), f.end(), "-");
            if (f.size() < 5 || f[3] != "/" || f.end() - dash < 4) continue;
            const bool v1 = dash[1] == "cgroup" && ("," + dash[3] + ",").find(",memory,") != std::string::npos;
            const bool v2 = dash[1] == "cgroup2" && v1_path.empty();
            if ((v1 && !v1_path.empty()) || (v2 && !v2_path.empty())) {
                own_ = fs::path(f[4]) / fs::path(v1 ? v1_path : v2_path).relative_path();
                limit_file_ = v1 ? "memory.limit_in_bytes" : "memory.max";
            }
        }
        if (own_.empty()) return;
        std::error_code ec;
        const fs::path dir = own_ / ("nimbo-test-" + std::to_string(::getpid()));
        if (!fs::create_directory(dir, ec)) return;
        dir_ = dir;
        std::ofstream(dir_ / limit_file_) << limit;
        if (nimbo::testing::read_file(dir_ / limit_file_) != std::to_string(limit) + "\n") {
            dir_.clear();
            fs::remove(dir, ec);
        }
    }
    ~MemoryCgroup() {
        if (dir_.empty()) return;
        for (int attempt = 0; attempt < 50 && !fs::remove(dir_, ignored_); ++attempt) {
            std::istringstream pids(nimbo::testing::read_file(dir_ / "cgroup.procs"));
            for (std::string pid; pids >> pid;) std::ofstream(own_ / "cgroup.procs") << pid;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    bool made() const { return !dir_.empty(); }
    bool join(pid_t pid) const {
        std::ofstream(dir_ / "cgroup.procs") << pid;
        return nimbo::testing::read_file(dir_ / "cgroup.procs").find(std::to_string(pid)) != std::string::npos;
    }

private:
    fs::path own_;
    fs::path dir_;
    std::string limit_file_;
    std::error_code ignored_;
};

class TinyModel : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = nimbo::testing::llama_tools_missing(); !why.empty()) GTEST_SKIP() << why;
        fs::create_directories(models_);
        nimbo::testing::write_tiny_llama_gguf((models_ / "tiny.gguf").string());
    }
    void TearDown() override {
        if (!server_) return;
        server_->signal(SIGTERM);
        EXPECT_EQ(server_->wait(), 0) << server_->err();
    }

    // Starts nimbarid over the models directory with these settings besides
    // the directory's and this environment; with `cpus`, under an affinity of
    // that many of this process's CPUs (a child takes the affinity of the
    // thread that starts it).
    void start(json settings = json::object(), size_t cpus = 0, std::map<std::string, std::string> env = {}) {
        settings["extra_models_dir"] = models_.string();
        settings["disable_model_filtering"] = true;
        settings["log_file"] = log_.string();
        nimbo::testing::write_file(config_ / "config.json", settings.dump());
        port_ = nimbo::testing::free_loopback_port();
        env["NIMBARI_LLAMACPP_SYSTEM_BIN"] = nimbo::testing::llama_server_path();
        const auto spawn = [&] {
            server_ = std::make_unique<Nimbarid>(
                dir_,
                std::vector<std::string>{"--no-broadcast", "--port", std::to_string(port_), "--host", "127.0.0.1",
                                         (dir_ / "cache").string(), config_.string()},
                env);
        };
        if (cpus == 0) {
            spawn();
        } else {
            std::thread starter([&] {
                const std::vector<int> own = own_cpus();
                cpu_set_t narrow;
                CPU_ZERO(&narrow);
                for (size_t i = 0; i < cpus && i < own.size(); ++i) CPU_SET(own[i], &narrow);
                ASSERT_EQ(::sched_setaffinity(0, sizeof narrow, &narrow), 0);
                spawn();
            });
            starter.join();
        }
        // The start's last lines, the start-up's and the listener's (their
        // threads log in either order): what is logged after both is the requests'.
        ASSERT_TRUE(server_ && server_->wait_for_output("Model update check complete"))
            << (server_ ? server_->out() + server_->err() : "");
        ASSERT_TRUE(nimbo::testing::eventually([&] {
            const std::string log = log_text();
            return log.find("Model update check complete") != std::string::npos &&
                   log.find("Not broadcasting") != std::string::npos;
        })) << log_text();
        client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
        client_->set_read_timeout(120, 0);
    }

    httplib::Result post(const std::string& path, const json& body) {
        return client_->Post(path.c_str(), body.dump(), "application/json");
    }
    httplib::Result chat() {
        return post("/v1/chat/completions",
                    {{"model", "tiny"}, {"messages", {{{"role", "user"}, {"content", "Hello"}}}}, {"max_tokens", 2}});
    }
    std::string log_text() const { return nimbo::testing::read_file(log_); }
    // The log's lines from byte `from` on.
    std::vector<std::string> log_lines_from(size_t from) const {
        std::vector<std::string> lines;
        const std::string log = log_text();
        for (size_t start = std::min(from, log.size()); start < log.size();) {
            const size_t end = log.find('\n', start);
            lines.push_back(log.substr(start, end - start));
            start = end == std::string::npos ? log.size() : end + 1;
        }
        return lines;
    }

    // The PID of the llama-server the log says was started last; -1 when none was.
    pid_t child_pid() const {
        const std::string log = log_text();
        const size_t at = log.rfind("llama-server (PID ");
        if (at == std::string::npos) return -1;
        return std::stoi(log.substr(at + std::string("llama-server (PID ").size()));
    }

    nimbo::testing::ScopedTempDir dir_;
    fs::path models_ = dir_ / "models";
    fs::path config_ = dir_ / "config";
    fs::path log_ = dir_ / "nimbarid.log";
    int port_ = 0;
    std::unique_ptr<Nimbarid> server_;
    std::unique_ptr<httplib::Client> client_;
};

// The child runs a thread per CPU the server may use, not per CPU of the
// machine; a count in the user's arguments wins.
TEST_F(TinyModel, TheChildsThreadsFollowTheCpusOfTheServersAffinityUnlessTheArgumentsSetThem) {
    if (own_cpus().size() < 3) GTEST_SKIP() << "this process may run on fewer than three CPUs";
    struct Case {
        json settings;
        std::vector<std::string> expected;  // the thread arguments of the child
    } cases[] = {
        {json::object(), {"--threads", "2"}},
        {{{"llamacpp", {{"args", "-t 1"}}}}, {"-t", "1"}},
    };
    for (const Case& c : cases) {
        start(c.settings, 2);
        const auto answer = chat();
        ASSERT_TRUE(answer && answer->status == 200) << (answer ? answer->body : "no answer") << log_text();
        const pid_t pid = child_pid();
        ASSERT_GT(pid, 0) << log_text();
        std::vector<std::string> threads;
        const std::vector<std::string> args = arguments_of(pid);
        for (size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i] == "--threads" || args[i] == "-t") threads = {args[i], args[i + 1]};
        EXPECT_EQ(threads, c.expected) << c.settings.dump() << ": " << json(args).dump();
        // The child's lines reach the file with the log's next deferred flush.
        EXPECT_TRUE(nimbo::testing::eventually(
            [&] { return log_text().find("n_threads = " + c.expected[1]) != std::string::npos; },
            std::chrono::seconds(5)))
            << c.settings.dump();
        TearDown();
        server_.reset();
        fs::remove(log_);
    }
}

// A server in a cgroup sizes a model's context to the memory the cgroup still
// lets it take, not to what the machine has free: a context sized to the
// machine's memory has its child killed by the cgroup's limit.
TEST_F(TinyModel, AnAutomaticContextFitsTheMemoryOfTheServersCgroup) {
    constexpr double kLimitGib = 3;
    MemoryCgroup cgroup(static_cast<uint64_t>(kLimitGib * 1024 * 1024 * 1024));
    if (!cgroup.made()) GTEST_SKIP() << "this machine lets the test make no memory cgroup";
    // A trained context far beyond the limit: only the memory bounds the choice.
    nimbo::testing::write_tiny_llama_gguf((models_ / "long.gguf").string(), {.context_length = 1u << 30});
    start({{"log_level", "debug"}});
    ASSERT_TRUE(cgroup.join(server_->pid()));
    const auto loaded = post("/v1/load", {{"model_name", "long"}});
    ASSERT_TRUE(loaded && loaded->status == 200) << (loaded ? loaded->body : "no answer") << log_text();
    ASSERT_TRUE(nimbo::testing::eventually([&] {
        return log_text().find("compute_auto_context_size: extra.long") != std::string::npos;
    })) << log_text();
    const std::string log = log_text();
    const size_t at = log.rfind("compute_auto_context_size: extra.long");
    const std::string line = log.substr(at, log.find('\n', at) - at);
    const auto figure = [&](const std::string& after, const std::string& before) {
        const size_t end = line.find(before);
        const size_t begin = line.rfind(after, end);
        return end == std::string::npos || begin == std::string::npos ? -1.0
                                                                      : std::stod(line.substr(begin + after.size()));
    };
    const double free_gib = figure("memory: ", " GiB free");
    const double kv_gib = figure("reserve, ", " GiB for KV");
    EXPECT_GT(free_gib, 0) << line;
    EXPECT_LE(free_gib, kLimitGib) << line;
    EXPECT_LE(kv_gib, kLimitGib) << line;
    TearDown();
    server_.reset();
}

// A streamed Responses call ends with its own last event, as the API ends
// it, and leaves no warning; a chat stream still ends with its marker.
TEST_F(TinyModel, AStreamEndsAsItsApiEndsItAndWarnsOfNothing) {
    start();
    struct Case {
        const char* path;
        json body;
        const char* last_event;  // the text the stream's last "data:" line holds
    } cases[] = {
        {"/v1/responses",
         {{"model", "tiny"}, {"input", "Hello"}, {"max_output_tokens", 3}, {"stream", true}},
         "\"type\":\"response.completed\""},
        {"/v1/chat/completions",
         {{"model", "tiny"},
          {"messages", {{{"role", "user"}, {"content", "Hello"}}}},
          {"max_tokens", 3},
          {"stream", true}},
         "[DONE]"},
    };
    for (const Case& c : cases) {
        const auto answer = post(c.path, c.body);
        ASSERT_TRUE(answer && answer->status == 200) << c.path << ": " << (answer ? answer->body : "no answer");
        const std::string& events = answer->body;
        const size_t last = events.rfind("data: ");
        ASSERT_NE(last, std::string::npos) << events;
        EXPECT_NE(events.find(c.last_event, last), std::string::npos) << c.path << ": " << events.substr(last);
        EXPECT_EQ(events.find("data: [DONE]") == std::string::npos, std::string(c.last_event) != "[DONE]")
            << c.path << ": " << events;
    }
    EXPECT_EQ(log_text().find("[Warn]"), std::string::npos) << log_text();
}

// A streamed answer reaches a client of each HTTP version in a framing it
// reads: an HTTP/1.0 client (a proxy's default upstream) cannot read chunks,
// so its stream comes as plain bytes and the connection's end ends it; an
// answer whose connection closes says so once, with no keep-alive beside it.
TEST_F(TinyModel, AStreamComesInAFramingTheClientsHttpVersionReads) {
    start();
    const std::string chat = json{
        {"model", "tiny"},
        {"messages", {{{"role", "user"}, {"content", "Hi"}}}},
        {"max_tokens", 3},
        {"stream", true}}.dump();
    const std::string ollama = json{
        {"model", "tiny"},
        {"messages", {{{"role", "user"}, {"content", "Hi"}}}},
        {"options",
         {{"num_predict", 3}}}}.dump();
    struct Case {
        const char* path;
        const std::string& body;
        const char* version;
        const char* connection;  // the request's Connection field, if any
        bool chunked;            // the answer comes in chunks
        const char* first;       // what the body begins with
        const char* last;        // what it ends with
    } cases[] = {
        {"/v1/chat/completions", chat, "HTTP/1.0", nullptr, false, "data: {", "data: [DONE]\n\n"},
        {"/v1/chat/completions", chat, "HTTP/1.0", "Keep-Alive", false, "data: {", "data: [DONE]\n\n"},
        {"/api/chat", ollama, "HTTP/1.0", nullptr, false, "{", "\"done\":true"},
        {"/v1/chat/completions", chat, "HTTP/1.1", "close", true, "", "\r\n0\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " " + c.path + " " + (c.connection ? c.connection : "-"));
        const nimbo::utils::UniqueFd sock = nimbo::testing::connect_loopback(port_, std::chrono::seconds(60));
        ASSERT_TRUE(sock);
        std::string request = std::string("POST ") + c.path + " " + c.version + "\r\nHost: 127.0.0.1\r\n";
        if (c.connection) request += std::string("Connection: ") + c.connection + "\r\n";
        request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n";
        ASSERT_TRUE(nimbo::testing::send_all(sock.get(), request + c.body));
        const std::string answer = nimbo::testing::read_all(sock.get());
        char byte;
        EXPECT_EQ(::recv(sock.get(), &byte, 1, MSG_DONTWAIT), 0) << "the connection stays open after the stream";
        const size_t head_end = answer.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos) << answer;
        const std::string head = answer.substr(0, head_end + 2);
        const std::string body = answer.substr(head_end + 4);
        EXPECT_EQ(head.find("Transfer-Encoding: chunked") != std::string::npos, c.chunked) << head;
        size_t fields = 0;
        for (size_t at = head.find("\r\nConnection:"); at != std::string::npos;
             at = head.find("\r\nConnection:", at + 2))
            ++fields;
        EXPECT_EQ(fields, 1u) << head;
        EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos) << head;
        EXPECT_EQ(head.find("Keep-Alive"), std::string::npos) << head;
        // Plain event lines end in a bare line feed; only chunk framing holds CR LF.
        EXPECT_EQ(body.find("\r\n") == std::string::npos, !c.chunked) << body;
        // A keep-alive comment goes first when the first token takes longer than its interval.
        std::string_view events = body;
        while (!c.chunked && events.starts_with(": ping\n\n")) events.remove_prefix(8);
        EXPECT_TRUE(events.starts_with(c.first)) << body;
        EXPECT_NE(body.rfind(c.last), std::string::npos) << body;
    }
}

// Every route that serves one kind of model refuses a model of another kind
// as the client's mistake before it loads anything: a 4xx (an MCP tool: an
// error result) and one info line.
TEST_F(TinyModel, ARouteRefusesAModelOfAnotherKindBeforeItLoadsIt) {
    // The tiny model again, labelled by the folder it lies in.
    for (const char* kind : {"embeddings", "reranking"}) {
        fs::create_directories(models_ / kind);
        nimbo::testing::write_tiny_llama_gguf((models_ / kind / (std::string("tiny-") + kind + ".gguf")).string());
    }
    start();
    const httplib::MultipartFormDataItems image_form = {
        {"model", "tiny", "", ""}, {"prompt", "a cat", "", ""}, {"image", "not read", "cat.png", "image/png"}};
    const httplib::MultipartFormDataItems audio_form = {{"model", "tiny", "", ""},
                                                        {"file", "RIFF", "hello.wav", "audio/wav"}};
    const auto not_a = [](const std::string& model, const std::string& noun) {
        return "Model '" + model + "' is not " + noun;
    };
    const auto no_llm = [](const std::string& operation) {
        return "This model does not support " + operation + ". Only LLM models support this endpoint.";
    };
    const auto no_embedding = [](const std::string& model) {
        return "Model '" + model +
               "' is not an embedding model, so it cannot embed text: use a model labelled 'embeddings' (GET "
               "/v1/models lists each model's labels)";
    };
    const json messages = {{{"role", "user"}, {"content", "Hello"}}};
    const struct {
        const char* path;
        json body;  // null: the form
        const httplib::MultipartFormDataItems* form;
        std::string message;
        const char* code;            // null: none
        const char* tool = nullptr;  // the MCP tool called with the body as its arguments
    } cases[] = {
        {"/v1/images/generations",
         {{"model", "tiny"}, {"prompt", "a cat"}},
         nullptr,
         not_a("tiny", "an image model"),
         "model_not_applicable"},
        {"/v1/images/edits", nullptr, &image_form, not_a("tiny", "an image model"), "model_not_applicable"},
        {"/v1/images/variations", nullptr, &image_form, not_a("tiny", "an image model"), "model_not_applicable"},
        {"/v1/audio/transcriptions", nullptr, &audio_form, not_a("tiny", "a speech-to-text model"),
         "model_not_applicable"},
        {"/v1/audio/speech",
         {{"model", "tiny"}, {"input", "Hello"}},
         nullptr,
         not_a("tiny", "a text-to-speech model"),
         "model_not_applicable"},
        {"/v1/audio/generations",
         {{"model", "tiny"}, {"prompt", "rain"}},
         nullptr,
         not_a("tiny", "an audio-generation model"),
         "model_not_applicable"},
        {"/v1/3d/generations",
         {{"model", "tiny"}, {"image", "aGVsbG8="}},
         nullptr,
         not_a("tiny", "a 3D-generation model"),
         "model_not_applicable"},
        {"/v1/chat/completions",
         {{"model", "tiny-embeddings"}, {"messages", messages}},
         nullptr,
         no_llm("chat completion"),
         nullptr},
        {"/v1/completions", {{"model", "tiny-reranking"}, {"prompt", "Hello"}}, nullptr, no_llm("completion"), nullptr},
        {"/v1/responses",
         {{"model", "tiny-embeddings"}, {"input", "Hello"}},
         nullptr,
         not_a("tiny-embeddings", "an LLM"),
         "model_not_applicable"},
        {"/v1/messages",
         {{"model", "tiny-reranking"}, {"max_tokens", 2}, {"messages", messages}},
         nullptr,
         not_a("tiny-reranking", "an LLM"),
         nullptr},
        {"/v1/embeddings",
         {{"model", "tiny"}, {"input", "Hello"}},
         nullptr,
         no_embedding("tiny"),
         "model_not_applicable"},
        {"/v1/embeddings",
         {{"model", "tiny-reranking"}, {"input", "Hello"}},
         nullptr,
         no_embedding("tiny-reranking"),
         "model_not_applicable"},
        {"/v1/rerank",
         {{"model", "tiny"}, {"query", "cat"}, {"documents", {"a cat"}}},
         nullptr,
         not_a("tiny", "a reranking model"),
         "model_not_applicable"},
        {"/v1/images/upscale",
         {{"model", "tiny"}, {"image", "aGVsbG8="}},
         nullptr,
         "Upscale model is not labeled 'upscaling': tiny",
         nullptr},
        {"/mcp",
         {{"model", "tiny-embeddings"}, {"messages", messages}, {"max_tokens", 2}},
         nullptr,
         not_a("tiny-embeddings", "an LLM"),
         nullptr,
         "nimbari_chat"},
        {"/mcp",
         {{"model", "tiny"}, {"prompt", "a cat"}},
         nullptr,
         not_a("tiny", "an image model"),
         nullptr,
         "nimbari_generate_image"},
        {"/mcp",
         {{"model", "tiny"}, {"audio_base64", "UklGRg=="}},
         nullptr,
         not_a("tiny", "a speech-to-text model"),
         nullptr,
         "nimbari_transcribe_audio"},
    };
    for (const auto& c : cases) {
        const size_t logged = log_text().size();
        const json call = {{"jsonrpc", "2.0"},
                           {"id", 1},
                           {"method", "tools/call"},
                           {"params", {{"name", c.tool ? c.tool : ""}, {"arguments", c.body}}}};
        const auto answer = c.form ? client_->Post(c.path, *c.form) : post(c.path, c.tool ? call : c.body);
        ASSERT_TRUE(answer) << c.path;
        json reply = json::parse(answer->body, nullptr, false);  // not const: a missing member reads as null
        std::string line = "[Info] (Server) POST " + std::string(c.path) + " - 400 Bad Request: " + c.message;
        if (c.tool) {
            // The call succeeds; its result is the tool's refusal.
            EXPECT_EQ(answer->status, 200) << c.tool << ": " << answer->body;
            EXPECT_EQ(reply["result"]["isError"], true) << c.tool << ": " << answer->body;
            EXPECT_EQ(reply["result"]["content"][0]["text"], c.message) << c.tool << ": " << answer->body;
            line = std::string("[Info] (McpServer) tools/call: ") + c.tool;
        } else {
            EXPECT_EQ(answer->status, 400) << c.path << ": " << answer->body;
            EXPECT_EQ(reply["error"]["message"], c.message) << c.path << ": " << answer->body;
            EXPECT_EQ(reply["error"].contains("code") ? reply["error"]["code"] : json(), c.code ? json(c.code) : json())
                << c.path << ": " << answer->body;
        }
        const std::vector<std::string> lines = log_lines_from(logged);
        EXPECT_EQ(lines.size(), 1u) << c.path << ": " << log_text().substr(logged);
        if (lines.empty()) continue;
        EXPECT_NE(lines[0].find(line), std::string::npos) << lines[0];
    }
    EXPECT_EQ(child_pid(), -1) << "a child was started: " << log_text();
}

// Each request leaves the lines a reader of the log expects, read from the
// log file after it: one record of a refusal, at the level of a client's
// mistake; the path the client used; the names of what was done.
TEST_F(TinyModel, TheLogFileSaysWhatEachRequestDidOnceAndAtItsLevel) {
    const std::string key = "log-lines-key";
    start(json::object(), 0, {{"NIMBARI_API_KEY", key}});
    client_->set_bearer_token_auth(key);
    ASSERT_EQ(chat()->status, 200);  // tokenize reads the model loaded last
    const struct {
        const char* method;
        const char* path;
        json body;
        int status;
        std::vector<std::string> lines;      // each a line's whole text after its time
        std::vector<std::string> forbidden;  // in no line
        size_t records;                      // lines that name the path; 0: not counted
    } cases[] = {
        {"GET", "/metrics", nullptr, 401, {"[Info] (Server) GET /metrics - 401 Unauthorized"}, {"[Warn]"}, 1},
        {"POST",
         "/v1/models/tiny/options",
         {{"llamacpp_backend", "none"}},
         400,
         {},
         {"[Error]", "[Warn]", "Failed to handle options"},
         1},
        {"POST",
         "/v0/tokenize",
         {{"model", "tiny"}, {"content", "hi"}},
         200,
         {"[Info] (Server) POST /v0/tokenize"},
         {"/api/v1/"},
         0},
        {"POST",
         "/api/v0/completions",
         {{"model", "tiny"}, {"prompt", "hi"}, {"max_tokens", 1}},
         200,
         {"[Info] (Server) POST /api/v0/completions"},
         {},
         0},
        {"POST", "/v1/embeddings", {{"model", "tiny"}, {"input", "hi"}}, 400, {}, {"[Error]", "[Warn]"}, 1},
        {"POST",
         "/v1/pull",
         {{"model_name", "user.unreachable"}, {"checkpoint", "org/unreachable-GGUF:Q4_0"}, {"recipe", "llamacpp"}},
         500,
         {"[Info] (ModelIngest) Removed user.unreachable from user_models.json"},
         {"? Removed"},
         0},
        {"POST",
         "/v1/chat/completions",
         {{"model", "gpt-4o"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}},
         404,
         {},
         {"Auto-loading model: gpt-4o"},
         1},
    };
    for (const auto& c : cases) {
        const size_t logged = log_text().size();
        const std::string what = std::string(c.method) + " " + c.path;
        const auto answer = std::string(c.method) == "GET" ? httplib::Client("127.0.0.1", port_).Get(c.path)
                                                           : client_->Post(c.path, c.body.dump(), "application/json");
        ASSERT_TRUE(answer) << what;
        EXPECT_EQ(answer->status, c.status) << what << ": " << answer->body;
        // The record of a request is written once its answer went out.
        std::vector<std::string> lines;
        for (int wait = 0; wait < 100 && (lines = log_lines_from(logged)).empty(); ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        lines = log_lines_from(logged);
        const std::string text = log_text().substr(logged);
        for (const std::string& expected : c.lines) {
            const bool found = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
                return line.size() > 24 && line.substr(24) == expected;
            });
            EXPECT_TRUE(found) << what << ": no line '" << expected << "' in\n" << text;
        }
        for (const std::string& forbidden : c.forbidden) {
            EXPECT_EQ(text.find(forbidden), std::string::npos) << what << ": " << text;
        }
        if (c.records > 0) {
            EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                    [&](const std::string& line) { return line.find(c.path) != std::string::npos; }),
                      static_cast<std::ptrdiff_t>(c.records))
                << what << ": " << text;
        }
    }
    // A client that hangs up during a chat gets no answer: its record says so, not what the route wrote for it.
    const size_t logged = log_text().size();
    {
        const std::string body = json{
            {"model", "tiny"},
            {"messages", {{{"role", "user"}, {"content", "story"}}}},
            {"max_tokens", 100000}}.dump();
        const auto sock = nimbo::testing::connect_loopback(port_);
        ASSERT_TRUE(sock && nimbo::testing::send_all(
                                sock.get(), "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                                                key + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                                std::to_string(body.size()) + "\r\n\r\n" + body));
        // Closed once the child generates for it.
        ASSERT_TRUE(nimbo::testing::eventually([&] {
            return log_text().find("launch_slot", logged) != std::string::npos;
        })) << log_text().substr(logged);
    }
    const std::string gone =
        "[Info] (Server) POST /v1/chat/completions - the client closed its connection before the answer";
    EXPECT_TRUE(nimbo::testing::eventually([&] { return log_text().find(gone, logged) != std::string::npos; }))
        << log_text().substr(logged);
    EXPECT_EQ(log_text().find("Backend returned error", logged), std::string::npos) << log_text().substr(logged);
}

}  // namespace
