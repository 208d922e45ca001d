/*
 * Works out where a model's rule head file belongs and words the errors for a misplaced or missing
 * one. Everything rests on whether a checkpoint is local or remote: a local head sits in the
 * GGUF's directory, a remote one in the same repository. Except for the folder check, which asks
 * the file system, the functions work on the strings alone.
 */
#include "server/backends/llamacpp/rulehead_checkpoint.h"

#include <filesystem>
#include <system_error>

namespace nimbo::backends::llamacpp {

namespace {

constexpr const char* kFileScheme = "file://";
constexpr const char* kHeadFile = "rulehead.bin";

}  // namespace

bool is_local_checkpoint(const std::string& checkpoint, bool from_local_source) {
    if (from_local_source || checkpoint.starts_with(kFileScheme)) return true;
    if (checkpoint.find("://") != std::string::npos) return false;
    // A plain path is local only when it starts at the root: "/m/enc.gguf" is, while
    // "org/repo:enc.gguf" and "./enc.gguf" count as remote unless `from_local_source` is set.
    return std::filesystem::path(checkpoint).has_root_directory();
}

std::string derive_rulehead_checkpoint(const std::string& main_checkpoint, bool from_local_source) {
    if (is_local_checkpoint(main_checkpoint, from_local_source)) {
        // Only '/' separates directories here; a backslash is part of a file name.
        const size_t slash = main_checkpoint.rfind('/');
        return (slash == std::string::npos ? std::string() : main_checkpoint.substr(0, slash + 1)) + kHeadFile;
    }
    const size_t scheme = main_checkpoint.find("://");
    // The search for the file separator starts after the scheme, whose own colon would otherwise
    // end the name. "org/repo:enc.gguf" becomes "org/repo:rulehead.bin"; with no colon, the whole
    // name is kept and the suffix added.
    const size_t from = scheme == std::string::npos ? 0 : scheme + 3;
    return main_checkpoint.substr(0, main_checkpoint.find(':', from)) + ":" + kHeadFile;
}

std::string rulehead_placement_error(const std::string& model_name, const std::string& main_checkpoint,
                                     const std::string& rulehead_checkpoint, bool from_local_source) {
    // An empty string means no error, both here for a model without a head and below when the two
    // places agree.
    if (rulehead_checkpoint.empty()) return "";
    const bool local_main = is_local_checkpoint(main_checkpoint, from_local_source);
    if (local_main == is_local_checkpoint(rulehead_checkpoint, from_local_source)) return "";
    const std::string main_kind = local_main ? "local" : "remote";
    const std::string head_kind = local_main ? "remote" : "local";
    const std::string where = local_main ? "on disk, beside the GGUF or at a path named as the 'rulehead' checkpoint"
                                         : "in a repository, named as `<repo>:rulehead.bin`";
    return "model '" + model_name + "' has a " + main_kind + " GGUF but a " + head_kind + " 'rulehead' checkpoint '" +
           rulehead_checkpoint + "'. Nimbari reads both from the same place: put rulehead.bin " + where;
}

std::string missing_rulehead_message(const std::string& model_name, const std::string& rulehead_checkpoint) {
    return "model '" + model_name + "' is labelled 'zero-shot', but its rule head file '" + rulehead_checkpoint +
           "' is missing. A llama.cpp prompt-router GGUF holds only the encoder; put the head file in the GGUF's "
           "repository, or name it as the 'rulehead' checkpoint";
}

std::string checkpoint_folder_error(const std::string& model_name, const std::string& checkpoint) {
    const std::string rest = checkpoint.starts_with(kFileScheme) ? checkpoint.substr(7) : checkpoint;
    std::error_code ec;
    // The `error_code` overload does not throw for a path that is missing or cannot be examined;
    // such a path counts as no folder and gets no message here.
    if (rest.empty() || !std::filesystem::is_directory(rest, ec)) return "";
    return "model '" + model_name + "' names the folder '" + rest +
           "' as its checkpoint, but llama-server loads one .gguf file. Name the file, such as the .gguf in a "
           "Hugging Face cache's snapshots/<revision>/ folder; its rulehead.bin goes beside it";
}

}  // namespace nimbo::backends::llamacpp
