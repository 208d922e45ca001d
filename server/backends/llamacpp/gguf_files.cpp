/*
 * Picks one GGUF file out of a folder in two stages: a recursive walk collects candidates, then a
 * chain of name tests, from strict to loose, chooses among them. resolve_local_gguf drives both
 * stages, trying the current snapshot before the whole folder. The candidate list is sorted, so
 * where several files pass a test the first in byte order wins; the closing test on quantization
 * tokens is the exception and insists on a single match. An empty string from a search means no
 * choice, which sends resolve_local_gguf on to the wider list.
 */
#include "server/backends/llamacpp/gguf_files.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>

#include "server/gguf/gguf_variants.h"
#include "server/recipes/backend_ops.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"
#include "server/utils/text/text.h"

namespace nimbo::backends::llamacpp {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSnapshots = "snapshots";
constexpr const char* kManifest = ".download_manifest.json";

// A failed lookup, such as one denied by permissions, counts as absent instead of throwing.
bool path_present(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

std::string relative_to(const std::string& file, const std::string& base) {
    return utils::path_to_utf8(utils::utf8_to_path(file).lexically_relative(utils::utf8_to_path(base)));
}

std::string file_name(const std::string& path) { return utils::path_to_utf8(utils::utf8_to_path(path).filename()); }

bool kept_file(const fs::directory_entry& entry, const std::string& snapshots) {
    std::error_code ec;
    // Symbolic links are followed here, so a link to a model file counts as a regular file.
    if (!entry.is_regular_file(ec)) return false;
    const std::string name = utils::to_lower(utils::path_to_utf8(entry.path().filename()));
    return utils::to_lower(utils::path_to_utf8(entry.path().extension())) == ".gguf" &&
           name.find("mmproj") == std::string::npos &&
           !snapshot_has_download_manifest(snapshots, utils::path_to_utf8(entry.path()));
}

std::string quant_token_match(const VariantContext& context, const std::vector<std::string>& files) {
    std::map<std::string, std::string> by_name;
    std::vector<std::string> names;
    for (const std::string& file : files) {
        const std::string name = snapshot_relative_name(relative_to(file, context.repository));
        // The same file in two revisions shares one relative name, so "snapshots/a/m-Q4_0.gguf"
        // and "snapshots/b/m-Q4_0.gguf" count once and the first listed path stands for both.
        // Without this the pair would look ambiguous.
        if (by_name.emplace(name, file).second) names.push_back(name);
    }
    std::vector<std::string> matches;
    for (const models::GgufVariant& v : models::group_gguf_variants(names, {}).variants) {
        if (utils::to_lower(v.name) != context.variant_lower) continue;
        if (const auto it = by_name.find(v.primary_file); it != by_name.end()) matches.push_back(it->second);
    }
    if (matches.size() == 1) {
        LOG_INFO("ModelManager") << "Resolved local GGUF variant '" << context.variant
                                 << "' via quant-token fallback: " << matches.front();
        return matches.front();
    }
    if (matches.size() > 1)
        LOG_WARNING("ModelManager") << "Multiple local GGUF files matched variant '" << context.variant
                                    << "' via quant-token fallback; refusing to guess";
    return "";
}

}  // namespace

bool snapshot_has_download_manifest(const std::string& snapshots, const std::string& file) {
    // The comparison is on path text alone. For "/r/snapshots/abc/q4/m.gguf" it gives
    // "abc/q4/m.gguf", so the manifest is looked for in "/r/snapshots/abc", however deep the file
    // lies.
    const fs::path relative = utils::utf8_to_path(file).lexically_relative(utils::utf8_to_path(snapshots));
    if (relative.empty()) return false;
    const fs::path first = *relative.begin();
    // A leading ".." means the file is outside the snapshots folder, where no manifest applies.
    if (first == "." || first == "..") return false;
    return path_present(utils::utf8_to_path(snapshots) / first / kManifest);
}

std::vector<std::string> list_local_gguf_files(const std::string& snapshots, const std::string& search) {
    std::vector<std::string> files;
    if (search.empty() || !path_present(utils::utf8_to_path(search))) return files;
    std::error_code ec;
    fs::recursive_directory_iterator it(utils::utf8_to_path(search), fs::directory_options::skip_permission_denied, ec);
    if (ec) return files;
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) throw fs::filesystem_error("directory walk", utils::utf8_to_path(search), ec);
        if (kept_file(*it, snapshots)) files.push_back(utils::path_to_utf8(it->path()));
    }
    // Directory order is unspecified. Sorting makes the first match repeatable and lets
    // resolve_local_gguf compare two lists with a plain inequality.
    std::sort(files.begin(), files.end());
    return files;
}

