// Checks of a file's content against an expected SHA-256, SHA-1 or Git blob hash.

#include <mbedtls/md.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "server/utils/http/http_client.h"
#include "server/utils/http/http_client_internal.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"
#include "server/utils/text/text.h"

namespace fs = std::filesystem;

namespace nimbo::utils {

using namespace http_detail;

namespace {

// A caller's hash text is reduced to a lower-case algorithm and hex value, and the file's digest
// is computed in the same form, so the check is a plain string comparison. Callers may parse first
// and verify later, or hand over the raw texts and have both done in one call. The digest goes
// through mbedTLS as a stream, so memory use does not grow with the file. Failures come back as
// text in a result or an error argument, and a digest is filled in only when the whole file was
// read.
constexpr const char* kDownloadTag = "Download";
constexpr size_t kHashBlock = 1024 * 1024;

// Strips whitespace and quotes from both ends only, so text copied from JSON or a header still
// parses; text made of nothing else becomes empty.
std::string trim_hash_text(const std::string& text) {
    const char* junk = " \t\r\n\"'";
    size_t begin = text.find_first_not_of(junk);
    if (begin == std::string::npos) return {};
    size_t end = text.find_last_not_of(junk);
    return text.substr(begin, end - begin + 1);
}

bool all_hex(const std::string& text) {
    // The unsigned char parameter matters: isxdigit is undefined for negative values, which a
    // plain char may hold. Empty text passes, so callers check the length as well.
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// The digest an algorithm names; null, with `error` set, when there is none.
const mbedtls_md_info_t* digest_for(const std::string& algorithm, std::string& error) {
    mbedtls_md_type_t type;
    if (algorithm == "sha256") {
        type = MBEDTLS_MD_SHA256;
    } else if (algorithm == "sha1" || algorithm == "git-sha1") {
        type = MBEDTLS_MD_SHA1;
    } else {
        error = "unsupported hash algorithm: " + algorithm;
        return nullptr;
    }
    const mbedtls_md_info_t* info = mbedtls_md_info_from_type(type);
    if (!info) error = "mbedTLS digest algorithm is unavailable: " + algorithm;
    return info;
}

// Git hashes a blob as "blob <size>" and a NUL byte, then the content.
bool git_blob_prefix(const fs::path& file, std::string& prefix, std::string& error) {
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    if (ec) {
        error = "failed to get file size for git-sha1 verification: " + ec.message();
        return false;
    }
    prefix = "blob " + std::to_string(size);
    // Appended on its own because a NUL inside a string literal would end it early. A 5-byte file
    // gives the 7 bytes "blob 5" and NUL.
    prefix.push_back('\0');
    return true;
}

// Feeds the prefix, then the file in blocks of one buffer, to the digest.
bool feed_digest(mbedtls_md_context_t& ctx, FILE* in, const std::string& prefix, std::string& error) {
    if (!prefix.empty() &&
        mbedtls_md_update(&ctx, reinterpret_cast<const unsigned char*>(prefix.data()), prefix.size()) != 0) {
        error = "failed to hash Git blob prefix with mbedTLS";
        return false;
    }
    std::vector<unsigned char> buffer(kHashBlock);
    for (;;) {
        size_t got = std::fread(buffer.data(), 1, buffer.size(), in);
        if (got > 0 && mbedtls_md_update(&ctx, buffer.data(), got) != 0) {
            error = "failed while hashing file with mbedTLS";
            return false;
        }
        // fread returns less than a full buffer only at the end or on an error, so a full block
        // means another read. A file of exactly 1 MiB takes a second read of 0 bytes, which is not
        // hashed.
        if (got == buffer.size()) continue;
        if (std::ferror(in)) {
            error = "failed while reading file for hash verification";
            return false;
        }
        return true;
    }
}

std::string to_hex(const unsigned char* bytes, size_t count) {
    static const char* kHex = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        // High half first: byte 0xAF becomes "af".
        out.push_back(kHex[bytes[i] >> 4]);
        out.push_back(kHex[bytes[i] & 15]);
    }
    return out;
}

// The lower-case hex digest of a file, or the error that prevented it.
FileHashResult digest_file(const std::string& path, const std::string& algorithm) {
    FileHashResult r;
    const fs::path file = utf8_to_path(path);
    const mbedtls_md_info_t* info = digest_for(algorithm, r.error);
    if (!info) return r;
    std::string prefix;
    if (algorithm == "git-sha1" && !git_blob_prefix(file, prefix, r.error)) return r;
    // The "e" in the mode is the glibc flag for close-on-exec, which keeps the descriptor out of
    // programs the server starts.
    std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(file.c_str(), "rbe"), &std::fclose);
    if (!in) {
        r.error = "failed to open file for hash verification";
        return r;
    }
    mbedtls_md_context_t ctx;
    // Must come before the guard below, since mbedtls_md_free needs an initialised context even
    // when setup fails.
    mbedtls_md_init(&ctx);
    std::unique_ptr<mbedtls_md_context_t, void (*)(mbedtls_md_context_t*)> free_ctx(&ctx, &mbedtls_md_free);
    // The 0 asks for a plain digest, without the HMAC buffers.
    if (mbedtls_md_setup(&ctx, info, 0) != 0 || mbedtls_md_starts(&ctx) != 0) {
        r.error = "failed to initialize mbedTLS digest context";
        return r;
    }
    if (!feed_digest(ctx, in.get(), prefix, r.error)) return r;
    unsigned char digest[MBEDTLS_MD_MAX_SIZE];
    if (mbedtls_md_finish(&ctx, digest) != 0) {
        r.error = "failed to finalize mbedTLS digest";
        return r;
    }
    // Only the algorithm's own length is converted, not the whole buffer: 32 bytes give 64 digits
    // for SHA-256, 20 give 40 for SHA-1.
    r.actual = to_hex(digest, mbedtls_md_get_size(info));
    r.ok = true;
    return r;
}

}  // namespace

