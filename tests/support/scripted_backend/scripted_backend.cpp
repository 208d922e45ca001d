// A small HTTP backend child for tests: it answers on 127.0.0.1 the way a
// backend child does (health, JSON, multipart, event and byte streams) and,
// when asked, misbehaves in the ways no real backend does on demand. See
// tests/support/scripted_backend.h for the flags and the script fields.

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

struct Flags {
    int port = 0;
    std::string health_path = "/health";
    int health_503_probes = 0;   // the first N probes answer 503
    int health_503_ms = 0;       // probes answer 503 until this long after start
    int health_fail_after = -1;  // from probe N+1 on every probe answers 503; -1 never
    int health_hang_after = -1;  // from probe N+1 on probes never answer; -1 never
    int startup_delay_ms = 0;    // silence before the port is bound
    int exit_after_ms = -1;      // the process ends by itself after this long; -1 never
    int exit_code = 3;
    json script = json::object();  // the default script of every request
    std::string api_key;           // from NIMBO_SCRIPTED_API_KEY; empty: every call is taken
};

struct State {
    Clock::time_point start = Clock::now();
    std::atomic<int> health_probes{0};
    std::atomic<int> requests{0};
    std::mutex mutex;
    json control_script;            // guarded by mutex; set by POST /control/script
    json queue = json::array();     // guarded by mutex; appended by POST /control/queue
    json received = json::array();  // guarded by mutex; every POST outside /control/
    json hangups = json::array();   // guarded by mutex; held requests whose client hung up
};

Flags g_flags;
State g_state;

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr, "scripted_backend: %s\n", why);
    std::exit(2);
}

int int_arg(int& i, int argc, char** argv) {
    if (i + 1 >= argc) usage("missing value");
    return std::atoi(argv[++i]);
}

// Set when the child stands in for a real backend program, whose own flags it skips.
bool g_ignore_unknown = false;

void parse_flags(int argc, char** argv) {
    const char* ignore = std::getenv("NIMBO_SCRIPTED_IGNORE_UNKNOWN_FLAGS");
    g_ignore_unknown = ignore != nullptr && std::string(ignore) == "1";
    // A stand-in started with another program's command line gets its script this way.
    if (const char* script = std::getenv("NIMBO_SCRIPTED_SCRIPT")) {
        g_flags.script = json::parse(script, nullptr, false);
        if (!g_flags.script.is_object()) usage("NIMBO_SCRIPTED_SCRIPT needs a JSON object");
    }
    if (const char* key = std::getenv("NIMBO_SCRIPTED_API_KEY")) g_flags.api_key = key;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--port")
            g_flags.port = int_arg(i, argc, argv);
        else if (name == "--health-path" && i + 1 < argc)
            g_flags.health_path = argv[++i];
        else if (name == "--health-503-probes")
            g_flags.health_503_probes = int_arg(i, argc, argv);
        else if (name == "--health-503-ms")
            g_flags.health_503_ms = int_arg(i, argc, argv);
        else if (name == "--health-fail-after")
            g_flags.health_fail_after = int_arg(i, argc, argv);
        else if (name == "--health-hang-after")
            g_flags.health_hang_after = int_arg(i, argc, argv);
        else if (name == "--startup-delay-ms")
            g_flags.startup_delay_ms = int_arg(i, argc, argv);
        else if (name == "--exit-after-ms")
            g_flags.exit_after_ms = int_arg(i, argc, argv);
        else if (name == "--exit-code")
            g_flags.exit_code = int_arg(i, argc, argv);
        else if (name == "--script" && i + 1 < argc) {
            g_flags.script = json::parse(argv[++i], nullptr, false);
            if (!g_flags.script.is_object()) usage("--script needs a JSON object");
        } else if (!g_ignore_unknown)
            usage(("unknown argument " + name).c_str());
    }
    if (g_flags.port <= 0) usage("--port is required");
}

void sleep_ms(long ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

long ms_since_start() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - g_state.start).count();
}

// Never answers: the test that asked for it kills the child.
[[noreturn]] void hang() {
    for (;;) sleep_ms(1000);
}

// Says why on standard error first, as a real backend that gives up does.
[[noreturn]] void die() {
    std::fflush(stdout);
    std::fprintf(stderr, "scripted_backend: error: exiting with code %d as scripted\n", g_flags.exit_code);
    std::fflush(stderr);
    std::_Exit(g_flags.exit_code);
}

