#include "server/front/websocket/websocket_connections.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace nimbo {
namespace {

using Next = WsConnectionTable::Next;

// Handles the table only stores and hands back; never dereferenced here.
lws* handle(uintptr_t n) { return reinterpret_cast<lws*>(n); }

WsConnectionTable small_table(size_t queue_limit) {
    WsLimits limits;
    limits.max_queued_bytes = queue_limit;
    return WsConnectionTable(limits);
}

std::string drain_message(WsConnectionTable& table, uint64_t id, size_t frame_bytes) {
    std::string message;
    WsConnectionTable::Frame frame;
    for (bool first = true;; first = false) {
        if (table.next_out(id, frame_bytes, frame) != Next::Frame) {
            ADD_FAILURE() << "the message ended without its last frame";
            return message;
        }
        EXPECT_EQ(frame.starts_message, first);
        EXPECT_LE(frame.bytes.size(), frame_bytes);
        message += frame.bytes;
        if (frame.ends_message) return message;
        EXPECT_TRUE(frame.more);
    }
}

TEST(WsConnectionTable, AMessageGoesOutInBoundedFramesInOrder) {
    WsConnectionTable table = small_table(1 << 20);
    table.add(1, handle(0x10), {});
    const std::string large(10000, 'a');
    table.send_text(1, large + "z");
    table.send_text(1, "next");
    EXPECT_EQ(drain_message(table, 1, 4096), large + "z");
    EXPECT_EQ(drain_message(table, 1, 4096), "next");
    WsConnectionTable::Frame frame;
    EXPECT_EQ(table.next_out(1, 4096, frame), Next::Nothing);
}

// Makes "<n>:" pieces of a message as they are asked for, counting the calls.
class CountingSource final : public WsMessageSource {
public:
    CountingSource(size_t pieces, size_t counted) : pieces_(pieces), counted_(counted) {}
    bool next(std::string& out, size_t max_bytes) override {
        ++calls;
        while (made_.size() < max_bytes && made_pieces_ < pieces_) made_ += std::to_string(made_pieces_++) + ":";
        out = made_.substr(0, max_bytes);
        made_.erase(0, out.size());
        return !made_.empty() || made_pieces_ < pieces_;
    }
    size_t counted_bytes() const override { return counted_; }
    int calls = 0;

private:
    size_t pieces_;
    size_t counted_;
    size_t made_pieces_ = 0;
    std::string made_;
};

// What CountingSource makes whole.
std::string pieces_text(size_t pieces) {
    std::string text;
    for (size_t i = 0; i < pieces; ++i) text += std::to_string(i) + ":";
    return text;
}

// A message made as it goes out takes its place ahead of what came while
// the connection was held, is asked for one frame at a time, and counts
// against the queue limit until its last frame.
TEST(WsConnectionTable, AMadeMessageGoesOutAFrameAtATimeAheadOfWhatWasHeld) {
    WsConnectionTable table = small_table(4000);
    table.add(1, handle(0x10), {});
    table.send_text(1, "before");
    table.hold(1);
    table.send_text(1, "while held");
    // Counted for more than it turns out to be: its last frame releases the rest.
    auto source = std::make_shared<CountingSource>(300, 3000);
    table.release(1, source);
    EXPECT_EQ(source->calls, 0);
    EXPECT_EQ(drain_message(table, 1, 4096), "before");
    WsConnectionTable::Frame frame;
    ASSERT_EQ(table.next_out(1, 1024, frame), Next::Frame);
    EXPECT_EQ(source->calls, 1);
    EXPECT_TRUE(frame.starts_message);
    EXPECT_FALSE(frame.ends_message);
    std::string made = frame.bytes;
    // 3000 counted, 1024 sent: 1900 more bytes fit.
    table.send_text(1, std::string(1900, 'b'));
    EXPECT_EQ(table.sweep().overflows.size(), 0u);
    while (!frame.ends_message) {
        ASSERT_EQ(table.next_out(1, 1024, frame), Next::Frame);
        EXPECT_FALSE(frame.starts_message);
        EXPECT_LE(frame.bytes.size(), 1024u);
        made += frame.bytes;
    }
    EXPECT_EQ(made, pieces_text(300));
    EXPECT_EQ(drain_message(table, 1, 4096), "while held");
    EXPECT_EQ(drain_message(table, 1, 4096), std::string(1900, 'b'));
    // Sent whole, it counts no more.
    table.send_text(1, std::string(3900, 'c'));
    table.send_text(1, std::string(99, 'd'));
    EXPECT_EQ(table.sweep().overflows.size(), 0u);
}

// Makes its text elsewhere: none until `text` is set, then all of it.
class LateSource final : public WsMessageSource {
public:
    bool next(std::string& out, size_t) override {
        if (!text.empty()) given_ = true;
        out += std::exchange(text, "");
        return !given_;
    }
    size_t counted_bytes() const override { return 0; }
    std::string text;

private:
    bool given_ = false;
};

// A message whose text is still being made elsewhere gives no frame, not even
// an empty one, and its connection waits until the source says it has bytes:
// the next sweep lists it again.
TEST(WsConnectionTable, AMessageStillBeingMadeWaitsUntilItsSourceIsReady) {
    WsConnectionTable table = small_table(1 << 20);
    table.add(1, handle(0x10), {});
    table.hold(1);
    const auto source = std::make_shared<LateSource>();
    table.release(1, source);
    EXPECT_EQ(table.sweep().writable, std::vector<lws*>{handle(0x10)});
    WsConnectionTable::Frame frame;
    EXPECT_EQ(table.next_out(1, 1024, frame), Next::Nothing);
    EXPECT_TRUE(table.sweep().writable.empty());
    source->text = "made";
    table.source_ready();
    EXPECT_EQ(table.sweep().writable, std::vector<lws*>{handle(0x10)});
    EXPECT_EQ(drain_message(table, 1, 1024), "made");
    EXPECT_EQ(table.next_out(1, 1024, frame), Next::Nothing);
}

TEST(WsConnectionTable, TheQueueLimitCountsOnlyBytesNotYetSent) {
    WsConnectionTable table = small_table(10000);
    table.add(1, handle(0x10), {});
    table.send_text(1, std::string(9000, 'a'));
    WsConnectionTable::Frame frame;
    for (int i = 0; i < 2; ++i) ASSERT_EQ(table.next_out(1, 4096, frame), Next::Frame);
    // 808 bytes wait: 9000 more fit, 9193 would not.
    table.send_text(1, std::string(9000, 'b'));
    EXPECT_EQ(table.sweep().overflows.size(), 0u);
    table.send_text(1, std::string(200, 'c'));
    const auto sweep = table.sweep();
    ASSERT_EQ(sweep.overflows.size(), 1u);
    EXPECT_EQ(sweep.overflows[0].handle, handle(0x10));
    EXPECT_EQ(table.next_out(1, 4096, frame), Next::Close);
}

// A reader that overflows and goes away in the same service pass: the
// overflow must not outlive its connection, whose handle is freed.
TEST(WsConnectionTable, AClosedConnectionTakesItsPendingOverflowWithIt) {
    WsConnectionTable table = small_table(1000);
    table.add(1, handle(0x10), {});
    table.add(2, handle(0x20), {});
    for (uint64_t id : {1, 2}) {
        table.send_text(id, std::string(600, 'a'));
        table.send_text(id, std::string(600, 'b'));
    }
    ASSERT_TRUE(table.remove(1));
    const auto sweep = table.sweep();
    ASSERT_EQ(sweep.overflows.size(), 1u);
    EXPECT_EQ(sweep.overflows[0].id, 2u);
    EXPECT_EQ(sweep.overflows[0].handle, handle(0x20));
    for (lws* writable : sweep.writable) EXPECT_NE(writable, handle(0x10));
}

// Takes every frame the connection has.
void drain(WsConnectionTable& table, uint64_t id) {
    WsConnectionTable::Frame frame;
    while (table.next_out(id, 1 << 20, frame) == Next::Frame) {}
}

// Fifty readers given the same messages hold each once. Past the bound on
// all queues together the reader furthest behind is closed first, then the
// next; those that keep up never are, and once all is sent nothing is held.
TEST(WsConnectionTable, AMessageForManyIsHeldOnceAndPastTheTotalTheFurthestBehindGoesFirst) {
    WsLimits limits;
    limits.max_queued_bytes = 1 << 20;
    limits.max_total_queued_bytes = 64 * 1024;
    WsConnectionTable table(limits);
    std::vector<uint64_t> ids;
    for (uint64_t id = 1; id <= 50; ++id) {
        table.add(id, handle(id << 4), {});
        ids.push_back(id);
    }
    const size_t kMessage = 1000;
    for (int i = 0; i < 10; ++i) table.send_to_each(ids, std::string(kMessage, static_cast<char>('a' + i)));
    // Fifty copies would be 500,000 bytes; each queue's place costs a few dozen.
    EXPECT_GE(table.total_queued_bytes(), 10 * kMessage);
    EXPECT_LE(table.total_queued_bytes(), 10 * kMessage + 10 * ids.size() * 64);
    EXPECT_TRUE(table.sweep().overflows.empty());
    for (const uint64_t id : ids) EXPECT_EQ(drain_message(table, id, 4096), std::string(kMessage, 'a')) << id;

    // Reader 50 reads nothing more, reader 49 one message every other round, the rest all.
    std::vector<uint64_t> closed;
    for (int round = 0; round < 2000 && closed.size() < 2; ++round) {
        table.send_to_each(ids, std::string(kMessage, 'x'));
        ASSERT_LE(table.total_queued_bytes(), limits.max_total_queued_bytes) << round;
        for (const auto& overflow : table.sweep().overflows) {
            EXPECT_TRUE(overflow.for_total) << overflow.id;
            closed.push_back(overflow.id);
        }
        for (uint64_t id = 1; id <= 48; ++id) drain(table, id);
        if (round % 2 == 0 && closed.size() < 2) drain_message(table, 49, 1 << 20);
    }
    EXPECT_EQ(closed, (std::vector<uint64_t>{50, 49}));
    WsConnectionTable::Frame frame;
    EXPECT_EQ(table.next_out(50, 4096, frame), Next::Close);
    for (uint64_t id = 1; id <= 48; ++id) drain(table, id);
    EXPECT_EQ(table.total_queued_bytes(), 0u);
}

// What the connections hold of their unfinished messages is bounded
// together: the frame that would pass the total drops its connection's
// message, while the frame that ends a message passes whatever the others
// hold, and a message handed on or dropped frees its bytes.
TEST(WsConnectionTable, UnfinishedMessagesTogetherHoldAtMostTheirTotal) {
    WsLimits limits;
    limits.max_message_bytes = 1000;
    limits.max_total_received_bytes = 2500;
    WsConnectionTable table(limits);
    for (uint64_t id = 1; id <= 4; ++id) table.add(id, handle(id << 4), {});
    const std::string part(900, 'p');
    std::string message;
    const struct {
        uint64_t id;
        size_t bytes;
        bool ends;
        WsReceive outcome;
        size_t total_after;
    } steps[] = {
        {1, 900, false, WsReceive::Partial, 900},  {2, 900, false, WsReceive::Partial, 1800},
        {3, 600, false, WsReceive::Partial, 2400}, {3, 300, false, WsReceive::TotalTooLarge, 1800},
        {4, 900, true, WsReceive::Complete, 1800}, {4, 700, false, WsReceive::Partial, 2500},
        {4, 10, true, WsReceive::Complete, 1800},  {1, 100, true, WsReceive::Complete, 900},
        {2, 101, false, WsReceive::TooLarge, 0},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(table.append_received(step.id, part.data(), step.bytes, step.ends, message), step.outcome)
            << step.id << " " << step.bytes;
        EXPECT_EQ(table.total_received_bytes(), step.total_after) << step.id << " " << step.bytes;
    }
    EXPECT_EQ(message.size(), 1000u) << "the last message handed on";
    ASSERT_EQ(table.append_received(3, part.data(), 900, false, message), WsReceive::Partial);
    ASSERT_TRUE(table.remove(3));
    EXPECT_EQ(table.total_received_bytes(), 0u);
}

// Past the total, the largest unfinished messages give way to a smaller one, each closing its connection,
// so that a few that never end cannot refuse every other message.
TEST(WsConnectionTable, TheLargestUnfinishedMessagesGiveWayToASmallerOne) {
    WsLimits limits;
    limits.max_message_bytes = 1000;
    limits.max_total_received_bytes = 2500;
    WsConnectionTable table(limits);
    for (uint64_t id = 1; id <= 4; ++id) table.add(id, handle(id << 4), {});
    const std::string part(1000, 'p');
    std::string message;
    for (const auto& [id, bytes] : {std::pair<uint64_t, size_t>{1, 950}, {2, 900}, {3, 600}})
        ASSERT_EQ(table.append_received(id, part.data(), bytes, false, message), WsReceive::Partial) << id;
    EXPECT_EQ(table.append_received(4, part.data(), 200, false, message), WsReceive::Partial);
    EXPECT_EQ(table.total_received_bytes(), 1700u);
    const auto closes = table.take_unfinished_closes();
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].id, 1u);
    EXPECT_EQ(closes[0].handle, handle(1 << 4));
    EXPECT_EQ(closes[0].dropped_bytes, 950u);
    EXPECT_TRUE(table.take_unfinished_closes().empty());
    // The connection that gave way reads nothing more and closes.
    EXPECT_EQ(table.append_received(1, part.data(), 10, true, message), WsReceive::TotalTooLarge);
    WsConnectionTable::Frame frame;
    EXPECT_EQ(table.next_out(1, 100, frame), WsConnectionTable::Next::CloseUnfinished);
    // The smaller message goes on and ends.
    EXPECT_EQ(table.append_received(4, part.data(), 700, false, message), WsReceive::Partial);
    EXPECT_EQ(table.append_received(4, part.data(), 100, true, message), WsReceive::Complete);
    EXPECT_EQ(message.size(), 1000u);
    EXPECT_TRUE(table.take_unfinished_closes().empty());
    // A frame whose own message is the largest is refused alone, as before.
    EXPECT_EQ(table.append_received(3, part.data(), 390, false, message), WsReceive::Partial);
    EXPECT_EQ(table.append_received(4, part.data(), 600, false, message), WsReceive::Partial);
    EXPECT_EQ(table.append_received(2, part.data(), 100, false, message), WsReceive::TotalTooLarge);
    EXPECT_TRUE(table.take_unfinished_closes().empty());
    EXPECT_EQ(table.total_received_bytes(), 1590u);
}

}  // namespace
}  // namespace nimbo