std::string resolve_gguf_variant(const VariantContext& context, const std::vector<std::string>& files) {
    if (files.empty()) return "";
    if (context.variant.empty() || context.variant == "*") return files.front();
    // Only the last path component is compared, with case, and a miss ends the search: someone who
    // named a file never gets a different one.
    if (context.variant.find(".gguf") != std::string::npos) {
        for (const std::string& file : files) {
            if (file_name(file) == context.variant) return file;
        }
        return "";
    }
    // Variant "q4_k_m" takes "model-Q4_K_M.gguf" here, but not "model-Q4_K_M-00001-of-00002.gguf",
    // which is left to the later tests.
    for (const std::string& file : files) {
        if (utils::to_lower(file_name(file)).ends_with(context.variant_lower + ".gguf")) return file;
    }
    for (const std::string& file : files) {
        // The path is taken relative to the repository so that the names of folders above it
        // cannot match. "Q4_K_M/m-00001-of-00002.gguf" matches "q4_k_m/", and the sort order puts
        // the first shard in front.
        std::string relative = utils::to_lower(relative_to(file, context.repository));
        std::replace(relative.begin(), relative.end(), '\\', '/');
        if (relative.find(context.variant_lower + "/") != std::string::npos) return file;
    }
    return quant_token_match(context, files);
}

std::string snapshot_relative_name(const std::string& relative) {
    std::string name = relative;
    std::replace(name.begin(), name.end(), '\\', '/');
    const std::string prefix = std::string(kSnapshots) + "/";
    if (name.rfind(prefix, 0) == 0) {
        // "snapshots/abc/q4/m.gguf" becomes "q4/m.gguf"; a path with nothing after the revision
        // stays whole.
        const size_t slash = name.find('/', prefix.size());
        if (slash != std::string::npos && slash + 1 < name.size()) return name.substr(slash + 1);
    }
    return name;
}

std::string resolve_local_gguf(const std::string& folder, const std::string& variant) {
    const fs::path root = utils::utf8_to_path(folder);
    if (!path_present(root)) return folder;
    const fs::path snapshots = root / kSnapshots;
    const fs::path current = hf_snapshot_dir(root);
    if (current.empty() && path_present(snapshots)) return "";
    const VariantContext context{variant, utils::to_lower(variant), folder};
    const std::string snapshots_text = utils::path_to_utf8(snapshots);
    const std::vector<std::string> in_snapshot =
        current.empty() ? std::vector<std::string>{}
                        : list_local_gguf_files(snapshots_text, utils::path_to_utf8(current));
    // Filled on first use, so the whole folder is walked at most once, and not at all when the
    // snapshot already settles the choice.
    std::optional<std::vector<std::string>> in_repository;
    const auto repository = [&]() -> const std::vector<std::string>& {
        if (!in_repository) in_repository = list_local_gguf_files(snapshots_text, folder);
        return *in_repository;
    };
    if (in_snapshot.empty() && repository().empty()) return path_present(snapshots) ? "" : folder;
    std::string chosen = resolve_gguf_variant(context, in_snapshot);
    if (!chosen.empty()) return chosen;
    // An identical list would only repeat the failed tests and their log lines.
    return repository() != in_snapshot ? resolve_gguf_variant(context, repository()) : "";
}

}  // namespace nimbo::backends::llamacpp