// Accepts a bare value or "algorithm:value", and returns an empty ExpectedHash for whatever it
// cannot use. For example, " SHA-256: ABCD..." with 64 digits yields "sha256" and the digits in
// lower case.
ExpectedHash parse_expected_hash(const DownloadOptions& options) {
    std::string algorithm = to_lower(trim_hash_text(options.expected_hash_algorithm));
    std::string value = trim_hash_text(options.expected_hash);
    if (auto colon = value.find(':'); colon != std::string::npos) {
        std::string prefix = to_lower(trim_hash_text(value.substr(0, colon)));
        // An algorithm given separately wins; the prefix is then dropped without being compared.
        if (algorithm.empty()) algorithm = prefix;
        value = trim_hash_text(value.substr(colon + 1));
    }
    if (algorithm == "sha-256") algorithm = "sha256";
    if (algorithm == "sha-1") algorithm = "sha1";
    if (algorithm == "gitsha1" || algorithm == "git-sha") algorithm = "git-sha1";
    // An unknown name ends here, so its value is never reinterpreted by length.
    if (!algorithm.empty() && algorithm != "sha256" && algorithm != "sha1" && algorithm != "git-sha1") return {};
    if (algorithm.empty()) {
        // Without a name the length decides. A Git blob hash also has 40 digits, so it is taken as
        // plain SHA-1 unless "git-sha1" is named.
        if (value.size() == 64 && all_hex(value))
            algorithm = "sha256";
        else if (value.size() == 40 && all_hex(value))
            algorithm = "sha1";
    }
    const size_t want = algorithm == "sha256" ? 64 : 40;
    if (algorithm.empty() || value.size() != want || !all_hex(value)) return {};
    return ExpectedHash{algorithm, to_lower(value)};
}

FileHashResult HttpClient::verify_file_hash(const std::string& path, const ExpectedHash& expected) {
    FileHashResult result;
    // Nothing expected counts as success, and the file is not even opened.
    if (expected.algorithm.empty() || expected.value.empty()) {
        result.ok = true;
        return result;
    }
    result = digest_file(path, expected.algorithm);
    if (result.ok && result.actual != expected.value) {
        result.ok = false;
        result.error = "hash mismatch: expected " + expected.algorithm + ":" + expected.value + ", got " +
                       expected.algorithm + ":" + result.actual;
    }
    if (!result.ok) LOG_ERROR(kDownloadTag) << "Content verification failed for " << path << ": " << result.error;
    return result;
}

// Leaves error_out untouched on success, so a caller should go by the return value.
bool HttpClient::verify_file_against_hash(const std::string& path, const std::string& algorithm,
                                          const std::string& expected_hash, std::string& error_out) {
    DownloadOptions options;
    options.expected_hash = expected_hash;
    options.expected_hash_algorithm = algorithm;
    ExpectedHash expected = parse_expected_hash(options);
    if (expected.valid()) {
        FileHashResult r = verify_file_hash(path, expected);
        if (!r.ok) error_out = r.error;
        return r.ok;
    }
    // Text that was given but did not parse is an error, so a mistyped hash cannot pass as no hash
    // at all.
    if (!expected_hash.empty()) {
        error_out = "Invalid or unsupported expected hash: " + expected_hash;
        return false;
    }
    return true;
}

}  // namespace nimbo::utils
