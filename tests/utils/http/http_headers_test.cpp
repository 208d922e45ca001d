#include "server/utils/http/http_headers.h"

#include <httplib.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nimbo::utils {
namespace {

// The library's own reading of one name: its first value up to a NUL byte, or none.
std::optional<std::string> library_reads(const httplib::Headers& headers, const std::string& name) {
    const char* value = httplib::detail::get_header_value(headers, name, 0, nullptr);
    if (!value) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> copied(std::optional<std::string_view> value) {
    if (!value) return std::nullopt;
    return std::string(*value);
}

// Random header maps of names that are alike but for case, a byte more or
// less, or a byte past 'Z' and 'z', long names about 64 bytes, with repeated
// names and empty values and values holding NUL bytes; each name read alone
// and the five read in one walk give what the library's lookup gives.
TEST(HeaderValues, EachNameReadsAsTheLibrarysLookupReadsIt) {
    const std::vector<std::string> names = {"Content-Type",
                                            "content-type",
                                            "CONTENT-TYPE",
                                            "Content-Type-X",
                                            "Content-Typ",
                                            "Content-Typf",
                                            "Content-Typ[",
                                            "Host",
                                            "HOST",
                                            "host2",
                                            "Hos",
                                            "x-api-key",
                                            "X-Api-Key",
                                            "x-api-key{",
                                            "",
                                            "Vary",
                                            std::string(63, 'N'),
                                            std::string(64, 'N'),
                                            std::string(64, 'n') + "s",
                                            std::string(65, 'N')};
    const std::vector<std::string> values = {"",  "a",   "b", std::string("c\0d", 3), std::string("\0", 1), " e ",
                                             "f", "ggg", "a"};
    // Wanted in one walk, in this order.
    const std::string long_name(64, 'n');
    const std::string_view wanted[] = {"content-type", "host", "x-api-key", "content-typ", long_name};
    std::mt19937 random(7);
    for (int round = 0; round < 2000; ++round) {
        httplib::Headers headers;
        const size_t count = random() % 9;
        for (size_t i = 0; i < count; ++i)
            headers.emplace(names[random() % names.size()], values[random() % values.size()]);
        const auto together = header_values(headers, wanted);
        for (size_t i = 0; i < std::size(wanted); ++i) {
            const std::string name(wanted[i]);
            EXPECT_EQ(copied(together[i]), library_reads(headers, name)) << name << ", round " << round;
        }
        for (const std::string& name : names) {
            const auto [alone] = header_values(headers, {to_lower(name)});
            EXPECT_EQ(copied(alone), library_reads(headers, name)) << name << ", round " << round;
        }
    }
}

}  // namespace
}  // namespace nimbo::utils
