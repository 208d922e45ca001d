/*
 * Drives the logger through its macros and write functions, and checks the text helpers that parse
 * levels, escape messages and shorten them. The logging tests first hand capture sinks and a
 * lowest level to replace_sinks, then log, then compare the captured strings. The installed sinks
 * and level are state of the logger that outlives a single test, so each logging test installs its
 * own before the first record. The helper tests need no sink and compare return values only.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include <spdlog/sinks/base_sink.h>

#include "server/utils/log/log.h"
#include "tests/support/log_capture.h"

namespace {

// base_sink takes its mutex around sink_it_ and flush_, but the tests read lines directly without
// it, so read it only when nothing is still logging.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> lines;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buf;
        // The formatter writes the line ending too, so each stored string ends in a newline when
        // the line formatter is set.
        formatter_->format(msg, buf);
        // The buffer is not null-terminated, so the size is passed along; this also keeps any zero
        // byte in the captured text.
        lines.emplace_back(buf.data(), buf.size());
    }
    void flush_() override {}
};

TEST(Log, LineFormatTagFunctionAndFilter) {
    auto sink = std::make_shared<CaptureSink>();
    sink->set_formatter(nimbo::log::make_line_formatter());
    nimbo::log::replace_sinks({sink}, nimbo::log::Severity::Info);

    LOG_INFO("Server") << "Listening on " << 8000;
    // With an empty tag the function name takes its place. A gtest body is a method called
    // TestBody, hence "(TestBody)" below.
    LOG_WARNING("") << "no tag";
    LOG_DEBUG("Server") << "filtered";
    // With neither a tag nor a function name the line falls back to "(log)".
    nimbo::log::write(nimbo::log::Severity::Error, "", nullptr, __FILE__, __LINE__, "bare");

    // Four records were written and the Debug one is below Info, leaving three. The assertion is
    // fatal because the checks after it index the vector.
    ASSERT_EQ(sink->lines.size(), 3u);
    std::regex line(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[Info\] \(Server\) Listening on 8000\n$)");
    EXPECT_TRUE(std::regex_match(sink->lines[0], line)) << sink->lines[0];
    EXPECT_NE(sink->lines[1].find("[Warn] (TestBody) no tag"), std::string::npos) << sink->lines[1];
    EXPECT_NE(sink->lines[2].find("[Error] (log) bare"), std::string::npos) << sink->lines[2];
}

// A sink in the shared format gets the very lines the line formatter makes,
// from a record and from a batch alike; a batch reaches a sink without the
// batch interface record by record, and skips the records below the level.
TEST(Log, RecordsAndBatchesGetTheSameLinesInEverySink) {
    auto plain = std::make_shared<CaptureSink>();
    plain->set_formatter(nimbo::log::make_line_formatter());
    auto shared = std::make_shared<nimbo::testing::LineCaptureSink>();
    nimbo::log::replace_sinks({plain, shared}, nimbo::log::Severity::Info);

    LOG_INFO("Server") << "one by one";
    LOG_ERROR("") << "with\ta tab";
    using nimbo::log::BatchRecord;
    using nimbo::log::Severity;
    // An empty message still makes a line, while the Debug record must vanish from the middle
    // without disturbing the order of its neighbours.
    const BatchRecord batch[] = {{.severity = Severity::Info, .message = "first"},
                                 {.severity = Severity::Debug, .message = "filtered"},
                                 {.severity = Severity::Error, .message = "an error\x1b[0m"},
                                 {.severity = Severity::Info, .message = ""},
                                 {.severity = Severity::Warning, .message = "last"}};
    nimbo::log::write_batch("Process", "take_lines", batch);
    // The empty tag makes the function argument the tag, giving "(take_lines)".
    nimbo::log::write_batch("", "take_lines", {batch, 1});
    nimbo::log::write_batch("Process", "take_lines", {batch + 1, 1});  // nothing at the level

    std::vector<std::string> lines;
    // The shared-format sink holds its lines without the newline, so it is cut here before the two
    // are compared.
    for (std::string line : plain->lines) lines.push_back(line.substr(0, line.size() - 1));
    EXPECT_EQ(shared->lines(), lines);
    const std::regex time(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} )");
    // Two single records, four of the five in the first batch and one from the second make seven
    // lines.
    const std::vector<std::string> expected = {"[Info] (Server) one by one", "[Error] (TestBody) with\\x09a tab",
                                               "[Info] (Process) first",     "[Error] (Process) an error\\x1b[0m",
                                               "[Info] (Process) ",          "[Warn] (Process) last",
                                               "[Info] (take_lines) first"};
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(std::regex_search(lines[i], time)) << lines[i];
        // The time stamp takes 23 characters and a space follows, so the text after it starts at
        // 24. substr throws if a line is shorter than that.
        EXPECT_EQ(lines[i].substr(24), expected[i]);
    }
    // The batch's lines share one time and came in one call each.
    EXPECT_EQ(lines[2].substr(0, 23), lines[5].substr(0, 23));
    // Two single records and two batches make four calls; the batch holding only a Debug record
    // must not reach the sink at all.
    EXPECT_EQ(shared->deliveries(), 4u);
    nimbo::log::replace_sinks({}, nimbo::log::Severity::Info);
}

TEST(Log, ArgumentsOfAFilteredRecordAreNotComputed) {
    auto sink = std::make_shared<CaptureSink>();
    nimbo::log::replace_sinks({sink}, nimbo::log::Severity::Info);
    int computed = 0;
    // Counts its own calls, so the test can tell whether the macro evaluated the streamed
    // operands.
    const auto costly = [&] { return ++computed; };
    LOG_DEBUG("Server") << costly();
    EXPECT_EQ(computed, 0);
    // Still one statement, so it can stand alone under an if with an else.
    if (computed == 0)
        LOG_INFO("Server") << costly();
    else
        ADD_FAILURE();
    EXPECT_EQ(computed, 1);
    // Only the count matters here, so the sink keeps spdlog's default formatter.
    EXPECT_EQ(sink->lines.size(), 1u);
}

// The per-request records written from one text read as their streamed
// form did, and their text is not built below the level.
TEST(Log, ATextRecordIsTheStreamedRecordOfTheSameText) {
    auto sink = std::make_shared<CaptureSink>();
    sink->set_formatter(nimbo::log::make_line_formatter());
    nimbo::log::replace_sinks({sink}, nimbo::log::Severity::Info);
    // Four paths, each logged both ways, give eight lines. The last path holds a newline and a
    // control byte, so both forms must also escape alike.
    for (const std::string path : {"chat/completions", "responses", "", "caf\xc3\xa9\n\x01"}) {
        LOG_INFO_DEFERRED("Server") << "POST /api/v1/" << path << " - Streaming";
        LOG_INFO_DEFERRED_TEXT("Server", "POST /api/v1/" + path + " - Streaming");
    }
    nimbo::log::flush();
    ASSERT_EQ(sink->lines.size(), 8u);
    // Streamed and text forms sit at even and odd indexes. Their times may differ, so the
    // comparison starts behind the stamp.
    for (size_t i = 0; i < sink->lines.size(); i += 2)
        EXPECT_EQ(sink->lines[i].substr(24), sink->lines[i + 1].substr(24));
    EXPECT_EQ(sink->lines[0].substr(24), "[Info] (Server) POST /api/v1/chat/completions - Streaming\n");

    // The same sink goes back in at a higher level, so its eight lines stay and any extra one
    // would show in the count.
    nimbo::log::replace_sinks({sink}, nimbo::log::Severity::Warning);
    int computed = 0;
    const auto costly = [&] { return std::to_string(++computed); };
    LOG_INFO_DEFERRED_TEXT("Server", costly());
    EXPECT_EQ(computed, 0);
    EXPECT_EQ(sink->lines.size(), 8u);
    nimbo::log::replace_sinks({}, nimbo::log::Severity::Info);
}

TEST(Log, EveryRecordIsOneLineWhateverItsMessageHolds) {
    auto sink = std::make_shared<CaptureSink>();
    sink->set_formatter(nimbo::log::make_line_formatter());
    nimbo::log::replace_sinks({sink}, nimbo::log::Severity::Info);

    LOG_INFO("Server") << "Pulling "
                       << "user.a\n2030-01-01 00:00:00.000 [Error] (Server) forged";
    // The explicit length of 11 carries the text past its zero byte; built from the bare literal,
    // the string would end after "nul". The last part is a backslash followed by "x0a", not a
    // newline.
    LOG_INFO("Server") << std::string("nul\0\x1b[2Jend", 11) << " caf\xc3\xa9 \\x0a";
    nimbo::log::write_deferred(nimbo::log::Severity::Info, "Child", nullptr, __FILE__, __LINE__, "a\rb");

    ASSERT_EQ(sink->lines.size(), 3u);
    // The first newline found must also be the last character, which rules out a second line
    // inside the record.
    for (const auto& line : sink->lines) EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    EXPECT_NE(sink->lines[0].find("Pulling user.a\\x0a2030-01-01 00:00:00.000 [Error] (Server) forged\n"),
              std::string::npos)
        << sink->lines[0];
    // Text already escaped, and well-formed UTF-8, are kept as they are.
    EXPECT_NE(sink->lines[1].find("nul\\x00\\x1b[2Jend caf\xc3\xa9 \\x0a\n"), std::string::npos) << sink->lines[1];
    EXPECT_NE(sink->lines[2].find("a\\x0db\n"), std::string::npos) << sink->lines[2];
    nimbo::log::replace_sinks({}, nimbo::log::Severity::Info);
}

TEST(Log, ParseSeverity) {
    using nimbo::log::Severity;
    EXPECT_EQ(nimbo::log::parse_severity("WARNING"), Severity::Warning);
    // Names that are not levels fall back to Info, so "none" does not switch logging off.
    EXPECT_EQ(nimbo::log::parse_severity("none"), Severity::Info);
    EXPECT_EQ(nimbo::log::parse_severity("verbose"), Severity::Info);
    EXPECT_EQ(nimbo::log::parse_severity("trace"), Severity::Trace);
}

TEST(Log, PrintableEscapesControlsAndBrokenUtf8Only) {
    struct Case {
        // A std::string and not a char pointer, since one input has a zero byte in the middle.
        std::string in;
        std::string out;
    } cases[] = {
        {"/v1/models?x=1 ~", "/v1/models?x=1 ~"},
        {"/a\nGET /forged", "/a\\x0aGET /forged"},
        {"\x1b[31mred\r\t\x7f", "\\x1b[31mred\\x0d\\x09\\x7f"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"c1 \xc2\x9b", "c1 \\xc2\\x9b"},
        {"bad \xff\xc3 \xed\xa0\x80", "bad \\xff\\xc3 \\xed\\xa0\\x80"},
    };
    // The bytes c2 9b are well-formed UTF-8 but encode the control U+009B, so both are escaped. In
    // the last case ff never occurs in UTF-8, c3 lacks its second byte, and ed a0 80 encodes a
    // surrogate.
    for (const auto& c : cases) EXPECT_EQ(nimbo::log::printable(c.in), c.out) << c.in;
}

TEST(Log, AnExcerptKeepsAShortValueAndCutsALongOneAtACharacter) {
    struct Case {
        std::string in;
        // Counted in bytes, not characters. "ab" plus the three-byte euro sign is 5 bytes; a cut
        // at 4 would split the sign, so the excerpt goes back to 2.
        std::size_t limit;
        std::string out;
    } cases[] = {
        {"abcd", 4, "abcd"},
        {"abcde", 4, "abcd... (5 bytes)"},
        {"ab\xe2\x82\xac", 4, "ab... (5 bytes)"},
        {"abc\xe2\x82\xac", 4, "abc... (6 bytes)"},
        {"abcd\xe2\x82\xac", 4, "abcd... (7 bytes)"},
        {std::string(10, '\x80'), 4, std::string(1, '\x80') + "... (10 bytes)"},
    };
    // Ten continuation bytes have no character start to go back to. The cut then moves from 4 to 1
    // and stops, three bytes being the furthest a cut can lie inside a UTF-8 character.
    for (const auto& c : cases) EXPECT_EQ(nimbo::log::excerpt(c.in, c.limit), c.out) << c.in;
    // Without a limit argument 256 bytes are kept, and the suffix gives the full size, 1 << 20.
    EXPECT_EQ(nimbo::log::excerpt(std::string(1u << 20, 'x')), std::string(256, 'x') + "... (1048576 bytes)");
}

}  // namespace
