#pragma once
// The model name in a child's streamed chunks: llama-server names the model by
// the one alias it was started with (child_model_alias), while a client may
// have asked by another of the model's names. The rewrite passes the stream on line by line, each
// "model" member holding the alias given the name the client asked for.

#include <string>

#include <httplib.h>

namespace nimbo::backends::llamacpp {

class StreamModelRename {
public:
    // Writes to `client`, which must outlive this object.
    StreamModelRename(httplib::DataSink& client, const std::string& alias, const std::string& requested);
    StreamModelRename(const StreamModelRename&) = delete;
    StreamModelRename& operator=(const StreamModelRename&) = delete;

    httplib::DataSink& sink() { return sink_; }
    // Passes on a last line that no newline ended.
    void flush();

private:
    bool write(const char* data, size_t length);
    bool pass_on(std::string line);

    httplib::DataSink& client_;
    httplib::DataSink sink_;
    std::string from_;
    std::string to_;
    std::string pending_;
};

}  // namespace nimbo::backends::llamacpp
