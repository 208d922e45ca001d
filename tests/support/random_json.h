#pragma once
// Random JSON texts for readers that must read what a whole parse reads:
// values written with random spacing, escapes, UTF-8 and number spellings,
// and copies of a text with one byte cut, doubled or changed.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <string_view>

namespace nimbo::testing {

class RandomJson {
public:
    explicit RandomJson(std::uint64_t seed) : random_(seed) {}

    std::size_t pick(std::size_t n) { return static_cast<std::size_t>(random_() % n); }

    std::string space() {
        static const char* const kSpaces[] = {"", "", "", " ", "\n  ", "\t", "\r\n"};
        return kSpaces[pick(7)];
    }

    // A string, quotes included.
    std::string string_text() {
        static const char* const kPieces[] = {"a",
                                              "Zq",
                                              " ",
                                              "\\\"",
                                              "\\\\",
                                              "\\/",
                                              "\\n",
                                              "\\u00e9",
                                              "\\u0000",
                                              "\\ud83d\\ude00",
                                              "\xC3\xA9",
                                              "\xE2\x82\xAC",
                                              "\xF0\x9F\x98\x80",
                                              "model",
                                              "role",
                                              "\\u20AC"};
        std::string text = "\"";
        for (std::size_t n = pick(5); n > 0; --n) text += kPieces[pick(16)];
        return text + "\"";
    }

    // A number in any spelling a double holds.
    std::string number_text() {
        switch (pick(6)) {
        case 0:
            return std::to_string(random_());
        case 1:
            return std::to_string(static_cast<std::int64_t>(random_()));
        case 2:
            return std::to_string(pick(100));
        case 3: {
            char text[40];
            double value;
            const std::uint64_t bits = random_() & 0x7FEFFFFFFFFFFFFF;  // finite, either sign
            std::memcpy(&value, &bits, sizeof value);
            std::snprintf(text, sizeof text, "%.17g", pick(2) ? value : -value);
            return text;
        }
        case 4:
            return std::to_string(pick(1000)) + "." + std::to_string(pick(1000)) + (pick(2) ? "e-" : "E+") +
                   std::to_string(pick(30));
        default:
            return pick(2) ? "-0" : "0.0";
        }
    }

    // Any value, its containers nested no deeper than five.
    std::string value(int depth) {
        const std::size_t kind = depth > 4 ? 2 + pick(3) : pick(5);
        if (kind == 0 || kind == 1) {
            const bool object = kind == 0;
            std::string text = object ? "{" : "[";
            for (std::size_t n = pick(4); n > 0; --n) {
                text += space();
                if (object) text += string_text() + space() + ":" + space();
                text += value(depth + 1) + space() + (n > 1 ? "," : "");
            }
            return text + (object ? "}" : "]");
        }
        if (kind == 2) return string_text();
        if (kind == 3) return number_text();
        static const char* const kWords[] = {"true", "false", "null"};
        return kWords[pick(3)];
    }

    // `text` (not empty) with one byte cut, doubled, or replaced by one of
    // `bytes`, by default those that break or bend JSON's grammar.
    std::string damaged(std::string text, std::string_view bytes = "{}[],:\"\\0-.eE \x80\xFF") {
        const std::size_t at = pick(text.size());
        switch (pick(3)) {
        case 0:
            text.erase(at, 1);
            break;
        case 1:
            text.insert(at, 1, text[at]);
            break;
        default:
            text[at] = bytes[pick(bytes.size())];
        }
        return text;
    }

private:
    std::mt19937_64 random_;
};

}  // namespace nimbo::testing
