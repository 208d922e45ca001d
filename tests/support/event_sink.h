#pragma once
// A data sink for a route's event stream that keeps what it was given until
// its client goes: from then on it refuses every write.

#include <httplib.h>

#include <atomic>
#include <string>

namespace nimbo::testing {

struct EventSink {
    httplib::DataSink sink;
    std::string written;
    std::atomic<bool> gone{false};
    EventSink() {
        sink.write = [this](const char* data, size_t size) {
            if (gone) return false;
            written.append(data, size);
            return true;
        };
        sink.done = [] {};
        sink.is_writable = [] { return true; };
    }
};

}  // namespace nimbo::testing