void serve_health(const httplib::Request&, httplib::Response& res) {
    const int probe = ++g_state.health_probes;
    if (g_flags.health_hang_after >= 0 && probe > g_flags.health_hang_after) hang();
    const bool failing = probe <= g_flags.health_503_probes || ms_since_start() < g_flags.health_503_ms ||
                         (g_flags.health_fail_after >= 0 && probe > g_flags.health_fail_after);
    res.status = failing ? 503 : 200;
    res.set_content(failing ? R"({"status":"loading"})" : R"({"status":"ok"})", "application/json");
}

// The first queued script for a POST to this path (one without "path" fits
// any), taken off the queue; null when none fits.
json take_queued(const std::string& path) {
    for (auto it = g_state.queue.begin(); it != g_state.queue.end(); ++it) {
        if (it->contains("path") && (*it)["path"] != path) continue;
        json script = *it;
        g_state.queue.erase(it);
        return script;
    }
    return nullptr;
}

// Script of one request: the body's "script" member, else the X-Script
// header, else (for a POST) the next queued one, else the one set through
// /control/script, else --script.
json script_of(const httplib::Request& req, const json& body) {
    if (body.is_object() && body.contains("script") && body["script"].is_object()) return body["script"];
    if (req.has_file("script")) return json::parse(req.get_file_value("script").content, nullptr, false);
    if (req.has_header("X-Script")) return json::parse(req.get_header_value("X-Script"), nullptr, false);
    std::lock_guard lock(g_state.mutex);
    if (req.method == "POST") {
        json queued = take_queued(req.path);
        if (queued.is_object()) return queued;
    }
    if (g_state.control_script.is_object()) return g_state.control_script;
    return g_flags.script;
}

void remember(const httplib::Request& req, const json& body) {
    std::lock_guard lock(g_state.mutex);
    g_state.received.push_back({{"path", req.path}, {"body", body.is_discarded() ? json(req.body) : body}});
}

template <typename T>
T field(const json& script, const char* name, T fallback) {
    if (!script.is_object()) return fallback;
    const auto it = script.find(name);
    if (it == script.end() || it->is_null()) return fallback;
    return it->get<T>();
}

// A scripted text as the bytes to send: with "latin1", one byte per
// character (U+0000 to U+00FF), so a script can send bytes that are no UTF-8.
std::string wire_bytes(const json& script, const std::string& text) {
    if (!field<bool>(script, "latin1", false)) return text;
    std::string bytes;
    for (size_t at = 0; at < text.size(); ++at) {
        const auto lead = static_cast<unsigned char>(text[at]);
        if (lead == 0xc2 || lead == 0xc3) {
            bytes += static_cast<char>(((lead & 0x03) << 6) | (static_cast<unsigned char>(text[++at]) & 0x3f));
        } else {
            bytes += text[at];
        }
    }
    return bytes;
}

// The usage block the last event (or the JSON answer) carries.
json usage_of(const json& script, int events) {
    if (script.is_object() && script.contains("usage")) return script["usage"];
    return {{"prompt_tokens", 5}, {"completion_tokens", events}, {"total_tokens", 5 + events}};
}

json echo_of(const httplib::Request& req, const json& body) {
    json headers = json::object();
    for (const auto& [name, value] : req.headers) headers[name] = value;
    json echo = {{"method", req.method}, {"path", req.path}, {"headers", headers}};
    echo["request"] = body.is_discarded() ? json(req.body) : body;
    // As it came, key order included.
    echo["body_text"] = req.body;
    return echo;
}

int port_of(const sockaddr_storage& address) {
    return address.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port) : -1;
}

