#include "server/services/mcp/mcp_file_roots.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "server/utils/json_file.h"
#include "server/utils/path_utils.h"

namespace nimbo {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> stem_counter{0};

// Inside when the lexical path from the root does not start by climbing out.
bool lies_within(const fs::path& candidate, const fs::path& root) {
    const fs::path relative = candidate.lexically_relative(root);
    return !relative.empty() && *relative.begin() != "..";
}

fs::path canonical_root(const fs::path& directory) {
    std::error_code ignored;
    fs::create_directories(directory, ignored);
    return weakly_canonical_or_normal(directory);
}

}  // namespace

fs::path weakly_canonical_or_normal(const fs::path& path) {
    std::error_code error;
    fs::path canonical = fs::weakly_canonical(path, error);
    if (error) return path.lexically_normal();
    return canonical;
}

fs::path image_sandbox_root() {
    const std::string configured = utils::get_env("NIMBARI_MCP_IMAGE_DIR");
    if (!configured.empty()) return canonical_root(fs::absolute(utils::utf8_to_path(configured)));
    return canonical_root(utils::utf8_to_path(utils::get_cache_dir()) / "mcp-images");
}

fs::path audio_input_root() {
    const std::string configured = utils::get_env("NIMBARI_MCP_AUDIO_DIR");
    if (configured.empty()) return image_sandbox_root();
    return weakly_canonical_or_normal(fs::absolute(utils::utf8_to_path(configured)));
}

fs::path resolve_in_image_sandbox(const std::string& text, const fs::path& root, const std::string& name) {
    if (text.empty()) throw std::invalid_argument("`" + name + "` must not be empty.");
    const fs::path given = utils::utf8_to_path(text);
    const fs::path candidate = weakly_canonical_or_normal(given.is_absolute() ? given : root / given);
    if (!lies_within(candidate, root)) {
        throw std::invalid_argument("`" + name + "` must resolve to a location inside the MCP image sandbox (" +
                                    utils::path_to_utf8(root) +
                                    "). Set NIMBARI_MCP_IMAGE_DIR to change the sandbox root. Rejected: " + text);
    }
    return candidate;
}

fs::path resolve_in_audio_root(const std::string& text, const fs::path& root) {
    const fs::path given = utils::utf8_to_path(text);
    bool climbs = false;
    for (const fs::path& element : given) climbs = climbs || element == "..";
    const fs::path candidate =
        climbs || text.empty() ? fs::path() : weakly_canonical_or_normal(given.is_absolute() ? given : root / given);
    // One refusal for every way out, so that it tells nothing about files elsewhere.
    if (candidate.empty() || !lies_within(candidate, root) || candidate == root) {
        throw std::invalid_argument("`audio_path` must name a file inside the MCP audio directory (" +
                                    utils::path_to_utf8(root) +
                                    "). Set NIMBARI_MCP_AUDIO_DIR to change it. Rejected: " + text);
    }
    return candidate;
}

std::string write_decoded_file(const fs::path& target, const std::string& base64, const std::string& empty_message,
                               const std::string& invalid_message) {
    // Base64 that holds other characters than the alphabet and white space is
    // refused whole: cut short, it would be written as if it were the file.
    const std::optional<std::string> bytes = utils::base64_decode_strict(base64);
    if (!bytes) throw std::runtime_error(invalid_message);
    if (bytes->empty()) throw std::runtime_error(empty_message);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("Failed to open for writing: " + utils::path_to_utf8(target));
    out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
    out.close();
    if (!out) throw std::runtime_error("Failed to write: " + utils::path_to_utf8(target));
    std::error_code error;
    const fs::path absolute = fs::absolute(target, error);
    return utils::path_to_utf8(error ? target : absolute);
}

std::string unique_file_stem() {
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const std::uint64_t sequence = stem_counter.fetch_add(1) & 0xFFFF;
    char text[48];
    std::snprintf(text, sizeof(text), "%llx-%04llx", static_cast<unsigned long long>(millis),
                  static_cast<unsigned long long>(sequence));
    return text;
}

}  // namespace nimbo
