// The model member of a child's streamed lines, renamed to the name the
// client asked by however the child's bytes are cut.

#include "server/backends/llamacpp/stream_model_name.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using nimbo::backends::llamacpp::StreamModelRename;

// Stands for the client's connection. The sink's lambdas hold this object's address, so a Client
// must stay where it was built.
struct Client {
    std::string received;
    bool finished = false;
    httplib::DataSink sink;
    Client() {
        sink.write = [this](const char* data, size_t length) {
            received.append(data, length);
            // True tells the writer to go on; the rename passes such a result back from its own
            // sink.
            return true;
        };
        sink.done = [this] { finished = true; };
    }
};

// The value must match in full, so "tiny-2" stays, and the member is also renamed inside
// "response". The escaped quotes within "text" are string content, not a member, and pass
// unchanged, as do the ping and [DONE] lines.
TEST(StreamModelRename, RenamesTheModelMemberOfEveryLineWhereverTheBytesAreCut) {
    const std::string stream =
        "data: {\"choices\":[],\"model\":\"tiny\",\"object\":\"chat.completion.chunk\"}\n\n"
        "data: {\"model\":\"tiny\",\"response\":{\"model\":\"tiny\"},\"text\":\"\\\"model\\\":\\\"tiny\\\"\"}\n\n"
        ": ping\n\n"
        "data: {\"model\":\"tiny-2\",\"x\":1}\n\n"
        "data: [DONE]\n\n";
    const std::string expected =
        "data: {\"choices\":[],\"model\":\"extra.tiny\",\"object\":\"chat.completion.chunk\"}\n\n"
        "data: "
        "{\"model\":\"extra.tiny\",\"response\":{\"model\":\"extra.tiny\"},\"text\":\"\\\"model\\\":\\\"tiny\\\"\"}\n\n"
        ": ping\n\n"
        "data: {\"model\":\"tiny-2\",\"x\":1}\n\n"
        "data: [DONE]\n\n";
    // Whole, then in pieces of 1, 7 and 23 bytes, so that cuts fall inside keys, values and line
    // ends.
    for (size_t piece : {stream.size(), size_t{1}, size_t{7}, size_t{23}}) {
        Client client;
        StreamModelRename rename(client.sink, "tiny", "extra.tiny");
        for (size_t at = 0; at < stream.size(); at += piece) {
            const std::string part = stream.substr(at, piece);
            EXPECT_TRUE(rename.sink().write(part.data(), part.size()));
        }
        // Closing the wrapper must also close the client's sink.
        rename.sink().done();
        EXPECT_TRUE(client.finished);
        EXPECT_EQ(client.received, expected) << "pieces of " << piece;
    }
}

// The names are given unescaped but compared and written in JSON form: a"b matches a\"b in the
// stream, and c\d is written as c\\d.
TEST(StreamModelRename, PassesOnALastLineWithoutNewlineAndEscapesTheNames) {
    Client client;
    {
        StreamModelRename rename(client.sink, "a\"b", "c\\d");
        const std::string tail = "data: {\"model\":\"a\\\"b\"}";
        rename.sink().write(tail.data(), tail.size());
        // Without a newline the line may still grow, so it is held back until flush().
        EXPECT_EQ(client.received, "");
        rename.flush();
    }
    EXPECT_EQ(client.received, "data: {\"model\":\"c\\\\d\"}");
    // flush() sends what was held but does not end the stream; that takes done().
    EXPECT_FALSE(client.finished);
}

}  // namespace