// The socket a request came on: the library hands its handler none, so it
// is the one among the process's descriptors whose peer sent the request.
int request_socket(const httplib::Request& req) {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return -1;
    int found = -1;
    while (const dirent* entry = ::readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        sockaddr_storage peer{};
        sockaddr_storage local{};
        socklen_t peer_length = sizeof peer;
        socklen_t local_length = sizeof local;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0)
            continue;
        if (port_of(peer) == req.remote_port && port_of(local) == g_flags.port) {
            found = fd;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

// Notes when the client of a request to `path` hung up (the steady clock, one
// for every process of the machine).
void note_hangup(const std::string& path) {
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
    std::lock_guard lock(g_state.mutex);
    g_state.hangups.push_back({{"path", path}, {"t_us", now}});
}

// Never answers; ends once the client hangs up, noting when.
void hold_until_hangup(const httplib::Request& req) {
    const int fd = request_socket(req);
    if (fd < 0) hang();
    for (;;) {
        pollfd pfd{fd, POLLRDHUP, 0};
        if (::poll(&pfd, 1, -1) > 0 && pfd.revents != 0) break;
    }
    note_hangup(req.path);
}

// "output": {"stream": "stderr" | "stdout", "bytes": N, "line_bytes": L, "fill": "x"}
// writes N bytes of the fill (as "latin1" says) to that stream, a line feed
// after every L of them (0: none at all), as a child whose log runs away.
void write_output(const json& script) {
    if (!script.is_object() || !script.contains("output")) return;
    const json& output = script["output"];
    FILE* stream = field<std::string>(output, "stream", "stderr") == "stdout" ? stdout : stderr;
    const std::string fill = wire_bytes(script, field<std::string>(output, "fill", "x"));
    const auto total = field<size_t>(output, "bytes", 0);
    const auto line_bytes = field<size_t>(output, "line_bytes", 0);
    std::string block;
    for (size_t written = 0; written < total && !fill.empty();) {
        block.clear();
        for (; block.size() < 65536 && written < total; ++written) {
            block += fill[written % fill.size()];
            if (line_bytes != 0 && (written + 1) % line_bytes == 0) block += '\n';
        }
        std::fwrite(block.data(), 1, block.size(), stream);
    }
    std::fflush(stream);
}

// False when the request gets no answer.
bool before_answer(const httplib::Request& req, const json& script) {
    write_output(script);
    const auto exit_at = field<std::string>(script, "exit", "");
    const auto hang_at = field<std::string>(script, "hang", "");
    if (exit_at == "on_request") die();
    if (hang_at == "on_request") {
        hold_until_hangup(req);
        return false;
    }
    sleep_ms(field<int>(script, "delay_ms", 0));
    return true;
}

// "raw": the pieces go to the socket as they are, whatever HTTP they make
// (a lying head, two replies, a cut body); then the connection is closed, or
// held open until the client hangs up. The library's own answer after it
// finds the connection gone.
void answer_raw(const httplib::Request& req, const json& script) {
    const int fd = request_socket(req);
    if (fd < 0) hang();
    bool first = true;
    for (const auto& piece : script["raw"]) {
        if (!first) sleep_ms(field<int>(script, "interval_ms", 0));
        first = false;
        const std::string bytes = wire_bytes(script, piece.get<std::string>());
        if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) return;
    }
    if (field<std::string>(script, "raw_end", "close") == "hold") return hold_until_hangup(req);
    ::shutdown(fd, SHUT_RDWR);
}

// A status other than 200, or a scripted body, answers with that body, whatever was asked.
bool answer_error(const json& script, httplib::Response& res) {
    const int status = field<int>(script, "status", 200);
    if (status == 200 && !script.contains("body")) return false;
    res.status = status;
    res.set_content(wire_bytes(script, field<std::string>(script, "body", "")),
                    field<std::string>(script, "content_type", "text/plain"));
    return true;
}

std::string event_text(const json& script, int index, int events) {
    const int size = field<int>(script, "event_bytes", 0);
    json chunk = {{"id", "scripted"},
                  {"object", "chat.completion.chunk"},
                  {"choices", json::array({{{"index", 0}, {"delta", {{"content", "t" + std::to_string(index)}}}}})}};
    if (size > 0) chunk["pad"] = std::string(static_cast<size_t>(size), 'x');
    if (field<bool>(script, "stamp", false))
        chunk["t_us"] = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
    if (index == 0 && script.contains("echoed")) chunk.update(script["echoed"]);
    if (index + 1 == events && field<bool>(script, "usage_in_last", true)) chunk["usage"] = usage_of(script, events);
    const auto line_end = field<std::string>(script, "line_end", "\n");
    return "data: " + chunk.dump() + line_end + line_end;
}

// Writes one piece; in "after_first" mode the process ends or hangs right after it.
bool write_piece(httplib::DataSink& sink, const json& script, const std::string& piece, bool& first) {
    if (first) {
        first = false;
        if (!sink.write(piece.data(), piece.size())) return false;
        if (field<std::string>(script, "exit", "") == "after_first") die();
        if (field<std::string>(script, "hang", "") == "after_first") hang();
        return true;
    }
    return sink.write(piece.data(), piece.size());
}

void write_done(httplib::DataSink& sink, const json& script, bool& first) {
    const auto mode = field<std::string>(script, "done", "normal");
    const auto line_end = field<std::string>(script, "line_end", "\n");
    if (mode == "omit") return;
    const std::string marker = "data: [DONE]" + line_end + line_end;
    if (mode != "split") {
        write_piece(sink, script, marker, first);
        return;
    }
    const size_t cut = field<int>(script, "split_at", 9);  // "data: [DO" | "NE]\n\n"
    write_piece(sink, script, marker.substr(0, cut), first);
    sleep_ms(field<int>(script, "split_delay_ms", 100));
    write_piece(sink, script, marker.substr(cut), first);
}

bool stream_events(httplib::DataSink& sink, const json& script) {
    bool first = true;
    if (field<std::string>(script, "exit", "") == "before_first") die();
    if (field<std::string>(script, "hang", "") == "before_first") hang();
    sleep_ms(field<int>(script, "silent_ms", 0));
    if (script.is_object() && script.contains("chunks")) {
        for (const auto& chunk : script["chunks"]) {
            if (!write_piece(sink, script, wire_bytes(script, chunk.get<std::string>()), first)) return false;
            sleep_ms(field<int>(script, "interval_ms", 0));
        }
    } else {
        const int events = field<int>(script, "events", 3);
        for (int i = 0; i < events; ++i) {
            if (i > 0) sleep_ms(field<int>(script, "interval_ms", 0));
            if (!write_piece(sink, script, event_text(script, i, events), first)) return false;
        }
        write_done(sink, script, first);
    }
    sink.done();
    return true;
}

bool stream_bytes(httplib::DataSink& sink, const json& script) {
    bool first = true;
    if (field<std::string>(script, "exit", "") == "before_first") die();
    if (field<std::string>(script, "hang", "") == "before_first") hang();
    sleep_ms(field<int>(script, "silent_ms", 0));
    const int total = field<int>(script, "bytes", 1024);
    const int chunk = std::max(1, field<int>(script, "chunk_bytes", 256));
    for (int sent = 0; sent < total; sent += chunk) {
        std::string piece(static_cast<size_t>(std::min(chunk, total - sent)), '\0');
        for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>((sent + i) % 251);
        if (sent > 0) sleep_ms(field<int>(script, "interval_ms", 0));
        if (!write_piece(sink, script, piece, first)) return false;
    }
    sink.done();
    return true;
}

std::string stream_mode(const json& script, const json& body) {
    auto mode = field<std::string>(script, "mode", "");
    if (!mode.empty()) return mode;
    return body.is_object() && body.value("stream", false) ? "sse" : "json";
}

void answer_json(const httplib::Request& req, const json& body, const json& script, httplib::Response& res) {
    json answer = echo_of(req, body);
    answer["object"] = "chat.completion";
    answer["choices"] = json::array({{{"index", 0}, {"message", {{"role", "assistant"}, {"content", "scripted"}}}}});
    answer["usage"] = usage_of(script, 1);
    res.set_content(answer.dump(), "application/json");
}

// "tools" mode: a chat request that offers tools and carries no tool result
// yet is answered with a call of its first tool; any other request with the
// compact JSON of the messages it received, so a test can read back what
// reached the backend, in order.
bool has_tool_message(const json& body) {
    if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return false;
    for (const auto& message : body["messages"]) {
        if (message.is_object() && message.value("role", "") == "tool") return true;
    }
    return false;
}

std::string first_tool_name(const json& body) {
    if (!body.is_object() || !body.contains("tools") || !body["tools"].is_array() || body["tools"].empty()) return "";
    const json& tool = body["tools"][0];
    if (!tool.is_object() || !tool.contains("function") || !tool["function"].is_object()) return "";
    return tool["function"].value("name", "");
}

struct ToolsAnswer {
    std::string tool;       // the tool to call; empty: answer with text
    std::string arguments;  // compact JSON
    std::string text;
};

ToolsAnswer tools_answer(const json& body, const json& script) {
    ToolsAnswer answer;
    if (!has_tool_message(body)) answer.tool = first_tool_name(body);
    const json arguments = script.is_object() && script.contains("arguments") ? script["arguments"] : json::object();
    answer.arguments = arguments.dump();
    if (answer.tool.empty()) answer.text = body.is_object() ? body.value("messages", json::array()).dump() : "[]";
    return answer;
}

std::string tool_call_id() { return "call_scripted_" + std::to_string(g_state.requests.load()); }

void answer_tools_json(const json& body, const json& script, httplib::Response& res) {
    const ToolsAnswer answer = tools_answer(body, script);
    json message = {{"role", "assistant"}, {"content", answer.text}};
    if (!answer.tool.empty()) {
        message["content"] = nullptr;
        message["tool_calls"] = json::array({{{"id", tool_call_id()},
                                              {"type", "function"},
                                              {"function", {{"name", answer.tool}, {"arguments", answer.arguments}}}}});
    }
    const json reply = {
        {"id", "chatcmpl-scripted"},
        {"object", "chat.completion"},
        {"model", "scripted"},
        {"choices",
         json::array(
             {{{"index", 0}, {"message", message}, {"finish_reason", answer.tool.empty() ? "stop" : "tool_calls"}}})},
        {"usage", usage_of(script, 1)}};
    res.set_content(reply.dump(), "application/json");
}

std::string sse_chunk(const json& delta, const json& finish_reason) {
    const json chunk = {{"id", "chatcmpl-scripted"},
                        {"object", "chat.completion.chunk"},
                        {"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish_reason}}})}};
    return "data: " + chunk.dump() + "\n\n";
}

// The chunks of a streamed tools answer: a call's arguments, or the text, in two halves.
json tools_chunks(const json& body, const json& script) {
    const ToolsAnswer answer = tools_answer(body, script);
    json chunks = json::array({sse_chunk({{"role", "assistant"}}, nullptr)});
    if (answer.tool.empty()) {
        const size_t half = answer.text.size() / 2;
        chunks.push_back(sse_chunk({{"content", answer.text.substr(0, half)}}, nullptr));
        chunks.push_back(sse_chunk({{"content", answer.text.substr(half)}}, nullptr));
        chunks.push_back(sse_chunk(json::object(), "stop"));
    } else {
        const size_t half = answer.arguments.size() / 2;
        const json call = {{"index", 0},
                           {"id", tool_call_id()},
                           {"type", "function"},
                           {"function", {{"name", answer.tool}, {"arguments", ""}}}};
        chunks.push_back(sse_chunk({{"tool_calls", json::array({call})}}, nullptr));
        for (const std::string& part : {answer.arguments.substr(0, half), answer.arguments.substr(half)}) {
            const json piece = {{"index", 0}, {"function", {{"arguments", part}}}};
            chunks.push_back(sse_chunk({{"tool_calls", json::array({piece})}}, nullptr));
        }
        chunks.push_back(sse_chunk(json::object(), "tool_calls"));
    }
    chunks.push_back("data: [DONE]\n\n");
    return chunks;
}

void answer_multipart(const httplib::Request& req, httplib::Response& res) {
    json fields = json::object();
    for (const auto& [name, file] : req.files) {
        json part = {{"filename", file.filename}, {"content_type", file.content_type}, {"size", file.content.size()}};
        if (file.content.size() <= 4096) part["content"] = file.content;
        fields[name] = part;
    }
    res.set_content(json({{"method", req.method}, {"path", req.path}, {"fields", fields}}).dump(), "application/json");
}

void serve_post(const httplib::Request& req, httplib::Response& res) {
    ++g_state.requests;
    const json body = req.is_multipart_form_data() ? json() : json::parse(req.body, nullptr, false);
    remember(req, body);
    const json script = script_of(req, body);
    if (!before_answer(req, script)) return;
    if (script.is_object() && script.contains("raw")) return answer_raw(req, script);
    if (answer_error(script, res)) return;
    const auto mode = stream_mode(script, body);
    if (req.is_multipart_form_data() && mode != "bytes") return answer_multipart(req, res);
    if (mode == "tools") {
        if (!body.is_object() || !body.value("stream", false)) return answer_tools_json(body, script, res);
        json streamed = script;
        streamed["chunks"] = tools_chunks(body, script);
        res.set_chunked_content_provider(
            "text/event-stream", [streamed](size_t, httplib::DataSink& sink) { return stream_events(sink, streamed); });
    } else if (mode == "sse") {
        json streamed = script;
        if (field<bool>(script, "echo", false)) streamed["echoed"] = echo_of(req, body);
        res.set_chunked_content_provider("text/event-stream",
                                         [streamed, path = req.path](size_t, httplib::DataSink& sink) {
                                             if (stream_events(sink, streamed)) return true;
                                             note_hangup(path);
                                             return false;
                                         });
    } else if (mode == "bytes") {
        res.set_chunked_content_provider("application/octet-stream",
                                         [script, path = req.path](size_t, httplib::DataSink& sink) {
                                             if (stream_bytes(sink, script)) return true;
                                             note_hangup(path);
                                             return false;
                                         });
    } else {
        answer_json(req, body, script, res);
    }
}

void serve_get(const httplib::Request& req, httplib::Response& res) {
    ++g_state.requests;
    const json script = script_of(req, json());
    if (!before_answer(req, script)) return;
    if (answer_error(script, res)) return;
    res.set_content(echo_of(req, json()).dump(), "application/json");
}

void serve_control(const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/control/stats") {
        std::lock_guard lock(g_state.mutex);
        res.set_content(json({{"health_probes", g_state.health_probes.load()},
                              {"requests", g_state.requests.load()},
                              {"pid", static_cast<int>(::getpid())},
                              {"hangups", g_state.hangups}})
                            .dump(),
                        "application/json");
        return;
    }
    if (req.path == "/control/requests") {
        std::lock_guard lock(g_state.mutex);
        res.set_content(g_state.received.dump(), "application/json");
        return;
    }
    const json script = json::parse(req.body, nullptr, false);
    std::lock_guard lock(g_state.mutex);
    if (req.path == "/control/queue" && script.is_array()) {
        for (const auto& entry : script) g_state.queue.push_back(entry);
    } else if (req.path == "/control/script" && (script.is_object() || script.is_null())) {
        g_state.control_script = script;
    } else {
        res.status = 400;
        return;
    }
    res.set_content("{}", "application/json");
}

// A queued "raw" script with "before_body" answers a POST as soon as its
// head arrives (the library has read none of its body yet), as a child that
// answers and closes early does.
bool answered_before_body(const httplib::Request& req) {
    if (req.method != "POST" || req.path.starts_with("/control/")) return false;
    json script;
    {
        std::lock_guard lock(g_state.mutex);
        for (auto it = g_state.queue.begin(); it != g_state.queue.end(); ++it) {
            if (it->contains("path") && (*it)["path"] != req.path) continue;
            if (!field<bool>(*it, "before_body", false) || !it->contains("raw")) return false;
            script = *it;
            g_state.queue.erase(it);
            break;
        }
    }
    if (!script.is_object()) return false;
    ++g_state.requests;
    answer_raw(req, script);
    return true;
}

// As llama-server refuses a call without its key: the health and control paths need none.
httplib::Server::HandlerResponse refuse_without_key(const httplib::Request& req, httplib::Response& res) {
    if (answered_before_body(req)) return httplib::Server::HandlerResponse::Handled;
    if (g_flags.api_key.empty() || req.path == g_flags.health_path || req.path.starts_with("/control/") ||
        req.get_header_value("Authorization") == "Bearer " + g_flags.api_key)
        return httplib::Server::HandlerResponse::Unhandled;
    res.status = 401;
    res.set_content(R"({"error":{"code":401,"message":"Invalid API Key","type":"authentication_error"}})",
                    "application/json");
    return httplib::Server::HandlerResponse::Handled;
}

}  // namespace

int main(int argc, char** argv) {
    parse_flags(argc, argv);
    // As a daemon: the process started ends at once with 0, its fork serves on in its group.
    if (const char* daemonize = std::getenv("NIMBO_SCRIPTED_DAEMONIZE"); daemonize && std::string(daemonize) == "1") {
        const pid_t parent = ::getpid();
        const pid_t forked = ::fork();
        if (forked < 0) usage("cannot fork");
        if (forked > 0) std::_Exit(0);
        // The fork serves only once the process started has ended, so no health check finds it alive.
        while (::getppid() == parent) sleep_ms(1);
    }
    if (g_flags.exit_after_ms >= 0) {
        std::thread([] {
            sleep_ms(g_flags.exit_after_ms);
            die();
        }).detach();
    }
    sleep_ms(g_flags.startup_delay_ms);
    httplib::Server server;
    server.set_keep_alive_max_count(1000);
    server.set_pre_routing_handler(refuse_without_key);
    server.Get(g_flags.health_path, serve_health);
    server.Get("/control/stats", serve_control);
    server.Get("/control/requests", serve_control);
    server.Post("/control/.*", serve_control);
    server.Get(".*", serve_get);
    server.Post(".*", serve_post);
    if (!server.bind_to_port("127.0.0.1", g_flags.port)) {
        std::fprintf(stderr, "scripted_backend: cannot bind 127.0.0.1:%d\n", g_flags.port);
        return 1;
    }
    std::printf("scripted_backend listening on 127.0.0.1:%d\n", g_flags.port);
    std::fflush(stdout);
    return server.listen_after_bind() ? 0 : 1;
}
