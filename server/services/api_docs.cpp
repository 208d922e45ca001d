#include "server/services/api_docs.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"
#include "server/utils/text/utf8.h"

namespace nimbo {

namespace fs = std::filesystem;

namespace {

// A page's path relative to the directory, both weakly canonical, names a
// page inside it: not empty, not absolute, no "..".
bool stays_inside(const fs::path& relative) {
    if (relative.empty() || relative.is_absolute()) return false;
    return std::none_of(relative.begin(), relative.end(), [](const fs::path& part) { return part == ".."; });
}

}  // namespace

std::string doc_id_from_relative_path(const fs::path& relative) {
    fs::path id = relative.parent_path() / relative.stem();
    return utils::path_to_utf8(id.generic_string());
}

std::string read_doc_title(const fs::path& file, const std::string& fallback) {
    std::ifstream in(file);
    if (!in) return fallback;
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() < 2 || line.compare(0, 2, "# ") != 0) continue;
        std::string title = line.substr(2);
        while (!title.empty() && (title.back() == ' ' || title.back() == '\r')) title.pop_back();
        if (!title.empty()) return title;
    }
    return fallback;
}

std::vector<ApiDoc> list_api_docs(const std::string& docs_dir) {
    std::vector<ApiDoc> docs;
    std::error_code ec;
    const fs::path base = fs::weakly_canonical(utils::utf8_to_path(docs_dir), ec);
    if (ec || !fs::is_directory(base, ec)) {
        LOG_WARNING("Server") << "API docs directory not found: " << docs_dir;
        return docs;
    }
    fs::recursive_directory_iterator it(base, ec);
    const fs::recursive_directory_iterator end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        std::error_code entry_ec;
        if (!fs::is_regular_file(entry.path(), entry_ec)) continue;
        if (entry.path().extension() != ".md") continue;
        const fs::path canonical = fs::weakly_canonical(entry.path(), entry_ec);
        if (entry_ec) continue;
        // A page reached through a link that leads outside is one the reader refuses.
        const fs::path relative = fs::relative(canonical, base, entry_ec);
        if (entry_ec || !stays_inside(relative)) continue;
        ApiDoc doc;
        doc.id = doc_id_from_relative_path(relative);
        doc.title = read_doc_title(entry.path(), doc.id);
        const auto size = fs::file_size(entry.path(), entry_ec);
        doc.bytes = entry_ec ? 0 : size;
        docs.push_back(std::move(doc));
    }
    std::sort(docs.begin(), docs.end(), [](const ApiDoc& a, const ApiDoc& b) { return a.id < b.id; });
    return docs;
}

fs::path resolve_api_doc_path(const fs::path& docs_dir, const std::string& id) {
    // An id that is not UTF-8 (from a request path) names no file.
    if (id.empty() || !utils::is_valid_utf8(id)) return {};
    std::string name = id;
    if (name.size() >= 4 && name.compare(name.size() - 3, 3, ".md") == 0) name.resize(name.size() - 3);
    std::error_code ec;
    const fs::path target = fs::weakly_canonical(docs_dir / utils::utf8_to_path(name + ".md"), ec);
    if (ec) return {};
    const fs::path relative = fs::relative(target, docs_dir, ec);
    if (ec || !stays_inside(relative)) return {};
    return target;
}

bool read_api_doc(const std::string& docs_dir, const std::string& id, std::string& out) {
    std::error_code ec;
    const fs::path base = fs::weakly_canonical(utils::utf8_to_path(docs_dir), ec);
    if (ec) return false;
    const fs::path path = resolve_api_doc_path(base, id);
    // Only a regular file is a page, as the list has it: a pipe would hold the request until written to.
    std::string text;
    std::string error;
    if (path.empty() || !utils::read_whole_file(path, text, error)) return false;
    out = std::move(text);
    return true;
}

}  // namespace nimbo
