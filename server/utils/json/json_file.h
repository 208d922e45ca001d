#pragma once
// Loading and durable saving of JSON documents, the tree operations the
// settings layers are built from, base64, and max-token normalisation.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace nimbo::utils {

using json = nlohmann::json;

// Throws std::runtime_error when the file cannot be opened or parsed, or
// nests deeper than kMaxJsonNesting (json_nesting.h). Text after the first
// complete value is ignored.
json load_json_file(const std::string& path);
// load_json_file of a file's text, read by the caller; `path` names it in the errors.
json parse_json_file_text(const std::string& text, const std::string& path);
// Null when the file is absent; a malformed file still throws.
json load_optional_json(const std::string& path);
// The whole text must be one JSON value, nested no deeper than kMaxJsonNesting.
json parse_json_string(const std::string& text);

// A save's write, flush or rename the system refused: the message, and the
// system's own words ("No space left on device") for a caller that words the
// failure itself.
class SaveFailure : public std::runtime_error {
public:
    SaveFailure(const std::string& message, std::string cause)
        : std::runtime_error(message), cause_(std::move(cause)) {}
    const std::string& cause() const { return cause_; }

private:
    std::string cause_;
};

// Both write a temporary file beside the target, check every write, flush it to
// disk and rename it over the target, so the target always holds either the old
// or the new complete document. Failures throw std::runtime_error (a refusal of
// the system SaveFailure), and so does a document nested deeper than
// kMaxJsonNesting, which no read would take. save_json_file expects the
// directory to exist; save_json_atomic creates it.
void save_json_file(const json& value, const std::string& path);
// Who may read a saved document: as the file it replaces allowed (the umask's
// choice for a new one), or its owner only (0600) whatever the old file allowed,
// for a document that may hold secrets.
enum class SavedAccess { AsBefore, OwnerOnly };
void save_json_atomic(const std::string& path, const json& value, SavedAccess access = SavedAccess::AsBefore);
// save_json_atomic for any bytes, without its log line; `kind` names the
// document in the errors ("Failed to write <kind> to file ...").
void save_bytes_atomic(const std::string& path, const std::string& bytes, const std::string& kind = "cache",
                       SavedAccess access = SavedAccess::AsBefore);

// Removes from `directory` (not below it) the temporary files that these
// saves left when their process ended mid-write: names "<document>.tmp.<pid>."
// and more, whose pid runs no process. A non-empty `document` limits it to
// that document's, for a folder other programs write into too. Returns the
// names removed; a missing directory removes nothing.
std::vector<std::string> remove_stale_temp_files(const std::string& directory, const std::string& document = {});
// remove_stale_temp_files for every folder of a tree the server owns, not
// entering a linked one.
std::vector<std::string> remove_stale_temp_files_below(const std::string& directory);
// The name of the temporary file a save of `target_name` writes first, which
// those removals know: a writer outside these saves names its own so.
std::string temp_file_name(const std::string& target_name);

// Moves a document that cannot be used to "<path>.corrupted", after an
// earlier copy of that name has moved to the first free numbered name
// ("<path>.corrupted.1" up to ".1000"), so that no damaged copy is ever
// replaced; the user recovers them by hand. Returns the name the document
// moved to, or empty with `error` set when it stays where it is.
std::string move_aside_damaged(const std::string& path, std::string& error);

// The refusal of a save that leaves a document as its owner made it:
// "Cannot save <what>: <path> <state>, so it is left as it is".
std::string left_as_it_is(const std::string& what, const std::string& path, const std::string& state);

// Text of a written document: indent 2, UTF-8 unescaped, no trailing newline.
std::string serialize_json_document(const json& value);

json deep_merge_json(const json& base, const json& overlay);
// Removes from settings every value equal to its default (keeps "config_version"
// unless it is the only member left).
void strip_default_values(json& settings, const json& defaults);
bool json_has_non_null(const json& value, const std::string& key);

std::string base64_encode(const std::string& bytes);
// Stops at the first byte outside the alphabet ('=' included).
std::string base64_decode(const std::string& text);
// Outside input: white space (line breaks of wrapped base64 among it) is
// skipped; any other byte outside the alphabet, "=" padding anywhere but at
// the end (or more than two of it, or a length it does not fill to a multiple
// of four), and a lone trailing character give nothing rather than the bytes
// before the fault.
std::optional<std::string> base64_decode_strict(const std::string& text);

// A number (a fraction cut toward zero) or a boolean (1, 0) from outside as a
// 32-bit integer, checked before any narrowing; nothing when it lies outside
// that range. Any other value throws the JSON library's type error.
std::optional<int32_t> to_int32_checked(const json& value);

// Copies "max_completion_tokens" into a missing "max_tokens".
void normalize_max_tokens(json& request);
json with_normalized_max_tokens(json request);

}  // namespace nimbo::utils
