// The label-list check of classification requests.

#include "server/routes/nimbari/inference/classify.h"

#include <gtest/gtest.h>

namespace {

// Checks that validate_labels() goes through the list from the front and returns the message of
// the first fault, or an empty string when there is none. For {"b", "b", "\r\n"} it reports the
// duplicate at the second label and never gets to the blank third. A lone tab counts as blank, so
// that test precedes the one for control characters.
TEST(ValidateLabels, FirstFaultInLabelOrder) {
    struct Case {
        std::vector<std::string> labels;
        std::string expected;
    } cases[] = {
        {{}, ""},
        {{"a", " a", "a b", "\xc3\xa9t\xc3\xa9"}, ""},  // untrimmed, UTF-8 accepted
        {{"a", "\t"}, "labels must not be blank"},
        {{""}, "labels must not be blank"},
        {{"a\tb"}, "labels must not contain control characters such as newline or tab"},
        {{"a\x7f"}, "labels must not contain control characters such as newline or tab"},
        {{"a", "a"}, "duplicate label: 'a'"},
        {{"x\ny", " "}, "labels must not contain control characters such as newline or tab"},
        {{"b", "b", "\r\n"}, "duplicate label: 'b'"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(nimbo::validate_labels(c.labels), c.expected) << ::testing::PrintToString(c.labels);
}

}  // namespace
