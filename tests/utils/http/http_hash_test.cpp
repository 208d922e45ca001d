/*
 * Checks the hash and URL helpers behind the downloader without a server. Expected hashes are
 * parsed into an algorithm and a value, file digests are compared with those of external programs,
 * and URLs are reduced to scheme, host and port. Most tests walk a table of cases and attach the
 * input to the failure message.
 */
#include <gtest/gtest.h>

#include "server/utils/http/http_client.h"
#include "tests/utils/http/http_test_support.h"

namespace nimbo::test {
namespace {

using utils::DownloadOptions;
using utils::HttpClient;

TEST(ExpectedHash, Parsing) {
    const std::string hex64(64, 'a');
    const std::string hex40(40, 'b');
    // Prefixes and options are matched regardless of case and accept aliases, while outer spaces
    // and quotes are dropped. Without a name the length decides: 40 digits mean sha1 and 64 mean
    // sha256, so 50 fit neither. A rejected input yields an empty algorithm and value; 63 digits
    // followed by a "g" has the right length but is not hexadecimal.
    struct Case {
        std::string algorithm_option;
        std::string hash;
        std::string algorithm;
        std::string value;
    } cases[] = {
        {"", "SHA256: " + std::string(64, 'A'), "sha256", hex64},
        {"", hex40, "sha1", hex40},
        {"", hex64, "sha256", hex64},
        {"", "  \"sha-256:" + hex64 + "\"\n", "sha256", hex64},
        {"", "gitsha1:" + hex40, "git-sha1", hex40},
        {"git-sha", hex40, "git-sha1", hex40},
        {"SHA-1", "'" + hex40 + "'", "sha1", hex40},
        // The option wins over a prefix in the value.
        {"git-sha1", "sha1:" + hex40, "git-sha1", hex40},
        {"", "md5:d41d8cd98f00b204e9800998ecf8427e", "", ""},
        {"", "sha256:" + std::string(63, 'a'), "", ""},
        {"", "sha256:" + std::string(63, 'a') + "g", "", ""},
        {"", std::string(50, 'a'), "", ""},
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        DownloadOptions o;
        o.expected_hash_algorithm = c.algorithm_option;
        o.expected_hash = c.hash;
        auto parsed = utils::parse_expected_hash(o);
        EXPECT_EQ(parsed.algorithm, c.algorithm) << c.hash;
        EXPECT_EQ(parsed.value, c.value) << c.hash;
    }
}

TEST(FileHash, MatchesTheReferenceTools) {
    TempDir dir;
    // The contents cover no data, line endings that a text-mode read could alter, and 2097169
    // bytes, an odd length that leaves a remainder for any even read size.
    struct File {
        std::string name;
        std::string content;
    } files[] = {
        {"empty", ""},
        {"text", "hello\r\nworld\n"},
        {"multi-block", random_blob(2 * 1024 * 1024 + 17, 41)},
    };
    struct Tool {
        std::string algorithm;
        std::vector<std::string> argv;
    } tools[] = {
        {"sha256", {"sha256sum"}},
        {"sha1", {"sha1sum"}},
        {"git-sha1", {"git", "hash-object"}},
    };
    for (const auto& f : files) {
        const std::string path = dir.file(f.name);
        write_file(path, f.content);
        for (const auto& t : tools) {
            auto argv = t.argv;
            argv.push_back(path);
            const std::string reference = first_word(run_program(argv).out);
            // Without this check an absent tool would look like a hashing error.
            ASSERT_FALSE(reference.empty()) << t.argv[0];
            auto r = HttpClient::verify_file_hash(path, {t.algorithm, reference});
            EXPECT_TRUE(r.ok) << f.name << " " << t.algorithm << " " << r.error;
            EXPECT_EQ(r.actual, reference);

            std::string wrong = reference;
            // Changes one digit and keeps the value valid: a leading 0 becomes 1, anything else
            // becomes 0.
            wrong[0] = wrong[0] == '0' ? '1' : '0';
            auto bad = HttpClient::verify_file_hash(path, {t.algorithm, wrong});
            EXPECT_FALSE(bad.ok);
            EXPECT_EQ(bad.error, "hash mismatch: expected " + t.algorithm + ":" + wrong + ", got " + t.algorithm + ":" +
                                     reference);
        }
    }
}

TEST(FileHash, VerifyAgainstHashText) {
    TempDir dir;
    write_file(dir.file("f"), "");
    std::string error;
    // Git's object id of an empty blob.
    EXPECT_TRUE(HttpClient::verify_file_against_hash(dir.file("f"), "git-sha1",
                                                     "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391", error));
    EXPECT_TRUE(HttpClient::verify_file_against_hash(dir.file("f"), "", "", error));
    // The error quotes the hash text, not the algorithm name.
    EXPECT_FALSE(HttpClient::verify_file_against_hash(dir.file("f"), "md5", "abc", error));
    EXPECT_EQ(error, "Invalid or unsupported expected hash: abc");
    EXPECT_FALSE(HttpClient::verify_file_against_hash(dir.file("missing"), "sha1", std::string(40, '0'), error));
    EXPECT_EQ(error, "failed to open file for hash verification");
    // Git hashes a header with the file length before the content, so a missing file already fails
    // at the size query and gives a different error from sha1.
    EXPECT_FALSE(HttpClient::verify_file_against_hash(dir.file("missing"), "git-sha1", std::string(40, '0'), error));
    // rfind with position 0 tests for a prefix, because the text after it comes from the system.
    EXPECT_EQ(error.rfind("failed to get file size for git-sha1 verification: ", 0), 0u);
}

TEST(UrlOrigin, Forms) {
    // Scheme and host become lower case and a missing port is filled in, so equal origins compare
    // equal as strings. User info ends at the last @, which makes "a@b@host" yield host, and an
    // IPv6 address keeps its brackets so its colons are not taken for a port.
    struct Case {
        std::string url;
        std::string origin;
    } cases[] = {
        {"https://Example.COM/path", "https://example.com:443"},
        {"HTTP://example.com?q=1", "http://example.com:80"},
        {"https://user:pw@host:8443/x", "https://host:8443"},
        {"https://a@b@host#frag", "https://host:443"},
        {"http://[::1]:9000/x", "http://[::1]:9000"},
        {"https://[::1]/x", "https://[::1]:443"},
        {"ftp://host/", "ftp://host:80"},
        {"no-scheme/path", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(utils::url_origin(c.url), c.origin) << c.url;
}

}  // namespace
}  // namespace nimbo::test
