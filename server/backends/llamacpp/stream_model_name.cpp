/*
 * Replaces the model name in a stream by collecting bytes until a newline and rewriting whole
 * lines, so a member split between two writes is still found. The sink's callbacks feed this
 * buffer, and finishing the sink flushes it before the client is told. The callbacks capture
 * `this`, which is why the object cannot be copied.
 */
#include "server/backends/llamacpp/stream_model_name.h"

#include <cstring>

#include <nlohmann/json.hpp>

namespace nimbo::backends::llamacpp {

namespace {

// The member as the child's JSON writer spells it, without spaces.
std::string model_member(const std::string& name) { return "\"model\":" + nlohmann::json(name).dump(); }

}  // namespace

StreamModelRename::StreamModelRename(httplib::DataSink& client, const std::string& alias, const std::string& requested)
    : client_(client), from_(model_member(alias)), to_(model_member(requested)) {
    sink_.write = [this](const char* data, size_t length) { return write(data, length); };
    sink_.is_writable = [this] { return client_.is_writable ? client_.is_writable() : true; };
    sink_.done = [this] {
        flush();
        if (client_.done) client_.done();
    };
}

bool StreamModelRename::write(const char* data, size_t length) {
    bool written = true;
    const char* end = data + length;
    while (data < end) {
        const void* found = std::memchr(data, '\n', static_cast<size_t>(end - data));
        if (found == nullptr) {
            pending_.append(data, end);
            break;
        }
        const char* after = static_cast<const char*>(found) + 1;
        pending_.append(data, after);
        // pass_on stands left of && so that later lines are still tried after a failed one.
        written = pass_on(std::move(pending_)) && written;
        pending_.clear();
        data = after;
    }
    return written;
}

bool StreamModelRename::pass_on(std::string line) {
    // The search resumes behind the replacement; with equal names, searching from `at` again would
    // never end.
    for (size_t at = line.find(from_); at != std::string::npos; at = line.find(from_, at + to_.size()))
        line.replace(at, from_.size(), to_);
    return client_.write ? client_.write(line.data(), line.size()) : false;
}

void StreamModelRename::flush() {
    if (pending_.empty()) return;
    pass_on(std::move(pending_));
    pending_.clear();
}

}  // namespace nimbo::backends::llamacpp
