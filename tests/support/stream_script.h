#pragma once
// Streams for tests of stream converters: a backend that writes scripted
// pieces of bytes into the sink it is given, and a client sink that records
// what reaches it.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <httplib.h>

#include "server/core/route_decision.h"

namespace nimbo::testing {

// The client's side of a streamed response.
struct RecordingSink {
    std::string bytes;
    int done_calls = 0;
    int writes = 0;
    int failing_write = -1;  // the first write (0-based) that fails, and every later one; -1: none fails
    httplib::DataSink sink;  // writes into this object

    RecordingSink() {
        sink.write = [this](const char* data, std::size_t length) {
            if (failing_write >= 0 && writes++ >= failing_write) return false;
            bytes.append(data, length);
            return true;
        };
        sink.is_writable = [this] { return failing_write < 0 || writes < failing_write; };
        sink.done = [this] { ++done_calls; };
    }
    RecordingSink(const RecordingSink&) = delete;
    RecordingSink& operator=(const RecordingSink&) = delete;
};

// What the scripted backend saw.
struct ScriptedBackend {
    std::vector<std::string> pieces;
    std::string body;  // the request body it was called with
    bool accepted_every_piece = true;
    std::size_t pieces_written = 0;

    // Writes the pieces in order, stopping as a streaming forward does when
    // a write is refused, then calls done.
    StreamProducer producer() {
        return [this](const std::string& request, httplib::DataSink& sink, CallRecord&) {
            body = request;
            for (const auto& piece : pieces) {
                ++pieces_written;
                if (!sink.write(piece.data(), piece.size())) {
                    accepted_every_piece = false;
                    break;
                }
            }
            sink.done();
        };
    }
};

// The same bytes in pieces of one byte each.
inline std::vector<std::string> one_byte_pieces(const std::vector<std::string>& pieces) {
    std::vector<std::string> out;
    for (const auto& piece : pieces)
        for (const char c : piece) out.emplace_back(1, c);
    return out;
}

// The same bytes in one piece.
inline std::vector<std::string> joined_pieces(const std::vector<std::string>& pieces) {
    std::string all;
    for (const auto& piece : pieces) all += piece;
    return {all};
}

}  // namespace nimbo::testing
