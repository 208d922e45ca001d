#pragma once
// The Quillon bundle format: a model packaged as a hub repository whose root
// holds a card ("model.json": the model id, the upstream repositories its
// large files come from at pinned revisions, where each file goes inside the
// bundle folder, the runtime's program files), a lock ("model.json.lock":
// size and SHA-256 of every file) and an optional "info.json" (per-device
// quick starts, features). Parsing, the quick-start reading and the small
// helpers the repository inspection and the Quillon backend share. Pure
// functions of their arguments; they read no file.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace nimbo::backends::quillon {

// The text of `name` when `value` is an object whose member is a string;
// empty in every other case (absent, not a string, not an object).
std::string json_string_member(const nlohmann::json& value, const std::string& name);

// A file placed from an origin repository ("@origin/path" in the card).
struct QuillonOriginFile {
    std::string path{};        // inside the bundle folder
    std::string repository{};  // "org/name"
    std::string revision{};    // pinned; the lock's resolved one when given
    std::string repo_path{};   // inside the origin repository
    int64_t size = 0;          // bytes, from the lock
    std::string sha256{};      // from the lock
};

// A file the bundle repository carries itself.
struct QuillonBundleFile {
    std::string path{};
    int64_t size = 0;
    std::string sha256{};
};

struct QuillonBundle {
    std::string model_id{};
    std::vector<QuillonOriginFile> origin_files{};  // one per card path, in card walk order
    std::vector<QuillonBundleFile> bundle_files{};  // in byte order of their paths
};

// Not empty, no leading '/', no '\' or ':', and no empty, "." or ".." piece
// between the '/'s. Bytes only: no case folding, no file system.
bool is_bundle_relative_path(const std::string& text);

// Validates the card and the lock and gives the parsed bundle; throws
// std::runtime_error with the first refusal ("Quillon card is not a JSON
// object", "Quillon lock has no files list", ...).
QuillonBundle parse_quillon_bundle(const nlohmann::json& card, const nlohmann::json& lock);

// The program files the card's "programs" name ("inputs", then "libraries",
// each with its "data" entries), in order, duplicates kept; throws
// "Quillon card names a program file outside its folder: " + path.
std::vector<std::string> quillon_program_files(const nlohmann::json& card);

// --- Quick starts (info.json "devices".<key>."quick_start") ---

struct QuillonQuickStart {
    std::string preset{};             // a member of the card's "presets"; empty when none
    std::string device{};             // the query of the device URL (after its first '?'); empty when none
    std::vector<std::string> args{};  // the serve arguments, in order
};

// Whether the device entry of `key` is an object with an object "quick_start".
bool quillon_has_quick_start(const nlohmann::json& info, const std::string& key);

// The device's quick start, checked: a preset of letters, digits, "-", "."
// and "_"; a "corvanegpu://" device whose query holds only letters, digits,
// "&", "=" and "_"; an "args" array of allowed serve arguments. Throws
// std::runtime_error "Quillon bundle records no Quick start for " + key, or
// the refusal that names the preset, device or argument.
QuillonQuickStart quillon_quick_start(const nlohmann::json& info, const std::string& key);

// One of "--memory_bytes=", "--parameter_mode=", "--pool_backing=",
// "--state_slab_bytes=", "--weight_slab_bytes=" followed by a non-empty
// value of ASCII letters, digits and "_".
bool is_allowed_serve_arg(const std::string& arg);

// --- What the repository inspection and the Quillon policy describe ---

// The repository name without "-quillon" and without a leading origin
// organisation + "-", followed by "-Quillon".
std::string quillon_suggested_name(const std::string& repo_id, const nlohmann::json& card);
// "chat", then "vision", "tool-calling", "reasoning" for the supported
// features of info."card"."features", "coding" for a name with "coder", and
// the speculative decoding method "mtp" or "dflash".
std::vector<std::string> quillon_suggested_labels(const nlohmann::json& info, const std::string& model_name);
// The sum of the non-negative integer sizes of the lock's "files"; 0 for anything else.
int64_t quillon_lock_size_bytes(const nlohmann::json& lock);
// Throws std::invalid_argument "Not an org/name repository id: " + text
// unless the text is exactly two non-empty pieces of ASCII letters, digits,
// "-", "." and "_" around one "/", without "..".
void require_org_name_repo_id(const std::string& text);

}  // namespace nimbo::backends::quillon
